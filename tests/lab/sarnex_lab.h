// The gateway control daemon in a lab tree: the program started as a
// daemon with the log daemon stand-in and the vpn command and vididevad
// stand-ins in place, a query client with bounded reads, and the daemon's log lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/lab/lab.h"

// A rule that allows every call of the service without authentication and
// without attempt thresholds: its "V" and "Q" result is "OK <service>
// noauth .v300".
std::string rule_allow_all(const std::string& service);

class SarnexLab {
 public:
  // Without the log daemon, records are lost and the banner check falls
  // back to its own line.
  explicit SarnexLab(bool with_log_daemon = true);
  ~SarnexLab();
  SarnexLab(const SarnexLab&) = delete;
  SarnexLab& operator=(const SarnexLab&) = delete;

  lab_env env;
  std::vector<std::string> extra_env;  // "NAME=value" for the daemon

  void config(const std::string& text) const { env.write_config(text); }
  void rules(const std::string& text) const { env.write_config(text, "gateway.cf"); }
  void remove_vpn() const;

  // Starts the daemon and waits for the detached process; the starting
  // process's wait status in first_status.  False when it did not detach.
  bool start();
  // Starts another copy in the foreground: its wait status (the first
  // process exits with it when it does not detach); what it wrote on
  // standard error into standard_error when given.
  int start_second(std::string* standard_error = nullptr);
  lab_process& process() { return daemon_; }
  pid_t pid() const { return daemon_.pid(); }
  int first_status() const { return first_status_; }
  // Waits for the daemon to end: its wait status, or -1.
  int wait(std::chrono::milliseconds timeout = 15s) { return daemon_.wait(timeout); }
  int stop(int sig = 15) { return daemon_.stop(sig); }

  std::string sarnsock() const { return env.config_dir() + "/sarnsock"; }
  std::string sarnsock_gwp() const { return env.config_dir() + "/sarnsock.gwp"; }
  std::string marker() const { return env.log_dir() + "/sarnex_started.log"; }

  // The texts of the daemon's records (without time, host and ident): those
  // of the shared log file in order, then those that went to the log
  // daemon's socket.
  std::vector<std::string> log() const;
  // Records whose text contains the fragment.
  std::vector<std::string> log_with(const std::string& fragment) const;
  // Waits until a record contains the fragment; its text, or "".
  std::string wait_log(const std::string& fragment, std::chrono::milliseconds timeout = 10s) const;
  // The lines the vpn stand-in recorded ("enable", "disable").
  std::vector<std::string> vpn_runs() const;
  // The lines the vididevad stand-in recorded, one a run.
  std::vector<std::string> vididevad_runs() const;

 private:
  std::unique_ptr<lab_quorlind> quorlind_;
  lab_process daemon_;
  int first_status_ = -1;
};

// A query connection to the daemon with bounded reads.
class QueryClient {
 public:
  // Connects to path; a connect that waits more than 10 s (a daemon that
  // accepts nothing) fails.
  explicit QueryClient(const std::string& path);
  // Takes a connected socket (lab_connect_as); -1 gives an unconnected
  // client.
  explicit QueryClient(int connected_fd) : fd_(connected_fd) {}
  ~QueryClient();
  QueryClient(const QueryClient&) = delete;
  QueryClient& operator=(const QueryClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes);
  // The next line with its newline; "" when the connection ended or the
  // time ran out.
  std::string line(std::chrono::milliseconds timeout = 10s);
  std::string ask(const std::string& request, std::chrono::milliseconds timeout = 10s);
  // Whether the daemon closes the connection within the time (bytes that
  // arrive first are kept for line()).
  bool sees_end(std::chrono::milliseconds timeout = 10s);

 private:
  int fd_ = -1;
  std::string buf_;
  bool ended_ = false;
};

// The connection ids of the daemon's "D" listing, newest first.
std::vector<uint32_t> sarnex_listed_ids(QueryClient& c);

// A program of the build tree: the stand-ins and the daemon.
std::string lab_program(const std::string& name);
