// Ports on this host: the port a socket was given, and a UDP socket that
// talks to a port on the loopback address.  For the stand-ins, tests and
// benchmarks that bind a server to a free port and then reach it.  Header
// only: a stand-in that includes it adds no code of the runtime.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// The port the socket is bound to, in host byte order; 0 when it has none
// or its name cannot be had.
inline uint16_t localport_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A UDP socket (close-on-exec) connected to 127.0.0.1 at the port, given
// in host byte order; -1 with errno when it cannot be made.
inline int localport_udp_client(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}
