// The statistics daemon stand-in (standin/statsd) run as a separate program
// for tests: started on a free loopback port with its test controls on,
// told what to do with control datagrams ("!mode silent", "!collect",
// "!dump <name>", ...), stopped with the object.  "!dump" writes into a
// directory of the object's own, removed with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class StatsdStandin {
 public:
  // Starts the program with the extra arguments (e.g. "--collect-ms", "0")
  // and waits (at most 10 seconds) until it listens.
  explicit StatsdStandin(std::vector<std::string> args = {});
  ~StatsdStandin();
  StatsdStandin(const StatsdStandin&) = delete;
  StatsdStandin& operator=(const StatsdStandin&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Where "!dump <name>" writes <name>.
  const std::string& dir() const { return dir_; }

  // Sends a control datagram ("!..." added when missing) and returns the
  // reply, or "" when none came within 5 seconds.
  std::string control(const std::string& command) const;

  // Sends one request datagram as a client would and returns the answer
  // ("" when none came within the milliseconds).
  std::string request(const std::string& datagram, int wait_ms = 2000) const;

 private:
  pid_t pid_ = -1;
  pid_t owner_ = -1;  // only the process that started it stops it
  int port_ = 0;
  std::string port_file_;
  std::string dir_;
};
