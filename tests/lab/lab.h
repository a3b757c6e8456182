// Lab harness: runs whole programs of the system with a temporary
// configuration and log directory, starts the log daemon stand-in when a
// test wants it, waits (bounded) for coded log lines, stops programs and
// collects their exit statuses.
//
// The test process makes itself a child subreaper, so that daemons, which
// detach by forking twice, stay its children and can be waited for.  Every
// child of the test process must be started and waited for through the
// harness: it reaps them all and keeps each status for its owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;

// A temporary tree: config/ (MORVACONFIGDIR), log/ (MORVALOGDIR), base/
// (MORVADIR) and base/bin (MORVABINDIR); removed when the object goes.
class lab_env {
 public:
  lab_env();
  ~lab_env();
  lab_env(const lab_env&) = delete;
  lab_env& operator=(const lab_env&) = delete;

  const std::string& root() const { return root_; }
  std::string config_dir() const { return root_ + "/config"; }
  std::string log_dir() const { return root_ + "/log"; }
  std::string base_dir() const { return root_ + "/base"; }
  std::string bin_dir() const { return root_ + "/base/bin"; }
  std::string logfile() const { return log_dir() + "/logfile"; }
  std::string socket_log() const { return log_dir() + "/socket.log"; }

  // Writes config.cf (or another file of the configuration directory):
  // readable by everybody (the web server's user reads config.cf and the
  // web login's files), a file of password hashes or keys
  // (lab_secret_file) by its owner only, as the system keeps them.
  void write_config(std::string_view text, std::string_view name = "config.cf") const;

  // The environment a program runs with: the caller's, with the four
  // directory variables pointing into this tree, plus extra "NAME=value"s.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

  // Makes this process use the tree (sets the four variables); for a forked
  // child that calls the runtime itself.
  void apply() const;

 private:
  std::string root_;
};

// Whether a file of the configuration directory holds password hashes or
// keys (gwpasswd, keystore.cf, ticket.cf, ccsecret, cryptocards, skeykeys).
bool lab_secret_file(std::string_view name);

// A program started by the harness.
class lab_process {
 public:
  lab_process() = default;
  ~lab_process();  // a process still running is killed and reaped
  lab_process(lab_process&& other) noexcept;
  lab_process& operator=(lab_process&& other) noexcept;
  lab_process(const lab_process&) = delete;
  lab_process& operator=(const lab_process&) = delete;

  // Starts path with args under env; with capture_stdout, its standard
  // output can be read with read_line.  before_exec (when set) runs in the
  // child first (entering a namespace, say); the child ends with status 126
  // when it fails.  False when it could not start.
  bool start(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env, bool capture_stdout = false,
             const std::function<bool()>& before_exec = {});
  // Runs a function in a forked child; its result is the exit status.
  bool start_function(const std::function<int()>& body);
  // Adopts a process that is already a child of the test process, in
  // place of any earlier one (whose end status no longer counts: a daemon
  // started again must be stopped at the end too).
  void adopt(pid_t pid) {
    pid_ = pid;
    status_ = -1;
  }

  pid_t pid() const { return pid_; }
  bool running() const;
  // The next line of the captured output (without its newline); false on
  // end of output or timeout.
  bool read_line(std::string& line, std::chrono::milliseconds timeout = 5s);
  // Waits for the end; the wait status, or -1 on timeout.
  int wait(std::chrono::milliseconds timeout = 10s);
  // Sends sig and waits; the wait status, or -1 on timeout (the process is
  // then killed).
  int stop(int sig = 15, std::chrono::milliseconds timeout = 10s);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_buf_;
  int status_ = -1;
};

// Starts a daemon (a program that forks twice and lets its parent exit 0),
// waits for the first process to exit and returns the detached one in
// daemon.  The wait status of the first process goes to first_status.
// The timeout only bounds a hung start; a loaded machine running the
// sanitizer build can take seconds to get a daemon through its checks.
constexpr std::chrono::milliseconds LAB_START_TIMEOUT = 30s;
bool lab_start_daemon(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, lab_process& daemon, int* first_status = nullptr,
                      std::chrono::milliseconds timeout = LAB_START_TIMEOUT,
                      const std::function<bool()>& before_exec = {});

// Runs a program to its end in the foreground (a daemon's second copy,
// say) with its standard error going to the file err_file: its wait status
// (-1 when it did not end within the time; it is then killed), and what it
// wrote there in *standard_error when given.
int lab_run_to_end(const std::string& path, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& err_file,
                   std::string* standard_error = nullptr, const std::function<bool()>& before_exec = {},
                   std::chrono::milliseconds timeout = LAB_START_TIMEOUT);

// The log daemon stand-in on the tree's directories.
class lab_quorlind {
 public:
  // socket_only: no log file and no semaphore set.  events: the Unix
  // datagram socket on which it takes the kernel's event records ("":
  // none).
  explicit lab_quorlind(const lab_env& env, bool socket_only = false, const std::string& events = "");
  ~lab_quorlind();
  bool ready() const { return ready_; }
  // SIGHUP and wait for the rotation; the rotation's number, or -1.
  int rotate(std::chrono::milliseconds timeout = 10s);
  int stop() { return proc_.stop(); }
  lab_process& process() { return proc_; }

 private:
  lab_process proc_;
  bool ready_ = false;
};

// ---- Acting as another local user (the web server's www-data, nobody).

// The user's ids; false when this machine has no such user.
bool lab_user_ids(const std::string& user, uid_t* uid, gid_t* gid);

// In a child about to act as the user: takes its groups, its group and its
// user id for good; false when that fails.
bool lab_become(const std::string& user);

// Gives a file (a socket) to the web server's group with mode 0660, as the
// lab does for the two sockets the web login uses; false when it fails.
bool lab_share_with_web_server(const std::string& path);

// A socket file at path (a file there is replaced) with that owner, group
// and mode, bound by nobody once it is made (as sarnsock stands for its
// owner and group while the daemons look at it); false when it fails.
bool lab_socket_file(const std::string& path, uid_t uid, gid_t gid, mode_t mode);

// Connects count Unix stream sockets to path from a child that has become
// the user, and hands them to this process: the peer of each is the user,
// whoever holds the descriptor later.  A connect that fails (or waits more
// than 10 s) gives -1 in its place, and so do the ones after it, which are
// not tried; empty when the child could not start.
std::vector<int> lab_connect_as(const std::string& user, const std::string& path, int count);

// Lines of a file (without newlines); empty when it cannot be read.
std::vector<std::string> lab_read_lines(const std::string& path);

// Waits until a line containing fragment is in one of the files; that line,
// or an empty string on timeout.
std::string lab_wait_for_line(const std::vector<std::string>& files, std::string_view fragment,
                              std::chrono::milliseconds timeout = 10s);

// The texts that contain the fragment.
std::vector<std::string> lab_texts_with(const std::vector<std::string>& texts, std::string_view fragment);

// Waits until texts() holds one that contains the fragment: the first such,
// or an empty string on timeout.  For a program's log records.
std::string lab_wait_text(const std::function<std::vector<std::string>()>& texts, std::string_view fragment,
                          std::chrono::milliseconds timeout = 10s);

// Waits until pred() is true; false on timeout.
bool lab_wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// Runs a command (no shell); its wait status.  Output goes to the test's
// output unless quiet.
int lab_run(const std::vector<std::string>& argv, bool quiet = false);
// The same, returning its standard output.
std::string lab_output(const std::vector<std::string>& argv, int* status = nullptr);
