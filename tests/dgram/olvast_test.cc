// olvast's module and the engine's TCP SYN layer: the SYN check with its
// option table and its texts, the reset that answers a refused SYN (the
// client's kernel takes it only with the right acknowledgement number and
// checksums), the other deny actions, the FastPath rule's bytes, protocol
// ids, the deny action setting, and which qel.cf lines are taken (single
// ports against the sibling TCP proxy's switch).
#include "dgram/olvast/olvast.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dgram/driver.h"
#include "dgram/services.h"
#include "dgram/state.h"
#include "dgram/tcp.h"
#include "dgram/udp.h"
#include "tests/support/dgram_packets.h"
#include "tests/support/fake_clock.h"
#include "tests/support/ipgen.h"
#include "tests/support/log_capture.h"
#include "tests/support/mem_driver.h"
#include "tests/support/seam_scope.h"
#include "tests/support/temp_files.h"

namespace {

using bytes = std::vector<uint8_t>;

// Stores v with its high byte first, as the IP header wants it: 64 becomes 00 40. No checksum is
// redone here.
void set16(bytes& d, size_t at, uint16_t v) {
  d[at] = static_cast<uint8_t>(v >> 8);
  d[at + 1] = static_cast<uint8_t>(v);
}

// The result is a host-order number, so a caller that hands it to ipgen_text, which wants network
// order, must put it through htonl first.
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]); }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

class OlvastLayer : public ::testing::Test {
 protected:
  // The skip setting is a global that the table below changes for each case. An ASSERT that ends a
  // test early would otherwise leave it set for the next one.
  void TearDown() override { tcp_skip_unknown_options = 0; }
  ProgramScope program_{olvast_program};
  OptionsScope options_;
};

// ---------------------------------------------------------------------------
// The SYN check

TEST_F(OlvastLayer, SynChecksWithTheirTexts) {
  // At most one of drop and logged is set in a case. With both null the SYN has to pass and leave
  // no trace.
  struct syn_case {
    const char* what;
    ipgen_tcp shape;
    bool skip_unknown;
    void (*damage)(bytes&);
    const char* drop;    // the drop line's reason; null: not a drop line
    const char* logged;  // a line of its own, without a drop line
  };
  auto with_options = [](std::vector<uint8_t> options) {
    ipgen_tcp s;
    s.options = std::move(options);
    return s;
  };
  auto with_flags = [](uint8_t flags) {
    ipgen_tcp s;
    s.flags = flags;
    return s;
  };
  const auto none = [](bytes&) {};
  // Offsets assume a 20-byte IP header: byte 9 is the protocol, byte 27 the last of the sequence
  // number, byte 32 the TCP header length in its upper four bits. So 4 << 4 claims 16 bytes, under
  // the minimum of 20, and 15 << 4 claims 60, more than the 40-byte header the default options
  // give. In {1, 1, 8, 10} two NOPs leave two bytes for an option of ten. Kind 30 with length 0 is
  // refused even when unknown kinds are skipped, since a scan stepping by zero would not move on.
  // Flags 0xC2 pass because ECE and CWR do not count against a SYN.
  const syn_case cases[] = {
      {"MSS, SACK permitted, timestamps, NOP, window scale", {}, false, none, nullptr, nullptr},
      {"MSS of length 5", with_options({2, 5, 5, 0xB4, 0}), false, none,
       "Bad option length (option 2, length 5 != 4) in TCP packet", nullptr},
      {"window scale of length 4", with_options({3, 4, 7, 0}), false, none,
       "Bad option length (option 3, length 4 != 3) in TCP packet", nullptr},
      {"SACK permitted of length 3", with_options({4, 3, 0, 0}), false, none,
       "Bad option length (option 4, length 3 != 2) in TCP packet", nullptr},
      {"timestamps of length 8", with_options({8, 8, 0, 0, 0, 1, 0, 0}), false, none,
       "Bad option length (option 8, length 8 != 10) in TCP packet", nullptr},
      {"timestamps running past the header", with_options({1, 1, 8, 10}), false, none,
       "Bad option in TCP packet", nullptr},
      {"a kind without its length byte at the header's end", with_options({1, 1, 1, 30}), true, none,
       "Bad option in TCP packet", nullptr},
      {"unknown kind 30", with_options({30, 4, 0, 0}), false, none, "Bad option (30) in TCP packet", nullptr},
      {"unknown kind 30, skipped", with_options({30, 4, 0, 0}), true, none, nullptr, nullptr},
      {"unknown kind 30 of length 0, not skipped", with_options({30, 0, 0, 0}), true, none,
       "Bad option (30) in TCP packet", nullptr},
      {"unknown kind 30 running past the header, skipped", with_options({30, 8, 0, 0}), true, none,
       "Bad option in TCP packet", nullptr},
      {"the end of the list ends the scan", with_options({0, 30, 99, 99}), false, none, nullptr, nullptr},
      {"SYN and ACK", with_flags(0x12), false, none, nullptr,
       "401 Internal error: received TCP packet with flags 0x12 from driver"},
      {"ACK alone", with_flags(0x10), false, none, nullptr,
       "401 Internal error: received TCP packet with flags 0x10 from driver"},
      {"SYN offering ECN (ECE and CWR)", with_flags(0xC2), false, none, nullptr, nullptr},
      {"not TCP",
       {},
       false,
       [](bytes& d) { d[9] = 17; },
       nullptr,
       "401 Internal error: received non-TCP packet (IP protocol= 17) from driver"},
      {"a short packet", {}, false, [](bytes& d) { d.resize(30); }, "too few bytes in TCP packet", nullptr},
      {"IP length past the captured bytes",
       {},
       false,
       [](bytes& d) { set16(d, 2, static_cast<uint16_t>(d.size() + 4)); },
       "Bad TCP packet- packet too small",
       nullptr},
      {"header length 16",
       {},
       false,
       [](bytes& d) { d[32] = 4 << 4; },
       "Bad header length in TCP packet",
       nullptr},
      {"header length past the segment",
       {},
       false,
       [](bytes& d) { d[32] = 15 << 4; },
       "Bad header length in TCP packet",
       nullptr},
      {"a changed sequence number", {}, false, [](bytes& d) { d[27] ^= 1; }, "TCP checksum error", nullptr},
  };
  for (const syn_case& c : cases) {
    SCOPED_TRACE(c.what);
    tcp_skip_unknown_options = c.skip_unknown;
    bytes d = ipgen_build_tcp(c.shape);
    // The damage comes after the checksums were filled in and they are not redone. A header length
    // case therefore has a wrong TCP checksum too, and its expected text shows that the length is
    // looked at before the checksum.
    c.damage(d);
    packet_ptr p = packet_of(d);
    // Both recorders are made anew in each round, after the packet is built, so they hold what the
    // check itself reports for this case.
    EventRecorder events;
    LogCapture log;
    const bool passes = !c.drop && !c.logged;
    EXPECT_EQ(tcp_syn_validate(p.get()), passes ? 1 : 0);
    if (c.drop) {
      // An ASSERT, because the next lines index the first event; with none recorded they would
      // read past the end.
      ASSERT_EQ(events.events().size(), 1u);
      // The format has two fields, but the recorded text is compared with the reason alone, so the
      // packet's own description is not pinned here.
      EXPECT_EQ(events.events()[0].format, "226 IP packet dropped (%s): %s");
      EXPECT_EQ(events.events()[0].text, c.drop);
    } else {
      EXPECT_TRUE(events.events().empty());
    }
    if (c.logged) {
      // Comparing the whole list also proves that nothing else was logged beside the expected
      // line.
      EXPECT_EQ(log.texts(), std::vector<std::string>{c.logged});
    } else if (passes) {
      EXPECT_TRUE(log.texts().empty()) << log.dump();
    }
  }
}

TEST_F(OlvastLayer, AcceptedSynGetsItsPayloadPlace) {
  ipgen_tcp shape;
  shape.payload = {'h', 'e', 'l', 'l', 'o'};
  packet_ptr p = packet_of(ipgen_build_tcp(shape));
  ASSERT_EQ(tcp_syn_validate(p.get()), 1);
  // 20 bytes of IP header and 40 of TCP header with the default options put the payload at 60;
  // "hello" makes the length 5. The transport length below comes to 60 - 20 + 5 = 45.
  EXPECT_EQ(dgram_meta_of(p.get())->payload_offset, 60);
  EXPECT_EQ(dgram_meta_of(p.get())->payload_length, 5);
  // The statistics count the segment's header and payload, not the bytes
  // where a UDP header would hold its length.
  EXPECT_EQ(transport_length(p.get()), 60u - dgram_meta_of(p.get())->transport_offset + 5u);

  // The same one-bit damage to the sequence number is refused with "TCP checksum error" in the
  // table above. Here the option is off before the check runs, so the SYN passes.
  bytes bad = ipgen_build_tcp({});
  bad[27] ^= 1;
  dgram_options.enable_checksum = 0;
  packet_ptr unchecked = packet_of(bad);
  EXPECT_EQ(tcp_syn_validate(unchecked.get()), 1) << "checksum not verified when switched off";
}

TEST_F(OlvastLayer, MarkTranslateSetsHeaderBit9) {
  packet_ptr p = packet_of(ipgen_build_tcp({}));
  // mark_translate takes the address of the packet pointer, so the flags are read through raw, the
  // pointer as the call left it. The exact comparison also shows that no other header flag was
  // set.
  dgram_packet* raw = p.get();
  EXPECT_EQ(mark_translate(&raw), 0);
  EXPECT_EQ(dgram_meta_of(raw)->header_flags, DRIVER_HDR_TRANSLATE);
}

// ---------------------------------------------------------------------------
// Answers to a refused SYN

TEST_F(OlvastLayer, ResetAcknowledgesTheSynAndItsPayload) {
  // The acknowledgement is the sequence number plus the payload plus one, because a SYN takes up a
  // sequence number itself: 1000 + 5 + 1 = 1006. The last case wraps, 0xFFFFFFFF + 1 giving 0 in
  // 32 bits.
  struct {
    size_t payload;
    uint32_t seq, ack;
  } cases[] = {{0, 1000, 1001}, {5, 1000, 1006}, {0, 0xFFFFFFFFu, 0}};
  for (const auto& c : cases) {
    ipgen_tcp shape;
    shape.sport = 40000;
    shape.dport = 22;
    shape.seq = c.seq;
    shape.tos = 0x10;
    shape.payload.assign(c.payload, 'x');
    const bytes syn = ipgen_build_tcp(shape);
    uint8_t rst[TCP_RESET_SIZE];
    // The builder gets the raw SYN and fills a buffer of its own, so the answer depends on nothing
    // but the SYN's bytes. The result is a bare IP header and a bare TCP header, 40 bytes in all.
    tcp_reset_build(syn.data(), rst);
    const bytes r(rst, rst + TCP_RESET_SIZE);
    EXPECT_EQ(r[0], 0x45);
    EXPECT_EQ(r[1], 0x10) << "the SYN's TOS";
    EXPECT_EQ(get16(&r[2]), 40);
    EXPECT_EQ(get16(&r[4]), 0) << "identification";
    EXPECT_EQ(r[8], 32) << "TTL";
    EXPECT_EQ(r[9], 6);
    // Addresses and ports come back swapped: the reset's source is the server the client tried to
    // reach, and port 22 moves to the source side.
    EXPECT_EQ(ipgen_text(htonl(get32(&r[12]))), "198.51.100.2");
    EXPECT_EQ(ipgen_text(htonl(get32(&r[16]))), "192.0.2.2");
    EXPECT_EQ(get16(&r[20]), 22);
    EXPECT_EQ(get16(&r[22]), 40000);
    EXPECT_EQ(get32(&r[24]), 0u) << "sequence";
    EXPECT_EQ(get32(&r[28]), c.ack);
    EXPECT_EQ(r[32], 0x50);
    // 0x14 is RST (0x04) with ACK (0x10). The ACK bit is what makes the acknowledgement number
    // checked above count.
    EXPECT_EQ(r[33], 0x14) << "RST and ACK";
    EXPECT_EQ(get16(&r[34]), 0) << "window";
    EXPECT_EQ(get16(&r[38]), 0) << "urgent pointer";
    // Both checksums are verified over the finished bytes, so a field changed after the sums were
    // taken would show here.
    EXPECT_TRUE(ipgen_ip_checksum_ok(r));
    EXPECT_TRUE(ipgen_tcp_checksum_ok(r));
  }
}

TEST_F(OlvastLayer, DenyActionsAnswerAsTheySay) {
  MemDriver driver;
  // The in-memory driver stands before the open, so the records that tcp_deny_send writes end up
  // in it.
  driver_open(1);
  ipgen_tcp shape;
  shape.dport = 22;
  const bytes syn = ipgen_build_tcp(shape);
  struct {
    int action;
    int written_protocol;  // 0: nothing written
    const char* logged;
  } cases[] = {
      {DGRAM_DENY_RESET_CONNECTION, 6,
       "239 Sending TCP Reset for packet (TCP: 192.0.2.2/40000->198.51.100.2/22)"},
      {DGRAM_DENY_PORT_UNREACHABLE, 1, "232 Sending ICMP port unreachable for packet ("},
      {DGRAM_DENY_HOST_UNREACHABLE, 1, "232 Sending ICMP host unreachable for packet ("},
      {DGRAM_DENY_JUST_DROP, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    dgram_options.deny_action = c.action;
    driver.clear_written();
    LogCapture log;
    packet_ptr p = packet_of(syn);
    // The translate bit is set beforehand on purpose. Had it been clear from the start, the later
    // check that the answer goes out without it would prove nothing.
    dgram_meta_of(p.get())->header_flags = DRIVER_HDR_TRANSLATE | DRIVER_HDR_TRANSPARENT;
    tcp_deny_send(p.get());
    const auto written = driver.written();
    // Dropping must be silent on both sides, with no record for the driver and no log line.
    if (!c.written_protocol) {
      EXPECT_TRUE(written.empty());
      EXPECT_TRUE(log.texts().empty());
      continue;
    }
    ASSERT_EQ(written.size(), 1u);
    const bytes& rec = written[0];
    // A written record is a 44-byte driver header followed by the IP packet, so 64 bytes is the
    // least that makes the reads below valid. The IP protocol is at 44 + 9, and the header flags
    // are little-endian at bytes 4 and 5.
    ASSERT_GE(rec.size(), 44u + 20u);
    const uint16_t header_flags = static_cast<uint16_t>(rec[4] | rec[5] << 8);
    EXPECT_EQ(header_flags & DRIVER_HDR_TRANSLATE, 0) << "header bit 9 clear";
    EXPECT_EQ(rec[44 + 9], c.written_protocol);
    if (c.written_protocol == 6) {
      EXPECT_EQ(rec.size(), 44u + 40u);
    }
    ASSERT_EQ(log.texts().size(), 1u) << log.dump();
    // rfind from position 0 is a prefix test. The ICMP texts in the table stop at the opening
    // parenthesis, which leaves the packet's description open.
    EXPECT_EQ(log.texts()[0].rfind(c.logged, 0), 0u) << log.texts()[0];
  }
}

// ---------------------------------------------------------------------------
// The FastPath rule

TEST(OlvastRule, FieldsAndFlags) {
  dgram_conn c{};
  c.arrival_addr = ipgen_addr("192.0.2.1");
  c.client_addr = ipgen_addr("192.0.2.2");
  c.client_port = htons(40000);
  c.req_addr = ipgen_addr("198.51.100.2");
  c.req_port = htons(8005);
  c.local_addr = ipgen_addr("198.51.100.1");
  c.local_port = 0;
  c.server_addr = ipgen_addr("198.51.100.2");
  c.server_port = htons(8005);
  c.tos_control = 0x0110;
  c.rule_id = 7;
  c.protocol_id = "8005/tcp";
  // The plain rule has flags 0x67. The low log level takes away 0x06, leaving 0x61, and no-cache
  // adds 0x80, giving 0xE7; with both the result is 0xE1.
  struct {
    uint8_t conn_flags;
    uint16_t rule_flags;
  } cases[] = {{0, 0x67},
               {DGRAM_CONN_LOGLEVEL_LOW, 0x61},
               {DGRAM_CONN_NOCACHE, 0xE7},
               {DGRAM_CONN_NOCACHE | DGRAM_CONN_LOGLEVEL_LOW, 0xE1}};
  for (const auto& k : cases) {
    c.flags = k.conn_flags;
    fastpath_rule r;
    // The rule is filled with 0xEE first, so a byte the builder forgets to write shows up as
    // non-zero in the checks at the end.
    memset(&r, 0xEE, sizeof r);
    fastpath_rule_build(c, &r);
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    // The flags are put together from single bytes, so the test pins the layout in memory whatever
    // the host's byte order.
    EXPECT_EQ(b[62] | b[63] << 8, k.rule_flags) << "little-endian flags";
    EXPECT_EQ(memcmp(b + 0, &c.arrival_addr, 4), 0);
    EXPECT_EQ(memcmp(b + 36, &c.client_addr, 4), 0);
    EXPECT_EQ(memcmp(b + 40, &c.req_addr, 4), 0);
    EXPECT_EQ(memcmp(b + 44, &c.local_addr, 4), 0);
    EXPECT_EQ(memcmp(b + 48, &c.server_addr, 4), 0);
    EXPECT_EQ(memcmp(b + 54, &c.req_port, 2), 0);
    EXPECT_EQ(memcmp(b + 58, &c.server_port, 2), 0);
    EXPECT_EQ(b[60] | b[61] << 8, 0x0110);
    EXPECT_EQ(b[64], 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 68), "8005/tcp");
    // Every byte the table does not name is zero, the client's port too.
    for (int i : {4, 35, 52, 53, 56, 57, 99, 100, 135}) EXPECT_EQ(b[i], 0) << "byte " << i;
    // "8005/tcp" takes 8 bytes and its terminator one, so the rest of the text field, bytes 77 to
    // 99, has to be zero.
    for (int i = 68 + 9; i < 100; i++) EXPECT_EQ(b[i], 0) << "byte " << i;
  }
}

TEST(OlvastRule, ProtocolIds) {
  char buf[DGRAM_PROTOCOL_ID_SIZE];
  for (uint16_t port : {22, 1, 65535}) {
    const uint16_t net = htons(port);
    // The port goes in as network order and comes out as decimal text. The service name "web"
    // leaves no mark on the result.
    ASSERT_EQ(olvast_make_protocol_id(buf, &net, "web"), 0);
    EXPECT_EQ(std::string(buf), std::to_string(port) + "/tcp");
  }
}

// ---------------------------------------------------------------------------
// Settings and the services file

class OlvastSettings : public ::testing::Test {
 protected:
  void SetUp() override { test_config_dir(); }
  void TearDown() override {
    // Both files are put back to nothing, so settings and service lines do not reach the next
    // test.
    config("");
    retire_file(qel());
  }
  void config(const std::string& text) {
    replace_file(test_config_dir() + "/config.cf", text);
    // The fake clock moves on with each change of config.cf, so settings are next read at a later
    // time than those before the change.
    clock.advance(16);
  }
  static std::string qel() { return test_config_dir() + "/qel.cf"; }
  proxy_options options() {
    proxy_options o;
    dgram_program_options(&olvast_program, &o);
    // What the options own is released here, before the copy goes back. Callers may look at plain
    // values and hooks in the result, but must not use its rule cache.
    free(o.pass_ports);
    if (o.rule_cache_enabled) tr_RCacheDestroy(&o.rule_cache);
    return o;
  }
  // The destination ranges olvast takes from qel.cf, "low-high".
  std::vector<std::string> ranges() {
    // Starting from null keeps the free below valid if the call hands back no entries. Ports come
    // in network order, and the strings carry the timeout after the range, as in "8000-8010 30".
    service_entry* entries = nullptr;
    const int n = services_file_read(nullptr, olvast_program.protocol, &entries);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
      out.push_back(std::to_string(ntohs(entries[i].low_port)) + "-" +
                    std::to_string(ntohs(entries[i].high_port)) + " " + std::to_string(entries[i].timeout));
    free(entries);
    return out;
  }
  static time_t next_start() {
    // The start lives on between tests, and each fixture begins 1000 later than the last. The
    // longest test steps the clock 6 times by 16, or 96, so no test begins at a time an earlier
    // one has used.
    static time_t start = 1700900000;
    return start += 1000;
  }
  FakeClock clock{next_start()};
  ProgramScope program_{olvast_program};
  LogCapture log;
};

TEST_F(OlvastSettings, OptionsAsTheProgramRunsWithThem) {
  config("");
  const proxy_options o = options();
  EXPECT_EQ(o.hooks.on_forward, fastpath_forward);
  EXPECT_EQ(o.hooks.find_destination, nullptr);
  EXPECT_EQ(o.deny_action, DGRAM_DENY_RESET_CONNECTION);
  EXPECT_EQ(o.server_dispatch_mode, 0);
  EXPECT_EQ(o.pass_ports, nullptr);
  EXPECT_EQ(o.low_unnumbered_port, 0);
  EXPECT_EQ(tcp_skip_unknown_options, 0);
  config("olvast.skip_unknown_options=true\n");
  // Called for its side effect: reading the program's options also sets the global skip flag. This
  // fixture's TearDown does not clear that flag, so the test does.
  options();
  EXPECT_EQ(tcp_skip_unknown_options, 1);
  tcp_skip_unknown_options = 0;
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(OlvastSettings, DenyActionInAnyCase) {
  struct {
    const char* value;
    int action;
  } cases[] = {{"Port_Unreachable", DGRAM_DENY_PORT_UNREACHABLE},
               {"HOST_UNREACHABLE", DGRAM_DENY_HOST_UNREACHABLE},
               {"Just_Drop", DGRAM_DENY_JUST_DROP},
               {"reset_connection", DGRAM_DENY_RESET_CONNECTION},
               {"reset", DGRAM_DENY_RESET_CONNECTION}};
  for (const auto& c : cases) {
    config(std::string("olvast.deny_action=") + c.value + "\n");
    // The log is emptied in each round, so after the loop it holds the lines of the last case.
    // That is why "reset", the one value not recognized, has to stay at the end of the table.
    log.clear();
    EXPECT_EQ(options().deny_action, c.action) << c.value;
  }
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "343 olvast Warning: Unrecognized value found for olvast.deny_action: reset"});
}

TEST_F(OlvastSettings, SinglePortsAgainstTheSiblingTcpProxy) {
  const char* kWarning =
      "343 olvast Warning: olvast.handle_single_ports is set, AND tcp-qel is enabled. This means that single "
      "ports will be handled by tcp-qel. You want to correct one of these settings.";
  // The results follow the order of this file. Where 22-22 stands once, after the range, it comes
  // from the ssh line: the name is taken even when the numeric single port is left to tcp-qel. The
  // udp line does not show up in any case.
  replace_file(qel(), "22/tcp ANY\n8000-8010/tcp ANY - web\nssh/tcp ANY\n53/udp ANY - dns\n");
  struct {
    const char* settings;
    std::vector<std::string> taken;
    bool warned;
  } cases[] = {
      {"", {"8000-8010 30", "22-22 30"}, false},
      {"tcp-qel=false\n", {"22-22 30", "8000-8010 30", "22-22 30"}, false},
      {"olvast.handle_single_ports=true\n", {"22-22 30", "8000-8010 30", "22-22 30"}, true},
      {"tcp-qel=false\nolvast.handle_single_ports=false\nolvast.timeout=45\n",
       {"8000-8010 45", "22-22 45"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    config(c.settings);
    log.clear();
    EXPECT_EQ(ranges(), c.taken);
    EXPECT_EQ(log.contains(kWarning), c.warned) << log.dump();
  }
}

}  // namespace
