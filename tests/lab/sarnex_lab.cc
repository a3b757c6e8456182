#include "tests/lab/sarnex_lab.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

std::string lab_program(const std::string& name) {
  if (name == "sarnex") return MORVA_SARNEX;
  if (name == "vpn") return MORVA_VPN;
  if (name == "vpnd") return MORVA_VPND;
  if (name == "kmodsim") return MORVA_KMODSIM;
  return name;
}

std::string rule_allow_all(const std::string& service) {
  return "<> 0.0.0.0 allow 0.0.0.0 (" + service + " noauth)\n";
}

// ---- SarnexLab

SarnexLab::SarnexLab(bool with_log_daemon) {
  if (with_log_daemon) quorlind_ = std::make_unique<lab_quorlind>(env);
  symlink(MORVA_VPN, (env.bin_dir() + "/vpn").c_str());
  symlink(MORVA_VIDIDEVAD, (env.bin_dir() + "/vididevad").c_str());
}

SarnexLab::~SarnexLab() {
  // SIGKILL cannot be caught, so a daemon left over by a failed test ends here whatever state it
  // is in.
  if (daemon_.running()) daemon_.stop(SIGKILL);
}

void SarnexLab::remove_vpn() const { unlink((env.bin_dir() + "/vpn").c_str()); }

bool SarnexLab::start() {
  daemon_ = lab_process();  // forget the copy that ran before
  return lab_start_daemon(MORVA_SARNEX, {}, env.environment(extra_env), daemon_, &first_status_);
}

int SarnexLab::start_second(std::string* standard_error) {
  return lab_run_to_end(MORVA_SARNEX, {}, env.environment(extra_env), env.root() + "/second.err",
                        standard_error, {}, 15s);
}

std::vector<std::string> SarnexLab::log() const {
  std::vector<std::string> out;
  // Records made before the log is opened (the vpn child's) go to the log
  // daemon's socket.
  for (const std::string& file : {env.logfile(), env.socket_log()})
    for (const std::string& line : lab_read_lines(file)) {
      // The marker is 9 characters long, so "... sarnex: 104 text" yields "104 text". Lines
      // without it are dropped.
      const size_t at = line.find(" sarnex: ");
      if (at != std::string::npos) out.push_back(line.substr(at + 9));
    }
  return out;
}

std::vector<std::string> SarnexLab::log_with(const std::string& fragment) const {
  return lab_texts_with(log(), fragment);
}

std::string SarnexLab::wait_log(const std::string& fragment, std::chrono::milliseconds timeout) const {
  return lab_wait_text([this] { return log(); }, fragment, timeout);
}

std::vector<std::string> SarnexLab::vpn_runs() const { return lab_read_lines(env.bin_dir() + "/vpn.record"); }

std::vector<std::string> SarnexLab::vididevad_runs() const {
  return lab_read_lines(env.bin_dir() + "/vididevad.record");
}

// ---- QueryClient

QueryClient::QueryClient(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the closing zero byte, which strcpy() writes. A path that is too long
  // leaves fd_ at -1, so connected() is false.
  if (path.size() >= sizeof addr.sun_path) return;
  strcpy(addr.sun_path, path.c_str());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{10, 0};
  // On Linux the send timeout also limits a connect() that waits for room in the listener's queue,
  // so it has to be set before connecting. It stays in force for send() too.
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

QueryClient::~QueryClient() {
  if (fd_ >= 0) close(fd_);
}

bool QueryClient::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error and a false result; SIGPIPE
    // would kill the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string QueryClient::line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before ended_ is looked at, so whole lines that came in before the
    // end are still handed out. A last piece without a newline stays in buf_ and gives "".
    const size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string out = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      return out;
    }
    if (ended_ || fd_ < 0) return "";
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // With a timeout of 0 the socket is not read at all: only a line already in buf_ can be
    // returned.
    if (left <= 0) return "";
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the remaining time is worked out
    // anew from the fixed deadline.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buf_.append(buf, static_cast<size_t>(n));
  }
}

std::string QueryClient::ask(const std::string& request, std::chrono::milliseconds timeout) {
  if (!send(request)) return "";
  return line(timeout);
}

bool QueryClient::sees_end(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // An unconnected client skips the loop and counts as ended, so callers check connected() first
  // where that matters.
  while (!ended_ && fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0)
      ended_ = true;
    else
      buf_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::vector<uint32_t> sarnex_listed_ids(QueryClient& c) {
  std::vector<uint32_t> ids;
  if (!c.send("D\n")) return ids;
  // The leading "D" is cut off before parsing, so "Dtelnet client.example server.example 67174404
  // 5" gives 67174404. An empty line, from a timeout or a closed connection, also ends the loop,
  // and the ids read so far are returned.
  for (std::string l; (l = c.line()) != "DEOF\n" && !l.empty();) {
    std::istringstream words(l.substr(1));
    std::string service, source, destination;
    uint32_t id = 0;
    words >> service >> source >> destination >> id;
    ids.push_back(id);
  }
  return ids;
}
