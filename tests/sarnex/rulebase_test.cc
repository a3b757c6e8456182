// The rule base: candidate lookup, service matching, priority order and
// its messages, name matching, natural netmasks, and the release of every
// record.
#include "sarnex/rulebase.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "tests/sarnex/rule_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/tz_guard.h"

namespace {

// 2001-09-09 01:46:40 UTC, a Sunday.
constexpr time_t kSunday = 1000000000;

// Loads small rule texts into the rule base, asks it which rules fit a source, destination and
// service, and compares printed ids, their order, the time state and log messages with expected
// values. Text enters through rules() or load(), which empty the current rule base first, and the
// clock stands on a Sunday. The larger tests draw rules and questions from seeded generators and
// check the index against expected_candidates, a plain walk over the rule list. Further tests
// cover reference counts, detached rule bases, event chains, netmasks and specificity. Lists and
// locations obtained here must be released, because the base teardown expects the record counters
// at zero.
class RuleBase : public RuleTables {
 protected:
  // The base SetUp has to run first, since it empties the tables that load_people then fills.
  // Clearing the time cache keeps time results of an earlier test from deciding whether [sunday]
  // or [monday] holds here.
  void SetUp() override {
    RuleTables::SetUp();
    load_people();
    time_cache_clear();
  }
  // The config file goes before the base TearDown, which resets the rule base settings, so that a
  // sarnex.display_rule_order line written by one test is gone by then.
  void TearDown() override {
    retire_file(paths_config_cf());
    RuleTables::TearDown();
  }

  // Loads rule text that must be free of errors.
  static void rules(const std::string& text) {
    // The capture has to exist before load() so that parser messages end up in the failure text.
    // The ASSERT returns from this helper only; a test whose text fails to parse still runs on.
    LogCapture log;
    load(text);
    ASSERT_FALSE(gwfile_failed()) << log.dump();
  }

  static void display_rule_order(bool on) {
    // Switching off writes an empty file instead of removing it. The order matters: first the
    // file, then the config cache, then the rule base settings, which would otherwise be reset
    // while the cache still held the old contents.
    replace_file(paths_config_cf(), on ? "sarnex.display_rule_order=1\n" : "");
    // A test before may have loaded config.cf into the cache already.
    config_cache_recheck();
    rule_base_settings_reset();
  }

  // Members are built before SetUp runs, so zone and clock are already fixed when rules are
  // loaded. Both are needed for the weekday: at this time in UTC a [sunday] rule holds and a
  // [monday] rule does not.
  TzGuard tz_{"UTC"};
  FakeClock clock_{kSunday};
};

struct question {
  const char* what;
  query_endpoint src, dst;
  const char* service;
  std::vector<int> ids;  // printed ids in priority order
  int time_state;
};

// Each block of lines has sources of its own, so that the questions of one
// key see only its rules.
const char kPriorityRules[] =
    // key 2: the more specific source first (lines 1, 2)
    "10.1.0.0&16 allow 10.9.0.1 (dns noauth)\n"
    "10.1.2.3 allow 10.9.0.1 (dns noauth)\n"
    // key 3: the more specific destination first (3, 4)
    "10.2.0.1 allow 10.9.0.0&8 (dns noauth)\n"
    "10.2.0.1 allow 10.9.0.1 (dns noauth)\n"
    // key 5: deny before allow (5, 6); key 4 beats it (7, 8)
    "10.3.0.1 allow 10.9.0.1 (dns noauth)\n"
    "10.3.0.1 deny 10.9.0.1 (dns)\n"
    "10.3.0.2 deny 10.9.0.1 (dns)\n"
    "10.3.0.2 allow 10.9.0.1 [sunday] (dns noauth)\n"
    // key 1: a time restriction that does not hold now ranks last (9, 10)
    "10.4.0.1 allow 10.9.0.1 [monday] (dns noauth)\n"
    "10.4.0.0&8 allow 10.9.0.1 (dns noauth)\n"
    // key 6: user/group limits first (11, 12)
    "10.5.0.1 allow 10.9.0.1 (dns)\n"
    "10.5.0.1 allow 10.9.0.1 (group=[ops] dns)\n"
    // key 7: authentication before noauth (13, 14)
    "10.6.0.1 allow 10.9.0.1 (dns noauth)\n"
    "10.6.0.1 allow 10.9.0.1 (auth=[radius] dns)\n"
    // a qualifier breaks a tie of specificity (15, 16)
    "10.7.0.1 allow 10.9.0.1 (dns noauth)\n"
    "10.7.0.1@192.0.2.254 allow 10.9.0.1 (dns noauth)\n"
    // explicit ids, printed as written (17, 18)
    "10.8.0.0&8 allow 10.9.0.1 (dns noauth) #700\n"
    "10.8.0.1 deny 10.9.0.1 (dns) #7\n"
    // two rules of one line with one number: the second goes (19)
    "10.10.0.0&8, 10.10.0.1 allow 10.9.0.1 (dns noauth)\n"
    // a domain ranks below networks, a longer domain first (20-22)
    "10.11.0.0&255.255.0.0 allow 10.9.0.1 (dns noauth)\n"
    ".corp allow 10.9.0.1 (dns noauth)\n"
    ".lab.corp allow 10.9.0.1 (dns noauth)\n";

TEST_F(RuleBase, CandidatesInPriorityOrderForEveryKey) {
  rules(kPriorityRules);
  const query_endpoint dst = endpoint("10.9.0.1");
  const std::vector<question> cases = {
      {"host inside a /16", endpoint("10.1.2.3"), dst, "dns", {-2, -1}, -1},
      {"only the /16", endpoint("10.1.9.9"), dst, "dns", {-1}, -1},
      {"destination host first", endpoint("10.2.0.1"), dst, "dns", {-4, -3}, -1},
      {"deny first", endpoint("10.3.0.1"), dst, "dns", {-6, -5}, -1},
      {"time restriction before deny", endpoint("10.3.0.2"), dst, "dns", {-8, -7}, 1},
      {"invalid time ranks last", endpoint("10.4.0.1"), dst, "dns", {-10, -9}, -1},
      {"only an invalid rule", endpoint("10.4.0.1"), dst, "dns", {-10, -9}, -1},
      {"user/group limits first", endpoint("10.5.0.1"), dst, "dns", {-12, -11}, -1},
      {"authentication first", endpoint("10.6.0.1"), dst, "dns", {-14, -13}, -1},
      {"qualified first", endpoint("10.7.0.1", "", host_order("192.0.2.254")), dst, "dns", {-16, -15}, -1},
      {"qualifier must hold", endpoint("10.7.0.1", "", host_order("192.0.2.253")), dst, "dns", {-15}, -1},
      {"explicit ids", endpoint("10.8.0.1"), dst, "dns", {7, 700}, -1},
      {"equal numbers once", endpoint("10.10.0.1"), dst, "dns", {-19}, -1},
      {"net, domain, shorter domain", endpoint("10.11.0.1", "a.lab.corp"), dst, "dns", {-20, -22, -21}, -1},
      {"no source", endpoint("192.0.2.1"), dst, "dns", {}, -2},
      {"no destination", endpoint("10.1.2.3"), endpoint("10.9.0.2"), "dns", {}, -2},
      {"no service", endpoint("10.1.2.3"), dst, "ftp", {}, -2},
  };
  for (const question& q : cases) {
    // Reset for each question, so that a row expecting -2 cannot pass or fail on the state left by
    // the row before it.
    int state = -2;
    EXPECT_EQ(lookup_ids(q.src, q.dst, q.service, &state), q.ids) << q.what;
    EXPECT_EQ(state, q.time_state) << q.what;
  }
  // Alone, the invalid rule is still a candidate, with its time state.
  rules("10.4.0.1 allow 10.9.0.1 [monday] (dns noauth)\n");
  int state = -2;
  EXPECT_EQ(lookup_ids(endpoint("10.4.0.1"), dst, "dns", &state), std::vector<int>{-1});
  EXPECT_EQ(state, 0);
}

TEST_F(RuleBase, CompareNamesTheDecidingKey) {
  rules(kPriorityRules);
  std::vector<const gwr*> by_line(23, nullptr);
  const gwr_list* c = rule_base_current().rules;
  do {
    if (c->rule->number > 0 && !by_line[c->rule->number]) by_line[c->rule->number] = c->rule;
    c = c->next;
  } while (c != rule_base_current().rules);
  // The sign of the result tells which rule ranks first, negative for a, and the size is the
  // number of the key that decided.
  struct pair_case {
    int a, b, result;
  };
  for (const pair_case& p : std::vector<pair_case>{{2, 1, -2},
                                                   {1, 2, 2},
                                                   {4, 3, -3},
                                                   {6, 5, -5},
                                                   {8, 7, -4},
                                                   {10, 9, -1},
                                                   {9, 10, 1},
                                                   {12, 11, -6},
                                                   {14, 13, -7},
                                                   {16, 15, -2},
                                                   {13, 15, 0},
                                                   {15, 13, 0}})
    EXPECT_EQ(rule_compare(by_line[p.a], by_line[p.b]), p.result) << p.a << " vs " << p.b;
}

TEST_F(RuleBase, ServicesMatchByPortRangeWordOrAllProtocols) {
  rules(
      "10.1.0.1 allow 10.9.0.1 (1-1024/udp)\n"
      "10.1.0.1 allow 10.9.0.1 (dns)\n"
      "10.1.0.1 allow 10.9.0.1 (.ALL-protocols)\n"
      "10.1.0.1 allow 10.9.0.1 (53/udp)\n"
      "10.1.0.1 deny\n"
      "10.1.0.1 allow 10.9.0.1 (user=[alice])\n");
  const query_endpoint src = endpoint("10.1.0.1"), dst = endpoint("10.9.0.1");
  struct service_case {
    const char* service;
    std::vector<int> ids;
  };
  // Among equals on the first keys the more specific destination and then
  // the deny rule win; the rest keep their line order.
  for (const service_case& c : std::vector<service_case>{
           {"53/udp", {-1, -3, -4, -5}},
           {"53/UDP", {-1, -3, -4, -5}},
           {"1024/udp", {-1, -3, -5}},
           {"1025/udp", {-3, -5}},
           {"53/tcp", {-3, -5}},
           {"dns", {-2, -3, -5}},
           {"DNS", {-2, -3, -5}},
           {"ftp", {-3, -5}},
           {"", {-3, -5}},
       })
    EXPECT_EQ(lookup_ids(src, dst, c.service), c.ids) << c.service;
  // The deny rule without services stands for every destination too.
  EXPECT_EQ(lookup_ids(src, endpoint("10.9.9.9"), "anything"), std::vector<int>{-5});
}

TEST_F(RuleBase, TiesAreReportedWhenTheBestNeedsNoAuthentication) {
  rules(
      "10.1.0.1 allow 10.9.0.1 (dns noauth)\n"
      "10.1.0.1 allow 10.9.0.1 (dns noauth) #12\n"
      "10.1.0.2 allow 10.9.0.1 (dns)\n"
      "10.1.0.2 allow 10.9.0.1 (dns)\n"
      "10.1.0.3 allow 10.9.0.1 [monday] (dns noauth)\n"
      "10.1.0.3 allow 10.9.0.1 [monday] (dns noauth)\n");
  LogCapture log;
  EXPECT_EQ(lookup_ids(endpoint("10.1.0.1"), endpoint("10.9.0.1"), "dns"), (std::vector<int>{12, -1}));
  EXPECT_EQ(log.texts(),
            strings{"343 sarnex Warning: Rule matching has found two equally good rules: id 12 and id "
                    "-1 -- using rule id 12"});
  log.clear();
  EXPECT_EQ(lookup_ids(endpoint("10.1.0.2"), endpoint("10.9.0.1"), "dns"), (std::vector<int>{-3, -4}));
  EXPECT_EQ(lookup_ids(endpoint("10.1.0.3"), endpoint("10.9.0.1"), "dns"), (std::vector<int>{-5, -6}));
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(RuleBase, DisplayedOrderTagsWhyEachRuleFollows) {
  rules(
      "10.20.0.1 deny 10.21.0.1 [sunday] (dns)\n"
      "10.20.0.1 deny 10.21.0.1 (dns)\n"
      "10.20.0.1 allow 10.21.0.1 (user=[alice] dns)\n"
      "10.20.0.1 allow 10.21.0.1 (dns)\n"
      "10.20.0.1 allow 10.21.0.1 (dns noauth)\n"
      "10.20.0.1 allow 10.21.0.1 (dns noauth)\n"
      "10.20.0.1 allow 10.21.0.0&8 (dns)\n"
      "10.20.0.0&8 allow 10.21.0.1 (dns)\n"
      "10.20.0.1 allow 10.21.0.1 [monday] (dns)\n");
  display_rule_order(true);
  LogCapture log;
  EXPECT_EQ(lookup_ids(endpoint("10.20.0.1"), endpoint("10.21.0.1"), "dns"),
            (std::vector<int>{-1, -2, -3, -4, -5, -6, -7, -8, -9}));
  EXPECT_EQ(log.texts(),
            strings{"120 sarnex Info: Rule ids sorted by priority: -1 -2(no time range) -3(allow) "
                    "-4(no user/group) -5(no auth) -6(same) -7(destination) -8(source) "
                    "-9(time invalid) "});
  // A single candidate is not sorted and not shown.
  log.clear();
  EXPECT_EQ(lookup_ids(endpoint("10.20.0.2"), endpoint("10.21.0.1"), "dns"), std::vector<int>{-8});
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(RuleBase, DisplayedOrderIsCutNear1430Characters) {
  std::string text;
  // Uncut, the ids would take 4286 characters: 3 for "-1 ", 8 times 9 for "-2(same) " to "-9(same)
  // ", 90 times 10 for the two-digit ids and 301 times 11 for the rest. That is well past the
  // limit.
  for (int i = 0; i < 400; ++i) text += "10.20.0.1 allow 10.21.0.1 (dns)\n";
  rules(text);
  display_rule_order(true);
  LogCapture log;
  // The cut concerns the message alone; the lookup still returns the full 400 candidates.
  EXPECT_EQ(lookup_ids(endpoint("10.20.0.1"), endpoint("10.21.0.1"), "dns").size(), 400u);
  ASSERT_EQ(log.texts().size(), 1u);
  const std::string line = log.texts()[0];
  const std::string head = "120 sarnex Info: Rule ids sorted by priority: ";
  ASSERT_EQ(line.compare(0, head.size(), head), 0);
  const std::string ids = line.substr(head.size());
  // The upper bound leaves a little room past 1430 for the end of the text, and the lower bound
  // catches a message cut much too early. Together they pin the cut without fixing the exact id at
  // which it falls.
  EXPECT_LE(ids.size(), 1430u + 3);
  EXPECT_GT(ids.size(), 1400u);
  EXPECT_EQ(ids.substr(ids.size() - 4), " ...");
}

// --- Names (each fault of the name search it replaces has a case) ---

TEST_F(RuleBase, NamesMatchWholeHostsAndDomainsOnly) {
  // This setting is global and outlasts the test body; the fixture's SetUp and TearDown put it
  // back to (true, false).
  location_set_lookups(false, false);
  rules(
      "xserver.corp allow 10.9.0.1 (dns noauth)\n"
      ".corp allow 10.9.0.1 (dns noauth)\n"
      ".server.corp allow 10.9.0.1 (dns noauth)\n"
      "Server.Corp allow 10.9.0.1 (dns noauth)\n");
  const query_endpoint dst = endpoint("10.9.0.1");
  struct name_case {
    const char* host;
    std::vector<int> ids;
  };
  // Host rules hold only their own name; a domain holds itself and every
  // name below it; a name one character shorter than a rule's matches
  // nothing of it.
  for (const name_case& c : std::vector<name_case>{
           {"xserver.corp", {-1, -2}},
           {"server.corp", {-4, -3, -2}},
           {"SERVER.CORP", {-4, -3, -2}},
           {"a.server.corp", {-3, -2}},
           {"a.xserver.corp", {-2}},
           {"corp", {-2}},
           {"xcorp", {}},
           {"erver.corp", {-2}},
           {"", {}},
       })
    EXPECT_EQ(lookup_ids(endpoint("192.0.2.1", c.host), dst, "dns"), c.ids) << c.host;
}

TEST_F(RuleBase, NameMatchesDoNotDependOnInsertionOrder) {
  // Inserted as ".b.com" then "a.com", a search steered by the shortened
  // name misses "a.com" and lets the broader allow decide.
  location_set_lookups(false, false);
  // The sequence of these lines is what is being tested, so they must not be sorted or regrouped.
  rules(
      ".b.com allow 10.9.0.1 (dns noauth)\n"
      "a.com deny 10.9.0.1 (dns)\n"
      ".com allow 10.9.0.1 (dns noauth)\n"
      "zz.a.com allow 10.9.0.1 (dns noauth)\n");
  EXPECT_EQ(lookup_ids(endpoint("192.0.2.1", "a.com"), endpoint("10.9.0.1"), "dns"),
            (std::vector<int>{-2, -3}));
  EXPECT_EQ(lookup_ids(endpoint("192.0.2.1", "zz.a.com"), endpoint("10.9.0.1"), "dns"),
            (std::vector<int>{-4, -3}));
  EXPECT_EQ(lookup_ids(endpoint("192.0.2.1", "x.b.com"), endpoint("10.9.0.1"), "dns"),
            (std::vector<int>{-1, -3}));
}

TEST_F(RuleBase, EveryNodeOfANameIsCollected) {
  location_set_lookups(false, false);
  // Four rules for one name that differ in qualifier, tunnel id and tunnel gateway, so the index
  // has several nodes under the same name and a lookup must not stop at the first one that fits.
  rules(
      "host.corp@192.0.2.254 allow 10.9.0.1 (dns noauth)\n"
      "<> host.corp:5 allow 10.9.0.1 (dns noauth)\n"
      "host.corp allow 10.9.0.1 (dns noauth)\n"
      "<> host.corp:5@192.0.2.9 allow 10.9.0.1 (dns noauth)\n");
  const query_endpoint dst = endpoint("10.9.0.1");
  EXPECT_EQ(lookup_ids(endpoint("192.0.2.1", "host.corp", host_order("192.0.2.254")), dst, "dns"),
            (std::vector<int>{-1, -3}));
  EXPECT_EQ(lookup_ids(endpoint("192.0.2.1", "host.corp", GWLOC_TUNNEL, 5), dst, "dns"),
            (std::vector<int>{-2, -3}));
  EXPECT_EQ(
      lookup_ids(endpoint("192.0.2.1", "host.corp", GWLOC_TUNNEL, 5, host_order("192.0.2.9")), dst, "dns"),
      (std::vector<int>{-2, -4, -3}));
  EXPECT_EQ(lookup_ids(endpoint("192.0.2.1", "host.corp"), dst, "dns"), (std::vector<int>{-3}));
}

TEST_F(RuleBase, ResolvedHostsMatchByAddressAndName) {
  fake_names::get().hosts["www"] = {"203.0.113.10", "203.0.113.11"};
  rules("10.1.0.1 allow www (http noauth)\n");
  EXPECT_EQ(lookup_ids(endpoint("10.1.0.1"), endpoint("203.0.113.11"), "http"), std::vector<int>{-1});
  EXPECT_EQ(lookup_ids(endpoint("10.1.0.1"), endpoint("198.51.100.1", "www"), "http"), std::vector<int>{-1});
  EXPECT_EQ(lookup_ids(endpoint("10.1.0.1"), endpoint("198.51.100.1", "www2"), "http"), std::vector<int>{});
  // A question that finds a rule by address and by name gets it once.
  EXPECT_EQ(lookup_ids(endpoint("10.1.0.1"), endpoint("203.0.113.10", "www"), "http"), std::vector<int>{-1});
}

// The candidates by definition: every rule whose locations hold both
// endpoints and whose services let the service through, in priority order.
bool holds(const gwloc* l, const query_endpoint& e) {
  // Zero in a location means "no restriction", so an unqualified rule also holds for a qualified
  // question. The reverse fails: a location with tunnel_id 5 does not hold for an endpoint whose
  // tunnel_id is 0.
  if ((l->qualifier && l->qualifier != e.qualifier) || (l->tunnel_id && l->tunnel_id != e.tunnel_id) ||
      (l->tunnel_gw && l->tunnel_gw != e.tunnel_gw))
    return false;
  // A location known by name alone can have low 0 and a range up to the highest address, as the
  // .corp domain built in SpecificityOfLocations does. Without the test on low and AD_ALL it would
  // hold each address asked and its name would no longer matter.
  if ((l->low != 0 || l->kind == AD_ALL) && e.address >= l->low && e.address <= l->high) return true;
  if (l->name.empty() || e.host.empty()) return false;
  const std::string host(e.host);
  // A name without a leading dot is a host and has to equal the question's name as a whole, in any
  // case.
  if (l->name[0] != '.') return strcasecmp(l->name.c_str(), host.c_str()) == 0;
  const std::string domain = l->name.substr(1);
  if (strcasecmp(domain.c_str(), host.c_str()) == 0) return true;
  // The character before the ending must be a dot. For domain "corp", host "a.corp" has 6
  // characters, more than 4 + 1, and host[1] is the dot, so it holds. "xcorp" has 5 and fails on
  // the size test, which also keeps the index from going below zero.
  return host.size() > domain.size() + 1 && host[host.size() - domain.size() - 1] == '.' &&
         strcasecmp(host.c_str() + host.size() - domain.size(), domain.c_str()) == 0;
}

// Works out the answer without the index: it walks the ring of rules, keeps those that hold, sorts
// them and drops repeated numbers. Priority and service matching still come from rule_compare and
// rule_service_matches, so a comparison with this result checks which rules the index finds and
// how they are sorted and thinned, not those two functions.
std::vector<const gwr*> expected_candidates(const query_endpoint& src, const query_endpoint& dst,
                                            const char* service) {
  std::vector<const gwr*> out;
  const gwr_list* c = rule_base_current().rules;
  // An empty rule base has no ring, and the do loop below would read through a null pointer.
  if (!c) return out;
  do {
    const gwr* r = c->rule;
    if (holds(r->src, src) && holds(r->dst->loc, dst) && rule_service_matches(r, service)) out.push_back(r);
    c = c->next;
  } while (c != rule_base_current().rules);
  // The two sorts must stay stable and in this sequence: by number first, then by priority. Rules
  // that compare as 0 then keep the ascending numbers of the first sort.
  std::stable_sort(out.begin(), out.end(), [](const gwr* a, const gwr* b) { return a->number < b->number; });
  std::stable_sort(out.begin(), out.end(), [](const gwr* a, const gwr* b) { return rule_compare(a, b) < 0; });
  std::vector<const gwr*> kept;
  for (const gwr* r : out)
    if (kept.empty() || kept.back()->number != r->number) kept.push_back(r);
  return kept;
}

TEST_F(RuleBase, LookupFindsWhatEveryNodeWouldGive) {
  location_set_lookups(false, false);
  // A fixed seed gives the same sequence of draws on each run, so a failing round and question can
  // be reached again. Adding or removing a draw shifts everything drawn after it.
  std::mt19937 rng(20240611);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> locations = {"10.0.0.1",
                                              "10.0.0.2",
                                              "10.0.0.7",
                                              "10.0.0.0&2",
                                              "10.0.0.0&3",
                                              "10.0.0.4&4",
                                              "0.0.0.0",
                                              "10.0.0.3 - 10.0.0.9",
                                              "10.0.0.0&255.255.255.0",
                                              "h1",
                                              "h2.corp",
                                              "x.h2.corp",
                                              ".corp",
                                              ".h2.corp",
                                              ".CORP",
                                              "10.0.0.5 - 10.0.0.6"};
  // The repeated empty strings are weights: three draws in seven give a location without a
  // qualifier.
  const std::vector<std::string> qualifiers = {"", "", "", "@192.0.2.254", ":5", ":5@192.0.2.9", ":"};
  const std::vector<std::string> limits = {
      "(dns)",        "(53/udp)",           "(1-100/udp)",    "(.all-protocols)",
      "(ftp noauth)", "(user=[alice] dns)", "[sunday] (dns)", "[monday] (dns noauth)"};
  const std::vector<std::string> hosts = {"h1",          "H1",   "h2.corp", "x.h2.corp",
                                          "y.x.h2.corp", "corp", "xcorp",   ""};
  const std::vector<std::string> services = {"dns", "53/udp", "ftp", "99/udp", "http"};
  for (int round = 0; round < 20; ++round) {
    std::string text;
    const int lines = 5 + static_cast<int>(rng() % 60);
    for (int i = 0; i < lines; ++i) {
      // "<>" first: a name and ":" at the start of a line would be a host
      // prefix.
      text += "<> " + pick(locations) + pick(qualifiers);
      if (rng() % 3 == 0) text += ", " + pick(locations) + pick(qualifiers);
      text += rng() % 4 == 0 ? " deny " : " allow ";
      text += pick(locations) + pick(qualifiers) + " " + pick(limits);
      if (rng() % 3 == 0) text += ", " + pick(locations) + " " + pick(limits);
      // The ids come from just four values, so several lines of a round can ask for the same one.
      if (rng() % 8 == 0) text += " #" + std::to_string(rng() % 4);
      text += "\n";
    }
    load(text);  // deny rules lose their user and noauth limits with an error
    for (int q = 0; q < 200; ++q) {
      // Each row is qualifier, tunnel id and tunnel gateway: none, a gateway address, tunnel 5,
      // tunnel 5 with its gateway, and tunnel 6. The last one must not find locations that name
      // tunnel 5.
      const uint32_t quals[][3] = {{0, 0, 0},
                                   {host_order("192.0.2.254"), 0, 0},
                                   {1, 5, 0},
                                   {1, 5, host_order("192.0.2.9")},
                                   {1, 6, 0}};
      const auto& qs = quals[rng() % 5];
      const auto& qd = quals[rng() % 5];
      const std::string sh = pick(hosts), dh = pick(hosts);
      const query_endpoint src{host_order("10.0.0.0") + static_cast<uint32_t>(rng() % 12), qs[0], qs[1],
                               qs[2], sh};
      const query_endpoint dst{host_order("10.0.0.0") + static_cast<uint32_t>(rng() % 12), qd[0], qd[1],
                               qd[2], dh};
      const std::string service = pick(services);
      std::vector<const gwr*> want = expected_candidates(src, dst, service.c_str());
      gwr_list* got = rule_lookup(src, dst, service);
      std::vector<const gwr*> have;
      // The returned list is a ring too, but it may be empty. Turning the step back to the head
      // into a null pointer lets one loop cover both cases.
      for (const gwr_list* c = got; c; c = c->next == got ? nullptr : c->next) have.push_back(c->rule);
      // Compares the rule pointers and not the printed ids, so two rules of one line, which print
      // the same id, are told apart.
      ASSERT_EQ(have, want) << "round " << round << " question " << q << "\n" << text;
      gwr_list_release(&got);
    }
  }
}

// The same at a size where the index keeps its hosts and names in hash
// tables (many hosts and names under one node, several qualifiers per
// address and per name, names in any case); "E"'s source entries come in
// the index's order: address nodes by their key, then the host name, then
// the domains from the whole name to its last part.
TEST_F(RuleBase, LookupAtScaleFindsWhatEveryNodeWouldGive) {
  location_set_lookups(false, false);
  std::mt19937 rng(20250101);
  std::vector<std::string> locations, hosts;
  for (int i = 1; i <= 40; ++i) {
    locations.push_back("10.0.0." + std::to_string(i));
    // Odd hosts are written with a capital N and the domains end in ".Corp", while the questions
    // use small letters, so a match here depends on case being folded. Since i % 25 repeats for i
    // above 25, some domains are listed twice and drawn more often.
    locations.push_back((i % 2 ? "N" : "n") + std::to_string(i) + ".corp");
    locations.push_back(".d" + std::to_string(i % 25) + ".Corp");
    hosts.push_back("n" + std::to_string(i) + ".corp");
    hosts.push_back("x.n" + std::to_string(i) + ".d" + std::to_string(i % 25) + ".corp");
  }
  locations.insert(locations.end(),
                   {"10.0.0.0&255.255.255.0", "10.0.0.8&8", "10.0.0.16 - 10.0.0.40", ".corp"});
  hosts.push_back("");
  const std::vector<std::string> qualifiers = {"", "", "@192.0.2.254", ":5"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::string text;
  for (int i = 0; i < 600; ++i)
    text += "<> " + pick(locations) + pick(qualifiers) +
            (rng() % 4 == 0 ? " deny " + pick(locations) + pick(qualifiers) + " (dns)\n"
                            : " allow " + pick(locations) + pick(qualifiers) + " (dns noauth)\n");
  rules(text);
  const uint32_t quals[][3] = {{0, 0, 0}, {host_order("192.0.2.254"), 0, 0}, {1, 5, 0}};
  for (int q = 0; q < 500; ++q) {
    const auto& qs = quals[rng() % 3];
    const auto& qd = quals[rng() % 3];
    const std::string sh = pick(hosts), dh = pick(hosts);
    const query_endpoint src{host_order("10.0.0.0") + static_cast<uint32_t>(rng() % 48), qs[0], qs[1], qs[2],
                             sh};
    const query_endpoint dst{host_order("10.0.0.0") + static_cast<uint32_t>(rng() % 48), qd[0], qd[1], qd[2],
                             dh};
    gwr_list* got = rule_lookup(src, dst, "dns");
    std::vector<const gwr*> have;
    for (const gwr_list* c = got; c; c = c->next == got ? nullptr : c->next) have.push_back(c->rule);
    ASSERT_EQ(have, expected_candidates(src, dst, "dns")) << "question " << q;
    gwr_list_release(&got);

    std::vector<const gwr_tree*> entries;
    rule_source_entries(src, entries);
    size_t at = 0;
    // Address nodes have an empty name and come first. The comparison is strict, so it rules out a
    // node reported twice as well as a wrong order. The index is kept after the loop, and the
    // check of names goes on from there.
    for (; at < entries.size() && entries[at]->name.empty(); ++at)
      if (at > 0) {
        const gwr_tree* a = entries[at - 1];
        const gwr_tree* b = entries[at];
        ASSERT_LT(std::tie(a->low, a->high, a->qualifier, a->tunnel_id, a->tunnel_gw),
                  std::tie(b->low, b->high, b->qualifier, b->tunnel_id, b->tunnel_gw))
            << "question " << q;
      }
    // Names: the host name's nodes, then domains from the longest.
    size_t longest = std::string::npos;
    // The host's own node counts as one longer than the name, which places it ahead of a domain
    // equal to the whole name. For "n1.corp" it counts 8 and .corp counts 4. Equal lengths are
    // allowed because one name can have several nodes with different qualifiers. An address node
    // appearing after a name would fail the check for an empty name.
    for (; at < entries.size(); ++at) {
      const std::string& n = entries[at]->name;
      ASSERT_FALSE(n.empty());
      const size_t length = n[0] == '.' ? n.size() - 1 : sh.size() + 1;
      ASSERT_LE(length, longest) << "question " << q;
      longest = length;
    }
  }
}

// The address index at the size of a large rule base: long runs of
// neighbouring hosts (which a weak hash would pile into clusters), networks
// around and among them, and locations of every address with and without
// qualifiers, which hold every question's address and may never hide the
// ranges after them.  Questions land on hosts, on networks, between them and
// far outside; each gets the candidates of the plain walk, and "E"'s source
// entries come in key order.
TEST_F(RuleBase, AddressIndexAtScaleFindsWhatEveryNodeWouldGive) {
  location_set_lookups(false, false);
  std::mt19937 rng(20261217);
  auto dotted = [](uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
  };
  const uint32_t base = host_order("10.1.0.0");
  auto location = [&]() -> std::string {
    switch (rng() % 8) {
      case 0:
        return dotted(base + (rng() % 64) * 256) + "&8";
      case 1:
        return dotted(base & 0xffff0000u) + "&255.255.0.0";
      case 2: {
        const uint32_t low = base + rng() % 16384;
        return dotted(low) + " - " + dotted(low + rng() % 700);
      }
      case 3:
        return "0.0.0.0";
      default:
        return dotted(base + rng() % 16384);
    }
  };
  const std::vector<std::string> qualifiers = {"", "", "", "", "@192.0.2.254", ":5"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    const bool deny = rng() % 5 == 0;
    text += "<> " + location() + pick(qualifiers) + (deny ? " deny " : " allow ") + location() +
            pick(qualifiers) + (deny ? " (dns)\n" : " (dns noauth)\n");
  }
  rules(text);
  const uint32_t quals[][3] = {{0, 0, 0}, {host_order("192.0.2.254"), 0, 0}, {1, 5, 0}};
  auto address = [&]() -> uint32_t {
    switch (rng() % 4) {
      case 0:
        return host_order("192.0.2.7") + rng() % 8;
      case 1:
        return base - 100 + rng() % 200;
      default:
        return base + rng() % 17000;
    }
  };
  for (int q = 0; q < 400; ++q) {
    const auto& qs = quals[rng() % 3];
    const auto& qd = quals[rng() % 3];
    const query_endpoint src{address(), qs[0], qs[1], qs[2], ""};
    const query_endpoint dst{address(), qd[0], qd[1], qd[2], ""};
    gwr_list* got = rule_lookup(src, dst, "dns");
    std::vector<const gwr*> have;
    for (const gwr_list* c = got; c; c = c->next == got ? nullptr : c->next) have.push_back(c->rule);
    ASSERT_EQ(have, expected_candidates(src, dst, "dns"))
        << "question " << q << ": " << dotted(src.address) << " to " << dotted(dst.address);
    gwr_list_release(&got);

    std::vector<const gwr_tree*> entries;
    rule_source_entries(src, entries);
    // Counts the distinct source locations that hold the question. Many rules share one location
    // but the index has one node for it, so a location counts once, by the same five fields that
    // make up the node's key.
    size_t holding = 0;
    const gwr_list* c = rule_base_current().rules;
    std::vector<const gwloc*> seen;
    do {
      const gwloc* l = c->rule->src;
      if (holds(l, src) && std::find_if(seen.begin(), seen.end(), [&](const gwloc* o) {
                             return o->low == l->low && o->high == l->high && o->qualifier == l->qualifier &&
                                    o->tunnel_id == l->tunnel_id && o->tunnel_gw == l->tunnel_gw;
                           }) == seen.end()) {
        seen.push_back(l);
        ++holding;
      }
      c = c->next;
    } while (c != rule_base_current().rules);
    // With the count equal and the keys strictly rising below, an entry can be neither missing nor
    // doubled without one of the two checks failing, as long as the entries reported do hold the
    // source.
    ASSERT_EQ(entries.size(), holding) << "question " << q << ": " << dotted(src.address);
    for (size_t at = 1; at < entries.size(); ++at) {
      const gwr_tree* a = entries[at - 1];
      const gwr_tree* b = entries[at];
      ASSERT_LT(std::tie(a->low, a->high, a->qualifier, a->tunnel_id, a->tunnel_gw),
                std::tie(b->low, b->high, b->qualifier, b->tunnel_id, b->tunnel_gw))
          << "question " << q;
    }
  }
}

// --- Entries for "E" ---

TEST_F(RuleBase, SourceEntriesAndTheirDestinations) {
  location_set_lookups(false, false);
  rules(
      "10.1.0.1 allow 10.9.0.1 (dns), .corp (ftp)\n"
      ".corp allow 10.9.0.2 (http)\n"
      "10.2.0.1 allow 10.9.0.3 (ssh)\n");
  std::vector<const gwr_tree*> entries;
  rule_source_entries(endpoint("10.1.0.1", "pc.corp"), entries);
  ASSERT_EQ(entries.size(), 2u);
  std::vector<int> numbers;
  for (const gwr_tree* e : entries)
    rule_walk_destinations(e, [&](const gwr_tree*, gwr* r) { numbers.push_back(r->number); });
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int>{1, 1, 2}));
}

// --- Lifetimes ---

TEST_F(RuleBase, CandidatesOutliveTheirRuleBase) {
  // One line with two destinations makes two rules with the same number. Both hold for the
  // question, but the lookup returns the more specific one alone.
  rules("10.1.0.1 allow 10.9.0.1 (dns noauth), 10.9.0.0&8 (dns noauth)\n");
  gwr_list* list = rule_lookup(endpoint("10.1.0.1"), endpoint("10.9.0.1"), "dns");
  ASSERT_EQ(gwr_list_length(list), 1u) << "one number";
  gwr_list* copy = gwr_list_copy(list);
  rule_base* old = rule_base_detach();
  rule_base_free(old);
  EXPECT_EQ(memstat[MEMSTAT_GWR], 1);
  EXPECT_EQ(memstat[MEMSTAT_GWR_TREE], 0);
  EXPECT_EQ(ids_of(list), std::vector<int>{-1});
  // One reference for the list and one for its copy; those of the rule base are given up by now.
  EXPECT_EQ(list->rule->ref, 2);
  gwr_list_release(&list);
  // Sorting again keeps the list's references.
  copy = rule_sort(copy, nullptr);
  EXPECT_EQ(ids_of(copy), std::vector<int>{-1});
  gwr_list_release(&copy);
  EXPECT_EQ(memstat[MEMSTAT_GWR], 0);
}

TEST_F(RuleBase, DetachAndRestore) {
  rules("10.1.0.1 allow 10.9.0.1 (dns noauth)\n");
  rule_base* old = rule_base_detach();
  // rules() clears the current rule base, which is empty after the detach; the detached one is out
  // of its reach.
  rules("10.1.0.1 deny 10.9.0.1 (dns)\n10.1.0.2 deny 10.9.0.1 (dns)\n");
  EXPECT_EQ(rule_base_size(), 2u);
  // Takes ownership of the detached rule base and drops the two deny rules loaded meanwhile. The
  // lookups after it show that the index came back together with the rule list.
  rule_base_restore(old);
  EXPECT_EQ(rule_base_size(), 1u);
  EXPECT_EQ(lookup_ids(endpoint("10.1.0.1"), endpoint("10.9.0.1"), "dns"), std::vector<int>{-1});
  EXPECT_EQ(lookup_ids(endpoint("10.1.0.2"), endpoint("10.9.0.1"), "dns"), std::vector<int>{});
}

TEST_F(RuleBase, ThresholdEventsGoWithTheirChain) {
  rules("<3> 10.1.0.1 allow 10.9.0.1 (dns noauth)\n");
  // The <3> in front of the rule is what gives it a threshold record to hang events on.
  gwthr_list* thr = rule_base_current().rules->rule->thr;
  gwevent* older = gwevent_new(1, 1, "10.1.0.1", "10.9.0.1");
  gwevent* newer = gwevent_new(2, 2, "10.1.0.1", "10.9.0.1");
  // Events are linked both ways and the record points at the newest one. The cursor is a second
  // pointer into the same chain, so clearing must free by the chain alone, or the older event
  // would be released twice.
  newer->older = older;
  older->newer = newer;
  thr->newest = newer;
  thr->cursor = older;
  EXPECT_EQ(memstat[MEMSTAT_GWEVENT], 2);
  rule_base_clear();
  EXPECT_EQ(memstat[MEMSTAT_GWEVENT], 0);
  EXPECT_EQ(memstat[MEMSTAT_GWTHR_LIST], 0);
}

// --- Natural netmasks ---

TEST_F(RuleBase, NaturalNetmaskByClassThenNetmasksFile) {
  struct mask_case {
    const char* network;
    const char* mask;
  };
  const std::vector<mask_case> by_class = {
      {"10.0.0.0", "255.0.0.0"},        {"172.16.0.0", "255.255.0.0"},   {"192.168.1.0", "255.255.255.0"},
      {"224.0.0.0", "255.255.255.255"}, {"10.1.0.0", "255.255.0.0"},     {"10.1.2.0", "255.255.255.0"},
      {"10.1.2.3", "255.255.255.255"},  {"172.16.5.0", "255.255.255.0"}, {"0.0.0.0", "0.0.0.0"},
  };
  for (const mask_case& c : by_class)
    EXPECT_EQ(natural_netmask(host_order(c.network)), host_order(c.mask)) << c.network;

  // The lines cover a commented entry, an entry without a mask, short forms separated by a tab,
  // words after the mask, and a network listed twice, where the first entry counts.
  set_netmasks(
      "# network mask\n"
      "10.0.0.0 255.255.0.0\n"
      "#172.16.0.0 255.255.255.0\n"
      "172.17.0.0\n"
      "172.18\t255.255.255\n"
      "192.168.1.0 255.255.255.128 trailing words\n"
      "11.0.0.0 255.255.0.0\n"
      "11.0.0.0 255.255.255.0\n"
      "10.5.0.0 255.0.0.0\n");
  const std::vector<mask_case> listed = {
      {"10.0.0.0", "255.255.0.0"},     {"172.16.0.0", "255.255.0.0"},      {"172.17.0.0", "255.255.0.0"},
      {"172.18.0.0", "255.255.255.0"}, {"192.168.1.0", "255.255.255.128"}, {"11.0.0.0", "255.255.0.0"},
      {"10.6.0.0", "255.255.0.0"},     {"10.5.0.0", "255.255.255.255"},
  };
  for (const mask_case& c : listed)
    EXPECT_EQ(natural_netmask(host_order(c.network)), host_order(c.mask)) << c.network;

  // As a network of a rule.
  rules("10 allow 10.9.0.1 (dns)\n");
  EXPECT_EQ(rule_base_current().rules->rule->src->high, host_order("10.0.255.255"));
}

TEST_F(RuleBase, NetworksDatabaseOfThisSystem) {
  // Debian's /etc/networks names link-local; getent networks agrees.
  location_set_hooks(nullptr);
  uint32_t network = 0;
  // The entry depends on the machine, so the test asks the hook itself first and skips when the
  // name is not known there.
  if (location_current_hooks().net_by_name("link-local", &network) != 1)
    GTEST_SKIP() << "no link-local network";
  const std::vector<gwloc*> locs = location_from_name("link-local");
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0]->kind, AD_NET);
  EXPECT_EQ(locs[0]->low, host_order("169.254.0.0"));
  EXPECT_EQ(locs[0]->high, host_order("169.254.255.255"));
  // The caller owns the locations that location_from_name returns; without this release the
  // location counter would not be back at zero in TearDown.
  for (gwloc* l : locs) gwloc_release(l);
}

TEST_F(RuleBase, SpecificityOfLocations) {
  gwloc* host = gwloc_new(AD_HOST, 1, 1);
  gwloc* net = gwloc_new(AD_NET, host_order("10.0.0.0"), host_order("10.0.255.255"));
  gwloc* all = gwloc_new(AD_ALL, 0, 0);
  gwloc* domain = gwloc_new(AD_NET, 0, ~0u);
  domain->name = ".corp";
  // The value is the highest number less the width of the range: a single address gives ~0u, a /16
  // gives 65535 less, and all addresses give 0. A domain spans all addresses too but is rated by
  // its name, 6 for .corp, which puts it above the all-address location and far below the network.
  EXPECT_EQ(location_specificity(host), ~0u);
  EXPECT_EQ(location_specificity(net), ~0u - 65535);
  EXPECT_EQ(location_specificity(all), 0u);
  EXPECT_EQ(location_specificity(domain), 6u);
  for (gwloc* l : {host, net, all, domain}) gwloc_release(l);
}

}  // namespace
