// The per-datagram work of the packet driver's output and the UDP check, in
// nanoseconds, against a plain memcpy of the same datagram measured in the
// same run, with the heap allocations per datagram counted by a malloc
// interposed for the whole process (the path must make none).
//
//   rewrite_write  addresses, ports and TOS rewritten with incremental
//                  checksum updates, the header built into the headroom and
//                  the record written (to an in-memory driver that copies
//                  it, as the kernel would)
//   validate       the arrival check with its full UDP checksum
//   memcpy         the datagram copied once
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/median_reporter.h"
#include "dgram/driver.h"
#include "dgram/packet.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "dgram/udp.h"
#include "runtime/net/ipcksum.h"
#include "runtime/start/start.h"

namespace {

const int kSizes[] = {64, 512, 1472};

// The in-memory driver: a write is one copy of the record.
alignas(64) uint8_t sink[65600];
ssize_t sink_write(int, const void* buf, size_t size) {
  memcpy(sink, buf, size);
  benchmark::ClobberMemory();
  return static_cast<ssize_t>(size);
}

void put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A UDP datagram of size bytes (IP header included) with right checksums,
// placed as the decoder leaves it: 44 bytes of headroom.
dgram_packet* datagram(int size) {
  dgram_packet* p = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
  p->data = p->buffer + DGRAM_HEADER_ROOM;
  p->length = size;
  uint8_t* d = p->data;
  memset(d, 0, static_cast<size_t>(size));
  for (int i = 28; i < size; i++) d[i] = static_cast<uint8_t>(i * 31 + 7);
  d[0] = 0x45;
  put16(d + 2, static_cast<unsigned>(size));
  d[8] = 64;
  d[9] = 17;
  const uint8_t addrs[8] = {192, 0, 2, 2, 198, 51, 100, 2};
  memcpy(d + 12, addrs, 8);
  const uint16_t ip = ip_checksum(d, 20);
  memcpy(d + 10, &ip, 2);
  put16(d + 20, 40000);
  put16(d + 22, 53);
  put16(d + 24, static_cast<unsigned>(size - 20));
  uint32_t src, dst;
  memcpy(&src, d + 12, 4);
  memcpy(&dst, d + 16, 4);
  const uint16_t udp = udp_checksum(src, dst, d + 20, static_cast<size_t>(size - 20));
  memcpy(d + 26, &udp, 2);
  dgram_meta* m = dgram_meta_of(p);
  m->transport_offset = 20;
  return p;
}

void steady(benchmark::internal::Benchmark* b) {
  for (int size : kSizes) b->Arg(size);
  b->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true);
}

void rewrite_write(benchmark::State& state) {
  const dgram_seams saved = dgram_seam;
  dgram_seam.driver.write = sink_write;
  driver_fd.store(3);
  dgram_packet* p = datagram(static_cast<int>(state.range(0)));
  dgram_meta* m = dgram_meta_of(p);
  // Two conversations' worth of send fields, alternated so that every
  // rewrite changes something.
  const uint32_t srcs[2] = {inet_addr("198.51.100.1"), inet_addr("192.0.2.1")};
  const uint32_t dsts[2] = {inet_addr("198.51.100.2"), inet_addr("192.0.2.2")};
  const uint16_t sports[2] = {htons(10001), htons(53)};
  const uint16_t dports[2] = {htons(53), htons(40000)};
  unsigned turn = 0;
  const long before = bench_allocations.load();
  for (auto _ : state) {
    m->send_src_addr = srcs[turn & 1];
    m->send_dst_addr = dsts[turn & 1];
    m->send_src_port = sports[turn & 1];
    m->send_dst_port = dports[turn & 1];
    m->tos_control = (turn & 1) ? 0 : 0x0408;
    turn++;
    dgram_packet* q = p;
    if (packet_write(&q) < 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  bench_forbid_allocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  dgram_packet_free(p);
  driver_fd.store(-1);
  dgram_seam = saved;
}
BENCHMARK(rewrite_write)->Apply(steady);

void validate(benchmark::State& state) {
  dgram_packet* p = datagram(static_cast<int>(state.range(0)));
  const long before = bench_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p->data);
    if (udp_validate(p) != 1) {
      state.SkipWithError("refused");
      break;
    }
  }
  bench_forbid_allocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  dgram_packet_free(p);
}
BENCHMARK(validate)->Apply(steady);

void copy(benchmark::State& state) {
  dgram_packet* p = datagram(static_cast<int>(state.range(0)));
  const auto n = static_cast<size_t>(p->length);
  const long before = bench_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p->data);
    memcpy(sink, p->data, n);
    benchmark::ClobberMemory();
  }
  bench_forbid_allocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  dgram_packet_free(p);
}
BENCHMARK(copy)->Name("memcpy")->Apply(steady);

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  // The UDP check as a program runs it by default: checksums verified.
  dgram_options.enable_checksum = 1;
  dgram_options.class_broadcasts_are_broadcasts = 1;
  benchmark::Initialize(&argc, argv);
  median_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n%-6s %10s %16s %10s %16s %10s %8s\n", "bytes", "memcpy ns", "rewrite+write ns", "ratio",
         "validate ns", "ratio", "allocs");
  for (int size : kSizes) {
    const std::string arg = "/" + std::to_string(size);
    const double base = reporter.time["memcpy" + arg];
    const double rw = reporter.time["rewrite_write" + arg];
    const double va = reporter.time["validate" + arg];
    if (base <= 0 || rw <= 0 || va <= 0) continue;
    const double allocs = reporter.allocs["rewrite_write" + arg] + reporter.allocs["validate" + arg];
    printf("%-6d %10.1f %16.1f %10.2f %16.1f %10.2f %8.0f\n", size, base, rw, rw / base, va, va / base,
           allocs);
  }
  benchmark::Shutdown();
  return 0;
}
