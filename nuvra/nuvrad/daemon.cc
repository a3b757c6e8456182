#include "nuvra/nuvrad/daemon.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>

#include "auth/auth.h"
#include "auth/mechanism.h"
#include "nuvra/nuvrad/request.h"
#include "nuvra/nuvrad/session.h"
#include "nuvra/nuvrad/talk.h"
#include "runtime/conf/config.h"
#include "runtime/conf/proc.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/net/sockutil.h"
#include "runtime/start/start.h"

namespace {

constexpr int kSweepEvery = 5;  // seconds
constexpr time_t kFirstSweep = 5;

time_t next_sweep = kFirstSweep;

void set_open_files(int32_t limit) {
  if (limit <= 0) return;
  const struct rlimit files { static_cast<rlim_t>(limit), static_cast<rlim_t>(limit) };
  // Raising the hard limit needs privilege; without it the daemon runs on
  // with what it has.
  if (setrlimit(RLIMIT_NOFILE, &files) != 0)
    log_message("301 Internal warning: can't set number of open files (%m)");
}

}  // namespace

int open_daemon_socket(uint16_t* port) {
  static uint16_t port_cache = 0;
  *port = service_port(NUVRAD_SERVICE, NUVRAD_DEFAULT_PORT, &port_cache);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_startup_failure("401 Internal error: Unable to create socket for nuvrad port: %m");
    return -1;
  }
  // No SO_REUSEADDR: on a UDP port it would let a second copy bind beside
  // this one and take half of the dialogues' datagrams.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    log_startup_failure("401 Internal error: Unable to bind to nuvrad port: %m");
    close(fd);
    return -1;
  }
  return fd;
}

void serve_pass(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  const int ready = poll(&p, 1, wait_ms);
  if (ready < 0) {
    if (errno != EINTR) log_message("301 Internal warning: Select failed: %m");
    return;
  }
  const time_t now = clock_now();
  if (ready > 0) handle_request(fd);
  if (now > next_sweep) {
    session_expire(SESSION_IDLE_LIMIT);
    next_sweep = now + kSweepEvery;
  }
}

void serve_loop(int fd) {
  for (;;) serve_pass(fd, kSweepEvery * 1000);
}

void serve_reset() { next_sweep = kFirstSweep; }

void nuvrad_main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  // Out of memory anywhere ends the daemon as the authentication side does
  // ("610 ...", status 1), not with an uncaught exception.
  std::set_new_handler([] { auth_fatal_nomem("new"); });
  openlog("nuvrad", LOG_PID | LOG_NDELAY, LOG_LOCAL0);
  // Checked while whoever started the daemon still sees its standard error.
  if (daemon_check_config_dir() != 0) exit(1);
  if (config_get_bool("nuvrad", 1) != 1) exit(0);
  bsdsignal(SIGPIPE, SIG_IGN);

  const int32_t max_sessions = config_get_int("nuvrad.max_sessions", 1000);
  const int32_t max_auth = config_get_int("nuvrad.max_auth", 230);
  set_open_files(config_get_int("nuvrad.max_files", 255));
  if (session_table_init(max_sessions, max_auth) != 0) {
    log_startup_failure("401 Internal error: Unable to allocate memory for session table: %m");
    exit(1);
  }
  uint16_t port = 0;
  const int fd = open_daemon_socket(&port);
  if (fd < 0) exit(1);

  daemonize(1, 1, 1, 0, argc, argv);
  auth_load_mechanisms();
  log_message("122 Daemon listening on port(s): %d/udp", port);
  serve_loop(fd);
}
