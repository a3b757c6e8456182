#include "tests/support/sorvatek_standin.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "auth/mech/sorvatek/agent.h"

#ifndef MORVA_SORVATEKD
#error "MORVA_SORVATEKD must name the token server stand-in"
#endif

namespace {

// Limits the address draws in both classes; the port is fixed, so only the address can change.
constexpr int kAttempts = 32;

// A random address of 127.27.0.0/16, never the network or broadcast form.
std::string random_address() {
  // Seeded once per process from the system, so test processes running side by side draw different
  // addresses.
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> octet(1, 254);
  return "127.27." + std::to_string(octet(generator)) + "." + std::to_string(octet(generator));
}

sockaddr_in at_port(const std::string& address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(SORVATEK_PORT);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

SorvatekStandin::SorvatekStandin(const sorvatek_standin_settings& settings) {
  char tmpl[] = "/tmp/morva-sorvatekd-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  { std::ofstream(dir_ + "/script") << settings.script; }
  // A process forked from the test later inherits a copy of this object; comparing its pid with
  // this one keeps its destructor from stopping the server or deleting the files.
  owner_ = getpid();
  for (int attempt = 0; attempt < kAttempts && pid_ < 0; ++attempt) {
    address_ = random_address();
    std::vector<std::string> argv_s = {MORVA_SORVATEKD,  "--key",  settings.key, "--script",
                                       dir_ + "/script", "--addr", address_,     "--port-file",
                                       dir_ + "/port",   "--log",  dir_ + "/log"};
    if (!settings.fault.empty()) argv_s.insert(argv_s.end(), {"--fault", settings.fault});
    if (settings.split) argv_s.push_back("--split");
    // These pointers lead into the strings of argv_s, so the optional arguments are added before
    // and the vector stays unchanged until exec.
    std::vector<char*> argv;
    for (std::string& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // A test that crashes must not leave its stand-in running.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Waits for the port file (it listens) or its exit (98: address taken).
    for (int i = 0; i < 1000; ++i) {
      // The file's existence is enough; its content is not needed, as the port is known
      // beforehand.
      if (exists(dir_ + "/port")) {
        pid_ = pid;
        break;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // Leaves only the waiting loop, with pid_ still negative, so the outer loop draws a new
        // address.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 98) break;
        throw std::runtime_error("sorvatekd exited at start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Zero means the child still runs after about 10 seconds without a port file. One that exited
    // with 98 has been reaped above, so waitpid gives -1 here and the next attempt follows.
    if (pid_ < 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      throw std::runtime_error("sorvatekd did not start listening");
    }
  }
  if (pid_ < 0) throw std::runtime_error("no free loopback address for sorvatekd");
}

SorvatekStandin::~SorvatekStandin() {
  if (pid_ > 0 && getpid() == owner_) {
    kill(pid_, SIGTERM);
    // Waiting first means the server no longer writes to the directory when its files are removed.
    waitpid(pid_, nullptr, 0);
  }
  if (getpid() == owner_) {
    // rmdir removes only an empty directory, so a new file kept there must be added to this list.
    for (const char* name : {"script", "port", "log"}) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }
}

sockaddr_in SorvatekStandin::socket_address() const { return at_port(address_); }

std::vector<std::string> SorvatekStandin::log() const { return read_lines(dir_ + "/log"); }

size_t SorvatekStandin::count(std::string_view prefix) const {
  size_t n = 0;
  // Searching backwards from position 0 can match only at the start of the line; the comparison
  // adds 1 or 0.
  for (const std::string& line : log()) n += line.rfind(prefix, 0) == 0;
  return n;
}

bool SorvatekStandin::wait_for(std::string_view prefix, size_t n) const {
  for (int i = 0; i < 1000; ++i) {
    // Checked before the first sleep, so lines already logged, or an n of 0, return at once.
    if (count(prefix) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string SorvatekStandin::dump() const {
  std::string out = "sorvatekd at " + address_ + ":\n";
  for (const std::string& line : log()) out += "  " + line + "\n";
  return out;
}

SorvatekDeadAddress::SorvatekDeadAddress(bool blackhole) {
  for (int attempt = 0; attempt < kAttempts && fd_ < 0; ++attempt) {
    address_ = random_address();
    const sockaddr_in a = at_port(address_);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A bound socket that does not listen reserves the address while the kernel refuses
    // connections to it.
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) throw std::runtime_error("no free loopback address");
  if (!blackhole) return;
  // One connection fills a queue of length 0: later connects go unanswered.
  const sockaddr_in a = at_port(address_);
  queued_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Nobody calls accept: the kernel completes this one handshake by itself, and the connection
  // stays in the queue.
  if (listen(fd_, 0) != 0 || connect(queued_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot fill the listener's queue");
}

SorvatekDeadAddress::~SorvatekDeadAddress() {
  if (queued_ >= 0) close(queued_);
  if (fd_ >= 0) close(fd_);
}

sockaddr_in SorvatekDeadAddress::socket_address() const { return at_port(address_); }
