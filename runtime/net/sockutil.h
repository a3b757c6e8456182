// Socket utilities shared by the network code: the guarded outgoing connect,
// socket buffer settings, the port of a named service, a one-descriptor
// readability wait and two white-space helpers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

// Connects after the firewall check: a connection to one of this system's
// own addresses (or to address 0) is refused unless its port is allowed
// (888; 8000 to 8999; any port from 1024 when "relaxed_user_ports" is
// true).  Applies set_socket_buffers for the port and switches on
// SO_KEEPALIVE.  0, or -1 with errno (EINVAL when refused, with a 515
// message).
int connect_checked(int sock, const struct sockaddr* dest, socklen_t len);

// Sets SO_RCVBUF and SO_SNDBUF to the sizes configured for the port
// ("buffer", "buffer_recv", "buffer_send" and their ".%d" forms per port),
// each only when not 0; with exchange set the two are swapped.
void set_socket_buffers(int sock, int port, int exchange);

// The port of a named service: the cached port when not 0; else the
// services database entry of that name (any protocol) over the default,
// then the integer key "port.%s" over that.  Stored in the cache.
uint16_t service_port(const char* name, uint16_t def, uint16_t* cache);

// Waits until the descriptor is readable or the seconds have passed:
// 1, 0 on time-out, -1 on error.
int wait_for_it(int fd, int seconds);

// The first character that is not white space (a byte above 127 ends the
// skip).
char* skip_whitespace(char* text);
const char* skip_whitespace(const char* text);

// Removes trailing white space (never a byte above 127) in place; the new
// terminating NUL.
char* trim_whitespace(char* text);

// The user that owns the other end of a TCP connection accepted on one of
// this system's IPv4 addresses, as the kernel's socket table (sock_diag)
// has it: the socket whose own address and port are the peer's and whose
// far end is this one's.  0 with *uid set; -1 when the peer socket is not
// found or no process holds it any more (a socket already closed, or one
// in TIME-WAIT, names no user, and the kernel reports those as root).
int tcp_peer_uid(int fd, uid_t* uid);

// The user that owns the socket a datagram came from, as the kernel's
// socket table (sock_diag) has it: the UDP socket at the sender's address
// (or any address) and port that would take a datagram from this socket's
// own address and port (fd must be bound to one address, not to any).  0
// with *uid set; -1 when no such socket is found (the sender has closed
// it, or the kernel has no UDP table to ask).  Two sockets share an
// address and port only when both asked for it (SO_REUSEADDR, or
// SO_REUSEPORT within one user); the one named is then the one the kernel
// would deliver to.
int udp_sender_uid(int fd, const sockaddr_in& from, uid_t* uid);
