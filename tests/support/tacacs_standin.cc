#include "tests/support/tacacs_standin.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#ifndef MORVA_TACACSD
#error "MORVA_TACACSD must name the TACACS+ server stand-in"
#endif

namespace {

constexpr int kWaitMs = 10000;

}  // namespace

TacacsStandin::TacacsStandin(const std::string& config, const std::string& address) {
  char tmpl[] = "/tmp/morva-tacacsd-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  { std::ofstream(dir_ + "/config") << config; }
  owner_ = getpid();
  int ready[2];
  if (pipe(ready) != 0) return;
  // pipe sets no close-on-exec flag, so the write end survives exec and the program can be told
  // its number.
  const std::string fd = std::to_string(ready[1]);
  std::vector<std::string> argv_s = {MORVA_TACACSD, "--config", dir_ + "/config", "--log", dir_ + "/log",
                                     "--addr",      address,    "--ready-fd",     fd};
  std::vector<char*> argv;
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A test that crashes must not leave its stand-in running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent's copy must go: while it is open, the pipe never reports its end when the child
  // dies, and poll would wait the full time.
  close(ready[1]);
  // The program writes a line once it listens; the pipe closes without one
  // when it fails to start.
  pollfd p{ready[0], POLLIN, 0};
  char line[8] = {};
  // The end of the pipe wakes poll too, but read then returns 0, so only a written line counts as
  // up.
  const bool up = pid > 0 && poll(&p, 1, kWaitMs) == 1 && read(ready[0], line, sizeof line) > 0;
  close(ready[0]);
  if (pid > 0 && !up) {
    // Covers a child that hangs and one that has already exited; the latter remains until waitpid
    // reaps it, so the pid is still its own.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return;
  }
  pid_ = pid;
}

TacacsStandin::~TacacsStandin() {
  // A forked copy of the test process must leave the server and its files alone.
  if (getpid() != owner_) return;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  for (const char* name : {"config", "log"}) unlink((dir_ + "/" + name).c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

std::vector<std::string> TacacsStandin::log() const {
  std::ifstream f(dir_ + "/log");
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

size_t TacacsStandin::count(std::string_view prefix) const {
  size_t n = 0;
  for (const std::string& line : log()) n += line.rfind(prefix, 0) == 0;
  return n;
}

bool TacacsStandin::wait_for(std::string_view prefix, size_t n) const {
  // Counts only the sleeps, not the time spent reading the log, so the real limit is slightly
  // longer.
  for (int waited = 0; waited < kWaitMs; waited += 10) {
    if (count(prefix) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string TacacsStandin::dump() const {
  std::string out = "tacacsd:\n";
  for (const std::string& line : log()) out += "  " + line + "\n";
  return out;
}

TacacsUnanswered::TacacsUnanswered() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port assigned to TACACS; binding it normally needs privileges.
  a.sin_port = htons(49);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 0) != 0) return;
  // One connection fills a queue of length 0.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Kept open until the destructor; a socket that failed to connect is closed at once.
    queued_ = fd;
  } else {
    close(fd);
  }
}

TacacsUnanswered::~TacacsUnanswered() {
  if (queued_ >= 0) close(queued_);
  if (listener_ >= 0) close(listener_);
}
