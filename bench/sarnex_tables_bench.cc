// The daemon's time restrictions and user table under load, each beside a
// baseline measured in the same run:
//   - warm time-restriction evaluations (text cached, a new second each
//     time) against a bare localtime_r call;
//   - answers within the same second, and a chain churned by more texts
//     than it keeps, against the same baseline;
//   - loading a 50,000-user gwpasswd against reading the file line by line;
//   - a user lookup by name against a lookup in std::unordered_map.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/named_ratios.h"
#include "runtime/log/morvalog.h"
#include "runtime/start/start.h"
#include "sarnex/grammar/gwpasswd.h"
#include "sarnex/gwg.h"
#include "sarnex/gwu.h"
#include "sarnex/timeauth.h"

namespace {

const char kRestriction[] = "9am-5pm @ monday-friday ; saturday @ 10:00-12:00";
constexpr time_t kStart = 1704096000;  // 2024-01-01 08:00:00 UTC, a Monday
constexpr int kUsers = 50000;

void BM_LocaltimeBaseline(benchmark::State& state) {
  time_t t = kStart;
  struct tm tm {};
  for (auto _ : state) {
    ++t;
    benchmark::DoNotOptimize(localtime_r(&t, &tm));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocaltimeBaseline);

void BM_TimeAuthorizeWarm(benchmark::State& state) {
  time_t t = kStart;
  time_authorize(kRestriction, t);
  for (auto _ : state) benchmark::DoNotOptimize(time_authorize(kRestriction, ++t));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimeAuthorizeWarm);

void BM_TimeAuthorizeSameSecond(benchmark::State& state) {
  time_authorize(kRestriction, kStart);
  for (auto _ : state) benchmark::DoNotOptimize(time_authorize(kRestriction, kStart));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimeAuthorizeSameSecond);

// Twelve texts of one length share a chain that keeps eleven: every
// question parses.
void BM_TimeAuthorizeChurn(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int h = 1; h <= 12; ++h) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:00-23:00", h);
    texts.push_back(buf);
  }
  time_t t = kStart;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(time_authorize(texts[i].c_str(), ++t));
    i = (i + 1) % texts.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimeAuthorizeChurn);

// A gwpasswd of 50,000 users in name order, the worst order for a tree
// that does not balance.
const std::string& users_file() {
  static const std::string path = [] {
    char name[] = "/tmp/sarnex_bench_gwpasswd_XXXXXX";
    const int fd = mkstemp(name);
    FILE* f = fdopen(fd, "w");
    for (int i = 0; i < kUsers; ++i)
      std::fprintf(f, "user%06d:abCDef0123456:%d:%d:User number %d:17000:0:99999:7:::\n", i, 1000 + i,
                   100 + i % 50, i);
    std::fclose(f);
    return std::string(name);
  }();
  return path;
}

void BM_ReadLinesBaseline(benchmark::State& state) {
  const std::string& path = users_file();
  char line[4096];
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "r");
    size_t n = 0;
    while (std::fgets(line, sizeof line, f)) ++n;
    std::fclose(f);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_ReadLinesBaseline)->Unit(benchmark::kMillisecond);

void BM_LoadUsers(benchmark::State& state) {
  const std::string& path = users_file();
  for (auto _ : state) gwpasswd_load_file(path.c_str());
  if (gwu_tree_size(gwu_current().by_uid) != static_cast<size_t>(kUsers))
    state.SkipWithError("users missing");
  gwu_table_clear();
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_LoadUsers)->Unit(benchmark::kMillisecond);

std::vector<std::string> lookup_names() {
  std::vector<std::string> names;
  for (int i = 0; i < 1024; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "USER%06d", (i * 7919) % kUsers);
    names.push_back(buf);
  }
  return names;
}

void BM_UnorderedMapBaseline(benchmark::State& state) {
  std::unordered_map<std::string, int> m;
  for (int i = 0; i < kUsers; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "USER%06d", i);
    m.emplace(buf, i);
  }
  const std::vector<std::string> names = lookup_names();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(names[i]));
    i = (i + 1) & 1023;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapBaseline);

void BM_FindUser(benchmark::State& state) {
  gwpasswd_load_file(users_file().c_str());
  const std::vector<std::string> names = lookup_names();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gwu_find(names[i].c_str()));
    i = (i + 1) & 1023;
  }
  gwu_table_clear();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindUser);

void quiet(int, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  morvalog_set_tap(quiet);
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  NamedRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTime per operation relative to its baseline (lower is better):\n");
  reporter.ratio("warm time restriction / localtime_r", "BM_TimeAuthorizeWarm", "BM_LocaltimeBaseline");
  reporter.ratio("same-second answer / localtime_r", "BM_TimeAuthorizeSameSecond", "BM_LocaltimeBaseline");
  reporter.ratio("churned chain (parse each time) / localtime_r", "BM_TimeAuthorizeChurn",
                 "BM_LocaltimeBaseline");
  reporter.ratio("load of 50,000 users / reading the file line by line", "BM_LoadUsers",
                 "BM_ReadLinesBaseline");
  reporter.ratio("user lookup by name / std::unordered_map lookup", "BM_FindUser", "BM_UnorderedMapBaseline");
  benchmark::Shutdown();
  unlink(users_file().c_str());
  return 0;
}
