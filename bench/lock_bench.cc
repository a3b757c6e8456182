// Lock and thread-queue costs, each beside a baseline measured in the same
// run: a bare pthread mutex for the locks, a bare condition-variable handoff
// and bare thread start-ups for the queue.  A table of ratios follows the
// usual output.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/container/thread_queue.h"
#include "runtime/start/start.h"
#include "runtime/thread/padlock.h"
#include "runtime/thread/thread.h"

namespace {

// Locks: every benchmark thread takes the same lock, so Threads(4) is the
// contended case.
pthread_mutex_t bare = PTHREAD_MUTEX_INITIALIZER;
rmutex rm{};
padlock unchecked{}, checked{};

void BM_lock_pthread_mutex(benchmark::State& state) {
  for (auto _ : state) {
    pthread_mutex_lock(&bare);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&bare);
  }
}

void BM_lock_rmutex(benchmark::State& state) {
  for (auto _ : state) {
    rmutex_lock(&rm);
    benchmark::ClobberMemory();
    rmutex_unlock(&rm);
  }
}

void BM_lock_padlock_unchecked(benchmark::State& state) {
  for (auto _ : state) {
    padlock_grab(&unchecked, __FILE__, __LINE__);
    benchmark::ClobberMemory();
    padlock_release(&unchecked, __FILE__, __LINE__);
  }
}

void BM_lock_padlock_checked(benchmark::State& state) {
  for (auto _ : state) {
    padlock_grab(&checked, __FILE__, __LINE__);
    benchmark::ClobberMemory();
    padlock_release(&checked, __FILE__, __LINE__);
  }
}

BENCHMARK(BM_lock_pthread_mutex)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_lock_rmutex)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_lock_padlock_unchecked)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_lock_padlock_checked)->Threads(1)->Threads(4)->UseRealTime();

// Queue round trip: one item handed to an idle worker, waited for until it
// has run.  Baseline: the same handoff over a bare mutex and condition
// variable to one waiting thread.
std::atomic<long> done_items{0};

struct bare_handoff {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  long posted = 0, taken = 0;
  bool stop = false;
};

void BM_handoff_bare_cond(benchmark::State& state) {
  bare_handoff h;
  std::thread consumer([&h] {
    pthread_mutex_lock(&h.mu);
    for (;;) {
      while (h.taken == h.posted && !h.stop) pthread_cond_wait(&h.cv, &h.mu);
      if (h.stop) break;
      ++h.taken;
      pthread_mutex_unlock(&h.mu);
      done_items.fetch_add(1, std::memory_order_release);
      pthread_mutex_lock(&h.mu);
    }
    pthread_mutex_unlock(&h.mu);
  });
  for (auto _ : state) {
    const long want = done_items.load() + 1;
    pthread_mutex_lock(&h.mu);
    ++h.posted;
    pthread_mutex_unlock(&h.mu);
    pthread_cond_signal(&h.cv);
    while (done_items.load(std::memory_order_acquire) < want) {
    }
  }
  pthread_mutex_lock(&h.mu);
  h.stop = true;
  pthread_mutex_unlock(&h.mu);
  pthread_cond_signal(&h.cv);
  consumer.join();
}

// Counts a finished item; an item that is a gate holds its worker until the
// gate opens.
void count_item(void* item) {
  if (item)
    while (!static_cast<std::atomic<bool>*>(item)->load()) std::this_thread::yield();
  done_items.fetch_add(1, std::memory_order_release);
}

// A queue with the given number of idle workers.  Queues live for the whole
// run: their idle workers never end.
thread_queue* warm_queue(int idle_limit, int workers) {
  auto* q = new thread_queue;
  thread_queue_init(q, count_item, idle_limit);
  // Every worker is busy at the gate when the next item comes, so each post
  // starts one.
  static std::atomic<bool> gate{false};
  gate.store(false);
  const long want = done_items.load() + workers;
  for (int i = 0; i < workers; ++i) thread_queue_post(q, &gate);
  gate.store(true);
  while (done_items.load() < want) std::this_thread::yield();
  while (thread_queue_idle_workers(q) < workers) {
  }
  return q;
}

void BM_handoff_thread_queue(benchmark::State& state) {
  static thread_queue* q = warm_queue(4, 2);
  for (auto _ : state) {
    const long want = done_items.load() + 1;
    thread_queue_post(q, nullptr);
    while (done_items.load(std::memory_order_acquire) < want) {
    }
  }
}

BENCHMARK(BM_handoff_bare_cond)->UseRealTime();
BENCHMARK(BM_handoff_thread_queue)->UseRealTime();

// Post cost alone, to a queue whose workers are idle.
void BM_post_thread_queue(benchmark::State& state) {
  static thread_queue* q = warm_queue(8, 4);
  for (auto _ : state) {
    thread_queue_post(q, nullptr);
    state.PauseTiming();
    while (thread_queue_idle_workers(q) < 4) {
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_post_thread_queue)->UseRealTime();

// Bursts of 64 items until all have run.  Baseline: 64 bare threads started
// and joined.  Cold: a queue that keeps no idle worker, so every burst
// starts its threads; warm: 64 idle workers wait.
constexpr int kBurst = 64;

void BM_burst_bare_threads(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<pthread_t> tids(kBurst);
    for (auto& t : tids)
      pthread_create(
          &t, nullptr,
          [](void*) -> void* {
            count_item(nullptr);
            return nullptr;
          },
          nullptr);
    for (auto& t : tids) pthread_join(t, nullptr);
  }
}

void run_burst(benchmark::State& state, thread_queue* q) {
  for (auto _ : state) {
    const long want = done_items.load() + kBurst;
    for (int i = 0; i < kBurst; ++i) thread_queue_post(q, nullptr);
    while (done_items.load(std::memory_order_acquire) < want) std::this_thread::yield();
  }
}

void BM_burst_thread_queue_cold(benchmark::State& state) {
  static thread_queue* q = warm_queue(1, 0);
  run_burst(state, q);
}

void BM_burst_thread_queue_warm(benchmark::State& state) {
  static thread_queue* q = warm_queue(kBurst + 1, kBurst);
  run_burst(state, q);
}

BENCHMARK(BM_burst_bare_threads)->UseRealTime();
BENCHMARK(BM_burst_thread_queue_cold)->UseRealTime();
BENCHMARK(BM_burst_thread_queue_warm)->UseRealTime();

// Prints the usual table, then each figure as a ratio to its baseline.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // A single run, or the median of repetitions when there are several.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration && r.repetitions <= 1)
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
      else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios to the baseline of the same run:\n");
    for (const char* t : {"threads:1", "threads:4"}) {
      const std::string sfx = std::string("/real_time/") + t;
      for (const char* name : {"rmutex", "padlock_unchecked", "padlock_checked"})
        ratio(std::string("BM_lock_") + name + sfx, "BM_lock_pthread_mutex" + sfx);
    }
    ratio("BM_handoff_thread_queue/real_time", "BM_handoff_bare_cond/real_time");
    ratio("BM_burst_thread_queue_cold/real_time", "BM_burst_bare_threads/real_time");
    ratio("BM_burst_thread_queue_warm/real_time", "BM_burst_bare_threads/real_time");
  }

 private:
  void ratio(const std::string& name, const std::string& base) {
    auto n = times_.find(name), b = times_.find(base);
    if (n == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("  %-48s %6.2f x %s\n", name.c_str(), n->second / b->second, base.c_str());
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  padlock_init(&unchecked, PADLOCK_CONNECTION, 0);
  padlock_init(&checked, PADLOCK_CONNECTION, 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
