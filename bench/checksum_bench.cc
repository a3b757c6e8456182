// Checksum throughput per datagram size, the fast form against the plain
// word loop measured in the same run, and the time to build a packet proxy
// filter against libpcap compiling the same test from its expression.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/net/ipcksum.h"
#include "runtime/packet/capfilter.h"
#include "runtime/start/start.h"

namespace {

const int kSizes[] = {20, 576, 1500, 9000};

// Buffer aligned to 64 bytes plus the given offset.
std::vector<uint8_t>& arena() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(9000 + 128);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 131 + 7);
    return b;
  }();
  return bytes;
}

const uint8_t* at(size_t offset) {
  const auto base = reinterpret_cast<uintptr_t>(arena().data());
  return arena().data() + ((64 - base % 64) % 64) + offset;
}

template <uint16_t (*Fn)(const void*, size_t)>
void checksum(benchmark::State& state) {
  const auto len = static_cast<size_t>(state.range(0));
  const uint8_t* data = at(static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(Fn(data, len));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The machine is shared: the median of a few short runs is steadier than
// one long one.
void steady(benchmark::internal::Benchmark* b) {
  b->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int offset : {0, 1}) {
    for (int size : kSizes) b->Args({size, offset});
  }
  steady(b);
}

BENCHMARK(checksum<ip_checksum_plain>)->Name("plain")->Apply(sizes);
BENCHMARK(checksum<ip_checksum_fast>)->Name("fast")->Apply(sizes);

// The engine's usual program: the unnumbered range and a few listeners.
const uint16_t kListeners[] = {53, 67, 123, 137, 138, 161, 500, 514, 1812, 1813};

void filter_build(benchmark::State& state) {
  for (auto _ : state) {
    capfilter* prog = capfilter_new(CAPFILTER_UDP);
    capfilter_add_port(prog, 10001, 11000);
    for (uint16_t port : kListeners) capfilter_add_port(prog, port, port);
    capfilter_finish(prog);
    benchmark::DoNotOptimize(prog->insns);
    capfilter_free(prog);
  }
}
BENCHMARK(filter_build)->Name("filter/capfilter")->Apply(steady);

void filter_compile(benchmark::State& state) {
  std::string expr = "udp dst portrange 10001-11000";
  for (uint16_t port : kListeners) expr += " or udp dst port " + std::to_string(port);
  pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
  for (auto _ : state) {
    bpf_program prog;
    if (pcap_compile(dead, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      state.SkipWithError(pcap_geterr(dead));
      break;
    }
    benchmark::DoNotOptimize(prog.bf_insns);
    pcap_freecode(&prog);
  }
  pcap_close(dead);
}
BENCHMARK(filter_compile)->Name("filter/pcap_compile")->Apply(steady);

// Console output as usual, plus what the ratios need: the median where runs
// were repeated, else the single run.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      const auto bps = r.counters.find("bytes_per_second");
      rate[name] = bps != r.counters.end() ? bps->second.value : 0;
      time[name] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> rate;
  std::map<std::string, double> time;
};

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  printf("\n%-8s %-6s %12s %12s %8s\n", "bytes", "start", "plain MB/s", "fast MB/s", "ratio");
  for (int offset : {0, 1}) {
    for (int size : kSizes) {
      const std::string args = "/" + std::to_string(size) + "/" + std::to_string(offset);
      const double plain = reporter.rate["plain" + args] / 1e6;
      const double fast = reporter.rate["fast" + args] / 1e6;
      if (plain <= 0 || fast <= 0) continue;
      printf("%-8d %-6s %12.0f %12.0f %7.1fx\n", size, offset ? "odd" : "even", plain, fast, fast / plain);
    }
  }
  const double built = reporter.time["filter/capfilter"];
  const double compiled = reporter.time["filter/pcap_compile"];
  if (built > 0 && compiled > 0) {
    printf("\nfilter of 11 tests: capfilter %.0f ns, pcap_compile %.0f ns (%.0fx faster)\n", built, compiled,
           compiled / built);
  }
  benchmark::Shutdown();
  return 0;
}
