// Process control in a whole daemon: detaching, the child reaper's reports
// from the program's loop, and the fatal-signal line in the shared log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/lab/lab.h"
#include "tests/support/pattern.h"

namespace {

// Runs a lab program as a detached daemon and judges it from outside, through /proc, its wait
// status and the shared log. The tests first need q to be ready; start() then launches the daemon
// in the mode its argument names, and wait_line() holds the test until a log fragment shows. The
// /proc helpers return an empty string when nothing can be read, so a vanished process fails a
// comparison.
std::string link_of(pid_t pid, const std::string& what) {
  // readlink writes no terminator; the zeroed buffer and the byte held back supply it, even for a
  // target cut at 511 bytes.
  char buf[512] = {};
  const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  return readlink(path.c_str(), buf, sizeof buf - 1) > 0 ? buf : "";
}

std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  // For "Umask", the line "Umask:\t0027" matches at column 0 and the search from index 6, past the
  // colon, yields "0027".
  for (std::string line; std::getline(f, line);)
    if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  return "";
}

class DaemonLab : public ::testing::Test {
 protected:
  // Must stay declared before q, which is constructed from it.
  lab_env env;
  lab_quorlind q{env};
  bool start(const std::string& what, lab_process& daemon) {
    // Zero also reads as a clean exit, so a launch that never sets it is reported by the return
    // value alone.
    int first = 0;
    const bool ok = lab_start_daemon(MORVA_LABPROG, {"daemon", what}, env.environment(), daemon, &first);
    EXPECT_TRUE(WIFEXITED(first) && WEXITSTATUS(first) == 0) << "the starting process leaves with 0";
    return ok;
  }
  std::string wait_line(const std::string& fragment) { return lab_wait_for_line({env.logfile()}, fragment); }
};

TEST_F(DaemonLab, DetachesToDevNullRootAndMask027ThenStopsOnTerm) {
  ASSERT_TRUE(q.ready());
  lab_process d;
  ASSERT_TRUE(start("idle", d));
  ASSERT_NE(wait_line("]: 100 labprog started"), "");
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(link_of(d.pid(), "fd/" + std::to_string(fd)), "/dev/null") << fd;
  EXPECT_EQ(link_of(d.pid(), "cwd"), "/");
  EXPECT_EQ(status_field(d.pid(), "Umask"), "0027");
  // The first check alone would also pass for a plain child still in the test's group; the second
  // rules that out.
  EXPECT_NE(getpgid(d.pid()), d.pid()) << "not a group leader after the second fork";
  EXPECT_NE(getpgid(d.pid()), getpgrp()) << "a process group of its own making";
  const int st = d.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_NE(wait_line("]: 100 labprog stopping"), "");
}

TEST_F(DaemonLab, ChildEndingsAreLoggedFromTheLoop) {
  ASSERT_TRUE(q.ready());
  lab_process d;
  ASSERT_TRUE(start("children", d));
  // The log is read only once below, so the reports must already be written.
  ASSERT_NE(wait_line("]: 100 labprog reported 5"), "");
  const std::string pid = "[" + std::to_string(d.pid()) + "]: ";
  std::vector<std::string> lines;
  for (auto& l : lab_read_lines(env.logfile()))
    if (l.find("Child process") != std::string::npos) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  for (auto pattern : {"602 Child process (#) exited (3)", "341 Child process (#) killed, signal 15",
                       "341 Child process (#) killed, signal 9", "601 Child process (#) killed, signal 11"}) {
    bool found = false;
    for (auto& l : lines) found = found || pattern_match(l, "*" + pid + pattern);
    EXPECT_TRUE(found) << pattern;
  }
  d.stop();
}

TEST_F(DaemonLab, FaultsLogTheRegistersAndAbort) {
  ASSERT_TRUE(q.ready());
  const std::string reg = "0x@";
  struct {
    const char* what;
    const char* head;
  } cases[] = {
      {"segv", "signal 11 [Trap 14 at eip="},
      {"ud2", "signal 4 [Illegal instruction at eip="},
  };
  for (auto& c : cases) {
    lab_process d;
    ASSERT_TRUE(start(c.what, d));
    const int st = d.wait();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) << c.what << " " << st;
    // Both cases share one log; without the pid, the second could match the first one's line.
    const std::string line =
        wait_line("[" + std::to_string(d.pid()) + "]: 401 Internal error: Process terminating");
    EXPECT_TRUE(pattern_match(line, std::string("*401 Internal error: Process terminating with ") + c.head +
                                        reg + ": eax=" + reg + ", ebx=" + reg + ", ecx=" + reg +
                                        ", edx=" + reg + ", esi=" + reg + ", edi=" + reg + ", ebp=" + reg +
                                        ", esp=" + reg + "] "))
        << line;
  }
}

}  // namespace
