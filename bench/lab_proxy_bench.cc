// Requests per second on the lab's topology through tavrin, nginx's stream
// proxy and a minimal relay, with one load generator (bench/udp_load.h, 8
// requests outstanding, 15,000 a round, two rounds a run, from the client
// namespace), and the kernel-module stand-in's routing against plain kernel
// routing:
//
//   udp/tavrin    60-byte datagrams to the echo service on 198.51.100.2:7,
//                 diverted by the stand-in to tavrin, which relays them
//                 under the firewall's address (sarnex allows 7/udp)
//   udp/nginx     the same datagrams to nginx's stream proxy on
//                 192.0.2.1:7007 in the firewall namespace, which sends them
//                 on to 198.51.100.2:5007 (the same echo service)
//   udp/relay     the same to the benchmark's minimal relay on
//                 192.0.2.1:7008 (one client, one connected socket to
//                 198.51.100.2:5007, a poll loop)
//   udp/routed    the same straight to 198.51.100.2:5007, which no proxy
//                 takes: the stand-in hands it to the firewall's kernel,
//                 which routes it (the lab's routing switch)
//   udp/veth      the same through three namespaces of the benchmark's own
//                 joined by veth pairs, the middle one routing: plain kernel
//                 routing, no stand-in
//   dns/tavrin, dns/nginx (192.0.2.1:5353), dns/relay (192.0.2.1:5354):
//                 the DNS question to dnsmasq on 198.51.100.2:53
//
// nginx runs as one process (master_process off, one worker's loop), as
// tavrin and the relay do.  Every case runs five times (--lab_repeats=N),
// the cases interleaved, so that a busy spell of the machine falls on all
// of them alike.  At the end: per case the median and range of its
// requests per second, and per pair the median and range of the ratio of
// requests per second, repetition by repetition (above 1: the first is
// faster).
//
// Needs root, dnsmasq, dig, nginx and its stream module (tools/install-deps);
// without them it says why and skips.  Not part of ctest: run it by hand,
//   taskset -c 2-7 build/plain/bench/bench_lab_proxy_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench/repeated_ratios.h"
#include "bench/udp_load.h"
#include "runtime/start/start.h"
#include "tests/lab/netns.h"
#include "tests/lab/tavrin_lab.h"

namespace {

constexpr long kRequests = 15000;  // per round
constexpr int kRoundsPerRun = 2;
constexpr int kRepeatsDefault = 5;
constexpr int kWindow = 8;
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";
constexpr uint16_t kEchoPort = 5007;  // the echo service's port no proxy selects
constexpr uint16_t kNginxUdp = 7007, kNginxDns = 5353, kRelayUdp = 7008, kRelayDns = 5354;
constexpr int kIdleSeconds = 900;  // the benchmark's own services end after this long unused (a safety)

udp_load_result* result = nullptr;  // shared with the generator's children

sockaddr_in endpoint_of(const char* address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address, &sa.sin_addr);
  return sa;
}

int bound_socket(const char* address, uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in me = endpoint_of(address, port);
  if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0) return -1;
  return s;
}

// Answers every datagram on address:port with itself.
int echo(const char* address, uint16_t port) {
  const int s = bound_socket(address, port);
  if (s < 0) return 1;
  char buf[2048];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, kIdleSeconds * 1000) <= 0) return 0;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) sendto(s, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// The minimal relay: what comes to the firewall's port goes to the server
// over one connected socket; what the server answers goes to the latest
// client.
int relay(uint16_t port, const char* server, uint16_t server_port) {
  const int front = bound_socket(LAB_FW_CLI, port);
  const int back = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = endpoint_of(server, server_port);
  if (front < 0 || back < 0 || connect(back, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    return 1;
  sockaddr_in client{};
  socklen_t client_len = sizeof client;
  char buf[2048];
  for (;;) {
    pollfd p[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    if (poll(p, 2, kIdleSeconds * 1000) <= 0) return 0;
    if (p[0].revents & POLLIN) {
      client_len = sizeof client;
      const ssize_t n =
          recvfrom(front, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &client_len);
      if (n > 0) send(back, buf, static_cast<size_t>(n), 0);
    }
    if (p[1].revents & POLLIN) {
      const ssize_t n = recv(back, buf, sizeof buf, 0);
      if (n > 0)
        sendto(front, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), client_len);
    }
  }
}

// One round of the generator in a child; its exit status.
using runner = std::function<int(const std::function<int()>&)>;

int one_round(const runner& run, const char* address, uint16_t port, udp_load_kind kind) {
  return run([=] { return udp_load(address, port, kind, kWindow, kRequests, result); });
}

// Whether the path answers: rounds of one request until one is answered.
bool answers(const runner& run, const char* address, uint16_t port, udp_load_kind kind) {
  return lab_wait_until(
      [&] {
        return run([=] { return udp_load(address, port, kind, 1, 1, result); }) == 0 && result->answered == 1;
      },
      10s);
}

// The lab with tavrin, nginx, the relays and the services.
class proxy_lab {
 public:
  proxy_lab() { failure_ = up(); }
  ~proxy_lab() {
    for (lab_process* p : {&nginx_, &relay_udp_, &relay_dns_, &echo_direct_, &echo_proxied_, &echo_veth_})
      if (p->running()) p->stop(SIGKILL);
  }

  const std::string& failure() const { return failure_; }

  runner client() {
    return [this](const std::function<int()>& body) { return lab_->topology().run(lab_side::cli, body); };
  }
  runner veth_client() {
    return [this](const std::function<int()>& body) { return veth_cli_->run(body); };
  }

 private:
  std::string up() {
    std::string why = tavrin_lab_unavailable();
    if (!why.empty()) return why;
    if (access(kNginx, X_OK) != 0 || access(kStreamModule, R_OK) != 0)
      return "nginx with its stream module is not installed (tools/install-deps)";
    lab_ = std::make_unique<TavrinLab>("", "53/udp ANY - dns\n7/udp ANY - echo\n", false, true);
    if (!lab_->ok()) return "the lab's topology could not be set up";
    lab_->allow({"53/udp", "7/udp"});
    lab_topology& topo = lab_->topology();
    if (!topo.start(lab_side::srv, echo_proxied_, [] { return echo(LAB_SRV, 7); }) ||
        !topo.start(lab_side::srv, echo_direct_, [] { return echo(LAB_SRV, kEchoPort); }))
      return "the echo service did not start";
    const bool dns = lab_->start_dnsmasq(true);
    if (!dns) return "dnsmasq did not start";
    if (!lab_->start_sarnex()) return "sarnex did not start";
    if (!lab_->start_tavrin()) return "tavrin did not start";
    if (lab_->wait_log("122 Daemon listening on port(s): ").empty()) return "tavrin is not listening";
    if (!topo.start(lab_side::fw, relay_udp_, [] { return relay(kRelayUdp, LAB_SRV, kEchoPort); }) ||
        !topo.start(lab_side::fw, relay_dns_, [] { return relay(kRelayDns, LAB_SRV, 53); }))
      return "the relay did not start";
    if (!start_nginx()) return "nginx did not start (see " + lab_->env().root() + "/nginx.error.log)";
    if (!veth_up()) return "the veth namespaces could not be set up";
    const runner cli = client();
    struct path {
      const char* name;
      const char* address;
      uint16_t port;
      udp_load_kind kind;
    };
    for (const path& p : {path{"tavrin (udp)", LAB_SRV, 7, udp_load_kind::datagram},
                          path{"tavrin (dns)", LAB_SRV, 53, udp_load_kind::dns},
                          path{"nginx (udp)", LAB_FW_CLI, kNginxUdp, udp_load_kind::datagram},
                          path{"nginx (dns)", LAB_FW_CLI, kNginxDns, udp_load_kind::dns},
                          path{"the relay (udp)", LAB_FW_CLI, kRelayUdp, udp_load_kind::datagram},
                          path{"the relay (dns)", LAB_FW_CLI, kRelayDns, udp_load_kind::dns},
                          path{"routing", LAB_SRV, kEchoPort, udp_load_kind::datagram}})
      if (!answers(cli, p.address, p.port, p.kind)) return std::string("no answer through ") + p.name;
    if (!answers(veth_client(), LAB_SRV, kEchoPort, udp_load_kind::datagram)) return "no answer over veth";
    return "";
  }

  bool start_nginx() {
    const std::string root = lab_->env().root();
    const std::string conf = root + "/nginx.conf";
    FILE* f = fopen(conf.c_str(), "w");
    if (!f) return false;
    fprintf(f,
            "load_module %s;\n"
            "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\n"
            "pid %s/nginx.pid;\nerror_log %s/nginx.error.log warn;\n"
            "events { worker_connections 1024; }\n"
            "stream {\n"
            "  server { listen %s:%u udp; proxy_pass %s:%u; proxy_timeout 60s; }\n"
            "  server { listen %s:%u udp; proxy_pass %s:53; proxy_timeout 60s; }\n"
            "}\n",
            kStreamModule, root.c_str(), root.c_str(), LAB_FW_CLI, kNginxUdp, LAB_SRV, kEchoPort, LAB_FW_CLI,
            kNginxDns, LAB_SRV);
    if (fclose(f) != 0) return false;
    return nginx_.start(kNginx, {"-p", root, "-c", conf, "-e", root + "/nginx.error.log"},
                        lab_->env().environment(), false, lab_->topology().enter(lab_side::fw));
  }

  // cli 192.0.2.2 -- 192.0.2.1 fw 198.51.100.1 -- 198.51.100.2 srv, over veth.
  bool veth_up() {
    veth_cli_ = std::make_unique<lab_netns>();
    veth_fw_ = std::make_unique<lab_netns>();
    veth_srv_ = std::make_unique<lab_netns>();
    if (!veth_cli_->ok() || !veth_fw_->ok() || !veth_srv_->ok()) return false;
    veth_a_ = std::make_unique<lab_veth>(veth_cli_.get(), "c0", veth_fw_.get(), "v0");
    veth_b_ = std::make_unique<lab_veth>(veth_fw_.get(), "v1", veth_srv_.get(), "s0");
    return veth_a_->ok() && veth_b_->ok() && veth_cli_->add_address("c0", "192.0.2.2/24") &&
           veth_fw_->add_address("v0", "192.0.2.1/24") && veth_fw_->add_address("v1", "198.51.100.1/24") &&
           veth_srv_->add_address("s0", "198.51.100.2/24") &&
           veth_cli_->exec({"ip", "route", "add", "default", "via", "192.0.2.1"}) == 0 &&
           veth_srv_->exec({"ip", "route", "add", "default", "via", "198.51.100.1"}) == 0 &&
           veth_fw_->exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"}) == 0 &&
           veth_srv_->start(echo_veth_, [] { return echo(LAB_SRV, kEchoPort); });
  }

  std::string failure_;
  std::unique_ptr<TavrinLab> lab_;
  std::unique_ptr<lab_netns> veth_cli_, veth_fw_, veth_srv_;
  std::unique_ptr<lab_veth> veth_a_, veth_b_;
  lab_process nginx_, relay_udp_, relay_dns_, echo_direct_, echo_proxied_, echo_veth_;
};

proxy_lab* the_lab = nullptr;

void rounds(benchmark::State& state, runner run, const char* address, uint16_t port, udp_load_kind kind) {
  if (!the_lab->failure().empty()) {
    state.SkipWithError(the_lab->failure().c_str());
    return;
  }
  udp_load_rounds(
      state, [&] { return one_round(run, address, port, kind); }, result, "req/s", "requests");
}

void register_all(int repeats) {
  struct bench_case {
    const char* name;
    bool veth;
    const char* address;
    uint16_t port;
    udp_load_kind kind;
  };
  const bench_case all[] = {bench_case{"udp/tavrin", false, LAB_SRV, 7, udp_load_kind::datagram},
                            bench_case{"udp/nginx", false, LAB_FW_CLI, kNginxUdp, udp_load_kind::datagram},
                            bench_case{"udp/relay", false, LAB_FW_CLI, kRelayUdp, udp_load_kind::datagram},
                            bench_case{"udp/routed", false, LAB_SRV, kEchoPort, udp_load_kind::datagram},
                            bench_case{"udp/veth", true, LAB_SRV, kEchoPort, udp_load_kind::datagram},
                            bench_case{"dns/tavrin", false, LAB_SRV, 53, udp_load_kind::dns},
                            bench_case{"dns/nginx", false, LAB_FW_CLI, kNginxDns, udp_load_kind::dns},
                            bench_case{"dns/relay", false, LAB_FW_CLI, kRelayDns, udp_load_kind::dns}};
  // Each case once a repetition, in the same order every time.
  for (int r = 0; r < repeats; r++)
    for (const bench_case& c : all)
      benchmark::RegisterBenchmark(c.name,
                                   [c](benchmark::State& state) {
                                     rounds(state, c.veth ? the_lab->veth_client() : the_lab->client(),
                                            c.address, c.port, c.kind);
                                   })
          ->UseManualTime()
          ->Iterations(kRoundsPerRun)
          ->Unit(benchmark::kMillisecond);
}

// --lab_repeats=N (taken out of the arguments): runs of each case.
int repeats_option(int* argc, char** argv) {
  int repeats = kRepeatsDefault;
  int out = 1;
  for (int i = 1; i < *argc; i++) {
    const std::string a = argv[i];
    if (a.rfind("--lab_repeats=", 0) == 0) {
      repeats = std::max(1, std::min(100, atoi(a.c_str() + 14)));
      continue;
    }
    argv[out++] = argv[i];
  }
  *argc = out;
  return repeats;
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  signal(SIGPIPE, SIG_IGN);
  const int repeats = repeats_option(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  void* shared =
      mmap(nullptr, sizeof(udp_load_result), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  result = static_cast<udp_load_result*>(shared);
  the_lab = new proxy_lab;
  if (!the_lab->failure().empty()) printf("lab_proxy_bench skipped: %s\n", the_lab->failure().c_str());
  register_all(repeats);
  RepeatedRatioReporter reporter("req/s");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nrequests per second per case\n");
  reporter.cases();
  printf("\nrequests per second, ratio (above 1: the first is faster), median and range\n");
  // Time per round of b over that of a: a's rate over b's.
  for (const auto& [what, a, b] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"udp: tavrin vs nginx", "udp/tavrin", "udp/nginx"},
           {"dns: tavrin vs nginx", "dns/tavrin", "dns/nginx"},
           {"udp: tavrin vs the minimal relay", "udp/tavrin", "udp/relay"},
           {"dns: tavrin vs the minimal relay", "dns/tavrin", "dns/relay"},
           {"udp: nginx vs the minimal relay", "udp/nginx", "udp/relay"},
           {"udp: routed through the stand-in vs plain routing over veth", "udp/routed", "udp/veth"}})
    reporter.ratio(what, a + "/iterations:" + std::to_string(kRoundsPerRun) + "/manual_time",
                   b + "/iterations:" + std::to_string(kRoundsPerRun) + "/manual_time");
  benchmark::Shutdown();
  delete the_lab;
  munmap(shared, sizeof(udp_load_result));
  return 0;
}
