// Thread queue: workers started per post, the idle limit, failed starts
// and failed appends, and a stress run from eight posters.
#include "runtime/container/thread_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread/thread_seam.h"
#include "tests/support/log_capture.h"

namespace {

// Holds workers until opened.
class gate {
 public:
  // A worker that arrives after open() passes at once, because the predicate is tested under mu_
  // before any waiting. open_ is not set back to false, so a gate serves one test and the fixture
  // holds a fresh one for the next.
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Workers read this without a lock, so it changes only while none is running: in SetUp() before
// the queue exists, in the stress test before init, and in TearDown() after the workers have been
// stopped. Null lets workers run straight through.
gate* worker_gate = nullptr;
std::atomic<int> started{0}, finished{0};
std::atomic<long> item_sum{0};

// The item is a small integer carried in the pointer and is not dereferenced. finished goes up
// last, so a test that sees finished at 20 also has twenty items in item_sum.
void gated_worker(void* item) {
  started.fetch_add(1);
  if (worker_gate) worker_gate->wait();
  item_sum.fetch_add(reinterpret_cast<intptr_t>(item));
  finished.fetch_add(1);
}

// Waits, within a generous bound, until cond holds under the queue's lock.
bool eventually(thread_queue* q, const std::function<bool(const thread_queue&)>& cond) {
  // Up to 20,000 passes with 1 ms of sleep in each, so at least 20 seconds before giving up. cond
  // sees pending and threads under one hold of the lock, so a condition on both is tested against
  // a single moment. The sleep is outside the lock to let the workers get on.
  for (int i = 0; i < 20000; ++i) {
    rmutex_lock(&q->mutex);
    const bool ok = cond(*q);
    rmutex_unlock(&q->mutex);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// One counter of the queue, read under its lock.
int locked(thread_queue* q, int thread_queue::*field) {
  rmutex_lock(&q->mutex);
  const int v = q->*field;
  rmutex_unlock(&q->mutex);
  return v;
}

// Lets every idle worker end, so that the queue can go out of scope.
void stop_workers(thread_queue* q) {
  // Call this with the gate open, since a held worker cannot end. The lowered limit makes a woken
  // worker without work end instead of waiting again. The loop signals once a millisecond until
  // the count is 0, so a signal that finds nobody waiting costs just another pass.
  rmutex_lock(&q->mutex);
  q->idle_limit = 0;
  rmutex_unlock(&q->mutex);
  for (int i = 0; i < 20000; ++i) {
    rmutex_lock(&q->mutex);
    const int left = q->threads;
    rmutex_unlock(&q->mutex);
    if (left == 0) break;
    rcond_signal(&q->cond);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(q->threads, 0);
  EXPECT_EQ(fifo_destroy(&q->fifo), FIFO_DONE);
}

// Counts thread starts through the creation seam.
std::atomic<int> spawns{0};
int counting_spawn(pthread_t* tid, const pthread_attr_t* attr, thread_start_fn start, void* arg) {
  spawns.fetch_add(1);
  return pthread_create(tid, attr, start, arg);
}
// Fails without starting anything and leaves spawns alone, so a test that swaps this in still
// counts real starts only.
int failing_spawn(pthread_t*, const pthread_attr_t*, thread_start_fn, void*) { return EAGAIN; }

struct queue_test : ::testing::Test {
  thread_queue q{};
  gate g;
  void SetUp() override {
    worker_gate = &g;
    started = finished = 0;
    item_sum = 0;
    spawns = 0;
    thread_seam_set_spawn(counting_spawn);
  }
  void TearDown() override {
    // The gate opens first because stop_workers() waits for threads that may be held at it. q.fifo
    // is null when init failed, and then there is nothing to stop. worker_gate is cleared after
    // that, while g still exists.
    g.open();
    thread_seam_set_spawn(nullptr);
    if (q.fifo) stop_workers(&q);
    worker_gate = nullptr;
  }
  void* item(intptr_t n) { return reinterpret_cast<void*>(n); }
};

// With the gate shut no worker is idle, so five posts need five threads, and items being run still
// count as pending. The sum is 1+2+3+4+5 = 15; three later items of 100 bring it to 315 while
// spawns stays at 5.
TEST_F(queue_test, EachPostToABusyQueueStartsAThread) {
  ASSERT_EQ(thread_queue_init(&q, gated_worker, 10), 0);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(thread_queue_post(&q, item(i)), THREAD_QUEUE_POSTED);
  EXPECT_EQ(spawns.load(), 5);
  EXPECT_EQ(locked(&q, &thread_queue::threads), 5);
  EXPECT_EQ(locked(&q, &thread_queue::pending), 5);
  g.open();
  ASSERT_TRUE(eventually(&q, [](const thread_queue& t) { return t.pending == 0; }));
  EXPECT_EQ(item_sum.load(), 15);
  EXPECT_EQ(locked(&q, &thread_queue::threads), 5);  // all five idle, within the limit

  // Idle workers take later posts without new threads.
  EXPECT_EQ(thread_queue_idle_workers(&q), 5);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(thread_queue_post(&q, item(100)), THREAD_QUEUE_POSTED);
  ASSERT_TRUE(eventually(&q, [](const thread_queue& t) { return t.pending == 0; }));
  EXPECT_EQ(spawns.load(), 5);
  EXPECT_EQ(item_sum.load(), 315);
}

TEST_F(queue_test, AfterABurstAtMostLimitMinusOneWait) {
  ASSERT_EQ(thread_queue_init(&q, gated_worker, 10), 0);
  EXPECT_EQ(q.idle_limit, 10);
  // The gate is still shut, so the limit of 10 does not hold back the starts: 20 posts give 20
  // threads. The limit tells only afterwards, when 9 of them stay.
  for (int i = 0; i < 20; ++i) thread_queue_post(&q, item(1));
  EXPECT_EQ(locked(&q, &thread_queue::threads), 20);
  g.open();
  ASSERT_TRUE(eventually(&q, [](const thread_queue& t) { return t.pending == 0 && t.threads == 9; }));
  EXPECT_EQ(finished.load(), 20);
}

TEST_F(queue_test, TheLimitGivenBoundsTheWaitingWorkers) {
  ASSERT_EQ(thread_queue_init(&q, gated_worker, 3), 0);
  EXPECT_EQ(q.idle_limit, 3);
  for (int i = 0; i < 6; ++i) thread_queue_post(&q, item(1));
  g.open();
  ASSERT_TRUE(eventually(&q, [](const thread_queue& t) { return t.pending == 0 && t.threads == 2; }));
}

TEST_F(queue_test, WithLimitOneEveryWorkerEndsWhenTheQueueIsEmpty) {
  ASSERT_EQ(thread_queue_init(&q, gated_worker, 1), 0);
  for (int i = 0; i < 4; ++i) thread_queue_post(&q, item(1));
  g.open();
  ASSERT_TRUE(eventually(&q, [](const thread_queue& t) { return t.pending == 0 && t.threads == 0; }));
  EXPECT_EQ(finished.load(), 4);
}

TEST_F(queue_test, AFailedStartLeavesTheItemQueuedForTheNextWorker) {
  ASSERT_EQ(thread_queue_init(&q, gated_worker, 10), 0);
  g.open();
  LogCapture cap;
  thread_seam_set_spawn(failing_spawn);
  EXPECT_EQ(thread_queue_post(&q, item(7)), THREAD_QUEUE_NO_NEW_THREAD);
  // No worker exists after the failed start, so these fields can be read without the queue's lock.
  EXPECT_EQ(q.threads, 0);
  EXPECT_EQ(q.pending, 1);
  EXPECT_EQ(fifo_count(q.fifo), 1);
  EXPECT_EQ(cap.texts(), std::vector<std::string>{std::string("401 Internal error: cannot create thread (") +
                                                  strerror(EAGAIN) + ")"});

  // The next post starts a worker, which runs both items.
  thread_seam_set_spawn(counting_spawn);
  EXPECT_EQ(thread_queue_post(&q, item(8)), THREAD_QUEUE_POSTED);
  ASSERT_TRUE(eventually(&q, [](const thread_queue& t) { return t.pending == 0; }));
  EXPECT_EQ(item_sum.load(), 15);
  // The failed attempt went through failing_spawn and was not counted. One worker ran both items:
  // 7 + 8 = 15.
  EXPECT_EQ(spawns.load(), 1);
}

void* no_memory(size_t) { return nullptr; }

TEST_F(queue_test, AFailedAppendIsNotQueuedAndChangesNothing) {
  ASSERT_EQ(thread_queue_init(&q, gated_worker, 10), 0);
  LogCapture cap;
  llist_seam_set_alloc(no_memory);
  const int rc = thread_queue_post(&q, item(1));
  // The allocator is put back before anything is checked, so a failed expectation cannot leave it
  // in place for later tests.
  llist_seam_set_alloc(nullptr);
  EXPECT_EQ(rc, THREAD_QUEUE_NOT_QUEUED);
  EXPECT_EQ(q.pending, 0);
  EXPECT_EQ(q.threads, 0);
  EXPECT_EQ(spawns.load(), 0);
  EXPECT_EQ(cap.texts(), std::vector<std::string>{"701 FATAL: can't allocate memory"});
}

TEST_F(queue_test, WithoutAWorkQueueEveryPostFails) {
  LogCapture cap;
  llist_seam_set_alloc(no_memory);
  const int rc = thread_queue_init(&q, gated_worker, 10);
  llist_seam_set_alloc(nullptr);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(q.fifo, nullptr);
  EXPECT_EQ(cap.texts(), (std::vector<std::string>{"701 FATAL: can't allocate memory",
                                                   "401 Internal error: could not create thread queue"}));
  EXPECT_EQ(thread_queue_post(&q, item(1)), THREAD_QUEUE_NOT_QUEUED);
  EXPECT_EQ(q.threads, 0);
}

// Eight threads post at once to a queue with a small idle limit, so that
// workers start, wait and end all through the run.
TEST_F(queue_test, EightPostersEveryItemRunsOnce) {
  worker_gate = nullptr;
  ASSERT_EQ(thread_queue_init(&q, gated_worker, 3), 0);
  constexpr int kPerPoster = 300;
  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t)
    posters.emplace_back([&, t] {
      // A post that merely failed to start a thread still leaves its item queued, so NOT_QUEUED
      // alone counts as refused.
      for (int i = 0; i < kPerPoster; ++i)
        if (thread_queue_post(&q, item(t + 1)) == THREAD_QUEUE_NOT_QUEUED) refused.fetch_add(1);
    });
  for (auto& p : posters) p.join();
  // Workers started for items that others took end once they find the
  // queue empty: then at most limit - 1 are left.
  ASSERT_TRUE(eventually(&q, [](const thread_queue& t) { return t.pending == 0 && t.threads <= 2; }));
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(finished.load(), 8 * kPerPoster);
  // Poster t posts the value t + 1, and 1+2+...+8 = 36, so the sum is 36 * 300 = 10,800 over 2,400
  // items. An item lost or run twice would show in the count, the sum or both.
  EXPECT_EQ(item_sum.load(), 36L * kPerPoster);
}

}  // namespace
