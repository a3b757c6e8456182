// fesslid's datagrams per second through the whole engine, beside the
// minimal relay baseline measured in the same run.
//
//   fesslid  the main loop's work for one established conversation's
//            NetBIOS datagram (a browser's host announcement to
//            \MAILSLOT\BROWSE): the read from the in-memory driver,
//            decoding, the UDP check with its full checksum, the dispatch
//            lookup, the module's hook (the NetBIOS header's source fields
//            rewritten with checksum adjustments, the source name looked up
//            and refreshed in the name cache, the SMB transaction's mailslot
//            matched against fessli.cf), the rewrite and the write; with the
//            heap allocations per datagram, which must be 0
//   relay    the same records through a relay that only puts in the
//            addresses and ports of a fixed translation
//
// The conversation is authorized by the tests' stand-in policy: no sarnex,
// no root needed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/named_ratios.h"
#include "bench/relay_baseline.h"
#include "dgram/driver.h"
#include "dgram/fesslid/fesslid.h"
#include "dgram/state.h"
#include "runtime/log/morvalog.h"
#include "runtime/start/start.h"
#include "tests/support/engine_harness.h"
#include "tests/support/fake_clock.h"
#include "tests/support/netbios.h"
#include "tests/support/temp_files.h"

namespace {

const char* const kClient = "192.0.2.10";
const char* const kServer = "198.51.100.9";
const char* const kFwOutside = "198.51.100.1";

std::atomic<long> writes{0};
thread_local uint8_t sink[65600];
ssize_t count_write(int, const void* buf, size_t size) {
  memcpy(sink, buf, size < sizeof sink ? size : sizeof sink);
  benchmark::ClobberMemory();
  writes.fetch_add(1, std::memory_order_relaxed);
  return static_cast<ssize_t>(size);
}

std::vector<uint8_t> record;
ssize_t record_read(int, void* buf, size_t size) {
  const size_t n = record.size() < size ? record.size() : size;
  memcpy(buf, record.data(), n);
  return static_cast<ssize_t>(n);
}

EngineHarness* engine = nullptr;
uint16_t local_port = 0;  // network order
std::string failure;

void fesslid_path(benchmark::State& state) {
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  dgram_packet* rx = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
  dgram_packet_reset(rx);
  const long out = writes.load();
  const long before = bench_allocations.load();
  for (auto _ : state) {
    read_packet_from_driver(rx, 0);
    dgram_packet_arrived(&rx);
    dgram_packet_reset(rx);
  }
  bench_forbid_allocations(state, before);
  state.SetItemsProcessed(state.iterations());
  if (writes.load() - out != static_cast<long>(state.iterations()))
    state.SkipWithError("datagrams were not relayed");
  dgram_packet_free(rx);
}
BENCHMARK(fesslid_path)->Name("fesslid");

void relay(benchmark::State& state) {
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  static uint8_t buf[65600];
  const uint32_t fw = ipgen_addr(kFwOutside), server = ipgen_addr(kServer);
  const uint16_t port = htons(138);
  const int fd = driver_fd.load();
  for (auto _ : state) {
    const ssize_t n = dgram_seam.driver.read(fd, buf, sizeof buf);
    if (n < 44 + 28) break;
    relay_translate(buf, fw, local_port, server, port);
    dgram_seam.driver.write(fd, buf, static_cast<size_t>(n));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(relay);

// The engine with fesslid's hooks, its listener and a fessli.cf, and one
// conversation authorized.
void engine_up() {
  test_config_dir();
  replace_file(test_config_dir() + "/config.cf", "statsd=false\n");
  replace_file(test_config_dir() + "/fessli.cf", "\\MAILSLOT\\LANMAN 1\n\\MAILSLOT\\BROWSE 0\n");
  engine_setup setup;
  setup.program = &fesslid_program;
  setup.server_dispatch_mode = 0;
  setup.fixed_server_port = 138;
  setup.low_unnumbered = 11001;
  setup.high_unnumbered = 12000;
  setup.deny_action = DGRAM_DENY_JUST_DROP;
  setup.auto_authorize = true;
  engine = new EngineHarness(setup);
  fesslid_reset();
  fesslid_on_reconfigure(0);
  fesslid_on_timer(time(nullptr), time(nullptr) - 10);

  ipgen_udp shape;
  shape.src = kClient;
  shape.sport = 138;
  shape.dst = kServer;
  shape.dport = 138;
  nbds_shape announce;
  announce.src_addr = kClient;
  shape.payload = nbds_build(announce);
  record = ipgen_record(ipgen_build(shape), 0x0002, ipgen_addr("192.0.2.1"));
  engine->arrive(record);
  engine->settle();
  const auto out = engine->take_written();
  vconn* vc = engine->find_active(138);
  if (out.size() != 1 || !vc) {
    failure = "the conversation was not authorized";
    return;
  }
  local_port = vc->local_port;
  dgram_seams seams = dgram_seam;
  seams.driver.write = count_write;
  seams.driver.read = record_read;
  dgram_seam = seams;
}

void quiet(int, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  morvalog_set_tap(quiet);
  engine_up();
  NamedRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n");
  reporter.ratio("fesslid datagram / relay datagram (time)", "fesslid", "relay");
  benchmark::Shutdown();
  delete engine;
  return 0;
}
