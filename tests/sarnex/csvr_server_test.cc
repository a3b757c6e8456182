// The daemon's control-port client against the system's own control server
// (runtime/ctl/csvr.h), served by its thread in the test process as a proxy
// serves it: LIST answers, KILL and KILLALL reach the connections' kill
// callbacks, RECONFIG moves the reconfigure generation on.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/conf/csvr_renew.h"
#include "runtime/ctl/csvr.h"
#include "sarnex/conntab.h"
#include "sarnex/csvr_client.h"
#include "sarnex/daemon.h"
#include "sarnex/fddesc.h"
#include "tests/sarnex/daemon_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace {

std::mutex killed_mu;
std::set<uint32_t> killed;

void on_kill(CSVR_INFO* block) {
  std::lock_guard<std::mutex> g(killed_mu);
  killed.insert(block->id);
}

size_t killed_count() {
  std::lock_guard<std::mutex> g(killed_mu);
  return killed.size();
}

class ControlServerTest : public DaemonTables {
 protected:
  FakeClock clock{1700000000};
  LogCapture log;
  CSVR_INFO blocks[3] = {};
  uint32_t ids[3] = {};

  void SetUp() override {
    sarnex_loop_init(-1, -1);
    for (int i = 0; i < 3; ++i) {
      blocks[i].kill = on_kill;
      ids[i] = csvr_register(&blocks[i]);
      ASSERT_NE(ids[i], 0u);
    }
  }
  void TearDown() override {
    for (auto& b : blocks) csvr_unregister(&b);
    DaemonTables::TearDown();
  }
  static void pass() { sarnex_test_pass(); }
  static bool run_until(const std::function<bool()>& done) { return sarnex_run_until(done); }
  static void add(uint32_t id) {
    connection_add("dns", "client.example", "server.example", id, false, nullptr, nullptr, nullptr, "");
  }
  void sweep() {
    clock.advance(9);
    pass();
    ASSERT_TRUE(run_until([] { return !list_sweep_running(); }));
    clock.advance(1);
    pass();
  }
};

TEST_F(ControlServerTest, ListKillReconfigAndKillall) {
  const uint16_t port = static_cast<uint16_t>(csvr_port());
  ASSERT_EQ(ids[0] >> 16, port);
  const uint32_t unknown = (static_cast<uint32_t>(port) << 16) | 0xfff0;
  for (uint32_t id : {ids[0], ids[1], ids[2], unknown}) add(id);
  sweep();
  sweep();  // the second sweep's answers decide
  EXPECT_EQ(connection_find(unknown), nullptr) << "the server does not know it";
  for (uint32_t id : ids) EXPECT_NE(connection_find(id), nullptr) << id;

  destroy_con(ids[0], CONN_KILL_BY_OPERATOR);
  ASSERT_TRUE(run_until([] { return killed_count() == 1 && fddesc_count() == 0; }));
  EXPECT_EQ(killed.count(ids[0]), 1u);

  const int generation = csvr_reconfigure_generation();
  csvr_reconfig_all();
  // The daemon keeps its RECONFIG connection until the proxy answered it.
  ASSERT_TRUE(
      run_until([&] { return csvr_reconfigure_generation() == generation + 1 && fddesc_count() == 0; }));

  csvrkillall(csvr_find(port));
  EXPECT_EQ(killed_count(), 3u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"103 dns[" + std::to_string(ids[0]) +
                                                  "]: closing connection (killed by operator)"})
      << "nothing from either side of the control port";
}

}  // namespace
