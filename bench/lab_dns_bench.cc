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
// The client is a small one of the benchmark's own: one fixed question
// ("www.example.test", A) with a new id each time, window 1 (one question
// outstanding) or 8, every answer checked (its id, the answer bit, no
// error, an answer record).  Each iteration is 500 questions in a child in
// the namespace; a question unanswered for a second counts as lost, and an
// iteration ends after 30 seconds at most.
//
// Needs root, dnsmasq and dig (the lab's own start-up check); without them it
// says why and skips.
#include <arpa/inet.h>
#include <fcntl.h>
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
#include "tests/lab/tavrin_lab.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr int kQuestions = 500;  // per iteration

// What a client child reports back through shared memory.
struct client_result {
  double seconds;
  long answered;
  long lost;
  long wrong;
};

client_result* result = nullptr;  // shared with the children
std::unique_ptr<TavrinLab> lab;
std::string lab_failure;

// The question: header (id filled per question, recursion desired, one
// question), then www.example.test, type A, class IN.
std::vector<uint8_t> question() {
  std::vector<uint8_t> q = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"www", "example", "test"}) {
    q.push_back(static_cast<uint8_t>(strlen(label)));
    q.insert(q.end(), label, label + strlen(label));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// An answer to the question with that id: the answer bit, rcode 0, at
// least one answer record.
bool good_answer(const uint8_t* a, ssize_t n, uint16_t* id) {
  if (n < 12) return false;
  *id = static_cast<uint16_t>((a[0] << 8) | a[1]);
  const bool response = (a[2] & 0x80) != 0;
  const int rcode = a[3] & 0x0F;
  const int answers = (a[6] << 8) | a[7];
  return response && rcode == 0 && answers >= 1;
}

// The client, in the namespace: kQuestions questions to the server, at most
// window outstanding.  Its figures go to *result.
int ask_questions(int window) {
  *result = client_result{};
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, LAB_SRV, &to.sin_addr);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
  std::vector<uint8_t> q = question();
  std::vector<char> outstanding(65536, 0);
  long sent = 0, done = 0;
  uint8_t buf[1500];
  const auto start = steady::now();
  const auto limit = start + std::chrono::seconds(30);
  while (done < kQuestions && steady::now() < limit) {
    while (sent < kQuestions && sent - done < window) {
      const auto id = static_cast<uint16_t>(sent);
      q[0] = static_cast<uint8_t>(id >> 8);
      q[1] = static_cast<uint8_t>(id);
      if (send(fd, q.data(), q.size(), 0) != static_cast<ssize_t>(q.size())) return 1;
      outstanding[id] = 1;
      sent++;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) {
      // Nothing for a second: what is outstanding is lost.
      for (long i = done; i < sent; i++) {
        if (outstanding[static_cast<uint16_t>(i)]) result->lost++;
        outstanding[static_cast<uint16_t>(i)] = 0;
      }
      done = sent;
      continue;
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    uint16_t id = 0;
    if (!good_answer(buf, n, &id) || !outstanding[id]) {
      result->wrong++;
      continue;
    }
    outstanding[id] = 0;
    result->answered++;
    done++;
  }
  result->seconds = std::chrono::duration<double>(steady::now() - start).count();
  close(fd);
  return 0;
}

void questions(benchmark::State& state, lab_side side) {
  if (!lab_failure.empty()) {
    state.SkipWithError(lab_failure.c_str());
    return;
  }
  const int window = static_cast<int>(state.range(0));
  long answered = 0, lost = 0, wrong = 0;
  double seconds = 0;
  for (auto _ : state) {
    if (lab->topology().run(side, [window] { return ask_questions(window); }) != 0) {
      state.SkipWithError("the client failed");
      break;
    }
    state.SetIterationTime(result->seconds);
    seconds += result->seconds;
    answered += result->answered;
    lost += result->lost;
    wrong += result->wrong;
  }
  state.counters["queries/s"] = seconds > 0 ? static_cast<double>(answered) / seconds : 0;
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["wrong"] = static_cast<double>(wrong);
  if (lost > answered / 100) state.SkipWithError("more than 1% of the questions lost");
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
  // dnsmasq in the foreground copies every logged question to its standard
  // error: it gets /dev/null there instead of the benchmark's.
  const int saved = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDERR_FILENO);
  const bool dns = lab->start_dnsmasq();
  dup2(saved, STDERR_FILENO);
  if (null >= 0) close(null);
  close(saved);
  if (!dns) return "dnsmasq did not start";
  if (!lab->start_sarnex()) return "sarnex did not start";
  if (!lab->start_tavrin()) return "tavrin did not start (first status " + std::to_string(lab->first_status()) + ")";
  if (lab->wait_log("122 Daemon listening on port(s): ").empty()) return "tavrin is not listening";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  void* shared = mmap(nullptr, sizeof(client_result), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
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
