// A request client over UDP to a service on this host: one socket per
// client, created on first use, connected to 127.0.0.1 at the service's
// port and kept open, so the kernel hands it only datagrams from that
// address and port.  A request goes out once per try; try k (from 0) waits
// up to k + 1 seconds for its answer.  Datagrams the owner does not take
// for the answer are dropped and never lengthen a try, so a request never
// blocks longer than the sum of its tries' waits.
//
// The client logs nothing itself: each failure goes to the owner's fault
// hook, which logs it in the owner's words (errno as the failing call left
// it) and says whether the request goes on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// The wait for a datagram: called with the socket and the milliseconds left
// of the try; the result is that of poll(): above 0 readable, 0 time-out,
// below 0 failure (errno set).
using udpclient_wait_fn = int (*)(int fd, int timeout_ms);

enum class udpclient_fault {
  create,    // socket() failed: the request ends
  connect,   // connect() failed: the request ends (the socket is closed after the hook)
  send,      // a try's request did not go out whole; count: what send() returned
  wait,      // the wait failed (other than by a signal)
  receive,   // a receive failed (other than EAGAIN or a signal)
  too_long,  // a datagram longer than the room was refused; count: its length
};

// The fault hook's word after a send, wait or receive fault.  go_on: after
// send, the next try; after wait, this try ends as a time-out; after
// receive, the try keeps waiting.  give_up: the request fails at once.
// Ignored after the other faults.
enum class udpclient_then { go_on, give_up };

struct udpclient_ops {
  const char* service;    // looked up with service_port
  uint16_t default_port;  // when the service has no port of its own
  // A datagram longer than the room: cut to the room (true), or refused
  // with a too_long fault (false).
  bool cut_long;
  // ctx is the request's (udpclient_request::ctx); try_index is -1 for
  // create and connect.
  udpclient_then (*fault)(void* ctx, udpclient_fault what, int try_index, ssize_t count);
};

struct udpclient {
  const udpclient_ops* ops;
  int fd = -1;
  uint16_t port_cache = 0;
  std::atomic<udpclient_wait_fn> wait{nullptr};  // null: poll()
};

// One request and how its answer is recognised.
struct udpclient_request {
  const char* data;
  size_t len;
  // Each datagram is read into rx, which has room + 1 bytes: the datagram
  // is terminated after its (possibly cut) length.
  char* rx;
  size_t room;
  // True when the datagram (terminated, len bytes) is the answer.
  bool (*match)(void* ctx, char* datagram, size_t len);
  void* ctx;
};

enum class udpclient_result {
  answered,   // a datagram matched; its length is in *len
  no_answer,  // every try ended without one
  failed,     // no socket, or the fault hook gave up
};

// Sends the request up to tries times and waits for the answer.  timeouts,
// when given, counts the tries that ended without an answer by time-out.
udpclient_result udpclient_exchange(udpclient& c, const udpclient_request& req, int tries, size_t* len,
                                    int* timeouts = nullptr);

// Creates and connects the socket when there is none.  False when there is
// still none (after a create or connect fault).
bool udpclient_open(udpclient& c, void* ctx);

// The wait of each try: null restores poll().
void udpclient_set_wait(udpclient& c, udpclient_wait_fn fn);

// Closes the socket (quietly) and forgets the service's port, as a new
// process would.
void udpclient_reset(udpclient& c);
