// The cheapest round trip of a request line over a Unix stream socket: a
// socket pair whose far end a thread echoes byte for byte.  The baseline
// for round trips to the gateway control daemon over its kept channel.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <thread>

// Sends the request and reads its echo once per iteration.
inline void bench_echo_round_trips(benchmark::State& state, const char* request, size_t len) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = sv[1]] {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      if (write(fd, buf, static_cast<size_t>(n)) != n) return;
  });
  char buf[4096];
  for (auto _ : state) {
    if (write(sv[0], request, len) != static_cast<ssize_t>(len)) state.SkipWithError("write");
    size_t got = 0;
    while (got < len) {
      const ssize_t n = read(sv[0], buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
}
