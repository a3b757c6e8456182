// The connection table: registration and the proxies' control-port
// records, the "D" listing, ids the proxies no longer report, kills by the
// operator ("S"), the 60-second re-check of time-restricted connections,
// and the shutdown's closing lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sarnex/decide_fixture.h"

namespace {

constexpr uint32_t kPort1024 = 1024u << 16;  // ids of the proxy on control port 1024
constexpr uint32_t kPort1030 = 1030u << 16;

std::string V(const char* service, uint32_t id, const char* flag = "") {
  return std::string("V") + service + " 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + std::to_string(id) + flag;
}

// Every line of a "D" listing, "EOF" included.
strings listing() {
  strings out;
  uint32_t cursor = 0;
  char line[SARNEX_RESULT_SIZE];
  for (int i = 0; i < 1000; ++i) {
    connection_list(&cursor, line, sizeof line);
    out.push_back(line);
    if (cursor == 0) break;
  }
  return out;
}

class ConnectionTable : public DecideTables {
 protected:
  void SetUp() override {
    DecideTables::SetUp();
    load_people();
    rules(
        "<> 10.1.2.3 allow 10.9.0.1 (dns noauth)\n"
        "<> 10.1.2.3 allow 10.9.0.1 [00:00-02:00] (ntp noauth)\n"
        "<> 10.1.2.3 allow 10.9.0.1 [00:00-02:00] (ftp noauth)\n"
        "<> 10.1.0.0&16 allow 10.9.0.1 (ftp noauth)\n"
        "<> 10.1.2.3 allow 10.9.0.1 [00:00-02:00] (smtp noauth group=[staff])\n"
        "<> 10.1.0.0&16 allow 10.9.0.1 (smtp noauth user=[alice])\n");
  }
};

TEST_F(ConnectionTable, ListingNewestFirstAndProxyRecords) {
  ask(V("dns", kPort1024 | 1));
  clock_.advance(5);
  ask(V("dns", kPort1030 | 7, " 1"));
  EXPECT_EQ(listing(), (strings{"dns pc.corp ns.corp 67502087 1000000005",
                                "dns pc.corp ns.corp 67108865 1000000000", "EOF"}));
  // Each new connection told its proxy's record; the service names a new
  // record.
  EXPECT_EQ(proxy_record::get().events,
            (strings{"registered 1024 dns 67108865", "registered 1030 dns 67502087"}));
  // An update of a known id is no new registration.
  ask(V("dns", kPort1024 | 1));
  EXPECT_EQ(proxy_record::get().events.size(), 2u);
  EXPECT_EQ(connection_count(), 2u);
}

TEST_F(ConnectionTable, ListingContinuesFromItsCursor) {
  for (uint32_t seq = 1; seq <= 5; ++seq) ask(V("dns", kPort1024 | seq, " 1"));
  uint32_t cursor = 0;
  char line[SARNEX_RESULT_SIZE];
  connection_list(&cursor, line, sizeof line);
  EXPECT_STREQ(line, "dns pc.corp ns.corp 67108869 1000000000");
  // Connections that go between two steps of a listing are not listed;
  // the listing goes on below the cursor.
  destroy_con(kPort1024 | 4, CONN_REMOVE);
  destroy_con(kPort1024 | 5, CONN_REMOVE);
  connection_list(&cursor, line, sizeof line);
  EXPECT_STREQ(line, "dns pc.corp ns.corp 67108867 1000000000");
  EXPECT_NE(cursor, 0u);
}

TEST_F(ConnectionTable, UnreportedIdsDisappear) {
  ask(V("dns", kPort1024 | 1));        // opening logged
  ask(V("dns", kPort1024 | 2, " 1"));  // not logged
  ask(V("dns", kPort1030 | 3));
  // A connection registered during a sweep counts as reported by it.
  active_ids_swap();
  connection_drop_inactive();
  EXPECT_EQ(connection_count(), 3u);
  // The next sweep heard only of the last one.
  active_ids_report(kPort1030 | 3);
  active_ids_swap();
  LogCapture log;
  connection_drop_inactive();
  EXPECT_EQ(log.texts(), strings{"103 dns[67108865]: closing connection"});
  EXPECT_EQ(listing(), (strings{"dns pc.corp ns.corp 67502083 1000000000", "EOF"}));
  EXPECT_EQ(connection_count(), 1u);

  // Nobody reported anything: the listing closes what it meets.
  ask(V("dns", kPort1024 | 4));
  active_ids_clear();
  log.clear();
  EXPECT_EQ(listing(), strings{"EOF"});
  EXPECT_EQ(log.texts(),
            (strings{"103 dns[67108868]: closing connection", "103 dns[67502083]: closing connection"}));
  EXPECT_EQ(connection_count(), 0u);
}

TEST_F(ConnectionTable, UpdateKeepsPlaceAndStart) {
  ask(V("ntp", kPort1024 | 1));
  clock_.advance(10);
  ask(V("dns", kPort1024 | 2, " 1"));
  clock_.advance(10);
  // The first id asked again for another call: its texts, restriction and
  // rules are the new call's; its place and start are its own.
  ASSERT_EQ(ask("Vdns 10.1.2.3 pc2.corp 10.9.0.1 ns2.corp " + std::to_string(kPort1024 | 1) + " 1"),
            "VOK dns noauth .v300");
  const sarnex_conn* c = connection_find(kPort1024 | 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->time, "") << "an absent time restriction clears it";
  EXPECT_EQ(c->chosen->number, 1);
  EXPECT_TRUE(c->opening_logged) << "logged once, it stays logged";
  EXPECT_EQ(listing(), (strings{"dns pc.corp ns.corp 67108866 1000000010",
                                "dns pc2.corp ns2.corp 67108865 1000000000", "EOF"}));
  // The old candidate list was released: the fixture's record counters are
  // back at zero once the table is emptied.
}

TEST_F(ConnectionTable, ClosingModes) {
  struct close_case {
    int mode;
    bool opening;
    strings logged;
    strings told;  // what the proxy's record heard besides the registration
  } cases[] = {
      {CONN_KILL_BY_OPERATOR,
       false,
       {"103 dns[67108865]: closing connection (killed by operator)"},
       {"kill 1024 67108865"}},
      {CONN_KILL, true, {"103 dns[67108865]: closing connection"}, {"kill 1024 67108865"}},
      {CONN_KILL, false, {}, {"kill 1024 67108865"}},
      {CONN_REMOVE, true, {}, {}},
      {CONN_CLOSE, true, {"103 dns[67108865]: closing connection"}, {}},
      {CONN_CLOSE, false, {}, {}},
  };
  for (const auto& c : cases) {
    ask(V("dns", kPort1024 | 1, c.opening ? "" : " 1"));
    proxy_record::get().events.clear();
    LogCapture log;
    destroy_con(kPort1024 | 1, c.mode);
    EXPECT_EQ(connection_find(kPort1024 | 1), nullptr) << c.mode;
    EXPECT_EQ(log.texts(), c.logged) << c.mode << " " << c.opening;
    EXPECT_EQ(proxy_record::get().events, c.told) << c.mode << " " << c.opening;
  }
}

TEST_F(ConnectionTable, OperatorKills) {
  ask(V("dns", kPort1024 | 1, " 1"));
  LogCapture log;
  // "S" with an id the table does not know: nothing is sent or logged.
  destroy_con(kPort1024 | 9, CONN_KILL_BY_OPERATOR);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(proxy_record::get().events.size(), 1u);

  destroy_con(kPort1024 | 1, CONN_KILL_BY_OPERATOR);
  EXPECT_EQ(log.texts(), strings{"103 dns[67108865]: closing connection (killed by operator)"});
  EXPECT_EQ(proxy_record::get().events.back(), "kill 1024 67108865");
  EXPECT_EQ(connection_count(), 0u);

  // Registering the id again tells the proxy's record (which cancels the
  // kill still queued there).
  ask(V("dns", kPort1024 | 1, " 1"));
  EXPECT_EQ(proxy_record::get().events.back(), "registered 1024 dns 67108865");

  // A kill for a proxy without a record still removes the connection.
  proxy_record::get().has_records = false;
  destroy_con(kPort1024 | 1, CONN_KILL);
  EXPECT_EQ(connection_count(), 0u);
}

TEST_F(ConnectionTable, SmallIdsAreNeverSentToAProxy) {
  connection_add("dns", "pc.corp", "ns.corp", 5, true, nullptr, nullptr, nullptr, "");
  EXPECT_TRUE(proxy_record::get().events.empty());
  LogCapture log;
  EXPECT_EQ(active_conn(5), 0);
  destroy_con(5, CONN_KILL);
  EXPECT_EQ(log.texts(), (strings{"301 Internal warning: active_conn called for id 5",
                                  "401 Internal error: destroy_con trying to kill pid 5",
                                  "103 dns[5]: closing connection"}));
  EXPECT_TRUE(proxy_record::get().events.empty());
}

TEST_F(ConnectionTable, ExpiredRestrictionWithoutOtherRuleKillsTheConnection) {
  ask(V("ntp", kPort1024 | 1));
  ASSERT_NE(connection_find(kPort1024 | 1), nullptr);
  EXPECT_EQ(connection_find(kPort1024 | 1)->time, "00:00-02:00");
  LogCapture log;
  // Still inside: the re-check has nothing to do.
  clock_.set(kDecideSunday + 60);
  connection_recheck_expired(connection_recheck);
  EXPECT_TRUE(log.texts().empty());
  // 02:00:01: the restriction ran out.
  clock_.set(kDecideSunday + 13 * 60 + 21);
  connection_recheck_expired(connection_recheck);
  EXPECT_EQ(log.texts(),
            (strings{"112 ntp[67108865]: rule expired, re-scanning rules",
                     "201 ntp[67108865]: access denied for pc.corp to ns.corp (connection terminated on "
                     "reauthorize -- no valid rules)",
                     "103 ntp[67108865]: closing connection"}));
  EXPECT_EQ(proxy_record::get().events.back(), "kill 1024 67108865");
  EXPECT_EQ(connection_count(), 0u);
}

TEST_F(ConnectionTable, ExpiredRestrictionFallsBackOnAnotherRule) {
  ask(V("ftp", kPort1024 | 1));
  EXPECT_EQ(connection_find(kPort1024 | 1)->chosen->number, 3);
  clock_.set(kDecideSunday + 13 * 60 + 21);
  LogCapture log;
  connection_recheck_expired(connection_recheck);
  EXPECT_EQ(log.texts(), (strings{"112 ftp[67108865]: rule expired, re-scanning rules",
                                  "105 ftp[67108865]: connection for pc.corp to ns.corp [rule line 4]"}));
  const sarnex_conn* c = connection_find(kPort1024 | 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->chosen->number, 4);
  EXPECT_EQ(c->time, "");
  EXPECT_EQ(proxy_record::get().events.size(), 1u);
}

TEST_F(ConnectionTable, ExpiredUserRuleReauthorizesTheUser) {
  ask(V("smtp", kPort1024 | 1));
  ask(V("smtp", kPort1024 | 2));
  ask("Aalice " + std::to_string(kPort1024 | 1));
  ask("Abob " + std::to_string(kPort1024 | 2));
  EXPECT_EQ(connection_find(kPort1024 | 1)->time, "00:00-02:00");
  clock_.set(kDecideSunday + 13 * 60 + 21);
  LogCapture log;
  connection_recheck_expired(connection_recheck);
  // alice is named on the broader rule, which does not admit bob: his
  // group rule decides, and no longer holds.
  EXPECT_EQ(log.texts(), (strings{"112 smtp[67108866]: rule expired, re-scanning rules",
                                  "201 smtp[67108866]: access denied for pc.corp to ns.corp [rule line 5] "
                                  "[rule not applicable at this "
                                  "time]",
                                  "103 smtp[67108866]: closing connection",
                                  "112 smtp[67108865]: rule expired, re-scanning rules",
                                  "105 smtp[67108865]: connection for pc.corp to ns.corp [rule line 6]"}));
  EXPECT_EQ(connection_count(), 1u);
  EXPECT_EQ(connection_find(kPort1024 | 1)->chosen->number, 6);
}

TEST_F(ConnectionTable, ReloadedConnectionIsKilledAtItsRecheck) {
  ask(V("ntp", kPort1024 | 1, " 1"));
  connection_drop_candidates();
  clock_.set(kDecideSunday + 13 * 60 + 21);
  LogCapture log;
  connection_recheck_expired(connection_recheck);
  EXPECT_EQ(log.texts(), strings{"112 ntp[67108865]: rule expired, re-scanning rules"});
  EXPECT_EQ(proxy_record::get().events.back(), "kill 1024 67108865");
  EXPECT_EQ(connection_count(), 0u);
}

TEST_F(ConnectionTable, ShutdownClosesEveryConnection) {
  ask(V("dns", kPort1024 | 1, " 1"));
  ask(V("ftp", kPort1030 | 2, " 1"));
  connection_add("dns", "pc.corp", "ns.corp", 7, false, nullptr, nullptr, nullptr, "");
  LogCapture log;
  connection_close_all();
  EXPECT_EQ(log.texts(), (strings{"401 Internal error: destroy_con trying to kill pid 7",
                                  "103 dns[7]: closing connection (killed by operator)",
                                  "103 ftp[67502082]: closing connection (killed by operator)",
                                  "103 dns[67108865]: closing connection (killed by operator)"}));
  EXPECT_EQ(connection_count(), 0u);
  // The proxies hear of it through KILLALL, not one KILL each.
  EXPECT_EQ(proxy_record::get().events.size(), 2u);
}

}  // namespace
