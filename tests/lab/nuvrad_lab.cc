/*
 * Runs the nuvrad program inside a network namespace and talks to it with raw datagrams. The
 * configuration is written into the lab tree before start(), which launches the daemon through a
 * function that enters the namespace in the child, then waits for the listening line in the log.
 * Clients move the calling thread into the namespace just long enough to make a socket, which
 * stays there afterwards. The log functions read the shared file afresh and pick out nuvrad's
 * records by the program name in each line.
 */
#include "tests/lab/nuvrad_lab.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tests/support/system_crypt.h"

// ---- netns_guard

netns_guard::netns_guard(const lab_netns& ns) : netns_guard(ns.name()) {}

netns_guard::netns_guard(const std::string& ns_name) {
  // A network namespace belongs to a thread, hence thread-self. The descriptor must be opened
  // before the switch, as it is the way back.
  self_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + ns_name).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = self_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
}

netns_guard::~netns_guard() {
  if (self_ < 0) return;
  setns(self_, CLONE_NEWNET);
  close(self_);
}

std::function<bool()> netns_enter(const lab_netns& ns) {
  // The name is copied, so the function doesn't depend on the namespace object staying alive.
  return [name = ns.name()] { return lab_netns_enter(name); };
}

// ---- NuvradClient

NuvradClient::NuvradClient(const lab_netns& ns, int port) : NuvradClient(ns.name(), port) {}

NuvradClient::NuvradClient(const std::string& ns_name, int port) {
  netns_guard in(ns_name);
  if (!in.ok()) return;
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket sends nothing, but lets the kernel report an unreachable port on it as
  // ECONNREFUSED, which refused() reads.
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

NuvradClient::~NuvradClient() {
  if (fd_ >= 0) close(fd_);
}

bool NuvradClient::send(const std::string& datagram) {
  return ::send(fd_, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
}

std::string NuvradClient::reply(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "(no reply)";
  char buf[8192];
  const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 ? "(no reply)" : std::string(buf, static_cast<size_t>(n));
}

std::string NuvradClient::ask(const std::string& datagram, std::chrono::milliseconds timeout) {
  return send(datagram) ? reply(timeout) : "(send failed)";
}

int NuvradClient::refused() {
  char c;
  // A waiting datagram is consumed by this check. EAGAIN means there is neither data nor an error,
  // and gives 0.
  return recv(fd_, &c, 1, MSG_DONTWAIT) < 0 && errno != EAGAIN ? errno : 0;
}

// ---- NuvradLab

NuvradLab::NuvradLab() : quorlind_(env) {}

NuvradLab::~NuvradLab() {
  if (daemon_.running()) daemon_.stop(SIGKILL);
}

void NuvradLab::config(const std::string& extra) const {
  env.write_config("port.velmar-nuvrad=" + std::to_string(NUVRAD_LAB_PORT) + "\n" + extra);
}

std::string NuvradLab::user_line(const std::string& user, const char* password, const char* salt) {
  return user + ":" + system_crypt_text(password, salt) + ":100:10:" + user + "\n";
}

std::function<bool()> NuvradLab::enter() const { return netns_enter(ns); }

bool NuvradLab::start() {
  if (!quorlind_.ready() || !ns.ok()) return false;
  daemon_ = lab_process();
  if (!lab_start_daemon(MORVA_NUVRAD, {}, env.environment(), daemon_, &first_status_, LAB_START_TIMEOUT,
                        enter()))
    return false;
  // The launch succeeding is not enough: the daemon counts as started once its 122 line is in the
  // log.
  return !wait_log("122 Daemon listening on port(s): ").empty();
}

int NuvradLab::run_foreground(std::string* err) const {
  // env -i drops the test's own variables, and the lab's are then handed to env as NAME=value
  // arguments.
  std::vector<std::string> argv = {"ip", "netns", "exec", ns.name(), "env", "-i"};
  for (const std::string& v : env.environment()) argv.push_back(v);
  // The shell sends standard error to the captured output and then discards standard output; the
  // other order would discard both. exec makes the program's exit status the shell's, and timeout
  // ends a run that hangs after 20 s.
  for (const char* a : {"timeout", "20", "sh", "-c", "exec \"$0\" 2>&1 >/dev/null", MORVA_NUVRAD})
    argv.push_back(a);
  int status = -1;
  *err = lab_output(argv, &status);
  return status;
}

std::vector<std::string> NuvradLab::log() const {
  std::vector<std::string> out;
  for (const std::string& line : lab_read_lines(env.logfile())) {
    const size_t at = line.find(" nuvrad[");
    if (at == std::string::npos) continue;
    // Searching from the program name skips any earlier "]: ". "... nuvrad[12]: 122 Daemon" yields
    // "122 Daemon", the 3 being the length of the separator.
    const size_t text = line.find("]: ", at);
    if (text != std::string::npos) out.push_back(line.substr(text + 3));
  }
  return out;
}

std::vector<std::string> NuvradLab::log_with(const std::string& fragment) const {
  return lab_texts_with(log(), fragment);
}

std::string NuvradLab::wait_log(const std::string& fragment, std::chrono::milliseconds timeout) const {
  return lab_wait_text([this] { return log(); }, fragment, timeout);
}

std::string NuvradLab::log_text() const {
  std::ifstream f(env.logfile());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
