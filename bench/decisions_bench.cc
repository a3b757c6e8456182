// Access decisions under load, each figure beside a baseline measured in
// the same run:
//   - "V" decisions (lookup, priority order, the decision with its log
//     line, thresholds and the connection table's update) at 10,000 rules
//     with 50,000 live connections in the table, against the bare rule-base
//     lookup of the same questions (candidate list built, sorted and
//     released);
//   - the 10-second tick over 50,000 connections that the proxies all
//     reported, against as many probes of a hash set of their ids.
//
// Logging is masked: a decision's lines are neither built nor delivered
// here (bench/log_bench.cc measures the shared log file).
#include <benchmark/benchmark.h>
#include <syslog.h>

#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/sarnex_rules.h"
#include "runtime/host/hostinfo.h"
#include "runtime/log/morvalog.h"
#include "runtime/start/start.h"
#include "sarnex/conntab.h"
#include "sarnex/decide.h"
#include "sarnex/grammar/gwrules.h"
#include "sarnex/location.h"
#include "sarnex/rulebase.h"
#include "sarnex/threshold.h"

namespace {

using namespace sarnex_bench_rules;

constexpr int kRules = 10000;
constexpr int kConnections = 50000;
constexpr int kQuestions = 1024;
// Ids of 50 proxies (control ports 40000 and up), 1,000 connections each.
uint32_t id_of(int i) {
  return (static_cast<uint32_t>(40000 + i % 50) << 16) | static_cast<uint32_t>(1 + i / 50);
}

void quiet(int, const char*) {}
pid_t no_trace(const char*, const char*) { return -1; }

struct question {
  req_call call;
  query_endpoint src, dst;
};

std::vector<std::string> hosts;  // the texts live as long as the questions

std::vector<question> questions() {
  std::mt19937 rng(7);
  hosts.clear();
  hosts.reserve(kQuestions);
  std::vector<question> out;
  for (int q = 0; q < kQuestions; ++q) {
    const int i = static_cast<int>(rng() % static_cast<uint32_t>(kRules));
    hosts.push_back("pc" + std::to_string(q) + ".d" + std::to_string(i - i % 20 + 1) + ".corp");
  }
  for (int q = 0; q < kQuestions; ++q) {
    const int i = static_cast<int>(rng() % static_cast<uint32_t>(kRules));
    const char* dst_host = q % 3 ? "www.example.com" : "";
    question x{};
    x.call = {kServices[i % 4],
              {0, source_of(i), 0, 0, hosts[static_cast<size_t>(q)].c_str()},
              {0, destination_of(i), 0, 0, dst_host},
              0};
    x.src = {source_of(i), 0, 0, 0, hosts[static_cast<size_t>(q)]};
    x.dst = {destination_of(i), 0, 0, 0, dst_host};
    out.push_back(x);
  }
  return out;
}

// The rule base and a full table, made once for every benchmark.
void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  morvalog_set_tap(quiet);
  setlogmask(LOG_MASK(LOG_EMERG));
  location_set_lookups(false, false);
  hostinfo_set_hostname("gw.example.net");
  threshold_set_spawn(no_trace);
  const std::string text = rule_text(kRules);
  gwfile_parse_text(text.data(), text.size());
  conntab_reset();
  for (int i = 0; i < kConnections; ++i)
    connection_add("dns", "pc.corp", "ns.corp", id_of(i), true, nullptr, nullptr, nullptr, "");
}

void BM_Lookup(benchmark::State& state) {
  setup();
  if (gwfile_failed()) state.SkipWithError("errors in the rule file");
  const std::vector<question> qs = questions();
  size_t i = 0;
  for (auto _ : state) {
    const question& q = qs[i];
    gwr_list* list = rule_lookup(q.src, q.dst, q.call.service);
    benchmark::DoNotOptimize(list);
    gwr_list_release(&list);
    i = (i + 1) % kQuestions;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->Arg(kRules);

void BM_Verify(benchmark::State& state) {
  setup();
  if (gwfile_failed()) state.SkipWithError("errors in the rule file");
  std::vector<question> qs = questions();
  char out[SARNEX_RESULT_SIZE];
  size_t i = 0;
  int id = 0;
  size_t allowed = 0;
  for (auto _ : state) {
    question& q = qs[i];
    q.call.id = id_of(id);
    verify_decide(q.call, 0, out, sizeof out);
    allowed += out[0] == 'O';
    i = (i + 1) % kQuestions;
    id = (id + 1) % kConnections;
  }
  state.counters["allowed"] = static_cast<double>(allowed) / static_cast<double>(state.iterations());
  state.counters["table"] = static_cast<double>(connection_count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify)->Arg(kRules);

void BM_HashProbes(benchmark::State& state) {
  std::unordered_set<uint32_t> ids;
  for (int i = 0; i < kConnections; ++i) ids.insert(id_of(i));
  for (auto _ : state) {
    size_t found = 0;
    for (int i = 0; i < kConnections; ++i) found += ids.count(id_of(i));
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kConnections);
}
BENCHMARK(BM_HashProbes)->Arg(kConnections);

void BM_Tick(benchmark::State& state) {
  setup();
  conntab_reset();
  for (int i = 0; i < kConnections; ++i) {
    connection_add("dns", "pc.corp", "ns.corp", id_of(i), true, nullptr, nullptr, nullptr, "");
    active_ids_report(id_of(i));
  }
  active_ids_swap();
  for (auto _ : state) connection_drop_inactive();
  if (connection_count() != static_cast<size_t>(kConnections))
    state.SkipWithError("connections were dropped");
  state.SetItemsProcessed(state.iterations() * kConnections);
}
BENCHMARK(BM_Tick)->Arg(kConnections);

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"BM_Verify", "BM_Lookup"}, {"BM_Tick", "BM_HashProbes"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
