// Speed of the system's own MD5 and DES against libcrypto's in the same run,
// and the cost of a random word with one and with eight threads against
// libcrypto's RAND_bytes.  The last lines print the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "auth/accel.h"
#include "auth/des.h"
#include "auth/md5.h"
#include "auth/ossl_des.h"
#include "auth/random.h"
#include "runtime/start/start.h"
// After auth/ossl_des.h, which must be the first OpenSSL header.
#include <openssl/rand.h>

namespace {

// Each iteration makes a whole digest from a fresh context, so setup and padding are timed too.
// They weigh most on short input: 64 bytes fill one MD5 block and the padding adds a second, while
// 65536 bytes take 1024 blocks plus one.
void BM_md5_ours(benchmark::State& state) {
  std::vector<uint8_t> data(size_t(state.range(0)), 0x5a);
  uint8_t digest[16];
  for (auto _ : state) {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data.data(), uint32_t(data.size()));
    md5_final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_md5_ours)->Arg(64)->Arg(65536);

// Uses the same fill byte, sizes and sequence of calls as BM_md5_ours, so the two times can be
// divided directly.
void BM_md5_libcrypto(benchmark::State& state) {
  std::vector<uint8_t> data(size_t(state.range(0)), 0x5a);
  uint8_t digest[16];
  for (auto _ : state) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, data.data(), data.size());
    MD5_Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_md5_libcrypto)->Arg(64)->Arg(65536);

// The key schedule is built before the loop, so only the block operation is timed. Each result is
// the next input, which makes every iteration wait for the one before it.
void BM_des_ours(benchmark::State& state) {
  const uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  des_key_schedule ks;
  des_key_setup(key, &ks);
  uint8_t block[8] = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
  for (auto _ : state) {
    des_block_crypt(block, block, &ks);
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_des_ours);

// Starts from the same key and block as BM_des_ours and also works in place. The unchecked call
// sets the key without testing its parity or whether it is weak.
void BM_des_libcrypto(benchmark::State& state) {
  DES_cblock key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  DES_key_schedule ks;
  DES_set_key_unchecked(&key, &ks);
  DES_cblock block = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
  for (auto _ : state) {
    DES_ecb_encrypt(&block, &block, &ks, DES_ENCRYPT);
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_des_libcrypto);

void BM_random_word(benchmark::State& state) {
  // One thread does the setup for all. The others wait at the start of the timed loop until every
  // thread has reached it, so none is timed before the first draw is done.
  if (state.thread_index() == 0) {
    accel_set_device_path("/nonexistent/cspci0");
    random_word(1023, 1);  // seeded before timing
  }
  for (auto _ : state) benchmark::DoNotOptimize(random_word(1023, 1));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_random_word)->Threads(1)->Threads(8)->UseRealTime();

// Asks for four bytes per call, so the cost of a call is not spread over a larger buffer. Each
// thread writes to its own w.
void BM_rand_bytes_libcrypto(benchmark::State& state) {
  uint32_t w;
  for (auto _ : state) {
    RAND_bytes(reinterpret_cast<unsigned char*>(&w), sizeof w);
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_rand_bytes_libcrypto)->Threads(1)->Threads(8)->UseRealTime();

// Keeps each run's time per iteration (ns) by name, for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Errored runs and runs without iterations are left out, so get later reports 0 for them. The
  // adjusted time is in the run's own unit and is scaled back to nanoseconds: 2.5 in microseconds
  // is stored as 2500.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.iterations > 0)
        ns_[r.benchmark_name()] = r.GetAdjustedRealTime() * to_ns(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  // The library calls this once after the last run, when ns_ holds every time the lines below
  // need. The names must match the registrations exactly, including the "/real_time" that
  // UseRealTime adds.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios (ours / libcrypto speed; above 1 is faster):\n");
    ratio("MD5 at 64 B    ", "BM_md5_ours/64", "BM_md5_libcrypto/64");
    ratio("MD5 at 64 KiB  ", "BM_md5_ours/65536", "BM_md5_libcrypto/65536");
    ratio("DES blocks     ", "BM_des_ours", "BM_des_libcrypto");
    // Unlike the ratio lines, this one is printed even when runs were filtered out; their figures
    // then show as 0.0.
    std::printf(
        "random_word ns per word: 1 thread %.1f, 8 threads %.1f (RAND_bytes of 4 bytes: %.1f, %.1f)\n",
        get("BM_random_word/real_time/threads:1"), get("BM_random_word/real_time/threads:8"),
        get("BM_rand_bytes_libcrypto/real_time/threads:1"),
        get("BM_rand_bytes_libcrypto/real_time/threads:8"));
  }

 private:
  static double to_ns(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond:
        return 1;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      default:
        return 1e9;
    }
  }
  // Looks up with find because operator[] would insert missing names and can't be used in a const
  // method. The 0 returned for a missing name stands for "no figure".
  double get(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }
  // The stored figures are times, so theirs is divided by ours to give a speed ratio: 50 ns
  // against 100 ns prints 2.00. The line is dropped when either time is missing.
  void ratio(const char* label, const std::string& ours, const std::string& theirs) const {
    const double a = get(ours), b = get(theirs);
    if (a > 0 && b > 0) std::printf("%s %.2f\n", label, b / a);
  }
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Finalize prints the ratios inside this call, so main has nothing left to print afterwards.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
