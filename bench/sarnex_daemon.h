// The sarnex program and a bare Unix-socket echo server for benchmarks that
// measure round trips to the gateway control daemon against the cheapest
// exchange of a line over the same kind of socket.
//
//   echo server   one forked process, one select loop, a fixed reply line
//                 for every request line
//   sarnex        the program (MORVA_SARNEX, or the one the environment
//                 variable MORVA_SARNEX_PROGRAM names), started with its own
//                 configuration, log, root and binary directories, up once
//                 it answers "D"; stopped with "S 0"
#pragma once

#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace bench_sarnex {

// A connected stream socket to the path, or -1.
inline int connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// One request and its reply line into buf; false when the exchange failed.
inline bool round_trip(int fd, const std::string& request, char* buf, size_t size) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  size_t got = 0;
  while (got == 0 || buf[got - 1] != '\n') {
    const ssize_t n = recv(fd, buf + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// ---- The bare echo server.

inline void echo_serve(int listener, const std::string& reply) {
  fd_set all;
  FD_ZERO(&all);
  FD_SET(listener, &all);
  int limit = listener + 1;
  char buf[4096];
  for (;;) {
    fd_set ready = all;
    if (select(limit, &ready, nullptr, nullptr, nullptr) < 0) continue;
    if (FD_ISSET(listener, &ready)) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0 && fd < FD_SETSIZE) {
        FD_SET(fd, &all);
        limit = std::max(limit, fd + 1);
      }
    }
    for (int fd = 0; fd < limit; ++fd) {
      if (fd == listener || !FD_ISSET(fd, &ready)) continue;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        close(fd);
        FD_CLR(fd, &all);
        continue;
      }
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == '\n') send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
}

struct echo_server {
  std::string path;
  pid_t pid = -1;
};

// An echo server listening on path (which must not exist) that answers
// every line with reply; pid -1 when it could not listen.
inline echo_server echo_start(const std::string& path, const std::string& reply) {
  echo_server e;
  e.path = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0) return e;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 32) != 0) {
    close(listener);
    return e;
  }
  e.pid = fork();
  if (e.pid == 0) {
    echo_serve(listener, reply);
    _exit(0);
  }
  close(listener);
  return e;
}

inline void echo_stop(echo_server& e) {
  if (e.pid <= 0) return;
  kill(e.pid, SIGTERM);
  waitpid(e.pid, nullptr, 0);
  e.pid = -1;
}

// ---- The sarnex program.

struct daemon_dirs {
  std::string config, log, root, bin;
};

// Starts sarnex (it detaches; the first process is waited for) and waits
// until its query socket (config/sarnsock) answers "D": after its banner
// check (up to 5 seconds) and the rule base's load.  False when it did not
// come up within the given seconds (a large rule base on a busy machine
// takes longer).
inline bool daemon_start(const daemon_dirs& dirs, int seconds = 15) {
  const std::string vars[] = {"MORVACONFIGDIR=" + dirs.config, "MORVALOGDIR=" + dirs.log,
                              "MORVADIR=" + dirs.root, "MORVABINDIR=" + dirs.bin};
  const pid_t first = fork();
  if (first < 0) return false;
  if (first == 0) {
    for (const auto& v : vars) putenv(const_cast<char*>(v.c_str()));
    // Another build of the program (an older one, to compare) may be named.
    const char* program = getenv("MORVA_SARNEX_PROGRAM");
    execl(program && *program ? program : MORVA_SARNEX, "sarnex", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(first, &status, 0);
  const std::string path = dirs.config + "/sarnsock";
  char buf[256];
  for (int i = 0; i < seconds * 20; ++i) {
    const int fd = connect_to(path);
    const bool up = fd >= 0 && round_trip(fd, "D\n", buf, sizeof buf);
    if (fd >= 0) close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Stops the daemon behind the query socket and waits for the end of the
// stream, which means it is gone.
inline void daemon_stop(const std::string& socket_path) {
  const int fd = connect_to(socket_path);
  if (fd < 0) return;
  const timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  send(fd, "S 0\n", 4, MSG_NOSIGNAL);
  char c;
  recv(fd, &c, 1, 0);
  close(fd);
}

}  // namespace bench_sarnex
