// The out-of-band login daemon in a lab tree: nuvrad started as a daemon
// in a network namespace of its own (so every test may use the same port
// on its 127.0.0.1) with the log daemon stand-in, raw datagram clients
// inside that namespace, and the daemon's log lines.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/lab/netns.h"

// The port every lab nuvrad listens on, inside its own namespace.
constexpr int NUVRAD_LAB_PORT = 4270;

// Runs the calling thread inside the namespace while the object lives, for
// sockets made there (they stay in it).  Start no process meanwhile.
class netns_guard {
 public:
  explicit netns_guard(const lab_netns& ns);
  // The namespace by its name (a lab topology's).
  explicit netns_guard(const std::string& ns_name);
  ~netns_guard();
  netns_guard(const netns_guard&) = delete;
  netns_guard& operator=(const netns_guard&) = delete;
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

// For a child about to run a program: enters the namespace (false when it
// could not).
std::function<bool()> netns_enter(const lab_netns& ns);

// A UDP socket inside the namespace, connected to 127.0.0.1 at the port.
class NuvradClient {
 public:
  NuvradClient(const lab_netns& ns, int port = NUVRAD_LAB_PORT);
  NuvradClient(const std::string& ns_name, int port);
  ~NuvradClient();
  NuvradClient(const NuvradClient&) = delete;
  NuvradClient& operator=(const NuvradClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& datagram);
  // The next datagram, or "(no reply)" when none came in the time.
  std::string reply(std::chrono::milliseconds timeout = 5s);
  std::string ask(const std::string& datagram, std::chrono::milliseconds timeout = 5s);
  // errno of the socket's next receive when it fails at once
  // (ECONNREFUSED when nobody listens), else 0.
  int refused();

 private:
  int fd_ = -1;
};

class NuvradLab {
 public:
  NuvradLab();
  ~NuvradLab();
  NuvradLab(const NuvradLab&) = delete;
  NuvradLab& operator=(const NuvradLab&) = delete;

  lab_env env;
  lab_netns ns;

  // config.cf: the port line and the extra lines.
  void config(const std::string& extra = "") const;
  // A gwpasswd line for the user with the system's crypt(3) hash.
  static std::string user_line(const std::string& user, const char* password, const char* salt);
  void users(const std::string& text) const { env.write_config(text, "gwpasswd"); }

  // Starts the daemon in the namespace and waits for its 122 line.
  bool start();
  lab_process& process() { return daemon_; }
  int first_status() const { return first_status_; }
  // Runs the program in the foreground inside the namespace: its wait
  // status, with what it wrote to standard error in err.
  int run_foreground(std::string* err) const;
  // Enters the namespace, for a child about to run a program.
  std::function<bool()> enter() const;

  // The texts of the daemon's records in the shared log file (after
  // "nuvrad[pid]: ").
  std::vector<std::string> log() const;
  std::vector<std::string> log_with(const std::string& fragment) const;
  std::string wait_log(const std::string& fragment, std::chrono::milliseconds timeout = 10s) const;
  // The whole log file, for checks that something never appears.
  std::string log_text() const;

 private:
  lab_quorlind quorlind_;
  lab_process daemon_;
  int first_status_ = -1;
};
