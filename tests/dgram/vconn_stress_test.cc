// Eight threads at once on the connection and dispatch structures: four
// feed datagrams (creating conversations, forwarding both ways), two kill
// connections as the operator would, one runs the timer's scan and reap
// with very short idle limits, one reinstalls the listeners so that a
// range comes and goes; authorization workers run beside them.  The first
// feeder owns the table of established flows, as the main loop does.  At
// the end every record, node, flow entry and port is back where it came
// from.  Meant for the sanitizer builds (ASan, TSan) as much as for the
// plain one.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dgram/dispatch.h"
#include "dgram/ports.h"
#include "dgram/seam.h"
#include "dgram/vconn.h"
#include "tests/support/engine_harness.h"
#include "tests/support/log_capture.h"

namespace {

constexpr int kFeeders = 4;
constexpr int kPortsPerFeeder = 48;
constexpr int kDatagramsPerFeeder = 6000;

std::atomic<long> drops{0};
void count_drop(const uint8_t*, int, const char*, const char*, const char*) { drops++; }

// Odd client ports ask for a port of their own (kOwnPorts): the firewall
// sends as the client from that very port, so the answers are known; even
// ones go to 53 or 54, take a port from the ring and never hear from their
// server, so they end by time-out.  Every seventh conversation is refused.
constexpr uint16_t kOwnPorts = 30000;

auth_plan plan_for(const sockaddr_in& client, const sockaddr_in& destination) {
  const uint16_t port = ntohs(client.sin_port);
  auth_plan p;
  p.allow = port % 7 != 0;
  if (port % 2 == 1) {
    p.local_addr = client.sin_addr.s_addr;
    p.local_port = destination.sin_port;
  }
  return p;
}

engine_setup setup() {
  engine_setup s;
  s.server_dispatch_mode = 0;
  s.auto_authorize = true;
  s.plan_for = plan_for;
  return s;
}

// A pick of an active connection, referenced so that it outlives the list
// lock.
vconn* pick_active(std::mt19937& rng) {
  padlock_guard hold(vconn_active.lock);
  if (vconn_active.count == 0) return nullptr;
  int k = static_cast<int>(rng() % static_cast<unsigned>(vconn_active.count));
  vconn* vc = vconn_active.head;
  while (k-- > 0 && vc->next) vc = vc->next;
  vconn_lock(vc);
  vc->refcount++;
  vconn_unlock(vc);
  return vc;
}

TEST(VconnStress, EightThreadsLeaveNothingBehind) {
  EngineHarness engine(setup());
  std::optional<SeamScope> drops_counted(seams_with(&dgram_seams::event, dgram_event_fn{count_drop}));
  // The ports of their own take datagrams from the clients' ports only, so
  // that no answer starts a conversation.
  const service_entry own = listener_entry(kOwnPorts, kOwnPorts + 999, 10, "", 20000, 29999);
  std::vector<service_entry> both = {listener_entry(53, 53, 10), listener_entry(54, 54, 10), own};
  std::vector<service_entry> one = {listener_entry(53, 53, 10), own};
  listeners_install(both.data(), 3);
  LogCapture log;

  std::atomic<int> feeders_left{kFeeders};
  std::atomic<long> forwarded_checks{0};
  std::vector<std::thread> threads;
  // Half way the feeders wait, together, until every conversation so far
  // has been authorized: the refused ones are closed then, and the second
  // half starts them again, however the threads were scheduled.
  std::barrier halfway(kFeeders, []() noexcept {});

  for (int f = 0; f < kFeeders; f++) {
    threads.emplace_back([&, f] {
      // The first feeder is the main loop: it owns the table of
      // established flows, whose entries the others' closes retire.
      if (f == 0) dispatch_flows_claim();
      std::mt19937 rng(1000 + f);
      dgram_packet* rx = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
      // Records made once; each arrival copies one into the receive packet.
      std::vector<std::vector<uint8_t>> to_server, answers;
      for (int i = 0; i < kPortsPerFeeder; i++) {
        const uint16_t cport = static_cast<uint16_t>(20000 + f * 1000 + i);
        const uint16_t dport = cport % 2    ? static_cast<uint16_t>(kOwnPorts + f * 100 + i)
                               : i % 5 == 0 ? 54
                                            : 53;
        const uint16_t answered = cport % 2 ? dport : cport;
        to_server.push_back(EngineHarness::from("192.0.2.2", cport, "198.51.100.2", dport, "q", 0x0002));
        answers.push_back(EngineHarness::from("198.51.100.2", dport, "192.0.2.2", answered, "r", 0x0002));
      }
      for (int n = 0; n < kDatagramsPerFeeder; n++) {
        if (n == kDatagramsPerFeeder / 2) {
          halfway.arrive_and_wait();
          engine.settle();
        }
        const size_t i = rng() % to_server.size();
        const auto& rec = (rng() % 3 == 0) ? answers[i] : to_server[i];
        if (dgram_packet_reset(rx) != 0) break;
        memcpy(rx->data, rec.data(), rec.size());
        rx->length = static_cast<int>(rec.size());
        dgram_packet_arrived(&rx);
        if (n % 512 == 0) engine.driver().clear_written();
      }
      dgram_packet_free(rx);
      feeders_left--;
    });
  }
  for (int k = 0; k < 2; k++) {
    threads.emplace_back([&, k] {
      std::mt19937 rng(77 + k);
      for (int n = 0; n < 200000 && feeders_left > 0; n++) {
        if (vconn* vc = pick_active(rng)) {
          vconn_kill_owner(vc);
          vconn_release(vc, 0, 0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  threads.emplace_back([&] {
    for (int t = 1; t < 200000 && feeders_left > 0; t++) {
      dgram_global_tick = t;
      vconn_timeout_scan(t, 0, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  threads.emplace_back([&] {
    for (int n = 0; n < 200000 && feeders_left > 0; n++) {
      if (n % 2)
        listeners_install(both.data(), 3);
      else
        listeners_install(one.data(), 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  ASSERT_EQ(threads.size(), 8u);
  for (auto& t : threads) t.join();

  // The first feeder has ended: the test's thread takes the table over, to
  // let go of what closed last.
  dispatch_flows_claim();
  engine.drain();
  drops_counted.reset();

  EXPECT_EQ(engine.active_count(), 0);
  const dgram_pool_counts made = dgram_pool_counters(&vconn_pool);
  RecordProperty("connections", static_cast<int>(made.gets));
  RecordProperty("drops", static_cast<int>(drops.load()));
  EXPECT_GT(made.gets, kFeeders * kPortsPerFeeder) << "conversations ended and started again";
  for (dgram_pool* pool : {&vconn_pool, &pdn_pool}) {
    const dgram_pool_counts c = dgram_pool_counters(pool);
    EXPECT_GT(c.gets, 0);
    EXPECT_EQ(c.gets, c.puts);
  }
  EXPECT_TRUE(rbtree_is_empty(&pdn_tree));
  size_t entries = 0;
  for (uintptr_t slot : dispatch_flows) entries += slot != 0;
  EXPECT_EQ(entries, 0u) << "every flow entry let go";
  EXPECT_EQ(dgram_port_ring.free_count, 1000);
  for (const std::string& line : log.texts()) {
    EXPECT_EQ(line.rfind("401 ", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("301 ", 0), std::string::npos) << line;
  }
  for (fake_stats* s : engine.stats()) EXPECT_EQ(s->released, 1);
}

}  // namespace
