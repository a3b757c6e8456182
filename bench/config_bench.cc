// Setting lookups per second, from 1 and 8 threads, against a baseline
// measured in the same run: a std::map with case-insensitive names under a
// std::mutex doing the same find, copy and number conversion.
#include <benchmark/benchmark.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/conf/config.h"
#include "runtime/start/start.h"

namespace {

// Sizes the file, the baseline map and the names, and is the modulus that keeps each benchmark's
// running index inside names.
constexpr int kKeys = 200;

// The number at the end makes each name unique, while i % 7 spreads the names over seven prefixes:
// 9 gives "module2.setting_9".
std::string key_name(int i) { return "module" + std::to_string(i % 7) + ".setting_" + std::to_string(i); }

// Names made before the runs, so no lookup pays for building its name.
std::vector<std::string> names;

// The map treats names that differ only in case as one key, because neither then sorts before the
// other.
struct name_less {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};
std::map<std::string, std::string, name_less> baseline_map;
std::mutex baseline_mutex;

// Returns def for a missing name or a value of 64 bytes or more, which would not fit in v with its
// terminator. The value is copied under the lock, so the conversion runs after the lock is
// released and does not lengthen the time other threads wait.
int32_t baseline_get_int(const std::string& name, int32_t def) {
  char v[64];
  {
    std::lock_guard<std::mutex> g(baseline_mutex);
    auto it = baseline_map.find(name);
    if (it == baseline_map.end() || it->second.size() >= sizeof v) return def;
    memcpy(v, it->second.c_str(), it->second.size() + 1);
  }
  // Base 0 takes the radix from the text: "0x10" would give 16 and "010" would give 8. The values
  // main stores are plain decimals without leading zeros.
  return static_cast<int32_t>(strtoul(v, nullptr, 0));
}

void BM_baseline_map_mutex(benchmark::State& state) {
  // Threads start 31 names apart so that they don't ask for the same name in step: thread 7 starts
  // at 217, which wraps to names[17].
  int i = static_cast<int>(state.thread_index()) * 31;
  for (auto _ : state) {
    const std::string& name = names[i++ % kKeys];
    benchmark::DoNotOptimize(baseline_get_int(name, 0));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_config_get_int(benchmark::State& state) {
  int i = static_cast<int>(state.thread_index()) * 31;
  for (auto _ : state) {
    const std::string& name = names[i++ % kKeys];
    benchmark::DoNotOptimize(config_get_int(name.c_str(), 0));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_config_get_string(benchmark::State& state) {
  int i = static_cast<int>(state.thread_index()) * 31;
  char buf[64];
  for (auto _ : state) {
    const std::string& name = names[i++ % kKeys];
    benchmark::DoNotOptimize(config_get_string(name.c_str(), "", buf, sizeof buf));
  }
  state.SetItemsProcessed(state.iterations());
}

// UseRealTime bases the rates on elapsed time, so waiting for the mutex counts. It also puts
// "/real_time" into the run names, which main spells out when it looks up the rates.
BENCHMARK(BM_baseline_map_mutex)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_config_get_int)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_config_get_string)->Threads(1)->Threads(8)->UseRealTime();

// Prints each run and keeps its items per second for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      // A later run with the same name replaces the earlier rate.
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  // This must be a writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/config-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("MORVACONFIGDIR", dir, 1);
  const std::string cf = std::string(dir) + "/config.cf";
  FILE* f = fopen(cf.c_str(), "w");
  if (!f) return 1;
  // Both sides get the same 200 pairs. The map and names are filled before the benchmark threads
  // start, and names is then read without a lock, so it must not change during the runs.
  for (int i = 0; i < kKeys; ++i) {
    fprintf(f, "%s=%d\n", key_name(i).c_str(), i);
    baseline_map[key_name(i)] = std::to_string(i);
    names.push_back(key_name(i));
  }
  // Closing flushes the buffered text, so the file is complete before the first benchmark runs.
  fclose(f);

  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* threads : {"threads:1", "threads:8"}) {
    // A run left out by a command-line filter has no rate, so operator[] yields 0 and the test
    // below drops its line instead of dividing by zero.
    const double base = reporter.rate["BM_baseline_map_mutex/real_time/" + std::string(threads)];
    for (const char* bm : {"BM_config_get_int", "BM_config_get_string"}) {
      const double r = reporter.rate[std::string(bm) + "/real_time/" + threads];
      if (base > 0 && r > 0) printf("%s %s: %.3g lookups/s, %.2f x the baseline\n", bm, threads, r, r / base);
    }
  }
  // The file goes first because rmdir removes only an empty directory.
  unlink(cf.c_str());
  rmdir(dir);
  benchmark::Shutdown();
  return 0;
}
