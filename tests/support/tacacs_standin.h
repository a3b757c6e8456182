// The TACACS+ server stand-in (standin/tacacs) run as a separate program
// for tests, at port 49 of a loopback address of the test's own network
// namespace (the port is fixed, so a test enters a namespace first), with
// a configuration text (see standin/tacacs/main.cc); its log read back line
// by line.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

class TacacsStandin {
 public:
  // Starts the program and waits (at most 10 seconds) until it listens;
  // ok() tells whether it does.
  explicit TacacsStandin(const std::string& config, const std::string& address = "127.0.0.1");
  ~TacacsStandin();
  TacacsStandin(const TacacsStandin&) = delete;
  TacacsStandin& operator=(const TacacsStandin&) = delete;

  bool ok() const { return pid_ > 0; }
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
  std::string dir_;
};

// A listener at 127.0.0.1:49 whose queue is full, held for the object's
// lifetime: a connect to it is never answered.
class TacacsUnanswered {
 public:
  TacacsUnanswered();
  ~TacacsUnanswered();
  TacacsUnanswered(const TacacsUnanswered&) = delete;
  TacacsUnanswered& operator=(const TacacsUnanswered&) = delete;

  bool ok() const { return queued_ >= 0; }

 private:
  int listener_ = -1, queued_ = -1;
};
