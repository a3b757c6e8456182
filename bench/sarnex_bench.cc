// "V" round trips to the running sarnex daemon (the program, started in a
// temporary tree with a rule base of 10,000 rules) with 1, 4 and 16
// clients, each on a kept connection of its own, beside the same round
// trips to a bare Unix-socket echo server measured in the same run: a
// single-process select loop that answers every line with a fixed reply of
// the same length.  Each question is a full decision: the rule lookup over
// the rule base, the priority order, the update of the connection's record.  Each iteration is a batch of
// round trips per client; the counters give round trips per second and the p50 and p99 latency of one round
// trip, and the run ends with the ratio of sarnex's time per batch to the echo server's.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/sarnex_daemon.h"
#include "bench/sarnex_rules.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr int kPerClient = 200;  // round trips of each client per iteration
constexpr int kRules = 10000;
const char kReply[] = "VOK dns noauth .v300\n";

std::vector<std::string> trees;  // removed at the end

std::string temp_tree() {
  const char* t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/sarnex-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  trees.push_back(tmpl);
  for (const char* sub : {"/config", "/log", "/bin"}) std::filesystem::create_directory(tmpl + sub);
  return tmpl;
}

// The "V" line of the client; flag 1: the opening line is not logged.
std::string request_of(int client) {
  return "Vdns 192.0.2.7@192.0.2.1 client.example 198.51.100.9@198.51.100.1 server.example " +
         std::to_string(67174400 + client) + " 1\n";
}

using bench_sarnex::round_trip;

struct server {
  std::string path;
  bench_sarnex::echo_server echo;  // sarnex is stopped with "S 0"
};

server& echo_server() {
  static server s = [] {
    server e;
    e.echo = bench_sarnex::echo_start(temp_tree() + "/echo.sock", kReply);
    if (e.echo.pid < 0) abort();
    e.path = e.echo.path;
    return e;
  }();
  return s;
}

server& sarnex_server() {
  static server s = [] {
    server d;
    const std::string tree = temp_tree();
    // The rule of the benchmark's calls among the others, without
    // thresholds, so that the answer is the echo server's.
    std::ofstream(tree + "/config/gateway.cf")
        << "<> 192.0.2.7 allow 198.51.100.9 (dns noauth)\n" + sarnex_bench_rules::rule_text(kRules - 1);
    // No log daemon here: records go nowhere instead of waiting on one.
    // The rule file's names are not looked up.
    std::ofstream(tree + "/config/config.cf") << "sarnex.log_direct=0\nsarnex.perform_forward_lookups=0\n";
    d.path = tree + "/config/sarnsock";
    if (!bench_sarnex::daemon_start({tree + "/config", tree + "/log", tree, tree + "/bin"})) {
      fprintf(stderr, "sarnex did not start\n");
      abort();
    }
    // The benchmark's call is allowed, with the echo server's reply.
    char buf[256];
    const int fd = bench_sarnex::connect_to(d.path);
    const bool allowed = fd >= 0 && round_trip(fd, request_of(0), buf, sizeof buf) &&
                         strncmp(buf, kReply, sizeof kReply - 1) == 0;
    if (fd >= 0) close(fd);
    if (!allowed) {
      fprintf(stderr, "sarnex does not allow the benchmark's call\n");
      abort();
    }
    return d;
  }();
  return s;
}

void stop_servers() {
  bench_sarnex::echo_stop(echo_server().echo);
  bench_sarnex::daemon_stop(sarnex_server().path);
  std::error_code ec;
  for (const auto& t : trees) std::filesystem::remove_all(t, ec);
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

void round_trips(benchmark::State& state, server& srv) {
  const int clients = static_cast<int>(state.range(0));
  std::vector<int> fds;
  std::vector<std::string> requests;
  for (int i = 0; i < clients; ++i) {
    fds.push_back(bench_sarnex::connect_to(srv.path));
    if (fds.back() < 0) {
      state.SkipWithError("cannot connect");
      return;
    }
    requests.push_back(request_of(i));
  }
  std::vector<std::vector<double>> latencies(clients);
  double seconds = 0;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    const auto start = steady::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        char buf[256];
        for (int i = 0; i < kPerClient; ++i) {
          const auto t0 = steady::now();
          if (!round_trip(fds[c], requests[c], buf, sizeof buf)) {
            failed = true;
            return;
          }
          latencies[c].push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
        }
      });
    for (auto& t : threads) t.join();
    const double took = std::chrono::duration<double>(steady::now() - start).count();
    seconds += took;
    state.SetIterationTime(took);
  }
  for (int fd : fds) close(fd);
  if (failed) {
    state.SkipWithError("round trip failed");
    return;
  }
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  state.counters["rt/s"] = seconds > 0 ? static_cast<double>(all.size()) / seconds : 0;
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
}

void BM_echo(benchmark::State& state) { round_trips(state, echo_server()); }
void BM_sarnex(benchmark::State& state) { round_trips(state, sarnex_server()); }

}  // namespace

BENCHMARK(BM_echo)->Name("echo/clients")->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_sarnex)->Name("sarnex/clients")->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->MinTime(1.0);

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::vector<RatioReporter::pair>{{"sarnex", "echo"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  stop_servers();
  benchmark::Shutdown();
  return 0;
}
