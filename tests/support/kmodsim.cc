#include "tests/support/kmodsim.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// Limit in milliseconds for the start of the child and for each reply.
constexpr int kWaitMs = 10000;

// Waits for a child to end, up to about ms; true when it did.
bool reap(pid_t pid, int ms) {
  for (int waited = 0; waited <= ms; waited += 10) {
    int status;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace

std::string kmodsim_program() {
  if (const char* env = getenv("MORVA_KMODSIM"); env && *env) return env;
  // Tests and benchmarks live one directory below the build tree's root.
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "kmodsim";
  // readlink does not end its result with a NUL, so the length has to be passed on.
  std::string path(exe, static_cast<size_t>(n));
  // The first cut drops the program's name and the second its directory: /b/tests/x becomes
  // /b/tests, then /b.
  path.resize(path.rfind('/'));
  path.resize(path.rfind('/'));
  return path + "/standin/kmod/kmodsim";
}

KmodSim::KmodSim(bool probes) {
  // had_env_ tells a variable that was set to an empty string from one that was not set, so that
  // the destructor restores the right case.
  if (const char* old = getenv("MORVAVELMARDIR")) {
    had_env_ = true;
    saved_env_ = old;
  }
  // Set before the fork, so the child inherits it as well.
  setenv("MORVAVELMARDIR", dir_.path().c_str(), 1);

  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  const std::string program = kmodsim_program();
  // Empties the stdio buffers so that the child does not get a copy of pending output.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // A test that crashes must not leave its stand-in running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (probes)
      execl(program.c_str(), "kmodsim", "-d", dir_.path().c_str(), "-r", static_cast<char*>(nullptr));
    else
      execl(program.c_str(), "kmodsim", "-d", dir_.path().c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and stdio flushing copied from
    // the test process.
    _exit(127);
  }
  // The parent must drop its write end, or read would not see end of file when the child dies
  // early.
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    ADD_FAILURE() << "fork failed";
    return;
  }
  pollfd p{out[0], POLLIN, 0};
  char line[16] = {};
  // A child that ended also wakes poll, but read then returns 0 and the start counts as failed.
  const bool ready =
      poll(&p, 1, kWaitMs) == 1 && read(out[0], line, sizeof line - 1) > 0 && strncmp(line, "ready", 5) == 0;
  close(out[0]);
  if (!ready) {
    ADD_FAILURE() << "kmodsim did not start: " << program;
    stop();
    return;
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s/admin", dir_.path().c_str());
  // SOCK_SEQPACKET keeps message boundaries, so one send is one command and one recv takes one
  // whole reply.
  admin_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (connect(admin_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ADD_FAILURE() << "cannot reach kmodsim's admin socket: " << strerror(errno);
    stop();
  }
}

KmodSim::~KmodSim() {
  stop();
  if (had_env_)
    setenv("MORVAVELMARDIR", saved_env_.c_str(), 1);
  else
    unsetenv("MORVAVELMARDIR");
}

// Asks the child to quit when connected, gives it about two seconds, then kills it. Both members
// go back to -1, so a second call does nothing.
void KmodSim::stop() {
  if (admin_ >= 0) {
    const char quit[] = "quit";
    send(admin_, quit, sizeof quit - 1, MSG_NOSIGNAL);
    close(admin_);
    admin_ = -1;
  }
  if (pid_ > 0) {
    if (!reap(pid_, 2000)) {
      kill(pid_, SIGKILL);
      reap(pid_, 2000);
    }
    pid_ = -1;
  }
}

// Returns "" when not connected, on a socket error and after a timeout, which a caller cannot tell
// from an empty reply.
std::string KmodSim::command(const std::string& text) {
  if (admin_ < 0) return "";
  if (send(admin_, text.data(), text.size(), MSG_NOSIGNAL) < 0) return "";
  pollfd p{admin_, POLLIN, 0};
  if (poll(&p, 1, kWaitMs) != 1) return "";
  // The reply's size first, so that a long log is read whole; an empty
  // reply is a message too and must be taken off the socket.
  const ssize_t size = recv(admin_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (size < 0) return "";
  // The extra byte keeps the buffer from being empty when the reply is.
  std::string reply(static_cast<size_t>(size) + 1, '\0');
  const ssize_t n = recv(admin_, reply.data(), reply.size(), 0);
  if (n < 0) return "";
  reply.resize(static_cast<size_t>(n));
  return reply;
}

void KmodSim::script(const std::string& text) { EXPECT_EQ(command(text), "ok") << text; }

std::vector<std::string> KmodSim::events() {
  std::vector<std::string> out;
  std::istringstream in(command("log"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> KmodSim::events(const std::string& kind) {
  std::vector<std::string> out;
  // The space is part of the comparison, so kind "open" does not match an event starting with
  // "opened".
  for (const std::string& e : events())
    if (e.compare(0, kind.size() + 1, kind + " ") == 0) out.push_back(e);
  return out;
}

// A counter the reply does not name reads as 0.
long KmodSim::counter(const std::string& name) {
  const auto fields = event_fields(command("counters"));
  auto it = fields.find(name);
  return it == fields.end() ? 0 : strtol(it->second.c_str(), nullptr, 10);
}

// Splits each word at its first "=", so a=b=c gives a the value b=c. Words without "=" are
// skipped, and the last of a repeated name wins.
std::map<std::string, std::string> event_fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return out;
}
