// Costs of a new call's rule check and description, each beside a baseline
// measured in the same run:
// - a verify round trip (tr_verify: the line built, sent over the kept
//   channel to the scripted sarnex, the answer read into a limits vector)
//   against a bare Unix-socket echo of the same bytes;
// - building the connection information of a diverted datagram (a
//   transparent call: source completed from a hosts file, interface list,
//   transform lookup, NAT step with one route probe to the kernel-module
//   stand-in) against a bare UDP round trip to a loopback echo, the one
//   exchange the build cannot avoid.
// The second pair runs in a private network namespace (root only).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/conninfo_lab.h"
#include "bench/ratio_reporter.h"
#include "bench/socket_echo.h"
#include "policy/conninfo.h"
#include "policy/sarnex_query.h"
#include "policy/verify.h"
#include "runtime/host/hostinfo.h"
#include "runtime/host/hostlookup.h"
#include "runtime/start/start.h"
#include "tests/support/fake_sarnex.h"
#include "tests/support/ipgen.h"
#include "tests/support/kmodsim.h"
#include "tests/support/netns.h"

namespace {

sockaddr_in sock(const char* dotted, uint16_t port) {
  return sockaddr_in{AF_INET, htons(port), {ipgen_addr(dotted)}, {}};
}

tr_conn_info verify_record() {
  tr_conn_info r{};
  r.source.address = sock("192.0.2.7", 4000);
  r.source.host_name = strdup("client.example");
  r.source.interface_address = ipgen_addr("192.0.2.1");
  r.requested_destination = sock("198.51.100.9", 53);
  r.destination.address = sock("198.51.100.9", 53);
  r.destination.host_name = strdup("server.example");
  r.destination.interface_address = ipgen_addr("198.51.100.1");
  r.protocol = 17;
  return r;
}

// The verify line tr_verify sends for the record, as the echo's bytes.
const char kRequest[] =
    "V53/udp 192.0.2.7@192.0.2.1 client.example 198.51.100.9@198.51.100.1 server.example 67174400\n";

void BM_verify_roundtrip(benchmark::State& state) {
  tr_conn_info record = verify_record();
  rule_limits limits = nullptr;
  for (auto _ : state)
    if (tr_verify(&limits, "53/udp", &record, 67174400u, nullptr, nullptr) != 0)
      state.SkipWithError("refused");
  free(limits);
  tr_free_conn_info(&record);
}

void BM_echo_roundtrip(benchmark::State& state) {
  bench_echo_round_trips(state, kRequest, sizeof kRequest - 1);
}

BENCHMARK(BM_verify_roundtrip)->UseRealTime();
BENCHMARK(BM_echo_roundtrip)->UseRealTime();

// ---- the connection information, in a namespace -----------------------------

std::string lab_failure;  // why the namespace pair cannot run ("" when it can)
std::unique_ptr<KmodSim> sim;

void BM_conninfo_datagram(benchmark::State& state) {
  if (!lab_failure.empty()) {
    state.SkipWithError(lab_failure.c_str());
    return;
  }
  const sockaddr_in client = sock("192.0.2.10", 4000);
  const sockaddr_in destination = sock("198.51.100.9", 53);
  for (auto _ : state) {
    tr_conn_info record;
    if (tr_get_conn_info_datagram(&record, &client, &destination, ipgen_addr("192.0.2.1"), 17, 1, 0, nullptr,
                                  nullptr) != 0)
      state.SkipWithError("refused");
    tr_free_conn_info(&record);
  }
}

void BM_udp_roundtrip(benchmark::State& state) {
  if (!lab_failure.empty()) {
    state.SkipWithError(lab_failure.c_str());
    return;
  }
  const int server = socket(AF_INET, SOCK_DGRAM, 0);
  const int client = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at = sock("127.0.0.1", 0);
  socklen_t len = sizeof at;
  if (bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(server, reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
      connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    state.SkipWithError("udp sockets");
    return;
  }
  std::thread echo([server] {
    char buf[256];
    sockaddr_in from;
    for (;;) {
      socklen_t n = sizeof from;
      const ssize_t got = recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got <= 0 || buf[0] == 'q') return;
      sendto(server, buf, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), n);
    }
  });
  char probe[140] = "p";
  for (auto _ : state) {
    if (send(client, probe, sizeof probe, 0) != sizeof probe || recv(client, probe, sizeof probe, 0) <= 0)
      state.SkipWithError("echo");
  }
  send(client, "q", 1, 0);
  echo.join();
  close(client);
  close(server);
}

BENCHMARK(BM_conninfo_datagram)->UseRealTime();
BENCHMARK(BM_udp_roundtrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  char tmpl[] = "/tmp/verify_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  setenv("MORVACONFIGDIR", dir.c_str(), 1);
  setenv("MORVALOGDIR", dir.c_str(), 1);
  auto sarnex = std::make_unique<FakeSarnex>();
  sarnex->set_default(
      [](const std::string&) { return std::string("VOK noauth ruleid.12 loglevel.low .v300\n"); });
  sarnex->start();
  lab_failure = bench_lab::conninfo_lab_up(dir, "192.0.2.10 client.lab\n198.51.100.9 server.lab\n", &sim);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(
      {{"BM_verify_roundtrip", "BM_echo_roundtrip"}, {"BM_conninfo_datagram", "BM_udp_roundtrip"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  sim.reset();
  sarnex_query_test_reset();
  sarnex.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
