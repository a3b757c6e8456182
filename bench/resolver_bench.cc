// Name resolution: cached lookups per second across 8 threads against a
// std::map under a bare mutex, and one resolver round trip to dnsmasq
// against the C library's res_query to the same server, both in the same
// run.  The round trips run in a network namespace of the benchmark's own,
// where dnsmasq serves 127.0.0.2 port 53.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/netdb_cache.h"
#include "runtime/host/resolver.h"
#include "runtime/start/start.h"

// The C library's res_query, the baseline; ours is a C++ overload of the
// same name with a state argument.
extern "C" int res_query(const char* name, int cls, int type, unsigned char* answer, int anslen) noexcept;

namespace {

// Used as the last octet of each test address, 1 to 64 here; a count above 255 would make the
// hosts file text differ from the map's addresses.
constexpr int kNames = 64;
// Filled by main before any benchmark thread starts and only read afterwards, so the threads share
// it without a lock.
std::vector<std::string> names;

void cached_netdb(benchmark::State& state) {
  in_addr_t addrs[32];
  // Spreads the threads over the names: thread 0 starts at name 0, thread 7 at 49, so they don't
  // all ask for the same one in step.
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(netdb_cache_byname(names[i++ % kNames].c_str(), addrs, 32));
  }
  state.SetItemsProcessed(state.iterations());
}

// Orders names without regard to case, so that a lookup in any spelling finds the entry.
struct nocase_less {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};
std::mutex map_mutex;
std::map<std::string, std::vector<in_addr_t>, nocase_less> plain_map;

void cached_map(benchmark::State& state) {
  in_addr_t addrs[32];
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    std::lock_guard<std::mutex> g(map_mutex);
    // The result of find is used unchecked because main inserts every name; the reference is read
    // under the lock, which is held to the end of the iteration.
    const auto& v = plain_map.find(names[i++ % kNames])->second;
    std::copy(v.begin(), v.end(), addrs);
    benchmark::DoNotOptimize(addrs);
  }
  state.SetItemsProcessed(state.iterations());
}

// Set once by main; while false, both round-trip cases report an error and the reporter prints no
// ratio for them.
bool lab_ready = false;
// Stays -1 until the fork, and main signals only a positive value, since kill with -1 would reach
// every process it may signal.
pid_t dnsmasq_pid = -1;

void roundtrip_ours(benchmark::State& state) {
  if (!lab_ready) {
    state.SkipWithError("no network namespace or dnsmasq");
    return;
  }
  unsigned char answer[512];
  for (auto _ : state) {
    // The sixth argument selects our overload; the five-argument call below goes to the C library.
    if (res_query("one.lab", C_IN, T_A, answer, sizeof answer, &res_main) < 0)
      state.SkipWithError("no answer");
  }
}

void roundtrip_glibc(benchmark::State& state) {
  if (!lab_ready) {
    state.SkipWithError("no network namespace or dnsmasq");
    return;
  }
  unsigned char answer[512];
  for (auto _ : state) {
    if (res_query("one.lab", C_IN, T_A, answer, sizeof answer) < 0) state.SkipWithError("no answer");
  }
}

bool up_loopback() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// Namespaces of our own with dnsmasq on 127.0.0.2; both resolvers pointed
// at it (the C library's through a resolv.conf mounted over the system's in
// the benchmark's own mount namespace).
bool start_lab(const std::string& dir) {
  const std::string conf = dir + "/resolv.conf";
  FILE* f = fopen(conf.c_str(), "w");
  if (!f) return false;
  fputs("nameserver 127.0.0.2\n", f);
  fclose(f);
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || !up_loopback()) return false;
  // Made private first, or the bind mount could propagate out of this namespace and cover the
  // system's resolv.conf.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return false;
  // Forked after unshare, so the child inherits the new namespaces and its port 53 is apart from
  // the machine's.
  dnsmasq_pid = fork();
  if (dnsmasq_pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    // Staying in the foreground keeps dnsmasq under the forked pid, which main later signals and
    // waits for.
    execlp("dnsmasq", "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
           "--bind-interfaces", "--listen-address=127.0.0.2", "--port=53", "--user=root",
           "--pid-file=", "--local=/lab/", "--host-record=one.lab,192.0.2.1", static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit keeps the child from running on as a second copy of the
    // benchmark.
    _exit(127);
  }
  res_set_conf_path(conf.c_str());
  unsigned char answer[512];
  // Waits for dnsmasq to begin answering: up to 50 tries with 0.1 s between them, so about 5 s
  // plus the queries' own time.
  for (int i = 0; i < 50; ++i) {
    if (res_query("one.lab", C_IN, T_A, answer, sizeof answer, &res_main) > 0) return true;
    usleep(100000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  char dir[] = "/tmp/morva-resolver-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string hosts = std::string(dir) + "/hosts", host_conf = std::string(dir) + "/host.conf";
  FILE* h = fopen(hosts.c_str(), "w");
  FILE* c = fopen(host_conf.c_str(), "w");
  if (!h || !c) return 1;
  fputs("hosts\n", c);
  fclose(c);
  for (int i = 0; i < kNames; ++i) {
    names.push_back("cached" + std::to_string(i) + ".lab");
    fprintf(h, "192.0.2.%d %s\n", i + 1, names.back().c_str());
    plain_map[names.back()] = {static_cast<in_addr_t>(htonl(0xC0000201 + i))};
  }
  // Closing flushes the lines to disk, which must happen before the warming lookups below.
  fclose(h);
  unsetenv("RESOLV_HOST_CONF");
  unsetenv("RESOLV_SERV_ORDER");
  hosts_set_paths(hosts.c_str(), host_conf.c_str());
  in_addr_t warm[32];
  // Looks each name up once before timing, so the first file reads fall outside the measurement.
  for (const std::string& n : names) netdb_cache_byname(n.c_str(), warm, 32);

  // A failure here isn't fatal: the cached cases need no server and still run.
  lab_ready = start_lab(dir);
  if (!lab_ready) fprintf(stderr, "round trips skipped: no network namespace or dnsmasq\n");

  benchmark::RegisterBenchmark("cached/netdb_cache", cached_netdb)->Threads(8)->UseRealTime();
  benchmark::RegisterBenchmark("cached/map_mutex", cached_map)->Threads(8)->UseRealTime();
  // UseRealTime also appends "/real_time" to the name; RatioReporter needs a slash after the
  // subject, so without it this pair would match nothing.
  benchmark::RegisterBenchmark("roundtrip/ours", roundtrip_ours)->UseRealTime();
  benchmark::RegisterBenchmark("roundtrip/glibc", roundtrip_glibc)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"cached/netdb_cache", "cached/map_mutex"}, {"roundtrip/ours", "roundtrip/glibc"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Also covers a lab that failed after the fork; the wait reaps the child.
  if (dnsmasq_pid > 0) {
    kill(dnsmasq_pid, SIGTERM);
    waitpid(dnsmasq_pid, nullptr, 0);
  }
  unlink(hosts.c_str());
  unlink(host_conf.c_str());
  unlink((std::string(dir) + "/resolv.conf").c_str());
  // rmdir removes only an empty directory, so the three files go first.
  rmdir(dir);
  return 0;
}
