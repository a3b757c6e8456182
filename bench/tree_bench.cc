// The system's two tree containers against baselines measured in the same
// run: red-black tree searches (the dispatch trees' per-datagram lookup) and
// insert/delete churn against std::set, and the radix tree's most specific
// match (the NAT lookup per new connection) against a linear scan.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <unordered_set>
#include <vector>

#include "bench/ratio_reporter.h"
#include "runtime/container/radix.h"
#include "runtime/container/rbtree.h"
#include "runtime/start/start.h"

namespace {

int compare_u32(const void* node_element, const void* key) {
  const uint32_t a = *static_cast<const uint32_t*>(node_element);
  const uint32_t b = *static_cast<const uint32_t*>(key);
  // The two comparisons yield -1, 0 or 1. Subtracting instead would wrap: for a = 1 and b =
  // 4000000000 the unsigned difference is 294967297, which would order 1 after 4000000000.
  return (a > b) - (a < b);
}

// Must stay a power of two, because the lookups wrap their index with & (kProbes - 1): index 16384
// & 16383 is 0 again.
constexpr size_t kProbes = 1 << 14;  // lookup keys, cycled through

// One population of distinct random values held both ways.
struct population {
  std::vector<uint32_t> values;  // storage of the tree's elements
  std::vector<uint32_t> probes;  // present values in random order
  std::vector<uint32_t> absent;  // values not in the population
  rbtree* tree = nullptr;
  std::set<uint32_t> set;
  pthread_mutex_t set_lock = PTHREAD_MUTEX_INITIALIZER;

  // Seeding with the size gives the same values for the same n on every run. One seen set serves
  // both loops, so values and absent hold no duplicates and share no value, which the churn loops
  // rely on when they swap between them.
  explicit population(size_t n) {
    std::mt19937 rng(static_cast<unsigned>(n));
    std::unordered_set<uint32_t> seen;
    while (values.size() < n) {
      const uint32_t v = rng();
      if (seen.insert(v).second) values.push_back(v);
    }
    while (absent.size() < n) {
      const uint32_t v = rng();
      if (seen.insert(v).second) absent.push_back(v);
    }
    tree = rbtree_create();
    // The tree is given the addresses of the vector's elements, so this loop runs only once values
    // is full; a later push_back could move the elements and leave the tree with dangling
    // pointers.
    for (uint32_t& v : values) {
      rbtree_insert(&v, &tree, compare_u32);
      set.insert(v);
    }
    // Keys are drawn with repetition from values alone, so the find benchmarks measure hits and no
    // misses.
    for (size_t i = 0; i < kProbes; ++i) probes.push_back(values[rng() % n]);
  }
};

population* small_population;
population* large_population;

// Any argument other than 1000 selects the large population.
population& population_of(const benchmark::State& state) {
  return state.range(0) == 1000 ? *small_population : *large_population;
}

void find_rbtree(benchmark::State& state) {
  population& p = population_of(state);
  // Each thread starts 997 keys after the previous one (thread 3 at 2991), so that threads sharing
  // a population do not walk the same keys in step.
  size_t i = state.thread_index() * 997;
  for (auto _ : state) {
    rbtree_node* n = rbtree_find(&p.probes[i++ & (kProbes - 1)], &p.tree, compare_u32);
    benchmark::DoNotOptimize(n);
  }
}

void find_std_set(benchmark::State& state) {
  population& p = population_of(state);
  size_t i = state.thread_index() * 997;
  for (auto _ : state) {
    auto it = p.set.find(p.probes[i++ & (kProbes - 1)]);
    benchmark::DoNotOptimize(it);
  }
}

// std::set under one bare pthread mutex: the share of the tree's own lock.
void find_std_set_locked(benchmark::State& state) {
  population& p = population_of(state);
  size_t i = state.thread_index() * 997;
  for (auto _ : state) {
    pthread_mutex_lock(&p.set_lock);
    auto it = p.set.find(p.probes[i++ & (kProbes - 1)]);
    benchmark::DoNotOptimize(it);
    pthread_mutex_unlock(&p.set_lock);
  }
}

// One deletion and one insertion per operation in a tree that keeps its size.
void churn_rbtree(benchmark::State& state) {
  // A private population, since the loop alters it; building it stays outside the timed loop.
  population p(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % p.values.size();
    // The deletion has to precede the swap, because the tree refers to this very slot and changing
    // a linked element would break its order. With values[0] = 5 and absent[0] = 9, the first pass
    // replaces 5 by 9 and the next pass over slot 0 brings 5 back.
    rbtree_delete(&p.values[k], &p.tree, compare_u32);
    std::swap(p.values[k], p.absent[k]);
    rbtree_insert(&p.values[k], &p.tree, compare_u32);
  }
  rbtree_destroy(&p.tree, nullptr);
}

void churn_std_set(benchmark::State& state) {
  population p(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % p.values.size();
    p.set.erase(p.values[k]);
    std::swap(p.values[k], p.absent[k]);
    p.set.insert(p.values[k]);
  }
  // The constructor fills the rbtree for this baseline too, and population has no destructor to
  // release it.
  rbtree_destroy(&p.tree, nullptr);
}

// ---- Radix tree ----------------------------------------------------------------

struct prefix {
  uint32_t key;  // host order, bits outside the mask zero
  uint32_t mask;
  int bits;
};

// Zero is handled apart because shifting a 32-bit value by 32 is undefined; 24 bits give
// 0xffffff00.
uint32_t mask_bits(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

// 1,000 prefixes of /8 to /32 clustered under a few /8s, a default entry,
// and lookup keys of which most fall inside some prefix.
struct prefix_table {
  std::vector<prefix> prefixes;
  std::vector<uint32_t> probes;  // network order
  radix_tree* tree = nullptr;

  prefix_table() {
    std::mt19937 rng(1000);
    radix_tree_create(&tree, 4);
    // The default entry counts as one of the 1,000 and matches every key, so no probe goes
    // unmatched.
    add({0, 0, 0});
    while (prefixes.size() < 1000) {
      // rng() % 25 is 0 to 24, hence lengths 8 to 32; the first octet below runs from 10 to 17.
      const int bits = 8 + rng() % 25;
      const uint32_t base = (10u + rng() % 8) << 24 | (rng() & 0x00ffffffu);
      const prefix p{base & mask_bits(bits), mask_bits(bits), bits};
      if (radix_tree_lookup_exact(tree, net(p.key).data(), net(p.mask).data())) continue;
      add(p);
    }
    for (size_t i = 0; i < kProbes; ++i) {
      const prefix& p = prefixes[rng() % prefixes.size()];
      const uint32_t k = rng() % 8 ? p.key | (rng() & ~p.mask) : rng();
      probes.push_back(htonl(k));
    }
  }

  static std::array<uint8_t, 4> net(uint32_t v) {
    std::array<uint8_t, 4> b;
    const uint32_t n = htonl(v);
    memcpy(b.data(), &n, 4);
    return b;
  }

  void add(const prefix& p) {
    // The arrays from net() are temporaries that last until the end of this statement, so their
    // pointers serve only for the call.
    radix_node* leaf = radix_tree_insert(tree, net(p.key).data(), net(p.mask).data());
    prefixes.push_back(p);
    // The position is stored counting from one, so the default entry carries 1 and no leaf's data
    // is null.
    leaf->data = reinterpret_cast<void*>(static_cast<uintptr_t>(prefixes.size()));
  }
};

prefix_table* prefixes;

void match_radix(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    radix_node* node;
    void* chain;
    void* best =
        radix_tree_match_first(prefixes->tree, &prefixes->probes[i++ & (kProbes - 1)], &node, &chain);
    benchmark::DoNotOptimize(best);
  }
}

void match_linear(benchmark::State& state) {
  size_t i = 0;
  const std::vector<prefix>& table = prefixes->prefixes;
  for (auto _ : state) {
    const uint32_t k = ntohl(prefixes->probes[i++ & (kProbes - 1)]);
    const prefix* best = nullptr;
    // The table is not sorted by length, so the scan cannot stop at the first hit: a /8 found
    // early must still give way to a /24 further on.
    for (const prefix& p : table)
      if ((k & p.mask) == p.key && (!best || p.bits > best->bits)) best = &p;
    benchmark::DoNotOptimize(best);
  }
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  benchmark::Initialize(&argc, argv);
  // Built once before the benchmarks run, so setup is not timed and the find variants search
  // identical data.
  small_population = new population(1000);
  large_population = new population(100000);
  prefixes = new prefix_table;

  using bench_fn = void (*)(benchmark::State&);
  const std::pair<const char*, bench_fn> finds[] = {{"find/rbtree", find_rbtree},
                                                    {"find/std_set", find_std_set},
                                                    {"find/std_set_locked", find_std_set_locked}};
  for (const auto& [name, fn] : finds)
    benchmark::RegisterBenchmark(name, fn)->Arg(1000)->Arg(100000)->Threads(1)->Threads(4)->UseRealTime();
  benchmark::RegisterBenchmark("churn/rbtree", churn_rbtree)->Arg(10000);
  benchmark::RegisterBenchmark("churn/std_set", churn_std_set)->Arg(10000);
  // Neither match function reads this argument; it only records the table size in the benchmark's
  // name.
  benchmark::RegisterBenchmark("match/radix", match_radix)->Arg(1000);
  benchmark::RegisterBenchmark("match/linear", match_linear)->Arg(1000);

  RatioReporter reporter({{"find/rbtree", "find/std_set"},
                          {"find/rbtree", "find/std_set_locked"},
                          {"churn/rbtree", "churn/std_set"},
                          {"match/radix", "match/linear"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
