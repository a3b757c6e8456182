// Priority classes and the first-thread rule.  A program of its own: the rule
// applies only to the first thread_create of a process, so nothing here
// creates a thread before the test that checks it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/thread/thread.h"
#include "tests/support/log_capture.h"

namespace {

// Nice value of the calling thread, as the kernel reports it in the
// thread's own stat line (field 19), independent of getpriority.
int stat_nice() {
  FILE* f = fopen("/proc/thread-self/stat", "r");
  if (!f) return -100;
  char line[1024];
  const bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!ok) return -100;
  const char* p = strrchr(line, ')');  // the command name may hold blanks
  if (!p) return -100;
  int field = 2, nice = -100;
  for (; *p && field < 19; ++p)
    if (*p == ' ') ++field;
  if (sscanf(p, "%d", &nice) != 1) return -100;
  return nice;
}

// Sets the calling thread's nice value back for the next test.
struct nice_restore {
  ~nice_restore() { setpriority(PRIO_PROCESS, 0, 0); }
};

bool privileged() { return geteuid() == 0; }

TEST(PriorityClass, FirstThreadIsCreatedAtNormalPriorityAndOnlyTheFirst) {
  if (!privileged()) GTEST_SKIP() << "raising the priority back to 0 needs root";
  nice_restore restore;
  ASSERT_EQ(set_priority_class(2), 0);
  ASSERT_EQ(stat_nice(), 10);

  struct seen {
    int nice = -100;
  } first, second;
  auto probe = [](void* arg) -> void* {
    static_cast<seen*>(arg)->nice = stat_nice();
    return nullptr;
  };
  thread_id tid = thread_create(probe, &first, THREAD_JOINABLE);
  ASSERT_NE(tid, 0u);
  ASSERT_EQ(pthread_join(tid, nullptr), 0);
  EXPECT_EQ(first.nice, 0);
  EXPECT_EQ(stat_nice(), 10);  // back to its class right after
  EXPECT_EQ(get_priority_class(), 2);

  tid = thread_create(probe, &second, THREAD_JOINABLE);
  ASSERT_NE(tid, 0u);
  ASSERT_EQ(pthread_join(tid, nullptr), 0);
  EXPECT_EQ(second.nice, 10);  // inherited: the rule is spent
  EXPECT_EQ(stat_nice(), 10);
}

TEST(PriorityClass, ClassesMapToNiceValues) {
  if (!privileged()) GTEST_SKIP() << "nice -10 needs root";
  nice_restore restore;
  const struct { int cls, nice; } cases[] = {{1, -10}, {2, 10}, {0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(set_priority_class(c.cls), 0) << c.cls;
    EXPECT_EQ(stat_nice(), c.nice) << c.cls;
    EXPECT_EQ(get_priority_class(), c.cls) << c.cls;
  }
}

TEST(PriorityClass, UnknownClassChangesNothing) {
  nice_restore restore;
  ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 3), 0);
  for (int cls : {-1, 3, 5}) {
    EXPECT_EQ(set_priority_class(cls), -1) << cls;
    EXPECT_EQ(stat_nice(), 3) << cls;
  }
}

TEST(PriorityClass, ReadingBackUsesTheBands) {
  if (!privileged()) GTEST_SKIP() << "negative nice values need root";
  nice_restore restore;
  const struct { int nice, cls; } cases[] = {{-20, 1}, {-2, 1}, {-1, 0}, {0, 0}, {1, 2}, {19, 2}};
  for (const auto& c : cases) {
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, c.nice), 0);
    EXPECT_EQ(get_priority_class(), c.cls) << c.nice;
  }
}

}  // namespace
