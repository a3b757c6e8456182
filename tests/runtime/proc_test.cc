// Process control.  Cases that change signal dispositions, descriptors or
// limits, or that reap children, run in a child process of their own.
#include "runtime/conf/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log/morvalog.h"
#include "tests/support/child.h"
#include "tests/support/log_capture.h"
#include "tests/support/pattern.h"
#include "tests/support/temp_files.h"

namespace {

// A configuration directory of the child's own, with config.cf.
void use_config(const TempDir& dir, const std::string& text) {
  // Both directories point at the same temporary one, so the child's log files land there too.
  // Call this before anything in the child looks up a path.
  setenv("MORVACONFIGDIR", dir.path().c_str(), 1);
  setenv("MORVALOGDIR", dir.path().c_str(), 1);
  write_file(dir.file("config.cf"), text);
}

// ---- fatal signals

int g_tap_fd = -1;
// The tap is a plain function and cannot carry state, so the descriptor comes from g_tap_fd, which
// the child sets before it installs the tap.
void tap_to_pipe(int, const char* text) {
  std::string line = std::string(text) + "\n";
  ssize_t rc = write(g_tap_fd, line.data(), line.size());
  (void)rc;
}

void unmapped_write() {
  // Unmapped but not null, so that no sanitizer stops the write first.
  static volatile uintptr_t unmapped = 16;
  // The address is read from a volatile variable and the store is volatile too, so the compiler
  // can neither work out the target nor drop the write.
  volatile int* p = reinterpret_cast<volatile int*>(unmapped);
  *p = 1;
}
// An x86 instruction that is defined to be invalid; Linux reports it as SIGILL, signal 4.
void undefined_instruction() { __asm__ volatile("ud2"); }
// Not allowed in user mode. Linux reports the protection fault as SIGSEGV, the same signal as the
// unmapped write, so the two cases differ in the cause text alone.
void privileged_instruction() { __asm__ volatile("hlt"); }

TEST(FatalSignal, LogsRegistersUnderTheirLabelsAndAborts) {
  // Register contents differ from run to run, so the pattern has a placeholder where the digits
  // would be.
  const std::string reg = "0x@";
  struct {
    void (*fault)();
    int sig;
    const char* cause;
  } cases[] = {
      {unmapped_write, SIGSEGV, "Trap 14"},
      {undefined_instruction, SIGILL, "Illegal instruction"},
      {privileged_instruction, SIGSEGV, "Access violation"},
  };
  for (auto& c : cases) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int status = run_in_child([&] {
      use_config(dir, "");
      close(fds[0]);
      g_tap_fd = fds[1];
      morvalog_set_tap(tap_to_pipe);
      install_fatal_handlers();
      c.fault();
    });
    // The parent has to close its own write end before reading. While it stays open, read does not
    // return 0 and the loop below would not finish.
    close(fds[1]);
    // Zero-filled and read to at most one byte less than its size, so the text stays terminated.
    char buf[2048] = {};
    ssize_t n = 0, k;
    while ((k = read(fds[0], buf + n, sizeof buf - 1 - n)) > 0) n += k;
    close(fds[0]);
    // The child ends by SIGABRT and not by the signal of the fault; the original number survives
    // in the log line.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << c.cause << ": status " << status;
    // For the unmapped write this begins "Process terminating with signal 11 [Trap 14 at eip=".
    // The blank before the line end stays even without hook text, which would follow it.
    const std::string expected = "401 Internal error: Process terminating with signal " +
                                 std::to_string(c.sig) + " [" + c.cause + " at eip=" + reg + ": eax=" + reg +
                                 ", ebx=" + reg + ", ecx=" + reg + ", edx=" + reg + ", esi=" + reg +
                                 ", edi=" + reg + ", ebp=" + reg + ", esp=" + reg + "] \n";
    EXPECT_TRUE(pattern_match(buf, expected)) << buf;
  }
}

TEST(FatalSignal, HookTextIsAppended) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  run_in_child([&] {
    use_config(dir, "");
    g_tap_fd = fds[1];
    morvalog_set_tap(tap_to_pipe);
    // The hook writes into a buffer handed to it, here at most 256 bytes. The lambda captures
    // nothing, so it converts to a plain function pointer.
    fatal_signal_hook = [](int sig, char* text) { snprintf(text, 256, "(hook %d)", sig); };
    install_fatal_handlers();
    undefined_instruction();
  });
  close(fds[1]);
  char buf[2048] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  // SIGILL is 4, so the hook writes "(hook 4)", and it has to come after the closing bracket of
  // the registers.
  EXPECT_TRUE(std::string(buf).ends_with("] (hook 4)\n")) << buf;
}

TEST(FatalSignal, TrapCatchOffKeepsDefaultActionButStillIgnoresPipeAndReaps) {
  TempDir dir;
  expect_child_passes([&] {
    use_config(dir, "trap.catch=off\n");
    // Whatever handled SIGSEGV before (the default action, or a sanitizer's
    // handler) still does.
    struct sigaction before, sa;
    // Taken before the install so that the handler found afterwards can be compared with it.
    sigaction(SIGSEGV, nullptr, &before);
    install_fatal_handlers();
    sigaction(SIGSEGV, nullptr, &sa);
    EXPECT_EQ(sa.sa_sigaction, before.sa_sigaction);
    EXPECT_NE(sa.sa_sigaction, fatal_signal_handler);
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    sigaction(SIGCHLD, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, child_reaper);
    // With SA_RESTART, the end of a child does not make an interrupted read or similar call fail
    // with EINTR.
    EXPECT_TRUE(sa.sa_flags & SA_RESTART);
  });
}

// ---- child reaper

std::vector<std::pair<pid_t, int>> g_callbacks;

TEST(ChildReaper, HandlerOnlyQueuesAndTheLoopLogsEachEnding) {
  TempDir dir;
  expect_child_passes([&] {
    use_config(dir, "");
    LogCapture cap;
    install_fatal_handlers();
    reaper_set_callback([](pid_t pid, int status) { g_callbacks.push_back({pid, status}); });
    struct {
      // The sign selects the branch in the child: 3 means _exit(3), while -SIGTERM means
      // raise(SIGTERM). An empty line means that no log record is expected, as for exit status 0.
      int ending;  // exit status, or minus a signal
      std::string line;
    } cases[] = {
        {3, "602 Child process (%d) exited (3)"},
        {0, ""},
        {-SIGTERM, "341 Child process (%d) killed, signal 15"},
        {-SIGKILL, "341 Child process (%d) killed, signal 9"},
        {-SIGSEGV, "601 Child process (%d) killed, signal 11"},
    };
    std::vector<std::string> expected;
    unsigned long started = 0;
    for (auto& c : cases) {
      ++started;
      const pid_t pid = fork();
      if (pid == 0) {
        if (c.ending >= 0) _exit(c.ending);
        // The child inherits the handlers installed above. Without the reset, SIGSEGV would run
        // the fatal handler and the child would end by SIGABRT instead.
        signal(-c.ending, SIG_DFL);
        raise(-c.ending);
        // Reached if the signal did not end the child. _exit skips the exit handlers and stream
        // buffers copied from the parent.
        _exit(99);
      }
      // One child at a time, so the reports come in this order.
      for (int i = 0; i < 500 && reaper_count() < started; ++i) usleep(2000);
      if (!c.line.empty()) {
        char buf[128];
        snprintf(buf, sizeof buf, c.line.c_str(), static_cast<int>(pid));
        expected.push_back(buf);
      }
    }
    ASSERT_EQ(reaper_count(), 5u);
    EXPECT_TRUE(cap.texts().empty()) << "the handler logs nothing: " << cap.dump();
    struct pollfd p = {reaper_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the report pipe wakes the loop";
    // Counts endings and not log lines: the child that exited with 0 is among the five although it
    // logs nothing.
    EXPECT_EQ(reaper_report(), 5);
    EXPECT_EQ(cap.texts(), expected);
    EXPECT_EQ(g_callbacks.size(), 5u);
    EXPECT_EQ(reaper_report(), 0);
  });
}

TEST(ChildReaper, MoreEndedChildrenThanTheQueueHoldsAreAllReported) {
  TempDir dir;
  expect_child_passes([&] {
    use_config(dir, "");
    LogCapture cap;
    install_fatal_handlers();
    constexpr int kChildren = 150;
    // Children that end close together can share one SIGCHLD, because pending signals of the same
    // kind are merged. The handler therefore cannot count on one signal per child.
    for (int i = 0; i < kChildren; ++i)
      if (fork() == 0) _exit(7);
    int reported = 0;
    for (int i = 0; i < 1000 && reported < kChildren; ++i) {
      struct pollfd p = {reaper_fd(), POLLIN, 0};
      // The result does not matter, because reaper_report runs after a timeout or an interruption
      // as well. The 1000 rounds of 10 ms end the loop if a report is lost.
      poll(&p, 1, 10);
      reported += reaper_report();
    }
    EXPECT_EQ(reported, kChildren);
    EXPECT_EQ(cap.count(") exited (7)"), static_cast<size_t>(kChildren));
    EXPECT_EQ(reaper_count(), static_cast<unsigned long>(kChildren));
  });
}

// ---- daemonize, signals, descriptors

TEST(Daemonize, AlreadyDetachedReturnsAtOnce) {
  const pid_t before = getpid();
  EXPECT_EQ(daemonize(1, 1, 1, 1, 0, nullptr), 0);
  // A fork inside daemonize would have let the caller go on under another process id.
  EXPECT_EQ(getpid(), before);
}

TEST(Bsdsignal, RestartForAllButAlarmAndPreviousHandler) {
  expect_child_passes([] {
    auto h1 = [](int) {};
    auto h2 = [](int) {};
    bsdsignal(SIGUSR1, h1);
    // The cast turns the lambda into a function pointer of the type bsdsignal returns, since
    // EXPECT_EQ does not convert its arguments.
    EXPECT_EQ(bsdsignal(SIGUSR1, h2), static_cast<signal_handler_fn>(h1));
    struct sigaction sa;
    sigaction(SIGUSR1, nullptr, &sa);
    EXPECT_TRUE(sa.sa_flags & SA_RESTART);
    // An alarm is commonly used to break off a blocking call, which works only if the call fails
    // with EINTR instead of being restarted.
    bsdsignal(SIGALRM, h1);
    sigaction(SIGALRM, nullptr, &sa);
    EXPECT_FALSE(sa.sa_flags & SA_RESTART);
    signal_install_norestart(SIGUSR2, h1);
    sigaction(SIGUSR2, nullptr, &sa);
    EXPECT_FALSE(sa.sa_flags & SA_RESTART);
    errno = 0;
    // SIGKILL cannot be caught, so the system refuses the handler with EINVAL.
    EXPECT_EQ(bsdsignal(SIGKILL, h1), SIG_ERR);
    EXPECT_EQ(errno, EINVAL);
  });
}

// Asking for the descriptor flags changes nothing and fails if the descriptor is closed.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Closeallfds, KeepsTheKeepSetAndStopsOnlyAfterHighestOpenFd) {
  struct {
    int highest;
    bool far_closed;
  } cases[] = {{900, true}, {0, false}};
  for (auto& c : cases) {
    expect_child_passes([&] {
      const int first = open("/dev/null", O_RDONLY);
      const int second = dup(first);
      // Far above the others, to tell whether the closing scan gets that far.
      ASSERT_EQ(dup2(first, 900), 900);
      fd_keep_set keep{};
      // The copy is kept while the descriptor it came from is not, so the set has to go by number
      // and not by open file.
      for (int fd : {0, 1, 2, second}) fd_keep_add(keep, fd);
      highest_open_fd = c.highest;
      closeallfds(&keep);
      EXPECT_TRUE(is_open(0) && is_open(1) && is_open(2) && is_open(second));
      // Closed in both cases, even with highest_open_fd at 0: the value does not keep the low
      // descriptors from being visited, but it decides whether 900 is reached.
      EXPECT_FALSE(is_open(first));
      EXPECT_EQ(!is_open(900), c.far_closed) << "highest_open_fd " << c.highest;
    });
  }
}

TEST(Getdtablesize, ClampedToTheSizeOfADescriptorSet) {
  struct {
    rlim_t limit;
    int expected;
  } cases[] = {{4096, 1024}, {1024, 1024}, {100, 100}};
  for (auto& c : cases) {
    expect_child_passes([&] {
      // Sets the hard limit too, which an unprivileged process cannot raise again. This is why it
      // happens in a child.
      struct rlimit rl = {c.limit, c.limit};
      // A descriptor set holds 1024 descriptors, so a limit of 4096 comes back as 1024, while 100
      // is passed on unchanged.
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
      EXPECT_EQ(getdtablesize(), c.expected);
    });
  }
}

TEST(ReportSocketError, ClassifiesKeepsErrnoAndLogsOnlyTheUnexpected) {
  struct {
    int err;
    int result;
  } cases[] = {
      {EINTR, 2},        {EAGAIN, 1},     {ENOSR, 1},     {EPROTO, 1}, {ENOBUFS, 1},       {EPIPE, 0},
      {ECONNABORTED, 0}, {ECONNRESET, 0}, {ETIMEDOUT, 0}, {EBADF, -1}, {ECONNREFUSED, -1},
  };
  for (auto& c : cases) {
    LogCapture cap;
    // Set after the capture is constructed, so that nothing the constructor calls can overwrite
    // it.
    errno = c.err;
    EXPECT_EQ(report_socket_error("recv", "../../runtime/stats/csvr.cc", 77), c.result) << strerror(c.err);
    EXPECT_EQ(errno, c.err);
    if (c.result == -1) {
      // The leading "../../" of the source path is dropped in the message, and the error appears
      // as number and text, for example "(9: Bad file descriptor)" for EBADF.
      EXPECT_EQ(cap.texts(), std::vector<std::string>{"301 Internal warning: Unexpected return from recv at "
                                                      "runtime/stats/csvr.cc:77 (" +
                                                      std::to_string(c.err) + ": " + strerror(c.err) + ")"});
    } else {
      EXPECT_TRUE(cap.texts().empty()) << cap.dump();
    }
  }
  LogCapture cap;
  errno = EBADF;
  EXPECT_EQ(report_socket_error(nullptr, "x.cc", 1), -1);
  EXPECT_TRUE(cap.texts().empty()) << "no operation, no message";
}

}  // namespace
