// The query protocol: request lines on the query sockets and their reply
// lines.  A request is a command letter, its arguments and a newline (a
// carriage return before the newline is dropped; at most 3,099 characters
// before it); the reply is the same letter, the result text and a newline.
// Requests sent one after another on a connection, in one write or in
// several, are answered one after another in order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sarnex/policy.h"

struct fddesc;

// Longest request line, newline not counted.
constexpr size_t SARNEX_REQUEST_MAX = 3099;
// Longest word of a "V" or "Q" request, and longest user of a "Q" request.
constexpr size_t SARNEX_WORD_MAX = 383;
constexpr size_t SARNEX_QUSER_MAX = 31;

// Results of readcommand and writecommand (the loop's next step for the
// descriptor).
enum : int {
  CMD_CLOSE = 0,
  CMD_READ = 1,   // readcommand: keep reading; writecommand: reply sent, read again
  CMD_WRITE = 2,  // readcommand: a reply is ready; writecommand: more to send
  CMD_UNWATCH = 3,
};

// Reads what arrived on a readable descriptor: a query connection's
// request bytes, or a proxy's reply on a control-port client.
int readcommand(int fd);
// Sends what is pending on a writable descriptor; a query connection whose
// reply went out whole goes on with the next request already received.
int writecommand(int fd);

// Serves one request line (NUL-terminated, without its newline) into the
// record's line as the reply ("%c%s\n"), with its length pending.
// CMD_WRITE, or CMD_CLOSE for an unknown command letter and for a command
// the connection's peer may not send (sarnex/peer.h).
int command_dispatch(fddesc* d, char* request);

// Parses endpoint text ("a.b.c.d", "a.b.c.d:tunnel@gateway",
// "a.b.c.d@interface"); the host name is left as it was.
void req_endpoint_parse(const char* text, req_endpoint* ep);

// Called when an "R" reload succeeded, before its reply goes out (the VPN
// daemon's notice).  Set by the daemon; null does nothing.
extern void (*command_reload_hook)();
// Called by "S 0" (the shutdown; does not return).  Null: "S 0" is
// answered like any other id.
extern void (*command_shutdown_hook)();
// The reload behind "R": "OK" or "NO".  Null answers "NO".
extern const char* (*command_reload)();
