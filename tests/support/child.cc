/*
 * Runs test code in another process in two ways: run_in_child forks and calls the body with the
 * memory as it stands, while run_self_test executes the test program anew. Both return the raw
 * wait status, which the two expect functions turn into a failure of the calling test.
 */
#include "tests/support/child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int run_in_child(const std::function<void()>& body) {
  // The child flushes its streams as well, so anything left buffered here would be printed twice.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  if (pid == 0) {
    body();
    fflush(nullptr);
    // The child inherits the test's result, so a failure recorded before the fork also gives 1.
    // _exit keeps it from going on to the remaining tests.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void expect_child_passes(const std::function<void()>& body) {
  const int status = run_in_child(body);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child process failed (status " << status << "); its messages are above";
}

int run_self_test(const std::string& test_name, const std::vector<std::pair<std::string, std::string>>& env) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  if (pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const std::string filter = "--gtest_filter=" + test_name;
    // /proc/self/exe is this program whatever the working directory. The last flag lets the named
    // test be a DISABLED_ one, which ordinary runs skip.
    execl("/proc/self/exe", "test", filter.c_str(), "--gtest_also_run_disabled_tests",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void expect_self_test_passes(const std::string& test_name,
                             const std::vector<std::pair<std::string, std::string>>& env) {
  const int status = run_self_test(test_name, env);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test_name << " failed in a fresh process (status " << status << "); its messages are above";
}
