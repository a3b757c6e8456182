// The lab benchmarks' load generator: request and answer over one
// connected UDP socket, at most a window of requests outstanding, every
// answer checked.  Two kinds of request:
//
//   dns        one fixed question ("www.example.test", A) with a new id each
//              time; an answer must carry that id, the answer bit, no error
//              and at least one answer record
//   datagram   60 bytes, the id in the first two; the answer must be the
//              same 60 bytes (an echo service)
//
// A request unanswered for a second counts as lost (everything then
// outstanding is written off); a run ends after 30 seconds at most.  Runs
// in the caller's process (a child inside a namespace, as the benchmarks
// use it): the figures go to a record the caller shares with its parent.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

enum class udp_load_kind { dns, datagram };

struct udp_load_result {
  double seconds;
  long answered;
  long lost;
  long wrong;
};

namespace udp_load_detail {

inline std::vector<uint8_t> request(udp_load_kind kind) {
  if (kind == udp_load_kind::datagram) {
    std::vector<uint8_t> d(60);
    for (size_t i = 2; i < d.size(); i++) d[i] = static_cast<uint8_t>('a' + i % 26);
    return d;
  }
  // Header (id filled per question, recursion desired, one question), then
  // www.example.test, type A, class IN.
  std::vector<uint8_t> q = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"www", "example", "test"}) {
    q.push_back(static_cast<uint8_t>(strlen(label)));
    q.insert(q.end(), label, label + strlen(label));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Whether an answer is good for its kind; its id in *id.
inline bool good_answer(udp_load_kind kind, const std::vector<uint8_t>& req, const uint8_t* a, ssize_t n,
                        uint16_t* id) {
  if (n < 12) return false;
  *id = static_cast<uint16_t>((a[0] << 8) | a[1]);
  if (kind == udp_load_kind::datagram)
    return static_cast<size_t>(n) == req.size() && memcmp(a + 2, req.data() + 2, req.size() - 2) == 0;
  const bool response = (a[2] & 0x80) != 0;
  const int rcode = a[3] & 0x0F;
  const int answers = (a[6] << 8) | a[7];
  return response && rcode == 0 && answers >= 1;
}

}  // namespace udp_load_detail

// count requests of the kind to address:port, at most window outstanding;
// the figures in *out.  Non-zero when the socket calls failed.
inline int udp_load(const char* address, uint16_t port, udp_load_kind kind, int window, long count,
                    udp_load_result* out) {
  using steady = std::chrono::steady_clock;
  *out = udp_load_result{};
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
  std::vector<uint8_t> req = udp_load_detail::request(kind);
  std::vector<char> outstanding(65536, 0);
  long sent = 0, done = 0;
  uint8_t buf[1500];
  const auto start = steady::now();
  const auto limit = start + std::chrono::seconds(30);
  while (done < count && steady::now() < limit) {
    while (sent < count && sent - done < window) {
      const auto id = static_cast<uint16_t>(sent);
      req[0] = static_cast<uint8_t>(id >> 8);
      req[1] = static_cast<uint8_t>(id);
      if (send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return 1;
      }
      outstanding[id] = 1;
      sent++;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) {
      // Nothing for a second: what is outstanding is lost.
      for (long i = done; i < sent; i++) {
        if (outstanding[static_cast<uint16_t>(i)]) out->lost++;
        outstanding[static_cast<uint16_t>(i)] = 0;
      }
      done = sent;
      continue;
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    uint16_t id = 0;
    if (!udp_load_detail::good_answer(kind, req, buf, n, &id) || !outstanding[id]) {
      out->wrong++;
      continue;
    }
    outstanding[id] = 0;
    out->answered++;
    done++;
  }
  out->seconds = std::chrono::duration<double>(steady::now() - start).count();
  close(fd);
  return 0;
}

// A benchmark case's rounds: round() runs the generator once in a child
// (its exit status; its figures in *result), and each round counts for the
// time the generator measured.  The counters: the rate of answers (named
// rate, "queries/s" say), the lost and the wrong ones; more than 1% of the
// requests (named what) lost fails the case.
inline void udp_load_rounds(benchmark::State& state, const std::function<int()>& round,
                            const udp_load_result* result, const char* rate, const char* what) {
  long answered = 0, lost = 0, wrong = 0;
  double seconds = 0;
  for (auto _ : state) {
    if (round() != 0) {
      state.SkipWithError("the client failed");
      break;
    }
    state.SetIterationTime(result->seconds);
    seconds += result->seconds;
    answered += result->answered;
    lost += result->lost;
    wrong += result->wrong;
  }
  state.counters[rate] = seconds > 0 ? static_cast<double>(answered) / seconds : 0;
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["wrong"] = static_cast<double>(wrong);
  if (lost > answered / 100)
    state.SkipWithError(("more than 1% of the " + std::string(what) + " lost").c_str());
}
