// Stand-in for the log daemon.
//
// Creates the shared log file "logfile" and its semaphore set (keyed by the
// log directory's inode) with the runtime's own morvalog_open(1), accepts
// records on "morvalog.socket" in the configuration directory and appends
// every line that begins with "<%d>" to the shared log file, in the file's
// own form (the time, this host's short name, the rest), whole or not at
// all, so that one file holds every program's records whichever way they
// came.  Records the file did not take are counted, and the count is
// logged ("N records lost") once the file takes a record again.  Each
// record is also copied, as it arrived, to a capture file for tests.
//
// Any local user who can reach the socket can send a record, so the
// sender's credentials come with every read (SO_PASSCRED: the process id,
// user and group the kernel names with the bytes, as a system log daemon
// takes them), and the daemon vouches by them, never by what a record
// says of itself nor by who may open the socket.  A record is written as
// it came when its sender runs as root, or when its ident is "nuvraui"
// (the web login, which the web server runs as its own user) and its
// sender is in the web server's group (runtime/net/localpeer.h).  Every
// other record goes into the log file with "[unverified] " in front of its
// message text (after "ident: ", or in front of the whole record when it
// has no ident), so that it cannot pass for a record of the program it
// names: so does one from any sender, root too, that names a process id
// other than the sender's ("sarnex[1]:"), and one whose sender the kernel
// did not name, or that several processes wrote in parts.  Once that is
// decided, every control character of the record (ident and time stamp
// included; TAB and DEL too; not the newline that ends it) goes into the
// log file as "#" and three octal digits ("#033" for ESC, "#000" for NUL),
// as system log daemons write them: no record can move a terminal's cursor
// back over the mark or make the file binary to grep.  A record names
// the process id only when its writer opened the log with LOG_PID
// ("sarnex: ..." has none); the kernel gives the sending process's id (the
// thread group's), which is the id every thread of a writer names.  The
// capture file keeps the records as they arrived, control characters and
// all, unmarked: it is the tests' record of the bytes sent.
//
// The log file, its generations and the capture file are readable by
// their owner only (0600): records name users, addresses and what they
// did.
// SIGHUP rotates the log file: the current file becomes "logfile.<n>", a new
// empty "logfile" takes its place and the generation moves on, so that
// every writer reopens.  SIGTERM and SIGINT end it; the semaphore set stays:
// it belongs to the file, which the proxies go on appending to while the
// daemon is down.
//
// The socket is its owner's alone (0700) unless the socket file it replaces
// was given to a group (the web server's, whose login program logs here):
// then that group and its bits stay, never rights for every local user.  So
// the socket file stays at exit too (a writer finds nobody listening, as it
// would find no file): the next start takes the group from it.  The event
// socket (-k) is removed at exit, while the path is still the socket bound.
// One copy runs at a time: a second one finds the first's lock
// ("quorlind.lock" in the log directory), says "303 quorlind is already
// running" on standard error and in the log, and ends with status 1.
//
// With -k it also plays the log daemon's part towards the kernel module:
// the kernel's event records (one per datagram, as the module hands them
// over) arriving on a Unix datagram socket are logged through the
// runtime's kernel-event accounting (runtime/packet/kevent.h), into the shared
// log file.
//
//   quorlind [-c capture-file] [-s] [-k event-socket]
//     -c  the capture file (default: "socket.log" in the log directory)
//     -s  socket only: no log file and no semaphore set
//     -k  the Unix datagram socket the kernel's event records arrive on
//
// Reports "ready" on standard output once it serves, and "rotated <n>" after
// each rotation, for the lab harness.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/conf/paths.h"
#include "runtime/conf/paths_log.h"
#include "runtime/conf/proc.h"
#include "runtime/conf/single_copy.h"
#include "runtime/host/hostname.h"
#include "runtime/log/log.h"
#include "runtime/log/morvalog.h"
#include "runtime/net/localpeer.h"
#include "runtime/net/sockfile.h"
#include "runtime/packet/kevent.h"
#include "runtime/start/start.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

// Handlers only record the signal.
void on_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  ssize_t rc = write(g_signal_pipe[1], &byte, 1);
  (void)rc;
  errno = saved;
}

void say(const char* fmt, int n = 0) {
  printf(fmt, n);
  fflush(stdout);
}

// Log files are the owner's alone, also one that an older copy left
// readable by everybody.
constexpr mode_t kLogMode = 0600;

// A regular file made the owner's alone; anything else (a capture to
// /dev/null, say) is left as it is.
bool owner_only(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return !S_ISREG(st.st_mode) || fchmod(fd, kLogMode) == 0;
}

bool create_logfile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogMode);
  if (fd < 0) return false;
  const bool ok = owner_only(fd);
  close(fd);
  return ok;
}

// Replaces "logfile" by a new empty file in one step (no moment without a
// "logfile"), keeps the old one as "logfile.<n>" and moves the generation.
bool rotate(int n) {
  const std::string live = paths_logfile();
  const std::string fresh = live + ".new";
  const std::string kept = live + "." + std::to_string(n);
  unlink(fresh.c_str());
  if (!create_logfile(fresh)) return false;
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0) {
    if (rename(fresh.c_str(), kept.c_str()) != 0) return false;
  } else if (rename(live.c_str(), kept.c_str()) != 0 || rename(fresh.c_str(), live.c_str()) != 0) {
    return false;
  }
  morvalog_newfile();
  return true;
}

// The log socket: owner only, unless the socket it replaces was given to a
// group (the web server's, whose programs log here): that group and its
// bits stay, never rights for every local user.  Set before it listens.
int listen_on(const char* path, sockfile_bound* bound) {
  const int s = sockfile_bind(path, SOCK_STREAM, 0700, bound);
  if (s < 0) return -1;
  // Before any connection: what a sender writes before it is accepted
  // carries its credentials too, and accepted sockets inherit the option.
  const int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return -1;
  if (listen(s, 128) != 0) return -1;
  return s;
}

// Who sent a piece of a connection's stream, as the kernel names it with
// the bytes.  Unknown: no credentials came, or a line was written in parts
// by different processes sharing the connection.
struct sender {
  bool known = false;
  pid_t pid = 0;  // 0: the kernel could not name it here
  uid_t uid = 0;
  gid_t gid = 0;
};

bool same_sender(const sender& a, const sender& b) {
  return a.known && b.known && a.pid == b.pid && a.uid == b.uid && a.gid == b.gid;
}

struct client {
  int fd;
  std::string pending;  // the start of a record not complete yet
  sender pending_from;
};

// Reads what arrived and who sent it.  The kernel never joins the bytes of
// two senders in one read while SO_PASSCRED is on.
ssize_t read_from_sender(int fd, char* buf, size_t size, int flags, sender* from) {
  struct iovec iov = {buf, size};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  *from = sender{};
  for (struct cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
        c->cmsg_len != CMSG_LEN(sizeof(struct ucred)))
      continue;
    struct ucred cred;
    memcpy(&cred, CMSG_DATA(c), sizeof cred);
    *from = sender{true, cred.pid, cred.uid, cred.gid};
  }
  return n;
}

bool is_record(const std::string& line) {
  if (line.size() < 3 || line[0] != '<') return false;
  size_t i = 1;
  while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
  return i > 1 && i < line.size() && line[i] == '>';
}

// The length of the time stamp at the start of a record after its "<%d>":
// "%h %e %T", with or without ".%03d"; 0 when there is none.
size_t stamp_length(const std::string& line, size_t at) {
  if (line.size() < at + 16) return 0;
  if (line[at + 15] == ' ') return 15;
  if (line.size() >= at + 20 && line[at + 15] == '.' && isdigit(static_cast<unsigned char>(line[at + 16])) &&
      isdigit(static_cast<unsigned char>(line[at + 17])) &&
      isdigit(static_cast<unsigned char>(line[at + 18])) && line[at + 19] == ' ')
    return 19;
  return 0;
}

std::string now_stamp() {
  const time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%h %e %T", &tm);
  return buf;
}

std::string short_host() {
  char name[257] = {};
  if (getmyhostname(name, sizeof name) != 0) name[0] = '\0';
  if (char* dot = strchr(name, '.')) *dot = '\0';
  return name;
}

constexpr char kUnverified[] = "[unverified] ";

// The ident of a record's tail (what follows the time stamp) is its first
// word when that ends with ":" ("sarnex:", "tavrin[812]:").  Its name
// (without the process id), whether it names a process id ("[...]" at its
// end), the id when that is a number (0: it is not one), and where the
// message text begins (the tail's start when there is no ident).
struct ident_part {
  std::string name;
  bool names_pid = false;
  pid_t pid = 0;
  size_t message = 0;
};

ident_part parse_ident(const std::string& line, size_t tail) {
  ident_part p;
  p.message = tail;
  const size_t end = line.find_first_of(" \n", tail);
  if (end == std::string::npos || end == tail || line[end - 1] != ':') return p;
  p.message = line[end] == ' ' ? end + 1 : end;
  p.name = line.substr(tail, end - 1 - tail);
  // "name[...]:"
  const size_t open = p.name.rfind('[');
  if (p.name.empty() || p.name.back() != ']' || open == std::string::npos) return p;
  const std::string digits = p.name.substr(open + 1, p.name.size() - open - 2);
  p.name.erase(open);
  p.names_pid = true;
  if (digits.empty() || digits.size() > 9) return p;
  pid_t pid = 0;
  for (const char d : digits) {
    if (!isdigit(static_cast<unsigned char>(d))) return p;
    pid = pid * 10 + (d - '0');
  }
  p.pid = pid;
  return p;
}

// The web login's ident: its records are its own when the web server's
// group sent them.
constexpr char kWebLogin[] = "nuvraui";

// Whether a record is written as it came.  The web server's group is
// looked up for each such record: sarnsock may be given to the group, or
// taken from it, while the daemon runs.
bool vouched_for(const ident_part& ident, const sender& from) {
  if (!from.known) return false;
  if (ident.names_pid && (from.pid <= 0 || ident.pid != from.pid)) return false;
  if (from.uid == 0) return true;
  return ident.name == kWebLogin && localpeer_in_web_group(from.uid, from.gid);
}

// A record with each of its control characters (TAB and DEL too, not the
// newline that ends it) written as "#" and three octal digits ("#033"), as
// system log daemons write them: a carriage return or an escape sequence
// could otherwise move a terminal's cursor back over the "[unverified] "
// mark, and one NUL byte makes grep take the whole file for binary and
// hide every later match.  Bytes from 0x80 up are text (UTF-8) and stay.
std::string with_controls_escaped(const std::string& record) {
  const size_t end = !record.empty() && record.back() == '\n' ? record.size() - 1 : record.size();
  std::string out;
  out.reserve(record.size());
  for (size_t i = 0; i < end; ++i) {
    const unsigned char b = static_cast<unsigned char>(record[i]);
    if (b >= 0x20 && b != 0x7f) {
      out += record[i];
      continue;
    }
    char code[8];
    snprintf(code, sizeof code, "#%03o", b);
    out += code;
  }
  out.append(record, end);
  return out;
}

// The shared log file's form of a socket record: its time stamp (this
// daemon's time when it has none), the host, the rest; a record the
// sender's credentials do not vouch for gets the mark in front of its
// message text.  Whether to vouch is decided on the record as it came;
// its control characters are escaped after that, so the mark stays in
// front of the message text and nothing in the record can move over it.
std::string file_form(const std::string& line, const std::string& host, const sender& from) {
  const size_t at = line.find('>') + 1;
  const size_t stamp = stamp_length(line, at);
  const size_t tail = stamp == 0 ? at : at + stamp + 1;
  const std::string head = (stamp == 0 ? now_stamp() : line.substr(at, stamp)) + " " + host + " ";
  const ident_part ident = parse_ident(line, tail);
  if (vouched_for(ident, from)) return with_controls_escaped(head + line.substr(tail));
  return with_controls_escaped(head + line.substr(tail, ident.message - tail) + kUnverified +
                               line.substr(ident.message));
}

unsigned long g_lost = 0;  // records the file did not take since the last report

void append_record(const std::string& line, const std::string& host, const sender& from) {
  const std::string text = file_form(line, host, from);
  if (morvalog_append(text.data(), text.size()) != 0) {
    ++g_lost;
    return;
  }
  if (g_lost == 0) return;
  const std::string report = now_stamp() + " " + host +
                             " quorlind: 301 Internal warning: " + std::to_string(g_lost) + " records lost\n";
  if (morvalog_append(report.data(), report.size()) == 0) g_lost = 0;
}

// Takes what a sender wrote on the client's connection: each complete
// record into the shared log file (unless socket only) and the capture
// file.  A record counts as that sender's only when all of it came from
// the one process.
void take_lines(client& c, const char* data, size_t n, const sender& from, int capture, bool to_file,
                const std::string& host) {
  const sender first = c.pending.empty() || same_sender(c.pending_from, from) ? from : sender{};
  c.pending.append(data, n);
  size_t start = 0;
  for (size_t nl; (nl = c.pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = c.pending.substr(start, nl - start + 1);
    if (!is_record(line)) continue;
    if (to_file) append_record(line, host, start == 0 ? first : from);
    ssize_t rc = write(capture, line.data(), line.size());
    (void)rc;
  }
  c.pending.erase(0, start);
  c.pending_from = start == 0 ? first : from;
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  std::string capture_path, events_path;
  bool socket_only = false;
  for (int opt; (opt = getopt(argc, argv, "c:sk:")) != -1;) {
    if (opt == 'c')
      capture_path = optarg;
    else if (opt == 's')
      socket_only = true;
    else if (opt == 'k')
      events_path = optarg;
    else
      return 2;
  }
  if (capture_path.empty()) capture_path = std::string(paths_log_dir()) + "/socket.log";

  // One copy: a second would take the socket path from the first, which
  // would run on without a socket, and remove it when it ends.
  if (!single_copy_start("quorlind", LOG_PID | (socket_only ? 0 : MORVALOG_DIRECT))) return 1;

  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  bsdsignal(SIGHUP, on_signal);
  bsdsignal(SIGTERM, on_signal);
  bsdsignal(SIGINT, on_signal);
  bsdsignal(SIGPIPE, SIG_IGN);

  const int capture = open(capture_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogMode);
  if (capture < 0 || !owner_only(capture)) {
    fprintf(stderr, "quorlind: cannot open %s: %s\n", capture_path.c_str(), strerror(errno));
    return 1;
  }
  if (!socket_only) {
    if (!create_logfile(paths_logfile()) || morvalog_open(1) < 0) {
      fprintf(stderr, "quorlind: cannot set up %s: %s\n", paths_logfile(), strerror(errno));
      return 1;
    }
  }
  sockfile_bound bound;
  const int listener = listen_on(paths_morvalog_socket(), &bound);
  if (listener < 0) {
    const char* step = bound.failed ? bound.failed : "listen";
    fprintf(stderr, "quorlind: cannot listen on %s (%s): %s\n", paths_morvalog_socket(), step,
            strerror(errno));
    return 1;
  }
  int events = -1;
  sockfile_bound events_bound;
  if (!events_path.empty()) {
    // Its own records (the kernel's events) go straight to the shared file.
    openlog("quorlind", LOG_PID | (socket_only ? 0 : MORVALOG_DIRECT), LOG_LOCAL0);
    // The kernel module's, which runs as root: its owner's alone.
    events = sockfile_bind(events_path.c_str(), SOCK_DGRAM | SOCK_NONBLOCK, 0700, &events_bound);
    if (events < 0) {
      fprintf(stderr, "quorlind: cannot receive events on %s: %s\n", events_path.c_str(), strerror(errno));
      return 1;
    }
  }
  const std::string host = short_host();
  say("ready\n");

  std::vector<client> clients;
  int rotations = 0;
  bool stop = false;
  while (!stop) {
    std::vector<struct pollfd> fds = {
        {g_signal_pipe[0], POLLIN, 0}, {listener, POLLIN, 0}, {events, POLLIN, 0}};
    for (auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      char sigs[16];
      const ssize_t n = read(g_signal_pipe[0], sigs, sizeof sigs);
      for (ssize_t i = 0; i < n; ++i) {
        if (sigs[i] == SIGHUP && !socket_only) {
          if (rotate(rotations + 1))
            say("rotated %d\n", ++rotations);
          else
            fprintf(stderr, "quorlind: rotation failed: %s\n", strerror(errno));
        } else if (sigs[i] == SIGTERM || sigs[i] == SIGINT) {
          stop = true;
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) clients.push_back({c, {}, {}});
    }
    if (fds[2].revents & POLLIN) {
      while (kevent_receive(events) == 1) {
      }
    }
    // Client descriptors follow the three fixed ones in the same order.
    for (size_t i = 3, k = 0; i < fds.size(); ++i) {
      client& c = clients[k];
      bool closed = false;
      if (fds[i].revents) {
        char buf[8192];
        sender from;
        const ssize_t n = read_from_sender(c.fd, buf, sizeof buf, 0, &from);
        if (n > 0) {
          take_lines(c, buf, static_cast<size_t>(n), from, capture, !socket_only, host);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          closed = true;
        }
      }
      if (closed) {
        close(c.fd);
        clients.erase(clients.begin() + k);
      } else {
        ++k;
      }
    }
  }

  for (auto& c : clients) {
    // Whatever is still queued on a connection is kept.
    char buf[8192];
    ssize_t n;
    sender from;
    while ((n = read_from_sender(c.fd, buf, sizeof buf, MSG_DONTWAIT, &from)) > 0)
      take_lines(c, buf, static_cast<size_t>(n), from, capture, !socket_only, host);
    close(c.fd);
  }
  // Only while the path is still ours.
  if (events >= 0) sockfile_remove_own(events_path.c_str(), events_bound.id);
  return 0;
}
