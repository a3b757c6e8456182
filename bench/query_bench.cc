// Costs of the access-decision path, each beside a baseline measured in the
// same run: rule-cache hits (1 and 8 threads, one shared cache) against a
// std::unordered_map lookup under a mutex, bare and with the clock read and
// the copy a hit also needs; a query round trip to the
// scripted sarnex over the kept channel against a bare Unix-socket echo;
// gwpass_lookup on a 10,000-line gwpasswd, cached and uncached, against a
// bare copy under a mutex and a bare fgets scan of the same file.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "auth/gwpass.h"
#include "bench/ratio_reporter.h"
#include "bench/socket_echo.h"
#include "policy/rule_cache.h"
#include "policy/sarnex_query.h"
#include "runtime/conf/paths.h"
#include "runtime/log/clock.h"
#include "runtime/start/start.h"
#include "tests/support/fake_sarnex.h"

namespace {

constexpr int kKeys = 64;

rule_limits make_limits(const char* text) {
  std::vector<std::string> words;
  std::string w;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!w.empty()) words.push_back(w);
      w.clear();
      if (!*p) break;
    } else {
      w += *p;
    }
  }
  size_t bytes = (words.size() + 1) * sizeof(char*);
  for (const auto& x : words) bytes += x.size() + 1;
  char* block = static_cast<char*>(malloc(bytes));
  rule_limits v = reinterpret_cast<rule_limits>(block);
  char* t = block + (words.size() + 1) * sizeof(char*);
  for (size_t i = 0; i < words.size(); ++i) {
    memcpy(t, words[i].c_str(), words[i].size() + 1);
    v[i] = t;
    t += words[i].size() + 1;
  }
  v[words.size()] = nullptr;
  return v;
}

rule_cache_key bench_key(int i) {
  rule_call_fields f{};
  f.source_address = htonl(0xc0000200u + static_cast<uint32_t>(i));  // 192.0.2.i
  f.destination_address = htonl(0xc6336401u);                        // 198.51.100.1
  f.source_interface = htonl(0xc0000201u);
  f.destination_interface = htonl(0xc6336402u);
  rule_cache_key k;
  rule_cache_make_key(&k, &f, "53/udp");
  return k;
}

// Rule cache hits: every thread asks the one shared cache, as the
// authorization workers do.
tr_rule_cache* warm_cache() {
  static tr_rule_cache* cache = [] {
    auto* c = new tr_rule_cache;
    tr_RCacheInit(c, 6, 6, 64, 1, 1 << 30);
    rule_limits v = make_limits("noauth ruleid.12 loglevel.low .v300");
    for (int i = 0; i < kKeys; ++i) {
      const rule_cache_key k = bench_key(i);
      tr_RCacheUpdate(c, &k, v);
    }
    free(v);
    return c;
  }();
  return cache;
}

void BM_hit_rule_cache(benchmark::State& state) {
  tr_rule_cache* cache = warm_cache();
  std::vector<rule_cache_key> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(bench_key(i));
  int i = state.thread_index();
  for (auto _ : state) {
    rule_limits copy = nullptr;
    if (!tr_RCacheHit(cache, &keys[i++ % kKeys], &copy, nullptr)) state.SkipWithError("miss");
    benchmark::DoNotOptimize(copy);
    free(copy);
  }
}

struct map_baseline {
  std::mutex mu;
  std::unordered_map<uint64_t, std::vector<std::string>> map;
};

map_baseline& warm_map() {
  static map_baseline* m = [] {
    auto* b = new map_baseline;
    for (int i = 0; i < kKeys; ++i) {
      const rule_cache_key k = bench_key(i);
      b->map[(uint64_t{k.source_address} << 32) | k.destination_address] = {"noauth", "ruleid.12",
                                                                            "loglevel.low", ".v300"};
    }
    return b;
  }();
  return *m;
}

void BM_hit_map_mutex(benchmark::State& state) {
  map_baseline& b = warm_map();
  std::vector<uint64_t> keys;
  for (int i = 0; i < kKeys; ++i) {
    const rule_cache_key k = bench_key(i);
    keys.push_back((uint64_t{k.source_address} << 32) | k.destination_address);
  }
  int i = state.thread_index();
  for (auto _ : state) {
    std::lock_guard<std::mutex> g(b.mu);
    auto it = b.map.find(keys[i++ % kKeys]);
    benchmark::DoNotOptimize(it);
  }
}

// The same lookup with the work a hit must also do: read the clock for the
// expiry test and hand out a copy of the words.
void BM_hit_map_mutex_clock_copy(benchmark::State& state) {
  map_baseline& b = warm_map();
  static rule_limits words = make_limits("noauth ruleid.12 loglevel.low .v300");
  const size_t bytes = 5 * sizeof(char*) + 36;
  std::vector<uint64_t> keys;
  for (int i = 0; i < kKeys; ++i) {
    const rule_cache_key k = bench_key(i);
    keys.push_back((uint64_t{k.source_address} << 32) | k.destination_address);
  }
  int i = state.thread_index();
  for (auto _ : state) {
    const time_t now = clock_now();
    benchmark::DoNotOptimize(now);
    char* copy = static_cast<char*>(malloc(bytes));
    {
      std::lock_guard<std::mutex> g(b.mu);
      auto it = b.map.find(keys[i++ % kKeys]);
      benchmark::DoNotOptimize(it);
      memcpy(copy, words, bytes);
    }
    benchmark::DoNotOptimize(copy);
    free(copy);
  }
}

BENCHMARK(BM_hit_rule_cache)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_hit_map_mutex)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_hit_map_mutex_clock_copy)->Threads(1)->Threads(8)->UseRealTime();

// Round trips.  The query goes over the kept channel to the scripted
// sarnex; the baseline echoes the same bytes over a bare Unix socket pair.
const char kRequest[] =
    "V53/udp 192.0.2.7@192.0.2.1 client.example 198.51.100.9@198.51.100.1 server.example 67174400\n";

FakeSarnex* sarnex = nullptr;

void BM_roundtrip_query(benchmark::State& state) {
  sarnex_query_keep_open(-1);
  char answer[2100];
  for (auto _ : state)
    if (sarnex_query(kRequest, answer, sizeof answer) != 0) state.SkipWithError("query failed");
}

void BM_roundtrip_echo(benchmark::State& state) {
  bench_echo_round_trips(state, kRequest, sizeof kRequest - 1);
}

BENCHMARK(BM_roundtrip_query)->UseRealTime();
BENCHMARK(BM_roundtrip_echo)->UseRealTime();

// gwpasswd lookups of the last of 10,000 users.
constexpr int kUsers = 10000;
const std::string kLastUser = "user" + std::to_string(kUsers - 1);

void BM_gwpass_lookup_cached(benchmark::State& state) {
  gwpass_record r;
  gwpass_cache_clear();
  for (auto _ : state)
    if (!gwpass_lookup(kLastUser.c_str(), &r)) state.SkipWithError("not found");
}

void BM_gwpass_lookup_uncached(benchmark::State& state) {
  gwpass_record r;
  for (auto _ : state) {
    gwpass_cache_clear();
    if (!gwpass_lookup(kLastUser.c_str(), &r)) state.SkipWithError("not found");
  }
}

void BM_copy_record_mutex(benchmark::State& state) {
  static std::mutex mu;
  static gwpass_record held{};
  gwpass_record r;
  for (auto _ : state) {
    std::lock_guard<std::mutex> g(mu);
    memcpy(&r, &held, sizeof r);
    benchmark::DoNotOptimize(r);
  }
}

void BM_scan_fgets(benchmark::State& state) {
  const std::string want = kLastUser + ":";
  for (auto _ : state) {
    FILE* f = fopen(paths_gwpasswd(), "r");
    char line[300];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) found = strncmp(line, want.c_str(), want.size()) == 0;
    fclose(f);
    if (!found) state.SkipWithError("not found");
  }
}

BENCHMARK(BM_gwpass_lookup_cached)->UseRealTime();
BENCHMARK(BM_copy_record_mutex)->UseRealTime();
BENCHMARK(BM_gwpass_lookup_uncached)->UseRealTime();
BENCHMARK(BM_scan_fgets)->UseRealTime();

void write_gwpasswd() {
  FILE* f = fopen(paths_gwpasswd(), "w");
  for (int i = 0; i < kUsers; ++i)
    fprintf(f, "user%d:abNANd1rDfiNc:%d:100:User number %d:19000:1:90:7::gwpasswd,skey:xxxxxxxx\n", i,
            1000 + i, i);
  fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  char tmpl[] = "/tmp/query_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  setenv("MORVACONFIGDIR", dir.c_str(), 1);
  setenv("MORVALOGDIR", dir.c_str(), 1);
  write_gwpasswd();
  sarnex = new FakeSarnex;
  sarnex->start();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter({{"BM_hit_rule_cache", "BM_hit_map_mutex"},
                          {"BM_hit_rule_cache", "BM_hit_map_mutex_clock_copy"},
                          {"BM_roundtrip_query", "BM_roundtrip_echo"},
                          {"BM_gwpass_lookup_cached", "BM_copy_record_mutex"},
                          {"BM_gwpass_lookup_uncached", "BM_scan_fgets"},
                          {"BM_gwpass_lookup_uncached", "BM_gwpass_lookup_cached"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  sarnex_query_test_reset();
  delete sarnex;
  std::filesystem::remove_all(dir);
  return 0;
}
