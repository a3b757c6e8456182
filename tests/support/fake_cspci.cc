/*
 * Plays an accelerator device over a Unix socket in a temporary directory and points the client
 * code at it through accel_set_device_path. One thread accepts connections and sends a reply to
 * each complete request. Tests choose the status and the failures, and read back the requests and
 * the generated bytes; mu_ guards all of that, since the thread uses it too.
 */
#include "tests/support/fake_cspci.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

FakeCspci::FakeCspci() {
  char tmpl[] = "/tmp/fake_cspci.XXXXXX";
  dir_ = mkdtemp(tmpl);
  path_ = dir_ + "/cspci0";
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strncpy(sun.sun_path, path_.c_str(), sizeof sun.sun_path - 1);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
  listen(listen_fd_, 16);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) abort();
  // The socket is already listening when the thread starts and the path is announced, so an early
  // client waits in the backlog instead of being refused.
  thread_ = std::thread([this] { serve(); });
  accel_set_device_path(path_.c_str());
}

// The byte in the pipe wakes the poll at once. The join must precede the closes, because the
// thread polls those descriptors, and the unlink must precede rmdir, which needs an empty
// directory.
FakeCspci::~FakeCspci() {
  accel_set_device_path(nullptr);
  char b = 0;
  (void)!write(stop_pipe_[1], &b, 1);
  thread_.join();
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  close(listen_fd_);
  unlink(path_.c_str());
  rmdir(dir_.c_str());
}

void FakeCspci::set_status(uint32_t status) {
  std::lock_guard<std::mutex> g(mu_);
  status_ = status;
}

void FakeCspci::fail_submit(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  fail_submit_ = on;
}

void FakeCspci::fail_status(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  fail_status_ = on;
}

std::vector<fake_cspci_request> FakeCspci::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

size_t FakeCspci::request_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_.size();
}

std::vector<uint8_t> FakeCspci::delivered() const {
  std::lock_guard<std::mutex> g(mu_);
  return delivered_;
}

// One thread polls the listening socket and every connection: the client
// may hold one handle open while it probes with another.
void FakeCspci::serve() {
  std::vector<int> conns;
  for (;;) {
    // Rebuilt each round: slot 0 is the stop pipe, slot 1 the listener, and connections start at
    // 2. One accepted below is first polled in the next round.
    std::vector<pollfd> fds = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (int c : conns) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns.push_back(c);
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].revents & (POLLHUP | POLLERR) && !(fds[i].revents & POLLIN)) {
        close(fds[i].fd);
        std::erase(conns, fds[i].fd);
        continue;
      }
      answer(fds[i].fd);
    }
  }
  for (int c : conns) close(c);
}

void FakeCspci::answer(int fd) {
  uint8_t buf[sizeof(accel_wire_request) + 70000];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) {
    // Peer closed: the poll loop sees the hang-up next time round.
    shutdown(fd, SHUT_RDWR);
    return;
  }
  if (size_t(n) < sizeof(accel_wire_request)) return;
  accel_wire_request req;
  std::memcpy(&req, buf, sizeof req);

  std::lock_guard<std::mutex> g(mu_);
  // What follows the fixed header is kept as the payload, so four extra bytes give a payload of
  // four.
  fake_cspci_request rec{req.code, req.record, {buf + sizeof req, buf + n}};
  requests_.push_back(rec);

  accel_wire_reply rep{};
  std::vector<uint8_t> out;
  if (req.code == ACCEL_IOCTL_SUBMIT) {
    if (fail_submit_) {
      rep.result = -1;
      rep.error = EIO;
    } else if (req.record.command == ACCEL_COMMAND_RANDOM) {
      // next_byte_ runs on across requests: after a request for 4 bytes, the next one continues
      // with the fifth byte of the stream.
      for (uint32_t i = 0; i < req.record.output_length; ++i) out.push_back(stream_byte(next_byte_++));
      delivered_.insert(delivered_.end(), out.begin(), out.end());
    }
  } else if (req.code == ACCEL_IOCTL_STATUS) {
    if (fail_status_) {
      rep.result = -1;
      rep.error = EIO;
    } else {
      rep.status = status_;
    }
  } else {
    rep.result = -1;
    rep.error = ENOTTY;
  }
  rep.data_length = uint32_t(out.size());
  // Header and data go out in one message, because a SOCK_SEQPACKET socket keeps message
  // boundaries. MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE.
  iovec iov[2] = {{&rep, sizeof rep}, {out.data(), out.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  sendmsg(fd, &msg, MSG_NOSIGNAL);
}
