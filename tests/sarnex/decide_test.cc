// Access decisions: for each set of users, groups and rules, a sequence of
// requests with the exact reply line and every line logged; and each "V",
// "Q" and "A" reply handed to the proxies' own rule check as sarnex's
// answer (their query client, their reading of the answer, their rule
// cache), so that the daemon and the proxies agree on what each reply
// means.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth/gwpass.h"
#include "policy/rule_cache.h"
#include "policy/sarnex_query.h"
#include "policy/verify.h"
#include "tests/sarnex/decide_fixture.h"
#include "tests/support/fake_sarnex.h"
#include "tests/support/temp_files.h"

namespace {

// What a reply means to the proxies' rule check (policy/verify.h).
enum meaning : int {
  // The values are the proxies' own result codes, so the int that tr_verify() or tr_query_rule()
  // returns can be compared with a step's meaning directly.
  kRefused = TR_REFUSED,
  kAllowed = TR_ALLOWED,         // "noauth": no authentication needed
  kNeedsUser = TR_NO_OOB_LOGIN,  // ".auth": an authenticated user, and no out-of-band login is known
  kNeedsAuth =
      TR_AUTH_REQUIRED,  // authentication by the methods of "auth=" (refused by the datagram proxies)
  // Steps with this value skip the proxies' check, so it is not compared with a result; it only
  // has to differ from the codes above.
  kNotForProxy = 9,      // "E", "G" and test steps
};

// One request and all that must come of it. The request carries no newline, since ask() adds it
// and takes the one of the reply off; reply and lines must match exactly, and an empty list of
// lines means that nothing may be logged.
struct step {
  std::string request;
  std::string reply;
  std::vector<std::string> lines;  // every line logged, in order
  int meaning;
};

// The steps of a case run in order on one connection table, so an "A" step finds the candidates
// that the "V" step before it left. The tables are emptied between cases, not between steps.
struct decision_case {
  const char* what;
  // Null and "" differ: null loads the default people, while "" loads a file without any user,
  // which is how the "G" case gets its "*ALL*" answer.
  const char* users;   // null: alice, bob (staff) and carol (ops)
  const char* groups;  // null: with the users' default
  const char* rules;
  std::vector<step> steps;
};

// The upper 16 bits are the control port and the lower 16 the sequence: 1024 * 65536 + 1 =
// 67108865.
const std::string kId = "67108865";  // control port 1024, sequence 1
// The words of a call without the letter in front, so that "V" and "Q" requests can share them;
// flags or a user name are appended after the id.
const std::string kCall = "dns 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId;
const std::string kV = "V" + kCall;
const std::string kConn = "dns[" + kId + "]: ";
const std::string k105 = "105 " + kConn + "connection for pc.corp to ns.corp";
const std::string k201 = "201 " + kConn + "access denied for pc.corp to ns.corp";

// Groups go behind the id, as the last word: A("dave", "staff") gives "Adave 67108865 staff".
// Without groups the line ends at the id.
std::string A(const std::string& user, const std::string& groups = "") {
  return "A" + user + " " + kId + (groups.empty() ? "" : " " + groups);
}

const std::vector<decision_case>& cases() {
  static const std::vector<decision_case> c = {
      // --- "V": allowed ---
      {"default thresholds make the answer uncacheable",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth)\n",
       {{kV, "VOK dns noauth .nocache .v300", {k105 + " [rule line 1] [no auth required]"}, kAllowed}}},
      {"empty thresholds and no time restriction: cacheable",
       nullptr,
       nullptr,
       "<> 10.1.2.3 allow 10.9.0.1 (dns noauth)\n",
       {{kV, "VOK dns noauth .v300", {k105 + " [rule line 1] [no auth required]"}, kAllowed}}},
      {"a time restriction that holds: uncacheable",
       nullptr,
       nullptr,
       "<> 10.1.2.3 allow 10.9.0.1 [sunday] (dns noauth)\n",
       {{kV, "VOK dns noauth .nocache .v300", {k105 + " [rule line 1] [no auth required]"}, kAllowed}}},
      {"flag 1 leaves the opening line out; an explicit id tags the line",
       nullptr,
       nullptr,
       "<> 10.1.2.3 allow 10.9.0.1 (dns noauth loglevel.low) #12\n",
       {{kV + " 1", "VOK dns noauth loglevel.low .v300", {}, kAllowed},
        {kV, "VOK dns noauth loglevel.low .v300", {k105 + " [rule id 12] [no auth required]"}, kAllowed}}},
      {"a time-invalid specific rule yields to a less specific one",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 [monday] (dns noauth)\n"
       "10.1.0.0&16 allow 10.9.0.1 (dns noauth)\n",
       {{kV, "VOK dns noauth .nocache .v300", {k105 + " [rule line 2] [no auth required]"}, kAllowed}}},

      // --- "V": refused ---
      {"no rule for the service",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth)\n",
       {{"Vhttp 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId,
         "VNO",
         {"201 http[" + kId + "]: access denied for pc.corp to ns.corp [default rule] [no rules found]"},
         kRefused}}},
      {"an explicit deny rule ranks first",
       nullptr,
       nullptr,
       "10.1.2.3 deny 10.9.0.1 (dns)\n"
       "10.1.0.0&16 allow 10.9.0.1 (dns noauth)\n",
       {{kV, "VNO", {k201 + " [rule line 1] [explicit deny rule]"}, kRefused}}},
      {"the only rule does not hold now",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 [monday] (dns noauth)\n",
       {{kV, "VNO", {k201 + " [rule line 1] [no valid allow rules]"}, kRefused}}},

      // --- "V": a user is needed ---
      {"authentication words of every candidate that needs one, plain words once",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns auth=[gwpasswd])\n"
       "10.1.0.0&16 allow 10.9.0.1 (dns auth=[e-pass,radius,gwpasswd,x.y,.dot])\n"
       "10.0.0.0&24 allow 10.9.0.1 (dns noauth)\n",
       {{kV,
         "VOK auth=[gwpasswd,e-pass,radius,.dot] .auth .v300",
         {k105 + " [default rule] [pending user identification]"},
         kNeedsUser}}},
      {"a group rule waits for the user, who is then allowed on it",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV, "VOK .auth .v300", {k105 + " [default rule] [pending user identification]"}, kNeedsUser},
        {A("alice"), "AOK dns noauth .auth", {k105 + " [rule line 1]"}, kAllowed},
        {A("alice"), "AOK dns noauth .auth", {k105 + " [rule line 1]"}, kAllowed}}},
      {"a user the rule does not name",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV, "VOK .auth .v300", {k105 + " [default rule] [pending user identification]"}, kNeedsUser},
        {A("carol"), "ANO", {k201 + " [default rule] [no valid rules for carol]"}, kRefused}}},
      {"an unknown user",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV + " 1", "VOK .auth .v300", {}, kNeedsUser},
        {A("mallory"), "ANO", {k201 + " [default rule] [invalid user mallory]"}, kRefused}}},
      {"an unknown user whose groups are unknown too",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV + " 1", "VOK .auth .v300", {}, kNeedsUser},
        {A("dave", "nosuch"),
         "ANO",
         {k201 + " [default rule] [User dave cannot be authenticated: no firewall groups match nosuch]"},
         kRefused}}},
      {"a transient user of a known group; oob-none leaves a file user as he is",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV + " 1", "VOK .auth .v300", {}, kNeedsUser},
        {A("dave", "staff"), "AOK dns noauth .auth", {}, kAllowed},
        {"Vdns 10.1.2.3 pc.corp 10.9.0.1 ns.corp 67108866 1", "VOK .auth .v300", {}, kNeedsUser},
        {"Aalice 67108866 oob-none", "AOK dns noauth .auth", {}, kAllowed}}},
      {"excluded by name on the top rule, included by group on a lower one",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth user=![alice])\n"
       "10.1.0.0&16 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV + " 1", "VOK .auth .v300", {}, kNeedsUser},
        {A("alice"), "AOK dns noauth .auth", {}, kAllowed},
        {"!drop", "", {}, kNotForProxy},
        {"Vdns 10.1.2.3 pc.corp 10.9.0.1 ns.corp 67108866",
         "VOK .auth .v300",
         {"105 dns[67108866]: connection for pc.corp to ns.corp [default rule] [pending user "
          "identification]"},
         kNeedsUser},
        // bob is admitted by both; the host rule wins on source specificity.
        {"Abob 67108866",
         "AOK dns noauth .auth",
         {"105 dns[67108866]: connection for pc.corp to ns.corp [rule line 1]"},
         kAllowed}}},
      {"class order beats keys 4 to 7",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 [sunday] (dns noauth group=[staff])\n"
       "10.1.2.3 allow 10.9.0.1 (dns noauth user=[alice])\n",
       {{kV, "VOK .auth .v300", {k105 + " [default rule] [pending user identification]"}, kNeedsUser},
        {A("alice"), "AOK dns noauth .auth", {k105 + " [rule line 2]"}, kAllowed}}},
      {"two equal rules after narrowing",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n"
       "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV,
         "VOK .auth .v300",
         {"343 sarnex Warning: Rule matching has found two equally good rules: id -1 and id -2 -- using rule "
          "id -1",
          k105 + " [default rule] [pending user identification]"},
         kNeedsUser},
        {A("alice"),
         "AOK dns noauth .auth",
         {"343 sarnex Warning: Rule matching has found two equally good rules after user/group restrictions "
          "have "
          "been applied: id -1 and id -2 -- using rule id -1",
          k105 + " [rule line 1]"},
         kAllowed}}},
      {"a reload dropped the candidates",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV + " 1", "VOK .auth .v300", {}, kNeedsUser},
        {"!drop", "", {}, kNotForProxy},
        {A("alice"),
         "ANO .reloaded",
         {"343 sarnex Warning: rule database reload caused connection to be denied"},
         kRefused}}},
      {"an authentication rule allows a user named in it",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns auth=[gwpasswd] user=[bob])\n",
       {{kV + " 1", "VOK auth=[gwpasswd] .auth .v300", {}, kNeedsUser},
        {A("bob"), "AOK dns auth=[gwpasswd] .auth", {}, kNeedsAuth}}},

      // --- "Q" ---
      {"query with record mode: allow uncounted, deny logged",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth)\n"
       "10.1.2.3 deny 10.9.0.1 (ftp)\n",
       {{"Q" + kCall + " 1",
         "QOK dns noauth .nocache .v300",
         {k105 + " [rule line 1] [no auth required]"},
         kAllowed},
        {"Qftp 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId + " 1",
         "QNO",
         {"201 ftp[" + kId + "]: access denied for pc.corp to ns.corp [rule line 2] [explicit deny rule]"},
         kRefused}}},
      {"query without record mode records nothing",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth)\n"
       "10.1.2.3 deny 10.9.0.1 (ftp)\n",
       {{"Q" + kCall + " 0", "QOK dns noauth .nocache .v300", {}, kAllowed},
        {"Q" + kCall, "QOK dns noauth .nocache .v300", {}, kAllowed},
        {"Qftp 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId + " 0", "QNO", {}, kRefused},
        {"Qhttp 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId + " 0", "QNO", {}, kRefused}}},
      {"query of a rule that needs authentication, with and without a user",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns auth=[radius])\n"
       "10.1.2.3 allow 10.9.0.2 (dns noauth group=[ops])\n",
       {{"Q" + kCall + " 1", "QOK .auth .v300", {k105 + " [rule line 1] [auth required]"}, kNeedsUser},
        {"Q" + kCall + " 0 alice", "QOK .auth .v300", {}, kNeedsUser},
        {"Q" + kCall + " 0 mallory", "QNO", {}, kRefused},
        {"Qdns 10.1.2.3 pc.corp 10.9.0.2 ns.corp " + kId + " 0 alice", "QOK .auth .v300", {}, kNeedsUser}}},

      // --- "E" ---
      {"services an out-of-band login may enable",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (http auth=[e-pass] group=[staff])\n"
       "10.1.2.3 allow 10.9.0.2 [monday] (ftp auth=[radius,E-PASS])\n"
       "10.1.2.3 allow 10.9.0.3 (telnet auth=[gwpasswd])\n"
       "10.1.2.3 allow 10.9.0.4 (smtp noauth)\n"
       "10.1.2.3 allow 10.9.0.5 (http x.y auth=[e-pass])\n"
       "10.1.0.0&16 allow 10.9.0.6 (nntp auth=[e-pass] user=![alice])\n",
       {{"E10.1.2.3 pc.corp alice", "Ehttp ftp ", {}, kNotForProxy},
        {"E10.1.2.3 pc.corp carol", "Enntp ftp http ", {}, kNotForProxy},
        {"E10.1.2.3 pc.corp dave staff", "Enntp http ftp ", {}, kNotForProxy},
        {"E10.1.2.3 pc.corp mallory", "ENO", {}, kNotForProxy},
        {"E10.7.7.7 other.corp alice", "ENO", {}, kNotForProxy}}},
      {"no e-pass rule: an empty list",
       nullptr,
       nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth)\n",
       {{"E10.1.2.3 pc.corp alice", "E", {}, kNotForProxy}}},

      // --- "G" ---
      {"groups of a user",
       nullptr,
       nullptr,
       "",
       {{"Galice ", "GOK staff", {}, kNotForProxy},
        {"G  bob x", "GOK staff", {}, kNotForProxy},
        {"Galice", "GNO", {}, kNotForProxy},
        {"Gnosuch ", "GNO", {}, kNotForProxy}}},
      {"groups in the order of the user's list",
       "dave:x:103:10:Dave\n",
       "staff::10:dave\nops::20:dave\n",
       "",
       {{"Gdave ", "GOK ops staff", {}, kNotForProxy}}},
      {"no users: every user", "", "", "", {{"Galice ", "GOK *ALL*", {}, kNotForProxy}}},
      {"no groups", "alice:x:100:10:Alice\n", "", "", {{"Galice ", "GOK", {}, kNotForProxy}}},
  };
  return c;
}

// --- The proxies' side ---

// The proxies' gwpasswd (the authentication side's file): every user the
// cases ask "A" about has a record there, so that the proxies' rule check
// puts the "A" line to sarnex for them.
const char kProxyUsers[] =
    "alice:ab01234567890:100:10:Alice:19000:0:0:0:0:\n"
    "bob:ab01234567890:101:10:Bob:19000:0:0:0:0:\n"
    "carol:ab01234567890:102:20:Carol:19000:0:0:0:0:\n"
    "dave:ab01234567890:103:10:Dave:19000:0:0:0:0:\n"
    "mallory:ab01234567890:104:10:Mallory:19000:0:0:0:0:\n";

// The port is given in host order. The address must be a valid dotted one: text that inet_pton()
// cannot read would leave the zero address set by the initializer.
sockaddr_in inet(const char* dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

// The call of the cases as a proxy describes it.
tr_conn_info proxy_call(bool query) {
  // The caller owns the result and hands it to tr_free_conn_info(), which is why the host names
  // are heap copies and not literals. Both destinations are the same, so the call describes no
  // redirection. The addresses and names are those of kCall.
  tr_conn_info r{};
  r.source.address = inet("10.1.2.3", 4000);
  r.source.host_name = strdup("pc.corp");
  r.requested_destination = inet("10.9.0.1", 53);
  r.destination.address = inet("10.9.0.1", 53);
  r.destination.host_name = strdup("ns.corp");
  r.protocol = 17;
  // Marks the call as a query, so that tr_verify() deals with a "Q" reply instead of a "V" reply.
  if (query) r.flags |= TR_CONN_QUERY;
  return r;
}

// The proxies' own rule check, whose query client finds a scripted sarnex
// at the sarnsock path that gives back the daemon's reply.
class ProxySide {
 public:
  // The user file is written before the password cache is cleared, so the next lookup reads the
  // new records. The query client and the rule check are put back to their initial state before
  // the fake starts, so nothing left from an earlier test answers in its place.
  ProxySide() {
    write_file(test_config_dir() + "/gwpasswd", kProxyUsers);
    gwpass_cache_clear();
    sarnex_query_test_reset();
    tr_verify_test_reset();
    fake_.start();
  }
  // The fake is stopped first; then the client's state and the cached users are dropped, so that a
  // later test does not start from what this one left.
  ~ProxySide() {
    fake_.stop();
    sarnex_query_test_reset();
    gwpass_cache_clear();
  }
  // The object owns a running fake that its destructor stops, so a copy would stop it twice.
  ProxySide(const ProxySide&) = delete;
  ProxySide& operator=(const ProxySide&) = delete;

  // What the reply to the request means to the proxy that asked: the
  // result of its verify (a "V" or "Q" line) or of its question about a
  // user (an "A" line).
  int meaning(const std::string& request, const std::string& reply) {
    // The script holds the one reply that the daemon gave. The newline that ask() removed is put
    // back, because the proxy's client reads a whole line.
    fake_.script({FakeSarnex::answer(reply + "\n")});
    tr_conn_info call = proxy_call(request[0] == 'Q');
    rule_limits limits = nullptr;
    int result;
    if (request[0] == 'A') {
      // The user stands between the letter and the first space: in "Aalice 67108865" the space is
      // at 6, so substr(1, 5) gives "alice". Groups behind the id are not passed on; the fake's
      // reply already reflects them.
      const std::string user = request.substr(1, request.find(' ') - 1);
      // kProxyId also serves the steps about id 67108866, since the fake replies from its script.
      // The user needs a record in kProxyUsers for the question to reach it.
      result = tr_query_rule(&limits, "dns", &call, user.c_str(), kProxyId, nullptr, nullptr);
    } else {
      result = tr_verify(&limits, "dns", &call, kProxyId, nullptr, nullptr);
    }
    // The check may hand back an allocated list of limits, which belongs to the caller; freeing
    // the null it started as does nothing.
    std::free(limits);
    tr_free_conn_info(&call);
    return result;
  }

  // Whether the proxy's rule cache keeps the "V" reply: the same call
  // asked twice is answered by the cache the second time.
  bool cached(const std::string& reply) {
    // A single answer is scripted for two calls, so a second allowed result could come only from
    // the cache. The results themselves are not looked at; the test goes by cache_hit.
    fake_.script({FakeSarnex::answer(reply + "\n")});
    tr_conn_info record = proxy_call(false);
    tr_rule_cache cache;
    tr_RCacheInit(&cache, 1, 1, 4, 1, 180);
    rule_limits limits = nullptr;
    // The call points to the record and does not own it, so the record is freed only after both
    // lookups are done.
    rule_cache_call call{&record, 0, nullptr, kProxyId, 0, 0};
    tr_verify_cached(&cache, &limits, "dns", &call, nullptr, 1, 0);
    // The first lookup finds an empty cache and may fill it; this one shows whether it did.
    // cache_hit is read after the second lookup, so it tells about that one.
    tr_verify_cached(&cache, &limits, "dns", &call, nullptr, 1, 0);
    std::free(limits);
    tr_RCacheDestroy(&cache);
    tr_free_conn_info(&record);
    // The flag lies in the local call structure, so it can still be read after the cache and the
    // record are gone.
    return call.cache_hit != 0;
  }

 private:
  // The same number as kId, control port 1024 and sequence 1.
  static constexpr uint32_t kProxyId = 67108865;
  FakeSarnex fake_;
};

// Adds nothing to DecideTables but the suite's name. The fixture brings the Sunday clock and the
// recorder that the connection table reports to in place of real control ports.
class Decisions : public DecideTables {};

// Each reply is checked twice: as text against the table, and by its effect on the proxies' code.
// A change in the wording of a reply therefore has to hold on both sides, not only in the expected
// strings.
TEST_F(Decisions, RepliesAndLogLinesAgreeWithTheProxies) {
  ProxySide proxy;
  for (const decision_case& c : cases()) {
    SCOPED_TRACE(c.what);
    // The cases reuse the same connection id, so a record or candidates left by one case would
    // change the decisions of the next.
    conntab_reset();
    gwu_table_clear();
    gwg_table_clear();
    if (c.users)
      load_users(c.users);
    else
      load_people();
    // Null leaves the groups that load_people() set up. The groups come after the users, and ""
    // stands for a group file with no entries.
    if (c.groups) load_groups(c.groups);
    rules(c.rules);
    for (const step& s : c.steps) {
      SCOPED_TRACE(s.request);
      // A new capture for each step, so the lines compared belong to one request. The comparison
      // comes before the proxy side runs, and what that side may log does not count.
      LogCapture log;
      const std::string reply = ask(s.request);
      EXPECT_EQ(reply, s.reply);
      EXPECT_EQ(log.texts(), s.lines) << log.dump();
      // "E", "G" and "!drop" have no counterpart in the rule check that ProxySide drives.
      if (s.meaning == kNotForProxy) continue;
      EXPECT_EQ(proxy.meaning(s.request, reply), s.meaning) << reply;
      if (s.request[0] == 'V') {
        // A proxy may keep a "V" reply only if it allows the call without a user and has no
        // ".nocache": "VOK dns noauth .v300" is kept, while "VOK .auth .v300" and "VNO" are not.
        const bool cacheable = s.meaning == kAllowed && reply.find(".nocache") == std::string::npos;
        EXPECT_EQ(proxy.cached(reply), cacheable) << reply;
      }
    }
  }
}

// The connection a decision leaves in the table.
TEST_F(Decisions, AllowedCallsAreRegisteredAndRefusedOnesRemoved) {
  load_people();
  rules(
      "10.1.2.3 allow 10.9.0.1 [sunday] (dns noauth)\n"
      "10.1.2.3 allow 10.9.0.1 (ftp noauth group=[staff])\n"
      "10.1.2.3 deny 10.9.0.1 (http)\n");
  LogCapture log;
  ask(kV);
  sarnex_conn* c = connection_find(67108865);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->time, "sunday");
  EXPECT_EQ(c->chosen->number, 1);
  EXPECT_EQ(c->start, kDecideSunday);
  EXPECT_TRUE(c->opening_logged);
  // The port is taken from the id: 67108865 / 65536 gives 1024.
  EXPECT_EQ(proxy_record::get().events, strings{"registered 1024 dns 67108865"});

  // The same id asked again for another call: the record is updated.
  ask("Vftp 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId + " 1");
  c = connection_find(67108865);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->service, "ftp");
  // The ftp rule needs a member of staff, so no rule is chosen until the "A" line. The rule and
  // the time restriction of the earlier dns call must not stay behind in the record.
  EXPECT_EQ(c->chosen, nullptr);
  EXPECT_EQ(c->time, "");
  EXPECT_EQ(connection_count(), 1u);
  // c is used again without a new lookup: the "A" line updates the record in place.
  ask(A("alice"));
  EXPECT_EQ(c->uid, 100);
  EXPECT_EQ(c->chosen->number, 2);

  // A refusal removes it without a word to the proxy, which refuses the
  // call itself.
  log.clear();
  ask("Vhttp 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId);
  EXPECT_EQ(connection_find(67108865), nullptr);
  EXPECT_EQ(log.texts(),
            strings{"201 http[" + kId +
                    "]: access denied for pc.corp to ns.corp [rule line 3] [explicit deny rule]"});
  // Still the one event from the first call: the update under ftp was not announced as a new
  // connection, and the removal sent no "kill".
  EXPECT_EQ(proxy_record::get().events.size(), 1u);
}

TEST_F(Decisions, AuthenticationListStopsBeforeTheReplyOutgrowsItsBuffer) {
  load_people();
  std::string text;
  // "&8" leaves the low 8 bits open, so all 40 rules match 10.1.2.3. Their words have 61 or 62 and
  // 41 or 42 characters, together 10 * (61 + 41) + 30 * (62 + 42) = 4140 before the commas, more
  // than the reply may hold.
  for (int i = 0; i < 40; ++i)
    text += "10.1.2." + std::to_string(i) + "&8 allow 10.9.0.1 (dns auth=[" + std::string(60, 'a') +
            std::to_string(i) + "," + std::string(40, 'b') + std::to_string(i) + "])\n";
  rules(text);
  const std::string reply = ask("Vdns 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId);
  // Takes off the "V" that the protocol puts in front; the limit applies to the rest.
  const std::string result = reply.substr(1);
  EXPECT_LE(result.size(), DECIDE_WORDS_MAX);
  // The longest word takes 62 characters and a comma, so a list that stops at the first word
  // without room still ends within 70 of the limit.
  EXPECT_GT(result.size(), DECIDE_WORDS_MAX - 70);
  EXPECT_EQ(result.compare(0, 9, "OK auth=["), 0) << result;
  EXPECT_EQ(result.substr(result.size() - 13), "] .auth .v300");
  // Whole words only.
  const std::string list = result.substr(9, result.size() - 9 - 13);
  // Takes the list apart at its commas; the last word has none behind it and ends the loop. A word
  // cut short would show by its length, since only four lengths were put in.
  size_t start = 0;
  for (size_t comma = list.find(','); start < list.size(); comma = list.find(',', start)) {
    const std::string w = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    EXPECT_TRUE(w.size() == 61 || w.size() == 62 || w.size() == 41 || w.size() == 42) << w;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

TEST_F(Decisions, GroupListIsCutWithAWarning) {
  std::string users = "dave:x:103:1:Dave\n", groups;
  // The names have 42 characters for groups 1 to 9 and 43 from group 10 on, so one entry with its
  // space takes at most 44. That is the slack in both bounds below.
  for (int i = 1; i <= 80; ++i)
    groups += "g" + std::to_string(i) + std::string(40, 'x') + "::" + std::to_string(i) + ":dave\n";
  load_users(users);
  load_groups(groups);
  LogCapture log;
  const std::string reply = ask("Gdave ");
  EXPECT_LE(reply.size() - 1, 2971u + 1 + 44);
  EXPECT_GT(reply.size() - 1, 2971u - 44);
  // Each name shown has one space in front of it ("GOK name name"), so the spaces count the groups
  // that found room, and the warning must give the remainder of the 80.
  const size_t shown = static_cast<size_t>(std::count(reply.begin(), reply.end(), ' '));
  EXPECT_EQ(log.texts(), strings{"301 Internal warning: Too many groups for user 'dave'. " +
                                 std::to_string(80 - shown) + " have been ignored."});
}

TEST_F(Decisions, NarrowingClasses) {
  // Each rule admits or refuses alice (staff) and carol (ops) by its
  // limits; the list keeps the admitted ones, best first.
  load_people();
  rules(
      "10.1.2.3 allow 10.9.0.1 (dns noauth user=[alice])\n"               // alice 0
      "10.1.2.3 allow 10.9.0.1 (dns noauth user=![alice])\n"              // carol 2
      "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n"              // alice 1
      "10.1.2.3 allow 10.9.0.1 (dns noauth group=![staff])\n"             // carol 2
      "10.1.2.3 allow 10.9.0.1 (dns noauth user=![alice] group=[ops])\n"  // carol 1
      "10.1.2.3 allow 10.9.0.1 (dns noauth)\n");                          // both 3
  LogCapture log;
  const query_endpoint src = endpoint("10.1.2.3"), dst = endpoint("10.9.0.1");
  // Looks the rules up anew for each user, because the elimination shortens the list it is given.
  // Rules without an explicit id have their negated line number as id, so -id gives the line. The
  // list is released here, after the ids have been copied out.
  auto narrowed = [&](const char* user) {
    gwr_list* list = rule_lookup(src, dst, "dns");
    eliminate_inapplicable_rules(&list, gwu_find(user));
    std::vector<int> out;
    for (int id : ids_of(list)) out.push_back(-id);
    gwr_list_release(&list);
    return out;
  };
  // Among equals the class decides: name, then group, then exclusion,
  // then open rules; the others keep their order.
  const std::vector<int> alice = narrowed("alice");
  ASSERT_FALSE(alice.empty());
  EXPECT_EQ(alice[0], 1);
  // For alice only the first place is checked in order. The others are sorted before the
  // comparison, which then tests just which rules were kept: 3 by her group and 6, open to
  // everyone.
  std::vector<int> rest(alice.begin() + 1, alice.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<int>{3, 6}));
  const std::vector<int> carol = narrowed("carol");
  ASSERT_FALSE(carol.empty());
  EXPECT_EQ(carol[0], 5);
  rest.assign(carol.begin() + 1, carol.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<int>{2, 4, 6}));
}

TEST_F(Decisions, MoreSpecificLaterClassWins) {
  load_people();
  rules(
      "10.1.0.0&16 allow 10.9.0.1 (dns noauth user=[alice])\n"
      "10.1.2.3 allow 10.9.0.1 (dns noauth)\n");
  gwr_list* list = rule_lookup(endpoint("10.1.2.3"), endpoint("10.9.0.1"), "dns");
  eliminate_inapplicable_rules(&list, gwu_find("alice"));
  EXPECT_EQ(ids_of(list), (std::vector<int>{-2, -1}));
  gwr_list_release(&list);
}

}  // namespace
