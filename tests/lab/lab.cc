/*
 * Runs programs as child processes in a throwaway directory tree and waits, with time limits, for
 * their output, exit status and log lines. Ended children are gathered by reap_all into one map
 * shared by the whole test process, and a set of owned pids separates children that a lab_process
 * holds from daemons not yet claimed. A daemon start waits for the launched process to exit with
 * 0, then looks in the map and in /proc for the detached process that the subreaper setting handed
 * over. The map and the set have no lock, so calls that touch them belong on one thread.
 */
#include "tests/lab/lab.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

struct proc_stat {
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';
  std::string comm;
};

bool read_stat(pid_t pid, proc_stat& st) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(f, text)) return false;
  // The name may itself hold spaces or parentheses, so it runs from the first '(' to the last ')'.
  // "42 (a) b) S 1 42" gives the name "a) b", then state S, parent 1 and group 42.
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  st.comm = text.substr(open + 1, close - open - 1);
  return sscanf(text.c_str() + close + 1, " %c %d %d", &st.state, &st.ppid, &st.pgrp) == 3;
}

// Every child of the test process is reaped here and its status kept for
// whoever asks for that process id, with its name and process group, read
// before the zombie goes: a daemon may end before anyone looked for it.
struct reaped_child {
  // The raw value from waitpid, to be read with WIFEXITED and its relatives.
  int status;
  proc_stat st;
};

std::map<pid_t, reaped_child>& reaped() {
  static std::map<pid_t, reaped_child> m;
  return m;
}

// Pids held by a lab_process. find_detached_child skips them, so a second daemon of the same
// program is not mistaken for the first.
std::set<pid_t>& owned() {
  static std::set<pid_t> s;
  return s;
}

void reap_all() {
  for (;;) {
    siginfo_t si{};
    // WNOWAIT leaves the zombie in place so that its /proc entry can still be read; the waitpid
    // below removes it. A zero si_pid means children exist but none has ended, and an error covers
    // having no children at all.
    if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0) return;
    reaped_child r{};
    read_stat(si.si_pid, r.st);
    if (waitpid(si.si_pid, &r.status, 0) != si.si_pid) return;
    reaped()[si.si_pid] = r;
  }
}

// Daemons fork twice; as a subreaper this process inherits them.
const bool subreaper = [] {
  // Without this an orphaned daemon would get another parent, and the parent check in
  // find_detached_child would reject it. It runs during static initialization, before a test can
  // start a daemon.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) perror("PR_SET_CHILD_SUBREAPER");
  return true;
}();

// The pointers borrow from v, which must outlive the result unchanged. The closing null is the end
// mark that the exec calls require.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// A child of this process that no lab_process owns, detached into its own
// process group as a daemon is, with the program's name.
pid_t find_detached_child(const std::string& path) {
  // The kernel keeps 15 characters of a process name, so the file name is cut to match:
  // "a-very-long-daemon" is compared as "a-very-long-dae".
  std::string comm = path.substr(path.rfind('/') + 1).substr(0, 15);
  // The middle process is still in this process's group until its setsid,
  // and leads its own group after it: neither is the daemon.
  const pid_t ours = getpgrp();
  // Children already reaped come first, since they have left /proc. The entry stays in the map, so
  // a later wait on the adopted pid still gets its status.
  for (auto& [pid, r] : reaped())
    if (!owned().count(pid) && r.st.pgrp != pid && r.st.pgrp != ours && r.st.comm == comm) return pid;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    proc_stat st;
    // A process can vanish between the directory listing and this read; it is then skipped.
    if (!read_stat(pid, st) || st.ppid != getpid()) continue;
    // If middle process 100 calls setsid and forks 101, the daemon 101 is in group 100, which is
    // neither its own pid nor this process's group, and so it passes.
    if (owned().count(pid) || st.pgrp == pid || st.pgrp == ours || st.comm != comm) continue;
    return pid;
  }
  return -1;
}

}  // namespace

// ---- lab_env

lab_env::lab_env() {
  const char* t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/morva-lab-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  // mkdtemp creates the directory with mode 0700; programs running as another user must be able to
  // enter it.
  chmod(root_.c_str(), 0755);
  for (auto dir : {config_dir(), log_dir(), base_dir(), bin_dir()}) mkdir(dir.c_str(), 0755);
}

lab_env::~lab_env() {
  // The log file's semaphore set outlives the log daemon (it belongs to the
  // file); it goes with the tree.
  struct stat st;
  if (stat(log_dir().c_str(), &st) == 0) {
    // The key is the inode number of the log directory, so this has to happen before the tree is
    // removed. Without IPC_CREAT the call finds an existing set and does not make a new one.
    const int set = semget(static_cast<key_t>(st.st_ino), 3, 0);
    if (set >= 0) semctl(set, 0, IPC_RMID);
  }
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

bool lab_secret_file(std::string_view name) {
  for (std::string_view secret :
       {"gwpasswd", "keystore.cf", "ticket.cf", "ccsecret", "cryptocards", "skeykeys"})
    if (name == secret) return true;
  return false;
}

void lab_env::write_config(std::string_view text, std::string_view name) const {
  const std::string path = config_dir() + "/" + std::string(name);
  const mode_t mode = lab_secret_file(name) ? 0600 : 0644;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  // Also a file written before, which keeps its mode through O_TRUNC.
  bool ok = fchmod(fd, mode) == 0;
  // A write may take part of the text, so the loop goes on from done. An interrupted write is
  // retried; another error or a zero count ends the loop as a failure.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  close(fd);
  if (!ok) fprintf(stderr, "lab: cannot write %s\n", path.c_str());
}

std::vector<std::string> lab_env::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string s = *e;
    // Inherited settings with this prefix are dropped so that the tester's own environment does
    // not reach the programs. An entry in extra is appended, not substituted for one of the same
    // name.
    if (s.rfind("MORVA", 0) == 0) continue;
    env.push_back(s);
  }
  env.push_back("MORVACONFIGDIR=" + config_dir());
  env.push_back("MORVALOGDIR=" + log_dir());
  env.push_back("MORVADIR=" + base_dir());
  env.push_back("MORVABINDIR=" + bin_dir());
  for (auto& x : extra) env.push_back(x);
  return env;
}

void lab_env::apply() const {
  setenv("MORVACONFIGDIR", config_dir().c_str(), 1);
  setenv("MORVALOGDIR", log_dir().c_str(), 1);
  setenv("MORVADIR", base_dir().c_str(), 1);
  setenv("MORVABINDIR", bin_dir().c_str(), 1);
}

// ---- lab_process

lab_process::~lab_process() {
  if (running()) stop(SIGKILL, 5s);
  if (out_fd_ >= 0) close(out_fd_);
  // The kernel may give this number to a later daemon, which the search would skip if it were
  // still listed as owned.
  if (pid_ > 0) owned().erase(pid_);
}

lab_process::lab_process(lab_process&& o) noexcept { *this = std::move(o); }

// Assigning over a running process does not stop it: the swap hands it to o, whose destructor then
// ends it. The owned set is keyed by pid and needs no change.
lab_process& lab_process::operator=(lab_process&& o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(out_fd_, o.out_fd_);
  std::swap(out_buf_, o.out_buf_);
  std::swap(status_, o.status_);
  return *this;
}

bool lab_process::start(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, bool capture_stdout,
                        const std::function<bool()>& before_exec) {
  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env);
  int out[2] = {-1, -1};
  if (capture_stdout && pipe2(out, O_CLOEXEC) != 0) return false;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // The copy on descriptor 1 lacks the close-on-exec flag and survives execve, while both
    // original pipe ends close there.
    if (capture_stdout) dup2(out[1], 1);
    // Status 126 means before_exec refused and 127 that execve failed. _exit skips the exit
    // handlers and static destructors copied from the test process.
    if (before_exec && !before_exec()) _exit(126);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (capture_stdout) {
    // While the parent held a write end, read_line could not see the end of the output when the
    // child exits.
    close(out[1]);
    out_fd_ = out[0];
  }
  pid_ = pid;
  status_ = -1;
  owned().insert(pid);
  return true;
}

bool lab_process::start_function(const std::function<int()>& body) {
  // The child flushes its own copy of the buffers before it exits, so text still pending here
  // would be printed twice.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int rc = body();
    fflush(nullptr);
    _exit(rc);
  }
  pid_ = pid;
  status_ = -1;
  owned().insert(pid);
  return true;
}

// Leaves the child's entry in the map, so wait can still collect the status after this has
// returned false.
bool lab_process::running() const {
  if (pid_ <= 0 || status_ != -1) return false;
  reap_all();
  return reaped().count(pid_) == 0;
}

bool lab_process::read_line(std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  for (;;) {
    // The buffer is searched first, so lines already received are returned even after the pipe has
    // closed or the time is up.
    const size_t nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return true;
    }
    if (out_fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    // At the end of output an unfinished last line stays in the buffer and is not returned.
    if (n <= 0) return false;
    out_buf_.append(buf, n);
  }
}

// Returns the raw wait status, so an exit code of 3 comes back as 768, or -1 if the time runs out.
// The map entry is taken out and the status kept in status_, which makes later calls return the
// same value.
int lab_process::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (status_ != -1) return status_;
  const auto deadline = clock_type::now() + timeout;
  for (;;) {
    reap_all();
    auto it = reaped().find(pid_);
    if (it != reaped().end()) {
      status_ = it->second.status;
      reaped().erase(it);
      return status_;
    }
    if (clock_type::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

int lab_process::stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (status_ != -1) return status_;
  kill(pid_, sig);
  const int st = wait(timeout);
  // With SIGKILL there is nothing stronger to try. For other signals -1 tells the caller that the
  // process did not end in time, though a successful second wait leaves 9, the SIGKILL status, in
  // status_.
  if (st != -1 || sig == SIGKILL) return st;
  kill(pid_, SIGKILL);
  wait(5s);
  return -1;
}

bool lab_start_daemon(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, lab_process& daemon, int* first_status,
                      std::chrono::milliseconds timeout, const std::function<bool()>& before_exec) {
  lab_process first;
  if (!first.start(path, args, env, false, before_exec)) return false;
  const int st = first.wait(timeout);
  if (first_status) *first_status = st;
  // The launched process must exit with 0 before the search starts. The timeout applies to this
  // wait and again to the search, so a call can take about twice as long.
  if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
  pid_t pid = -1;
  lab_wait_until(
      [&] {
        reap_all();
        pid = find_detached_child(path);
        return pid > 0;
      },
      timeout);
  if (pid <= 0) return false;
  owned().insert(pid);
  daemon.adopt(pid);
  return true;
}

int lab_run_to_end(const std::string& path, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& err_file,
                   std::string* standard_error, const std::function<bool()>& before_exec,
                   std::chrono::milliseconds timeout) {
  lab_process p;
  // Runs in the child. Standard error is redirected before the caller's hook, so the hook's
  // messages reach the file, and the file is opened before the hook can change user.
  const auto prepare = [&] {
    const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd >= 0 && dup2(fd, 2) == 2 && (!before_exec || before_exec());
  };
  if (!p.start(path, args, env, false, prepare)) return -1;
  int status = p.wait(timeout);
  // A process that overran is killed, but the result stays -1 and whatever it wrote is still read
  // below.
  if (status == -1) p.stop(SIGKILL);
  if (standard_error) {
    standard_error->clear();
    for (const std::string& line : lab_read_lines(err_file)) *standard_error += line + "\n";
  }
  return status;
}

// ---- Acting as another local user

bool lab_user_ids(const std::string& user, uid_t* uid, gid_t* gid) {
  const passwd* pw = getpwnam(user.c_str());
  if (!pw) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

bool lab_become(const std::string& user) {
  uid_t uid;
  gid_t gid;
  if (!lab_user_ids(user, &uid, &gid)) return false;
  // Groups must change before the uid, because setuid gives up the privilege needed for them. The
  // last test requires that returning to root fails, so becoming root itself yields false. The
  // change is permanent, hence its use in a forked child.
  return initgroups(user.c_str(), gid) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && getuid() == uid &&
         geteuid() == uid && setuid(0) != 0;
}

bool lab_share_with_web_server(const std::string& path) {
  const group* g = getgrnam("www-data");
  return g && chown(path.c_str(), static_cast<uid_t>(-1), g->gr_gid) == 0 && chmod(path.c_str(), 0660) == 0;
}

bool lab_socket_file(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  unlink(path.c_str());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Room is needed for the closing zero: with the 108 bytes of sun_path on Linux, the longest path
  // accepted is 107 characters.
  if (path.size() >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // Closing the socket leaves its file behind, so the path exists but a connect to it is refused.
  close(fd);
  return ok && chown(path.c_str(), uid, gid) == 0 && chmod(path.c_str(), mode) == 0;
}

// Connects from a child running as user, so the server sees that user as its peer, and passes the
// connected sockets back. The caller owns the descriptors. If the second of three connects fails,
// the result is one descriptor followed by -1 twice; if the child ends early, the list is shorter
// than count.
std::vector<int> lab_connect_as(const std::string& user, const std::string& path, int count) {
  std::vector<int> fds;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fds;
  strcpy(addr.sun_path, path.c_str());
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return fds;
  lab_process child;
  // One message a connection: "1" with the descriptor, or "0" for a
  // connect that failed.
  const bool started = child.start_function([&]() -> int {
    close(pair[0]);
    if (!lab_become(user)) return 1;
    bool failed = false;  // after a failed connect the rest are not tried
    for (int i = 0; i < count; ++i) {
      const int s = failed ? -1 : socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const timeval limit{10, 0};
      // On a Unix socket the send timeout also limits a connect that blocks on a full backlog.
      if (s >= 0) setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      const bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      failed = !ok;
      char byte = ok ? '1' : '0';
      iovec iov{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (ok) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &s, sizeof s);
      }
      if (sendmsg(pair[1], &msg, MSG_NOSIGNAL) != 1) return 1;
      // The message holds its own reference to the socket, so the child can close its copy before
      // the parent has received it.
      if (s >= 0) close(s);
    }
    return 0;
  });
  // With the parent's copy closed, a child that exits early ends the stream at once and the loop
  // below need not sit out its poll timeout.
  close(pair[1]);
  if (!started) {
    close(pair[0]);
    return fds;
  }
  for (int i = 0; i < count; ++i) {
    pollfd p{pair[0], POLLIN, 0};
    // Each connect waits at most 10 s in the child.
    if (poll(&p, 1, 15000) <= 0) break;
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) != 1) break;
    int fd = -1;
    const cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (byte == '1' && c && c->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(c), sizeof fd);
    fds.push_back(fd);
  }
  close(pair[0]);
  child.wait(5s);
  return fds;
}

// ---- lab_quorlind

lab_quorlind::lab_quorlind(const lab_env& env, bool socket_only, const std::string& events) {
  std::vector<std::string> args;
  if (socket_only) args.push_back("-s");
  if (!events.empty()) args.insert(args.end(), {"-k", events});
  if (!proc_.start(MORVA_QUORLIND, args, env.environment(), true)) return;
  std::string line;
  // Waiting for this line keeps a test from using the daemon before it has reported itself ready.
  ready_ = proc_.read_line(line) && line == "ready";
}

lab_quorlind::~lab_quorlind() {
  if (proc_.running()) proc_.stop();
}

int lab_quorlind::rotate(std::chrono::milliseconds timeout) {
  if (kill(proc_.pid(), SIGHUP) != 0) return -1;
  std::string line;
  if (!proc_.read_line(line, timeout) || line.rfind("rotated ", 0) != 0) return -1;
  // The prefix is 8 characters long, so "rotated 3" gives 3.
  return std::stoi(line.substr(8));
}

// ---- helpers

std::vector<std::string> lab_read_lines(const std::string& path) {
  // A file that cannot be opened gives an empty list, which lets callers poll for a log that does
  // not exist yet.
  std::vector<std::string> lines;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> lab_texts_with(const std::vector<std::string>& texts, std::string_view fragment) {
  std::vector<std::string> out;
  for (const std::string& text : texts)
    if (text.find(fragment) != std::string::npos) out.push_back(text);
  return out;
}

// Calls texts afresh on each attempt and returns the first match, or an empty string when the time
// runs out.
std::string lab_wait_text(const std::function<std::vector<std::string>()>& texts, std::string_view fragment,
                          std::chrono::milliseconds timeout) {
  std::string found;
  lab_wait_until(
      [&] {
        const auto lines = lab_texts_with(texts(), fragment);
        if (lines.empty()) return false;
        found = lines.front();
        return true;
      },
      timeout);
  return found;
}

std::string lab_wait_for_line(const std::vector<std::string>& files, std::string_view fragment,
                              std::chrono::milliseconds timeout) {
  std::string found;
  lab_wait_until(
      [&] {
        for (auto& f : files)
          for (auto& line : lab_read_lines(f))
            if (line.find(fragment) != std::string::npos) {
              found = line;
              return true;
            }
        return false;
      },
      timeout);
  return found;
}

bool lab_wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the condition is tried at least once even with a zero
    // timeout.
    if (pred()) return true;
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

namespace {

int run_capture(const std::vector<std::string>& argv, std::string* out, bool quiet) {
  auto args = c_strings(argv);
  int fds[2] = {-1, -1};
  if (out && pipe2(fds, O_CLOEXEC) != 0) return -1;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (out) dup2(fds[1], 1);
    if (quiet) {
      const int null = open("/dev/null", O_WRONLY);
      // Standard output is discarded if it is not being captured; a capture stays in force when
      // quiet is set.
      if (!out) dup2(null, 1);
      dup2(null, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  lab_process p;
  p.adopt(pid);
  owned().insert(pid);
  if (out) {
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    // The pipe is drained before the wait, since a child with much output would otherwise block on
    // a full pipe and not exit. Reading ends when the last holder of the write end closes it, and
    // the 60 s limit starts after that.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) out->append(buf, n);
    close(fds[0]);
  }
  return p.wait(60s);
}

}  // namespace

int lab_run(const std::vector<std::string>& argv, bool quiet) { return run_capture(argv, nullptr, quiet); }

// Returns what was captured even if the program failed; status tells the two apart and holds a raw
// wait status, or -1 if it could not be started or timed out.
std::string lab_output(const std::vector<std::string>& argv, int* status) {
  std::string out;
  const int st = run_capture(argv, &out, false);
  if (status) *status = st;
  return out;
}
