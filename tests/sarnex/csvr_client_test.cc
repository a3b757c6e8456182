// The control-port client against fake proxies' control ports, driven
// through the select loop in the test process with an injected clock: the
// LIST sweep and what it drops, KILL queues, RECONFIG and KILLALL, and the
// bounds on every connect and wait.
#include "sarnex/csvr_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sarnex/conntab.h"
#include "sarnex/daemon.h"
#include "sarnex/fddesc.h"
#include "tests/sarnex/daemon_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_csvr.h"
#include "tests/support/log_capture.h"
#include "tests/support/pattern.h"

namespace {

using strings = std::vector<std::string>;

// The base constructor empties the tables before these members are built. The clock starts on a
// multiple of ten and a tick falls every ten seconds, so to_sweep() takes it to 1700000009, where
// a sweep starts, and a further advance(1) and pass() reach the tick at 1700000010, which drops
// the connections that count as gone.
class ControlPortTest : public DaemonTables {
 protected:
  FakeClock clock{1700000000};
  LogCapture log;

  void SetUp() override { sarnex_loop_init(-1, -1); }

  static void pass() { sarnex_test_pass(); }
  static bool run_until(const std::function<bool()>& done) { return sarnex_run_until(done); }
  // Registering an id also makes the control-port record of its proxy, which csvr_find() and the
  // sweep go by. With log_opening false a later drop of the connection is not logged either, so
  // such tests can expect an empty log.
  static void add(uint32_t id, bool log_opening = false) {
    connection_add("dns", "client.example", "server.example", id, log_opening, nullptr, nullptr, nullptr, "");
  }
  // Moves the clock to just before the next tick, where a sweep starts.
  void to_sweep() {
    // Nine seconds lead to the sweep only when the clock stands at a tick, so a test that has
    // swept once advances by 1 and makes a pass before it calls this again.
    clock.advance(9);
    pass();
  }
  // Cursor 0 starts the walk, and a cursor of 0 on return ends it, with "EOF" as the last line.
  // The bound of 100 keeps a cursor that does not come back to 0 from hanging the test.
  static strings listing() {
    strings out;
    uint32_t cursor = 0;
    for (int i = 0; i < 100; ++i) {
      char line[256];
      connection_list(&cursor, line, sizeof line);
      out.push_back(line);
      if (cursor == 0) break;
    }
    return out;
  }
  // The last field is the start time, so this text fits only connections added before the test
  // moves the clock.
  static std::string line_of(uint32_t id) {
    return "dns client.example server.example " + std::to_string(id) + " 1700000000";
  }
};

TEST_F(ControlPortTest, SweepAsksEveryProxyAndDropsWhatNobodyReported) {
  FakeControlServer a, b;
  add(a.id(1));
  add(a.id(2));
  add(b.id(1));
  a.set_live({a.id(1), a.id(7)});
  b.set_live({b.id(1)});
  to_sweep();
  EXPECT_TRUE(list_sweep_running());
  ASSERT_TRUE(run_until([] { return !list_sweep_running(); }));
  EXPECT_EQ(a.lines(), strings{"LIST"});
  EXPECT_EQ(b.lines(), strings{"LIST"});
  EXPECT_EQ(active_conn(a.id(1)), 1);
  EXPECT_EQ(active_conn(a.id(7)), 1) << "whatever a proxy reports counts";
  EXPECT_EQ(active_conn(b.id(1)), 1);
  EXPECT_EQ(active_conn(a.id(2)), 1) << "registered since the last sweep: kept until the next";
  EXPECT_EQ(fddesc_count(), 0u) << "every LIST client closed";
  clock.advance(1);
  pass();
  EXPECT_EQ(connection_count(), 3u);

  // The next sweep asks both again, each on a new connection; its tick
  // drops the connection nobody reported.
  to_sweep();
  ASSERT_TRUE(run_until([] { return !list_sweep_running(); }));
  EXPECT_EQ(a.lines(), (strings{"LIST", "LIST"}));
  EXPECT_EQ(b.lines(), (strings{"LIST", "LIST"}));
  EXPECT_EQ(a.connections(), 2u);
  EXPECT_EQ(active_conn(a.id(2)), 0);
  clock.advance(1);
  pass();
  EXPECT_EQ(connection_count(), 2u);
  // The newest connection is listed first, and b.id(1) was added after a.id(1).
  EXPECT_EQ(listing(), (strings{line_of(b.id(1)), line_of(a.id(1)), "EOF"}));
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(ControlPortTest, ListAnswerInTwoPiecesIsReadToItsNewline) {
  FakeControlServer a;
  a.set_split_list(true);
  std::vector<uint32_t> live;
  for (uint16_t i = 1; i <= 50; ++i) live.push_back(a.id(i));
  a.set_live(live);
  // One registered id is enough to make the proxy known to the sweep.
  add(a.id(50));
  to_sweep();
  ASSERT_TRUE(run_until([] { return !list_sweep_running(); }));
  EXPECT_EQ(active_conn(a.id(1)), 1);
  // Id 49 was not registered here, so its 1 must come from the far end of the answer; id 50 is
  // registered and would be kept until the next sweep even if it went unreported.
  EXPECT_EQ(active_conn(a.id(49)), 1);
  EXPECT_EQ(active_conn(a.id(50)), 1);
  EXPECT_EQ(active_conn(a.id(51)), 0);
}

TEST_F(ControlPortTest, RefusingProxyIsMarkedFailedAndForgottenOnceUnused) {
  FakeControlServer a, b;
  add(a.id(1));
  add(b.id(1));
  b.set_live({b.id(1)});
  // Stopped after the registrations, so the proxy's record exists and the connect for LIST is
  // refused.
  a.stop();
  to_sweep();
  ASSERT_TRUE(run_until([] { return !list_sweep_running(); }));
  EXPECT_EQ(b.lines(), strings{"LIST"});
  ASSERT_NE(csvr_find(a.port()), nullptr);
  EXPECT_TRUE(csvr_find(a.port())->flags & CSVR_FAILED);
  clock.advance(1);
  pass();
  to_sweep();
  EXPECT_EQ(csvr_find(a.port()), nullptr) << "removed at the start of the next sweep";
  ASSERT_NE(csvr_find(b.port()), nullptr);
  ASSERT_TRUE(run_until([] { return !list_sweep_running(); }));
  EXPECT_EQ(active_conn(a.id(1)), 0) << "its connections count as gone";
  clock.advance(1);
  pass();
  EXPECT_EQ(listing(), (strings{line_of(b.id(1)), "EOF"}));
}

TEST_F(ControlPortTest, WithNoProxyKnownEveryConnectionGoesAtTheNextTick) {
  add(67174400, true);
  add(67174401, true);
  // Registering made a record for port 1025 (67174400 is 1025 * 65536). Without it the sweep has
  // nobody to ask and is over in the pass that started it, counted as 1 second. The log is cleared
  // because both openings were logged.
  csvr_reset();
  log.clear();
  to_sweep();
  EXPECT_FALSE(list_sweep_running());
  EXPECT_EQ(list_sweep_duration(), 1);
  clock.advance(1);
  pass();
  EXPECT_EQ(connection_count(), 0u);
  // The drops run from the newest connection, and they are logged because the openings were.
  EXPECT_EQ(log.texts(),
            (strings{"103 dns[67174401]: closing connection", "103 dns[67174400]: closing connection"}));
}

TEST_F(ControlPortTest, SilentProxyTimesOutAndTheSweepGoesOn) {
  FakeControlServer a, b;
  add(b.id(1));
  add(a.id(1));  // a is the newest proxy: asked first
  a.set_silent(true);
  b.set_live({b.id(1)});
  to_sweep();
  ASSERT_TRUE(run_until([&] { return a.commands().size() == 1; }));
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_TRUE(b.lines().empty()) << "one proxy at a time";
  // The sweep began at 1700000009, so its deadline is 1700000029. The clock now reads 1700000030,
  // hence "1 secs past timeout" and a sweep of 21 seconds.
  clock.advance(21);  // past the 20-second deadline, at a tick
  pass();
  ASSERT_EQ(log.texts().size(), 1u) << log.dump();
  EXPECT_TRUE(pattern_match(log.texts()[0],
                            "301 Internal warning: SARNFD_CLIENT(subtype 1) socket # (port " +
                                std::to_string(a.port()) +
                                ") to service dns timed out (1 secs past timeout, 0 bytes in buffer)"))
      << log.texts()[0];
  ASSERT_TRUE(run_until([&] { return b.lines().size() == 1; }));
  // That sweep took 21 seconds: the next starts at once, to end by the
  // next tick, and asks the silent proxy again.
  ASSERT_TRUE(run_until([&] { return a.lines().size() == 2; }));
  EXPECT_EQ(list_sweep_duration(), 21);
  EXPECT_FALSE(csvr_find(a.port())->flags & CSVR_FAILED) << "a time-out does not mark the proxy failed";
}

TEST_F(ControlPortTest, KillsShareOneConnectionLastQueuedFirst) {
  FakeControlServer a;
  for (uint16_t i = 1; i <= 3; ++i) add(a.id(i));
  // Holding the first answer back keeps the connection busy, so the other two kills have to queue.
  a.hold_replies(true);
  destroy_con(a.id(1), CONN_KILL_BY_OPERATOR);
  ASSERT_TRUE(run_until([&] { return a.commands().size() == 1; }));
  destroy_con(a.id(2), CONN_KILL_BY_OPERATOR);
  destroy_con(a.id(3), CONN_KILL_BY_OPERATOR);
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(a.commands().size(), 1u) << "the next waits for the answer";
  a.release();
  ASSERT_TRUE(run_until([&] { return a.commands().size() == 3 && fddesc_count() == 0; }));
  const auto cmds = a.commands();
  // The first KILL was already sent when the others were queued; the queue is then taken from its
  // back, 3 before 2.
  EXPECT_EQ(a.lines(), (strings{"KILL " + std::to_string(a.id(1)), "KILL " + std::to_string(a.id(3)),
                                "KILL " + std::to_string(a.id(2))}));
  for (const auto& c : cmds) EXPECT_EQ(c.connection, 1u) << c.line;
  EXPECT_EQ(csvr_find(a.port())->kill_fd, -1);
  EXPECT_EQ(csvr_find(a.port())->clients, 0);
  // The lines follow the destroy_con() calls (1, 2, 3), not the order of sending, and a kill by
  // the operator is logged although the opening was not.
  EXPECT_EQ(log.texts(),
            (strings{"103 dns[" + std::to_string(a.id(1)) + "]: closing connection (killed by operator)",
                     "103 dns[" + std::to_string(a.id(2)) + "]: closing connection (killed by operator)",
                     "103 dns[" + std::to_string(a.id(3)) + "]: closing connection (killed by operator)"}));
}

TEST_F(ControlPortTest, RegisteringAnIdAgainCancelsItsQueuedKill) {
  FakeControlServer a;
  add(a.id(1));
  add(a.id(2));
  a.hold_replies(true);
  destroy_con(a.id(1), CONN_KILL_BY_OPERATOR);
  ASSERT_TRUE(run_until([&] { return a.commands().size() == 1; }));
  destroy_con(a.id(2), CONN_KILL_BY_OPERATOR);
  // The id now stands for a new connection, which a KILL left in the queue would end.
  add(a.id(2));
  a.release();
  ASSERT_TRUE(run_until([] { return fddesc_count() == 0; }));
  EXPECT_EQ(a.lines(), strings{"KILL " + std::to_string(a.id(1))});
  EXPECT_NE(connection_find(a.id(2)), nullptr);
}

TEST_F(ControlPortTest, KillToARefusingProxyMarksItFailed) {
  FakeControlServer a;
  add(a.id(1));
  a.stop();
  // The connect is tried within destroy_con() itself, so the outcome can be checked without a pass
  // of the loop.
  destroy_con(a.id(1), CONN_KILL_BY_OPERATOR);
  EXPECT_TRUE(csvr_find(a.port())->flags & CSVR_FAILED);
  EXPECT_EQ(fddesc_count(), 0u);
  EXPECT_TRUE(csvr_find(a.port())->kill_queue.empty() || csvr_find(a.port())->kill_queue.back() == 0)
      << "the id that could not be sent is dropped";
}

TEST_F(ControlPortTest, ReconfigGoesToEveryProxyThatIsNotFailed) {
  FakeControlServer a, b, c;
  add(a.id(1));
  add(b.id(1));
  add(c.id(1));
  // c still listens, so when it receives nothing that is due to this flag.
  csvr_find(c.port())->flags |= CSVR_FAILED;
  b.stop();
  csvr_reconfig_all();
  ASSERT_TRUE(a.wait_for(1));
  EXPECT_EQ(a.lines(), strings{"RECONFIG"});
  EXPECT_TRUE(c.lines().empty());
  EXPECT_TRUE(log.texts().empty()) << "a refused connect is not logged: " << log.dump();
}

TEST_F(ControlPortTest, KillallAnswers) {
  FakeControlServer a;
  add(a.id(1));
  // The call waits for the answer itself, so its result can be checked at once, with no pass of
  // the loop.
  csvrkillall(csvr_find(a.port()));
  EXPECT_EQ(a.lines(), strings{"KILLALL"});
  EXPECT_TRUE(log.texts().empty()) << log.dump();

  a.set_reply("FAIL\r\n");
  csvrkillall(csvr_find(a.port()));
  EXPECT_EQ(log.texts(), strings{"301 Internal warning: csvrkillall() : invalid response from daemon dns"});

  log.clear();
  a.stop();
  csvrkillall(csvr_find(a.port()));
  EXPECT_EQ(log.texts(), strings{"120 csvr Info: Failed to connect to service dns"});
}

TEST_F(ControlPortTest, ConnectToAStuckPortIsBounded) {
  // With its accept queue full the port neither completes nor refuses a connect, so the client's
  // own limit has to end the attempt.
  StuckPort stuck;
  ASSERT_TRUE(stuck.stuck()) << "the port's accept queue could not be filled";
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // On failure the descriptor stays open, and the caller closes it.
  EXPECT_EQ(connect_csvr(fd, stuck.port()), -1);
  close(fd);
  // A KILL towards it gives up the same way and marks the proxy failed.
  add(stuck.id(1));
  destroy_con(stuck.id(1), CONN_KILL_BY_OPERATOR);
  EXPECT_TRUE(csvr_find(stuck.port())->flags & CSVR_FAILED);
}

}  // namespace
