// The daemon's housekeeping with its own policy and control-port records,
// driven through the select loop in the test process with an injected
// clock and a fake proxy: the 60-second re-check of time-restricted
// connections (and the KILL it has the proxy do), and the 10-second tick
// that drops what the proxy no longer reports.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sarnex/conntab.h"
#include "sarnex/csvr_client.h"
#include "sarnex/daemon.h"
#include "sarnex/fddesc.h"
#include "tests/sarnex/decide_fixture.h"
#include "tests/support/fake_csvr.h"

namespace {

// Sunday 01:59:00 UTC.
constexpr time_t kBeforeTwo = kDecideSunday + 740;

class Housekeeping : public DecideTables {
 protected:
  void SetUp() override {
    DecideTables::SetUp();
    csvr_reset();
    conntab_set_proxy_ops(csvr_conntab_ops());
    load_people();
    rules(
        "<> 10.1.2.3 allow 10.9.0.1 [00:00-02:00] (ntp noauth)\n"
        "<> 10.1.2.3 allow 10.9.0.1 (dns noauth)\n");
    clock_.set(kBeforeTwo);
    sarnex_loop_init(-1, -1);
  }
  void TearDown() override {
    conntab_reset();
    fddesc_reset();
    csvr_reset();
    DecideTables::TearDown();
  }

  static void pass() { sarnex_test_pass(); }
  static bool run_until(const std::function<bool()>& done) { return sarnex_run_until(done); }
  // To the next 10-second tick: the sweep that starts a second before it
  // runs to its end, then the tick.
  void tick() {
    clock_.advance(9);
    pass();
    ASSERT_TRUE(run_until([] { return !list_sweep_running(); }));
    clock_.advance(1);
    pass();
  }
  static std::string V(const char* service, uint32_t id) {
    return std::string("V") + service + " 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + std::to_string(id);
  }
};

TEST_F(Housekeeping, ExpiredRestrictionIsKilledAtTheRecheckAndUnreportedIdsAtTheTick) {
  FakeControlServer proxy;
  const uint32_t ntp = proxy.id(1), dns = proxy.id(2);
  ASSERT_EQ(ask(V("ntp", ntp)), "VOK ntp noauth .nocache .v300");
  ASSERT_EQ(ask(V("dns", dns)), "VOK dns noauth .v300");
  proxy.set_live({ntp, dns});

  // Up to 02:00:50 the re-check (every 60 seconds) finds the restriction
  // holding, and the proxy reports both connections at every tick.
  LogCapture log;
  for (int i = 0; i < 11; ++i) tick();
  EXPECT_EQ(connection_count(), 2u);
  EXPECT_TRUE(log.texts().empty()) << log.dump();

  // 02:01:00: the re-check runs and has the proxy kill the connection.
  tick();
  EXPECT_EQ(
      log.texts(),
      (strings{
          "112 ntp[" + std::to_string(ntp) + "]: rule expired, re-scanning rules",
          "201 ntp[" + std::to_string(ntp) +
              "]: access denied for pc.corp to ns.corp (connection terminated on reauthorize -- no valid "
              "rules)",
          "103 ntp[" + std::to_string(ntp) + "]: closing connection"}));
  ASSERT_TRUE(run_until([&] { return proxy.lines().back() != "LIST"; }));
  EXPECT_EQ(proxy.lines().back(), "KILL " + std::to_string(ntp));
  EXPECT_EQ(connection_count(), 1u);

  // The proxy stops reporting the other one: the tick after the next
  // sweep drops it.
  proxy.set_live({});
  log.clear();
  tick();
  EXPECT_EQ(log.texts(), strings{"103 dns[" + std::to_string(dns) + "]: closing connection"});
  EXPECT_EQ(connection_count(), 0u);
  EXPECT_EQ(ask("D"), "DEOF");
}

}  // namespace
