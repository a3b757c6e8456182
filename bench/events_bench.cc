// Events per second while a proxy drops a flood of datagrams: every drop is
// offered to log_packet_event, the rate limits let 20 a second through (the
// rest cost only the limit test), and the formatter alone for the lines that
// pass.  The baseline is a plain snprintf of a comparable line with the same
// fields, measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "runtime/log/morvalog.h"
#include "runtime/packet/event.h"
#include "runtime/start/start.h"

namespace {

std::vector<uint8_t> udp_packet() {
  return {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0x66, 0xce, 10, 0, 0, 1, 10, 0, 0, 2, 4, 0, 0, 53, 0, 8, 0, 0};
}

// Port unreachable quoting a UDP datagram.
std::vector<uint8_t> icmp_packet() {
  std::vector<uint8_t> p = {0x45, 0, 0,  56, 0, 1, 0, 0, 64, 1, 0, 0, 198, 51,
                            100,  9, 10, 0,  0, 2, 3, 3, 0,  0, 0, 0, 0,   0};
  const std::vector<uint8_t> inner = udp_packet();
  p.insert(p.end(), inner.begin(), inner.end());
  return p;
}

constexpr const char* kFormat = "226 IP packet dropped (%s): %s";

void quiet(int, const char*) {}

void flood(benchmark::State& state) {
  const std::vector<uint8_t> p = udp_packet();
  for (auto _ : state) log_packet_event(p.data(), p.size(), kFormat, "P%s0", "abc");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void format(benchmark::State& state, const std::vector<uint8_t>& p) {
  event_record rec{};
  memcpy(rec.packet, p.data(), p.size());
  rec.cap_len = rec.wire_len = static_cast<uint32_t>(p.size());
  const event_texts texts{{"abc"}};
  char out[1024];
  for (auto _ : state) {
    event_format(out, sizeof out, &rec, &texts, kFormat, "P%s0");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same line written directly from the packet's fields.
void plain_udp(benchmark::State& state) {
  const std::vector<uint8_t> p = udp_packet();
  const uint8_t* b = p.data();
  char out[1024];
  for (auto _ : state) {
    benchmark::DoNotOptimize(b);
    snprintf(out, sizeof out, "226 IP packet dropped (%u.%u.%u.%u->%u.%u.%u.%u: Protocol=%s Port %u->%u): %s",
             b[12], b[13], b[14], b[15], b[16], b[17], b[18], b[19], "UDP", b[20] << 8 | b[21],
             b[22] << 8 | b[23], "abc");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void plain_icmp(benchmark::State& state) {
  const std::vector<uint8_t> p = icmp_packet();
  const uint8_t* b = p.data();
  const uint8_t* i = b + 28;
  char out[1024];
  for (auto _ : state) {
    benchmark::DoNotOptimize(b);
    snprintf(out, sizeof out,
             "226 IP packet dropped (%u.%u.%u.%u->%u.%u.%u.%u: Protocol=%s[%s] {Inner: "
             "%u.%u.%u.%u->%u.%u.%u.%u: Protocol=%s Port %u->%u}): %s",
             b[12], b[13], b[14], b[15], b[16], b[17], b[18], b[19], "ICMP", "Unreachable (port)", i[12],
             i[13], i[14], i[15], i[16], i[17], i[18], i[19], "UDP", i[20] << 8 | i[21], i[22] << 8 | i[23],
             "abc");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(flood)->Name("flood/udp")->MinTime(0.5);
BENCHMARK(plain_udp)->Name("snprintf/udp")->MinTime(0.5);
BENCHMARK_CAPTURE(format, udp, udp_packet())->Name("format/udp")->MinTime(0.5);
BENCHMARK_CAPTURE(format, icmp, icmp_packet())->Name("format/icmp")->MinTime(0.5);
BENCHMARK(plain_icmp)->Name("snprintf/icmp")->MinTime(0.5);

std::string config_dir;

void remove_config() {
  unlink((config_dir + "/config.cf").c_str());
  rmdir(config_dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  // Names off (a reverse lookup per address would measure the resolver),
  // rules and dump off, default rate limits.
  char tmpl[] = "/tmp/events-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  config_dir = tmpl;
  atexit(remove_config);
  setenv("MORVACONFIGDIR", tmpl, 1);
  setenv("MORVALOGDIR", tmpl, 1);
  FILE* f = fopen((config_dir + "/config.cf").c_str(), "w");
  if (!f) return 1;
  fputs("stats.log_names=0\nquorlind.check_packet_data=0\n", f);
  fclose(f);
  morvalog_set_tap(quiet);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"flood", "snprintf"}, {"format", "snprintf"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
