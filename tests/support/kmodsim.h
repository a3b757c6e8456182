// Runs the kernel-module stand-in (standin/kmod, program kmodsim) for a
// test: in a temporary directory, which MORVAVELMARDIR points at while the
// object lives, scripted and read through its admin socket.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_files.h"

// The stand-in program next to the running test's build tree
// ($MORVA_KMODSIM when set).
std::string kmodsim_program();

// A connection to a running stand-in's admin socket (DIR/admin).
class KmodAdmin {
 public:
  KmodAdmin() = default;
  ~KmodAdmin() { close(); }
  KmodAdmin(const KmodAdmin&) = delete;
  KmodAdmin& operator=(const KmodAdmin&) = delete;

  // false when the socket cannot be reached.
  bool connect(const std::string& dir);
  bool connected() const { return fd_ >= 0; }
  void close();

  // One admin command and its reply ("" when the stand-in does not answer).
  std::string command(const std::string& text);
  // command(), failing the test unless the reply is "ok".
  void script(const std::string& text);
  // Recorded events, oldest first; those whose first word is kind.
  std::vector<std::string> events();
  std::vector<std::string> events(const std::string& kind);
  void clear() { script("clear"); }
  long counter(const std::string& name);
  // The faults found in records proxies wrote since the last clear.
  std::vector<std::string> faults();

 private:
  int fd_ = -1;
};

class KmodSim {
 public:
  // probes: also answer route probes (binds the probe port on every
  // address: for a private network namespace).
  explicit KmodSim(bool probes = false);
  ~KmodSim();
  KmodSim(const KmodSim&) = delete;
  KmodSim& operator=(const KmodSim&) = delete;

  bool running() const { return pid_ > 0 && admin_.connected(); }
  const std::string& dir() const { return dir_.path(); }

  std::string command(const std::string& text) { return admin_.command(text); }
  void script(const std::string& text) { admin_.script(text); }
  std::vector<std::string> events() { return admin_.events(); }
  std::vector<std::string> events(const std::string& kind) { return admin_.events(kind); }
  void clear() { admin_.clear(); }
  long counter(const std::string& name) { return admin_.counter(name); }

  // Stops the stand-in (its sockets go away).
  void stop();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  KmodAdmin admin_;
  std::string saved_env_;
  bool had_env_ = false;
};

// The "name=value" words of an event line.
std::map<std::string, std::string> event_fields(const std::string& line);
