// Listening sockets of a stream proxy: a list of TCP or UDP ports, each
// registered with the kernel module so that diverted connections reach it,
// and the "-listen-cookie=" text that hands open listening sockets to a
// fresh copy of the daemon.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

constexpr int LISTEN_MAX_PORTS = 128;

// Flag bits of a listen_port.
constexpr uint32_t LISTEN_OPEN = 0x1;
constexpr uint32_t LISTEN_RECEIVE_MODE_1 = 0x2;  // kernel receive mode 1 instead of 2

// Socket types (0 is taken as a stream).
constexpr int32_t LISTEN_STREAM = 1;
constexpr int32_t LISTEN_DGRAM = 2;

struct listen_port {
  uint32_t flags;
  int32_t type;
  uint16_t port;  // host order
  int fd;         // -1 when not open
};

// Reads up to 128 decimal port numbers (1 to 65535) separated by blanks,
// tabs or commas into closed stream entries; a repeated port is dropped.
// entries has room for LISTEN_MAX_PORTS.  The count, or -1 for anything
// else in the text or more than 128 ports.
int user_listen_parse_ports(listen_port* entries, const char* text);

// Opens every entry not yet open: a socket of its type with the port's
// buffer settings, SO_REUSEADDR, bound to any address and the port, then
// user_listen_queue.  With log set and any entry open, logs
// "122 Daemon listening on port(s): " and the open entries.  Returns how
// many entries are left closed.
int user_listen(listen_port* entries, int count, int log);

// Listens on a stream entry with the backlog of "listen_queue.<port>"
// (default 64; 4 or less means 64), through auto_listen in the entry's
// kernel receive mode, and once more with backlog 5 when that fails; marks
// the entry open.  0 or -1.
int user_listen_queue(listen_port* entry);

// Listens and asks the kernel module to receive TCP on the socket's port in
// the mode.  0 or -1.
int auto_listen(int fd, int backlog, int mode);
// Releases the socket's port at the kernel module and closes the socket.
// The result of the close.
int auto_listen_close(int fd);

// Writes "-listen-cookie=<open count>" and ",<fd>/<port>/<type>" per open
// entry into buf.  buf, or null when size is under 64 or not every entry
// fitted.
char* user_listen_make_cookie(const listen_port* entries, int count, char* buf, size_t size);

// Reads the cookie found in text into open entries (room for
// LISTEN_MAX_PORTS).  Unless trust is set, an entry whose descriptor is not
// a socket is dropped with a 401 message.  The count, or -1 after a 401
// message for a text without a well-formed cookie.
int user_listen_parse_cookie(listen_port* entries, const char* text, int trust);

// Takes the configured port list: each of its ports takes over an inherited
// open entry with the same port; inherited entries without a port are
// closed.  entries has room for LISTEN_MAX_PORTS.  The new count, or -1
// (entries unchanged) when the list is malformed.
int user_listen_reconcile(listen_port* entries, int count, const char* ports);

// Accepts a connection, retrying after interruptions and transient
// failures (but not when a non-blocking socket has nothing to accept);
// accepted IPv4 connections get SO_KEEPALIVE.  The socket, or -1.
int user_listen_accept(listen_port* entry, sockaddr_in* address);

// Makes every open entry non-blocking.
void user_listen_nonblock(listen_port* entries, int count);

// For a process about to become another program: keeps the open listening
// descriptors, closes the idle resolver sockets, the system log (unless
// keep_log) and every other descriptor.
void user_listen_close(const listen_port* entries, int count, int keep_log);
