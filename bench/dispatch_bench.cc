// Datagrams per second through dispatch for an established conversation,
// with 1, 1,000 and 100,000 live conversations in the dispatch trees, and
// the heap allocations per datagram (counted by a malloc interposed for the
// whole process; the path must make none).
//
//   dispatch   the main thread's whole path for one client datagram: the
//              record copied into the receive packet (the driver's read),
//              header decoded, UDP check with the full checksum, tree
//              lookup under the dispatch padlock, connection padlock,
//              statistics counts, rewrite with incremental checksums, header
//              put back and the record written (copied, as the kernel
//              would), receive packet reset
//   baseline   the same two copies (read and write) around a
//              std::unordered_map lookup of the same key in a map of as many
//              conversations
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/median_reporter.h"
#include "dgram/dispatch.h"
#include "dgram/driver.h"
#include "dgram/listener.h"
#include "dgram/packet.h"
#include "dgram/ports.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "dgram/tavrin/tavrin.h"
#include "dgram/udp.h"
#include "dgram/vconn.h"
#include "runtime/conf/config.h"
#include "runtime/log/morvalog.h"
#include "runtime/net/ipcksum.h"
#include "runtime/start/start.h"
#include "runtime/stats/stats.h"

namespace {

constexpr int kPayload = 100;  // a DNS question's size

// The driver: a write is one copy of the record.
alignas(64) uint8_t sink[65600];
ssize_t sink_write(int, const void* buf, size_t size) {
  memcpy(sink, buf, size);
  benchmark::ClobberMemory();
  return static_cast<ssize_t>(size);
}
int fake_open() { return 3; }
int fake_close(int) { return 0; }
int fake_nonblock(int) { return 0; }
int fake_request(int, unsigned long, void*, size_t, const char*) { return 0; }

void put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Conversation i: client 192.0.2.(1 + i % 250), port 10000 + i / 250, to
// 198.51.100.2:53; the firewall sends on as the client.
uint32_t client_addr(int i) {
  const uint8_t a[4] = {192, 0, 2, static_cast<uint8_t>(1 + i % 250)};
  uint32_t v;
  memcpy(&v, a, 4);
  return v;
}
uint16_t client_port(int i) { return static_cast<uint16_t>(10000 + i / 250); }

// A driver record: header (diverted, bit 1) and a UDP datagram with right
// checksums.
std::vector<uint8_t> record(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint16_t flags) {
  const int size = 28 + kPayload;
  std::vector<uint8_t> r(44 + size, 0);
  memcpy(&r[4], &flags, 2);
  uint8_t* d = r.data() + 44;
  for (int i = 28; i < size; i++) d[i] = static_cast<uint8_t>(i * 31 + 7);
  d[0] = 0x45;
  put16(d + 2, static_cast<unsigned>(size));
  d[8] = 64;
  d[9] = 17;
  memcpy(d + 12, &src, 4);
  memcpy(d + 16, &dst, 4);
  const uint16_t ip = ip_checksum(d, 20);
  memcpy(d + 10, &ip, 2);
  put16(d + 20, sport);
  put16(d + 22, dport);
  put16(d + 24, static_cast<unsigned>(size - 20));
  const uint16_t udp = udp_checksum(src, dst, d + 20, static_cast<size_t>(size - 20));
  memcpy(d + 26, &udp, 2);
  return r;
}

uint32_t server_addr() {
  const uint8_t a[4] = {198, 51, 100, 2};
  uint32_t v;
  memcpy(&v, a, 4);
  return v;
}

// The authorization workers' part, as the authorization module would do it
// for an allowed conversation in server-PDN mode.
void authorize(void* item) {
  auto* vc = static_cast<vconn*>(item);
  vconn_lock(vc);
  if (vc->vc_state != VC_STATE_RULE_CHECK) {
    vconn_unlock(vc);
    vconn_release(vc, 0, 0);
    return;
  }
  vc->server_addr = vc->answer_addr = vc->req_addr;
  vc->server_port = vc->answer_port = vc->req_port;
  vc->local_addr = vc->client_addr;
  vc->local_port = vc->client_port;
  vc->to_client_addr = vc->req_addr;
  vc->to_client_port = vc->req_port;
  vconn_unlock(vc);
  padlock_grab(&dispatch_lock, __FILE__, __LINE__);
  vconn_lock(vc);
  const int r = pdn_add(vc, vc->server_addr, vc->server_port, vc->local_addr, vc->local_port, 0, 0, 0);
  padlock_release(&dispatch_lock, __FILE__, __LINE__);
  if (r == 0) vc->vc_state = VC_STATE_CONNECTING;
  while (dgram_packet* p = vc->vc_pending.head) {
    vc->vc_pending.head = p->next;
    if (!p->next) vc->vc_pending.tail = nullptr;
    vc->vc_pending.count--;
    dgram_packet_free(p);
  }
  vconn_unlock(vc);
  vconn_release(vc, 0, 0);
}

int queue_pending() {
  rmutex_lock(&dgram_auth_queue.mutex);
  const int n = dgram_auth_queue.pending;
  rmutex_unlock(&dgram_auth_queue.mutex);
  return n;
}

void close_all() {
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

// The engine with n live conversations, the first one established and
// carrying a statistics record.  The receive packet and the first
// conversation's client record.
struct engine {
  dgram_packet* rx = nullptr;
  std::vector<uint8_t> client_rec;
  STATS_INFO* stats = nullptr;
};

engine engine_up(int n) {
  engine e;
  dgram_prog = &tavrin_program;
  dgram_options = proxy_options{};
  dgram_options.class_broadcasts_are_broadcasts = 1;
  dgram_options.low_unnumbered_port = htons(10001);
  dgram_options.high_unnumbered_port = htons(11000);
  dgram_options.enable_checksum = 1;
  dgram_options.server_dispatch_mode = 0;
  dgram_time_wait_ms = 0;
  dgram_thread_limit = 0;
  dispatch_init();
  vconn_list_init();
  listeners_init();
  ports_init(dgram_options.low_unnumbered_port, dgram_options.high_unnumbered_port, 0);
  driver_open(1);
  thread_queue_init(&dgram_auth_queue, authorize, 16);
  service_entry dns{};
  dns.low_port = dns.high_port = htons(53);
  dns.high_src_port = 65535;
  dns.timeout = 3600;
  dns.redirect_addr = INADDR_NONE;
  dns.redirect_port = htons(53);
  listeners_install(&dns, 1);

  e.rx = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
  for (int i = 0; i < n; i++) {
    const std::vector<uint8_t> r = record(client_addr(i), client_port(i), server_addr(), 53, 0x0002);
    dgram_packet_reset(e.rx);
    memcpy(e.rx->data, r.data(), r.size());
    e.rx->length = static_cast<int>(r.size());
    dgram_packet_arrived(&e.rx);
  }
  for (int i = 0; i < 200000 && queue_pending() > 0; i++)
    std::this_thread::sleep_for(std::chrono::microseconds(100));

  // The first conversation: its server's answer makes it established.
  padlock_grab(&vconn_active.lock, __FILE__, __LINE__);
  vconn* first = vconn_active.head;
  padlock_release(&vconn_active.lock, __FILE__, __LINE__);
  e.stats = stats_alloc();
  vconn_lock(first);
  first->stats = e.stats;
  vconn_unlock(first);
  const std::vector<uint8_t> answer = record(server_addr(), 53, client_addr(0), client_port(0), 0x0002);
  dgram_packet_reset(e.rx);
  memcpy(e.rx->data, answer.data(), answer.size());
  e.rx->length = static_cast<int>(answer.size());
  dgram_packet_arrived(&e.rx);
  if (first->vc_state != VC_STATE_ESTABLISHED) fprintf(stderr, "the first conversation is not established\n");
  e.client_rec = record(client_addr(0), client_port(0), server_addr(), 53, 0x0002);
  return e;
}

void engine_down(engine& e) {
  close_all();
  dgram_packet_free(e.rx);
  // Idle workers end once woken with no idle places left.
  rmutex_lock(&dgram_auth_queue.mutex);
  dgram_auth_queue.idle_limit = 0;
  rmutex_unlock(&dgram_auth_queue.mutex);
  for (int i = 0; i < 200000; i++) {
    rmutex_lock(&dgram_auth_queue.mutex);
    const int threads = dgram_auth_queue.threads;
    rmutex_unlock(&dgram_auth_queue.mutex);
    if (threads == 0) break;
    rcond_signal(&dgram_auth_queue.cond);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  fifo_destroy(&dgram_auth_queue.fifo);
}

void dispatch(benchmark::State& state) {
  engine e = engine_up(static_cast<int>(state.range(0)));
  const size_t n = e.client_rec.size();
  const long before = bench_allocations.load();
  for (auto _ : state) {
    memcpy(e.rx->data, e.client_rec.data(), n);  // the driver's read
    e.rx->length = static_cast<int>(n);
    dgram_packet_arrived(&e.rx);
    dgram_packet_reset(e.rx);
  }
  bench_forbid_allocations(state, before);
  state.SetItemsProcessed(state.iterations());
  state.counters["live_conversations"] = static_cast<double>(vconn_active.count);
  engine_down(e);
}

struct flow_key {
  uint32_t src, dst;
  uint16_t sport, dport;
  bool operator==(const flow_key& o) const {
    return src == o.src && dst == o.dst && sport == o.sport && dport == o.dport;
  }
};
struct flow_hash {
  size_t operator()(const flow_key& k) const {
    return std::hash<uint64_t>()((static_cast<uint64_t>(k.src) << 32) ^ k.dst) ^
           std::hash<uint32_t>()((static_cast<uint32_t>(k.sport) << 16) | k.dport);
  }
};

void baseline(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::unordered_map<flow_key, int, flow_hash> map;
  for (int i = 0; i < count; i++) map[{client_addr(i), server_addr(), client_port(i), 53}] = i;
  const std::vector<uint8_t> rec = record(client_addr(0), client_port(0), server_addr(), 53, 0x0002);
  dgram_packet* rx = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
  const size_t n = rec.size();
  const long before = bench_allocations.load();
  for (auto _ : state) {
    memcpy(rx->data, rec.data(), n);
    benchmark::ClobberMemory();
    const uint8_t* d = rx->data + 44;
    flow_key k;
    memcpy(&k.src, d + 12, 4);
    memcpy(&k.dst, d + 16, 4);
    k.sport = static_cast<uint16_t>((d[20] << 8) | d[21]);
    k.dport = static_cast<uint16_t>((d[22] << 8) | d[23]);
    auto it = map.find(k);
    benchmark::DoNotOptimize(it);
    sink_write(3, rx->data, n);
  }
  bench_forbid_allocations(state, before);
  state.SetItemsProcessed(state.iterations());
  dgram_packet_free(rx);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1, 1000, 100000}) b->Arg(n);
  b->MinTime(0.2)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kNanosecond);
}

BENCHMARK(dispatch)->Apply(sizes);
BENCHMARK(baseline)->Apply(sizes);

void quiet(int, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  char tmpl[] = "/tmp/dispatch_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  setenv("MORVACONFIGDIR", tmpl, 1);
  setenv("MORVALOGDIR", tmpl, 1);
  preset_inifilevar("statsd", "false");
  morvalog_set_tap(quiet);
  dgram_seams seams = dgram_seams_default;
  seams.driver.open = fake_open;
  seams.driver.close = fake_close;
  seams.driver.nonblock = fake_nonblock;
  seams.driver.request = fake_request;
  seams.driver.write = sink_write;
  dgram_seam = seams;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  median_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n%-13s %12s %14s %12s %14s %8s %8s\n", "conversations", "dispatch ns", "datagrams/s",
         "baseline ns", "baseline/s", "ratio", "allocs");
  for (int n : {1, 1000, 100000}) {
    const std::string arg = "/" + std::to_string(n);
    const double d = reporter.time["dispatch" + arg];
    const double b = reporter.time["baseline" + arg];
    if (d <= 0 || b <= 0) continue;
    printf("%-13d %12.1f %14.0f %12.1f %14.0f %8.2f %8.0f\n", n, d, 1e9 / d, b, 1e9 / b, d / b,
           reporter.allocs["dispatch" + arg]);
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
