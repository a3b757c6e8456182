// The ACE/Server stand-in (standin/ace/aceserv) run as a separate program
// for tests: servers on loopback addresses, all on one free port, told what
// to do with control datagrams ("mode silent -1", "count", "log", ...);
// and the sdconf.rec tool (standin/ace/mksdconf) that points the client at
// them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class AceStandin {
 public:
  // Starts the program with one server per address and the extra arguments
  // (--user, --version, ...), and waits (at most 10 seconds) until it
  // listens.
  AceStandin(std::vector<std::string> addresses, std::vector<std::string> args);
  ~AceStandin();
  AceStandin(const AceStandin&) = delete;
  AceStandin& operator=(const AceStandin&) = delete;

  int port() const { return port_; }

  // Sends a control datagram ("!" added) and returns the reply, or "" when
  // none came within 5 seconds.
  std::string control(const std::string& command) const;
  // The events logged since the last reset, one a line.
  std::vector<std::string> events() const;
  // The events that begin with the prefix (e.g. "0 i", "1 e").
  std::vector<std::string> events(const std::string& prefix) const;
  // The requests the servers handled, whichever server came first (a copy
  // the other server answers from what the first did is left out), as
  // their events without the server: "e user=alice sealed=1 ...".  Only
  // those whose letter is given, when one is.
  std::vector<std::string> handled(const std::string& letter = "") const;
  // Datagrams received by each server.
  std::vector<unsigned> counts() const;
  // Waits (at most 10 seconds) until the servers have received at least
  // these counts; the counts then.
  std::vector<unsigned> wait_counts(const std::vector<unsigned>& at_least) const;
  // Writes sdconf.rec at path for these servers (by address, with this
  // port), with extra mksdconf arguments: mksdconf's exit status.
  int record(const std::string& path, const std::vector<std::string>& extra = {}) const;

 private:
  pid_t pid_ = -1;
  pid_t owner_ = -1;
  int port_ = 0;
  int control_port_ = 0;
  std::vector<std::string> addresses_;
  std::string port_file_;
};

// Runs mksdconf with the arguments: its exit status.
int mksdconf(const std::vector<std::string>& args);
