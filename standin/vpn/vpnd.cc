// Stand-in for the VPN daemon: takes the reload notice of the gateway
// control daemon on TCP 127.0.0.1 and records it.
//
//   vpnd [-p port] [-s]
//     -p  port to listen on (default 0: one the system chooses)
//     -s  silent: read the notice but never answer, and keep the connection
//
// Prints "ready <port>" once it listens, then "received <text>" for every
// notice (the bytes up to and including the newline, "\n" written as the
// two characters backslash and n), and answers "OK\n" unless silent.
// SIGTERM ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct conn {
  int fd;
  std::string got;
  bool done;
};

std::string shown(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (static_cast<unsigned char>(c) < 0x20)
      out += '?';
    else
      out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool silent = false;
  for (int opt; (opt = getopt(argc, argv, "p:s")) != -1;) {
    if (opt == 'p')
      port = atoi(optarg);
    else if (opt == 's')
      silent = true;
    else
      return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    perror("vpnd");
    return 1;
  }
  printf("ready %d\n", ntohs(sin.sin_port));
  fflush(stdout);

  std::vector<conn> conns;
  for (;;) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back({fd, "", false});
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      conn& c = conns[i - 1];
      char buf[256];
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (!c.done && !c.got.empty()) printf("received %s\n", shown(c.got).c_str());
        close(c.fd);
        c.fd = -1;
        continue;
      }
      if (c.done) continue;
      c.got.append(buf, static_cast<size_t>(n));
      if (c.got.find('\n') == std::string::npos && c.got.size() < 64) continue;
      printf("received %s\n", shown(c.got).c_str());
      fflush(stdout);
      c.done = true;
      if (silent) continue;
      ssize_t rc = send(c.fd, "OK\n", 3, MSG_NOSIGNAL);
      (void)rc;
      close(c.fd);
      c.fd = -1;
    }
    fflush(stdout);
    std::erase_if(conns, [](const conn& c) { return c.fd < 0; });
  }
}
