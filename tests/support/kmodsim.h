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

class KmodSim {
 public:
  // probes: also answer route probes (binds the probe port on every
  // address: for a private network namespace).
  explicit KmodSim(bool probes = false);
  ~KmodSim();
  KmodSim(const KmodSim&) = delete;
  KmodSim& operator=(const KmodSim&) = delete;

  bool running() const { return pid_ > 0 && admin_ >= 0; }
  const std::string& dir() const { return dir_.path(); }

  // One admin command and its reply ("" when the stand-in does not answer).
  std::string command(const std::string& text);
  // command(), failing the test unless the reply is "ok".
  void script(const std::string& text);

  // Recorded events, oldest first; those whose first word is kind.
  std::vector<std::string> events();
  std::vector<std::string> events(const std::string& kind);
  void clear() { script("clear"); }
  long counter(const std::string& name);

  // Stops the stand-in (its sockets go away).
  void stop();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int admin_ = -1;
  std::string saved_env_;
  bool had_env_ = false;
};

// The "name=value" words of an event line.
std::map<std::string, std::string> event_fields(const std::string& line);
