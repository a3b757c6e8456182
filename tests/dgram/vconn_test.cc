// Virtual connections: states, idle time-outs in ticks, the operator's
// kill, unnumbered ports given back (only those from the ring), records
// freed only by their last holder, creation failures, the summary text and
// the program's forward hook.
#include "dgram/vconn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dgram/dispatch.h"
#include "dgram/dispatch_tree.h"
#include "dgram/ports.h"
#include "runtime/conf/config.h"
#include "runtime/ctl/csvr.h"
#include "runtime/stats/stats.h"
#include "runtime/thread/thread_seam.h"
#include "tests/support/dgram_packets.h"
#include "tests/support/engine_harness.h"
#include "tests/support/log_capture.h"

namespace {

// The client sends to the server's address, but the server answers to the firewall's, because by
// default a forwarded datagram leaves with the firewall as its source.
const char* const kClient = "192.0.2.2";
const char* const kServer = "198.51.100.2";
const char* const kFirewall = "198.51.100.1";

std::vector<uint8_t> to_server(uint16_t sport, const std::string& payload, uint16_t dport = 53) {
  return EngineHarness::from(kClient, sport, kServer, dport, payload, 0x0002);
}
std::vector<uint8_t> answer(uint16_t sport, uint16_t dport, const std::string& payload) {
  return EngineHarness::from(kServer, sport, kFirewall, dport, payload, 0x0001);
}

// A reference of the test's own, so that a record can be looked at after
// the engine let go of it.
void hold(vconn* vc) {
  // The count is changed under the record's own lock, as other threads may change it too. A test
  // that calls hold has to end with vconn_release(vc, 0, 0), or the record does not go back to its
  // pool.
  vconn_lock(vc);
  vc->refcount++;
  vconn_unlock(vc);
}

class Vconn : public ::testing::Test {
 protected:
  explicit Vconn(engine_setup s = {}) : engine(s) {}
  // Output from before the listeners were in place is thrown away. A failed assertion in here ends
  // this helper but not the test that called it.
  void install(const std::vector<service_entry>& set) {
    ASSERT_EQ(listeners_install(set.data(), static_cast<int>(set.size())), 0);
    engine.take_written();
  }
  // An established conversation from the client port; its connection.
  vconn* established(uint16_t sport, uint16_t dport = 53, uint16_t answer_port = 53) {
    // Takes a conversation through its steps: the first datagram creates the connection and waits
    // on it, authorization sends it on from a local port, and the answer to that port establishes
    // it. What was written is discarded, so that tests count just their own datagrams. The pointer
    // returned carries no reference, so a test that looks at the record after its close must call
    // hold first.
    engine.arrive(to_server(sport, "q", dport));
    vconn* vc = engine.next_authorization();
    if (!vc) return nullptr;
    EngineHarness::authorize(vc, auth_plan{});
    engine.arrive(answer(answer_port, ntohs(vc->local_port), "r"));
    engine.take_written();
    return vc;
  }
  EngineHarness engine;
};

TEST_F(Vconn, StatesFromCreationToClose) {
  install({listener_entry(53, 53)});
  engine.arrive(to_server(40000, "q"));
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  hold(vc);
  EXPECT_EQ(vc->vc_state, VC_STATE_RULE_CHECK);
  EXPECT_EQ(vc->active, 1);
  EXPECT_EQ(vc->req_addr, ipgen_addr(kServer));
  EXPECT_EQ(ntohs(vc->req_port), 53);
  EXPECT_EQ(vc->client_addr, ipgen_addr(kClient));
  EXPECT_EQ(ntohs(vc->client_port), 40000);
  // The datagram that created the connection waits on it until the rule check is done.
  // Authorization then sends it, which empties the queue.
  EXPECT_EQ(vc->vc_pending.count, 1);
  EngineHarness::authorize(vc, auth_plan{});
  EXPECT_EQ(vc->vc_state, VC_STATE_CONNECTING);
  EXPECT_EQ(vc->vc_pending.count, 0);
  // 10001 is the first port of the ring, taken as the local port because the plan names none.
  engine.arrive(answer(53, 10001, "r"));
  EXPECT_EQ(vc->vc_state, VC_STATE_ESTABLISHED);
  // vconn_close is entered with the record locked and gives the lock up itself, so no unlock
  // follows it.
  vconn_lock(vc);
  vconn_close(vc);
  EXPECT_EQ(vc->vc_state, VC_STATE_CLOSED);
  EXPECT_EQ(vc->active, 0);
  EXPECT_EQ(vc->client_pdn, nullptr);
  EXPECT_EQ(vc->server_pdn, nullptr);
  EXPECT_EQ(vc->refcount, 1) << "only the test's reference is left";
  engine.arrive(to_server(40000, "after"));
  vconn* next = engine.next_authorization();
  ASSERT_NE(next, nullptr) << "the next datagram starts a new conversation";
  EngineHarness::authorize(next, auth_plan{});
  // Drops the reference taken by hold. It was the last one, so vc must not be used after this.
  vconn_release(vc, 0, 0);
}

// An established conversation found once through the trees is then held
// by the table of established flows as well.  Closing takes away the nodes
// the entries name, so they are used no more, and leaves their references
// to the table's owner (the main thread, here the test's): the record
// outlives its last other holder until the owner's next datagram, which
// lets it go and starts a new conversation.
TEST_F(Vconn, ClosingTakesAConnectionOutOfTheFlowTable) {
  install({listener_entry(53, 53)});
  ASSERT_TRUE(dispatch_flows_owned());
  vconn* vc = established(40000);
  ASSERT_NE(vc, nullptr);
  hold(vc);
  const int before = vc->refcount;
  // The first pass finds the connection through the trees and makes the two entries, and the later
  // passes use them. Three rounds still add just 2 to the reference count, so repeated datagrams
  // do not add entries.
  for (int i = 0; i < 3; i++) {
    engine.arrive(to_server(40000, "q"));
    engine.arrive(answer(53, ntohs(vc->local_port), "r"));
  }
  EXPECT_EQ(engine.take_written().size(), 6u);
  EXPECT_EQ(vc->refcount, before + 2) << "one entry for each side";
  vconn_lock(vc);
  vconn_close(vc);
  EXPECT_EQ(vc->active, 0);
  EXPECT_EQ(vc->client_pdn, nullptr);
  EXPECT_EQ(vc->server_pdn, nullptr);
  const long puts = dgram_pool_counters(&vconn_pool).puts;
  // The result of vconn_release tells whether the record lives on: 1 while others hold it, 0 when
  // this was the last reference. The pool's count of puts confirms it from the other side.
  EXPECT_EQ(vconn_release(vc, 0, 0), 1) << "the table's entries still hold the record";
  EXPECT_EQ(dgram_pool_counters(&vconn_pool).puts, puts);
  // One arrival does two things: the owner lets go of the closed connection's entries, which frees
  // the old record, and the datagram, finding no connection, creates a new one. vc is gone after
  // this line.
  engine.arrive(to_server(40000, "after"));
  EXPECT_EQ(dgram_pool_counters(&vconn_pool).puts, puts + 1) << "the owner let the record go";
  vconn* next = engine.next_authorization();
  ASSERT_NE(next, nullptr) << "the next datagram starts a new conversation";
  EngineHarness::authorize(next, auth_plan{});
  EXPECT_EQ(engine.take_written().size(), 1u) << "only the held datagram of the new conversation";
}

// Only the table's owner makes entries: another thread's datagrams of an
// established conversation go through the trees and leave the table alone.
// A connection closed (on another thread) while its entries wait is let go
// by the owner even when no datagram comes: the main loop's quiet pass
// does what the next datagram would.
TEST_F(Vconn, TheTableOwnerAloneLetsGoOfAClosedConnection) {
  install({listener_entry(53, 53)});
  vconn* vc = established(40000);
  ASSERT_NE(vc, nullptr);
  hold(vc);
  const uint16_t local_port = ntohs(vc->local_port);
  // The owner's datagram makes the client side's entry first, so the count taken next already
  // includes it and any later change comes from the answers.
  engine.arrive(to_server(40000, "q"));
  const int before = vc->refcount;
  std::thread([&] {
    // Ownership goes with the thread, not with the engine, so the same calls made here behave
    // differently from those on the test's thread.
    EXPECT_FALSE(dispatch_flows_owned());
    for (int i = 0; i < 3; i++) engine.arrive(answer(53, local_port, "r"));
    vconn_lock(vc);
    EXPECT_EQ(vc->refcount, before) << "no entry made by a thread that does not own the table";
    vconn_unlock(vc);
  }).join();
  engine.arrive(answer(53, local_port, "r"));
  EXPECT_EQ(vc->refcount, before + 1) << "the owner's datagram made the server side's entry";
  // One datagram from the client, three answers on the other thread and one on the owner's make 5,
  // so going through the trees loses nothing.
  EXPECT_EQ(engine.take_written().size(), 5u);
  // Closed on a thread that does not own the table, so the entries cannot be dropped on the spot
  // and stay for the owner.
  std::thread([&] {
    vconn_lock(vc);
    vconn_close(vc);
  }).join();
  const long puts = dgram_pool_counters(&vconn_pool).puts;
  EXPECT_EQ(vconn_release(vc, 0, 0), 1) << "the table's entries still hold the record";
  // Both entries are let go in this one call. The record they shared goes back to the pool once,
  // hence puts + 1.
  dispatch_flows_reclaim();
  EXPECT_EQ(dgram_pool_counters(&vconn_pool).puts, puts + 1);
  EXPECT_TRUE(engine.take_written().empty());
}

TEST_F(Vconn, ARecordIsFreedOnlyByItsLastHolder) {
  install({listener_entry(53, 53)});
  vconn* vc = established(40000);
  ASSERT_NE(vc, nullptr);
  hold(vc);
  const long puts = dgram_pool_counters(&vconn_pool).puts;
  vconn_lock(vc);
  // Marking sets a flag and no more. The connection stays on the active list until the tick below
  // closes it, which is why the count is checked after the tick.
  vconn_mark_closed(vc);
  vconn_unlock(vc);
  engine.tick(1);
  EXPECT_EQ(engine.active_count(), 0);
  EXPECT_EQ(dgram_pool_counters(&vconn_pool).puts, puts) << "still held";
  EXPECT_EQ(vc->vc_state, VC_STATE_CLOSED);  // readable: ASan would object otherwise
  // 0 says that this was the last reference. vc must not be read from here on.
  EXPECT_EQ(vconn_release(vc, 0, 0), 0);
  EXPECT_EQ(dgram_pool_counters(&vconn_pool).puts, puts + 1);
}

TEST_F(Vconn, AWorkerStillHoldingTheRecordOutlivesItsClose) {
  install({listener_entry(53, 53)});
  engine.arrive(to_server(40000, "q"));
  vconn* vc = engine.next_authorization();  // the creation reference
  ASSERT_NE(vc, nullptr);
  const long puts = dgram_pool_counters(&vconn_pool).puts;
  // The worker has taken the connection off the authorization queue but not yet looked at it. The
  // test plays that worker, so the reference it holds is the one made at creation.
  vconn_lock(vc);
  vconn_mark_closed(vc);
  vconn_unlock(vc);
  engine.tick(1);
  EXPECT_EQ(vc->vc_state, VC_STATE_CLOSED);
  EXPECT_EQ(dgram_pool_counters(&vconn_pool).puts, puts);
  EngineHarness::authorize(vc, auth_plan{});  // finds it closed and drops its reference
  EXPECT_EQ(dgram_pool_counters(&vconn_pool).puts, puts + 1);
  // The first datagram was still waiting on the connection. Since the worker finds it closed, that
  // datagram must not go out.
  EXPECT_TRUE(engine.take_written().empty());
}

// The timer closes a connection while the worker has it unlocked to
// register its statistics record: closing finds no control-server entry,
// and the worker must then make none, or the entry would hold the record
// for ever (and "LIST" show a connection that is gone).
// Has the engine's worker authorize the connection while the statistics
// record's registration runs start instead.
void authorize_with_stats_start(vconn* vc, void (*start)(STATS_INFO*)) {
  // The whole set of operations is copied and one of them replaced, so the engine's other
  // statistics calls go on as before. The scope ends with the function, after the authorization
  // has run.
  dgram_stats_ops ops = dgram_seam.stats;
  ops.start = start;
  SeamScope seams(seams_with(&dgram_seams::stats, ops));
  EngineHarness::authorize(vc, auth_plan{});
}

// The start call is handed the statistics record alone, so the connection reaches it through this
// variable, which must be set before the authorization runs.
vconn* closed_during_registration = nullptr;
void start_while_reaped(STATS_INFO* stats) {
  vconn* vc = closed_during_registration;
  vconn_lock(vc);
  vconn_mark_closed(vc);
  vconn_unlock(vc);
  // Does the timer's part on the worker's own thread, so the close falls inside the registration
  // every time and does not depend on scheduling.
  vconn_reap();
  // Calls the default start directly. dgram_seam holds this very function while the scope lasts,
  // so going through it would recurse.
  dgram_seams_default.stats.start(stats);
}

TEST_F(Vconn, AConnectionClosedWhileItsRecordIsRegisteredGetsNoControlEntry) {
  install({listener_entry(53, 53)});
  engine.arrive(to_server(40000, "q"));
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  hold(vc);
  closed_during_registration = vc;
  authorize_with_stats_start(vc, start_while_reaped);
  EXPECT_EQ(vc->vc_state, VC_STATE_CLOSED);
  EXPECT_EQ(vc->vc_csvr_state, VC_REG_NONE);
  EXPECT_EQ(vc->vc_stats_state, VC_REG_NONE);
  // The count shows that the worker dropped its reference and that neither a control entry nor a
  // dispatch node kept one.
  EXPECT_EQ(vc->refcount, 1) << "only the test's own reference is left";
  EXPECT_TRUE(engine.take_written().empty());
  vconn_release(vc, 0, 0);
  const dgram_pool_counts c = dgram_pool_counters(&vconn_pool);
  EXPECT_EQ(c.gets, c.puts);
}

// A registration that finds its state moved on to something nothing else
// sets stops the worker: no rule check, nothing sent, and the connection is
// left closed for the timer.
vconn* broken_registration = nullptr;
void start_and_break_state(STATS_INFO* stats) {
  // The real registration runs first, so the state is the only thing wrong when the worker looks
  // again.
  dgram_seams_default.stats.start(stats);
  vconn_lock(broken_registration);
  broken_registration->vc_stats_state = VC_REG_UNREGISTERING;
  vconn_unlock(broken_registration);
}

TEST_F(Vconn, ARegistrationFoundInAStateNothingSetsStopsTheWorker) {
  install({listener_entry(53, 53)});
  engine.arrive(to_server(40000, "q"));
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  hold(vc);
  broken_registration = vc;
  LogCapture log;
  authorize_with_stats_start(vc, start_and_break_state);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"401 Internal error: unexpected vc_stats_state 4"});
  // The worker only marks the connection closed. It stays on the active list until the tick below
  // takes it off.
  EXPECT_NE(vc->flags & VC_FLAG_CLOSED, 0);
  EXPECT_EQ(vc->vc_csvr_state, VC_REG_NONE) << "no control entry made";
  EXPECT_TRUE(engine.take_written().empty());
  engine.tick(1);
  EXPECT_EQ(vc->vc_state, VC_STATE_CLOSED);
  EXPECT_EQ(engine.active_count(), 0);
  vconn_release(vc, 0, 0);
  const dgram_pool_counts c = dgram_pool_counters(&vconn_pool);
  EXPECT_EQ(c.gets, c.puts);
}

TEST_F(Vconn, IdleTimeoutsInTicks) {
  struct {
    int timeout;
    int idle_limit;
    int last_open_tick;  // still open after this tick's scan, closed at the next
  } cases[] = {{60, 6, 6}, {1, 1, 1}, {10, 1, 1}, {11, 2, 2}, {300, 30, 30}, {0, 0, 0}};
  int base = 0;
  for (const auto& c : cases) {
    std::vector<service_entry> set = {listener_entry(53, 53, c.timeout)};
    listeners_install(set.data(), 1);
    // Set before the datagram arrives, because creation takes the connection's last activity from
    // this clock.
    dgram_global_tick = base;
    engine.arrive(to_server(40000, "q"));
    vconn* vc = engine.next_authorization();
    ASSERT_NE(vc, nullptr);
    EngineHarness::authorize(vc, auth_plan{});
    EXPECT_EQ(vc->idle_limit, c.idle_limit) << c.timeout;
    EXPECT_EQ(vc->last_activity, base);
    for (int t = 1; t <= c.last_open_tick; t++) {
      engine.tick(base + t);
      ASSERT_EQ(engine.active_count(), 1) << c.timeout << "s at tick " << t;
    }
    engine.tick(base + c.last_open_tick + 1);
    EXPECT_EQ(engine.active_count(), 0) << c.timeout << "s at tick " << c.last_open_tick + 1;
    // Moves the clock well past the largest limit, 30, so that ticks go on rising from row to row
    // and do not run back.
    base += 100;
  }
}

TEST_F(Vconn, ActivityPutsTheTimeoutOff) {
  install({listener_entry(53, 53, 60)});
  vconn* vc = established(40000);
  ASSERT_NE(vc, nullptr);
  engine.tick(3);
  // The limit is 6 ticks for 60 seconds. Counted from tick 3, tick 9 is exactly 6 later and still
  // open, and tick 10 is 7 later and closes. Without this answer the connection would have closed
  // at tick 7.
  engine.arrive(answer(53, 10001, "late"));
  EXPECT_EQ(vc->last_activity, 3);
  engine.tick(9);
  EXPECT_EQ(engine.active_count(), 1);
  engine.tick(10);
  EXPECT_EQ(engine.active_count(), 0);
}

TEST_F(Vconn, ScansGiveLiveConnectionsTheirIntervalLine) {
  install({listener_entry(53, 53, 60)});
  ASSERT_NE(established(40000), nullptr);
  engine.tick(1);
  engine.tick(2);
  ASSERT_EQ(engine.stats().size(), 1u);
  // One interval line for each of the two scans that found the connection alive.
  EXPECT_EQ(engine.stats()[0]->intervals, 2);
}

TEST_F(Vconn, KilledByOperator) {
  install({listener_entry(53, 53)});
  vconn* vc = established(40000);
  ASSERT_NE(vc, nullptr);
  // A kill writes the message and marks the connection closed, but leaves the rest to the next
  // tick. Until then the connection is still found for its datagrams, and they are dropped and do
  // not start a new conversation.
  vconn_kill_owner(vc);
  EXPECT_TRUE(vc->flags & VC_FLAG_CLOSED);
  engine.arrive(to_server(40000, "dropped"));
  EXPECT_TRUE(engine.take_written().empty()) << "datagrams of a killed connection are dropped";
  ASSERT_EQ(engine.stats().size(), 1u);
  fake_stats* s = engine.stats()[0];
  {
    // Other threads may write to the statistics record, so its message is read under its mutex.
    std::lock_guard<std::mutex> g(s->mutex);
    EXPECT_EQ(s->message, "Killed by operator");
  }
  EXPECT_EQ(s->released, 0);
  engine.tick(1);
  EXPECT_EQ(engine.active_count(), 0);
  EXPECT_EQ(s->released, 1) << "the statistics record goes with the connection";
}

// The statistics records' own calls, and a kill through the control
// server's chain.
TEST_F(Vconn, RealRecordsCountBothWaysAndCarryTheOperatorsKill) {
  // Puts the default statistics calls in place of the ones the harness counts with, so the numbers
  // below come from a real record.
  SeamScope real_stats(seams_with(&dgram_seams::stats, dgram_seams_default.stats));
  install({listener_entry(53, 53)});
  engine.arrive(to_server(40000, "q1"));
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  // The record is attached before the authorization, so that the worker does not make one and the
  // test keeps a pointer to read. The kill callback and its owner are filled in by hand because
  // the test registers the control entry itself further down.
  STATS_INFO* rec = stats_alloc();
  vconn_lock(vc);
  vc->stats = rec;
  vc->csvr.kill = vconn_kill;
  vc->csvr.owner = vc;
  vconn_unlock(vc);
  EngineHarness::authorize(vc, auth_plan{});  // keeps the record it finds
  engine.arrive(answer(53, 10001, "r1"));
  engine.arrive(to_server(40000, "q2"));
  engine.arrive(answer(53, 10001, "r2"));
  EXPECT_EQ(engine.take_written().size(), 4u);
  // Two datagrams each way, each with 8 bytes of UDP header and 2 of payload, make 2 * 10 = 20.
  // The IP header is not counted.
  EXPECT_EQ(rec->sent1, 20u) << "client datagrams written";
  EXPECT_EQ(rec->sent2, 20u) << "client datagrams arrived, each counted once";
  EXPECT_EQ(rec->rcvd1, 20u) << "server datagrams arrived";
  EXPECT_EQ(rec->rcvd2, 20u) << "server datagrams written";

  // The kill goes by number: csvr_kill finds the entry by its id and reaches vconn_kill through
  // the callback set above.
  const uint32_t id = csvr_register(&vc->csvr);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(csvr_kill(id), 1);
  // The entry lies inside the connection's own record, so it has to be out of the control server's
  // chain before the tick below closes the connection. The message is read before that tick too,
  // as the statistics record goes with it.
  csvr_unregister(&vc->csvr);
  EXPECT_TRUE(vc->flags & VC_FLAG_CLOSED);
  EXPECT_STREQ(stats_get_string(rec, STATS_MESSAGE), "Killed by operator");
  engine.tick(1);
  EXPECT_EQ(engine.active_count(), 0) << "closed, and its record released with it";
}

// A listener range inside the unnumbered range: the ring may hand out the
// very port a client asked for.  Closing gives back exactly the ports the
// connection took from the ring, never the requested port itself.
TEST_F(Vconn, OnlyPortsTakenFromTheRingGoBack) {
  install({listener_entry(10001, 10005, 60, "inside")});
  engine.arrive(to_server(40000, "q", 10001));
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  hold(vc);
  EngineHarness::authorize(vc, auth_plan{});
  EXPECT_EQ(ntohs(vc->local_port), 10001) << "the ring's first port is the requested one";
  // The answer comes from port 6000 and not from the requested 10001, so the connection takes a
  // second port from the ring for its side towards the client. That leaves 998 of 1000.
  engine.arrive(answer(6000, 10001, "r"));
  EXPECT_EQ(ntohs(vc->to_client_port), 10002);
  // The flags note which of the two ports came from the ring. The port number cannot tell, since
  // the local port is equal to the requested one here.
  EXPECT_EQ(vc->ring_ports, VC_RING_LOCAL_PORT | VC_RING_TO_CLIENT_PORT);
  EXPECT_EQ(dgram_port_ring.free_count, 998);
  vconn_lock(vc);
  vconn_close(vc);
  EXPECT_EQ(dgram_port_ring.free_count, 1000) << "both back, 10001 included";
  // Both ports are cleared once they are back in the ring, so the record no longer names ports
  // that another connection may be given.
  EXPECT_EQ(vc->local_port, 0);
  EXPECT_EQ(vc->to_client_port, 0);
  vconn_release(vc, 0, 0);

  // A conversation whose ports are the requested one gives nothing back
  // (the ring is full: a wrong return would end the process).
  engine.arrive(to_server(40001, "q", 10003));
  vconn* own = engine.next_authorization();
  ASSERT_NE(own, nullptr);
  auth_plan plan;
  // The plan names the local port, in network order, so none is taken from the ring, and the
  // answer from the requested port needs no second one either.
  plan.local_port = htons(10003);
  EngineHarness::authorize(own, plan);
  engine.arrive(answer(10003, 10003, "r"));
  EXPECT_EQ(engine.active_count(), 1);
  engine.drain();
  EXPECT_EQ(dgram_port_ring.free_count, 1000);
}

TEST_F(Vconn, ANewConnectionThatCannotBeQueuedIsClosedAndFreed) {
  install({listener_entry(53, 53)});
  fifo_queue* fifo = dgram_auth_queue.fifo;
  dgram_auth_queue.fifo = nullptr;  // every post fails: not queued
  LogCapture log;
  engine.arrive(to_server(40000, "q"));
  // Put back straight after the arrival, as the later steps and the rest of the engine need the
  // queue again.
  dgram_auth_queue.fifo = fifo;
  EXPECT_TRUE(log.contains("301 Internal warning: could not queue packet on authorization queue"))
      << log.dump();
  EXPECT_EQ(engine.active_count(), 0);
  // Nothing reached the queue, so no worker will come to drop the creation reference. The code
  // that failed to post has to do it, and the equal pool counts below show that it did.
  EXPECT_EQ(engine.authorizations_waiting(), 0u);
  for (dgram_pool* pool : {&vconn_pool, &pdn_pool}) {
    const dgram_pool_counts c = dgram_pool_counters(pool);
    EXPECT_EQ(c.gets, 1);
    EXPECT_EQ(c.puts, 1) << "the creation reference was ours to drop";
  }
  EXPECT_TRUE(rbtree_is_empty(&pdn_tree));
  // The conversation can start again.
  engine.arrive(to_server(40000, "again"));
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  EngineHarness::authorize(vc, auth_plan{});
}

// Starting a worker thread can take long on a busy machine; meanwhile the
// workers of other conversations must be able to finish, which needs the
// dispatch padlock.  Each start looks from another thread whether the
// padlock is free.
std::atomic<int> worker_starts{0}, starts_under_dispatch{0};

int spawn_noting_dispatch(pthread_t* tid, const pthread_attr_t* attr, thread_start_fn start, void* arg) {
  worker_starts.fetch_add(1);
  bool held = false;
  // The look is taken from another thread because a lock that its holder may take again would seem
  // free to the spawning thread. It is joined before held is read, so the plain bool is enough.
  std::thread look([&held] {
    if (rmutex_trylock(&dispatch_lock.mutex) == 0)
      rmutex_unlock(&dispatch_lock.mutex);
    else
      held = true;
  });
  look.join();
  if (held) starts_under_dispatch.fetch_add(1);
  // The worker is started for real, with the caller's own arguments, so that the queued
  // authorizations are still picked up.
  return pthread_create(tid, attr, start, arg);
}

TEST_F(Vconn, AWorkerIsStartedWithTheDispatchPadlockFree) {
  install({listener_entry(53, 53)});
  worker_starts = 0;
  starts_under_dispatch = 0;
  thread_seam_set_spawn(spawn_noting_dispatch);
  engine.arrive(to_server(40000, "q"));
  engine.arrive(to_server(40001, "q"));
  thread_seam_set_spawn(nullptr);
  vconn* vcs[2] = {engine.next_authorization(), engine.next_authorization()};
  ASSERT_NE(vcs[0], nullptr);
  ASSERT_NE(vcs[1], nullptr);
  // At least 1 and not exactly 2, because the second post may find the first worker idle and start
  // no thread.
  EXPECT_GE(worker_starts.load(), 1) << "no idle worker: the posts start threads";
  EXPECT_EQ(starts_under_dispatch.load(), 0);
  for (vconn* vc : vcs) EngineHarness::authorize(vc, auth_plan{});
  EXPECT_EQ(engine.active_count(), 2);
}

TEST_F(Vconn, TheThreadLimitRefusesNewConnectionsWithoutAnIdleWorker) {
  install({listener_entry(53, 53)});
  dgram_thread_limit = 1;
  rmutex_lock(&dgram_auth_queue.mutex);
  // Makes the queue look as if it had two more workers, both with work waiting, so the limit of 1
  // is passed and no worker counts as idle. The numbers are added and later subtracted, not
  // stored, and under the queue's mutex, so changes made by real workers in between are kept.
  dgram_auth_queue.threads += 2;
  dgram_auth_queue.pending += 2;
  rmutex_unlock(&dgram_auth_queue.mutex);
  LogCapture log;
  engine.arrive(to_server(40000, "q"));
  rmutex_lock(&dgram_auth_queue.mutex);
  dgram_auth_queue.threads -= 2;
  dgram_auth_queue.pending -= 2;
  rmutex_unlock(&dgram_auth_queue.mutex);
  dgram_thread_limit = 0;
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"301 Internal warning: create_connection could not queue packet "
                                     "on authorization queue - exceed thread limit 1"});
  EXPECT_EQ(engine.active_count(), 0);
  // The refusal comes before a record is taken from the pool, so there is nothing to undo.
  EXPECT_EQ(dgram_pool_counters(&vconn_pool).gets, 0);
}

int alloc_calls = 0;
int fail_at = 0;
// Counts from 1, since the increment comes before the comparison: fail_at 2 lets the first
// allocation through and fails the second. A fail_at of 0 fails nothing.
void* failing_nth(size_t size) { return ++alloc_calls == fail_at ? nullptr : malloc(size); }

TEST_F(Vconn, AllocationFailuresDropTheDatagramAndLeaveNothing) {
  install({listener_entry(53, 53)});
  struct {
    int fail_at;
    const char* message;
  } cases[] = {{1, "522 Memory allocation failed for virtual connection"},
               {2, "522 Memory allocation failed for packet dispatch node"}};
  // The first allocation is the connection's and the second its dispatch node's. In the second row
  // the connection already exists when the node fails, so it has to be given back, which the equal
  // counts at the end confirm.
  for (const auto& c : cases) {
    LogCapture log;
    alloc_calls = 0;
    fail_at = c.fail_at;
    {
      dgram_memory_ops memory = dgram_seam.memory;
      memory.pool_alloc = failing_nth;
      // The scope covers the arrival alone, so the checks and the next row run with the usual
      // allocator.
      SeamScope failing(seams_with(&dgram_seams::memory, memory));
      engine.arrive(to_server(40000, "q"));
    }
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.message});
    EXPECT_EQ(engine.active_count(), 0);
    EXPECT_EQ(engine.authorizations_waiting(), 0u);
    EXPECT_TRUE(rbtree_is_empty(&pdn_tree));
  }
  const dgram_pool_counts v = dgram_pool_counters(&vconn_pool);
  EXPECT_EQ(v.gets, v.puts);
}

void* fail_record(size_t) { return nullptr; }

TEST_F(Vconn, APacketThatCannotBeHeldDropsTheDatagram) {
  install({listener_entry(53, 53)});
  // Arrives while memory is still to be had, so there is an existing connection with one held
  // datagram when the allocations begin to fail.
  engine.arrive(to_server(40000, "first"));
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  LogCapture log;
  EventRecorder events;
  {
    dgram_memory_ops memory = dgram_seam.memory;
    memory.packet_record_alloc = fail_record;
    SeamScope failing(seams_with(&dgram_seams::memory, memory));
    // Tries both ways in: a datagram for a connection that waits for its rule check, and one that
    // would start a connection. The first must leave the queue as it was, with its one datagram,
    // and the second must create nothing.
    engine.arrive(to_server(40000, "second"));
    engine.arrive(to_server(40001, "new"));
  }
  EXPECT_EQ(log.count("522 Memory allocation failed for packet buffer"), 2u) << log.dump();
  EXPECT_EQ(events.texts(), std::vector<std::string>{"insufficient memory to copy packet"});
  EXPECT_EQ(vc->vc_pending.count, 1);
  EXPECT_EQ(engine.active_count(), 1) << "no connection without its datagram";
  EngineHarness::authorize(vc, auth_plan{});
}

TEST_F(Vconn, ALongDatagramIsHeldAsTheReceivePacketItself) {
  install({listener_entry(53, 53)});
  const std::string big(20000, 'B');
  engine.arrive(to_server(40000, big));
  // A second arrival right after the first shows that receiving goes on although the receive
  // packet was kept on the connection.
  engine.arrive(to_server(40000, "small"));
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  ASSERT_EQ(vc->vc_pending.count, 2);
  EXPECT_GE(vc->vc_pending.head->size, DGRAM_RECEIVE_SIZE) << "the receive packet, not a copy";
  EXPECT_LT(vc->vc_pending.tail->size, 1000) << "a short one is copied";
  EngineHarness::authorize(vc, auth_plan{});
  std::vector<written_dgram> out = engine.take_written();
  // Both leave in the order in which they came, although one was kept whole and the other copied.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), big);
  EXPECT_TRUE(out[0].checksums_ok);
  EXPECT_EQ(std::string(out[1].payload.begin(), out[1].payload.end()), "small");
}

TEST_F(Vconn, TheSummaryText) {
  install({listener_entry(53, 53)});
  vconn* vc = established(40000);
  ASSERT_NE(vc, nullptr);
  snprintf(vc->protocol_id, sizeof vc->protocol_id, "53/udp");
  char buf[512];
  EXPECT_STREQ(
      vconn_info_text(vc, buf, sizeof buf, "Closing"),
      "Closing Virtual Connection Info:  53/udp Client side: Receive 192.0.2.2/40000->198.51.100.2/53, "
      "Send 198.51.100.2/53->192.0.2.2/40000 Server side: Receive 198.51.100.2/53->198.51.100.1/10001, "
      "Send 198.51.100.1/10001->198.51.100.2/53 active");
  // Without a title the same text is laid out over several lines, with newlines where the titled
  // form has spaces.
  EXPECT_STREQ(
      vconn_info_text(vc, buf, sizeof buf, nullptr),
      "\nVirtual Connection Info:\n\n53/udp\nClient side: Receive 192.0.2.2/40000->198.51.100.2/53, "
      "Send 198.51.100.2/53->192.0.2.2/40000\nServer side: Receive 198.51.100.2/53->198.51.100.1/10001, "
      "Send 198.51.100.1/10001->198.51.100.2/53\nactive");
  char small[20];
  // The text is cut to fit and still terminated: 19 characters and the closing zero fill the 20
  // bytes.
  EXPECT_STREQ(vconn_info_text(vc, small, sizeof small, "T"), "T Virtual Connectio");
}

int forward_result = DGRAM_FORWARD_WRITE;
int on_forward(vconn*, dgram_packet**) { return forward_result; }

TEST_F(Vconn, TheForwardHookDecides) {
  install({listener_entry(53, 53)});
  vconn* vc = established(40000);
  ASSERT_NE(vc, nullptr);
  // Set after the conversation is established, so the hook decides about the datagrams of the loop
  // and not about those that set it up.
  dgram_options.hooks.on_forward = on_forward;
  struct {
    int result;
    bool written;
    bool closed;
  } cases[] = {{DGRAM_FORWARD_DROP, false, false},
               {DGRAM_FORWARD_WRITE, true, false},
               {DGRAM_FORWARD_WRITE_CLOSE, true, true},
               {DGRAM_FORWARD_DROP_CLOSE, false, true}};
  for (const auto& c : cases) {
    vconn_lock(vc);
    // The two results that close leave the flag set, and a connection marked closed drops its
    // datagrams, so it is cleared before each row. No tick runs in between, so the connection is
    // still in place. The cast brings the complement, an int, back to the width of the flags.
    vc->flags &= static_cast<uint8_t>(~VC_FLAG_CLOSED);
    vconn_unlock(vc);
    forward_result = c.result;
    engine.arrive(to_server(40000, "q"));
    EXPECT_EQ(engine.take_written().size(), c.written ? 1u : 0u) << c.result;
    EXPECT_EQ((vc->flags & VC_FLAG_CLOSED) != 0, c.closed) << c.result;
  }
  dgram_options.hooks.on_forward = nullptr;
}

TEST_F(Vconn, TheTosControlGoesWithEveryForwardedDatagram) {
  install({listener_entry(53, 53)});
  vconn* vc = established(40000);
  ASSERT_NE(vc, nullptr);
  vconn_lock(vc);
  vc->tos_control = 0x00B8;
  vconn_unlock(vc);
  engine.arrive(to_server(40000, "q"));
  std::vector<written_dgram> out = engine.take_written();
  ASSERT_EQ(out.size(), 1u);
  // The second byte of the IP header is the type of service. The check after it shows that the
  // header checksum was made with the new value.
  EXPECT_EQ(out[0].ip[1], 0xB8);
  EXPECT_TRUE(out[0].checksums_ok);
}

}  // namespace

namespace {

int trace_verbosity = 0;
FILE* trace_stream = nullptr;
// A null stream means that nothing is traced at that level. Verbosity 600 passes levels up to and
// including 600, so running at 599 and at 600 tells exactly which lines belong to 600.
FILE* trace_at(int level) { return trace_verbosity >= level ? trace_stream : nullptr; }

std::string traced(int verbosity) {
  EngineHarness engine;
  std::vector<service_entry> set = {listener_entry(53, 53)};
  listeners_install(set.data(), 1);
  trace_stream = tmpfile();
  trace_verbosity = verbosity;
  {
    SeamScope traced(seams_with(&dgram_seams::trace, dgram_trace_fn{trace_at}));
    engine.arrive(to_server(40000, "q1"));
    // Sent before the authorization, so it finds the first datagram's connection still waiting and
    // is placed on its pending queue. That gives the datagram lines which the test looks for.
    engine.arrive(to_server(40000, "q2"));
    vconn* vc = engine.next_authorization();
    EngineHarness::authorize(vc, auth_plan{});
    // Ends the connection inside the scope, so that its closing line is caught as well.
    engine.drain();
  }
  std::string text;
  // The stream was written to until now. Going back to the start is also what allows reading to
  // follow writing on the same stream.
  rewind(trace_stream);
  char buf[1024];
  while (fgets(buf, sizeof buf, trace_stream)) text += buf;
  fclose(trace_stream);
  // Cleared after the close, so that trace_at cannot hand out a closed stream.
  trace_stream = nullptr;
  return text;
}

TEST(VconnTrace, ConnectionLinesAt100DatagramLinesAt600) {
  const std::string at599 = traced(599);
  EXPECT_NE(at599.find("Creating new connection (Packet: UDP: 192.0.2.2/40000->198.51.100.2/53)\n"),
            std::string::npos)
      << at599;
  EXPECT_NE(at599.find("Closing connection (\nVirtual Connection Info:\n"), std::string::npos) << at599;
  EXPECT_EQ(at599.find("Placing packet"), std::string::npos) << at599;
  EXPECT_EQ(at599.find("Queuing packet"), std::string::npos) << at599;

  const std::string at600 = traced(600);
  EXPECT_NE(at600.find("Placing packet on pending queue awaiting sarnex response (Packet: "),
            std::string::npos)
      << at600;
  EXPECT_NE(at600.find("Found PDN node (Packet: "), std::string::npos) << at600;
  // This line is still absent at 600 and present at 1000, so its level lies above that of the
  // other datagram lines.
  EXPECT_EQ(at600.find("Queuing packet"), std::string::npos) << at600;

  EXPECT_NE(traced(1000).find("Queuing packet to authorization queue\n"), std::string::npos);
}

}  // namespace
