// nuvrad's two costs, each beside a baseline measured in the same run:
//
//   nuvrad/dialogue   one login as the front end drives it against the
//                     running program (new -> N, I user, I password, G)
//                     with the gwpasswd mechanism over a crypt(3) hash; the
//                     session is closed ("C") outside the timed part
//   echo/dialogue     the same four datagram round trips to a bare UDP echo
//                     server on the loopback address
//   sweep/1000        the periodic sweep over a full table of 1,000 live
//                     dialogues, none of them idle long enough to go (in
//                     this process, the daemon's own code)
//   walk/1000         a bare walk over 1,000 records comparing their times
//
// The run ends with the ratio of each to its baseline.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "bench/ratio_reporter.h"
#include "nuvra/nuvrad/request.h"
#include "nuvra/nuvrad/session.h"
#include "runtime/log/clock.h"
#include "runtime/net/localport.h"
#include "runtime/start/start.h"
#include "tests/support/system_crypt.h"

namespace {

constexpr int kSessions = 1000;

std::string tree;

int bound_udp(uint16_t port = 0) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  return fd;
}

// A UDP socket connected to 127.0.0.1 at the port; the run cannot go on
// without one.
int client_to(uint16_t port) {
  const int fd = localport_udp_client(port);
  if (fd < 0) abort();
  return fd;
}

// One round trip: the reply, or "" after 2 s without one.
std::string ask(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return "";
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return "";
  char buf[8192];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::string id_of(const std::string& reply) { return reply.substr(0, reply.find(' ')); }

void make_tree() {
  const char* t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/nuvrad-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  tree = tmpl;
  for (const char* sub : {"/config", "/log", "/bin"}) std::filesystem::create_directory(tree + sub);
  std::ofstream(tree + "/config/gwpasswd")
      << "alice:" + system_crypt_text("secret1", "ab") + ":100:10:Alice\n";
  std::ofstream(tree + "/config/authrule.cf");
}

// ---- the echo server and the program.

pid_t echo_pid = -1, daemon_pid = -1;
uint16_t echo_port = 0, daemon_port = 0;

void start_echo() {
  const int fd = bound_udp();
  echo_port = localport_of(fd);
  echo_pid = fork();
  if (echo_pid == 0) {
    char buf[8192];
    sockaddr_in from{};
    for (;;) {
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  close(fd);
}

// The detached daemon is a child of this process (a subreaper).
pid_t find_child(pid_t not_this) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "children");
    for (pid_t pid; f >> pid;)
      if (pid != not_this) return pid;
  }
  return -1;
}

void start_daemon() {
  // A free port for it (taken back at once; nothing else here binds one).
  const int probe = bound_udp();
  daemon_port = localport_of(probe);
  close(probe);
  std::ofstream(tree + "/config/config.cf")
      << "port.velmar-nuvrad=" << daemon_port << "\nnuvrad.max_sessions=" << kSessions << "\nstatsd=false\n";
  const pid_t first = fork();
  if (first == 0) {
    setenv("MORVACONFIGDIR", (tree + "/config").c_str(), 1);
    setenv("MORVALOGDIR", (tree + "/log").c_str(), 1);
    setenv("MORVADIR", tree.c_str(), 1);
    setenv("MORVABINDIR", (tree + "/bin").c_str(), 1);
    execl(MORVA_NUVRAD, "nuvrad", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(first, &status, 0);
  // Up once it answers: closing a session nobody has needs no table room.
  const int fd = client_to(daemon_port);
  for (int i = 0; i < 100 && ask(fd, "0-0-0 C ") != "done S Session closed"; ++i) usleep(100000);
  close(fd);
  daemon_pid = find_child(echo_pid);
  if (daemon_pid < 0) {
    fprintf(stderr, "nuvrad did not start\n");
    abort();
  }
}

void stop_all() {
  for (pid_t pid : {echo_pid, daemon_pid})
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  std::error_code ec;
  std::filesystem::remove_all(tree, ec);
}

void BM_echo_dialogue(benchmark::State& state) {
  const int fd = client_to(echo_port);
  const std::string requests[] = {"new-1 N gwpasswd", "12345678-3e9-2 I alice", "12345678-7d1-3 I secret1",
                                  "12345678-bb9-4 G "};
  for (auto _ : state)
    for (const std::string& r : requests)
      if (ask(fd, r).empty()) state.SkipWithError("no echo");
  close(fd);
  state.counters["dialogues/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_nuvrad_dialogue(benchmark::State& state) {
  const int fd = client_to(daemon_port);
  for (auto _ : state) {
    const std::string a = ask(fd, "new-1 N gwpasswd");
    const std::string b = ask(fd, id_of(a) + "-2 I alice");
    const std::string c = ask(fd, id_of(b) + "-3 I secret1");
    const std::string d = ask(fd, id_of(c) + "-4 G ");
    if (c.find(" S ") == std::string::npos || d.find(" S gwpasswd-none") == std::string::npos) {
      state.SkipWithError(("dialogue failed: " + a + " | " + b + " | " + c + " | " + d).c_str());
      break;
    }
    state.PauseTiming();
    ask(fd, id_of(d) + "-5 C ");
    state.ResumeTiming();
  }
  close(fd);
  state.counters["dialogues/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- the sweep, in this process.

void fill_table() {
  static bool filled = false;
  if (filled) return;
  filled = true;
  setenv("MORVACONFIGDIR", (tree + "/config").c_str(), 1);
  setenv("MORVALOGDIR", (tree + "/log").c_str(), 1);
  auth_load_mechanisms();
  if (session_table_init(kSessions, kSessions) != 0) abort();
  const int daemon_fd = bound_udp();
  const int sink = bound_udp();
  sockaddr_in to{};
  socklen_t len = sizeof to;
  getsockname(sink, reinterpret_cast<sockaddr*>(&to), &len);
  char buf[8192];
  const auto step = [&](std::string request) {
    handle_datagram(daemon_fd, request.data(), request.size(), to);
    const ssize_t n = recv(sink, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  };
  for (int i = 0; i < kSessions; ++i) step(id_of(step("new-1 N gwpasswd")) + "-2 I alice");
  close(daemon_fd);
  close(sink);
  if (session_active_count() != kSessions) {
    fprintf(stderr, "only %d live dialogues\n", session_active_count());
    abort();
  }
}

void BM_sweep(benchmark::State& state) {
  fill_table();
  for (auto _ : state) benchmark::DoNotOptimize(session_expire(SESSION_IDLE_LIMIT));
  if (session_active_count() != kSessions) state.SkipWithError("a session went");
}

struct bare_record {
  time_t last_activity;
  void* context;
};

void BM_walk(benchmark::State& state) {
  std::vector<bare_record> records(kSessions, bare_record{clock_now(), nullptr});
  std::vector<bare_record*> slots;
  for (auto& r : records) slots.push_back(&r);
  for (auto _ : state) {
    const time_t now = clock_now();
    int gone = 0;
    for (bare_record* r : slots)
      if (r && r->last_activity + SESSION_IDLE_LIMIT < now) ++gone;
    benchmark::DoNotOptimize(gone);
  }
}

}  // namespace

BENCHMARK(BM_echo_dialogue)->Name("echo/dialogue")->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_nuvrad_dialogue)->Name("nuvrad/dialogue")->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_walk)->Name("walk/1000");
BENCHMARK(BM_sweep)->Name("sweep/1000");

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (!system_crypt()) {
    fprintf(stderr, "libcrypt.so.1 not found\n");
    return 1;
  }
  make_tree();
  start_echo();
  start_daemon();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::vector<RatioReporter::pair>{{"nuvrad", "echo"}, {"sweep", "walk"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  stop_all();
  benchmark::Shutdown();
  return 0;
}
