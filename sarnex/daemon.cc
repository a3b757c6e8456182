#include "sarnex/daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/random.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/conf/paths_log.h"
#include "runtime/conf/proc.h"
#include "runtime/host/hostname.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/log/morvalog.h"
#include "runtime/net/sockfile.h"
#include "runtime/start/start.h"
#include "sarnex/command.h"
#include "sarnex/conntab.h"
#include "sarnex/csvr_client.h"
#include "sarnex/fddesc.h"
#include "sarnex/location.h"
#include "sarnex/memstat.h"
#include "sarnex/peer.h"
#include "sarnex/policy.h"
#include "sarnex/reload.h"
#include "sarnex/threshold.h"

namespace {

constexpr const char kVersion[] = "6.5";
constexpr int kTick = 10;        // seconds between housekeeping ticks
constexpr int kRecheck = 60;     // seconds between re-checks of time restrictions
constexpr int kBannerWait = 5;   // seconds the banner may take to reach the log file
constexpr int kClearEvery = 31;  // consecutive select failures before offenders are cleared
constexpr rlim_t kOpenFiles = 256;
constexpr socklen_t kAcceptAddress = 110;

struct loop_state {
  int main_socket = -1;
  int gwp_socket = -1;
  bool accept_failed = false;
  int select_failures = 0;
  time_t last_tick = 0;
  time_t last_recheck = 0;
  time_t last_sweep_start = 0;
};
loop_state loop;

char my_hostname[128];

// The signal pipe: handlers write a byte, the loop waits on the read end.
int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t exit_signal = 0;
volatile sig_atomic_t report_requested = 0;

void sleep_one_second() {
  timespec ts{1, 0};
  nanosleep(&ts, nullptr);
}

// Acts on what the handlers recorded.  The pipe is emptied only when select
// found it readable: the flags are what counts, and a pass that serves
// queries costs no extra system call for a pipe with nothing in it.
void handle_signals(bool drain_pipe) {
  if (drain_pipe && signal_pipe[0] >= 0) {
    char drain[64];
    while (read(signal_pipe[0], drain, sizeof drain) > 0) {
    }
  }
  if (exit_signal) sarnex_signal_exit(exit_signal);
  if (report_requested) {
    report_requested = 0;
    memstat_report();
  }
}

void close_fd(int fd) {
  if (fddesc* d = fddesc_find(fd)) {
    fddesc_close(d);
    return;
  }
  fdset_remove_read(fd);
  fdset_remove_write(fd);
  SARNEX_CLOSE(fd);
  fdlimit_lower();
}

// Descriptors of a master set on which select itself fails; removed from
// the set when clearing.  The number found.
int probe_set(fd_set* set, const char* name, bool clearing) {
  int found = 0;
  for (int fd = 0; fd < fd_limit; ++fd) {
    if (!FD_ISSET(fd, set)) continue;
    fd_set one;
    FD_ZERO(&one);
    FD_SET(fd, &one);
    timeval zero{0, 0};
    if (select(fd + 1, &one, nullptr, nullptr, &zero) >= 0 || errno == EINTR || errno == EAGAIN) continue;
    if (clearing) {
      log_message_unchecked(
          "401 Internal error: socket %d gives error %M on select -- found in %s -- clearing it from fd_set",
          fd, name);
      FD_CLR(fd, set);
    } else {
      log_message_unchecked("301 Internal warning: socket %d gives error %M on select -- found in %s", fd,
                            name);
    }
    ++found;
  }
  return found;
}

void select_failed() {
  const int err = errno;
  bool clearing = false;
  if (++loop.select_failures == kClearEvery) {
    loop.select_failures = 0;
    clearing = true;
  }
  int found = probe_set(&master_read, "Read descriptors", clearing);
  found += probe_set(&master_write, "Write descriptors", clearing);
  if (!found) {
    errno = err;
    log_message("301 Internal warning: select failed, but no specific fds seemed to cause the failure (%m)");
  }
  if (clearing) fdlimit_lower();
  sleep_one_second();
}

void accept_on(int listener, fd_set* ready) {
  if (listener < 0 || !FD_ISSET(listener, ready)) return;
  FD_CLR(listener, ready);
  struct sockaddr_un from;
  socklen_t len = kAcceptAddress;
  const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
  if (fd >= FD_SETSIZE) {
    SARNEX_CLOSE(fd);
    errno = EMFILE;
  }
  if (fd < 0 || fd >= FD_SETSIZE) {
    log_message("301 Internal warning: accept failed (%m)");
    loop.accept_failed = true;
    return;
  }
  loop.accept_failed = false;
  uid_t uid = 0;
  uint8_t rights = PEER_REFUSED;
  if (!peer_admit(fd, &uid, &rights)) {
    SARNEX_CLOSE(fd);
    return;
  }
  fdset_add_read(fd);
  fdlimit_raise(fd);
  fddesc* d = fddesc_new(fd, SARNFD_SERVER);
  d->peer_uid = uid;
  d->rights = rights;
  int on = 1;
  ioctl(fd, FIONBIO, &on);
}

// What a read and a write step share: a closed descriptor goes (and
// accepting may be tried again), an unwatched one leaves both sets.
void settle(int fd, int rc) {
  if (rc == CMD_CLOSE) {
    close_fd(fd);
    loop.accept_failed = false;
  } else if (rc == CMD_UNWATCH) {
    fdset_remove_read(fd);
    fdset_remove_write(fd);
  }
}

// Sends what the descriptor has ready (and serves the requests that came
// behind it).  A reply the socket does not take whole waits in the write
// set, and the descriptor leaves the read set meanwhile; once all is sent
// it is read again.
void send_ready(int fd, bool in_write_set) {
  const int rc = writecommand(fd);
  if (rc == CMD_WRITE) {
    if (!in_write_set) {
      fdset_remove_read(fd);
      fdset_add_write(fd);
    }
    return;
  }
  if (rc != CMD_READ) {
    settle(fd, rc);
    return;
  }
  if (in_write_set) {
    fdset_remove_write(fd);
    fdset_add_read(fd);
  }
}

// Each request's reply goes out as soon as it is made, before the next
// readable descriptor is read: the client waits no longer than its own
// question takes.
void read_ready(fd_set* readable) {
  fd_iter it;
  fd_iter_init(&it, readable, fd_limit);
  for (int fd; (fd = fd_iter_next(&it)) >= 0;) {
    const int rc = readcommand(fd);
    if (rc == CMD_WRITE)
      send_ready(fd, false);
    else
      settle(fd, rc);
  }
}

void write_ready(fd_set* writable) {
  fd_iter it;
  fd_iter_init(&it, writable, fd_limit);
  for (int fd; (fd = fd_iter_next(&it)) >= 0;) send_ready(fd, true);
}

int install_signal_pipe() {
  if (signal_pipe[0] >= 0) return 0;
  return pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC);
}

void install_signals() {
  bsdsignal(SIGINT, sarnex_signal_record);
  bsdsignal(SIGTERM, sarnex_signal_record);
  bsdsignal(SIGQUIT, sarnex_signal_record);
  for (int sig : {SIGHUP, SIGPIPE, SIGALRM, SIGURG, SIGTSTP}) bsdsignal(sig, SIG_IGN);
  bsdsignal(SIGCHLD, child_reaper);
  for (int sig : {SIGTTIN, SIGTTOU, SIGIO, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH})
    bsdsignal(sig, SIG_IGN);
  bsdsignal(SIGUSR1, sarnex_signal_record);
  bsdsignal(SIGUSR2, SIG_IGN);
}

void create_marker() {
  const char* path = paths_sarnex_started_log();
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_message("343 sarnex Warning: Unable to create marker file %s: %m", path);
    return;
  }
  close(fd);
}

void notify_vpnd() { vpnd_notify(); }

// A group's name, or its number when it has none.
std::string group_text(gid_t gid) {
  struct group g;
  struct group* found = nullptr;
  char buf[1024];
  if (getgrgid_r(gid, &g, buf, sizeof buf, &found) == 0 && found) return found->gr_name;
  return std::to_string(gid);
}

// "R": a reload that finds gateway.cf in error (and may not go on with the
// old rules) ends the daemon.
const char* reload_command() {
  const char* answer = rule_reload(false);
  if (!answer) sarnex_exit(1);
  return answer;
}

}  // namespace

void sarnex_signal_record(int sig) {
  const int saved = errno;
  if (sig == SIGUSR1)
    report_requested = 1;
  else
    exit_signal = sig;
  if (signal_pipe[1] >= 0) {
    const char byte = 1;
    ssize_t rc = write(signal_pipe[1], &byte, 1);
    (void)rc;
  }
  errno = saved;
}

void sarnex_signal_exit(int sig) {
  syslog(LOG_LOCAL0 | LOG_CRIT, "607 Daemon exited on signal (%d)", sig);
  if (sig == SIGTERM) {
    unlink(paths_sarnex_started_log());
    sarnex_exit(1);
  }
  abort();
}

void sarnex_exit(int status) {
  // Held log records and open records' lines first.
  proc_exit_work();
  closelog();
  closeallfds(nullptr);
  _exit(status);
}

int sarnex_listen(const char* path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(addr.sun_path, path);
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&addr);

  // Another copy serves the path only when the path itself is a socket
  // that answers.  A symbolic link (to some other live socket, say) or a
  // file that is no socket is stale and is replaced: a connect would
  // follow the link and take whatever answers there for another copy.
  struct stat at;
  if (lstat(path, &at) == 0 && S_ISSOCK(at.st_mode)) {
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return -1;
    const bool answered = connect(probe, sa, sizeof addr) == 0;
    SARNEX_CLOSE(probe);
    if (answered) {  // another copy is serving the path
      errno = EADDRINUSE;
      return -1;
    }
  }

  // Owner only unless the socket replaced was given to a group (the web
  // server's, so that the web login may ask): whoever reaches the socket
  // may reload the rules or shut the daemon down.  Group and mode are set
  // before the socket listens.
  sockfile_bound bound;
  const int fd = sockfile_bind(path, SOCK_STREAM, 0700, &bound);
  if (fd < 0) {
    const char* step = bound.failed ? bound.failed : "";
    if (strcmp(step, "chmod") == 0)
      log_message("301 Internal warning: can't chmod sarnex socket %s", path);
    else if (strcmp(step, "chgrp") == 0)
      log_message("301 Internal warning: can't give sarnex socket %s to group %s of the socket it replaces",
                  path, group_text(bound.heritage.gid).c_str());
    return -1;
  }
  if (bound.heritage.kept) {
    struct stat st;
    const unsigned mode = lstat(path, &st) == 0 ? st.st_mode & 07777 : 0;
    log_message("120 sarnex Info: socket %s keeps group %s of the socket it replaces (mode %04o)", path,
                group_text(bound.heritage.gid).c_str(), mode);
  }
  if (listen(fd, 32) != 0) {
    const int e = errno;
    sockfile_remove_own(path, bound.id);
    SARNEX_CLOSE(fd);
    errno = e;
    return -1;
  }
  return fd;
}

void startup_banner() {
  char path[PATH_MAX];
  logfile_path_copy(path, sizeof path);
  FILE* f = fopen(path, "r");
  if (!f) {
    // The log is the owner's alone, as the log daemon makes it.
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    f = fopen(path, "r");
  }
  if (!f) {
    log_message("101 Velmar Quellmark V%s starting up", kVersion);
    return;
  }
  fseek(f, 0, SEEK_END);
  const long end = ftell(f);
  log_message("101 Velmar Quellmark V%s starting up", kVersion);
  // Done as soon as a line has arrived; at most the full wait.
  for (int tries = 0; tries < kBannerWait * 20; ++tries) {
    char buf[256];
    clearerr(f);
    fseek(f, end, SEEK_SET);
    if (fgets(buf, sizeof buf, f)) {
      fclose(f);
      return;
    }
    usleep(50000);
  }
  fclose(f);
  FILE* out = fopen(path, "a");
  if (!out) return;
  const time_t now = clock_now();
  char when[32];
  ctime_r(&now, when);
  char host[1024];
  if (getmyhostname(host, sizeof host) != 0) host[0] = '\0';
  fprintf(out, "%.15s %s : 609 syslog daemon not running\n", when + 4, host);
  fclose(out);
}

void sarnex_loop_init(int main_socket, int gwp_socket) {
  loop = loop_state{};
  loop.main_socket = main_socket;
  loop.gwp_socket = gwp_socket;
  fdset_reset();
  for (int fd : {main_socket, gwp_socket})
    if (fd >= 0) {
      fdset_add_read(fd);
      fdlimit_raise(fd);
    }
  loop.last_tick = loop.last_recheck = clock_now();
}

void sarnex_loop_pass(const struct timeval* wait) {
  handle_signals(false);
  fd_set readable = master_read;
  fd_set writable = master_write;
  timeval timeout{loop.accept_failed ? 1 : kTick, 0};
  if (wait) timeout = *wait;
  if (loop.accept_failed && loop.main_socket >= 0) FD_CLR(loop.main_socket, &readable);
  // The signal and reaper pipes are watched in every pass but are no
  // descriptors of the table.
  int nfds = fd_limit;
  const int wakers[] = {signal_pipe[0], reaper_fd()};
  for (int fd : wakers)
    if (fd >= 0 && fd < FD_SETSIZE) {
      FD_SET(fd, &readable);
      if (fd + 1 > nfds) nfds = fd + 1;
    }

  const int ready = select(nfds, &readable, &writable, nullptr, &timeout);
  if (ready < 0) {
    if (errno == EINTR || errno == EAGAIN) {
      handle_signals(true);
      reaper_report();
      sleep_one_second();
      return;
    }
    select_failed();
    return;
  }
  loop.select_failures = 0;
  int left = ready;
  for (int fd : wakers)
    if (fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &readable)) {
      FD_CLR(fd, &readable);
      --left;
      if (fd == signal_pipe[0])
        handle_signals(true);
      else
        reaper_report();
    }
  if (left == 0) {
    loop.accept_failed = false;
    sarnex_housekeeping();
    return;
  }
  accept_on(loop.main_socket, &readable);
  accept_on(loop.gwp_socket, &readable);
  read_ready(&readable);
  write_ready(&writable);
  sarnex_housekeeping();
}

void sarnex_housekeeping() {
  const time_t now = clock_now();
  const time_t next_tick = loop.last_tick + kTick;
  // Started early enough to end before the tick.
  if (!list_sweep_running() && loop.last_sweep_start < next_tick &&
      now >= next_tick - list_sweep_duration()) {
    loop.last_sweep_start = next_tick;
    list_sweep_start();
  }
  if (now >= next_tick) {
    loop.last_tick = now;
    dump_check();
    fddesc_each([now](fddesc* d) {
      if (d->deadline && d->deadline < now) fddesc_timeout(d, now);
    });
    connection_drop_inactive();
  }
  if (now - loop.last_recheck >= kRecheck) {
    loop.last_recheck = now;
    connection_recheck_expired(sarnex_policy_get().recheck);
  }
}

void dump_check() {
  char* trigger = paths_join(paths_log_dir, "sarnex.dump");
  if (trigger && unlink(trigger) == 0) {
    char* dat = paths_join(paths_log_dir, "sarnex.dat");
    if (FILE* out = dat ? fopen(dat, "w") : nullptr) {
      sarnex_policy_get().dump(out);
      fclose(out);
    }
    free(dat);
  }
  free(trigger);
}

void fddesc_timeout(fddesc* d, time_t now) {
  if (d->type == SARNFD_CLIENT) {
    if (d->daemon && !d->daemon->name.empty())
      log_message(
          "301 Internal warning: SARNFD_CLIENT(subtype %d) socket %d (port %d) to service %s timed out (%d "
          "secs "
          "past timeout, %d bytes in buffer)",
          d->subtype, d->fd, d->daemon->port, d->daemon->name.c_str(), static_cast<int>(now - d->deadline),
          static_cast<int>(d->reply_len));
    else
      log_message("401 Internal error: %s socket %d timed out", "SARNFD_CLIENT", d->fd);
  }
  fddesc_close(d);
}

void sarnex_shutdown() {
  log_message("102 Shutdown command received, sarnex quitting");
  vpn_command(false);
  connection_close_all();
  csvr_killall_all();
  sarnex_exit(0);
}

void sarnex_main(int argc, char** argv) {
  // The resolver's query ids come from the system's random generator.
  runtime_hooks hooks{};
  hooks.query_id_source = random_word;
  runtime_start(hooks);
  memstat_install_new_handler();
  install_fatal_handlers();
  install_signal_pipe();
  install_signals();
  vpn_command(true);
  getmyhostname(my_hostname, sizeof my_hostname);

  location_lookups_from_config();
  reload_read_settings();
  const bool direct = config_get_bool("sarnex.log_direct", 1) == 1;
  openlog("sarnex", direct ? LOG_NDELAY | MORVALOG_DIRECT : LOG_NDELAY, LOG_LOCAL0);
  if (daemon_check_config_dir() != 0) sarnex_exit(1);
  if (config_enabled("sarnex") != 1) sarnex_exit(1);

  const int main_socket = sarnex_listen(paths_sarnsock());
  if (main_socket < 0) {
    // "Already running" only when another copy holds the socket.
    if (errno == EADDRINUSE)
      log_startup_failure("303 %s is already running", "sarnex");
    else
      log_startup_failure("701 FATAL: can't listen on %s: %m", paths_sarnsock());
    sarnex_exit(1);
  }
  // The marker says that this copy started; a copy that found another
  // one running leaves that one's marker alone.
  unlink(paths_sarnex_started_log());
  const int gwp_socket = sarnex_listen(paths_sarnsock_gwp());
  if (gwp_socket < 0) log_message("401 Internal error: can't get socket for gwproxy connections");

  if (daemonize(1, 0, 1, 0, argc, argv) != 0) {
    log_message("603 fork failed (%m)");
    sarnex_exit(1);
  }
  // The vpn child started above belongs to the process that just left.
  threshold_children_detached();
  conntab_set_proxy_ops(csvr_conntab_ops());
  startup_banner();
  create_marker();
  active_ids_clear();

  command_reload = reload_command;
  command_reload_hook = notify_vpnd;
  command_shutdown_hook = sarnex_shutdown;
  if (!rule_reload(true)) sarnex_exit(1);

  const struct rlimit files { kOpenFiles, kOpenFiles };
  if (setrlimit(RLIMIT_NOFILE, &files) != 0)
    log_message("301 Internal warning: can't set number of open files (%m)");

  sarnex_loop_init(main_socket, gwp_socket);
  for (;;) sarnex_loop_pass(nullptr);
}
