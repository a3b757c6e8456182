// Another local user's sockets inside a lab namespace: a forked child that
// enters the namespace, takes on the user (the socket's owner in the
// kernel's table is what the daemons look at) and then sends and receives
// at the test's word.  The child keeps one UDP socket bound to 127.0.0.1
// for its whole life, so every datagram it sends comes from one port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/lab/netns.h"

class lab_as_user {
 public:
  // In the namespace of that name ("ip netns" names it); waits (bounded)
  // until the child holds its socket; ok() tells.
  lab_as_user(const std::string& ns_name, uid_t uid, gid_t gid);
  lab_as_user(const lab_netns& ns, uid_t uid, gid_t gid) : lab_as_user(ns.name(), uid, gid) {}
  ~lab_as_user();
  lab_as_user(const lab_as_user&) = delete;
  lab_as_user& operator=(const lab_as_user&) = delete;

  bool ok() const { return ok_; }

  // One datagram to 127.0.0.1 at the port.
  bool send(int port, const std::string& datagram);
  // The datagrams that have come back so far, without waiting.
  std::vector<std::string> replies();
  // The next datagram that comes back, or "" when none came in the time.
  std::string reply(std::chrono::milliseconds wait = 5s);
  std::string ask(int port, const std::string& datagram, std::chrono::milliseconds wait = 5s);
  // One datagram to 127.0.0.1 at the port from a socket of its own, bound
  // to the source address (one of 127.0.0.0/8): kept for the child's life
  // (its owner stays in the kernel's table), or closed at once (a receiver
  // that reads the datagram later finds no owner for it).
  bool send_from(const std::string& source, int port, const std::string& datagram, bool keep);
  // A TCP connection to 127.0.0.1 at the port from a socket of the user:
  // sends the text and reads until the peer closes; what came back,
  // "<timeout>" when it did not close within 10 s, "<no connection>".
  std::string tcp_exchange(int port, const std::string& text);
  // The same from a socket bound to the source address.
  std::string tcp_exchange_from(const std::string& source, int port, const std::string& text);

 private:
  std::string call(const std::string& request, std::chrono::milliseconds wait);
  lab_process proc_;
  int ctl_ = -1;
  bool ok_ = false;
};

// The ids of a user of the system ("www-data"); false when it has none.
bool lab_user_ids(const char* name, uid_t* uid, gid_t* gid);
