// Address transforms and NAT choices, each against a baseline measured in
// the same run:
// - source-class lookups in a table of 64 interface records of 16 entries
//   each, at 1 and 8 threads, against a lock-free linear scan of the same
//   entries in one plain array;
// - NAT choices among 1,000 static pools (one mapping each, by
//   destination), against a linear scan of the same mappings.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "policy/natmap.h"
#include "policy/natpool.h"
#include "policy/transform.h"
#include "runtime/log/morvalog.h"
#include "runtime/start/start.h"

namespace {

// Builds each set of rules twice in one loop, as configuration text for the library to load and as
// a plain array for the baseline to scan, so both sides search the same data in the same order.
// The set-up functions also draw the probe addresses beforehand, which keeps random number
// generation out of the timed loops. The benchmark threads only read these shared arrays, so they
// need no lock.
constexpr int kRecords = 64;
// Record and entry numbers each become one address octet, so neither count may pass 256; 64
// records of 16 give 1,024 flat entries.
constexpr int kEntries = 16;
constexpr int kPools = 1000;
// A power of two, so the wrap-around i % kProbes in the timed loops is a cheap mask.
constexpr size_t kProbes = 1 << 12;

std::string dir;

void write(const std::string& name, const std::string& text) {
  FILE* f = fopen((dir + "/" + name).c_str(), "w");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

uint32_t net(uint32_t host_order) { return htonl(host_order); }

// Record r is interface 10.255.r.1; its entry e covers 10.r.e.0/24 with the
// client class.
struct flat_entry {
  // Kept in network order, to compare directly with a probe; low and high are in host order,
  // because range tests need numeric order.
  uint32_t interface_address;
  uint32_t low, high;
  uint8_t cls;
};
std::vector<flat_entry> flat;

// Both addresses are in network order, as the sockaddr in tr_endpoint wants them.
struct call {
  uint32_t interface_address;
  uint32_t address;
};
std::vector<call> calls;

void setup_transforms() {
  std::string text;
  for (int r = 0; r < kRecords; r++) {
    text += "10.255." + std::to_string(r) + ".1:";
    for (int e = 0; e < kEntries; e++) {
      const std::string base = "10." + std::to_string(r) + "." + std::to_string(e) + ".0";
      // "&8" leaves the low 8 bits free, which the flat entry expresses as low | 255.
      text += " " + base + "&8 client";
      flat.push_back({net((10u << 24) | (255u << 16) | (uint32_t(r) << 8) | 1),
                      (10u << 24) | (uint32_t(r) << 16) | (uint32_t(e) << 8),
                      (10u << 24) | (uint32_t(r) << 16) | (uint32_t(e) << 8) | 255, TR_CLASS_CLIENT});
    }
    text += "\n";
  }
  write("interfaces.cf", text);
  write("addrmap.cf", "");
  write("config.cf", "reverse_lookup=0\n");
  // Must follow the three writes, since it loads what they put in the directory.
  tr_reload_config();
  // The fixed seed gives every run the same probes. Each one falls inside an existing entry, so
  // the scan ends at a match, on average about halfway through the array.
  std::mt19937 rng(64);
  for (size_t i = 0; i < kProbes; i++) {
    const uint32_t r = rng() % kRecords, e = rng() % kEntries;
    calls.push_back({net((10u << 24) | (255u << 16) | (r << 8) | 1),
                     net((10u << 24) | (r << 16) | (e << 8) | (rng() & 0xff))});
  }
}

void BM_transform_lookup(benchmark::State& state) {
  // Threads start 997 probes apart, so they don't ask for the same addresses in step: thread 1
  // begins at probe 997, thread 7 at 6979 % 4096 = 2883.
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  tr_endpoint e{};
  e.address.sin_family = AF_INET;
  for (auto _ : state) {
    const call& c = calls[i++ % kProbes];
    e.interface_address = c.interface_address;
    e.address.sin_addr.s_addr = c.address;
    benchmark::DoNotOptimize(tr_find_transform(&e, 17, TR_SIDE_SOURCE, tr_class_table()));
  }
}
BENCHMARK(BM_transform_lookup)->Threads(1)->Threads(8)->UseRealTime();

void BM_linear_scan(benchmark::State& state) {
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    const call& c = calls[i++ % kProbes];
    const uint32_t a = ntohl(c.address);
    const flat_entry* found = nullptr;
    for (const flat_entry& f : flat) {
      // A probe for record 2, entry 3 matches at index 2 * 16 + 3 = 35, after 35 entries have been
      // rejected.
      if (f.interface_address == c.interface_address && (f.cls & TR_CLASS_CLIENT) && a >= f.low &&
          a <= f.high) {
        found = &f;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_linear_scan)->Threads(1)->Threads(8)->UseRealTime();

// Mapping m sends destinations of 100.(64 + m/256).(m%256).0/24 from the
// clients 10.0.0.0/24 through its pool 172.(16 + m/256).(m%256).0/24.
struct flat_mapping {
  // All six are in host order, inclusive at both ends.
  uint32_t dst_low, dst_high, src_low, src_high, real_low, nat_low;
};
std::vector<flat_mapping> flat_mappings;
std::vector<uint32_t> destinations;

void setup_nat() {
  std::string text;
  for (int m = 0; m < kPools; m++) {
    // Carries into the second octet once the third is full: m = 300 gives 100.65.44 here and
    // 172.17.44 for the pool.
    const std::string d = "100." + std::to_string(64 + m / 256) + "." + std::to_string(m % 256);
    const std::string n = "172." + std::to_string(16 + m / 256) + "." + std::to_string(m % 256);
    text += "id=m" + std::to_string(m) + " pid=p" + std::to_string(m) + " real=10.0.0.0-10.0.0.255 nat=" + n +
            ".0-" + n + ".255 dst=" + d + ".0-" + d + ".255 action=nat end\n";
    const uint32_t dl = (100u << 24) | (uint32_t(64 + m / 256) << 16) | (uint32_t(m % 256) << 8);
    const uint32_t nl = (172u << 24) | (uint32_t(16 + m / 256) << 16) | (uint32_t(m % 256) << 8);
    flat_mappings.push_back({dl, dl | 255, 10u << 24, (10u << 24) | 255, 10u << 24, nl});
  }
  write("natpool.cf", text);
  nat_refresh();
  std::mt19937 rng(1000);
  // OR-ing in a random last octet works because the low 8 bits of dst_low are zero; each
  // destination therefore belongs to exactly one mapping.
  for (size_t i = 0; i < kProbes; i++)
    destinations.push_back(flat_mappings[rng() % kPools].dst_low | (rng() & 0xff));
}

void BM_nat_choose(benchmark::State& state) {
  size_t i = 0;
  nat_addr_info s{net((10u << 24) | 7), net((192u << 24) | (2u << 8) | 1), {}}, d{};
  for (auto _ : state) {
    d.address = net(destinations[i++ % kProbes]);
    nat_choice c;
    const char* name;
    benchmark::DoNotOptimize(nat_choose(&c, &name, &s, &d));
  }
}
BENCHMARK(BM_nat_choose)->UseRealTime();

void BM_nat_linear(benchmark::State& state) {
  size_t i = 0;
  // The same client as in BM_nat_choose, but in host order like the flat mappings.
  const uint32_t client = (10u << 24) | 7;
  for (auto _ : state) {
    const uint32_t to = destinations[i++ % kProbes];
    uint32_t nat = 0;
    for (const flat_mapping& m : flat_mappings) {
      if (to < m.dst_low || to > m.dst_high || client < m.src_low || client > m.src_high) continue;
      nat = m.nat_low + (client - m.real_low);
      break;
    }
    benchmark::DoNotOptimize(nat);
  }
}
BENCHMARK(BM_nat_linear)->UseRealTime();

void quiet(int, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  char tmpl[] = "/tmp/nat_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  dir = tmpl;
  // Both directories have to be set before the set-up functions, which write the files there and
  // then have them loaded.
  setenv("MORVACONFIGDIR", dir.c_str(), 1);
  setenv("MORVALOGDIR", dir.c_str(), 1);
  morvalog_set_tap(quiet);
  setup_transforms();
  setup_nat();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter({{"BM_transform_lookup", "BM_linear_scan"}, {"BM_nat_choose", "BM_nat_linear"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  nat_reset();
  tr_transform_reset();
  std::filesystem::remove_all(dir);
  return 0;
}
