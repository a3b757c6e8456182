/*
 * Runs a scripted TCP server on its own thread, and builds ports that leave connects hanging. The
 * thread polls a wake pipe, the listener and the open connections; received bytes are cut into
 * lines, each line is recorded, and the script in the shared state decides the reply. Test threads
 * change that script and read the records under one mutex, while the connection table belongs to
 * the serving thread until it is joined. A byte in the wake pipe makes the thread send held
 * replies or end.
 */
#include "tests/support/fake_csvr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/line_peer.h"

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sin;
}

// Port 0 lets the system choose; getsockname then overwrites sin with the port it bound, which is
// handed back in host order.
int listen_loopback(int backlog, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin = loopback(0);
  socklen_t len = sizeof sin;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
    throw std::runtime_error(std::string("fake control port: ") + strerror(errno));
  *port = ntohs(sin.sin_port);
  return fd;
}

}  // namespace

struct FakeControlServer::state {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<uint32_t> live;
  bool split = false;
  bool hold = false;
  bool silent = false;
  // Empty means no replacement, so setting an empty reply brings the normal ones back.
  std::string fixed_reply;
  std::vector<command> seen;
  size_t accepted = 0;
  std::vector<std::pair<int, std::string>> held;  // descriptor, reply

  int listener = -1;
  uint16_t port = 0;
  int wake[2] = {-1, -1};
  struct conn {
    size_t number;
    std::string pending;
  };
  std::map<int, conn> conns;
  std::thread thread;
  bool running = false;

  void serve();
  void on_readable(int fd);
  void answer(int fd, const std::string& line, size_t number);
  void flush_held();
};

// The listener and the pipe must exist before the thread polls them. The thread keeps a plain
// pointer to the state, valid because the destructor joins the thread before the state is freed.
FakeControlServer::FakeControlServer() : s_(std::make_unique<state>()) {
  s_->listener = listen_loopback(16, &s_->port);
  if (pipe2(s_->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  s_->running = true;
  s_->thread = std::thread([st = s_.get()] { st->serve(); });
}

FakeControlServer::~FakeControlServer() { stop(); }

uint16_t FakeControlServer::port() const { return s_->port; }

void FakeControlServer::set_live(std::vector<uint32_t> ids) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->live = std::move(ids);
}

void FakeControlServer::set_split_list(bool split) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->split = split;
}

// Turning this off ends further holding but sends nothing already held; only release() does that.
void FakeControlServer::hold_replies(bool hold) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->hold = hold;
}

void FakeControlServer::release() {
  {
    // Cleared before the wake byte is written: otherwise a reply could be held just after the
    // flush and stay there.
    std::lock_guard<std::mutex> g(s_->mu);
    s_->hold = false;
  }
  const char byte = 'r';
  ssize_t rc = write(s_->wake[1], &byte, 1);
  (void)rc;
}

void FakeControlServer::set_silent(bool silent) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->silent = silent;
}

void FakeControlServer::set_reply(const std::string& bytes) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->fixed_reply = bytes;
}

std::vector<FakeControlServer::command> FakeControlServer::commands() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->seen;
}

std::vector<std::string> FakeControlServer::lines() const {
  std::vector<std::string> out;
  for (auto& c : commands()) out.push_back(c.line);
  return out;
}

size_t FakeControlServer::connections() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->accepted;
}

bool FakeControlServer::wait_for(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(s_->mu);
  // The count is tested before waiting, so earlier commands count too. A command is counted before
  // its reply is written.
  return s_->changed.wait_for(g, timeout, [&] { return s_->seen.size() >= n; });
}

void FakeControlServer::stop() {
  // A second call ends here, as when the destructor follows an explicit stop().
  if (!s_->running) return;
  const char byte = 'q';
  ssize_t rc = write(s_->wake[1], &byte, 1);
  (void)rc;
  // Joined first, so that the thread no longer uses the descriptors and the table cleared below.
  s_->thread.join();
  for (auto& [fd, c] : s_->conns) close(fd);
  s_->conns.clear();
  close(s_->listener);
  close(s_->wake[0]);
  close(s_->wake[1]);
  s_->running = false;
}

void FakeControlServer::state::serve() {
  for (;;) {
    std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
    for (const auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      char byte = 0;
      // Any other byte, or a failed read, ends the thread.
      if (read(wake[0], &byte, 1) == 1 && byte == 'r') {
        flush_held();
      } else {
        return;
      }
    }
    // Accepting comes before the reads below, which may close descriptors, so a new connection
    // cannot take over a number still listed in fds. It is polled itself from the next round on.
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> g(mu);
        conns[fd] = {++accepted, ""};
      }
    }
    for (size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents) on_readable(fds[i].fd);
  }
}

void FakeControlServer::state::on_readable(int fd) {
  char buf[4096];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    close(fd);
    conns.erase(fd);
    std::lock_guard<std::mutex> g(mu);
    // The system may give this number to a later connection, which would then receive the old
    // reply.
    std::erase_if(held, [fd](const auto& h) { return h.first == fd; });
    return;
  }
  conn& c = conns[fd];
  c.pending.append(buf, static_cast<size_t>(n));
  // One read may carry several commands or part of one. answer() does not remove connections, so c
  // stays valid throughout.
  for (std::string line; line_peer_next_line(c.pending, &line);) answer(fd, line, c.number);
}

void FakeControlServer::state::answer(int fd, const std::string& line, size_t number) {
  std::string reply;
  bool split_now = false;
  {
    std::lock_guard<std::mutex> g(mu);
    seen.push_back({line, number});
    changed.notify_all();
    if (silent) return;
    // Only the comparison ignores case; the record keeps the line as sent. The tests below match
    // prefixes, so KILLALL takes the KILL branch.
    std::string upper = line;
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (!fixed_reply.empty()) {
      reply = fixed_reply;
    } else if (upper.rfind("LIST", 0) == 0) {
      // Ids 65537 and 65538 give "65537 65538 " and the line end, 14 bytes; no ids give the line
      // end alone.
      for (uint32_t id : live) reply += std::to_string(id) + " ";
      reply += "\r\n";
      split_now = split;
    } else if (upper.rfind("KILL", 0) == 0 || upper.rfind("RECONFIG", 0) == 0) {
      reply = "OK\r\n";
    } else {
      reply = "FAIL\r\n";
    }
    // A held reply is later written whole, even where the list was to be split.
    if (hold) {
      held.emplace_back(fd, reply);
      return;
    }
  }
  // The mutex is free by now, so the waits do not block test threads. The 14-byte example is cut
  // after 7 bytes, "65537 6"; a bare line end is not split.
  if (split_now && reply.size() > 2) {
    const size_t half = reply.size() / 2;
    line_peer_write_all(fd, reply.substr(0, half));
    line_peer_wait_until_taken(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    line_peer_write_all(fd, reply.substr(half));
    return;
  }
  line_peer_write_all(fd, reply);
}

void FakeControlServer::state::flush_held() {
  std::vector<std::pair<int, std::string>> out;
  {
    std::lock_guard<std::mutex> g(mu);
    out.swap(held);
  }
  for (auto& [fd, reply] : out)
    if (conns.count(fd)) line_peer_write_all(fd, reply);
}

// ---- StuckPort

StuckPort::StuckPort() {
  listener_ = listen_loopback(0, &port_);
  const sockaddr_in sin = loopback(port_);
  // A backlog of 0 still queues a connection or two; fill the queue until a
  // connect no longer completes at once.
  for (int i = 0; i < 8 && !stuck(); ++i) {
    // Nothing accepts these connections, so they keep the queue occupied. After eight tries the
    // loop ends whatever the outcome, which stuck() can tell.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
    fillers_.push_back(fd);
  }
}

StuckPort::~StuckPort() {
  for (int fd : fillers_) close(fd);
  if (listener_ >= 0) close(listener_);
}

bool StuckPort::stuck() const {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const sockaddr_in sin = loopback(port_);
  bool hanging = false;
  // A pending connect alone proves nothing: poll must also time out. A connect that completes or
  // is refused makes the socket ready, and the result is false.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    hanging = poll(&p, 1, 200) == 0;
  }
  close(fd);
  return hanging;
}
