// Packet events as logged: message, packet-check text, dump, rate-limit
// note; and the ports whose events are not reported.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "runtime/packet/event.h"
#include "runtime/packet/packet_check.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/packets.h"
#include "tests/support/temp_files.h"

namespace {

// The leading 2 is the severity digit the rate limiter counts by, so these messages share the
// limit of level 2.
constexpr const char* kDropped = "226 IP packet dropped (%s): %s";

class EventLogTest : public ::testing::Test {
 protected:
  static time_t fresh_time() {
    static time_t t = 1500000000;
    return t += 100000;
  }
  std::string dir = test_config_dir();
  std::string cf = dir + "/config.cf";
  FakeClock clock{fresh_time()};
  LogCapture log;

  // Moving the clock by 16 seconds takes it past the 10 seconds between change tests; without that
  // the new text could go unnoticed.
  void use_config(std::string_view text) {
    replace_file(cf, text);
    clock.advance(16);
    event_settings_load();
  }
  // Counters, rules and the port list belong to the process, so each test has to clear them. The
  // files are put in order before the matching reset, so that whatever is read afterwards comes
  // from the new state.
  void SetUp() override {
    use_config("stats.log_names=0\n");
    event_rate_limit_reset();
    retire_file(dir + "/packet_check.cf");
    packet_check_reset();
    no_report_port_reset();
  }
  void TearDown() override {
    event_rate_limit_reset();
    packet_check_reset();
  }
  void use_rules(std::string_view text) {
    replace_file(dir + "/packet_check.cf", text);
    packet_check_reset();
  }
};

const bytes kUdp = craft_udp("10.0.0.1", 1024, "10.0.0.2", 53);
const std::string kUdpText = "226 IP packet dropped (10.0.0.1->10.0.0.2: Protocol=UDP Port 1024->53): abc";

TEST_F(EventLogTest, LoggedAtNotice) {
  log_packet_event(kUdp.data(), kUdp.size(), kDropped, "P%s0", "abc");
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u) << log.dump();
  EXPECT_EQ(records[0].text, kUdpText);
  // The syslog level is notice although the text starts with digit 2.
  EXPECT_EQ(records[0].priority, LOG_LOCAL0 | LOG_NOTICE);
}

TEST_F(EventLogTest, PacketCheckText) {
  use_rules("udp port 31337; Back Orifice default port\n");
  const bytes bo = craft_udp("10.0.0.1", 1024, "10.0.0.2", 31337);
  log_packet_event(bo.data(), bo.size(), kDropped, "P%s0", "abc");
  log_packet_event(kUdp.data(), kUdp.size(), kDropped, "P%s0", "abc");
  // With the check turned off, the same packet that matched the rule above is logged without the
  // rule's text.
  use_config("stats.log_names=0\nquorlind.check_packet_data=0\n");
  log_packet_event(bo.data(), bo.size(), kDropped, "P%s0", "abc");
  const std::vector<std::string> expected = {
      "226 IP packet dropped (10.0.0.1->10.0.0.2: Protocol=UDP Port 1024->31337): abc (Back Orifice default "
      "port)",
      kUdpText,
      "226 IP packet dropped (10.0.0.1->10.0.0.2: Protocol=UDP Port 1024->31337): abc",
  };
  EXPECT_EQ(log.texts(), expected);
}

TEST_F(EventLogTest, HexDump) {
  use_config("stats.log_names=0\nquorlind.log_packet_data=1\n");
  use_rules("udp; rule\n");
  log_packet_event(kUdp.data(), kUdp.size(), kDropped, "P%s0", "abc");
  // Only the first 128 bytes are kept; the rest is counted.
  const bytes big = craft_udp("10.0.0.1", 1024, "10.0.0.2", 53, bytes(172, 0xab));
  log_packet_event(big.data(), big.size(), "226 %s", "T", "big");
  std::string dump;
  // Builds the expected dump independently: two hex digits a byte and a blank after every fourth.
  // The packet has 20 + 8 + 172 = 200 bytes, so 72 remain after the first 128.
  for (size_t i = 0; i < 128; i++) {
    char b[4];
    snprintf(b, sizeof b, "%02X", big[i]);
    dump += (i && i % 4 == 0 ? " " : "") + std::string(b);
  }
  const std::vector<std::string> expected = {
      kUdpText + " (rule) {4500001C 00010000 401166CE 0A000001 0A000002 04000035 00080000}",
      "226 big (rule) {" + dump + " ... (72 more)}",
  };
  EXPECT_EQ(log.texts(), expected);

  // The dump stops 20 bytes short of the buffer's end and counts what it
  // could not show.
  event_record rec{};
  memcpy(rec.packet, kUdp.data(), kUdp.size());
  rec.cap_len = rec.wire_len = static_cast<uint32_t>(kUdp.size());
  // " (rule) {" and the first two words take 9 + 17 = 26 characters. Another byte with its blank
  // would make 29, beyond 48 - 20 = 28, so 8 bytes are shown and 28 - 8 = 20 counted. The reserve
  // leaves room for the closing count.
  char small[48];
  packet_annotation(small, sizeof small, &rec);
  EXPECT_STREQ(small, " (rule) {4500001C 00010000 ... (20 more)}");
  EXPECT_LT(strlen(small), sizeof small);
}

TEST_F(EventLogTest, FloodIsLimited) {
  for (int i = 0; i < 25; i++) log_packet_event(kUdp.data(), kUdp.size(), kDropped, "P%s0", "abc");
  clock.advance(1);
  log_packet_event(kUdp.data(), kUdp.size(), kDropped, "P%s0", "abc");
  // Of the 25 messages 19 pass plain, the 20th carries the note and 5 are dropped; the first
  // message of the next second reports those 5.
  std::vector<std::string> expected(19, kUdpText);
  expected.push_back(
      kUdpText +
      " [log limit for level 2 reached with 20 messages in the last second -- suppressing temporarily]");
  expected.push_back(kUdpText + " [5 log messages at level 2 suppressed]");
  EXPECT_EQ(log.texts(), expected);

  // A format that does not begin with its digit is limited by the message.
  log.clear();
  // The message sent after the flood already counts in the current second; without this step only
  // 19 more would pass.
  clock.advance(1);
  for (int i = 0; i < 21; i++) log_packet_event(kUdp.data(), kUdp.size(), "%s", "T", "226 from the text");
  EXPECT_EQ(log.count("226 from the text"), 20u);
  EXPECT_EQ(log.count("reached with 20 messages"), 1u);
}

struct port_case {
  bytes packet;
  int expected;
  const char* name;
};

void expect_ports(const std::vector<port_case>& cases) {
  for (const port_case& c : cases)
    EXPECT_EQ(no_report_port(c.packet.data(), c.packet.size()), c.expected) << c.name;
}

// An entry holds for one protocol and for the destination port only, so source port 113 does not
// match. That port lies in bytes 22 and 23, so a packet cut to 23 bytes counts as not listed and
// is reported.
TEST_F(EventLogTest, NoReportDefaultList) {
  const char* a = "10.0.0.1";
  const char* b = "10.0.0.2";
  const bytes tcp113 = craft_tcp(a, 1, b, 113, 0x02);
  expect_ports({
      {tcp113, 1, "113/tcp"},
      {craft_tcp(a, 1, b, 114, 0x02), 0, "114/tcp"},
      {craft_udp(a, 1, b, 137), 1, "137/udp"},
      {craft_tcp(a, 1, b, 137, 0x02), 0, "137/tcp"},
      {craft_tcp(a, 1, b, 445, 0x02), 1, "445/tcp"},
      {craft_udp(a, 1, b, 445), 0, "445/udp"},
      {craft_udp(a, 113, b, 1), 0, "source port"},
      {craft_icmp(a, b, 3, 3, 0), 0, "icmp"},
      {bytes(tcp113.begin(), tcp113.begin() + 23), 0, "port not captured"},
  });
}

TEST_F(EventLogTest, NoReportListFromTheConfiguration) {
  const char* a = "10.0.0.1";
  const char* b = "10.0.0.2";
  // Blanks, tabs and commas all separate entries, and empty ones are passed over. Ports and
  // protocols may be names or numbers, in either case. An unknown service or an entry without a
  // protocol is skipped without ending the list, and a configured list replaces the default one,
  // so 113/tcp no longer matches.
  use_config("quorlind.no_report_port=domain/udp 22/6,,no-such-service/tcp\t31337/UDP 99999/tcp 80 ssh/17\n");
  expect_ports({
      {craft_udp(a, 1, b, 53), 1, "domain/udp"},
      {craft_tcp(a, 1, b, 53, 0x02), 0, "53/tcp"},
      {craft_tcp(a, 1, b, 22, 0x02), 1, "22/6"},
      {craft_udp(a, 1, b, 31337), 1, "31337/UDP"},
      {craft_tcp(a, 1, b, 80, 0x02), 0, "80 without a protocol"},
      {craft_tcp(a, 1, b, 113, 0x02), 0, "default gone"},
  });
  // A change is seen once the change test's 10 seconds have passed.
  use_config("quorlind.no_report_port=80/tcp\n");
  expect_ports({{craft_tcp(a, 1, b, 80, 0x02), 1, "80/tcp"}, {craft_udp(a, 1, b, 53), 0, "domain gone"}});
}

// Without config.cf the list stays empty.
TEST_F(EventLogTest, NoReportWithoutConfigurationFile) {
  retire_file(cf);
  clock.advance(16);
  no_report_port_reset();
  // 40 is the 20-byte IP header plus the 20-byte TCP header. The temporary packet lives until the
  // call has returned.
  EXPECT_EQ(no_report_port(craft_tcp("10.0.0.1", 1, "10.0.0.2", 113, 0x02).data(), 40), 0);
}

}  // namespace
