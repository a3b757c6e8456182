// "V" round trips to the running sarnex daemon (the program, started in a
// temporary tree with a rule base of 10,000 rules, and again with 100,000
// rules as "sarnex_100k") with 1, 4 and 16 clients, each on a kept connection of its own, beside the same
// round trips to a bare Unix-socket echo server measured in the same run: a single-process select loop that
// answers every line with a fixed reply of the same length.  Each question is a full decision: the rule
// lookup over the rule base, the priority order, the update of the connection's record.  Each iteration is a
// batch of round trips per client; the counters give round trips per second and the p50 and p99 latency of
// one round trip, and the server's own processor time per round trip (srv_cpu_us: user and system time of the
// serving process, which a busy machine disturbs far less than the elapsed time), and the run ends with the
// ratio of sarnex's time per batch to the echo server's and the ratio of their processor times.  The cases
// run by client count, each server in turn, so that the machine's load changes as little as possible between
// a figure and its baseline.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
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
#include "runtime/start/start.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr int kPerClient = 200;  // round trips of each client per iteration
constexpr int kRules = 10000;
constexpr int kManyRules = 100000;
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
  pid_t pid = -1;                  // the serving process; -1 when not found
};

// The detached sarnex process serving the configuration directory: the
// one whose environment names it.
pid_t daemon_pid(const std::string& config) {
  const std::string want = "MORVACONFIGDIR=" + config + '\0';
  pid_t found = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string program;
    if (!std::getline(comm, program) || program != "sarnex") continue;
    std::ifstream env(entry.path() / "environ");
    const std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (text.find(want) != std::string::npos) found = static_cast<pid_t>(std::stol(name));
  }
  return found;
}

// Processor time (user and system) the process has used, in seconds; -1
// when it cannot be read.
double process_seconds(pid_t pid) {
  clockid_t clock;
  timespec ts;
  if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

server& echo_server() {
  static server s = [] {
    server e;
    e.echo = bench_sarnex::echo_start(temp_tree() + "/echo.sock", kReply);
    if (e.echo.pid < 0) abort();
    e.path = e.echo.path;
    e.pid = e.echo.pid;
    return e;
  }();
  return s;
}

// The daemon with a rule base of the given size, started on first use.
server* sarnex_servers[2];

server& sarnex_server(int rules) {
  server*& s = sarnex_servers[rules == kRules ? 0 : 1];
  if (!s)
    s = new server([rules] {
      server d;
      const std::string tree = temp_tree();
      // The rule of the benchmark's calls among the others, without
      // thresholds, so that the answer is the echo server's.
      std::ofstream(tree + "/config/gateway.cf")
          << "<> 192.0.2.7 allow 198.51.100.9 (dns noauth)\n" + sarnex_bench_rules::rule_text(rules - 1);
      // No log daemon here: records go nowhere instead of waiting on one.
      // The rule file's names are not looked up.
      std::ofstream(tree + "/config/config.cf") << "sarnex.log_direct=0\nsarnex.perform_forward_lookups=0\n";
      d.path = tree + "/config/sarnsock";
      if (!bench_sarnex::daemon_start({tree + "/config", tree + "/log", tree, tree + "/bin"}, 120)) {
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
      d.pid = daemon_pid(tree + "/config");
      return d;
    }());
  return *s;
}

void stop_servers() {
  bench_sarnex::echo_stop(echo_server().echo);
  for (server* s : sarnex_servers)
    if (s) bench_sarnex::daemon_stop(s->path);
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
  const double cpu_before = process_seconds(srv.pid);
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
  const double cpu_after = process_seconds(srv.pid);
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
  if (cpu_before >= 0 && cpu_after >= 0 && !all.empty())
    state.counters["srv_cpu_us"] = (cpu_after - cpu_before) * 1e6 / static_cast<double>(all.size());
}

void BM_echo(benchmark::State& state) { round_trips(state, echo_server()); }
void BM_sarnex(benchmark::State& state) { round_trips(state, sarnex_server(kRules)); }
void BM_sarnex_many(benchmark::State& state) { round_trips(state, sarnex_server(kManyRules)); }

}  // namespace

// By client count, each server in turn.
int register_cases() {
  for (int clients : {1, 4, 16}) {
    benchmark::RegisterBenchmark("echo/clients", BM_echo)->Arg(clients)->UseManualTime()->MinTime(1.0);
    benchmark::RegisterBenchmark("sarnex/clients", BM_sarnex)->Arg(clients)->UseManualTime()->MinTime(1.0);
    if (clients != 4)
      benchmark::RegisterBenchmark("sarnex_100k/clients", BM_sarnex_many)
          ->Arg(clients)
          ->UseManualTime()
          ->MinTime(1.0);
  }
  return 0;
}

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  signal(SIGPIPE, SIG_IGN);
  register_cases();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::vector<RatioReporter::pair>{{"sarnex", "echo"}, {"sarnex_100k", "echo"}},
                         "srv_cpu_us");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  stop_servers();
  benchmark::Shutdown();
  return 0;
}
