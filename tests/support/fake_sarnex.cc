/*
 * Serves a Unix stream socket at the configured path from one thread, answering request lines from
 * a script. Each complete line is recorded and takes the next queued reply, or the default answer
 * once the queue is empty; the reply also decides whether the connection stays open. Test threads
 * share the queue, the default and the records with the serving thread under a mutex. These
 * outlive stop() and start(), so counts and unused replies carry over a restart.
 */
#include "tests/support/fake_sarnex.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/conf/paths.h"
#include "tests/support/line_peer.h"

struct FakeSarnex::state {
  mutable std::mutex mu;
  std::deque<reply> scripted;
  std::function<std::string(const std::string&)> fallback;
  size_t accepted = 0;
  std::vector<std::string> lines;

  int listener = -1;
  int wake[2] = {-1, -1};
  // Used without the mutex: the serving thread owns it until it is joined, after which close_all()
  // empties it.
  std::map<int, std::string> conns;  // descriptor, bytes not yet a whole line
  std::thread thread;
  bool running = false;

  void serve();
  void on_readable(int fd);
  bool handle_line(int fd, const std::string& line);
  void close_all();
};

FakeSarnex::FakeSarnex() : s_(std::make_unique<state>()) {
  // A line "A1" is answered "AOK noauth .v300"; an empty line has no first letter and gets '?'
  // instead.
  s_->fallback = [](const std::string& line) {
    return std::string(1, line.empty() ? '?' : line[0]) + "OK noauth .v300\n";
  };
}

FakeSarnex::~FakeSarnex() { stop(); }

void FakeSarnex::start() {
  if (s_->running) return;
  const char* path = paths_sarnsock();
  // bind() fails if the path exists, as it does after stop_keep_file().
  unlink(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, since strcpy below also needs room for the closing null.
  if (strlen(path) >= sizeof addr.sun_path) throw std::runtime_error("sarnsock path too long for a server");
  strcpy(addr.sun_path, path);
  s_->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s_->listener < 0 || bind(s_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s_->listener, 64) != 0)
    throw std::runtime_error(std::string("cannot listen at ") + path + ": " + strerror(errno));
  if (pipe2(s_->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  s_->running = true;
  s_->thread = std::thread([st = s_.get()] { st->serve(); });
}

void FakeSarnex::stop_keep_file() {
  if (!s_->running) return;
  // The value does not matter: the thread ends on whatever event the pipe shows.
  const char byte = 0;
  (void)!write(s_->wake[1], &byte, 1);
  s_->thread.join();
  s_->close_all();
  close(s_->listener);
  close(s_->wake[0]);
  close(s_->wake[1]);
  s_->listener = s_->wake[0] = s_->wake[1] = -1;
  s_->running = false;
}

void FakeSarnex::stop() {
  // Read first, because stop_keep_file() clears the flag. After an earlier stop_keep_file() this
  // is false and the socket file stays, also when the destructor runs.
  const bool was_running = s_->running;
  stop_keep_file();
  if (was_running) unlink(paths_sarnsock());
}

void FakeSarnex::script(std::vector<reply> replies) {
  std::lock_guard<std::mutex> g(s_->mu);
  for (auto& r : replies) s_->scripted.push_back(std::move(r));
}

// The function must not be empty. It runs on the serving thread with the mutex locked, so it must
// not call back into this object's locking methods.
void FakeSarnex::set_default(std::function<std::string(const std::string& line)> answer) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->fallback = std::move(answer);
}

size_t FakeSarnex::connections() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->accepted;
}

std::vector<std::string> FakeSarnex::requests() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->lines;
}

void FakeSarnex::state::close_all() {
  for (auto& [fd, rest] : conns) close(fd);
  conns.clear();
}

void FakeSarnex::state::serve() {
  for (;;) {
    std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
    for (const auto& [fd, rest] : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Inserts an empty buffer, which is enough for the next round to poll the connection.
        conns[fd];
        std::lock_guard<std::mutex> g(mu);
        ++accepted;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents) on_readable(fds[i].fd);
  }
}

void FakeSarnex::state::on_readable(int fd) {
  char buf[4096];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    close(fd);
    conns.erase(fd);
    return;
  }
  std::string& pending = conns[fd];
  pending.append(buf, static_cast<size_t>(n));
  for (std::string line; line_peer_next_line(pending, &line);) {
    // Erasing the entry destroys the string that pending refers to, so the loop must end at once.
    // Further lines of the same segment are neither recorded nor answered.
    if (!handle_line(fd, line)) {
      close(fd);
      conns.erase(fd);
      return;
    }
  }
}

// False when the connection is to be closed.
bool FakeSarnex::state::handle_line(int fd, const std::string& line) {
  reply r{reply::answer, {}};
  {
    // Held only while the reply is chosen: writing in pieces waits for the client, and test
    // threads must be able to read the records meanwhile.
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(line);
    if (!scripted.empty()) {
      r = std::move(scripted.front());
      scripted.pop_front();
    } else {
      r.bytes.push_back(fallback(line));
    }
  }
  switch (r.what) {
    case reply::close:
      if (!r.bytes.empty()) line_peer_write_all(fd, r.bytes[0]);
      return false;
    case reply::answer:
      line_peer_write_all(fd, r.bytes.empty() ? std::string() : r.bytes[0]);
      return true;
    case reply::pieces:
      for (size_t i = 0; i < r.bytes.size(); ++i) {
        // Waits before every piece but the first, so that the client cannot receive two pieces in
        // one read.
        if (i) line_peer_wait_until_taken(fd);
        line_peer_write_all(fd, r.bytes[i]);
      }
      return true;
  }
  return true;
}
