// Access decisions: for each set of users, groups and rules, a sequence of
// requests with the exact reply line and every line logged; and each "V",
// "Q" and "A" reply read back by the proxies' side (the query client's
// answer reader, the answer's meaning, the rule cache), so that the daemon
// and the proxies agree on what each reply means.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "policy/rule_cache.h"
#include "policy/sarnex_query.h"
#include "tests/sarnex/decide_fixture.h"

namespace {

// What a reply means to a proxy.
enum meaning : int {
  kRefused = -1,
  kAllowed = 0,       // "noauth": no authentication needed
  kNeedsUser = 1,     // ".auth": an authenticated user, and no out-of-band login is known
  kNeedsAuth = 2,     // authentication by the methods of "auth=" (refused by the datagram proxies)
  kNotForProxy = 9,   // "E", "G" and test steps
};

struct step {
  std::string request;
  std::string reply;
  std::vector<std::string> lines;  // every line logged, in order
  int meaning;
};

struct decision_case {
  const char* what;
  const char* users;   // null: alice, bob (staff) and carol (ops)
  const char* groups;  // null: with the users' default
  const char* rules;
  std::vector<step> steps;
};

const std::string kId = "67108865";  // control port 1024, sequence 1
const std::string kCall = "dns 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId;
const std::string kV = "V" + kCall;
const std::string kConn = "dns[" + kId + "]: ";
const std::string k105 = "105 " + kConn + "connection for pc.corp to ns.corp";
const std::string k201 = "201 " + kConn + "access denied for pc.corp to ns.corp";

std::string A(const std::string& user, const std::string& groups = "") {
  return "A" + user + " " + kId + (groups.empty() ? "" : " " + groups);
}

const std::vector<decision_case>& cases() {
  static const std::vector<decision_case> c = {
      // --- "V": allowed ---
      {"default thresholds make the answer uncacheable", nullptr, nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth)\n",
       {{kV, "VOK dns noauth .nocache .v300", {k105 + " [rule line 1] [no auth required]"}, kAllowed}}},
      {"empty thresholds and no time restriction: cacheable", nullptr, nullptr,
       "<> 10.1.2.3 allow 10.9.0.1 (dns noauth)\n",
       {{kV, "VOK dns noauth .v300", {k105 + " [rule line 1] [no auth required]"}, kAllowed}}},
      {"a time restriction that holds: uncacheable", nullptr, nullptr,
       "<> 10.1.2.3 allow 10.9.0.1 [sunday] (dns noauth)\n",
       {{kV, "VOK dns noauth .nocache .v300", {k105 + " [rule line 1] [no auth required]"}, kAllowed}}},
      {"flag 1 leaves the opening line out; an explicit id tags the line", nullptr, nullptr,
       "<> 10.1.2.3 allow 10.9.0.1 (dns noauth loglevel.low) #12\n",
       {{kV + " 1", "VOK dns noauth loglevel.low .v300", {}, kAllowed},
        {kV, "VOK dns noauth loglevel.low .v300", {k105 + " [rule id 12] [no auth required]"}, kAllowed}}},
      {"a time-invalid specific rule yields to a less specific one", nullptr, nullptr,
       "10.1.2.3 allow 10.9.0.1 [monday] (dns noauth)\n"
       "10.1.0.0&16 allow 10.9.0.1 (dns noauth)\n",
       {{kV, "VOK dns noauth .nocache .v300", {k105 + " [rule line 2] [no auth required]"}, kAllowed}}},

      // --- "V": refused ---
      {"no rule for the service", nullptr, nullptr, "10.1.2.3 allow 10.9.0.1 (dns noauth)\n",
       {{"Vhttp 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId,
         "VNO",
         {"201 http[" + kId + "]: access denied for pc.corp to ns.corp [default rule] [no rules found]"},
         kRefused}}},
      {"an explicit deny rule ranks first", nullptr, nullptr,
       "10.1.2.3 deny 10.9.0.1 (dns)\n"
       "10.1.0.0&16 allow 10.9.0.1 (dns noauth)\n",
       {{kV, "VNO", {k201 + " [rule line 1] [explicit deny rule]"}, kRefused}}},
      {"the only rule does not hold now", nullptr, nullptr, "10.1.2.3 allow 10.9.0.1 [monday] (dns noauth)\n",
       {{kV, "VNO", {k201 + " [rule line 1] [no valid allow rules]"}, kRefused}}},

      // --- "V": a user is needed ---
      {"authentication words of every candidate that needs one, plain words once", nullptr, nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns auth=[gwpasswd])\n"
       "10.1.0.0&16 allow 10.9.0.1 (dns auth=[e-pass,radius,gwpasswd,x.y,.dot])\n"
       "10.0.0.0&24 allow 10.9.0.1 (dns noauth)\n",
       {{kV,
         "VOK auth=[gwpasswd,e-pass,radius,.dot] .auth .v300",
         {k105 + " [default rule] [pending user identification]"},
         kNeedsUser}}},
      {"a group rule waits for the user, who is then allowed on it", nullptr, nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV, "VOK .auth .v300", {k105 + " [default rule] [pending user identification]"}, kNeedsUser},
        {A("alice"), "AOK dns noauth .auth", {k105 + " [rule line 1]"}, kAllowed},
        {A("alice"), "AOK dns noauth .auth", {k105 + " [rule line 1]"}, kAllowed}}},
      {"a user the rule does not name", nullptr, nullptr, "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV, "VOK .auth .v300", {k105 + " [default rule] [pending user identification]"}, kNeedsUser},
        {A("carol"), "ANO", {k201 + " [default rule] [no valid rules for carol]"}, kRefused}}},
      {"an unknown user", nullptr, nullptr, "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV + " 1", "VOK .auth .v300", {}, kNeedsUser},
        {A("mallory"), "ANO", {k201 + " [default rule] [invalid user mallory]"}, kRefused}}},
      {"an unknown user whose groups are unknown too", nullptr, nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV + " 1", "VOK .auth .v300", {}, kNeedsUser},
        {A("dave", "nosuch"),
         "ANO",
         {k201 + " [default rule] [User dave cannot be authenticated: no firewall groups match nosuch]"},
         kRefused}}},
      {"a transient user of a known group; oob-none leaves a file user as he is", nullptr, nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV + " 1", "VOK .auth .v300", {}, kNeedsUser},
        {A("dave", "staff"), "AOK dns noauth .auth", {}, kAllowed},
        {"Vdns 10.1.2.3 pc.corp 10.9.0.1 ns.corp 67108866 1", "VOK .auth .v300", {}, kNeedsUser},
        {"Aalice 67108866 oob-none", "AOK dns noauth .auth", {}, kAllowed}}},
      {"excluded by name on the top rule, included by group on a lower one", nullptr, nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth user=![alice])\n"
       "10.1.0.0&16 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV + " 1", "VOK .auth .v300", {}, kNeedsUser},
        {A("alice"), "AOK dns noauth .auth", {}, kAllowed},
        {"!drop", "", {}, kNotForProxy},
        {"Vdns 10.1.2.3 pc.corp 10.9.0.1 ns.corp 67108866", "VOK .auth .v300",
         {"105 dns[67108866]: connection for pc.corp to ns.corp [default rule] [pending user identification]"},
         kNeedsUser},
        // bob is admitted by both; the host rule wins on source specificity.
        {"Abob 67108866", "AOK dns noauth .auth",
         {"105 dns[67108866]: connection for pc.corp to ns.corp [rule line 1]"}, kAllowed}}},
      {"class order beats keys 4 to 7", nullptr, nullptr,
       "10.1.2.3 allow 10.9.0.1 [sunday] (dns noauth group=[staff])\n"
       "10.1.2.3 allow 10.9.0.1 (dns noauth user=[alice])\n",
       {{kV, "VOK .auth .v300", {k105 + " [default rule] [pending user identification]"}, kNeedsUser},
        {A("alice"), "AOK dns noauth .auth", {k105 + " [rule line 2]"}, kAllowed}}},
      {"two equal rules after narrowing", nullptr, nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n"
       "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV,
         "VOK .auth .v300",
         {"343 sarnex Warning: Rule matching has found two equally good rules: id -1 and id -2 -- using rule id -1",
          k105 + " [default rule] [pending user identification]"},
         kNeedsUser},
        {A("alice"),
         "AOK dns noauth .auth",
         {"343 sarnex Warning: Rule matching has found two equally good rules after user/group restrictions have "
          "been applied: id -1 and id -2 -- using rule id -1",
          k105 + " [rule line 1]"},
         kAllowed}}},
      {"a reload dropped the candidates", nullptr, nullptr, "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n",
       {{kV + " 1", "VOK .auth .v300", {}, kNeedsUser},
        {"!drop", "", {}, kNotForProxy},
        {A("alice"), "ANO .reloaded", {"343 sarnex Warning: rule database reload caused connection to be denied"},
         kRefused}}},
      {"an authentication rule allows a user named in it", nullptr, nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns auth=[gwpasswd] user=[bob])\n",
       {{kV + " 1", "VOK auth=[gwpasswd] .auth .v300", {}, kNeedsUser},
        {A("bob"), "AOK dns auth=[gwpasswd] .auth", {}, kNeedsAuth}}},

      // --- "Q" ---
      {"query with record mode: allow uncounted, deny logged", nullptr, nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth)\n"
       "10.1.2.3 deny 10.9.0.1 (ftp)\n",
       {{"Q" + kCall + " 1", "QOK dns noauth .nocache .v300", {k105 + " [rule line 1] [no auth required]"}, kAllowed},
        {"Qftp 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId + " 1",
         "QNO",
         {"201 ftp[" + kId + "]: access denied for pc.corp to ns.corp [rule line 2] [explicit deny rule]"},
         kRefused}}},
      {"query without record mode records nothing", nullptr, nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns noauth)\n"
       "10.1.2.3 deny 10.9.0.1 (ftp)\n",
       {{"Q" + kCall + " 0", "QOK dns noauth .nocache .v300", {}, kAllowed},
        {"Q" + kCall, "QOK dns noauth .nocache .v300", {}, kAllowed},
        {"Qftp 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId + " 0", "QNO", {}, kRefused},
        {"Qhttp 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId + " 0", "QNO", {}, kRefused}}},
      {"query of a rule that needs authentication, with and without a user", nullptr, nullptr,
       "10.1.2.3 allow 10.9.0.1 (dns auth=[radius])\n"
       "10.1.2.3 allow 10.9.0.2 (dns noauth group=[ops])\n",
       {{"Q" + kCall + " 1", "QOK .auth .v300", {k105 + " [rule line 1] [auth required]"}, kNeedsUser},
        {"Q" + kCall + " 0 alice", "QOK .auth .v300", {}, kNeedsUser},
        {"Q" + kCall + " 0 mallory", "QNO", {}, kRefused},
        {"Qdns 10.1.2.3 pc.corp 10.9.0.2 ns.corp " + kId + " 0 alice", "QOK .auth .v300", {}, kNeedsUser}}},

      // --- "E" ---
      {"services an out-of-band login may enable", nullptr, nullptr,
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
      {"no e-pass rule: an empty list", nullptr, nullptr, "10.1.2.3 allow 10.9.0.1 (dns noauth)\n",
       {{"E10.1.2.3 pc.corp alice", "E", {}, kNotForProxy}}},

      // --- "G" ---
      {"groups of a user", nullptr, nullptr, "",
       {{"Galice ", "GOK staff", {}, kNotForProxy},
        {"G  bob x", "GOK staff", {}, kNotForProxy},
        {"Galice", "GNO", {}, kNotForProxy},
        {"Gnosuch ", "GNO", {}, kNotForProxy}}},
      {"groups in the order of the user's list", "dave:x:103:10:Dave\n", "staff::10:dave\nops::20:dave\n", "",
       {{"Gdave ", "GOK ops staff", {}, kNotForProxy}}},
      {"no users: every user", "", "", "", {{"Galice ", "GOK *ALL*", {}, kNotForProxy}}},
      {"no groups", "alice:x:100:10:Alice\n", "", "", {{"Galice ", "GOK", {}, kNotForProxy}}},
  };
  return c;
}

// --- The proxies' side ---

// The words of an answer, split at blanks, tabs and newlines.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (const char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  return out;
}

// What limit words grant: 0 when the deciding word is "noauth", else 2
// (the later of "noauth" and "auth=" decides).
int limits_result(const std::vector<std::string>& w) {
  int result = kNeedsAuth;
  for (const std::string& x : w) {
    if (strcasecmp(x.c_str(), "noauth") == 0) result = kAllowed;
    if (strncasecmp(x.c_str(), "auth=", 5) == 0) result = kNeedsAuth;
  }
  return result;
}

// The meaning of an answer line to a proxy's rule check, for a call without
// an out-of-band login.  The proxies' verify step is not in this tree yet;
// this is its reading of an answer, no more: a positive answer starts with
// the request's letter and "OK"; ".v300" ends a current answer, ".auth"
// before it asks for a user; "A" answers are limits only.
int answer_meaning(char letter, const std::string& line) {
  if (line.size() < 3 || line[0] != letter || line.compare(1, 2, "OK") != 0) return kRefused;
  std::vector<std::string> w = words(line.substr(3));
  if (letter == 'A') return limits_result(w);
  if (w.empty() || w.back().compare(0, 5, ".v300") != 0) return limits_result(w);
  w.pop_back();
  if (!w.empty() && w.back().compare(0, 5, ".auth") == 0) return kNeedsUser;
  return limits_result(w);
}

// The limits vector of an answer: the words after its three letters.
rule_limits limits_of(const std::string& line) {
  const std::vector<std::string> w = words(line.substr(3));
  size_t bytes = (w.size() + 1) * sizeof(char*);
  for (const std::string& x : w) bytes += x.size() + 1;
  char* block = static_cast<char*>(std::malloc(bytes));
  rule_limits v = reinterpret_cast<rule_limits>(block);
  char* p = block + (w.size() + 1) * sizeof(char*);
  for (size_t i = 0; i < w.size(); ++i) {
    std::memcpy(p, w[i].c_str(), w[i].size() + 1);
    v[i] = p;
    p += w[i].size() + 1;
  }
  v[w.size()] = nullptr;
  return v;
}

// The answer a stand-in rule check gives the rule cache.
std::string current_answer;

void no_fields(const tr_conn_info*, rule_call_fields* out) { *out = {}; }
int verify_answer(rule_limits* limits, const char*, tr_conn_info*, uint32_t, auth_session*, STATS_INFO*) {
  std::free(*limits);
  *limits = limits_of(current_answer);
  return answer_meaning('V', current_answer);
}
void no_flags(rule_limits, int32_t* id, uint32_t* flags) {
  *id = 0;
  *flags = 0;
}
void no_hit(tr_conn_info*, STATS_INFO*, uint32_t, const char*, int32_t, uint32_t) {}
bool logs_nothing(const STATS_INFO*) { return false; }
const rule_check_ops kAnswerCheck = {no_fields, verify_answer, no_flags, no_hit, logs_nothing};

// Whether the rule cache keeps the answer: asked twice, the second comes
// from the cache.
bool cached_by_proxy(const std::string& line) {
  tr_rule_cache cache;
  tr_RCacheInit(&cache, 1, 1, 4, 1, 180);
  rule_check_set_ops(&kAnswerCheck);
  current_answer = line;
  rule_limits limits = nullptr;
  rule_cache_call call{};
  tr_verify_cached(&cache, &limits, "dns", &call, nullptr, 1, 0);
  tr_verify_cached(&cache, &limits, "dns", &call, nullptr, 1, 0);
  std::free(limits);
  tr_RCacheDestroy(&cache);
  rule_check_set_ops(nullptr);
  return call.cache_hit != 0;
}

struct string_source {
  std::string bytes;
  size_t at = 0;
};
ssize_t read_string(void* source, char* buf, size_t size) {
  auto* s = static_cast<string_source*>(source);
  const size_t n = std::min(size, s->bytes.size() - s->at);
  std::memcpy(buf, s->bytes.data() + s->at, n);
  s->at += n;
  return static_cast<ssize_t>(n);
}

// The reply as the query client reads it off the socket: the line and its
// newline, into the 2,100-byte answer buffer the proxies use.
std::string read_by_client(const std::string& reply) {
  string_source s{reply + "\n"};
  char answer[2100];
  if (sarnex_read_answer(read_string, &s, answer, sizeof answer) < 0) return "<unreadable>";
  std::string line(answer);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

class Decisions : public DecideTables {};

TEST_F(Decisions, RepliesAndLogLinesAgreeWithTheProxies) {
  for (const decision_case& c : cases()) {
    SCOPED_TRACE(c.what);
    conntab_reset();
    gwu_table_clear();
    gwg_table_clear();
    if (c.users)
      load_users(c.users);
    else
      load_people();
    if (c.groups) load_groups(c.groups);
    rules(c.rules);
    for (const step& s : c.steps) {
      SCOPED_TRACE(s.request);
      LogCapture log;
      const std::string reply = ask(s.request);
      EXPECT_EQ(reply, s.reply);
      EXPECT_EQ(log.texts(), s.lines) << log.dump();
      if (s.meaning == kNotForProxy) continue;
      const std::string line = read_by_client(reply);
      EXPECT_EQ(line, reply);
      EXPECT_EQ(answer_meaning(s.request[0], line), s.meaning);
      if (s.request[0] == 'V') {
        const bool cacheable = s.meaning == kAllowed && line.find(".nocache") == std::string::npos;
        EXPECT_EQ(cached_by_proxy(line), cacheable);
      }
    }
  }
}

// The connection a decision leaves in the table.
TEST_F(Decisions, AllowedCallsAreRegisteredAndRefusedOnesRemoved) {
  load_people();
  rules("10.1.2.3 allow 10.9.0.1 [sunday] (dns noauth)\n"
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
  EXPECT_EQ(proxy_record::get().events, strings{"registered 1024 dns 67108865"});

  // The same id asked again for another call: the record is updated.
  ask("Vftp 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId + " 1");
  c = connection_find(67108865);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->service, "ftp");
  EXPECT_EQ(c->chosen, nullptr);
  EXPECT_EQ(c->time, "");
  EXPECT_EQ(connection_count(), 1u);
  ask(A("alice"));
  EXPECT_EQ(c->uid, 100);
  EXPECT_EQ(c->chosen->number, 2);

  // A refusal removes it without a word to the proxy, which refuses the
  // call itself.
  log.clear();
  ask("Vhttp 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId);
  EXPECT_EQ(connection_find(67108865), nullptr);
  EXPECT_EQ(log.texts(),
            strings{"201 http[" + kId + "]: access denied for pc.corp to ns.corp [rule line 3] [explicit deny rule]"});
  EXPECT_EQ(proxy_record::get().events.size(), 1u);
}

TEST_F(Decisions, AuthenticationListStopsBeforeTheReplyOutgrowsItsBuffer) {
  load_people();
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "10.1.2." + std::to_string(i) + "&8 allow 10.9.0.1 (dns auth=[" + std::string(60, 'a') + std::to_string(i) +
            "," + std::string(40, 'b') + std::to_string(i) + "])\n";
  rules(text);
  const std::string reply = ask("Vdns 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId);
  const std::string result = reply.substr(1);
  EXPECT_LE(result.size(), DECIDE_WORDS_MAX);
  EXPECT_GT(result.size(), DECIDE_WORDS_MAX - 70);
  EXPECT_EQ(result.compare(0, 9, "OK auth=["), 0) << result;
  EXPECT_EQ(result.substr(result.size() - 13), "] .auth .v300");
  // Whole words only.
  const std::string list = result.substr(9, result.size() - 9 - 13);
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
  for (int i = 1; i <= 80; ++i) groups += "g" + std::to_string(i) + std::string(40, 'x') + "::" + std::to_string(i) + ":dave\n";
  load_users(users);
  load_groups(groups);
  LogCapture log;
  const std::string reply = ask("Gdave ");
  EXPECT_LE(reply.size() - 1, 2971u + 1 + 44);
  EXPECT_GT(reply.size() - 1, 2971u - 44);
  const size_t shown = static_cast<size_t>(std::count(reply.begin(), reply.end(), ' '));
  EXPECT_EQ(log.texts(), strings{"301 Internal warning: Too many groups for user 'dave'. " +
                                 std::to_string(80 - shown) + " have been ignored."});
}

TEST_F(Decisions, NarrowingClasses) {
  // Each rule admits or refuses alice (staff) and carol (ops) by its
  // limits; the list keeps the admitted ones, best first.
  load_people();
  rules("10.1.2.3 allow 10.9.0.1 (dns noauth user=[alice])\n"         // alice 0
        "10.1.2.3 allow 10.9.0.1 (dns noauth user=![alice])\n"        // carol 2
        "10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n"        // alice 1
        "10.1.2.3 allow 10.9.0.1 (dns noauth group=![staff])\n"       // carol 2
        "10.1.2.3 allow 10.9.0.1 (dns noauth user=![alice] group=[ops])\n"  // carol 1
        "10.1.2.3 allow 10.9.0.1 (dns noauth)\n");                    // both 3
  LogCapture log;
  const query_endpoint src = endpoint("10.1.2.3"), dst = endpoint("10.9.0.1");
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
  rules("10.1.0.0&16 allow 10.9.0.1 (dns noauth user=[alice])\n"
        "10.1.2.3 allow 10.9.0.1 (dns noauth)\n");
  gwr_list* list = rule_lookup(endpoint("10.1.2.3"), endpoint("10.9.0.1"), "dns");
  eliminate_inapplicable_rules(&list, gwu_find("alice"));
  EXPECT_EQ(ids_of(list), (std::vector<int>{-2, -1}));
  gwr_list_release(&list);
}

}  // namespace
