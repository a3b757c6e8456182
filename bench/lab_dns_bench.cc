// DNS queries per second on the lab's topology, through tavrin and straight
// to the server, measured in the same run:
//
//   tavrin   from the client namespace (192.0.2.2) to dnsmasq on
//            198.51.100.2:53: every query and answer is diverted by the
//            kernel-module stand-in to tavrin, which relays it under the
//            firewall's address (the conversation authorized by the real
//            sarnex once per iteration, each iteration being a new socket)
//   direct   the same queries from the firewall namespace: the same wire
//            through the stand-in's devices, with no proxy in the way
//
// The client is the lab benchmarks' load generator (bench/udp_load.h)
// asking one fixed question, window 1 (one question outstanding) or 8.
// Each iteration is 500 questions in a child in the namespace.
//
// Needs root, dnsmasq and dig (the lab's own start-up check); without them it
// says why and skips.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/udp_load.h"
#include "runtime/start/start.h"
#include "tests/lab/tavrin_lab.h"

namespace {

constexpr int kQuestions = 500;  // per iteration

using client_result = udp_load_result;

client_result* result = nullptr;  // shared with the children
std::unique_ptr<TavrinLab> lab;
std::string lab_failure;

// The client, in the namespace: kQuestions questions to the server, at most
// window outstanding.  Its figures go to *result.
int ask_questions(int window) {
  return udp_load(LAB_SRV, 53, udp_load_kind::dns, window, kQuestions, result);
}

void questions(benchmark::State& state, lab_side side) {
  if (!lab_failure.empty()) {
    state.SkipWithError(lab_failure.c_str());
    return;
  }
  const int window = static_cast<int>(state.range(0));
  udp_load_rounds(
      state, [&] { return lab->topology().run(side, [window] { return ask_questions(window); }); }, result,
      "queries/s", "questions");
}

void BM_tavrin(benchmark::State& state) { questions(state, lab_side::cli); }
void BM_direct(benchmark::State& state) { questions(state, lab_side::fw); }

BENCHMARK(BM_tavrin)->Name("tavrin")->ArgName("window")->Arg(1)->Arg(8)->UseManualTime();
BENCHMARK(BM_direct)->Name("direct")->ArgName("window")->Arg(1)->Arg(8)->UseManualTime();

// The lab: sarnex allowing 53/udp, dnsmasq, tavrin listening on 53/udp.
std::string lab_up() {
  std::string why = tavrin_lab_unavailable();
  if (!why.empty()) return why;
  lab = std::make_unique<TavrinLab>("", "53/udp ANY - dns\n");
  if (!lab->ok()) return "the lab's topology could not be set up";
  lab->allow({"53/udp"});
  const bool dns = lab->start_dnsmasq(true);
  if (!dns) return "dnsmasq did not start";
  if (!lab->start_sarnex()) return "sarnex did not start";
  if (!lab->start_tavrin())
    return "tavrin did not start (first status " + std::to_string(lab->first_status()) + ")";
  if (lab->wait_log("122 Daemon listening on port(s): ").empty()) return "tavrin is not listening";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  void* shared =
      mmap(nullptr, sizeof(client_result), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  result = static_cast<client_result*>(shared);
  lab_failure = lab_up();
  if (!lab_failure.empty()) printf("lab_dns_bench skipped: %s\n", lab_failure.c_str());

  RatioReporter reporter(std::vector<RatioReporter::pair>{{"tavrin", "direct"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  lab.reset();
  munmap(shared, sizeof(client_result));
  return 0;
}
