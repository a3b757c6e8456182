// Pieces shared by the scripted line-protocol servers of the tests (the
// gateway control daemon and the control port): whole writes, waiting
// until the peer has read, and splitting received bytes into lines.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

// Sends all the bytes; stops early when the peer is gone.
inline void line_peer_write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Waits (at most two seconds) until the peer has read everything sent on
// the connection, so that the next piece reaches it in a read of its own.
inline void line_peer_wait_until_taken(int fd) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    int unread = 0;
    if (ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0) return;
    if (std::chrono::steady_clock::now() > give_up) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Takes the first whole line (without "\n" or "\r\n") off pending into
// *line; false when pending holds no whole line yet.
inline bool line_peer_next_line(std::string& pending, std::string* line) {
  const size_t nl = pending.find('\n');
  if (nl == std::string::npos) return false;
  *line = pending.substr(0, nl);
  pending.erase(0, nl + 1);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}
