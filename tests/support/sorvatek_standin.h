// The token server stand-in (standin/sorvatek) run as a separate program
// for tests, on a loopback address of its own (127.27.x.y) at the token
// server's port, with a script and a fault mode; its log read back line by
// line.  Also loopback addresses where nothing answers: refused, or
// blackholed (a listener whose queue is full, so that a connect is never
// answered).  Every address is held for the object's lifetime, so tests
// running at once never share one.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

constexpr const char* kSorvatekKey = "0123456789abcdef";

struct sorvatek_standin_settings {
  std::string script = "";  // the session script (see standin/sorvatek/script.cc)
  std::string key = kSorvatekKey;
  std::string fault = "";  // handshake fault mode, "" for none
  bool split = false;      // every record in three writes
};

class SorvatekStandin {
 public:
  // Starts the program and waits (at most 10 seconds) until it listens.
  explicit SorvatekStandin(const sorvatek_standin_settings& settings);
  ~SorvatekStandin();
  SorvatekStandin(const SorvatekStandin&) = delete;
  SorvatekStandin& operator=(const SorvatekStandin&) = delete;

  const std::string& address() const { return address_; }
  sockaddr_in socket_address() const;
  // "address/key", the start data of an entry for this server.
  std::string entry(const std::string& key = kSorvatekKey) const { return address_ + "/" + key; }

  // The log lines so far.
  std::vector<std::string> log() const;
  // Lines that begin with the prefix.
  size_t count(std::string_view prefix) const;
  // Waits (at most 10 seconds) until count(prefix) reaches n.
  bool wait_for(std::string_view prefix, size_t n = 1) const;
  // The log, for failure messages.
  std::string dump() const;

 private:
  pid_t pid_ = -1;
  pid_t owner_ = -1;  // only the process that started it stops it
  std::string address_, dir_;
};

// A loopback address at the token server's port where nothing answers:
// the socket is bound but not listening (a connect is refused), or, when
// blackholed, listening with a full queue (a connect is never answered).
class SorvatekDeadAddress {
 public:
  explicit SorvatekDeadAddress(bool blackhole);
  ~SorvatekDeadAddress();
  SorvatekDeadAddress(const SorvatekDeadAddress&) = delete;
  SorvatekDeadAddress& operator=(const SorvatekDeadAddress&) = delete;

  const std::string& address() const { return address_; }
  sockaddr_in socket_address() const;
  std::string entry(const std::string& key = kSorvatekKey) const { return address_ + "/" + key; }

 private:
  int fd_ = -1, queued_ = -1;
  std::string address_;
};
