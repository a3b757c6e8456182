// The connection table: registering and updating, the opening and closing
// lines, the "D" listing with its cursor, the ids the proxies reported, and
// the shutdown's closing.
#include "sarnex/conntab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sarnex/csvr_client.h"
#include "tests/sarnex/daemon_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace {

using strings = std::vector<std::string>;

// Rules are opaque to the table: a test rule is any address, tagged by a
// number the test policy prints.
struct test_rule {
  int line;
};
int released_lists = 0;

const sarnex_policy* tagging_policy() {
  static sarnex_policy p = [] {
    sarnex_policy t = *sarnex_policy_standin();
    t.rule_tag = [](const gwr* r, char* out, size_t size) {
      snprintf(out, size, " [rule line %d]", reinterpret_cast<const test_rule*>(r)->line);
    };
    t.release_candidates = [](gwr_list** list) {
      ++released_lists;
      *list = nullptr;
    };
    return t;
  }();
  return &p;
}

class ConntabTest : public DaemonTables {
 protected:
  FakeClock clock{1700000000};
  LogCapture log;
  test_rule rule7{7};
  test_rule rule9{9};

  void SetUp() override {
    sarnex_policy_set(tagging_policy());
    released_lists = 0;
  }
  gwr* rule(test_rule& r) { return reinterpret_cast<gwr*>(&r); }
  gwr_list* list(test_rule& r) { return reinterpret_cast<gwr_list*>(&r); }

  static strings listing() {
    strings out;
    uint32_t cursor = 0;
    for (int i = 0; i < 1000; ++i) {
      char line[512];
      connection_list(&cursor, line, sizeof line);
      out.push_back(line);
      if (cursor == 0) break;
    }
    return out;
  }
};

TEST_F(ConntabTest, OpeningLineCarriesTheRuleTagAndReason) {
  connection_add("dns", "client.example", "server.example", 67174400, true, nullptr, list(rule7), rule(rule7),
                 " [no auth required]");
  connection_add("ftp", "client.example", "server.example", 3000000000u, true, nullptr, nullptr, nullptr,
                 " [pending user identification]");
  connection_add("telnet", "a", "b", 67174401, false, nullptr, nullptr, nullptr, "");
  EXPECT_EQ(
      log.texts(),
      (strings{"105 dns[67174400]: connection for client.example to server.example [rule line 7] [no auth "
               "required]",
               "105 ftp[3000000000]: connection for client.example to server.example [default rule] [pending "
               "user identification]"}));
  EXPECT_EQ(connection_count(), 3u);
}

TEST_F(ConntabTest, UpdateKeepsPlaceAndStart) {
  connection_add("dns", "a", "b", 67174400, false, "9:00-17:00", list(rule7), rule(rule7), "");
  clock.advance(10);
  connection_add("ftp", "c", "d", 67174401, false, nullptr, nullptr, nullptr, "");
  clock.advance(10);
  const sarnex_conn* c = connection_add("smtp", "e", "f", 67174400, true, nullptr, list(rule9), rule(rule9),
                                        " [no auth required]");
  EXPECT_EQ(c->service, "smtp");
  EXPECT_EQ(c->time, "") << "an absent time restriction clears it";
  EXPECT_TRUE(c->opening_logged);
  EXPECT_EQ(c->chosen, rule(rule9));
  EXPECT_EQ(released_lists, 1) << "the old candidate list went";
  EXPECT_EQ(listing(), (strings{"ftp c d 67174401 1700000010", "smtp e f 67174400 1700000000", "EOF"}));
}

TEST_F(ConntabTest, ClosingModes) {
  struct close_case {
    int mode;
    bool opening;
    strings logged;
  } cases[] = {
      {CONN_KILL_BY_OPERATOR, false, {"103 dns[67174400]: closing connection (killed by operator)"}},
      {CONN_KILL, true, {"103 dns[67174400]: closing connection"}},
      {CONN_KILL, false, {}},
      {CONN_REMOVE, true, {}},
      {CONN_CLOSE, true, {"103 dns[67174400]: closing connection"}},
      {CONN_CLOSE, false, {}},
  };
  for (const auto& c : cases) {
    connection_add("dns", "a", "b", 67174400, c.opening, nullptr, nullptr, nullptr, "");
    csvr_find(1025)->flags |= CSVR_FAILED;  // no proxy to reach
    log.clear();
    destroy_con(67174400, c.mode);
    EXPECT_EQ(connection_find(67174400), nullptr) << c.mode;
    EXPECT_EQ(log.texts(), c.logged) << c.mode << " " << c.opening;
  }
  log.clear();
  destroy_con(67174400, CONN_KILL_BY_OPERATOR);
  EXPECT_TRUE(log.texts().empty()) << "an unknown id: nothing";
}

TEST_F(ConntabTest, KillOfAnIdBelowTheFloorIsNeverSent) {
  connection_add("dns", "a", "b", 4096, false, nullptr, nullptr, nullptr, "");
  EXPECT_EQ(csvr_count(), 0u) << "no proxy is registered for such an id";
  destroy_con(4096, CONN_KILL);
  EXPECT_EQ(log.texts(), strings{"401 Internal error: destroy_con trying to kill pid 4096"});
}

TEST_F(ConntabTest, ProxyRecordNamedAfterItsFirstService) {
  connection_add("dns", "a", "b", (40000u << 16) | 1, false, nullptr, nullptr, nullptr, "");
  connection_add("ftp", "a", "b", (40000u << 16) | 2, false, nullptr, nullptr, nullptr, "");
  connection_add("ftp", "a", "b", (1024u << 16) | 1, false, nullptr, nullptr, nullptr, "");
  ASSERT_NE(csvr_find(40000), nullptr);
  EXPECT_EQ(csvr_find(40000)->name, "dns");
  ASSERT_NE(csvr_find(1024), nullptr) << "a port of 1024 is a proxy too";
  EXPECT_EQ(csvr_count(), 2u);
}

TEST_F(ConntabTest, ActiveIdsAndTheListing) {
  connection_add("dns", "a", "b", 67174400, true, nullptr, nullptr, nullptr, "");
  connection_add("ftp", "c", "d", 67174401, false, nullptr, nullptr, nullptr, "");
  connection_add("smtp", "e", "f", 67174402, true, nullptr, nullptr, nullptr, "");
  EXPECT_EQ(active_conn(67174400), 1) << "a new connection counts as reported";
  EXPECT_EQ(active_conn(67108863), 0);
  EXPECT_EQ(log.count("301 Internal warning: active_conn called for id 67108863"), 1u);
  log.clear();

  // A connection registered since the last sweep counts as reported by the
  // next one: the first sweep keeps all three.
  active_ids_swap();
  EXPECT_EQ(active_conn(67174400), 1);
  // A sweep that heard only of the ftp connection.
  active_ids_report(67174401);
  active_ids_swap();
  EXPECT_EQ(active_conn(67174400), 0);
  EXPECT_EQ(listing(), (strings{"ftp c d 67174401 1700000000", "EOF"}));
  EXPECT_EQ(log.texts(),
            (strings{"103 smtp[67174402]: closing connection", "103 dns[67174400]: closing connection"}));
  EXPECT_EQ(connection_count(), 1u);

  active_ids_swap();  // the next sweep heard of nothing
  log.clear();
  connection_drop_inactive();
  EXPECT_EQ(connection_count(), 0u);
  EXPECT_TRUE(log.texts().empty()) << "its opening was never logged";
}

TEST_F(ConntabTest, ListingCursorSurvivesChangesBetweenLines) {
  for (uint32_t i = 0; i < 4; ++i)
    connection_add("dns", "a", "b", 67174400 + i, false, nullptr, nullptr, nullptr, "");
  uint32_t cursor = 0;
  char line[256];
  connection_list(&cursor, line, sizeof line);
  EXPECT_EQ(std::string(line), "dns a b 67174403 1700000000");
  destroy_con(67174402, CONN_REMOVE);
  connection_add("dns", "a", "b", 67174500, false, nullptr, nullptr, nullptr, "");  // newer: not listed now
  connection_list(&cursor, line, sizeof line);
  EXPECT_EQ(std::string(line), "dns a b 67174401 1700000000");
  connection_list(&cursor, line, sizeof line);
  EXPECT_EQ(std::string(line), "dns a b 67174400 1700000000");
  connection_list(&cursor, line, sizeof line);
  EXPECT_EQ(std::string(line), "EOF");
  EXPECT_EQ(cursor, 0u);
}

TEST_F(ConntabTest, ClearingActiveIdsDropsEverythingAtTheNextTick) {
  connection_add("dns", "a", "b", 67174400, true, nullptr, nullptr, nullptr, "");
  active_ids_clear();
  log.clear();
  connection_drop_inactive();
  EXPECT_EQ(connection_count(), 0u);
  EXPECT_EQ(log.texts(), strings{"103 dns[67174400]: closing connection"});
}

TEST_F(ConntabTest, ShutdownClosesEveryConnectionAsKilledByTheOperator) {
  connection_add("dns", "a", "b", 67174400, false, nullptr, list(rule7), rule(rule7), "");
  connection_add("ftp", "a", "b", 3000000000u, true, nullptr, nullptr, nullptr, "");
  log.clear();
  connection_close_all();
  EXPECT_EQ(connection_count(), 0u);
  EXPECT_EQ(log.texts(), (strings{"103 ftp[3000000000]: closing connection (killed by operator)",
                                  "103 dns[67174400]: closing connection (killed by operator)"}));
  EXPECT_EQ(released_lists, 1);
}

TEST_F(ConntabTest, ReloadDropsCandidatesButKeepsConnections) {
  connection_add("dns", "a", "b", 67174400, false, nullptr, list(rule7), rule(rule7), "");
  connection_add("ftp", "a", "b", 67174401, false, nullptr, nullptr, nullptr, "");
  connection_drop_candidates();
  EXPECT_EQ(released_lists, 1);
  ASSERT_NE(connection_find(67174400), nullptr);
  EXPECT_EQ(connection_find(67174400)->candidates, nullptr);
  EXPECT_EQ(connection_find(67174400)->chosen, nullptr);
  EXPECT_EQ(connection_count(), 2u);
}

TEST_F(ConntabTest, RecheckVisitsExpiredTimeRestrictionsOnly) {
  static std::vector<uint32_t> checked;
  checked.clear();
  connection_add("dns", "a", "b", 67174400, false, "bogus time text", nullptr, nullptr, "");
  connection_add("ftp", "a", "b", 67174401, false, nullptr, nullptr, nullptr, "");
  connection_recheck_expired([](sarnex_conn* c) {
    checked.push_back(c->id);
    destroy_con(c->id, CONN_REMOVE);
  });
  EXPECT_EQ(checked, std::vector<uint32_t>{67174400}) << "a malformed restriction does not hold";
  EXPECT_EQ(connection_count(), 1u);
}

}  // namespace
