// The datagram engine in process, on the real authorization path and the
// real per-datagram path, each beside a baseline measured in the same run.
//
// New conversations authorized per second: a client's first datagram to
// 198.51.100.9:53 dispatched by the main thread, the connection created and
// posted to the authorization queue, the engine's own worker
// (dgram_authorize: statistics and control-server registration, the call
// described by tr_get_conn_info_datagram with its route probe to the
// kernel-module stand-in, the rule check through tr_verify_cached) and the
// held datagram rewritten and written to the in-memory driver.  Timed from
// the first arrival to the last write of a burst of 1 or 32 conversations,
// with the main thread's pause after each new connection
// ("tavrin.time_wait_thread") at its default of 1 ms (wait:1) and at 0
// (wait:0).  The query channel to sarnex stays open, as the engine keeps it.
//
//   conversation_hit    the rule cache answers (every conversation from the
//                       same client)
//   conversation_miss   the cache is emptied before each burst and every
//                       conversation comes from a client of its own, so
//                       each one is a "V" round trip to the real sarnex
//                       program (its rule base allows 53/udp)
//   hash_lookup         baseline of a hit: a std::unordered_map lookup of
//                       the same rule-cache key
//   echo_round_trip     baseline of a miss: one line and its reply over a
//                       Unix stream socket to a bare select-loop echo
//                       process
//
// New TCP connections authorized per second (olvast): a client's SYN to
// 198.51.100.9:8005 through the same path with the all-ports program's
// record in place (the TCP SYN check, the rule check, the 136-byte
// FastPath rule handed to the kernel-module stand-in over its control
// socket, the SYN written back for translation), timed to the SYN's write:
//
//   syn_hit             the rule cache answers (every SYN from one client)
//   syn_miss            every SYN from a client of its own, the cache
//                       emptied before each burst: a "V" round trip each
//
// and set beside tavrin's new conversations of the same run.
//
// Datagrams per second of one established conversation: the main loop's
// work for one record (the read from the in-memory driver, decoding, the
// UDP check with its full checksum, the dispatch lookup, the connection's
// counts, the rewrite with incremental checksums, the header put back and
// the write), client to server only (dir:1) or alternating with the
// server's answers (dir:2), with the heap allocations per datagram.
//
//   engine   the engine's path
//   relay    baseline: a minimal relay over the same driver calls: the
//            record read, the addresses and ports of a fixed translation
//            put in with the same incremental checksum routines, the
//            header's zero fields cleared, the record written
//
// Needs root (a private network namespace with the kernel-module stand-in
// for the route probes) and the sarnex program; without them it says why and
// skips every case but the two baselines of a conversation (the established
// conversation is authorized for real, too).  ENGINE_BENCH_LOG=1 shows the
// engine's log records and sarnex's answer to the benchmark's call.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/conninfo_lab.h"
#include "bench/relay_baseline.h"
#include "bench/sarnex_daemon.h"
#include "dgram/cksum.h"
#include "dgram/dispatch.h"
#include "dgram/driver.h"
#include "dgram/listener.h"
#include "dgram/olvast/olvast.h"
#include "dgram/packet.h"
#include "dgram/state.h"
#include "dgram/vconn.h"
#include "policy/rule_cache.h"
#include "policy/sarnex_query.h"
#include "runtime/container/thread_queue.h"
#include "runtime/log/morvalog.h"
#include "runtime/start/start.h"
#include "tests/support/engine_harness.h"
#include "tests/support/ipgen.h"
#include "tests/support/temp_files.h"

namespace {

using steady = std::chrono::steady_clock;

const char* const kServer = "198.51.100.9";
const char* const kFwOutside = "198.51.100.1";
const char* const kFwInside = "192.0.2.1";
constexpr int kClients = 64;  // client i is 192.0.2.(10 + i)
const char kEchoReply[] = "VOK noauth .v300\n";
const std::string kPayload(40, 'q');  // a DNS question's size

std::string lab_failure;  // why the conversation cases cannot run
std::unique_ptr<KmodSim> sim;
EngineHarness* engine = nullptr;
bench_sarnex::echo_server echo;

std::string client_addr(int i) { return "192.0.2." + std::to_string(10 + i); }

// ---- The in-memory driver's calls.

// Writes: one copy of the record, as the kernel would take it, counted as
// a UDP datagram or anything else (the ICMP answer of a refusal).  The
// write that reaches the count a waiter asked for notes its time and wakes
// it (so the waiter's own wake-up is not timed).
std::atomic<long> udp_out{0}, tcp_out{0}, other_out{0};
std::atomic<long> wake_at{LONG_MAX};
std::mutex wake_mutex;
std::condition_variable wake;
steady::time_point reached;  // under wake_mutex
long written() { return udp_out.load() + tcp_out.load() + other_out.load(); }
thread_local uint8_t sink[65600];
ssize_t count_write(int, const void* buf, size_t size) {
  const size_t n = size < sizeof sink ? size : sizeof sink;
  memcpy(sink, buf, n);
  benchmark::ClobberMemory();
  const auto* b = static_cast<const uint8_t*>(buf);
  if (size >= 44 + 20 && b[44 + 9] == IPPROTO_UDP)
    udp_out.fetch_add(1);  // ordered against wake_at
  else if (size >= 44 + 20 && b[44 + 9] == IPPROTO_TCP && (b[44 + 33] & 0x04) == 0)
    tcp_out.fetch_add(1);  // ordered against wake_at
  else
    other_out.fetch_add(1);  // ordered against wake_at
  if (written() >= wake_at.load()) {
    const auto now = steady::now();
    std::lock_guard<std::mutex> hold(wake_mutex);
    if (wake_at.exchange(LONG_MAX) != LONG_MAX) reached = now;
    wake.notify_all();
  }
  return static_cast<ssize_t>(size);
}

// Reads: the records of a ring, in turn.
std::vector<std::vector<uint8_t>> ring;
size_t ring_turn = 0;
ssize_t ring_read(int, void* buf, size_t size) {
  const std::vector<uint8_t>& r = ring[ring_turn++ % ring.size()];
  const size_t n = r.size() < size ? r.size() : size;
  memcpy(buf, r.data(), n);
  return static_cast<ssize_t>(n);
}

// A client's diverted datagram to the server's DNS port, arrived on the
// firewall's inside address.
std::vector<uint8_t> client_record(const std::string& client, uint16_t sport) {
  ipgen_udp shape;
  shape.src = client;
  shape.sport = sport;
  shape.dst = kServer;
  shape.dport = 53;
  shape.payload.assign(kPayload.begin(), kPayload.end());
  return ipgen_record(ipgen_build(shape), 0x0002, ipgen_addr(kFwInside));
}

// A client's diverted SYN to the server's port 8005.
std::vector<uint8_t> syn_record(const std::string& client, uint16_t sport) {
  ipgen_tcp shape;
  shape.src = client;
  shape.sport = sport;
  shape.dst = kServer;
  shape.dport = 8005;
  return ipgen_record(ipgen_build_tcp(shape), 0x0002, ipgen_addr(kFwInside));
}

// Has the write that brings the driver's count to target note its time.
// Armed before the records arrive: the main thread may pause after each.
void expect_written(long target) {
  std::lock_guard<std::mutex> hold(wake_mutex);
  reached = steady::now();
  wake_at.store(target);
  if (written() >= target) wake_at.store(LONG_MAX);  // reached already
}

// Waits (bounded) until the driver got that many records, asleep: a
// waiter that spun would take a processor from the workers it waits for.
// *at: when the last of them was written (after expect_written).
bool wait_written(long target, steady::time_point* at = nullptr) {
  std::unique_lock<std::mutex> hold(wake_mutex);
  if (wake_at.load() == LONG_MAX && written() < target) wake_at.store(target);
  const bool done = wake.wait_for(hold, std::chrono::seconds(10), [target] { return written() >= target; });
  wake_at.store(LONG_MAX);
  if (at) *at = reached;
  return done;
}

int queue_value(int thread_queue::*field) {
  rmutex_lock(&dgram_auth_queue.mutex);
  const int n = dgram_auth_queue.*field;
  rmutex_unlock(&dgram_auth_queue.mutex);
  return n;
}

// Waits (bounded) until every posted connection's worker is done.
void settle() {
  for (int i = 0; i < 20000 && queue_value(&thread_queue::pending) != 0; i++)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void close_all() {
  settle();
  {
    padlock_guard hold(vconn_active.lock);
    for (vconn* vc = vconn_active.head; vc; vc = vc->next) {
      vconn_lock(vc);
      vconn_mark_closed(vc);
      vconn_unlock(vc);
    }
  }
  vconn_reap();
}

uint16_t next_port = 20000;  // client source ports, never reused within a run
uint16_t take_port() {
  if (next_port >= 60000) next_port = 20000;
  return next_port++;
}

// ---- New conversations.

using record_maker = std::vector<uint8_t> (*)(const std::string& client, uint16_t sport);

// New calls in bursts, timed from the first arrival to the last write:
// every call from one client (the cache, warmed first, answers) or, for
// misses, each from a client of its own with the cache emptied before each
// burst.  rate names the calls-per-second counter.
void new_calls(benchmark::State& state, bool miss, record_maker make, const char* rate) {
  if (!lab_failure.empty()) {
    state.SkipWithError(lab_failure.c_str());
    return;
  }
  const int burst = static_cast<int>(state.range(0));
  dgram_time_wait_ms = static_cast<int>(state.range(1));
  std::vector<std::vector<uint8_t>> records(static_cast<size_t>(burst));
  if (!miss) {
    // The cache learns the client's call once.
    const long before = written();
    engine->arrive(make(client_addr(0), take_port()));
    if (!wait_written(before + 1)) state.SkipWithError("no answer to warm the rule cache");
    close_all();
  }
  tr_rule_cache_stats at_start{};
  tr_RCacheGetStats(&dgram_options.rule_cache, &at_start);
  const long refused = other_out.load();
  double seconds = 0;
  for (auto _ : state) {
    if (miss) tr_RCacheReset(&dgram_options.rule_cache, 1);
    for (int i = 0; i < burst; i++)
      records[static_cast<size_t>(i)] = make(client_addr(miss ? i : 0), take_port());
    const long target = written() + burst;
    expect_written(target);
    const auto start = steady::now();
    for (const auto& r : records) engine->arrive(r);
    steady::time_point end;
    const bool done = wait_written(target, &end);
    const double took = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(took);
    seconds += took;
    close_all();
    if (!done) {
      state.SkipWithError("calls not authorized within 10 s");
      break;
    }
  }
  if (other_out.load() != refused) state.SkipWithError("the rule check refused a call");
  tr_rule_cache_stats at_end{};
  tr_RCacheGetStats(&dgram_options.rule_cache, &at_end);
  const double made = static_cast<double>(state.iterations()) * burst;
  state.counters[rate] = seconds > 0 ? made / seconds : 0;
  state.counters["accesses"] = at_end.accesses - at_start.accesses;
  state.counters["updates"] = at_end.updates - at_start.updates;
  if (!miss)
    state.counters["cache_hits"] =
        benchmark::Counter(static_cast<double>(at_end.hits - at_start.hits) / made);
  state.SetItemsProcessed(static_cast<int64_t>(made));
  dgram_time_wait_ms = 0;
}

void conversations(benchmark::State& state, bool miss) {
  new_calls(state, miss, client_record, "conversations/s");
}

void conversation_hit(benchmark::State& state) { conversations(state, false); }
void conversation_miss(benchmark::State& state) { conversations(state, true); }

// Bursts of 1 and 32, each with the pause after a new connection at its
// default (1 ms) and at 0.
void bursts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"burst", "wait"})->UseManualTime();
  for (int wait : {1, 0})
    for (int burst : {1, 32}) b->Args({burst, wait});
}

BENCHMARK(conversation_hit)->Apply(bursts);
BENCHMARK(conversation_miss)->Apply(bursts);

// ---- New TCP connections.

// The engine runs olvast's record while it lives: its program, hooks and
// deny action, and a listener for 8000-8010/tcp; tavrin's come back after.
class olvast_scope {
 public:
  olvast_scope() : prog_(dgram_prog), options_(dgram_options) {
    dgram_prog = &olvast_program;
    dgram_options.hooks = olvast_program.hooks;
    dgram_options.server_dispatch_mode = 0;
    dgram_options.deny_action = DGRAM_DENY_RESET_CONNECTION;
    service_entry web = listener_entry(8000, 8010, 3600, "web");
    ok_ = listeners_install(&web, 1) == 0;
  }
  ~olvast_scope() {
    close_all();
    dgram_prog = prog_;
    dgram_options.hooks = options_.hooks;
    dgram_options.server_dispatch_mode = options_.server_dispatch_mode;
    dgram_options.deny_action = options_.deny_action;
    service_entry dns = listener_entry(53, 53, 3600, "dns");
    listeners_install(&dns, 1);
  }
  bool ok() const { return ok_; }

 private:
  const dgram_program* prog_;
  proxy_options options_;
  bool ok_ = false;
};

void syns(benchmark::State& state, bool miss) {
  olvast_scope olvast;
  if (!olvast.ok()) {
    state.SkipWithError("TCP listener not installed");
    return;
  }
  new_calls(state, miss, syn_record, "connections/s");
}

void syn_hit(benchmark::State& state) { syns(state, false); }
void syn_miss(benchmark::State& state) { syns(state, true); }

BENCHMARK(syn_hit)->Apply(bursts);
BENCHMARK(syn_miss)->Apply(bursts);

// A hit's baseline: the same keys in a hash map, one lookup per call.
struct key_hash {
  size_t operator()(const rule_cache_key& k) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(&k), sizeof k));
  }
};
struct key_equal {
  bool operator()(const rule_cache_key& a, const rule_cache_key& b) const {
    return memcmp(&a, &b, sizeof a) == 0;
  }
};

rule_cache_key call_key(int client) {
  rule_call_fields f{};
  f.source_address = ipgen_addr(client_addr(client).c_str());
  f.destination_address = ipgen_addr(kServer);
  f.source_interface = ipgen_addr(kFwInside);
  f.destination_interface = ipgen_addr(kFwOutside);
  rule_cache_key k;
  memset(&k, 0, sizeof k);
  rule_cache_make_key(&k, &f, "53/udp");
  return k;
}

void hash_lookup(benchmark::State& state) {
  std::unordered_map<rule_cache_key, int, key_hash, key_equal> map;
  std::vector<rule_cache_key> keys;
  for (int i = 0; i < kClients; i++) {
    keys.push_back(call_key(i));
    map[keys.back()] = i;
  }
  unsigned i = 0;
  for (auto _ : state) {
    auto it = map.find(keys[i++ % kClients]);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(hash_lookup);

// A miss's baseline: a request line of a "V" line's length and its reply.
void echo_round_trip(benchmark::State& state) {
  const int fd = echo.pid > 0 ? bench_sarnex::connect_to(echo.path) : -1;
  if (fd < 0) {
    state.SkipWithError("no echo server");
    return;
  }
  const std::string request =
      "V53/udp 192.0.2.10@192.0.2.1 client.lab 198.51.100.9@198.51.100.1 server.lab 67174400\n";
  char buf[256];
  for (auto _ : state)
    if (!bench_sarnex::round_trip(fd, request, buf, sizeof buf)) {
      state.SkipWithError("echo failed");
      break;
    }
  close(fd);
}
BENCHMARK(echo_round_trip)->UseRealTime();

// ---- One established conversation's datagrams.

struct flow {
  std::vector<uint8_t> to_server, to_client;
  uint16_t local_port = 0;  // network order
  bool up = false;
};

// The conversation of client 0 port 7000, authorized for real and made
// established by the server's answer.
flow& established() {
  static flow f = [] {
    flow e;
    if (!lab_failure.empty()) return e;
    const uint16_t client_port = 7000;
    e.to_server = client_record(client_addr(0), client_port);
    long before = written();
    engine->arrive(e.to_server);
    if (!wait_written(before + 1)) return e;
    settle();
    vconn* vc = engine->find_active(client_port);
    if (!vc) return e;
    e.local_port = vc->local_port;
    ipgen_udp shape;
    shape.src = kServer;
    shape.sport = 53;
    shape.dst = kFwOutside;
    shape.dport = ntohs(e.local_port);
    shape.payload.assign(100, 'a');  // an answer's size
    e.to_client = ipgen_record(ipgen_build(shape), 0x0001, ipgen_addr(kFwOutside));
    before = written();
    engine->arrive(e.to_client);
    e.up = wait_written(before + 1) && vc->vc_state == VC_STATE_ESTABLISHED;
    return e;
  }();
  return f;
}

void use_ring(const flow& f, int directions) {
  ring.clear();
  ring.push_back(f.to_server);
  if (directions == 2) ring.push_back(f.to_client);
  ring_turn = 0;
}

void report_allocations(benchmark::State& state, long before) {
  state.counters["allocs_per_datagram"] = benchmark::Counter(
      static_cast<double>(bench_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

void engine_path(benchmark::State& state) {
  const flow& f = established();
  if (!f.up) {
    state.SkipWithError(lab_failure.empty() ? "no established conversation" : lab_failure.c_str());
    return;
  }
  use_ring(f, static_cast<int>(state.range(0)));
  dgram_packet* rx = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
  dgram_packet_reset(rx);
  const long out = written();
  const long before = bench_allocations.load();
  for (auto _ : state) {
    read_packet_from_driver(rx, 0);
    dgram_packet_arrived(&rx);
    dgram_packet_reset(rx);
  }
  report_allocations(state, before);
  if (written() - out != static_cast<long>(state.iterations()))
    state.SkipWithError("datagrams were not relayed");
  dgram_packet_free(rx);
}
BENCHMARK(engine_path)->Name("engine")->ArgName("dir")->Arg(1)->Arg(2);

void relay(benchmark::State& state) {
  const flow& f = established();
  if (!f.up) {
    state.SkipWithError(lab_failure.empty() ? "no established conversation" : lab_failure.c_str());
    return;
  }
  use_ring(f, static_cast<int>(state.range(0)));
  static uint8_t buf[65600];
  const uint32_t fw = ipgen_addr(kFwOutside), server = ipgen_addr(kServer),
                 client = ipgen_addr(client_addr(0).c_str());
  const uint16_t dns = htons(53), client_port = htons(7000);
  const int fd = driver_fd.load();
  const long out = written();
  const long before = bench_allocations.load();
  for (auto _ : state) {
    const ssize_t n = dgram_seam.driver.read(fd, buf, sizeof buf);
    if (n < 44 + 28) break;
    if (cksum_load16(buf + 44 + 22) == dns)
      relay_translate(buf, fw, f.local_port, server, dns);
    else
      relay_translate(buf, server, dns, client, client_port);
    dgram_seam.driver.write(fd, buf, static_cast<size_t>(n));
  }
  report_allocations(state, before);
  if (written() - out != static_cast<long>(state.iterations()))
    state.SkipWithError("datagrams were not relayed");
}
BENCHMARK(relay)->ArgName("dir")->Arg(1)->Arg(2);

// ---- Set-up.

// The engine with the real authorization path and its rule cache, tavrin's
// listener for 53/udp, and the counting in-memory driver.
void engine_up() {
  engine_setup setup;
  setup.real_authorize = true;
  setup.rule_cache = 1;
  engine = new EngineHarness(setup);
  service_entry dns = listener_entry(53, 53, 3600, "dns");
  if (listeners_install(&dns, 1) != 0) lab_failure = "listener not installed";
  // The harness's driver, with the counting writes and the ring of records.
  dgram_seams seams = dgram_seam;
  seams.driver.write = count_write;
  seams.driver.read = ring_read;
  dgram_seam = seams;
  // Idle workers wait for the next connection, as in the program.
  rmutex_lock(&dgram_auth_queue.mutex);
  dgram_auth_queue.idle_limit = 10;
  rmutex_unlock(&dgram_auth_queue.mutex);
  // One connection to sarnex for the whole run, as the engine keeps it.
  sarnex_query_keep_open(-1);
}

void engine_down() {
  close_all();
  rmutex_lock(&dgram_auth_queue.mutex);
  dgram_auth_queue.idle_limit = 0;
  rmutex_unlock(&dgram_auth_queue.mutex);
  for (int i = 0; i < 20000 && queue_value(&thread_queue::threads) != 0; i++) {
    rcond_signal(&dgram_auth_queue.cond);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  delete engine;
  engine = nullptr;
}

// sarnex in the configuration directory the engine reads, with a rule base
// that allows the benchmark's clients 53/udp without thresholds (whose
// answers would not be cached).
void sarnex_up(const std::string& config) {
  std::ofstream(config + "/gateway.cf")
      << "<> 192.0.2.0&255.255.255.0 allow 198.51.100.9 (53/udp noauth)\n"
         "<> 192.0.2.0&255.255.255.0 allow 198.51.100.9 (8005/tcp noauth)\n";
  // No log daemon here: records go nowhere instead of waiting on one.
  std::ofstream(config + "/config.cf") << "sarnex.log_direct=0\nsarnex.perform_forward_lookups=0\n";
  for (const char* sub : {"/root", "/root/bin"}) std::filesystem::create_directory(config + sub);
  if (!bench_sarnex::daemon_start({config, config + "/log", config + "/root", config + "/root/bin"}))
    lab_failure = "sarnex did not start";
}

// The engine's log records go nowhere, unless ENGINE_BENCH_LOG is set.
void quiet(int, const char*) {}
void to_stderr(int, const char* text) { fprintf(stderr, "log: %s\n", text); }

// Console output as usual, and each case's time per item for the tables.
class table_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // The name without its minimum time, which only says how it ran.
      std::string name = r.benchmark_name();
      const size_t at = name.find("/min_time:");
      if (at != std::string::npos) {
        const size_t end = name.find('/', at + 1);
        name.erase(at, end == std::string::npos ? std::string::npos : end - at);
      }
      const auto items = r.counters.find("items_per_second");
      seconds[name] = items != r.counters.end() && items->second.value > 0 ? 1 / items->second.value
                                                                           : r.GetAdjustedRealTime() * 1e-9;
      const auto a = r.counters.find("allocs_per_datagram");
      if (a != r.counters.end()) allocs[name] = a->second.value;
    }
  }
  std::map<std::string, double> seconds;  // per conversation, datagram or lookup
  std::map<std::string, double> allocs;
};

std::string case_args(int burst, int wait) {
  return "/burst:" + std::to_string(burst) + "/wait:" + std::to_string(wait);
}

void print_tables(table_reporter& r) {
  printf("\n%-34s %14s %-20s %14s %10s\n", "new conversations", "per second", "baseline", "per second",
         "ratio");
  const std::pair<const char*, const char*> conv[] = {{"conversation_hit", "hash_lookup"},
                                                      {"conversation_miss", "echo_round_trip/real_time"}};
  for (const auto& [subject, base] : conv)
    for (int wait : {1, 0})
      for (int burst : {1, 32}) {
        const std::string name = std::string(subject) + case_args(burst, wait);
        const double s = r.seconds[name + "/manual_time"], b = r.seconds[base];
        if (s <= 0 || b <= 0) continue;
        printf("%-34s %14.0f %-20.20s %14.0f %10.1f\n", name.c_str(), 1 / s, base, 1 / b, s / b);
      }
  // A conversation's cost in a burst against one alone, in the same run.
  printf("\n%-34s %14s %14s %10s\n", "a burst's conversation", "burst:32 /s", "burst:1 /s", "ratio");
  for (const char* subject : {"conversation_hit", "conversation_miss", "syn_hit", "syn_miss"})
    for (int wait : {1, 0}) {
      const double one = r.seconds[std::string(subject) + case_args(1, wait) + "/manual_time"];
      const double many = r.seconds[std::string(subject) + case_args(32, wait) + "/manual_time"];
      if (one <= 0 || many <= 0) continue;
      printf("%-34s %14.0f %14.0f %10.2f\n", (std::string(subject) + "/wait:" + std::to_string(wait)).c_str(),
             1 / many, 1 / one, many / one);
    }
  printf("\n%-34s %14s %-34s %14s %10s\n", "new TCP connections", "per second", "tavrin's conversations",
         "per second", "ratio");
  for (const char* how : {"hit", "miss"})
    for (int wait : {1, 0})
      for (int burst : {1, 32}) {
        const std::string tail = std::string(how) + case_args(burst, wait);
        const double s = r.seconds["syn_" + tail + "/manual_time"];
        const double b = r.seconds["conversation_" + tail + "/manual_time"];
        if (s <= 0 || b <= 0) continue;
        printf("%-34s %14.0f %-34s %14.0f %10.2f\n", ("syn_" + tail).c_str(), 1 / s,
               ("conversation_" + tail).c_str(), 1 / b, s / b);
      }
  printf("\n%-34s %14s %14s %10s %8s\n", "established conversation", "engine dgram/s", "relay dgram/s",
         "ratio", "allocs");
  for (int dir : {1, 2}) {
    const std::string arg = "/dir:" + std::to_string(dir);
    const double e = r.seconds["engine" + arg], b = r.seconds["relay" + arg];
    if (e <= 0 || b <= 0) continue;
    printf("%-34s %14.0f %14.0f %10.2f %8.2f\n", dir == 1 ? "client to server" : "both directions", 1 / e,
           1 / b, e / b, r.allocs["engine" + arg]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  // The configuration directory the engine and sarnex share (its query
  // socket, config.cf, gateway.cf), and the hosts file of the calls.
  const std::string config = test_config_dir();
  morvalog_set_tap(getenv("ENGINE_BENCH_LOG") ? to_stderr : quiet);
  std::string hosts = "198.51.100.9 server.lab\n";
  for (int i = 0; i < kClients; i++) hosts += client_addr(i) + " client" + std::to_string(i) + ".lab\n";
  if (geteuid() != 0)
    lab_failure = "needs root (a network namespace)";
  else
    lab_failure = bench_lab::conninfo_lab_up(config, hosts, &sim);
  if (lab_failure.empty()) sarnex_up(config);
  echo = bench_sarnex::echo_start(config + "/echo.sock", kEchoReply);
  engine_up();
  if (getenv("ENGINE_BENCH_LOG") && lab_failure.empty()) {
    char buf[512] = "";
    const int fd = bench_sarnex::connect_to(config + "/sarnsock");
    bench_sarnex::round_trip(
        fd, "V53/udp 192.0.2.10@192.0.2.1 client0.lab 198.51.100.9@198.51.100.1 server.lab 67174400\n", buf,
        sizeof buf);
    fprintf(stderr, "sarnex answers: %s", buf);
    close(fd);
  }
  if (!lab_failure.empty()) fprintf(stderr, "conversation cases skipped: %s\n", lab_failure.c_str());

  table_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_tables(reporter);
  benchmark::Shutdown();

  engine_down();
  sarnex_query_test_reset();
  bench_sarnex::daemon_stop(config + "/sarnsock");
  bench_sarnex::echo_stop(echo);
  sim.reset();
  return 0;
}
