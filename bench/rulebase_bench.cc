// The rule base under load, each figure beside a baseline measured in the
// same run:
//   - loading a 10,000-line gateway.cf (forward lookups off) against
//     reading the same file line by line;
//   - one question (candidate lookup, priority sort and release of the
//     list) at 100, 1,000, 10,000 and 100,000 rules, against a lookup in a
//     std::map of as many keys, with the growth from each size to the next.
//
// The rules are a mix: host-to-host rules, /24 networks that hold those
// hosts, domains and host names, and a few broad rules every question
// meets; so a question's candidates stay few while the rule count grows.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/named_ratios.h"
#include "bench/sarnex_rules.h"
#include "runtime/host/hostinfo.h"
#include "runtime/log/morvalog.h"
#include "runtime/start/start.h"
#include "sarnex/grammar/gwrules.h"
#include "sarnex/location.h"
#include "sarnex/rulebase.h"

namespace {

using sarnex_bench_rules::destination_of;
using sarnex_bench_rules::kServices;
using sarnex_bench_rules::source_of;

constexpr int kLoadLines = 10000;

// The shared rule base with the broad rule and the domain rules left to
// the default authentication.
std::string rule_text(int rules) { return sarnex_bench_rules::rule_text(rules, {"", ""}); }

void quiet(int, const char*) {}

void setup_lookups() {
  morvalog_set_tap(quiet);
  location_set_lookups(false, false);
  hostinfo_set_hostname("gw.example.net");
}

// --- Loading ---

const std::string& load_file() {
  static const std::string path = [] {
    char name[] = "/tmp/sarnex_bench_gateway_cf_XXXXXX";
    const int fd = mkstemp(name);
    const std::string text = rule_text(kLoadLines);
    FILE* f = fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return std::string(name);
  }();
  return path;
}

void BM_ReadLines(benchmark::State& state) {
  const std::string& path = load_file();
  char line[4096];
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "r");
    size_t n = 0;
    while (std::fgets(line, sizeof line, f)) ++n;
    std::fclose(f);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kLoadLines);
}
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond);

void BM_LoadGatewayCf(benchmark::State& state) {
  setup_lookups();
  const std::string& path = load_file();
  for (auto _ : state) {
    rule_base_clear();
    FILE* f = std::fopen(path.c_str(), "r");
    gwfile_parse_stream(f);
    std::fclose(f);
  }
  if (gwfile_failed()) state.SkipWithError("errors in the rule file");
  rule_base_clear();
  state.SetItemsProcessed(state.iterations() * kLoadLines);
}
BENCHMARK(BM_LoadGatewayCf)->Unit(benchmark::kMillisecond);

// --- Questions ---

struct asked {
  query_endpoint src, dst;
  const char* service;
};

std::vector<asked> questions(int rules) {
  std::mt19937 rng(7);
  std::vector<asked> out;
  static std::vector<std::string> hosts;  // the names live as long as the questions
  hosts.clear();
  hosts.reserve(1024);
  for (int q = 0; q < 1024; ++q) {
    const int i = static_cast<int>(rng() % static_cast<uint32_t>(rules));
    hosts.push_back("pc" + std::to_string(q) + ".d" + std::to_string(i - i % 20 + 1) + ".corp");
  }
  for (int q = 0; q < 1024; ++q) {
    const int i = static_cast<int>(rng() % static_cast<uint32_t>(rules));
    const query_endpoint src{source_of(i), 0, 0, 0, hosts[static_cast<size_t>(q)]};
    const query_endpoint dst{destination_of(i), 0, 0, 0, q % 3 ? "www.example.com" : ""};
    out.push_back({src, dst, kServices[i % 4]});
  }
  return out;
}

void BM_Question(benchmark::State& state) {
  setup_lookups();
  const int rules = static_cast<int>(state.range(0));
  rule_base_clear();
  const std::string text = rule_text(rules);
  gwfile_parse_text(text.data(), text.size());
  if (gwfile_failed()) state.SkipWithError("errors in the rule file");
  const std::vector<asked> qs = questions(rules);
  size_t i = 0, candidates = 0;
  for (auto _ : state) {
    const asked& q = qs[i];
    gwr_list* list = rule_lookup(q.src, q.dst, q.service);
    candidates += gwr_list_length(list);
    gwr_list_release(&list);
    i = (i + 1) & 1023;
  }
  state.counters["candidates"] = static_cast<double>(candidates) / static_cast<double>(state.iterations());
  rule_base_clear();
  gwr_list_trim();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Question)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_MapFind(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::map<uint32_t, int> m;
  for (int i = 0; i < n; ++i) m.emplace(source_of(i), i);
  std::mt19937 rng(7);
  std::vector<uint32_t> keys;
  for (int q = 0; q < 1024; ++q)
    keys.push_back(source_of(static_cast<int>(rng() % static_cast<uint32_t>(n))));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(keys[i]));
    i = (i + 1) & 1023;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapFind)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  benchmark::Initialize(&argc, argv);
  NamedRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTime per operation relative to its baseline (lower is better):\n");
  reporter.ratio("load 10,000-line gateway.cf / read it line by line", "BM_LoadGatewayCf", "BM_ReadLines");
  for (const char* n : {"100", "1000", "10000", "100000"})
    reporter.ratio(std::string("question at ") + n + " rules / std::map find",
                   std::string("BM_Question/") + n, std::string("BM_MapFind/") + n);
  std::printf("\nGrowth of the cost of a question with ten times the rules (1.00: none):\n");
  const char* sizes[] = {"100", "1000", "10000", "100000"};
  for (int k = 0; k + 1 < 4; ++k) {
    reporter.ratio(std::string("question ") + sizes[k + 1] + " / " + sizes[k] + " rules",
                   std::string("BM_Question/") + sizes[k + 1], std::string("BM_Question/") + sizes[k]);
    reporter.ratio(std::string("std::map find ") + sizes[k + 1] + " / " + sizes[k] + " keys",
                   std::string("BM_MapFind/") + sizes[k + 1], std::string("BM_MapFind/") + sizes[k]);
  }
  reporter.ratio("question 100000 / 100 rules", "BM_Question/100000", "BM_Question/100");
  unlink(load_file().c_str());
  return 0;
}
