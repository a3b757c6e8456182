// A small program of the lab tests, built on the runtime like the system's
// daemons are.
//
//   labprog write <threads> <records> <options> <ident>
//       opens the log with the options (hexadecimal) on LOG_LOCAL0, and
//       logs <records> records from each of <threads> threads:
//       "101 rec <pid> <thread> <n> <filler>"; exits 0.
//   labprog daemon <what>
//       daemonizes, installs the fatal handlers, opens the log in direct
//       mode as a proxy does, logs "100 labprog started", then:
//         idle      waits for SIGTERM, logs "100 labprog stopping", exits 0
//         children  starts children that end in different ways and reports
//                   them from its loop; logs "100 labprog reported %d"
//         segv | ud2 | hlt   faults (write to an unmapped page, undefined instruction,
//                   privileged instruction)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conf/proc.h"
#include "runtime/log/log.h"
#include "runtime/log/morvalog.h"
#include "runtime/start/start.h"

namespace {

int write_records(int threads, int records, int options, const char* ident) {
  openlog(ident, options, LOG_LOCAL0);
  // Filler that makes records long enough for torn writes to show.
  const std::string filler(64, 'x');
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t, records, &filler] {
      for (int n = 0; n < records; ++n)
        log_message("101 rec %d %d %d %s", static_cast<int>(getpid()), t, n, filler.c_str());
    });
  for (auto& th : pool) th.join();
  return 0;
}

int g_stop_pipe[2];

void on_term(int sig) {
  const int saved = errno;
  const char b = static_cast<char>(sig);
  ssize_t rc = write(g_stop_pipe[1], &b, 1);
  (void)rc;
  errno = saved;
}

void start_children() {
  const int endings[] = {3, 0, -SIGTERM, -SIGKILL, -SIGSEGV};
  for (int e : endings) {
    const pid_t pid = fork();
    if (pid != 0) continue;
    if (e >= 0) _exit(e);
    signal(-e, SIG_DFL);
    raise(-e);
    _exit(99);
  }
}

void fault(const std::string& what) {
  if (what == "segv") {
    // Unmapped but not null, so that no sanitizer stops the write first.
    static volatile uintptr_t unmapped = 16;
    volatile int* p = reinterpret_cast<volatile int*>(unmapped);
    *p = 1;
  } else if (what == "ud2") {
    __asm__ volatile("ud2");
  } else if (what == "hlt") {
    __asm__ volatile("hlt");
  }
}

int run_daemon(const std::string& what, int argc, char** argv) {
  daemonize(1, 1, 1, 0, argc, argv);
  install_fatal_handlers();
  openlog("labprog", LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
  if (pipe(g_stop_pipe) != 0) return 1;
  bsdsignal(SIGTERM, on_term);
  log_message("100 labprog started");
  fault(what);
  if (what == "children") start_children();

  int reported = 0;
  for (;;) {
    struct pollfd fds[2] = {{g_stop_pipe[0], POLLIN, 0}, {reaper_fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
    if (fds[1].revents & POLLIN) {
      reported += reaper_report();
      if (what == "children" && reported == 5) log_message("100 labprog reported %d", reported);
    }
    if (fds[0].revents & POLLIN) break;
  }
  log_message("100 labprog stopping");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 6)
    return write_records(atoi(argv[2]), atoi(argv[3]), static_cast<int>(strtol(argv[4], nullptr, 16)),
                         argv[5]);
  if (mode == "daemon" && argc == 3) return run_daemon(argv[2], argc, argv);
  return 2;
}
