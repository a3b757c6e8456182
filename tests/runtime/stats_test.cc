// Statistics records on the heap ("statsd" off): the "121 Statistics: "
// line byte for byte, the classes of stats.cf and the tunnel names of
// tunname.cf, under an injected clock.  Settings read once per process
// (decimals) are tried in child processes.
#include "runtime/stats/stats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "policy/tunhndl.h"
#include "runtime/conf/config.h"
#include "runtime/conf/csvr_renew.h"
#include "runtime/conf/paths.h"
#include "runtime/conf/str_escape.h"
#include "runtime/log/morvalog.h"
#include "runtime/start/start.h"
#include "runtime/stats/stats_shared.h"
#include "runtime/stats/statscf.h"
#include "tests/support/child.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// The first case starts 100000 seconds after this, since fresh_time() adds its step before it
// returns.
constexpr time_t kStart = 1600000000;

// The port is given in host order. Port 0 serves in the cases below for an address logged without
// its "/port" part.
sockaddr_in addr(const char* dotted, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

// The statistics lines logged so far.
std::vector<std::string> stats_lines(const LogCapture& log) {
  std::vector<std::string> out;
  // Other messages, such as warnings, are left out, so a case can count the statistics lines
  // exactly.
  for (const std::string& t : log.texts())
    if (t.starts_with("121 Statistics: ")) out.push_back(t);
  return out;
}

// Each case starts well after the last one, so that no change test of an
// earlier case holds this one back.
time_t fresh_time() {
  // The static value lives as long as the process, so cases run one after the other in one process
  // never see the clock go back. The step of 100000 seconds is far above the 100 seconds by which
  // use_files() moves the clock.
  static time_t t = kStart;
  return t += 100000;
}

// The members are initialised before the constructor's body runs, so runtime_start() already works
// under the fake clock and with its messages captured. The clock is declared before the log, and
// is therefore destroyed after it.
class StatsTest : public ::testing::Test {
 protected:
  // Tunnel handles are written as the policy layer writes them.
  StatsTest() {
    // Value-initialised, so that the hooks not set here are null and not garbage.
    runtime_hooks hooks{};
    hooks.tunnel_handle_text = tunhndl_format_words;
    runtime_start(hooks);
  }
  std::string dir = test_config_dir();
  FakeClock clock{fresh_time(), 100000};
  LogCapture log;

  // Puts the files in place (each under a new inode, so the settings are
  // read again) and moves the clock past every change test.
  void use_files(const std::string& config, const std::string& stats_cf = "# none\n",
                 const std::string& tunname = "# none\n") {
    // "statsd=0" stands in front of each case's own settings, which keeps the records on the heap
    // and makes the cases independent of a running daemon.
    replace_file(dir + "/config.cf", "statsd=0\n" + config);
    replace_file(dir + "/stats.cf", stats_cf);
    replace_file(dir + "/tunname.cf", tunname);
    // The clock must move after the files are replaced: a change test held back by its interval
    // would still leave the old settings in force.
    clock.advance(100);
  }

  // A heap record started now and ended after the seconds and microseconds.
  std::string run_for(STATS_INFO* rec, time_t sec, long usec) {
    // The clock is set back to microsecond 100000 of the current second, so the start is the same
    // for each call. The end carries whole seconds out of the sum: for 2 seconds and 990000
    // microseconds, total is 1090000, and the end is t0 + 3 at microsecond 90000, which is 2.99
    // seconds after the start.
    const time_t t0 = clock.now();
    clock.set(t0, 100000);
    stats_start(rec);
    const long total = 100000 + usec;
    clock.set(t0 + sec + total / 1000000, total % 1000000);
    // Cleared between start and free, so that only what the end of the record logs is counted.
    log.clear();
    stats_free(rec);
    const auto lines = stats_lines(log);
    // Anything but exactly one line comes back as a text with the count and the whole log, which
    // cannot equal an expected line and shows up in the failure message.
    return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>" + log.dump();
  }
};

TEST(StrEscape, EscapesEveryByteThatIsNotPlainText) {
  char buf[64];
  // The array holds a zero byte in the middle and no terminator at the end, so it can only be
  // passed with its length. It shows that str_escape() goes by that length and writes the zero
  // byte as "\000".
  const char in[] = {'\t', '"', '\\', static_cast<char>(0xff), '\n', 'a', ' ', '\0', '\x7f'};
  EXPECT_STREQ(str_escape(buf, in, sizeof buf, sizeof in), "\\t\\\"\\\\\\377\\na \\000\\177");
  EXPECT_STREQ(str_escape_cstr(buf, "\b\v\f\r~", sizeof buf), "\\b\\v\\f\\r~");
  // With 10 bytes escaping stops once 5 characters are out; the escape in
  // progress may add up to 3 more.
  EXPECT_STREQ(str_escape_cstr(buf, "abcdefgh", 10), "abcde");
  // Four plain characters are below the limit of 5, so the escape for byte 0377 is still begun and
  // brings the text to 8 characters; "xyz" is then dropped.
  EXPECT_STREQ(str_escape_cstr(buf, "abcd\377xyz", 10), "abcd\\377");
  // With a size of 5 there is no room left for even one whole escape and its terminator, so the
  // result is empty rather than cut.
  EXPECT_STREQ(str_escape_cstr(buf, "abc", 5), "");
  EXPECT_STREQ(str_escape_cstr(buf, nullptr, 5), "");
}

// The digits run 0-9, then a-z (10 to 35), then A-Z (36 to 61). 3843 is 61 * 62 + 61, hence "ZZ".
// The largest 32-bit id takes 6 digits, so with the terminator it fits the buffer of 8.
TEST(StatsId, Base62MostSignificantFirst) {
  const struct {
    uint32_t id;
    const char* text;
  } cases[] = {{0, "0"}, {61, "Z"}, {62, "10"}, {3843, "ZZ"}, {10, "a"}, {36, "A"}, {0xffffffffu, "4GFfc3"}};
  for (const auto& c : cases) {
    char buf[8];
    EXPECT_STREQ(stats_id_text(buf, c.id), c.text) << c.id;
  }
}

// The order of the items in the line is fixed and does not follow the order in which the fields
// are set here: the protocol is set before the state and after the result, but the source name,
// operation and addresses are set in another order than a reader of the line might expect.
TEST_F(StatsTest, FullLineCarriesEveryItemInOrder) {
  use_files("");
  STATS_INFO* rec = stats_alloc();
  ASSERT_EQ(stats_shared_index(rec), -1);
  stats_set_string(rec, STATS_USER, "alice");
  stats_set_string(rec, STATS_AUTH, "gwpasswd");
  // Ids are logged in base 62: 62 becomes "10" and the related id 61 becomes "Z".
  rec->stats_id = 62;
  rec->related_id = 61;
  rec->sent1 = 100;
  // Of the two counters of a direction the larger one is logged, so 100 and 150 give sent=150.
  rec->sent2 = 150;
  rec->rcvd1 = 70;
  strcpy(rec->src_ifname, "eth0");
  rec->client = addr("192.0.2.10", 1234);
  rec->req_dest = addr("198.51.100.7", 53);
  rec->nat_src = addr("203.0.113.1", 0);
  strcpy(rec->dst_ifname, "eth1");
  rec->dest = addr("198.51.100.8", 53);
  // This name is not in the expected line, because stats.log_names is not set here.
  strcpy(rec->src_name, "client.example");
  stats_set_string(rec, STATS_OP, "query");
  stats_set_string(rec, STATS_ARG, "a b");
  stats_set_string(rec, STATS_RESULT, "ok");
  stats_set_string(rec, STATS_PROTOCOL, "dns");
  stats_set_string(rec, STATS_STATE, "done");
  rec->rule_id = 42;
  stats_add_extra(rec, "x", "1");
  // An extra item with an empty value leaves nothing in the line, not even its name.
  stats_add_extra(rec, "empty", "");
  stats_set_string(rec, STATS_MESSAGE, "Idle timeout");
  EXPECT_EQ(
      run_for(rec, 2, 500000),
      "121 Statistics: duration=2.50 user=alice auth=gwpasswd id=10 rid=Z sent=150 rcvd=70 srcif=eth0 "
      "src=192.0.2.10/1234 cldst=198.51.100.7/53 svsrc=203.0.113.1 dstif=eth1 dst=198.51.100.8/53 op=query "
      "arg=\"a b\" result=ok proto=dns state=done rule=42 x=1 (Idle timeout) ");
}

// Fields that are zero or empty are left out completely. The line still ends with a blank, which
// the comparison includes.
TEST_F(StatsTest, EmptyRecordLogsOnlyItsDuration) {
  use_files("");
  EXPECT_EQ(run_for(stats_alloc(), 0, 0), "121 Statistics: duration=0.00 ");
}

// Escaping and quoting are separate: x"y gets a backslash but no quotes, as it holds no blank. The
// message stands in parentheses, so its blanks call for no quotes, and parentheses inside it are
// not escaped.
TEST_F(StatsTest, ValuesAreEscapedAndQuotedWhenTheyHoldABlank) {
  use_files("");
  STATS_INFO* rec = stats_alloc();
  stats_set_string(rec, STATS_USER, "a b");
  stats_set_string(rec, STATS_STATE, "say \"hi\"\tnow");
  stats_set_string(rec, STATS_RESULT, "x\"y");
  stats_set_string(rec, STATS_MESSAGE, "line1\nline2 (ok)");
  EXPECT_EQ(run_for(rec, 1, 0),
            "121 Statistics: duration=1.00 user=\"a b\" result=x\\\"y state=\"say \\\"hi\\\"\\tnow\" "
            "(line1\\nline2 (ok)) ");
}

TEST_F(StatsTest, AddressesWithoutPortAndEqualDestinations) {
  use_files("");
  STATS_INFO* rec = stats_alloc();
  rec->client = addr("192.0.2.1", 0);
  rec->dest = addr("198.51.100.1", 69);
  rec->req_dest = rec->dest;  // no cldst when the client sent where the proxy sends
  EXPECT_EQ(run_for(rec, 3, 0), "121 Statistics: duration=3.00 src=192.0.2.1 dst=198.51.100.1/69 ");
}

// The destination name is a dotted number, which would only repeat an address, so no dstname item
// appears although names are switched on.
TEST_F(StatsTest, HostNamesOnlyWithLogNamesAndNotDottedNumbers) {
  use_files("stats.log_names=1\n");
  STATS_INFO* rec = stats_alloc();
  strcpy(rec->src_name, "pc 7.example");
  strcpy(rec->dst_name, "198.51.100.1");
  EXPECT_EQ(run_for(rec, 1, 0), "121 Statistics: duration=1.00 srcname=\"pc 7.example\" ");
}

// Run by DurationDecimalsAreReadOncePerProcess in a fresh process each.
TEST_F(StatsTest, DISABLED_DecimalsCase) {
  // The parent passes the case through the environment, since the setting is read once per process
  // and several values could not be tried in one.
  const char* setting = getenv("MORVA_TEST_SETTING");
  const char* expect = getenv("MORVA_TEST_EXPECT");
  const char* usec = getenv("MORVA_TEST_USEC");
  ASSERT_TRUE(setting && expect && usec);
  use_files(setting);
  EXPECT_EQ(run_for(stats_alloc(), 2, atol(usec)), expect) << setting;
}

// The decimals are cut off, not rounded: 2.0456 seconds give "2.045" and "2.04", and 2.99 seconds
// with one decimal give "2.9". More than 6 decimals are held to 6, and a negative setting gives
// the default of 2.
TEST(StatsDecimals, DurationDecimalsAreReadOncePerProcess) {
  const struct {
    const char* setting;
    const char* usec;
    const char* expect;
  } cases[] = {
      {"stats.decimal_seconds=3\n", "45600", "121 Statistics: duration=2.045 "},
      {"stats.decimal_seconds=0\n", "45600", "121 Statistics: duration=2 "},
      {"", "45600", "121 Statistics: duration=2.04 "},
      {"stats.decimal_seconds=9\n", "45600", "121 Statistics: duration=2.045600 "},
      {"stats.decimal_seconds=-1\n", "45600", "121 Statistics: duration=2.04 "},
      {"stats.decimal_seconds=1\n", "990000", "121 Statistics: duration=2.9 "},
  };
  for (const auto& c : cases)
    expect_self_test_passes(
        "StatsTest.DISABLED_DecimalsCase",
        {{"MORVA_TEST_SETTING", c.setting}, {"MORVA_TEST_EXPECT", c.expect}, {"MORVA_TEST_USEC", c.usec}});
}

// From t0 + 0.9 to t0 + 2.1 the microseconds differ by -800000, so one second is borrowed: 1
// second and 200000 microseconds, logged as 1.20.
TEST_F(StatsTest, FractionBorrowsFromTheSeconds) {
  use_files("");
  STATS_INFO* rec = stats_alloc();
  const time_t t0 = clock.now();
  clock.set(t0, 900000);
  stats_start(rec);
  clock.set(t0 + 2, 100000);
  log.clear();
  stats_free(rec);
  ASSERT_EQ(stats_lines(log).size(), 1u);
  EXPECT_EQ(stats_lines(log)[0], "121 Statistics: duration=1.20 ");
}

// The minus sign makes the class quiet; its first interval is 60 seconds and the later ones 300.
// The protocol must be set before stats_start(), which puts the record into its class.
TEST_F(StatsTest, QuietClassWithIntervals) {
  use_files("", "# classes\n-60:300:tftp,ntp\n600:bogus\n");
  STATS_INFO* rec = stats_alloc();
  stats_set_string(rec, STATS_PROTOCOL, "tftp");
  const time_t t0 = clock.now();
  stats_start(rec);
  EXPECT_TRUE(rec->flags & STATS_F_QUIET);
  EXPECT_TRUE(rec->flags & STATS_F_TRACKED);
  clock.set(t0 + 10, 100000);
  // Ten of the first 60 seconds are over, so 50 remain until the record is due.
  EXPECT_EQ(stats_interval(rec, 0), 50);
  rec->sent1 = 10;
  clock.set(t0 + 60, 100000);
  log.clear();
  // The interval passes without a line, but its byte count is still taken as the new base: the
  // next line shows 25 - 10 = 15 bytes sent. The time base stays at the start, which gives
  // interval=360.00 there.
  EXPECT_EQ(stats_interval(rec, 0), 300);
  EXPECT_TRUE(stats_lines(log).empty()) << "a quiet record without a message writes no line";
  stats_set_string(rec, STATS_MESSAGE, "busy");
  rec->sent1 = 25;
  clock.set(t0 + 360, 100000);
  EXPECT_EQ(stats_interval(rec, 0), 300);
  ASSERT_EQ(stats_lines(log).size(), 1u);
  // Since the last line written (the start), and only what moved since the
  // last interval.
  EXPECT_EQ(stats_lines(log)[0], "121 Statistics: interval=360.00 sent=15 proto=tftp (busy) ");
  log.clear();
  stats_free(rec);
  EXPECT_EQ(stats_lines(log).size(), 1u);
}

// A class without a protocol list also takes a record that has no protocol. The return value is
// the number of seconds until the next interval is due.
TEST_F(StatsTest, IntervalLinesOnlyWhenBytesMoved) {
  use_files("", "10:20\n");
  STATS_INFO* rec = stats_alloc();
  const time_t t0 = clock.now();
  stats_start(rec);
  EXPECT_FALSE(rec->flags & STATS_F_QUIET);
  clock.set(t0 + 10, 100000);
  log.clear();
  // Due, but no bytes have moved, so no line is written and the time base stays at the start. That
  // is why the line written at t0 + 30 says interval=30.00 and not 20.00.
  EXPECT_EQ(stats_interval(rec, 0), 20);
  EXPECT_TRUE(stats_lines(log).empty());
  rec->rcvd1 = 5;
  rec->rcvd2 = 7;  // the larger counter counts
  clock.set(t0 + 30, 100000);
  EXPECT_EQ(stats_interval(rec, 0), 20);
  rec->rcvd2 = 9;
  clock.set(t0 + 35, 100000);
  // Five of the 20 seconds have passed, so 15 are left. The forced call that follows does not wait
  // for them: it logs 9 - 7 = 2 bytes over the 5 seconds and begins a full interval.
  EXPECT_EQ(stats_interval(rec, 0), 15) << "not due yet";
  EXPECT_EQ(stats_interval(rec, 1), 20) << "forced";
  EXPECT_EQ(stats_lines(log), (std::vector<std::string>{"121 Statistics: interval=30.00 rcvd=7 ",
                                                        "121 Statistics: interval=5.00 rcvd=2 "}));
  log.clear();
  clock.set(t0 + 40, 100000);
  stats_free(rec);
  // The final line covers the whole life of the record, whatever the interval lines have already
  // reported.
  EXPECT_EQ(stats_lines(log), (std::vector<std::string>{"121 Statistics: duration=40.00 rcvd=9 "}));
}

TEST_F(StatsTest, DefaultClassIsHourlyAndUntrackedRecordsHaveNoInterval) {
  use_files("", "60:60:ftp\n");
  STATS_INFO* rec = stats_alloc();
  // A record not yet started has no class, so it gets a day as its interval; started without a
  // matching class it gets an hour.
  EXPECT_EQ(stats_interval(rec, 0), 86400);
  stats_set_string(rec, STATS_PROTOCOL, "tftp");  // "ftp" is not an entry of the list
  stats_start(rec);
  EXPECT_EQ(stats_interval(rec, 0), 3600);
  // stats_end() stops the tracking and sets the flag that keeps stats_free() from writing a line
  // again.
  stats_end(rec, 0);
  EXPECT_TRUE(rec->flags & STATS_F_NO_LINE);
  EXPECT_FALSE(rec->flags & STATS_F_TRACKED);
  log.clear();
  stats_free(rec);
  EXPECT_TRUE(stats_lines(log).empty()) << "an ended record writes no second line";
}

// Only a started record earns a line. The return value 0 stands for a heap record here, and null
// is accepted with the same result.
TEST_F(StatsTest, RecordFreedWithoutStartWritesNoLine) {
  use_files("");
  STATS_INFO* rec = stats_alloc();
  stats_set_string(rec, STATS_MESSAGE, "never ran");
  log.clear();
  EXPECT_EQ(stats_free(rec), 0);
  EXPECT_TRUE(stats_lines(log).empty());
  EXPECT_EQ(stats_free(nullptr), 0);
}

// The line in stats.cf is recognised in either case and switches the decision messages on, but
// stats.log_sarnex=0 in config.cf overrides it. The flag is set at the start of a record, so the
// second half needs a new record after the files change.
TEST_F(StatsTest, SarnexMessagesLineAndKey) {
  use_files("", "SARNEX_MSGS\n");
  STATS_INFO* rec = stats_alloc();
  stats_start(rec);
  EXPECT_TRUE(rec->flags & STATS_F_LOG_DECISIONS);
  stats_free(rec);
  use_files("stats.log_sarnex=0\n", "sarnex_msgs\n");
  rec = stats_alloc();
  stats_start(rec);
  EXPECT_FALSE(rec->flags & STATS_F_LOG_DECISIONS);
  stats_free(rec);
  EXPECT_TRUE(csvr_watching(paths_stats_cf()));
}

TEST_F(StatsTest, TunnelNamesFromTunnameCf) {
  use_files("", "# none\n",
            "7 Branch office\n0x10\tHead office\t# comment\n7 Branch office B\nbogus name\n12\n");
  char name[64];
  // The top bit of the tunnel number is ignored in the lookup: 0x80000007 finds the entry for 7,
  // and plain 16 finds the one written as 0x10.
  EXPECT_STREQ(tunname_lookup(name, 0x80000007u, sizeof name), "Branch office B") << "the last line wins";
  EXPECT_STREQ(tunname_lookup(name, 16, sizeof name), "Head office");
  EXPECT_STREQ(tunname_lookup(name, 12, sizeof name), "") << "a line without a name is skipped";
  // The size counts the terminator: 7 bytes hold "Branch" and the rest of the name is cut.
  EXPECT_STREQ(tunname_lookup(name, 7, 7), "Branch");

  // In the line the name follows the tunnel through which the connection came.
  STATS_INFO* rec = stats_alloc();
  // The second word without its top bit is the tunnel number, the third an address in network
  // order, and the fourth holds the flag without which the tunnel is not logged. Unlike other
  // values, the name after srctunid= is not quoted in spite of its blanks.
  const uint32_t src[4] = {0x05000006u, 0x80000007u, htonl(0x0a000001u), STATS_TUNNEL_USED};
  const uint32_t dst[4] = {0x05000006u, 0x80000010u, 0, 0};  // not used: nothing
  memcpy(rec->src_tunnel, src, sizeof src);
  memcpy(rec->dst_tunnel, dst, sizeof dst);
  EXPECT_EQ(run_for(rec, 1, 0),
            "121 Statistics: duration=1.00 srctun=7.static.6@10.0.0.1 srctunid=Branch office B ");
  // The destination side the same way, after the destination interface.
  rec = stats_alloc();
  // The flag is tested as a bit, so another bit set beside it does no harm.
  const uint32_t dst_used[4] = {0x04000000u, 0x80000010u, 0, STATS_TUNNEL_USED | 0x02};
  memcpy(rec->dst_tunnel, dst_used, sizeof dst_used);
  strcpy(rec->dst_ifname, "vpn0");
  rec->dest = addr("198.51.100.2", 0);
  EXPECT_EQ(
      run_for(rec, 1, 0),
      "121 Statistics: duration=1.00 dstif=vpn0 dsttun=16.mobile.0 dsttunid=Head office dst=198.51.100.2 ");

  // Names of numbers dropped from the file stay; changes are seen after the
  // change test's 15 seconds.
  replace_file(dir + "/tunname.cf", "16 New head office\n");
  EXPECT_STREQ(tunname_lookup(name, 16, sizeof name), "Head office");
  clock.advance(16);
  EXPECT_STREQ(tunname_lookup(name, 16, sizeof name), "New head office");
  EXPECT_STREQ(tunname_lookup(name, 7, sizeof name), "Branch office B");
}

// Number 8 has a name in the file, yet no srctunid item follows: the setting removes the name and
// leaves the tunnel itself in the line.
TEST_F(StatsTest, TunnelNamesOffLeaveOnlyTheTunnelText) {
  use_files("stats.log_tunnel_names=0\n", "# none\n", "8 Eight\n");
  STATS_INFO* rec = stats_alloc();
  const uint32_t src[4] = {0x02000002u, 0x80000008u, 0, STATS_TUNNEL_USED};
  memcpy(rec->src_tunnel, src, sizeof src);
  EXPECT_EQ(run_for(rec, 1, 0), "121 Statistics: duration=1.00 srctun=8.isakmp.2 ");
}

// A missing or unreadable period takes the value of the first interval. Only a minus sign on the
// first number makes a class quiet; on the period it is dropped. Numbers out of range are held to
// 2147483647, which also covers -2147483648, whose positive value does not fit an int.
TEST(StatsCf, LinesReadAsClasses) {
  const struct {
    const char* line;
    statscf_line_kind kind;
    int first, period;
    bool quiet, has_list;
    const char* list;
  } cases[] = {
      {"-60:300:tftp", STATSCF_CLASS, 60, 300, true, true, "tftp"},
      {"60", STATSCF_CLASS, 60, 60, false, false, ""},
      {"60:-30", STATSCF_CLASS, 60, 30, false, false, ""},
      {" 5:6: a,b:c d", STATSCF_CLASS, 5, 6, false, true, "a,b:c"},
      {"5:x", STATSCF_CLASS, 5, 5, false, false, ""},
      {"5:6:", STATSCF_CLASS, 5, 6, false, false, ""},
      {"5 :6:x", STATSCF_CLASS, 5, 5, false, false, ""},
      {"-2147483648:1", STATSCF_CLASS, 2147483647, 1, true, false, ""},
      {"99999999999:1", STATSCF_CLASS, 2147483647, 1, false, false, ""},
      {"Sarnex_Msgs please", STATSCF_SARNEX_MSGS, 0, 0, false, false, ""},
      {"# 60:60", STATSCF_SKIP, 0, 0, false, false, ""},
      {"", STATSCF_SKIP, 0, 0, false, false, ""},
  };
  for (const auto& c : cases) {
    // A new class for each line, so that no value of the line before can make a check pass.
    statscf_class k{};
    ASSERT_EQ(statscf_parse_line(c.line, &k), c.kind) << c.line;
    // The other kinds carry no class, so their fields are not compared.
    if (c.kind != STATSCF_CLASS) continue;
    EXPECT_EQ(k.first, c.first) << c.line;
    EXPECT_EQ(k.period, c.period) << c.line;
    EXPECT_EQ(k.quiet, c.quiet) << c.line;
    EXPECT_EQ(k.has_list, c.has_list) << c.line;
    EXPECT_EQ(k.list, c.list) << c.line;
  }
}

// The first matching class wins, and a class without a list matches any protocol, a null one
// included. "ftp" is found as an entry of its own, not inside "xftp", and a colon separates
// entries as a comma does.
TEST(StatsCf, ListEntriesMatchWholeIds) {
  // The result of a match points into this vector, so the checks compare addresses; such a pointer
  // is good only while the vector keeps its elements in place.
  std::vector<statscf_class> classes(3);
  statscf_parse_line("1:1:xftp,ftp:tftp", &classes[0]);
  statscf_parse_line("2:2:dns", &classes[1]);
  statscf_parse_line("3:3", &classes[2]);
  EXPECT_EQ(statscf_match(classes, "ftp"), &classes[0]);
  EXPECT_EQ(statscf_match(classes, "tftp"), &classes[0]);
  EXPECT_EQ(statscf_match(classes, "dns"), &classes[1]);
  EXPECT_EQ(statscf_match(classes, "ft"), &classes[2]);
  EXPECT_EQ(statscf_match(classes, ""), &classes[2]);
  EXPECT_EQ(statscf_match(classes, nullptr), &classes[2]);
  // Without the catch-all class at the end, a protocol that no list names gets null, which callers
  // must expect.
  classes.pop_back();
  EXPECT_EQ(statscf_match(classes, "d"), nullptr);
}

// Numbers follow the C prefixes, so "010" is 8 and "0x1F" is 31. "-1" wraps to the largest 32-bit
// value, and a number too large is held to it. The name ends at a tab, which lets a comment
// follow, and blanks around it are removed.
TEST(Tunname, LinesReadAsNumberAndName) {
  const struct {
    const char* line;
    int ok;
    uint32_t number;
    const char* name;
  } cases[] = {
      {"7 Branch office\n", 1, 7, "Branch office"},
      {"  0x1F\t  Name  \tcomment\r\n", 1, 31, "Name"},
      {"010 octal", 1, 8, "octal"},
      {"-1 all ones", 1, 0xffffffffu, "all ones"},
      {"99999999999 big", 1, 0xffffffffu, "big"},
      {"12\n", 0, 0, ""},
      {"12 \t\n", 0, 0, ""},
      {"x12 name", 0, 0, ""},
      {"12x name", 0, 0, ""},
      {"", 0, 0, ""},
  };
  for (const auto& c : cases) {
    // The parser takes a writable line, so each literal is copied; the copy lives until the name
    // has been compared.
    std::string copy = c.line;
    uint32_t number = 0;
    char* name = nullptr;
    ASSERT_EQ(tunname_parse_line(copy.data(), &number, &name), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(number, c.number) << c.line;
    EXPECT_STREQ(name, c.name) << c.line;
  }
}

// Run by SigtermEndsTrackedRecordsAsKilledByOperator in a fresh process (a
// forked child would not have the thread that handles the signal): logs
// into the file MORVA_TEST_OUT and ends by the signal.
TEST_F(StatsTest, DISABLED_SigtermCase) {
  // As a daemon started from a terminal has it (a background job of a
  // script would have SIGINT ignored, which the module leaves so).
  signal(SIGINT, SIG_DFL);
  // Static, so that the tap below can use the file without capturing it.
  static FILE* out = fopen(getenv("MORVA_TEST_OUT"), "w");
  ASSERT_TRUE(out);
  use_files("");
  morvalog_set_tap([](int, const char* text) {
    fprintf(out, "%s\n", text);
    // Flushed after each line, since a process ended by a signal does not write out its stdio
    // buffers.
    fflush(out);
  });
  STATS_INFO* a = stats_alloc();
  stats_set_string(a, STATS_USER, "alice");
  stats_start(a);
  STATS_INFO* b = stats_alloc();
  // The message set here must not appear in the output: the one for the operator's signal replaces
  // it.
  stats_set_string(b, STATS_MESSAGE, "was running");
  stats_start(b);
  // Allocated but never started, so it is not tracked and gets no line when the signal comes.
  STATS_INFO* never = stats_alloc();
  stats_set_string(never, STATS_USER, "never");
  // A conversation that ends without a line of its own keeps none at exit.
  STATS_INFO* handed = stats_alloc();
  stats_set_string(handed, STATS_USER, "handed");
  stats_start(handed);
  stats_suppress_line(handed);
  const char* sig = getenv("MORVA_TEST_SIGNAL");
  // SIGTERM unless the parent names another signal, so both signal cases below share this one.
  kill(getpid(), sig ? atoi(sig) : SIGTERM);
  // The records are ended outside the signal handler, so this thread has to stay alive meanwhile.
  // 1000 pauses of 10 milliseconds bound the wait to about 10 seconds.
  for (int i = 0; i < 1000; ++i) usleep(10000);
  FAIL() << "still running 10 seconds after the signal";
}

// The operator's SIGTERM ends every tracked record with its line and the
// process with status 0; the work runs outside the signal handler.
TEST(StatsSignal, SigtermEndsTrackedRecordsAsKilledByOperator) {
  TempDir tmp;
  const std::string out = tmp.file("lines");
  // The records the process still had are not freed when it ends: that is
  // no leak to report.
  const int status =
      run_self_test("StatsTest.DISABLED_SigtermCase",
                    {{"MORVA_TEST_OUT", out}, {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
  // A normal exit is expected: the signal must be handled, not end the process by its default
  // action.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string got;
  if (FILE* f = fopen(out.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
    fclose(f);
  }
  // The duration is 0.00 because the fake clock does not move between the start and the signal. A
  // missing output file leaves the text empty, so this check fails then too.
  EXPECT_NE(got.find("121 Statistics: duration=0.00 user=alice (Killed by operator) \n"), std::string::npos)
      << got;
  EXPECT_NE(got.find("121 Statistics: duration=0.00 (Killed by operator) \n"), std::string::npos) << got;
  EXPECT_EQ(got.find("was running"), std::string::npos) << got;
  EXPECT_EQ(got.find("never"), std::string::npos) << got;
  EXPECT_EQ(got.find("handed"), std::string::npos) << got;
}

// A file that cannot be opened gives an empty text, which the callers notice by the lines they
// miss.
std::string read_all(const std::string& path) {
  std::string got;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
    fclose(f);
  }
  return got;
}

// SIGINT writes the same lines, then ends the process by SIGINT, so that
// whoever started it sees the interrupt.
TEST(StatsSignal, SigintEndsTrackedRecordsThenTheProcessBySigint) {
  TempDir tmp;
  const std::string out = tmp.file("lines");
  const int status =
      run_self_test("StatsTest.DISABLED_SigtermCase", {{"MORVA_TEST_OUT", out},
                                                       {"MORVA_TEST_SIGNAL", std::to_string(SIGINT)},
                                                       {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
  // Here an ordinary exit would be wrong, even with a non-zero status: the waiting parent must be
  // able to tell from the status that an interrupt ended the process.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  const std::string got = read_all(out);
  EXPECT_NE(got.find("121 Statistics: duration=0.00 user=alice (Killed by operator) \n"), std::string::npos)
      << got;
  EXPECT_NE(got.find("121 Statistics: duration=0.00 (Killed by operator) \n"), std::string::npos) << got;
  EXPECT_EQ(got.find("handed"), std::string::npos) << got;
}

}  // namespace
