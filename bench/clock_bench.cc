// Nanoseconds per time reading: the counter-based clock's fast path (with a
// counter scaled into the rates the clock trusts) and the clock as it runs
// on this machine, against the system's gettimeofday in the same run, from
// 1 and 8 threads.
#include <benchmark/benchmark.h>
#include <sys/time.h>
#include <x86intrin.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "runtime/log/clock.h"
#include "runtime/start/start.h"

namespace {

unsigned counter_shift = 0;
uint64_t scaled_rate = 0;

uint64_t scaled_counter() { return __rdtsc() >> counter_shift; }

// The processor's counter rate, over 50 ms of the monotonic clock; then the
// shift that brings it below 1 GHz.
void measure_counter() {
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  const uint64_t c0 = __rdtsc();
  do clock_gettime(CLOCK_MONOTONIC, &b);
  while ((b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec) < 50000000);
  const uint64_t c1 = __rdtsc();
  const double ns = (b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec);
  const uint64_t rate = static_cast<uint64_t>((c1 - c0) * 1e9 / ns);
  while ((rate >> counter_shift) > 900000000) ++counter_shift;
  scaled_rate = rate >> counter_shift;
  printf("time-stamp counter: %.3f GHz; injected counter: %.3f GHz\n", rate / 1e9, scaled_rate / 1e9);
}

// Two samples six seconds apart at the measured rate calibrate the clock;
// later samples of the real system time keep it calibrated.
void use_scaled_counter() {
  clock_sources s{scaled_counter, nullptr, nullptr};
  clock_set_sources(&s);
  timeval now;
  gettimeofday(&now, nullptr);
  const uint64_t c = scaled_counter();
  timeval past = now;
  past.tv_sec -= 6;
  tsc_calibrate(&past, c - 6 * scaled_rate);
  tsc_calibrate(&now, c);
}

void BM_system_gettimeofday(benchmark::State& state) {
  timeval tv;
  for (auto _ : state) {
    gettimeofday(&tv, nullptr);
    benchmark::DoNotOptimize(tv);
  }
}

void BM_tsc_fast_path(benchmark::State& state) {
  if (state.thread_index() == 0) use_scaled_counter();
  timeval tv;
  for (auto _ : state) {
    tsc_gettimeofday(&tv, nullptr);
    benchmark::DoNotOptimize(tv);
  }
  if (state.thread_index() == 0) clock_set_sources(nullptr);
}

void BM_tsc_this_machine(benchmark::State& state) {
  if (state.thread_index() == 0) clock_set_sources(nullptr);
  timeval tv;
  for (auto _ : state) {
    tsc_gettimeofday(&tv, nullptr);
    benchmark::DoNotOptimize(tv);
  }
}

BENCHMARK(BM_system_gettimeofday)->Threads(1)->Threads(8);
BENCHMARK(BM_tsc_fast_path)->Threads(1)->Threads(8);
BENCHMARK(BM_tsc_this_machine)->Threads(1)->Threads(8);

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;  // CPU time per reading
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  measure_counter();
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* threads : {"threads:1", "threads:8"}) {
    const double base = reporter.ns["BM_system_gettimeofday/" + std::string(threads)];
    for (const char* bm : {"BM_tsc_fast_path", "BM_tsc_this_machine"}) {
      const double t = reporter.ns[std::string(bm) + "/" + threads];
      if (base > 0 && t > 0)
        printf("%s %s: %.1f ns per reading, %.2f x the time of gettimeofday (%.1f ns)\n", bm, threads, t,
               t / base, base);
    }
  }
  benchmark::Shutdown();
  return 0;
}
