/*
 * Runs the server program as a child process and talks to it over UDP on loopback. The constructor
 * spawns it and polls a port file until the child has written its service port and its control
 * port. After that, events(), handled() and counts() send a command through control() and parse
 * the text that comes back, while record() hands the same addresses and port to mksdconf so that
 * client and servers agree. The destructor stops the child and removes the port file, but only in
 * the process that created the object.
 */
#include "tests/support/ace_standin.h"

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
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef MORVA_ACESERV
#error "MORVA_ACESERV must name the ACE/Server stand-in"
#endif
#ifndef MORVA_MKSDCONF
#error "MORVA_MKSDCONF must name the sdconf.rec tool"
#endif

namespace {

pid_t spawn(const std::vector<std::string>& args) {
  // execv wants writable char pointers, so argv points into this copy, which must stay unchanged
  // until the exec.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& s : copy) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Puts this process's pending output ahead of whatever the child prints.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A test that crashes must not leave its stand-in running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Retries when a signal interrupts the wait. After any other error the status stays -1, which
// WIFEXITED does not take for a normal exit, so mksdconf() then returns -1 too.
int wait_status(pid_t pid) {
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

AceStandin::AceStandin(std::vector<std::string> addresses, std::vector<std::string> args) {
  char tmpl[] = "/tmp/morva-aceserv-port-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  // Only the unique name is wanted. With the file gone, fopen below fails until the child has
  // created it.
  unlink(tmpl);
  port_file_ = tmpl;

  std::vector<std::string> argv = {MORVA_ACESERV, "--port-file", port_file_};
  for (const std::string& a : addresses) {
    argv.push_back("--listen");
    argv.push_back(a);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  addresses_ = addresses;
  // A test may fork while this object lives. The copy in the forked process must not stop the
  // server its parent still uses, so the destructor compares process ids.
  owner_ = getpid();
  pid_ = spawn(argv);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // 1000 rounds with a pause of 10 ms make up the limit of about 10 seconds.
  for (int i = 0; i < 1000 && port_ == 0; ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // No destructor runs for an object whose constructor throws, so the file is removed here.
      unlink(port_file_.c_str());
      throw std::runtime_error("the ACE/Server stand-in could not start");
    }
    if (FILE* f = fopen(port_file_.c_str(), "r")) {
      // A file caught before both numbers are in it gives fewer than 2 conversions. Setting port_
      // back to 0 keeps the loop going.
      if (fscanf(f, "%d %d", &port_, &control_port_) != 2) port_ = 0;
      fclose(f);
    }
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) throw std::runtime_error("the ACE/Server stand-in did not start");
}

AceStandin::~AceStandin() {
  if (getpid() != owner_) return;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    wait_status(pid_);
  }
  unlink(port_file_.c_str());
}

std::string AceStandin::control(const std::string& command) const {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(control_port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string text = "!" + command;
  std::string reply;
  // Connecting the UDP socket limits it to datagrams from the control port. It also lets a refused
  // port end the poll early with an error, and the reply then stays empty.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) == 1) {
      // Larger than any UDP payload, so a reply is not cut short, and static to keep 64 KB off the
      // stack.
      static thread_local char buf[65536];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

std::vector<std::string> AceStandin::events() const {
  std::vector<std::string> out;
  std::istringstream in(control("log"));
  std::string line;
  std::getline(in, line);  // "!ok"
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> AceStandin::events(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& e : events())
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  return out;
}

std::vector<std::string> AceStandin::handled(const std::string& letter) const {
  std::vector<std::string> out;
  for (const std::string& e : events()) {
    // "0 e user=alice" becomes "e user=alice", whose first word is "e". Events whose first word is
    // longer than one letter are not requests and are skipped, as are those that end in " again".
    const std::string text = e.substr(e.find(' ') + 1);
    const std::string first = text.substr(0, text.find(' '));
    if (first.size() != 1 || text.ends_with(" again")) continue;
    if (letter.empty() || first == letter) out.push_back(text);
  }
  return out;
}

std::vector<unsigned> AceStandin::counts() const {
  unsigned c[4] = {};
  // No reply, or one in another form, gives an empty vector, which wait_counts() treats as not
  // reached yet unless it was asked for nothing.
  if (sscanf(control("count").c_str(), "!ok s0=%u s1=%u s2=%u s3=%u", &c[0], &c[1], &c[2], &c[3]) != 4)
    return {};
  return {c[0], c[1], c[2], c[3]};
}

std::vector<unsigned> AceStandin::wait_counts(const std::vector<unsigned>& at_least) const {
  std::vector<unsigned> now;
  for (int i = 0; i < 1000; ++i) {
    now = counts();
    bool reached = now.size() >= at_least.size();
    // Only the servers listed in at_least are compared: {1, 0} is reached by {1, 0, 0, 0}.
    for (size_t s = 0; reached && s < at_least.size(); ++s) reached = now[s] >= at_least[s];
    if (reached) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On a timeout these are simply the last counts read, so the caller has to check them.
  return now;
}

int AceStandin::record(const std::string& path, const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"-o", path, "-p", std::to_string(port_)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), addresses_.begin(), addresses_.end());
  return mksdconf(args);
}

int mksdconf(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {MORVA_MKSDCONF};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(argv);
  if (pid < 0) return -1;
  const int status = wait_status(pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
