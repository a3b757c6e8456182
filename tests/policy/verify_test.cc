// Rule verification against a scripted sarnex (which records every line it
// gets) and the statistics daemon stand-in (which answers "O" requests for
// the shared statistics records it has mapped): the verify, query and
// authorize lines byte for byte, what each answer means for the call, the
// out-of-band login, the old protocol's service words, the limits of the
// line and user-name fields, and the addressing limits.
#include "policy/verify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth/gwpass.h"
#include "policy/sarnex_query.h"
#include "runtime/stats/stats.h"
#include "runtime/stats/stats_shared.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_sarnex.h"
#include "tests/support/log_capture.h"
#include "tests/support/statsd_standin.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

// An id of a control port at or above 32768, as every real one is: printed
// without sign.
constexpr uint32_t kId = 2147549184u;
// The same id in decimal. kId is 0x80010000, so its top bit is set; printed as a signed number it
// would read -2147418112 and every expected line below would fail.
const std::string kIdText = "2147549184";

// Words two to five of a request line: source address @ its interface address, source host name,
// then the same pair for the destination. They mirror make_record(), so a change in one needs the
// same change in the other.
const std::string kCallWords = "192.0.2.10@192.0.2.1 client.example 198.51.100.9@198.51.100.1 server.example";
// The trailing 1 is the record flag. It is there when the call has a statistics record and the
// proxy does not log the decisions itself; new_stats() sets up that case by default.
const std::string kVerifyLine = "V53/udp " + kCallWords + " " + kIdText + " 1";

// Gives the address in network byte order, which is how the socket, interface and tunnel fields of
// the record hold it.
uint32_t addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// Filled by position: family, port, address, padding. The port is turned to network order here, so
// callers pass it as a plain number.
sockaddr_in sock(const char* dotted, uint16_t port) {
  return sockaddr_in{AF_INET, htons(port), {addr(dotted)}, {}};
}

// A UDP call (protocol 17) that fits the "53/udp" id used by most tests. The host names are heap
// copies because tests free and replace them and tr_free_conn_info() releases the record at the
// end; a string literal there would break both.
tr_conn_info make_record() {
  tr_conn_info r{};
  r.source.address = sock("192.0.2.10", 4000);
  r.source.host_name = strdup("client.example");
  snprintf(r.source.interface_name, sizeof r.source.interface_name, "eth0");
  r.source.interface_address = addr("192.0.2.1");
  r.requested_destination = sock("198.51.100.9", 53);
  r.destination.address = sock("198.51.100.9", 53);
  r.destination.host_name = strdup("server.example");
  snprintf(r.destination.interface_name, sizeof r.destination.interface_name, "eth1");
  r.destination.interface_address = addr("198.51.100.1");
  r.nat_source = sock("198.51.100.1", 4000);
  r.protocol = 17;
  return r;
}

// Joins a null-terminated word vector with single blanks. A null vector gives the empty string
// too, which is why the refused answers below can be compared with "". A word that itself holds a
// blank cannot be told from two words in the result.
std::string words_of(rule_limits v) {
  std::string out;
  for (; v && *v; ++v) out += (out.empty() ? "" : " ") + std::string(*v);
  return out;
}

StatsdStandin& standin() {
  static StatsdStandin s({"--collect-ms", "0"});
  return s;
}

// Each fixture starts 100000 seconds after the one before, the first at 1700100000, so the time
// never steps back from one test to the next.
time_t fresh_time() {
  static time_t t = 1700000000;
  return t += 100000;
}

// Holds what one call needs: the record, the limits it leaves behind and an optional statistics
// record. A test scripts the answers, calls verify() and then compares the lines the fake
// received. The limits stay in place between calls, so a later step such as
// tr_verify_dynamic_user() works on what verify() left.
class VerifyTest : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();
  FakeClock clock{fresh_time()};
  FakeSarnex fake;
  LogCapture log;
  tr_conn_info record = make_record();
  // Owned by the test. The calls take its address and put a new vector there; one free() releases
  // the vector, so words taken from it must not be used after the next call.
  rule_limits limits = nullptr;
  // Null until new_stats() runs. Tests that never call it check the behaviour without a statistics
  // record.
  STATS_INFO* stats = nullptr;

  void SetUp() override {
    ASSERT_EQ(standin().control("reset"), "!ok");
    use_config("");
    // A password file left by an earlier test would make its user known here and turn the dynamic
    // login path into the password path, so both the file and the cached entries go.
    retire_file(dir + "/gwpasswd");
    gwpass_cache_clear();
    sarnex_query_test_reset();
    tr_verify_test_reset();
    fake.start();
  }
  void TearDown() override {
    free(limits);
    drop_stats();
    tr_free_conn_info(&record);
    fake.stop();
    sarnex_query_test_reset();
  }

  // The file is replaced as a whole, so settings from an earlier call are gone afterwards. The
  // daemon's port is written each time because out-of-band lookups need it whatever else a test
  // configures.
  void use_config(const std::string& more) {
    replace_file(dir + "/config.cf", "port.velmar-statsd=" + std::to_string(standin().port()) + "\n" + more);
    clock.advance(100);
  }
  // A started shared statistics record; logs_decisions: the proxy logs
  // sarnex's decisions itself (then the lines carry no record flag).
  STATS_INFO* new_stats(bool logs_decisions = false) {
    // Ends the previous record first, so table-driven tests can call this once per row and no more
    // than one record is live. The decision flag is set or cleared explicitly in both cases and
    // does not depend on what stats_start() chose.
    drop_stats();
    stats = stats_alloc();
    stats_start(stats);
    if (logs_decisions)
      stats->flags |= STATS_F_LOG_DECISIONS;
    else
      stats->flags &= static_cast<uint8_t>(~STATS_F_LOG_DECISIONS);
    return stats;
  }
  void drop_stats() {
    // stats_end() has to come first, as its return value is what gets freed. The pointer is then
    // cleared, which makes a second call, for example from TearDown() after a test dropped the
    // record itself, do nothing.
    if (stats) stats_free(stats_end(stats, 0));
    stats = nullptr;
  }
  // A verified call leaves its rule id and flag bits in the record. Rows of a table need a new
  // one, or a value from the row before could pass for the result of the current one.
  void reset_record() {
    tr_free_conn_info(&record);
    record = make_record();
  }
  // Passes the fixture's own limits, record and statistics. A null session stands for a caller
  // that cannot run a login; WithASessionTheProtocolSettingDecides passes a real pointer and gets
  // other results for similar answers.
  int verify(const char* protocol_id = "53/udp", auth_session** session = nullptr) {
    return tr_verify(&limits, protocol_id, &record, kId, session, stats);
  }
  std::string words() const { return words_of(limits); }
  // A missing string becomes "(none)", since building a std::string from null is undefined. Tests
  // use the same text to say that no message was set.
  std::string stats_string(stats_string which) const {
    const char* s = stats_get_string(stats, which);
    return s ? s : "(none)";
  }
  // One answer per expected request, in order. The line end is added here, so the tables spell the
  // answers without it.
  void script(std::vector<std::string> answers) {
    std::vector<FakeSarnex::reply> replies;
    for (auto& a : answers) replies.push_back(FakeSarnex::answer(a + "\n"));
    fake.script(std::move(replies));
  }
};

// The results seen here are 0 for allowed, 2 for a rule that wants authentication and -1 for
// refused. Of noauth and auth= the later word counts: "noauth auth=radius" gives 2, "auth=radius
// noauth" gives 0. The first word must match exactly and carry the letter that was asked, so VNOK
// and a QOK to a V line both refuse. A refusal leaves no limits.
TEST_F(VerifyTest, AnswersGiveResultsRuleIdsAndFlags) {
  struct answer_case {
    const char* answer;  // null: sarnex closes without answering
    int result;
    int32_t rule_id;
    uint8_t record_flags;
    const char* limits;
  } cases[] = {
      {"VOK noauth ruleid.12 loglevel.low .v300", 0, 12, 0x10, "noauth ruleid.12 loglevel.low .v300"},
      {"VOK noauth\truleid.7\tdebugtrace .v300", 0, 7, 0x20, "noauth ruleid.7 debugtrace .v300"},
      {"VOK NoAuth RULEID.99 fastpath loglevel.low debugtrace .v300", 0, 99, 0x30,
       "NoAuth RULEID.99 fastpath loglevel.low debugtrace .v300"},
      {"VOK .v300", 2, 0, 0, ".v300"},
      {"VOK auth=[dynamic,e-pass] ruleid.3 .v300", 2, 3, 0, "auth=[dynamic,e-pass] ruleid.3 .v300"},
      {"VOK noauth auth=radius .v300", 2, 0, 0, "noauth auth=radius .v300"},
      {"VOK auth=radius noauth .v300", 0, 0, 0, "auth=radius noauth .v300"},
      {"VNO", -1, 0, 0, ""},
      {"VNOK noauth .v300", -1, 0, 0, ""},
      {"QOK noauth .v300", -1, 0, 0, ""},
      {nullptr, -1, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.answer ? c.answer : "(no answer)";
    reset_record();
    free(limits);
    limits = nullptr;
    new_stats();
    if (c.answer)
      script({c.answer});
    else
      fake.script({FakeSarnex::close_silently()});
    // The fake keeps its requests over all rows, so each row compares against the count from
    // before its own call.
    const size_t before = fake.requests().size();
    EXPECT_EQ(verify(), c.result) << what;
    const lines got = fake.requests();
    ASSERT_EQ(got.size(), before + 1) << what;
    EXPECT_EQ(got.back(), kVerifyLine) << what;
    EXPECT_EQ(words(), c.limits) << what;
    EXPECT_EQ(record.rule_id, c.rule_id) << what;
    // The mask picks the two bits under test: 0x10 for loglevel.low and 0x20 for debugtrace. The
    // fastpath row therefore expects 0x30 and says nothing about a bit for fastpath.
    EXPECT_EQ(record.flags & 0x30, c.record_flags) << what;
    EXPECT_EQ(stats->rule_id, c.rule_id) << what;
    EXPECT_EQ((stats->flags & STATS_F_RULE_LOGLEVEL_LOW) != 0, (c.record_flags & 0x10) != 0) << what;
    EXPECT_EQ((stats->flags & STATS_F_RULE_DEBUGTRACE) != 0, (c.record_flags & 0x20) != 0) << what;
  }
}

TEST_F(VerifyTest, VerifyLineFillsTheStatisticsRecord) {
  record.source.tunnel = tunnel_words{{0x05000006u, 0x80000007u, addr("203.0.113.7")}, 0x6};
  new_stats();
  script({"VOK noauth .v300"});
  EXPECT_EQ(verify(), 0);
  EXPECT_EQ(fake.requests(),
            lines{"V53/udp 192.0.2.10:7@203.0.113.7 client.example 198.51.100.9@198.51.100.1 "
                  "server.example " +
                  kIdText + " 1"});
  EXPECT_EQ(stats->conn_id, kId);
  EXPECT_EQ(stats->client.sin_addr.s_addr, addr("192.0.2.10"));
  EXPECT_EQ(stats->req_dest.sin_addr.s_addr, addr("198.51.100.9"));
  EXPECT_EQ(stats->nat_src.sin_addr.s_addr, addr("198.51.100.1"));
  EXPECT_STREQ(stats->src_ifname, "") << "an encrypted end is named by its tunnel";
  EXPECT_STREQ(stats->dst_ifname, "eth1");
  EXPECT_STREQ(stats->src_name, "client.example");
  EXPECT_STREQ(stats->dst_name, "server.example");
  // The record keeps the id as it came, 0x80000007, while the line above shows it as 7, without
  // the top bit.
  EXPECT_EQ(stats->src_tunnel[1], 0x80000007u);
  EXPECT_EQ(stats_string(STATS_PROTOCOL), "53/udp");
}

// Two different reasons give the same line without the trailing 1: no statistics record at all,
// and a record with STATS_F_LOG_DECISIONS set.
TEST_F(VerifyTest, LinesWithoutStatisticsRecordOrWhenTheProxyLogsDecisions) {
  script({"VOK noauth .v300", "VOK noauth .v300"});
  EXPECT_EQ(verify(), 0);
  new_stats(true);
  EXPECT_EQ(verify(), 0);
  const std::string plain = "V53/udp " + kCallWords + " " + kIdText;
  EXPECT_EQ(fake.requests(), (lines{plain, plain}));
}

// Three answers serve two calls. The first call takes QOK; the second takes QNO, asks the same
// question again with V and returns what that answer says, here a refusal.
TEST_F(VerifyTest, QueryModeAsksQAndRepeatsARefusalAsV) {
  record.flags |= TR_CONN_QUERY;
  new_stats();
  script({"QOK noauth ruleid.4 .v300", "QNO", "VNO"});
  EXPECT_EQ(verify(), 0);
  EXPECT_EQ(record.rule_id, 4);
  EXPECT_EQ(verify(), -1);
  const std::string q = "Q53/udp " + kCallWords + " " + kIdText + " 1";
  EXPECT_EQ(fake.requests(), (lines{q, q, kVerifyLine}));
}

// Without a known destination address an auth= answer cannot lead to a login first, so the call
// returns 0 where AnswersGiveResultsRuleIdsAndFlags expects 2. The limits become plain "noauth
// .v300" and the answer's own words, ruleid.8 included, are dropped. The star is followed by a
// plus where the proxy logs the decisions.
TEST_F(VerifyTest, UnspecifiedDestinationIsAStarAndAnyPositiveAnswerAllows) {
  record.flags |= TR_CONN_UNSPECIFIED;
  new_stats(true);
  script({"VOK auth=radius ruleid.8 .v300"});
  EXPECT_EQ(verify(), 0);
  EXPECT_EQ(words(), "noauth .v300");
  new_stats(false);
  script({"VOK auth=radius .v300"});
  EXPECT_EQ(verify(), 0);
  EXPECT_EQ(
      fake.requests(),
      (lines{"V53/udp 192.0.2.10@192.0.2.1 client.example *+@198.51.100.1 server.example " + kIdText,
             "V53/udp 192.0.2.10@192.0.2.1 client.example *@198.51.100.1 server.example " + kIdText + " 1"}));
}

// The address takes the place of the missing name, so the number and order of the words stay the
// same.
TEST_F(VerifyTest, HostNamesMissingAreSentAsAddresses) {
  free(record.source.host_name);
  record.source.host_name = nullptr;
  script({"VOK noauth .v300"});
  EXPECT_EQ(verify(), 0);
  EXPECT_EQ(
      fake.requests(),
      lines{"V53/udp 192.0.2.10@192.0.2.1 192.0.2.10 198.51.100.9@198.51.100.1 server.example " + kIdText});
}

// ---- the out-of-band login ------------------------------------------------------

class OobTest : public VerifyTest {
 protected:
  // The login the statistics daemon knows for the client's address.
  void login(const std::string& user, const std::string& groups) {
    // Registers the login through the daemon's own request format. With no groups the last word is
    // left out altogether instead of leaving a blank at the end.
    std::string reply =
        standin().request("1 N " + user + " 192.0.2.10 nuvra" + (groups.empty() ? "" : " " + groups));
    ASSERT_EQ(reply, "1 Y");
  }
  // The request names the shared record by process id, slot index and record id. It is built from
  // the live record, so it must be called before drop_stats().
  std::string oob_request() const {
    return "O " + std::to_string(getpid()) + "_" + std::to_string(stats_shared_index(stats)) + "_" +
           std::to_string(stats->stats_id);
  }
  lines statsd_requests() const {
    lines out;
    std::string text = standin().control("requests");
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      // For a last line without a line end nl is npos and the length runs past the end, which
      // substr() cuts to the rest of the text; the loop then stops after this line.
      const std::string line = text.substr(at, nl - at);
      if (line.rfind("O ", 0) == 0) out.push_back(line);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  }
};

// The login takes two steps. verify() finds alice through the daemon but in no password file,
// replaces .auth with .dynoob and her groups, and returns 0 without using the second answer.
// tr_verify_dynamic_user() then turns those limits into the "A" line, and its answer replaces
// them.
TEST_F(OobTest, UserWithoutGatewayPasswordGetsTheDynamicLimitsAndIsAuthorizedWithItsGroups) {
  new_stats();
  ASSERT_GE(stats_shared_index(stats), 0) << "the stand-in reads shared records only";
  login("alice", "staff,web");
  script({"VOK auth=[dynamic,e-pass] .auth .v300", "AOK noauth ruleid.5"});
  EXPECT_EQ(verify(), 0) << log.dump();
  EXPECT_EQ(statsd_requests(), lines{oob_request()});
  EXPECT_EQ(words(), "auth=[dynamic,e-pass] .v300 .dynoob g:staff,web");
  EXPECT_EQ(stats_string(STATS_USER), "alice");
  EXPECT_EQ(stats_string(STATS_AUTH), "oob");

  EXPECT_EQ(tr_verify_dynamic_user(&limits, &record, kId, nullptr, stats), 0) << log.dump();
  EXPECT_EQ(fake.requests(), (lines{kVerifyLine, "Aalice " + kIdText + " staff,web"}));
  EXPECT_EQ(words(), "noauth ruleid.5");
}

// A user from the password file is asked about inside verify() itself, and without groups. The
// answer has no .v300, yet the limits end with it; without that marker the dynamic step would
// refuse them, as AnswerWithoutVersionMarkerIsRefusedInTheDynamicStep shows. With it and noauth
// present, that step passes at once.
TEST_F(OobTest, UserWithGatewayPasswordIsAskedAbout) {
  write_file(dir + "/gwpasswd", "alice:ab01234567890:100:100:Alice:19000:0:0:0:0:\n");
  new_stats();
  login("alice", "");
  script({"VOK auth=[dynamic,e-pass] .auth .v300", "AOK noauth ruleid.6"});
  EXPECT_EQ(verify(), 0) << log.dump();
  EXPECT_EQ(fake.requests(), (lines{kVerifyLine, "Aalice " + kIdText}));
  EXPECT_EQ(words(), "noauth ruleid.6 .v300");
  EXPECT_EQ(record.rule_id, 6);
  EXPECT_EQ(tr_verify_dynamic_user(&limits, &record, kId, nullptr, stats), 0);
  EXPECT_EQ(fake.requests().size(), 2u) << "nothing more to ask";
}

// Both scripted answers are positive, but the rule lists neither dynamic nor e-pass and the user's
// answer has no noauth. With a known login this ends in -1, not in a request for another login.
TEST_F(OobTest, RuleThatDoesNotTakeTheUserRefuses) {
  write_file(dir + "/gwpasswd", "alice:ab01234567890:100:100:Alice:19000:0:0:0:0:\n");
  new_stats();
  login("alice", "staff");
  script({"VOK auth=[radius] .auth .v300", "AOK auth=radius"});
  EXPECT_EQ(verify(), -1);
}

// Result 1 leaves the limits untouched, .auth included, so the caller can still see that a login
// is wanted. The request is compared before drop_stats() because oob_request() reads the record.
TEST_F(OobTest, NoLoginKnownAsksForAnAuthenticatedUser) {
  new_stats();
  script({"VOK auth=[dynamic,e-pass] .auth .v300"});
  EXPECT_EQ(verify(), 1);
  EXPECT_EQ(words(), "auth=[dynamic,e-pass] .auth .v300");
  EXPECT_EQ(statsd_requests(), lines{oob_request()});
  drop_stats();
  script({"VOK auth=[dynamic,e-pass] .auth .v300"});
  EXPECT_EQ(verify(), 1) << "without a statistics record nobody is asked";
  EXPECT_EQ(statsd_requests().size(), 1u);
}

// An empty group list is replaced by the name oob-none, both in the limits and in the "A" line.
TEST_F(OobTest, LoginWithoutGroupsIsOobNone) {
  new_stats();
  login("alice", "");
  script({"VOK auth=[dynamic,e-pass] .auth .v300", "AOK noauth"});
  EXPECT_EQ(verify(), 0);
  EXPECT_EQ(words(), "auth=[dynamic,e-pass] .v300 .dynoob g:oob-none");
  EXPECT_EQ(tr_verify_dynamic_user(&limits, &record, kId, nullptr, stats), 0);
  EXPECT_EQ(fake.requests().back(), "Aalice " + kIdText + " oob-none");
}

// In query mode the user is not asked about with an "A" line: the first line is sent again with
// the user name added after the record flag. The group staff does not appear in it.
TEST_F(OobTest, QueryModeAsksAboutTheUserWithAQLine) {
  record.flags |= TR_CONN_QUERY;
  write_file(dir + "/gwpasswd", "alice:ab01234567890:100:100:Alice:19000:0:0:0:0:\n");
  new_stats();
  login("alice", "staff");
  script({"QOK auth=[dynamic,e-pass] .auth .v300", "QOK noauth .v300"});
  EXPECT_EQ(verify(), 0);
  const std::string q = "Q53/udp " + kCallWords + " " + kIdText;
  EXPECT_EQ(fake.requests(), (lines{q + " 1", q + " 1 alice"}));
}

// User names are refused, never cut into another user's name; lines stay
// within what sarnex reads.
TEST_F(OobTest, UserNameLengthsAtTheFieldLimits) {
  // The lengths sit on both sides of two limits. Up to 32 characters the name is sent; from 33 to
  // 63 verify() still accepts it and the dynamic step refuses; at 64 verify() refuses by itself.
  struct user_case {
    size_t length;
    int verify_result;
    bool line_sent;
  } cases[] = {{32, 0, true}, {33, 0, false}, {63, 0, false}, {64, -1, false}};
  for (const auto& c : cases) {
    const std::string user(c.length, 'u');
    new_stats();
    // The answer to the "O" request is scripted directly instead of going through login(), so the
    // name arrives at exactly the length under test.
    ASSERT_EQ(standin().control("script O Y " + user + " staff"), "!ok");
    script({"VOK auth=[dynamic,e-pass] .auth .v300"});
    log.clear();
    const size_t before = fake.requests().size();
    EXPECT_EQ(verify(), c.verify_result) << c.length;
    if (c.verify_result == 0) {
      // No answer is scripted for a name that must not be sent; the request count below then shows
      // that just the verify line went out.
      if (c.line_sent) script({"AOK noauth"});
      const int r = tr_verify_dynamic_user(&limits, &record, kId, nullptr, stats);
      EXPECT_EQ(r, c.line_sent ? 0 : -1) << c.length;
    }
    const lines got = fake.requests();
    ASSERT_EQ(got.size(), before + (c.line_sent ? 2 : 1)) << c.length;
    if (c.line_sent) {
      EXPECT_EQ(got.back(), "A" + user + " " + kIdText + " staff");
    }
    std::string refusal;
    if (c.length == 64)
      refusal = "301 Internal warning: out-of-band user name of 64 characters is too long -- denying access";
    else if (!c.line_sent)
      refusal = "301 Internal warning: user name '" + user + "' cannot be sent to sarnex -- denying access";
    EXPECT_EQ(log.texts(), refusal.empty() ? lines{} : lines{refusal}) << c.length;
    free(limits);
    limits = nullptr;
  }
}

// Each group is 9 characters plus a comma, and 400 of them make 3999 characters, more than a line
// may hold. The list has to end between two groups, since a cut name could be the name of another
// group.
TEST_F(OobTest, ManyGroupsAreCutWholeToFitTheLine) {
  std::string groups;
  for (int i = 0; i < 400; i++) groups += (i ? "," : "") + std::string("group") + std::to_string(1000 + i);
  new_stats();
  ASSERT_EQ(standin().control("script O Y bob " + groups), "!ok");
  script({"VOK auth=[dynamic,e-pass] .auth .v300", "AOK noauth"});
  EXPECT_EQ(verify(), 0);
  EXPECT_EQ(tr_verify_dynamic_user(&limits, &record, kId, nullptr, stats), 0) << log.dump();
  const std::string line = fake.requests().back();
  EXPECT_LE(line.size(), SARNEX_LINE_MAX);
  const std::string head = "Abob " + kIdText + " ";
  ASSERT_EQ(line.rfind(head, 0), 0u);
  const std::string sent = line.substr(head.size());
  // The added comma makes the comparison end on a group boundary: "group13" cut from "group1300"
  // would not be followed by one in the full list. It also shows that some groups were left out.
  EXPECT_EQ(groups.rfind(sent + ",", 0), 0u) << "whole groups, in order";
  const int used = static_cast<int>(std::count(sent.begin(), sent.end(), ',')) + 1;
  // n groups take 10n - 1 characters, as the last has no comma, hence the + 1. With a limit of
  // 3099 and a head of 16 characters this is 3084 / 10 = 308 groups; they fill the line to 3095,
  // and one more would make it 3105.
  EXPECT_EQ(used, static_cast<int>((SARNEX_LINE_MAX - head.size() + 1) / 10));
  EXPECT_EQ(
      log.count("301 Internal warning: dynamic preauthorized user 'bob' is a member of too many groups. "
                "Only the first " +
                std::to_string(used) + " are being used."),
      1u)
      << log.dump();
}

// A caller with an authentication session asks the daemon only where the
// protocol allows out-of-band logins; no mechanism can be started here.
TEST_F(OobTest, WithASessionTheProtocolSettingDecides) {
  // The session pointer is given but points to null. The three calls show the protocol setting
  // unset (result 1, no lookup), set to 0 (refused with a message) and a rule with a plain method,
  // which gives 2 without a session but -1 here because starting the method fails.
  auth_session* session = nullptr;
  new_stats();
  script({"VOK auth=[radius] .auth .v300"});
  EXPECT_EQ(verify("53/udp", &session), 1) << "oob.53/udp unset: no lookup";
  use_config("oob.53/udp=0\n");
  tr_verify_test_reset();
  script({"VOK auth=[dynamic,e-pass] .auth .v300"});
  EXPECT_EQ(verify("53/udp", &session), -1);
  EXPECT_EQ(stats_string(STATS_MESSAGE), "protocol not enabled with OOBA");
  EXPECT_TRUE(statsd_requests().empty());
  script({"VOK auth=radius .v300"});
  EXPECT_EQ(verify("53/udp", &session), -1) << "the methods cannot be started";
  EXPECT_EQ(session, nullptr);
}

// ---- the old protocol ---------------------------------------------------------

TEST_F(VerifyTest, OldProtocolServiceWords) {
  // These answers lack .v300, so noauth alone is not enough and a service word must fit the
  // protocol id. Case does not matter. A port may be a number or a name, so telnet.smtp fits
  // telnet.25, and a bare telnet counts as port 23. "nodns dns" refuses while "dns nodns" allows,
  // so order matters. telnet.no25 lets other telnet ports through, and with two such words either
  // one can refuse.
  struct service_case {
    const char* answer;
    const char* protocol_id;
    int result;
  } cases[] = {
      {"VOK noauth dns.x", "dns", 0},
      {"VOK noauth dns.x", "dns.53", 0},
      {"VOK noauth dns.x", "dnsx", -1},
      {"VOK noauth dns", "dns", 0},
      {"VOK noauth dns", "dns.53", -1},
      {"VOK noauth DNS.53", "dns.53", 0},
      {"VOK noauth nodns dns", "dns", -1},
      {"VOK noauth dns nodns", "dns", 0},
      {"VOK noauth NODNS", "dns", -1},
      {"VOK noauth 53/udp", "53/udp", 0},
      {"VOK dns", "dns", 2},
      {"VOK noauth", "dns", -1},
      {"VOK noauth telnet", "telnet", 0},
      {"VOK noauth telnet.23", "telnet", 0},
      {"VOK noauth telnet.25", "telnet", -1},
      {"VOK noauth telnet.no23", "telnet", -1},
      {"VOK noauth telnet.NO25", "telnet", 0},
      {"VOK noauth telnet.smtp", "telnet.25", 0},
      {"VOK noauth telnet.SMTP", "telnet.25", 0},
      {"VOK noauth telnet.noSmtp", "telnet.25", -1},
      {"VOK noauth telnet.25", "telnet.25", 0},
      {"VOK noauth telnet.25x", "telnet.25", -1},
      {"VOK noauth telnet.no24 telnet.no25", "telnet.25", -1},
      {"VOK noauth telnet.23", "tel", 0},
  };
  for (const auto& c : cases) {
    reset_record();
    // Feeds the answer straight into the parser with 'V' as the letter asked, so no request is
    // sent. The limits are not freed between rows, because each call replaces them.
    EXPECT_EQ(tr_verify_answer(&limits, c.protocol_id, &record, kId, nullptr, nullptr, 'V', c.answer),
              c.result)
        << c.answer << " for " << c.protocol_id;
  }
}

// ---- the dynamic-user step ------------------------------------------------------

TEST_F(VerifyTest, DynamicUserStep) {
  // The first two rows are settled without asking: noauth passes, and .dynoob without groups is
  // refused. In the others the login method shapes the line: "cache" sends no group, "gwpasswd:pw"
  // sends gwpasswd-none, and a g: word sends its groups. An answer with auth=[dynamic] allows, one
  // with auth=[e-pass] does not.
  struct dynamic_case {
    const char* limits;
    const char* method;  // the statistics record's, or null
    const char* answer;  // to the "A" line, or null when none is expected
    int result;
    const char* line;  // the "A" line without the id, or null
  } cases[] = {
      {"noauth .v300", nullptr, nullptr, 0, nullptr},
      {".dynoob .v300", nullptr, nullptr, -1, nullptr},
      {".dynamic .v300", "cache", "AOK noauth", 0, "Acarol"},
      {".dynamic .v300", "gwpasswd:pw", "AOK auth=[dynamic]", 0, "Acarol * gwpasswd-none"},
      {"g:staff,web .v300", nullptr, "AOK auth=[e-pass]", -1, "Acarol * staff,web"},
      {"g:staff,web .v300", "oob", "ANO", -1, "Acarol * staff,web"},
      {".dynoob g:staff .v300", "oob", "AOK noauth loglevel.low", 0, "Acarol * staff"},
  };
  for (const auto& c : cases) {
    reset_record();
    new_stats();
    stats_set_string(stats, STATS_USER, "carol");
    if (c.method) stats_set_string(stats, STATS_AUTH, c.method);
    ASSERT_EQ(create_extra_from_limits(&limits, c.limits, nullptr, nullptr), 0);
    if (c.answer) script({c.answer});
    const size_t before = fake.requests().size();
    EXPECT_EQ(tr_verify_dynamic_user(&limits, &record, kId, nullptr, stats), c.result) << c.limits;
    const lines got = fake.requests();
    if (!c.line) {
      EXPECT_EQ(got.size(), before) << c.limits;
      continue;
    }
    ASSERT_EQ(got.size(), before + 1) << c.limits;
    std::string want = c.line;
    // The star marks where the id belongs: "Acarol * staff" becomes "Acarol 2147549184 staff".
    // Without a star the id goes to the end, as in "Acarol 2147549184".
    const size_t star = want.find('*');
    want = star == std::string::npos ? want + " " + kIdText : want.replace(star, 1, kIdText);
    EXPECT_EQ(got.back(), want) << c.limits;
  }
  // Both checks look at what the last row left behind, so a row added after it would change what
  // they see. The log level bit comes from the answer to the "A" line, as that row's own limits do
  // not name it.
  EXPECT_EQ(stats_string(STATS_AUTH), "oob");
  EXPECT_EQ(record.flags & TR_CONN_LOGLEVEL_LOW, TR_CONN_LOGLEVEL_LOW);
}

// The same answer is given twice and only the setting differs: auth=[e-pass] refuses a dynamic
// user until nuvraui.auth=dynamic is configured. The limits are built anew for the second call so
// that both start from the same words.
TEST_F(VerifyTest, DynamicUserRefusedOrTakenByTheOobSetting) {
  new_stats();
  stats_set_string(stats, STATS_USER, "carol");
  ASSERT_EQ(create_extra_from_limits(&limits, "g:staff .v300", nullptr, nullptr), 0);
  script({"AOK auth=[e-pass]"});
  EXPECT_EQ(tr_verify_dynamic_user(&limits, &record, kId, nullptr, stats), -1);
  EXPECT_EQ(stats_string(STATS_MESSAGE), "Access denied -- dynamic users not permitted for this connection");
  use_config("nuvraui.auth=dynamic\n");
  ASSERT_EQ(create_extra_from_limits(&limits, "g:staff .v300", nullptr, nullptr), 0);
  script({"AOK auth=[e-pass]"});
  EXPECT_EQ(tr_verify_dynamic_user(&limits, &record, kId, nullptr, stats), 0);
}

// Here noauth does not help: the marker .v300 is required as well, and "noauth .v300" is the row
// in DynamicUserStep that passes.
TEST_F(VerifyTest, AnswerWithoutVersionMarkerIsRefusedInTheDynamicStep) {
  new_stats();
  ASSERT_EQ(create_extra_from_limits(&limits, "noauth", nullptr, nullptr), 0);
  EXPECT_EQ(tr_verify_dynamic_user(&limits, &record, kId, nullptr, stats), -1);
  EXPECT_EQ(log.texts(), lines{"301 Internal warning: sarnex returned BRS mode response -- denying access"});
}

// ---- limits -------------------------------------------------------------------

TEST_F(VerifyTest, LimitsVectorSplitsAtBlanksTabsAndNewlinesAndTakesExtraWords) {
  // Runs of separators and those at either end give no empty words, so the text yields four
  // entries. The two extra arguments follow as entries 4 and 5, unsplit; words() cannot show that,
  // so entry 4 is checked by itself.
  ASSERT_EQ(create_extra_from_limits(&limits, "  a\tb\n\nc  d ", "x y", "z"), 0);
  EXPECT_EQ(words(), "a b c d x y z");
  EXPECT_STREQ(limits[4], "x y") << "extra words are kept whole";
  // Empty input still succeeds and gives a real vector holding just the closing null, not a null
  // pointer.
  ASSERT_EQ(create_extra_from_limits(&limits, "", nullptr, nullptr), 0);
  EXPECT_EQ(limits[0], nullptr);
  EXPECT_TRUE(log.texts().empty());
  // The replacement above was silent. With this setting, putting a new vector in place of the old
  // one is logged, once for the one replacement.
  use_config("tr.warn_on_free=1\n");
  tr_verify_test_reset();
  ASSERT_EQ(create_extra_from_limits(&limits, "a", nullptr, nullptr), 0);
  EXPECT_EQ(log.count("301 Internal warning: freeing memory (0x"), 1u) << log.dump();
}

TEST_F(VerifyTest, RuleFlagsAndId) {
  // ruleid is found in any case, the flag words in lower case only. Later rule ids replace earlier
  // ones (1 then 2 gives 2) until an id and all three flags have been found: in the fifth row that
  // is so at ruleid.3, and ruleid.4 is not looked at. A number too large for the field becomes
  // INT32_MAX.
  struct flags_case {
    const char* words;
    int32_t id;
    uint32_t flags;
  } cases[] = {
      {"", 0, 0},
      {"ruleid.12", 12, 0},
      {"RuleId.7 fastpath", 7, RULE_FLAG_FASTPATH},
      {"Loglevel.low DEBUGTRACE", 0, 0},
      {"loglevel.low debugtrace fastpath ruleid.3 ruleid.4", 3, 7},
      {"ruleid.1 ruleid.2 loglevel.low", 2, RULE_FLAG_LOGLEVEL_LOW},
      {"ruleid.99999999999", INT32_MAX, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(create_extra_from_limits(&limits, c.words, nullptr, nullptr), 0);
    // Start values that no row expects, so a row with 0 and 0 passes only if the function writes
    // both.
    int32_t id = -5;
    uint32_t flags = 99;
    tr_limits_flags(limits, &id, &flags);
    EXPECT_EQ(id, c.id) << c.words;
    EXPECT_EQ(flags, c.flags) << c.words;
  }
}

TEST_F(VerifyTest, AddressingLimits) {
  use_config("priority.gold=0x0410\n");
  // By default source port 4000 becomes 0 while 53 is kept; .srcport.keep and .srcport.new
  // override this either way, and of the two given together new wins. The text before the dot must
  // be empty or fit the call: "53/udp" and "udp" apply, "tcp" does not. A refusal comes with a
  // message and leaves the port as it was.
  struct apply_case {
    const char* words;
    uint8_t flags;
    uint16_t source_port;  // the NAT source's before
    int result;
    uint16_t port_after;
    uint32_t tos;
    const char* message;
  } cases[] = {
      {"noauth", 0, 4000, 0, 0, 0, nullptr},
      {"noauth", 0, 53, 0, 53, 0, nullptr},
      {".srcport.keep", 0, 4000, 0, 4000, 0, nullptr},
      {"53/udp.srcport.keep", 0, 4000, 0, 4000, 0, nullptr},
      {"udp.srcport.keep", 0, 4000, 0, 4000, 0, nullptr},
      {"tcp.srcport.keep", 0, 4000, 0, 0, 0, nullptr},
      {".srcport.keep .srcport.new", 0, 53, 0, 0, 0, nullptr},
      {".priority.gold", 0, 4000, 0, 0, 0x0410, nullptr},
      {"udp.priority.gold", 0, 4000, 0, 0, 0x0410, nullptr},
      {".noproxy", 0, 4000, 0, 0, 0, nullptr},
      {".noproxy", TR_CONN_ORIGINATED, 4000, -1, 4000, 0,
       "Access denied -- use of firewall as proxy not permitted"},
      {".noremproxy", TR_CONN_ORIGINATED, 4000, 0, 0, 0, nullptr},
      {".noremproxy", TR_CONN_REMOTE_PROXY, 4000, -1, 4000, 0,
       "Access denied -- use of remote proxy not permitted"},
  };
  for (const auto& c : cases) {
    reset_record();
    record.flags = c.flags;
    record.nat_source.sin_port = htons(c.source_port);
    new_stats();
    // Without a protocol id in the statistics record none of the limits would be applied, and rows
    // that expect a change would fail.
    stats_set_string(stats, STATS_PROTOCOL, "53/udp");
    ASSERT_EQ(create_extra_from_limits(&limits, c.words, nullptr, nullptr), 0);
    EXPECT_EQ(tr_apply_limits(limits, &record, stats), c.result) << c.words;
    EXPECT_EQ(ntohs(record.nat_source.sin_port), c.port_after) << c.words;
    EXPECT_EQ(record.tos_control, c.tos) << c.words;
    EXPECT_EQ(stats_string(STATS_MESSAGE), c.message ? c.message : "(none)") << c.words;
  }
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

// A missing setting does not refuse the call; it gives a warning that names the key to add. The
// record starts with 0, so 65536 is written by the call and tells this case from a rule without
// any priority.
TEST_F(VerifyTest, PriorityNotConfiguredLeavesTheTosAlone) {
  new_stats();
  stats_set_string(stats, STATS_PROTOCOL, "53/udp");
  ASSERT_EQ(create_extra_from_limits(&limits, ".priority.silver", nullptr, nullptr), 0);
  EXPECT_EQ(tr_apply_limits(limits, &record, stats), 0);
  EXPECT_EQ(record.tos_control, 65536u);
  EXPECT_EQ(log.texts(),
            lines{"343 qos Warning: The rule specified a priority level that was not properly "
                  "configured. Please add 'priority.silver=<tos control>' to the config.cf. Check "
                  "the comments in the config.cf for values."});
}

TEST_F(VerifyTest, AddressingLimitsNeedAStatisticsRecordWithAProtocolId) {
  record.flags = TR_CONN_ORIGINATED;
  ASSERT_EQ(create_extra_from_limits(&limits, ".noproxy .srcport.new", nullptr, nullptr), 0);
  EXPECT_EQ(tr_apply_limits(limits, &record, nullptr), 0);
  new_stats();
  EXPECT_EQ(tr_apply_limits(limits, &record, stats), 0);
  EXPECT_EQ(ntohs(record.nat_source.sin_port), 4000);
}

// The two calls together produce one line, because a transparent call sends no notice. No answer
// is scripted and the result is still 0. The source is written without its interface address here.
TEST_F(VerifyTest, ConnectingNotice) {
  new_stats();
  EXPECT_EQ(tr_notify_connecting("53/udp", &record, kId, stats), 0);
  record.flags |= TR_CONN_TRANSPARENT;
  EXPECT_EQ(tr_notify_connecting("53/udp", &record, kId, stats), 0);
  EXPECT_EQ(fake.requests(), lines{"V53/udp 192.0.2.10 client.example * <connecting> " + kIdText + " 1"});
  EXPECT_EQ(stats->conn_id, kId);
}

TEST_F(VerifyTest, OverlongLineIsNeverSent) {
  free(record.source.host_name);
  // The name alone is one character over the 3099 a line may have. It is a heap copy because
  // TearDown() frees the record. The call must fail closed with -1 and send nothing, not even a
  // shortened line.
  record.source.host_name = strdup(std::string(3100, 'h').c_str());
  EXPECT_EQ(verify(), -1);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(
      log.count("301 Internal warning: Query for sarnex not sent: not one line of at most 3099 characters"),
      1u)
      << log.dump();
}

}  // namespace
