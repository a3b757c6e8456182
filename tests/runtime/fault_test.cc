// Failure reports of the lowest layers (threads, locks, work queues,
// containers): their defaults, a line on standard error and an immediate
// end, and what runtime_start wires them to, the log and the process's
// exit work.
#include "runtime/thread/fault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/conf/proc.h"
#include "runtime/start/start.h"
#include "runtime/thread/thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

TEST(Fault, UnwiredAReportIsALineOnStandardErrorAndErrnoStays) {
  fault_set_hooks(nullptr, nullptr);
  LogCapture log;
  ::testing::internal::CaptureStderr();
  errno = ENOENT;
  fault_report("401 Internal error: %s failed (%m)", "open");
  const int after = errno;
  const std::string err = ::testing::internal::GetCapturedStderr();
  runtime_start(runtime_hooks{});
  EXPECT_EQ(err, std::string("401 Internal error: open failed (") + strerror(ENOENT) + ")\n");
  EXPECT_EQ(after, ENOENT);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST(Fault, WiredAThreadFailureIsLogged) {
  LogCapture log;
  ::testing::internal::CaptureStderr();
  rmutex m{};
  rmutex_assert_locked(&m, "here.cc", 7);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(log.texts().size(), 1u) << log.dump();
  EXPECT_NE(log.texts()[0].find("401 Internal error: mutex "), std::string::npos);
  EXPECT_NE(log.texts()[0].find(" not locked at here.cc:7"), std::string::npos);
}

std::string exit_marker;
void mark_exit_work() {
  if (FILE* f = fopen(exit_marker.c_str(), "w")) fclose(f);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Wired, the end runs the exit work (held log records are written there);
// unwired it is immediate, and a hook that comes back ends the process
// all the same.
// (The child is forked, so that it writes where this process looks.)
TEST(FaultDeath, TheEndRunsTheExitWorkOnlyWhenWired) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  exit_marker = dir.file("exit_work_ran");
  EXPECT_EXIT(
      {
        proc_at_exit(mark_exit_work);
        fault_exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_TRUE(exists(exit_marker));

  exit_marker = dir.file("unwired");
  EXPECT_EXIT(
      {
        proc_at_exit(mark_exit_work);
        fault_set_hooks(nullptr, nullptr);
        fault_exit(4);
      },
      ::testing::ExitedWithCode(4), "");
  EXPECT_FALSE(exists(exit_marker));

  EXPECT_EXIT(
      {
        fault_set_hooks(nullptr, [](int) {});
        fault_exit(5);
      },
      ::testing::ExitedWithCode(5), "");
}

}  // namespace
