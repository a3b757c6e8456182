// Packet-check rules: the rule file's syntax and warnings, the first-match
// rule, and agreement with tcpdump, which compiles and runs the same
// expressions over the same capture file.
#include "runtime/packet/packet_check.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "runtime/conf/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/packets.h"
#include "tests/support/temp_files.h"

namespace {

class PacketCheckTest : public ::testing::Test {
 protected:
  TempDir dir;
  LogCapture log;

  // The allocator hook and the loaded rules belong to the process, not to the fixture; a case that
  // left them changed would affect the next one.
  void TearDown() override {
    packet_check_malloc = malloc;
    packet_check_reset();
  }

  // Each call overwrites the same file, so a test can load one rule set after another. The
  // returned path is also the one quoted in warnings.
  std::string rules_file(const std::string& text) {
    const std::string path = dir.file("rules.cf");
    write_file(path, text);
    return path;
  }

  static std::string match(const bytes& p, int caplen = -1, size_t size = 512) {
    char buf[512];
    const uint32_t cap = caplen < 0 ? static_cast<uint32_t>(p.size()) : static_cast<uint32_t>(caplen);
    const char* r = packet_check_match(buf, size, p.data(), cap, static_cast<uint32_t>(p.size()));
    return r ? r : "<none>";
  }
};

// libpcap's own words for an expression it refuses.
std::string compile_error(const char* expr) {
  pcap_t* p = pcap_open_dead(DLT_RAW, 40);
  bpf_program prog{};
  std::string err = "<compiled>";
  if (pcap_compile(p, &prog, expr, 1, 0xffffff00) != 0)
    err = pcap_geterr(p);
  else
    pcap_freecode(&prog);
  // err is a string and already has its own copy; the text from pcap_geterr lives in the handle
  // and goes away with it.
  pcap_close(p);
  return err;
}

TEST_F(PacketCheckTest, LineSyntaxAndWarnings) {
  const std::string path = rules_file(
      "# comment\n"
      "   \n"
      "udp port 31337; Back Orifice port\n"
      "udp port 53\n"
      "udp port;broken\n"
      ";;;tcp;  \t all tcp traffic\r\n"
      "icmp ;   \n"
      "  icmp;icmp text\n");
  EXPECT_EQ(packet_check_load_file(path.c_str()), 3) << log.dump();

  // In file order. Only the parse warnings carry a line number, and comment and blank lines count
  // towards it.
  const std::vector<std::string> expected = {
      "343 packet_check Warning: Unable to parse line 4 of " + path + " -- no text message found",
      "343 packet_check Warning: Unable to compile expression 'udp port': " + compile_error("udp port"),
      "343 packet_check Warning: Unable to parse line 7 of " + path + " -- no text message found",
  };
  EXPECT_EQ(log.texts(), expected);

  EXPECT_EQ(match(craft_udp("10.0.0.1", 1024, "10.0.0.2", 31337)), "Back Orifice port");
  EXPECT_EQ(match(craft_udp("10.0.0.1", 1024, "10.0.0.2", 53)), "<none>");
  EXPECT_EQ(match(craft_tcp("10.0.0.1", 1024, "10.0.0.2", 31337, 0x02)), "all tcp traffic");
  EXPECT_EQ(match(craft_icmp("10.0.0.1", "10.0.0.2", 8, 0, 0)), "icmp text");
}

TEST_F(PacketCheckTest, FirstMatchWinsAndTheTextIsCut) {
  packet_check_load_file(rules_file("udp; any udp\nudp port 31337; specific\n").c_str());
  const bytes p = craft_udp("10.0.0.1", 1024, "10.0.0.2", 31337);
  EXPECT_EQ(match(p), "any udp");
  EXPECT_EQ(match(p, -1, 4), "any");
  EXPECT_EQ(match(p, -1, 1), "");
  // Nothing captured: nothing to test.
  EXPECT_EQ(match(p, 0), "<none>");
}

// Filters read only the captured bytes: a port beyond them does not match.
TEST_F(PacketCheckTest, CapturedLengthBoundsTheFilter) {
  packet_check_load_file(rules_file("udp dst port 31337; hit\n").c_str());
  const bytes p = craft_udp("10.0.0.1", 1024, "10.0.0.2", 31337);
  // The destination port is bytes 2 and 3 of the UDP header, so after a 20 byte IP header it fills
  // bytes 22 and 23. 24 captured bytes hold it in full, while 23 cut it in half.
  EXPECT_EQ(match(p, 24), "hit");
  EXPECT_EQ(match(p, 23), "<none>");
}

TEST_F(PacketCheckTest, OutOfMemoryKeepsTheRulesReadSoFar) {
  const std::string path = rules_file("udp; first\ntcp; second\nicmp; third\n");
  // Each rule needs two allocations, the list entry and then its text. The first rule uses calls 1
  // and 2, so call 3 fails on the second rule's entry and call 4 on its text.
  for (int fail_at : {3, 4}) {
    // Static, so that the lambda can use them without a capture and still convert to a plain
    // function pointer. They keep their values between passes and are therefore set again each
    // time.
    static int calls, limit;
    calls = 0;
    limit = fail_at;
    packet_check_malloc = [](size_t n) -> void* { return ++calls == limit ? nullptr : malloc(n); };
    log.clear();
    // Reading stops at the failure: the second rule is not kept half made, and the third is not
    // tried although memory would be available again.
    EXPECT_EQ(packet_check_load_file(path.c_str()), 1);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{
                  fail_at == 3 ? "401 Internal error: Unable to allocate memory for PROGLIST"
                               : "401 Internal error: Unable to allocate memory for PROGLIST.text"});
    EXPECT_EQ(match(craft_udp("10.0.0.1", 1, "10.0.0.2", 2)), "first");
    EXPECT_EQ(match(craft_tcp("10.0.0.1", 1, "10.0.0.2", 2, 0x10)), "<none>");
  }
}

// packet_check.cf of the configuration directory is read on first use and
// kept for the life of the process.
TEST_F(PacketCheckTest, LoadedOnceFromTheConfigurationDirectory) {
  const std::string cf = test_config_dir() + "/packet_check.cf";
  const bytes p = craft_udp("10.0.0.1", 1024, "10.0.0.2", 31337);
  // With no file there are no rules and no warning either; a missing packet_check.cf is an
  // ordinary state.
  retire_file(cf);
  packet_check_reset();
  EXPECT_EQ(match(p), "<none>");
  EXPECT_TRUE(log.texts().empty()) << log.dump();

  // The match above already counted as the first use, so without a reset the new file would not be
  // read.
  packet_check_reset();
  replace_file(cf, "udp port 31337; from the file\n");
  EXPECT_EQ(match(p), "from the file");
  replace_file(cf, "udp port 31337; changed\n");
  // An explicit load after the first use does nothing either, so the changed text does not appear.
  packet_check_load();
  EXPECT_EQ(match(p), "from the file");
  EXPECT_EQ(std::string(paths_packet_check_cf()), cf);
  // The directory is not the fixture's own, so a file left here could be picked up by a later
  // case.
  retire_file(cf);
}

// ---------------------------------------------------------------------------
// Against tcpdump

std::vector<capture_packet> corpus() {
  ip_options ttl1;
  ttl1.ttl = 1;
  ip_options later_fragment;
  // The field counts in units of 8 bytes, so 5 is an offset of 40 bytes with no more-fragments
  // flag. Such a packet carries no UDP header, and a port filter must not read its first bytes as
  // ports.
  later_fragment.frag = 0x0005;
  ip_options first_fragment;
  // The more-fragments flag with offset 0: the UDP header is present, so port filters do apply.
  first_fragment.frag = 0x2000;
  const bytes inner = craft_udp("10.0.0.2", 1024, "198.51.100.9", 53);
  // A bare 40 byte IPv6 header: version 6 in the top four bits, next header 17 for UDP, hop limit
  // 64 and a payload length of 0.
  bytes ipv6(40, 0);
  ipv6[0] = 0x60;
  ipv6[6] = 17;
  ipv6[7] = 64;
  // The position in this list is the packet's identity in the comparison. A number after a packet
  // is its captured length: 40 keeps the headers of a long packet, 12 ends before the addresses,
  // and 22 ends just before the UDP destination port. The quoted packet in the ICMP error is 28
  // bytes, its IP header and the 8 of UDP.
  return {
      {craft_udp("10.0.0.1", 1024, "10.0.0.2", 31337, bytes(10, 'x'))},
      {craft_udp("10.0.0.1", 1024, "10.0.0.2", 53, bytes(4, 'q'))},
      {craft_tcp("192.0.2.1", 40000, "198.51.100.2", 80, 0x02)},
      {craft_tcp("198.51.100.2", 80, "192.0.2.1", 40000, 0x10)},
      {craft_tcp("203.0.113.9", 5555, "10.0.0.2", 22, 0x00)},
      {craft_icmp("203.0.113.5", "10.0.0.2", 8, 0, 0x12340001)},
      {craft_icmp("198.51.100.9", "10.0.0.2", 3, 3, 0, bytes(inner.begin(), inner.begin() + 28))},
      {craft_udp("10.0.0.1", 1024, "10.0.0.2", 31337, bytes(16, 'f'), later_fragment)},
      {craft_udp("10.0.0.1", 1024, "10.0.0.2", 31337, bytes(16, 'f'), first_fragment)},
      {craft_ipv4("192.0.2.1", "198.51.100.2", 50, be_bytes(0x1234abcd, 4))},
      {craft_ipv4("192.0.2.1", "198.51.100.2", 51, bytes(12, 0))},
      {craft_ipv4("192.0.2.1", "198.51.100.2", 47, bytes(8, 0))},
      {craft_udp("192.0.2.1", 33000, "198.51.100.2", 33434, {}, ttl1)},
      {craft_udp("10.0.0.1", 1024, "10.0.0.2", 31337, bytes(300, 'L')), 40},
      {ipv6},
      {craft_tcp("10.0.0.1", 1024, "10.0.0.2", 31337, 0x29)},
      {craft_udp("10.0.0.1", 1024, "10.0.0.2", 31337), 12},
      {craft_udp("10.0.0.1", 1024, "10.0.0.2", 31337, bytes(4, 'a')), 22},
  };
}

// Indexes (from 0) of the packets of a capture file, by their time stamps.
std::set<int> stamps_of(const std::string& path) {
  std::set<int> out;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  // -1 is no packet's index, so an unreadable file cannot pass for an empty selection.
  if (!p) return {-1};
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(p, &h, &data) == 1) out.insert(static_cast<int>(h->ts.tv_sec) - 1);
  pcap_close(p);
  return out;
}

TEST_F(PacketCheckTest, SelectsWhatTcpdumpSelects) {
  ASSERT_EQ(system("command -v tcpdump >/dev/null"), 0) << "tcpdump is not installed";
  const std::vector<capture_packet> packets = corpus();
  const std::string in = dir.file("in.pcap"), out = dir.file("out.pcap");
  write_raw_pcap(in, packets);

  // Some expressions are aimed at one packet. "len > 100" needs the wire length, as the 328 byte
  // packet has only 40 bytes captured; 0x78787878 is the xxxx that starts the first packet's
  // payload; 0x29 is FIN, PSH and URG together.
  const char* const expressions[] = {
      "udp port 31337",
      "udp",
      "tcp[tcpflags] & tcp-syn != 0",
      "tcp[13] == 0",
      "icmp[icmptype] == icmp-echo",
      "icmp[icmptype] == icmp-unreach",
      "ip[6:2] & 0x1fff != 0",
      "proto 50 or proto 51",
      "ip[8] < 3",
      "src net 192.0.2.0/24",
      "dst host 10.0.0.2 and not icmp",
      "len > 100",
      "greater 60",
      "ip6",
      "port 80",
      "portrange 30000-40000",
      "ip proto 47",
      "udp[8:4] == 0x78787878",
      "tcp port 31337 and tcp[13] & 0x29 == 0x29",
      "ip",
  };
  for (const char* expr : expressions) {
    // Each load has to replace the rules of the one before, or packets picked by an earlier
    // expression would still return "rule" here.
    packet_check_load_file(rules_file(std::string(expr) + "; rule\n").c_str());
    std::set<int> ours;
    for (size_t i = 0; i < packets.size(); i++) {
      const capture_packet& c = packets[i];
      if (match(c.data, c.caplen) == "rule") ours.insert(static_cast<int>(i));
    }
    // The expression stands in single quotes for the shell, so none in the table may contain one.
    const std::string cmd = "tcpdump -r '" + in + "' -w '" + out + "' '" + expr + "' 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(ours, stamps_of(out)) << expr;
    // Two empty sets would agree without showing anything, so each expression has to pick at least
    // one packet of the corpus.
    EXPECT_FALSE(ours.empty()) << expr << " selects nothing: the case tests little";
  }
  // A rule that failed to compile would have left a warning here.
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

}  // namespace
