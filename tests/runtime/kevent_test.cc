// The kernel's own events: the catalogue, the records' checks, the message
// formats this system knows, and the accounting around them (sequence
// gaps, duplicates, suppression keys, the no-report ports, the "kernel"
// rate limits).
#include "runtime/packet/kevent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/packet/packet_check.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/packets.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

// Paths are built once per process: the test's configuration directory
// comes before any event reads a setting.
const std::string& kDir = test_config_dir();

// The result is in network byte order, as the record's address fields hold it.
uint32_t net(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// A record as the kernel module would hand it over.
event_record kernel_event(int code, const bytes& packet, uint32_t seq) {
  event_record r;
  // Clears the arguments and text_len as well, so a test sets only the fields its event needs.
  memset(&r, 0, sizeof r);
  r.code = static_cast<uint16_t>(code);
  r.seq = seq;
  r.sec = 1709802303;
  r.ifaddr = net("192.0.2.1");
  r.wire_len = static_cast<uint32_t>(packet.size());
  // The captured length is cut to what the record can hold while wire_len keeps the full size, so
  // cap_len never exceeds wire_len, a rule kevent_decode enforces.
  r.cap_len = static_cast<uint32_t>(packet.size() < EVENT_PACKET_MAX ? packet.size() : EVENT_PACKET_MAX);
  if (r.cap_len) memcpy(r.packet, packet.data(), r.cap_len);
  return r;
}

// The text has to be copied into the returned string, because the buffer it is formatted in ends
// with this call.
std::string message(const event_record& r) {
  char out[1024];
  return kevent_message(out, sizeof out, &r);
}

// The packet most tests send. With event 10 it gives exactly the text in kSourceRouted, so a
// changed address or port here must be changed there too.
const bytes kUdp = craft_udp("10.0.0.1", 1024, "10.0.0.2", 53);
const std::string kSourceRouted =
    "226 IP packet dropped (10.0.0.1->10.0.0.2: Protocol=UDP Port 1024->53): Source Routed (received on "
    "interface "
    "192.0.2.1)";

// kevent_find returns a row for any id. An id outside the catalogue gets a shared kind of answer,
// with a null name and the 301 format, so callers test the name and not the pointer.
TEST(KernelEventCatalogue, SeventyThreeEventsByIdAndTheRowForTheRest) {
  int rows = 0;
  for (int id = 0; id <= 100; ++id) {
    const kevent_row* row = kevent_find(id);
    ASSERT_NE(row, nullptr);
    // Both conditions are needed to count only real entries, since unknown ids also return a row.
    if (row->id == id && row->name) ++rows;
  }
  EXPECT_EQ(rows, 73);
  EXPECT_STREQ(kevent_find(10)->name, "SOURCE_ROUTE");
  EXPECT_STREQ(kevent_find(77)->name, "UNSOLICITED_ICMP");
  // These are ids below the first entry, in gaps between entries, just past 77, and the largest
  // value a 16-bit code can hold.
  for (int id : {0, 20, 39, 43, 65, 78, 65535}) {
    EXPECT_EQ(kevent_find(id)->name, nullptr) << id;
    EXPECT_STREQ(kevent_find(id)->format, "301 Internal warning: Unrecognised message code (%s)") << id;
  }
}

TEST(KernelEventCatalogue, TheMessagesThisSystemKnows) {
  EXPECT_EQ(message(kernel_event(10, kUdp, 1)), kSourceRouted);
  // 0x02 is the TCP SYN flag, which the message shows as TCP[SYN].
  const bytes rpc = craft_tcp("10.0.0.1", 1024, "10.0.0.2", 111, 0x02);
  EXPECT_EQ(message(kernel_event(19, rpc, 1)),
            "226 IP packet dropped (10.0.0.1->10.0.0.2: Protocol=TCP[SYN] Port 1024->111): Restricted Port: "
            "Protocol=TCP[SYN] Port 1024->111 (received on interface 192.0.2.1)");
  event_record unreachable = kernel_event(28, kUdp, 1);
  // For event 28 the first argument is the number printed after "Unreachable/" and the second is
  // the sender's address in network byte order.
  unreachable.arg.args[0] = 3;
  unreachable.arg.args[1] = net("198.51.100.7");
  EXPECT_EQ(
      message(unreachable),
      "120 ICMP Info: Received ICMP Unreachable/3 from 198.51.100.7 for VPN packet (10.0.0.1->10.0.0.2: "
      "Protocol=UDP Port 1024->53)");
  // Events whose message this system does not know, and codes the
  // catalogue does not have.
  EXPECT_EQ(message(kernel_event(9, kUdp, 1)), "301 Internal warning: Unrecognised message code (9)");
  EXPECT_EQ(message(kernel_event(20, {}, 1)), "301 Internal warning: Unrecognised message code (20)");
  EXPECT_EQ(message(kernel_event(999, kUdp, 1)), "301 Internal warning: Unrecognised message code (999)");
}

TEST(KernelEventRecord, RecordsThatAreNoneAreRefused) {
  event_record good = kernel_event(10, kUdp, 1);
  const auto* raw = reinterpret_cast<const uint8_t*>(&good);
  event_record out;
  // A record may end right after its captured bytes: the 64-byte head plus the packet is enough,
  // and the full structure is accepted as well.
  EXPECT_EQ(kevent_decode(raw, 64 + kUdp.size(), &out), 0) << "the head and the captured bytes";
  EXPECT_EQ(message(out), kSourceRouted);
  EXPECT_EQ(kevent_decode(raw, sizeof good, &out), 0);

  // Each case damages a copy of a good record, or leaves it intact and passes a wrong length. In
  // the 513 case wire_len is raised along with cap_len, so the record does not also break the rule
  // that no more is captured than was on the wire.
  struct {
    const char* what;
    size_t len;
    void (*spoil)(event_record&);
  } const bad[] = {
      {"shorter than the head", 63, [](event_record&) {}},
      {"longer than a record", sizeof(event_record) + 1, [](event_record&) {}},
      {"captured bytes not given", 64 + 10, [](event_record&) {}},
      {"more captured than on the wire", sizeof(event_record),
       [](event_record& r) { r.wire_len = r.cap_len - 1; }},
      {"captured beyond the record", sizeof(event_record),
       [](event_record& r) { r.cap_len = r.wire_len = 513; }},
      {"a kernel text too long", sizeof(event_record),
       [](event_record& r) {
         r.code = 20;
         r.text_len = 25;
       }},
  };
  for (const auto& c : bad) {
    // One byte larger than a record, so the case that claims an extra byte still reads inside the
    // buffer.
    std::vector<uint8_t> data(sizeof(event_record) + 1);
    // A fresh copy for each case keeps one case's damage out of the next.
    event_record r = good;
    c.spoil(r);
    memcpy(data.data(), &r, sizeof r);
    EXPECT_EQ(kevent_decode(data.data(), c.len, &out), -1) << c.what;
  }

  // A kernel text is its given length, whatever follows it.
  event_record text = kernel_event(20, {}, 1);
  // 15 bytes are stored without a terminator but only 5 are declared, so the decoded text must be
  // cut and terminated after "hello".
  text.text_len = 5;
  memcpy(text.arg.text, "hello, and more", 15);
  ASSERT_EQ(kevent_decode(&text, sizeof text, &out), 0);
  EXPECT_STREQ(out.arg.text, "hello");
}

// Sends made-up kernel records through kevent_log and compares the captured log. Settings, rate
// limits and event accounting live outside the fixture, so SetUp puts them into a known state
// before each test.
class KernelEventLog : public ::testing::Test {
 protected:
  static time_t fresh_time() {
    static time_t t = 1600000000;
    return t += 100000;
  }
  std::string dir = kDir;
  FakeClock clock{fresh_time()};
  LogCapture log;
  // send adds one before use, so the first record is number 101. A test changes this value to
  // imitate lost records or a restart.
  uint32_t seq = 100;

  // The order matters: the file is replaced, the clock moves on so that the change is noticed, and
  // only then are the settings loaded.
  void use_config(std::string_view text) {
    replace_file(dir + "/config.cf", text);
    clock.advance(16);
    event_settings_load();
    no_report_port_reset();
  }
  void SetUp() override {
    use_config("stats.log_names=0\n");
    event_rate_limit_reset();
    retire_file(dir + "/packet_check.cf");
    packet_check_reset();
    // Numbering starts over for every test, so what was remembered of the previous test's records
    // has to go before the first send.
    kevent_reset();
  }
  // Messages counted here would otherwise use up the limits of later tests.
  void TearDown() override { event_rate_limit_reset(); }
  void send(int code, const bytes& packet) {
    const event_record r = kernel_event(code, packet, ++seq);
    kevent_log(&r);
  }
};

TEST_F(KernelEventLog, GapsInTheNumberingAreCounted) {
  send(10, kUdp);
  // The next record is 104 after 101, so 102 and 103 are missing and the warning reports 2. It is
  // logged before the event that revealed the gap.
  seq += 2;
  // The source port differs from the previous event's, so this is not taken for a duplicate.
  send(10, craft_udp("10.0.0.1", 1025, "10.0.0.2", 53));
  // The next number is 55 after 104. Going backwards is treated as a restart, so no loss is
  // reported.
  seq -= 50;  // a reloaded module starts again
  send(10, craft_udp("10.0.0.1", 1026, "10.0.0.2", 53));
  EXPECT_EQ(log.texts(),
            (lines{kSourceRouted, "343 quorlind Warning: Kernel log queue overflow -- dropped 2 events",
                   "226 IP packet dropped (10.0.0.1->10.0.0.2: Protocol=UDP Port 1025->53): Source "
                   "Routed (received on interface 192.0.2.1)",
                   "226 IP packet dropped (10.0.0.1->10.0.0.2: Protocol=UDP Port 1026->53): Source "
                   "Routed (received on interface 192.0.2.1)"}));
}

// The first event is logged and the next two are only counted; the count is added to the
// following, different event. Sequence numbers differ between the copies, so they play no part in
// the comparison.
TEST_F(KernelEventLog, IdenticalEventsAreCountedUntilAnotherComes) {
  for (int i = 0; i < 3; ++i) send(10, kUdp);
  send(10, craft_udp("10.0.0.1", 1025, "10.0.0.2", 53));
  // Logged in full again, because an event is compared with the one just before it and not with
  // older ones.
  send(10, kUdp);
  EXPECT_EQ(log.texts(),
            (lines{kSourceRouted,
                   "226 IP packet dropped (10.0.0.1->10.0.0.2: Protocol=UDP Port 1025->53): Source "
                   "Routed (received on interface 192.0.2.1) [2 duplicates suppressed]",
                   kSourceRouted}));
}

TEST_F(KernelEventLog, SuppressionKeysAndNoReportPorts) {
  // The last part of the key is the event's name in the catalogue, here that of event 10.
  use_config("stats.log_names=0\nquorlind.suppress.SOURCE_ROUTE=1\n");
  send(10, kUdp);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  // Events 9, 30 and 47 about a port on the no-report list (113/tcp by
  // default) are not logged; the others are.
  for (int code : {9, 30, 47, 19}) {
    send(code, craft_tcp("10.0.0.1", 1024, "10.0.0.2", 113, 0x02));
    send(code, craft_tcp("10.0.0.1", 1024, "10.0.0.2", 114, 0x02));
  }
  EXPECT_EQ(
      log.texts(),
      (lines{"301 Internal warning: Unrecognised message code (9)",
             "301 Internal warning: Unrecognised message code (30)",
             "301 Internal warning: Unrecognised message code (47)",
             "226 IP packet dropped (10.0.0.1->10.0.0.2: Protocol=TCP[SYN] Port 1024->113): Restricted Port: "
             "Protocol=TCP[SYN] Port 1024->113 (received on interface 192.0.2.1)",
             "226 IP packet dropped (10.0.0.1->10.0.0.2: Protocol=TCP[SYN] Port 1024->114): Restricted Port: "
             "Protocol=TCP[SYN] Port 1024->114 (received on interface 192.0.2.1)"}));
}

TEST_F(KernelEventLog, RateLimitsNameTheKernel) {
  // The ports run from 2000 to 2020, so no two events are duplicates, and the fake clock keeps
  // them all within one second. The 20th message carries the notice and the 21st event is dropped.
  for (int i = 0; i < 21; ++i)
    send(10, craft_udp("10.0.0.1", static_cast<uint16_t>(2000 + i), "10.0.0.2", 53));
  const auto texts = log.texts();
  // Stops the test here on a wrong count, since the next check indexes the 20th entry.
  ASSERT_EQ(texts.size(), 20u);
  EXPECT_NE(texts[19].find(" [kernel log limit for level 2 reached with 20 messages in the last second -- "
                           "suppressing temporarily]"),
            std::string::npos)
      << texts[19];
  // A new second lifts the limit, and the next message reports the single event that was held
  // back.
  clock.advance(1);
  send(10, kUdp);
  ASSERT_EQ(log.texts().size(), 21u);
  EXPECT_EQ(log.texts()[20], kSourceRouted + " [1 kernel log messages at level 2 suppressed]");
}

}  // namespace
