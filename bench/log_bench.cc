// Records appended to the shared log file per second, by 1 and 4 writer
// processes, against bare O_APPEND writes of records of the same length by
// as many processes, measured in the same run.  The ratio printed at the end
// is what the record engine costs (formatting, the file semaphore and the
// generation check) over the write itself.  Each round runs both, one right
// after the other (in turns first), and the figures printed are the medians
// of the rounds, so that a machine whose load changes over the run still
// compares like with like.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/log/log.h"
#include "runtime/log/morvalog.h"
#include "runtime/start/start.h"

namespace {

constexpr int kRecordsPerProcess = 20000;
std::string g_dir;
// Records per second of each round, by "bare/N" and "engine/N", and the
// ratio of each round by "N".
std::map<std::string, std::vector<double>> g_rates;
std::map<int, std::vector<double>> g_ratios;

// A record of the engine's usual length: "Mar  7 09:05:03.042 host ident[pid]: 101 ..." is
// about 100 bytes with this text.
const char* const kText = "101 bench record %d of a connection with a typical length of text";

std::string bare_record(int n) {
  char buf[256];
  const int k = snprintf(buf, sizeof buf, "Mar  7 09:05:03.042 benchhost bench[12345]: ");
  snprintf(buf + k, sizeof buf - k, kText, n);
  return std::string(buf) + "\n";
}

// Runs body in each of `processes` children and waits for them; the wall
// time in seconds.
template <typename Body>
double in_processes(int processes, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < processes; ++p)
    if (fork() == 0) {
      body();
      _exit(0);
    }
  for (int p = 0; p < processes; ++p) wait(nullptr);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double bare_round(int processes) {
  const std::string path = g_dir + "/bare";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
  const double s = in_processes(processes, [fd] {
    for (int n = 0; n < kRecordsPerProcess; ++n) {
      const std::string r = bare_record(n);
      if (write(fd, r.data(), r.size()) < 0) _exit(1);
    }
  });
  close(fd);
  return double(processes) * kRecordsPerProcess / s;
}

double engine_round(int processes) {
  truncate((g_dir + "/log/logfile").c_str(), 0);
  const double s = in_processes(processes, [] {
    openlog("bench", LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
    for (int n = 0; n < kRecordsPerProcess; ++n) log_message(kText, n);
  });
  return double(processes) * kRecordsPerProcess / s;
}

// One round of each; the iteration's time is the engine's.
void BM_SharedLogFile(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const std::string n = std::to_string(processes);
  int round = 0;
  for (auto _ : state) {
    double bare = 0, engine = 0;
    if (round++ % 2 == 0) {
      bare = bare_round(processes);
      engine = engine_round(processes);
    } else {
      engine = engine_round(processes);
      bare = bare_round(processes);
    }
    state.SetIterationTime(double(processes) * kRecordsPerProcess / engine);
    g_rates["bare/" + n].push_back(bare);
    g_rates["engine/" + n].push_back(engine);
    g_ratios[processes].push_back(engine / bare);
  }
  state.SetItemsProcessed(state.iterations() * processes * kRecordsPerProcess);
}

BENCHMARK(BM_SharedLogFile)->Arg(1)->Arg(4)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The log daemon's part: logfile and the semaphore set.
bool make_shared_log() {
  const std::string logfile = g_dir + "/log/logfile";
  const int fd = open(logfile.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return false;
  close(fd);
  const pid_t pid = fork();
  if (pid == 0) _exit(morvalog_open(1) >= 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void remove_shared_log() {
  struct stat st;
  if (stat((g_dir + "/log").c_str(), &st) != 0) return;
  const int set = semget(static_cast<key_t>(st.st_ino), 3, 0);
  if (set >= 0) semctl(set, 0, IPC_RMID);
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  char tmpl[] = "/tmp/morva-logbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  mkdir((g_dir + "/log").c_str(), 0755);
  setenv("MORVACONFIGDIR", g_dir.c_str(), 1);
  setenv("MORVALOGDIR", (g_dir + "/log").c_str(), 1);
  if (!make_shared_log()) {
    fprintf(stderr, "cannot make the shared log file\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int p : {1, 4}) {
    const double engine = median(g_rates["engine/" + std::to_string(p)]);
    const double bare = median(g_rates["bare/" + std::to_string(p)]);
    if (engine > 0 && bare > 0)
      printf("%d process(es): %.0f records/s through the engine, %.0f bare appends/s: ratio %.3f\n", p,
             engine, bare, median(g_ratios[p]));
  }
  remove_shared_log();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
