#include "tests/support/statsd_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#ifndef MORVA_STATSD
#error "MORVA_STATSD must name the statistics daemon stand-in"
#endif

namespace {

// One datagram to 127.0.0.1:port and its reply, from a socket of its own.
std::string exchange(int port, const std::string& datagram, int wait_ms) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // Connecting a UDP socket sends nothing; it limits what is received to datagrams from this port
  // and lets the kernel report a closed port as an error.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size())) {
    pollfd p{fd, POLLIN, 0};
    // A socket error also wakes poll; recv then fails and the reply stays empty.
    if (poll(&p, 1, wait_ms) == 1) {
      // Larger than any UDP payload over IPv4, so no reply is cut; one buffer per thread keeps it
      // off the stack.
      static thread_local char buf[65536];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

}  // namespace

StatsdStandin::StatsdStandin(std::vector<std::string> args) {
  char tmpl[] = "/tmp/morva-statsd-port-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  // Only the unique name is wanted; until the daemon creates the file, the open below fails and
  // the wait goes on.
  unlink(tmpl);
  port_file_ = tmpl;
  char dir_tmpl[] = "/tmp/morva-statsd-dir-XXXXXX";
  if (!mkdtemp(dir_tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = dir_tmpl;

  const std::string program = MORVA_STATSD;
  // Port 0 leaves the choice of a free port to the system; the real number comes back through the
  // port file.
  std::vector<std::string> argv_s = {program,    "--port",          "0", "--port-file",
                                     port_file_, "--test-controls", dir_};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  fflush(nullptr);
  owner_ = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that crashes must not leave its stand-in running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  for (int i = 0; i < 1000 && port_ == 0; ++i) {
    if (FILE* f = fopen(port_file_.c_str(), "r")) {
      // A file opened before its number is written resets port_ to 0, which keeps the loop
      // running.
      if (fscanf(f, "%d", &port_) != 1) port_ = 0;
      fclose(f);
    }
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) throw std::runtime_error("the statistics daemon stand-in did not start: " + program);
}

StatsdStandin::~StatsdStandin() {
  if (getpid() != owner_) return;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    // A signal can interrupt the wait, which is then repeated so that the child is reaped.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  unlink(port_file_.c_str());
  std::error_code ignored;
  // Dump names are up to the test, so the whole tree goes; with the error code, failures do not
  // throw from the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

std::string StatsdStandin::control(const std::string& command) const {
  // "collect" and "!collect" send the same datagram.
  return exchange(port_, command.starts_with("!") ? command : "!" + command, 5000);
}

std::string StatsdStandin::request(const std::string& datagram, int wait_ms) const {
  return exchange(port_, datagram, wait_ms);
}
