// Statistics records and the control server's LIST, each beside a baseline
// measured in the same run:
//   cycle/*  one conversation's record: alloc, strings set, start,
//            publish, end, free, from 8 threads at once (one statistics
//            lock); "stats_line" ends with the 121 line (built in full and
//            handed to the record engine, whose priority mask drops it, so
//            that delivery to a log daemon is not measured), "stats_noline"
//            without; the baseline is malloc and free of the same size.
//   list/*   LIST of 50,000 live connections over the control port, against
//            writing the same bytes over a loopback TCP connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "runtime/ctl/csvr.h"
#include "runtime/start/start.h"
#include "runtime/stats/stats.h"
#include "runtime/stats/stats_shared.h"

namespace {

// --- record cycles --------------------------------------------------------

void one_cycle(int log) {
  STATS_INFO* rec = stats_alloc();
  stats_set_string(rec, STATS_PROTOCOL, "dns");
  stats_set_string(rec, STATS_USER, "alice");
  rec->client.sin_family = AF_INET;
  rec->client.sin_addr.s_addr = htonl(0xC0000201u);
  rec->client.sin_port = htons(1234);
  rec->dest = rec->client;
  stats_start(rec);
  stats_count(rec, 512, 1024);
  stats_set_string(rec, STATS_MESSAGE, "Idle timeout");
  stats_publish(rec);
  stats_end(rec, log);
  stats_free(rec);
}

void cycle_stats_line(benchmark::State& state) {
  for (auto _ : state) one_cycle(1);
  state.SetItemsProcessed(state.iterations());
}

void cycle_stats_noline(benchmark::State& state) {
  for (auto _ : state) one_cycle(0);
  state.SetItemsProcessed(state.iterations());
}

void cycle_malloc(benchmark::State& state) {
  for (auto _ : state) {
    void* p = malloc(sizeof(STATS_INFO) + sizeof(stats_side));
    benchmark::DoNotOptimize(p);
    free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// --- LIST -----------------------------------------------------------------

constexpr int kLive = 50000;

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until "\r\n" ends the data; the byte count, or -1.
long read_reply(int fd, std::vector<char>& buf) {
  size_t got = 0;
  for (;;) {
    if (got == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
    if (got >= 2 && buf[got - 2] == '\r' && buf[got - 1] == '\n') return static_cast<long>(got);
  }
}

std::vector<std::unique_ptr<CSVR_INFO>>& live_blocks() {
  static auto* v = new std::vector<std::unique_ptr<CSVR_INFO>>;
  if (v->empty()) {
    for (int i = 0; i < kLive; ++i) {
      v->push_back(std::make_unique<CSVR_INFO>());
      csvr_register(v->back().get());
    }
  }
  return *v;
}

std::string list_bytes() {
  std::vector<char> text(kLive * 12 + 1);
  csvr_list_text(text.data(), text.size());
  return std::string(text.data()) + "\r\n";
}

void list_csvr(benchmark::State& state) {
  live_blocks();
  const int fd = connect_loopback(csvr_port());
  if (fd < 0) {
    state.SkipWithError("no control port");
    return;
  }
  std::vector<char> buf(1 << 20);
  long bytes = 0;
  for (auto _ : state) {
    if (send(fd, "LIST\r\n", 6, MSG_NOSIGNAL) != 6 || (bytes = read_reply(fd, buf)) < 0) {
      state.SkipWithError("LIST failed (is the listener serving?)");
      break;
    }
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * bytes);
}

// The same bytes written by a plain thread over a loopback TCP connection,
// one request line each way as LIST has.
void list_socket(benchmark::State& state) {
  live_blocks();
  const std::string reply = list_bytes();
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 1);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([&] {
    const int c = accept(lfd, nullptr, nullptr);
    char req[64];
    while (recv(c, req, sizeof req, 0) > 0) {
      size_t off = 0;
      while (off < reply.size()) {
        const ssize_t n = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    close(c);
  });
  const int fd = connect_loopback(ntohs(a.sin_port));
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    if (send(fd, "LIST\r\n", 6, MSG_NOSIGNAL) != 6 || read_reply(fd, buf) < 0) {
      state.SkipWithError("socket failed");
      break;
    }
  }
  close(fd);
  server.join();
  close(lfd);
  state.SetBytesProcessed(state.iterations() * static_cast<long>(reply.size()));
}

void setup_config() {
  char tmpl[] = "/tmp/morva-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return;
  const std::string log = std::string(dir) + "/log";
  mkdir(log.c_str(), 0700);
  setenv("MORVACONFIGDIR", dir, 1);
  setenv("MORVALOGDIR", log.c_str(), 1);
  if (FILE* f = fopen((std::string(dir) + "/config.cf").c_str(), "w")) {
    fputs("statsd=0\n", f);
    fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  setup_config();
  setlogmask(LOG_UPTO(LOG_NOTICE));
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("cycle/stats_line", cycle_stats_line)->Threads(1)->Threads(8)->UseRealTime();
  benchmark::RegisterBenchmark("cycle/stats_noline", cycle_stats_noline)
      ->Threads(1)
      ->Threads(8)
      ->UseRealTime();
  benchmark::RegisterBenchmark("cycle/malloc", cycle_malloc)->Threads(1)->Threads(8)->UseRealTime();
  benchmark::RegisterBenchmark("list/csvr", list_csvr)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("list/socket", list_socket)->Unit(benchmark::kMicrosecond)->UseRealTime();
  RatioReporter reporter({{"cycle/stats_line", "cycle/malloc"},
                          {"cycle/stats_noline", "cycle/malloc"},
                          {"list/csvr", "list/socket"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
