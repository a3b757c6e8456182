// Process control.
//
// Signal handlers here do as little as a handler safely can.  The child
// reaper reaps, counts and queues; the lines about ended children are
// logged by the program's loop through reaper_report, because logging from
// the handler could wait for the log's own locks held by the very thread it
// interrupted.  The fatal-signal handler is the one exception: the process
// cannot go on after a fault, so it logs where it stands and aborts.
#include "runtime/conf/proc.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/log/log.h"

void (*fatal_signal_hook)(int sig, char* text) = nullptr;
int highest_open_fd = 0;

namespace {

// ---- Child reaper queue: many producers (the handler, on any thread, and
// reaper_report itself), one consumer (reaper_report, under its mutex).

constexpr int kSlots = 64;
enum : int { kFree = 0, kFilling = 1, kFull = 2 };

struct reaped_child {
  std::atomic<int> state{kFree};
  unsigned long seq = 0;
  pid_t pid = 0;
  int status = 0;
};

reaped_child g_slots[kSlots];
std::atomic<unsigned long> g_seq{0};
std::atomic<unsigned long> g_reaped{0};
std::atomic<int> g_pipe_read{-1};
std::atomic<int> g_pipe_write{-1};
std::atomic<reaper_callback_fn> g_callback{nullptr};
std::mutex g_report_lock;

reaped_child* claim_slot() {
  for (auto& s : g_slots) {
    int expected = kFree;
    if (s.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) return &s;
  }
  return nullptr;
}

// Reaps while there is room to queue; children left over stay waitable
// until reaper_report has made room.  Safe in a signal handler.
void reap_into_queue() {
  for (;;) {
    reaped_child* slot = claim_slot();
    if (!slot) return;
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) {
      slot->state.store(kFree, std::memory_order_release);
      return;
    }
    g_reaped.fetch_add(1, std::memory_order_relaxed);
    slot->pid = pid;
    slot->status = status;
    slot->seq = g_seq.fetch_add(1, std::memory_order_relaxed);
    slot->state.store(kFull, std::memory_order_release);
  }
}

void wake_reporter() {
  const int fd = g_pipe_write.load(std::memory_order_acquire);
  if (fd < 0) return;
  const char byte = 'c';
  ssize_t rc = write(fd, &byte, 1);  // a full pipe already wakes the reader
  (void)rc;
}

void make_report_pipe() {
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  if (g_pipe_read.load() >= 0) return;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    log_message_unchecked("401 Internal error: Unable to create the child reaper's pipe: %m");
    return;
  }
  g_pipe_write.store(fds[1], std::memory_order_release);
  g_pipe_read.store(fds[0], std::memory_order_release);
}

void drain_pipe() {
  const int fd = g_pipe_read.load();
  if (fd < 0) return;
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

void log_child(pid_t pid, int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    log_message("%d Child process (%d) killed, signal %d", sig == SIGKILL || sig == SIGTERM ? 341 : 601,
                static_cast<int>(pid), sig);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    log_message("602 Child process (%d) exited (%d)", static_cast<int>(pid), WEXITSTATUS(status));
  }
}

// ---- Fatal signals.

const char* fatal_cause(long trap, char* buf, size_t size) {
  if (trap == 6) return "Illegal instruction";
  if (trap == 13) return "Access violation";
  snprintf(buf, size, "Trap %ld", trap);
  return buf;
}

signal_handler_fn install(int sig, signal_handler_fn handler, int flags) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  if (sigaction(sig, &sa, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

[[noreturn]] void daemonize_fail_exit(int status) { exit(status); }

// A failed step: logged when asked, then the exit status or -1.
int daemonize_fail(const char* text, int exit_status, int log_failures) {
  const int saved = errno;
  // "%M" is the record engine's own conversion, unknown to printf checking.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  if (log_failures) syslog(6, "401 Internal error: %s: %M", text);
#pragma GCC diagnostic pop
  if (exit_status != 0) daemonize_fail_exit(exit_status);
  errno = saved;
  return -1;
}

// Forks; the parent leaves at once with status 0.
pid_t fork_and_leave() {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid > 0) _exit(0);
  return pid;
}

}  // namespace

namespace {

constexpr int kExitSlots = 16;
std::mutex exit_list_lock;
void (*exit_list[kExitSlots])() = {};
int exit_count = 0;
// 0 not run, 1 running, 2 done.
std::atomic<int> exit_work_state{0};
std::atomic<bool> exit_started{false};

void exit_work_atexit() { proc_exit_work(); }

// A thread that lost the race to end the process waits for the end.
[[noreturn]] void wait_for_end() {
  for (;;) pause();
}

}  // namespace

void proc_at_exit(void (*fn)()) {
  static std::once_flag once;
  std::call_once(once, [] { atexit(exit_work_atexit); });
  std::lock_guard<std::mutex> hold(exit_list_lock);
  for (int i = 0; i < exit_count; ++i)
    if (exit_list[i] == fn) return;
  if (exit_count < kExitSlots) exit_list[exit_count++] = fn;
}

void proc_exit_work() {
  int expected = 0;
  if (!exit_work_state.compare_exchange_strong(expected, 1)) {
    // Another thread is at it: it ends the process when done.
    while (exit_work_state.load() != 2) sched_yield();
    return;
  }
  void (*work[kExitSlots])();
  int n;
  {
    std::lock_guard<std::mutex> hold(exit_list_lock);
    n = exit_count;
    std::copy(exit_list, exit_list + n, work);
  }
  for (int i = n - 1; i >= 0; --i) work[i]();
  exit_work_state.store(2);
}

int proc_exiting() { return exit_started.load(std::memory_order_relaxed) ? 1 : 0; }

void proc_exit(int status) {
  if (exit_started.exchange(true)) wait_for_end();
  proc_exit_work();
  fflush(nullptr);
  _exit(status);
}

void proc_exit_signal(int sig) {
  if (exit_started.exchange(true)) wait_for_end();
  proc_exit_work();
  fflush(nullptr);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  kill(getpid(), sig);
  // A signal whose default is not to end the process (or one still pending
  // behind a mask elsewhere): the shell's status for it.
  _exit(128 + sig);
}

int daemonize(int close_std, int exit_status, int log_failures, int already_detached, int, char**) {
  if (already_detached) return 0;
  if (fork_and_leave() < 0) return daemonize_fail("Fork failed.", exit_status, log_failures);
  if (setpgrp() != 0) return daemonize_fail("setpgrp failed.", exit_status, log_failures);
  bsdsignal(SIGHUP, SIG_IGN);
  if (fork_and_leave() < 0) return daemonize_fail("Second fork failed.", exit_status, log_failures);
  if (close_std) {
    close(0);
    close(1);
    close(2);
    if (open("/dev/null", O_RDWR) != 0 || dup(0) != 1 || dup(0) != 2)
      return daemonize_fail("Could not reset file descriptors.", exit_status, log_failures);
  }
  if (chdir("/") != 0) return daemonize_fail("chdir failed.", exit_status, log_failures);
  umask(027);
  return 0;
}

int daemon_check_config_dir() {
  const char* dir = paths_config_dir();
  struct stat st;
  if (stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
  }
  log_startup_failure("701 FATAL: configuration directory %s: %m", dir);
  return -1;
}

void install_fatal_handlers() {
  if (config_get_bool("trap.catch", 1)) {
    struct sigaction sa {};
    sa.sa_sigaction = fatal_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    for (int sig : {SIGSEGV, SIGBUS, SIGTRAP, SIGILL}) sigaction(sig, &sa, nullptr);
  }
  bsdsignal(SIGPIPE, SIG_IGN);
  make_report_pipe();
  bsdsignal(SIGCHLD, child_reaper);
}

size_t fatal_register_text(const ucontext_t* uc, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  const greg_t* r = uc->uc_mcontext.gregs;
  char trap_text[32];
  const char* cause = fatal_cause(static_cast<long>(r[REG_TRAPNO]), trap_text, sizeof trap_text);
  const auto u = [](greg_t v) { return static_cast<unsigned long>(v); };
  const int n = snprintf(buf, size,
                         "[%s at eip=0x%lx: eax=0x%lx, ebx=0x%lx, ecx=0x%lx, edx=0x%lx, esi=0x%lx, "
                         "edi=0x%lx, ebp=0x%lx, esp=0x%lx] ",
                         cause, u(r[REG_RIP]), u(r[REG_RAX]), u(r[REG_RBX]), u(r[REG_RCX]), u(r[REG_RDX]),
                         u(r[REG_RSI]), u(r[REG_RDI]), u(r[REG_RBP]), u(r[REG_RSP]));
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void fatal_signal_handler(int sig, siginfo_t*, void* context) {
  install(sig, SIG_DFL, 0);  // a second fault ends the process
  char hook_text[256] = {};
  if (fatal_signal_hook) {
    fatal_signal_hook(sig, hook_text);
    hook_text[sizeof hook_text - 1] = '\0';
  }
  char registers[512] = "";
  if (context) fatal_register_text(static_cast<const ucontext_t*>(context), registers, sizeof registers);
  log_message("401 Internal error: Process terminating with signal %d %s%s", sig, registers, hook_text);
  abort();
}

void child_reaper(int) {
  const int saved = errno;
  reap_into_queue();
  wake_reporter();
  bsdsignal(SIGCHLD, child_reaper);
  errno = saved;
}

int reaper_fd() {
  make_report_pipe();
  return g_pipe_read.load();
}

int reaper_report() {
  std::lock_guard<std::mutex> g(g_report_lock);
  drain_pipe();
  int reported = 0;
  for (;;) {
    struct entry {
      unsigned long seq;
      pid_t pid;
      int status;
    } batch[kSlots];
    int n = 0;
    for (auto& s : g_slots) {
      if (s.state.load(std::memory_order_acquire) != kFull) continue;
      batch[n++] = {s.seq, s.pid, s.status};
      s.state.store(kFree, std::memory_order_release);
    }
    if (n == 0) return reported;
    std::sort(batch, batch + n, [](const entry& a, const entry& b) { return a.seq < b.seq; });
    const reaper_callback_fn cb = g_callback.load();
    for (int i = 0; i < n; ++i) {
      log_child(batch[i].pid, batch[i].status);
      if (cb) cb(batch[i].pid, batch[i].status);
    }
    reported += n;
    // Children the handler left for lack of room are reaped now.
    reap_into_queue();
  }
}

unsigned long reaper_count() { return g_reaped.load(); }

void reaper_set_callback(reaper_callback_fn fn) { g_callback.store(fn); }

signal_handler_fn bsdsignal(int sig, signal_handler_fn handler) {
  return install(sig, handler, sig == SIGALRM ? 0 : SA_RESTART);
}

signal_handler_fn signal_install_norestart(int sig, signal_handler_fn handler) {
  return install(sig, handler, 0);
}

void closeallfds(const fd_keep_set* keep) {
  const int pipe_read = g_pipe_read.load(), pipe_write = g_pipe_write.load();
  int failures = 0;
  for (int fd = 0; fd < CLOSEALL_FDS; ++fd) {
    const bool kept =
        (keep && (keep->words[fd / 32] & (1u << (fd % 32)))) || fd == pipe_read || fd == pipe_write;
    if (kept || close(fd) == 0) {
      failures = 0;
      continue;
    }
    if (++failures >= 20 && fd >= highest_open_fd) break;
  }
}

extern "C" int getdtablesize(void) noexcept {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return CLOSEALL_FDS;
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > static_cast<rlim_t>(CLOSEALL_FDS)) return CLOSEALL_FDS;
  return static_cast<int>(rl.rlim_cur);
}

int report_socket_error(const char* op, const char* file, int line) {
  const int err = errno;
  switch (err) {
    case EINTR:
      return 2;
    case EAGAIN:
    case ENOSR:
    case EPROTO:
    case ENOBUFS:
      return 1;
    case EPIPE:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
      return 0;
    default:
      break;
  }
  if (op) {
    const char* f = file ? file : "";
    while (strncmp(f, "../", 3) == 0) f += 3;
    log_message("301 Internal warning: Unexpected return from %s at %s:%d (%d: %m)", op, f, line, err);
  }
  errno = err;
  return -1;
}
