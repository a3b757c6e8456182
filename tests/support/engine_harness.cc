/*
 * Builds the datagram engine's global state in the constructor, feeds it records on the test's own
 * thread and takes it down again in the destructor. A new connection goes from arrive through the
 * authorization queue to a worker thread, which either authorizes it or puts it in handed_ for
 * next_authorization; authorize then finishes it, and take_written reads what reached the driver.
 * Statistics calls pass through wrappers that forward to the default operations and tally into
 * fake_stats. The queue's callback has no harness argument, so it goes through file-level
 * variables, which is why only one harness can exist at a time.
 */
#include "tests/support/engine_harness.h"

#include <sched.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "dgram/authorize.h"
#include "dgram/driver.h"
#include "dgram/ports.h"
#include "dgram/services.h"
#include "dgram/tavrin/tavrin.h"
#include "runtime/conf/config.h"
#include "tests/support/temp_files.h"

namespace {

// The worker is a static callback that gets only the queue item, so it finds the harness and its
// setup here.
EngineHarness* current = nullptr;
engine_setup current_setup;

// What the engine told each record, by record; the records themselves are
// the runtime's.  A released record's address may be handed out again, so
// its entry goes while its counts stay for the test.
std::mutex stats_mutex;
// Points at the living harness's stats_; while it is null, new records go unobserved.
std::vector<std::unique_ptr<fake_stats>>* stats_store = nullptr;
std::map<const STATS_INFO*, fake_stats*> stats_of;

// The result stays good after the lock is dropped: stats_store owns the entry through a
// unique_ptr, so neither growth of the vector nor release of the record moves or frees it. Null
// means the record was made without a harness or has been released, and callers then tally
// nothing.
fake_stats* observed(const STATS_INFO* s) {
  std::lock_guard<std::mutex> hold(stats_mutex);
  const auto it = stats_of.find(s);
  return it == stats_of.end() ? nullptr : it->second;
}

STATS_INFO* alloc_stats() {
  STATS_INFO* s = dgram_seams_default.stats.alloc();
  std::lock_guard<std::mutex> hold(stats_mutex);
  if (stats_store) {
    stats_store->push_back(std::make_unique<fake_stats>());
    stats_of[s] = stats_store->back().get();
  }
  return s;
}
// The tally needs no lock once the entry is found, because the counters are atomic: calls of 100
// and 50 bytes for one counter leave 150.
void count(STATS_INFO* s, vconn_counter c, uint32_t bytes) {
  dgram_seams_default.stats.count(s, c, bytes);
  if (fake_stats* f = observed(s)) f->counter[c] += bytes;
}
void interval(STATS_INFO* s) {
  dgram_seams_default.stats.interval(s);
  if (fake_stats* f = observed(s)) f->intervals++;
}
void message(STATS_INFO* s, const char* text) {
  dgram_seams_default.stats.message(s, text);
  if (fake_stats* f = observed(s)) {
    // The text is a plain string, so it has a lock per record; observed has already let go of
    // stats_mutex, so the two are not nested.
    std::lock_guard<std::mutex> hold(f->mutex);
    f->message = text ? text : "";
  }
}
void release_stats(STATS_INFO* s) {
  {
    // The entry goes before the runtime gets the record back. In the other order, alloc_stats on
    // another thread could receive the same address, and the erase would drop the new record's
    // entry.
    std::lock_guard<std::mutex> hold(stats_mutex);
    const auto it = stats_of.find(s);
    if (it != stats_of.end()) {
      it->second->released++;
      stats_of.erase(it);
    }
  }
  dgram_seams_default.stats.release(s);
}

void start(STATS_INFO* s) { dgram_seams_default.stats.start(s); }
void end(STATS_INFO* s, int log) { dgram_seams_default.stats.end(s, log); }
void suppress_line(STATS_INFO* s) { dgram_seams_default.stats.suppress_line(s); }

void check() { dgram_seams_default.stats.check(); }

// The initializer is positional, so its order must match the fields of dgram_stats_ops.
constexpr dgram_stats_ops kObservedStats = {alloc_stats, start,         end,           count, interval,
                                            message,     release_stats, suppress_line, check};

FakePolicy::call_plan policy_plan(const auth_plan& plan) {
  return {plan.allow, plan.local_addr, plan.local_port};
}

// Zeroing the struct after the free leaves ranges null, so the constructor and destructor can both
// call this without freeing twice.
void portlist_clear() {
  free(dgram_portlist.ranges);
  dgram_portlist = {};
}

}  // namespace

// Listener and redirect ports are stored in network order, while the source port range stays in
// host order. A redirect_port of 0 means the low port: low 53 without a redirect port stores
// htons(53).
service_entry listener_entry(uint16_t low, uint16_t high, int timeout, const char* name, uint16_t src_low,
                             uint16_t src_high, uint32_t redirect_addr, uint16_t redirect_port) {
  service_entry e{};
  e.low_port = htons(low);
  e.high_port = htons(high);
  e.low_src_port = src_low;
  e.high_src_port = src_high;
  e.timeout = timeout;
  e.redirect_addr = redirect_addr;
  e.redirect_port = htons(redirect_port ? redirect_port : low);
  snprintf(e.name, sizeof e.name, "%s", name);
  return e;
}

EngineHarness::EngineHarness(const engine_setup& setup) : setup_(setup) {
  // Configuration and logs in a directory of the test's own; the event log's
  // name lookups through the hosts file only.  Statistics records on the
  // heap, without a statistics daemon.
  test_config_dir();
  preset_inifilevar("statsd", "false");
  current = this;
  current_setup = setup;
  {
    std::lock_guard<std::mutex> hold(stats_mutex);
    stats_store = &stats_;
    stats_of.clear();
  }
  // Starting from defaults keeps an earlier harness's options from carrying over. The options must
  // be complete before ports_init, which is given its range from them.
  dgram_options = proxy_options{};
  if (setup.program)
    dgram_options.hooks = setup.program->hooks;
  else
    dgram_options.hooks.make_protocol_id = tavrin_make_protocol_id;
  dgram_options.low_unnumbered_port = htons(setup.low_unnumbered);
  dgram_options.high_unnumbered_port = htons(setup.high_unnumbered);
  dgram_options.server_dispatch_mode = setup.server_dispatch_mode;
  dgram_options.reauthorize_on_reconfigure = setup.reauthorize_on_reconfigure;
  dgram_options.troubleshoot = setup.troubleshoot;
  dgram_options.fixed_server_port = setup.fixed_server_port;
  dgram_options.enable_checksum = 1;
  dgram_options.class_broadcasts_are_broadcasts = 1;
  // The list is the engine's own (a reload frees it and reads a new one).
  const size_t n = setup.pass_ports.size();
  dgram_options.pass_ports = n ? static_cast<int*>(malloc(n * sizeof(int))) : nullptr;
  if (n) memcpy(dgram_options.pass_ports, setup.pass_ports.data(), n * sizeof(int));
  dgram_options.pass_ports_count = static_cast<int>(n);
  dgram_options.deny_action = setup.deny_action;
  dgram_config_generation = 0;
  dgram_global_tick = 0;
  dgram_time_wait_ms = 0;
  // No limit on the workers: 0 where the limit is tested before a
  // connection is made; where it is tested just before the post, 0 would
  // let one worker run, so more than any test starts.
  const bool at_post = setup.program && setup.program->layout.threads.limit_at_post;
  dgram_thread_limit = at_post ? std::numeric_limits<int>::max() : 0;
  // With real_authorize neither the wrappers nor the policy are installed, so stats() stays empty
  // and authorize, which needs policy_, must not be called.
  if (!setup.real_authorize) {
    stats_seams_.emplace(seams_with(&dgram_seams::stats, kObservedStats));
    policy_.emplace();
    if (auto plan_for = setup.plan_for)
      policy_->set_call_plan([plan_for](const sockaddr_in& client, const sockaddr_in& destination) {
        return policy_plan(plan_for(client, destination));
      });
  }
  if (setup.rule_cache) {
    tr_RCacheInit(&dgram_options.rule_cache, 6, 6, 64, 1, 180);
    dgram_options.rule_cache_enabled = 1;
  }

  portlist_clear();
  dispatch_init();
  vconn_list_init();
  listeners_init();
  ports_init(dgram_options.low_unnumbered_port, dgram_options.high_unnumbered_port, setup.troubleshoot);
  driver_open(1);
  // Idle limit 1: every worker ends as soon as the queue is empty, so that
  // none outlives the harness.
  thread_queue_init(&dgram_auth_queue, setup.real_authorize ? dgram_authorize_worker : worker, 1);
  rx_ = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
}

EngineHarness::~EngineHarness() {
  // Comes first because refusing the leftover connections still needs current, policy_ and the
  // driver.
  drain();
  dgram_packet_free(rx_);
  {
    std::lock_guard<std::mutex> hold(stats_mutex);
    // stats_ is destroyed before the seams are, so the wrappers must be left with nothing that
    // points into it.
    stats_store = nullptr;
    stats_of.clear();
  }
  // The flag and the pass_ports pointer live in dgram_options, so both are used before the reset
  // below.
  if (dgram_options.rule_cache_enabled) tr_RCacheDestroy(&dgram_options.rule_cache);
  free(dgram_options.pass_ports);
  dgram_options = proxy_options{};
  portlist_clear();
  fifo_destroy(&dgram_auth_queue.fifo);
  current = nullptr;
}

// Runs on a queue thread. Unless auto_authorize is set, it only queues the connection and returns,
// so the worker does not wait for the test to decide.
void EngineHarness::worker(void* item) {
  auto* vc = static_cast<vconn*>(item);
  if (current_setup.auto_authorize) {
    dgram_authorize(vc);
    return;
  }
  EngineHarness* h = current;
  std::lock_guard<std::mutex> hold(h->mutex_);
  h->handed_.push_back(vc);
  h->cond_.notify_all();
}

vconn* EngineHarness::next_authorization() {
  std::unique_lock<std::mutex> hold(mutex_);
  // The predicate covers a connection queued before this call as well as spurious wake-ups.
  if (!cond_.wait_for(hold, std::chrono::seconds(10), [&] { return !handed_.empty(); })) return nullptr;
  vconn* vc = handed_.front();
  handed_.pop_front();
  return vc;
}

size_t EngineHarness::authorizations_waiting() {
  std::lock_guard<std::mutex> hold(mutex_);
  return handed_.size();
}

void EngineHarness::authorize(vconn* vc, const auth_plan& plan) {
  // The plan stays in force after this call, replacing the one from plan_for too, until another is
  // set.
  current->policy_->set_call_plan(
      [plan](const sockaddr_in&, const sockaddr_in&) { return policy_plan(plan); });
  dgram_authorize(vc);
}

void EngineHarness::arrive(const std::vector<uint8_t>& record) {
  dgram_packet_reset(rx_);
  memcpy(rx_->data, record.data(), record.size());
  rx_->length = static_cast<int>(record.size());
  // rx_ is passed by address, so the call is able to put another packet in its place; the next
  // arrival reads rx_ afresh.
  dgram_packet_arrived(&rx_);
}

std::vector<uint8_t> EngineHarness::from(const std::string& src, uint16_t sport, const std::string& dst,
                                         uint16_t dport, const std::string& payload, uint16_t flags) {
  ipgen_udp shape;
  shape.src = src;
  shape.sport = sport;
  shape.dst = dst;
  shape.dport = dport;
  shape.payload.assign(payload.begin(), payload.end());
  return ipgen_record(ipgen_build(shape), flags);
}

std::vector<written_dgram> EngineHarness::take_written() {
  std::vector<written_dgram> out;
  for (const auto& rec : driver_.written()) {
    written_dgram w{};
    // The datagram starts 44 bytes into the record and needs at least 28 more, a 20-byte IP header
    // and 8 of UDP; anything under 72 bytes is skipped. The offsets below assume an IP header
    // without options.
    if (rec.size() < 44 + 28) continue;
    memcpy(&w.flags, rec.data() + 4, 2);
    w.ip.assign(rec.begin() + 44, rec.end());
    const uint8_t* ip = w.ip.data();
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ip + 12, a, sizeof a);
    w.src = a;
    inet_ntop(AF_INET, ip + 16, a, sizeof a);
    w.dst = a;
    // Ports are big-endian on the wire: bytes 0x00 and 0x35 give 53.
    w.sport = static_cast<uint16_t>((ip[20] << 8) | ip[21]);
    w.dport = static_cast<uint16_t>((ip[22] << 8) | ip[23]);
    w.payload.assign(w.ip.begin() + 28, w.ip.end());
    w.checksums_ok = ipgen_ip_checksum_ok(w.ip) && ipgen_udp_checksum_ok(w.ip);
    out.push_back(std::move(w));
  }
  driver_.clear_written();
  return out;
}

int EngineHarness::active_count() {
  padlock_guard hold(vconn_active.lock);
  return vconn_active.count;
}

// The list lock is released on return and no reference is taken, so the caller must know that the
// connection is still alive.
vconn* EngineHarness::find_active(uint16_t client_port) {
  padlock_guard hold(vconn_active.lock);
  for (vconn* vc = vconn_active.head; vc; vc = vc->next)
    if (ntohs(vc->client_port) == client_port) return vc;
  return nullptr;
}

void EngineHarness::tick(int t) {
  // Stored before the scan, so that code reading the global tick during it sees the same time.
  dgram_global_tick = t;
  vconn_timeout_scan(t, 0, 0);
}

namespace {

// The member pointer lets one function read either pending or threads under the queue's mutex.
int queue_count(int thread_queue::*field) {
  rmutex_lock(&dgram_auth_queue.mutex);
  const int n = dgram_auth_queue.*field;
  rmutex_unlock(&dgram_auth_queue.mutex);
  return n;
}

// Waits (bounded) until the queue's field reaches 0.
void wait_queue(int thread_queue::*field) {
  // 20000 sleeps of 500 microseconds make at least ten seconds; after that it returns without
  // reporting that the field is still nonzero.
  for (int i = 0; i < 20000 && queue_count(field) != 0; i++)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
}

}  // namespace

void EngineHarness::settle() { wait_queue(&thread_queue::pending); }

void EngineHarness::drain() {
  // Every posted connection is handed over (or authorized) first; those
  // handed to the test and never authorized are refused now.
  wait_queue(&thread_queue::pending);
  for (;;) {
    vconn* vc = nullptr;
    {
      // Held only for the pop: authorize runs unlocked, so a worker can still hand over a
      // connection meanwhile, and the loop picks that up too.
      std::lock_guard<std::mutex> hold(mutex_);
      if (handed_.empty()) break;
      vc = handed_.front();
      handed_.pop_front();
    }
    auth_plan refuse;
    refuse.allow = false;
    authorize(vc, refuse);
  }
  {
    // Lock order is the list, then the connection. The walk only marks; vconn_reap runs after the
    // list lock is released.
    padlock_guard hold(vconn_active.lock);
    for (vconn* vc = vconn_active.head; vc; vc = vc->next) {
      vconn_lock(vc);
      vconn_mark_closed(vc);
      vconn_unlock(vc);
    }
  }
  vconn_reap();
  // Workers end once the queue is empty.
  wait_queue(&thread_queue::threads);
  // The flow table's references to what closed, as the main loop would
  // drop them.
  if (dispatch_flows_owned()) dispatch_flows_reclaim();
}

// The pointers belong to stats_ and last as long as the harness, even for records already
// released.
std::vector<fake_stats*> EngineHarness::stats() {
  std::lock_guard<std::mutex> hold(stats_mutex);
  std::vector<fake_stats*> out;
  for (auto& s : stats_) out.push_back(s.get());
  return out;
}
