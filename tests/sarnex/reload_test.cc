// rule_reload in the test process with the daemon's policy table: new
// tables installed or rolled back, the record counters counting the tables
// in force, connections losing their rules, transient users carried over,
// the rule tags and the dump.
#include "sarnex/reload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/conf/paths_log.h"
#include "sarnex/conntab.h"
#include "sarnex/daemon.h"
#include "sarnex/grammar/gwrules.h"
#include "sarnex/location.h"
#include "sarnex/memstat.h"
#include "sarnex/rulebase.h"
#include "sarnex/transient.h"
#include "tests/sarnex/daemon_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using strings = std::vector<std::string>;

// The two rules differ in how log lines name them: the first has no tag and is known by its line
// number, the second by its tag, 7.
const char kRules[] =
    "<> 0.0.0.0 allow 0.0.0.0 (dns noauth)\n"
    "10.0.0.0&24 deny 0.0.0.0 (ftp) #7\n";

class ReloadTest : public DaemonTables {
 protected:
  const std::string dir = test_config_dir();
  FakeClock clock{1700000000};

  void SetUp() override {
    rule_base_clear();
    location_set_lookups(false, false);
    write("config.cf", "sarnex.ignore_parse_errors=1\n");
    // A change to config.cf takes effect through this call, so it has to come before the first
    // load and after every later rewrite of that file.
    reload_read_settings();
    write("gwpasswd", "alice:xxxxxxxxxxxxx:100:200:Alice:\n");
    write("gwgroup", "staff:x:200:\nweb:x:201:alice\n");
    write("gateway.cf", kRules);
    ASSERT_STREQ(rule_reload(true), "OK");
  }
  void TearDown() override {
    DaemonTables::TearDown();
    rule_base_clear();
  }
  // Use this for every change to a configuration file: without the step of the clock, a reload
  // soon after could still work from the cached text.
  void write(const std::string& name, const std::string& text) {
    replace_file(dir + "/" + name, text);
    clock.advance(16);  // the configuration cache looks again
  }
  static int count(memstat_kind k) { return memstat[k]; }
};

// The starting counts come from SetUp's files: two rules, one user, two groups. If the replaced
// tables stayed counted, the reload would show five rules and three users instead of three and
// two.
TEST_F(ReloadTest, SuccessInstallsTheNewTablesAndCountsOnlyThem) {
  EXPECT_EQ(rule_base_size(), 2u);
  EXPECT_EQ(count(MEMSTAT_GWR), 2);
  EXPECT_EQ(count(MEMSTAT_GWU), 1);
  EXPECT_EQ(count(MEMSTAT_GWG), 2);

  LogCapture log;
  write("gwpasswd", "alice:xxxxxxxxxxxxx:100:200:Alice:\nbob:xxxxxxxxxxxxx:101:200::\n");
  write("gateway.cf", std::string(kRules) + "<> 0.0.0.0 allow 0.0.0.0 (smtp noauth)\n");
  EXPECT_STREQ(rule_reload(false), "OK");
  EXPECT_EQ(log.texts(), (strings{"109 re-reading gwpasswd configuration file",
                                  "104 re-read of new config file successful (gateway.cf)"}));
  EXPECT_EQ(rule_base_size(), 3u);
  EXPECT_EQ(count(MEMSTAT_GWR), 3) << "the counters count the tables in force";
  EXPECT_EQ(count(MEMSTAT_GWU), 2);
  EXPECT_NE(gwu_find("bob"), nullptr);
}

TEST_F(ReloadTest, ErrorsKeepTheOldTables) {
  // All counters are copied, not just those for rules and users, so that anything left over from
  // the half-built tables shows up at the end.
  const std::vector<int> before(memstat, memstat + MEMSTAT_KINDS);
  LogCapture log;
  // This file is valid by itself. The error is in gateway.cf alone, and it must still undo the
  // user table: alice returns and bob goes.
  write("gwpasswd", "bob:xxxxxxxxxxxxx:101:200::\n");
  write("gateway.cf", "allow allow\n");
  EXPECT_STREQ(rule_reload(false), "NO");
  // Fatal on purpose, since front() and back() below need a log that is not empty.
  ASSERT_GE(log.texts().size(), 3u) << log.dump();
  EXPECT_EQ(log.texts().front(), "109 re-reading gwpasswd configuration file");
  EXPECT_EQ(log.count("309 Warning in config file (line 1: parse error"), 1u);
  EXPECT_EQ(log.texts().back(), "405 re-read of gateway.cf failed; using previous config file");
  EXPECT_EQ(rule_base_size(), 2u);
  EXPECT_NE(gwu_find("alice"), nullptr) << "the old users are back";
  EXPECT_EQ(gwu_find("bob"), nullptr);
  EXPECT_EQ(std::vector<int>(memstat, memstat + MEMSTAT_KINDS), before);
}

// Without "sarnex.ignore_parse_errors" the daemon ends: rule_reload says
// so by its result, after the 702 message and with the old tables back.
TEST_F(ReloadTest, ErrorsWithoutLeaveToIgnoreThemEndTheDaemon) {
  write("config.cf", "");
  reload_read_settings();
  LogCapture log;
  write("gateway.cf", "allow allow\n");
  // Null is a third result beside "OK" and "NO", so a caller has to test for it before comparing
  // the text.
  EXPECT_EQ(rule_reload(false), nullptr);
  EXPECT_EQ(log.texts().back(), "702 Quitting because of config errors (gateway.cf)");
  EXPECT_EQ(log.count("405 "), 0u);
  EXPECT_EQ(rule_base_size(), 2u);
}

TEST_F(ReloadTest, MissingRuleFileIsAnEmptyRuleBase) {
  LogCapture log;
  // Unlike a broken file, a missing one does not keep the old rules: the result is "OK" and the
  // two rules loaded by SetUp are gone.
  retire_file(dir + "/gateway.cf");
  EXPECT_STREQ(rule_reload(false), "OK");
  EXPECT_EQ(log.count("403 Can't read config file " + dir + "/gateway.cf"), 1u);
  EXPECT_EQ(rule_base_size(), 0u);
  EXPECT_EQ(count(MEMSTAT_GWR), 0);
}

TEST_F(ReloadTest, ConnectionsLoseTheirRulesAndTransientUsersStay) {
  // Taken before the lookups, because the candidate lists they return are counted under the same
  // kind.
  const int base_lists = count(MEMSTAT_GWR_LIST);  // the rule base's own
  query_endpoint from{0x0a000005, 0, 0, 0, "client.example"};
  query_endpoint to{0xc6336409, 0, 0, 0, "server.example"};
  gwr_list* candidates = rule_lookup(from, to, "ftp");
  ASSERT_NE(candidates, nullptr);
  LogCapture log;
  // The connection takes over the candidate list: the test never releases it, and the reload has
  // to bring the list count back to the base. The rule is recorded as given, even though it is a
  // deny rule.
  connection_add("ftp", "client.example", "server.example", 67174400, true, nullptr, candidates,
                 candidates->rule, "");
  EXPECT_EQ(log.texts(),
            strings{"105 ftp[67174400]: connection for client.example to server.example [rule id 7]"});
  candidates = rule_lookup(from, to, "dns");
  ASSERT_NE(candidates, nullptr);
  connection_add("dns", "client.example", "server.example", 67174401, true, nullptr, candidates,
                 candidates->rule, " [no auth required]");
  EXPECT_EQ(
      log.texts().back(),
      "105 dns[67174401]: connection for client.example to server.example [rule line 1] [no auth required]");
  // Carol is in no gwpasswd file, so a reload that only read the files would lose her. Her group,
  // web, is in gwgroup and lets her be carried over.
  transient_user_set("carol", "web");
  ASSERT_NE(gwu_find("carol"), nullptr);

  EXPECT_STREQ(rule_reload(false), "OK");
  for (uint32_t id : {67174400u, 67174401u}) {
    const sarnex_conn* c = connection_find(id);
    ASSERT_NE(c, nullptr) << "the connection stays";
    // Both pointers lead to rules of the replaced tables, so they must be cleared while the
    // connection itself lives on.
    EXPECT_EQ(c->candidates, nullptr);
    EXPECT_EQ(c->chosen, nullptr);
  }
  EXPECT_EQ(count(MEMSTAT_GWR_LIST), base_lists) << "no connection's list is counted";
  EXPECT_NE(gwu_find("carol"), nullptr) << "a transient user whose group is still there";
}

TEST_F(ReloadTest, DumpTriggerWritesTheRuleBase) {
  const std::string trigger = std::string(paths_log_dir()) + "/sarnex.dump";
  const std::string dat = std::string(paths_log_dir()) + "/sarnex.dat";
  // A dump left by an earlier run would make the check without a trigger fail.
  unlink(dat.c_str());
  dump_check();
  EXPECT_NE(access(dat.c_str(), F_OK), 0) << "no trigger, no dump";
  write_file(trigger, "");
  dump_check();
  // The trigger is used up by the dump, so one trigger file gives one dump.
  EXPECT_NE(access(trigger.c_str(), F_OK), 0);
  FILE* f = fopen(dat.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char first[256] = {};
  ASSERT_NE(fgets(first, sizeof first, f), nullptr);
  fclose(f);
  // Only the fixed start of the header, 13 characters up to the second opening bracket, is
  // compared; what follows is left open.
  EXPECT_EQ(std::string(first).substr(0, 13), "gwfile (01) (") << first;
}

}  // namespace
