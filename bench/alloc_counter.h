// Counts every malloc, calloc and realloc of the process, for benchmarks
// whose path must not allocate: the functions below take the C library's
// place.  Include it in one file of a benchmark program only.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void __libc_free(void* ptr);
}

inline std::atomic<long> bench_allocations{0};

extern "C" void* malloc(size_t size) {
  bench_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  bench_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* ptr, size_t size) {
  bench_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(ptr, size);
}
extern "C" void free(void* ptr) { __libc_free(ptr); }

// Puts the allocations per iteration made since before in the counter
// "allocs_per_datagram" and fails the case when there were any: the path
// measured must not allocate.
inline void bench_forbid_allocations(benchmark::State& state, long before) {
  const long made = bench_allocations.load() - before;
  state.counters["allocs_per_datagram"] =
      benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
  if (made != 0) state.SkipWithError("the per-datagram path allocated");
}
