// A second copy of a daemon finds the running one and ends with status 1
// and "303 <program> is already running", on standard error and in the
// log, while the first goes on serving; once the first is killed (SIGKILL:
// nothing of it is cleaned up) a new copy starts.  For the three proxies,
// the log daemon stand-in and the statistics daemon stand-in.  The lock
// file is made the daemon's own, mode 0600, at every start, so no other
// local user can hold the lock and stop the next start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/lab/netns.h"
#include "tests/lab/nuvrad_lab.h"
#include "tests/lab/tavrin_lab.h"

namespace {

using strings = std::vector<std::string>;

bool exited_with(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::string already_running(const std::string& program) { return "303 " + program + " is already running"; }

// The records of the shared log file that contain the fragment.
strings log_lines_with(const lab_env& env, const std::string& fragment) {
  return lab_texts_with(lab_read_lines(env.logfile()), fragment);
}

// ---- a daemon's lock file and the other local users

// A file's owner, group and permission bits.
struct owner_mode {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  mode_t mode = 0;
  bool operator==(const owner_mode&) const = default;
};

void PrintTo(const owner_mode& o, std::ostream* os) {
  *os << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

owner_mode owner_mode_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A lock file as an administrator's chmod or a restored backup may leave
// it: another user's, readable by everybody, in a log directory everybody
// may enter.
::testing::AssertionResult left_open_to_others(const std::string& lock, const std::string& log_dir) {
  uid_t uid;
  gid_t gid;
  if (!lab_user_ids("nobody", &uid, &gid)) return ::testing::AssertionFailure() << "no user nobody";
  const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || close(fd) != 0 || chown(lock.c_str(), uid, gid) != 0 || chmod(lock.c_str(), 0644) != 0 ||
      chmod(log_dir.c_str(), 0755) != 0)
    return ::testing::AssertionFailure() << lock << ": " << strerror(errno);
  return ::testing::AssertionSuccess();
}

// What the daemon leaves at every start: its own user's and group's file,
// mode 0600.
owner_mode daemons_own() { return {geteuid(), getegid(), 0600}; }

// Another local user who tries to hold a daemon's lock: a child that has
// become "nobody" opens the lock file and takes the lock, and keeps it
// until the object goes (or 60 s pass).  result(): "held", "denied" (it
// may not open the file), "busy" (opened, but a daemon holds the lock), or
// what else failed.
class lock_attempt {
 public:
  explicit lock_attempt(const std::string& lock) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    if (pipe2(release_, O_CLOEXEC) != 0) {
      close(report[0]);
      close(report[1]);
      return;
    }
    const bool started = child_.start_function([&] {
      close(report[0]);
      close(release_[1]);
      std::string r = "no user";
      if (lab_become("nobody")) {
        const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
          r = errno == EACCES ? "denied" : std::string("open: ") + strerror(errno);
        else
          r = flock(fd, LOCK_EX | LOCK_NB) == 0 ? "held" : errno == EWOULDBLOCK ? "busy" : "lock failed";
      }
      if (write(report[1], r.data(), r.size()) != static_cast<ssize_t>(r.size())) return 1;
      close(report[1]);
      // Holds what it has until the test lets go.
      pollfd p{release_[0], POLLIN, 0};
      return poll(&p, 1, 60000) == 1 ? 0 : 2;
    });
    close(report[1]);
    close(release_[0]);
    release_[0] = -1;
    char buf[64];
    pollfd p{report[0], POLLIN, 0};
    const ssize_t n = started && poll(&p, 1, 10000) == 1 ? read(report[0], buf, sizeof buf) : -1;
    result_ = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "no answer";
    close(report[0]);
  }
  ~lock_attempt() {
    if (release_[1] >= 0) close(release_[1]);
    child_.wait();
  }
  lock_attempt(const lock_attempt&) = delete;
  lock_attempt& operator=(const lock_attempt&) = delete;

  const std::string& result() const { return result_; }

 private:
  lab_process child_;
  int release_[2] = {-1, -1};
  std::string result_ = "not started";
};

// ---- the proxies

struct proxy_case {
  const char* name;
  const char* path;
  const char* hostname;  // the firewall's host name for the proxy
  const char* services;  // qel.cf
  strings allowed;
};

void PrintTo(const proxy_case& c, std::ostream* os) { *os << c.name; }

const proxy_case kProxies[] = {
    {"tavrin", MORVA_TAVRIN, "FW1", "7/udp ANY - echo\n", {"7/udp"}},
    // fesslid places datagrams by name only once its own name resolves.
    {"fesslid", MORVA_FESSLID, "localhost", "", {"138/udp"}},
    {"olvast", MORVA_OLVAST, "FW1", "8000-8010/tcp ANY - web\n", {"8005/tcp"}},
};

class ProxySecondCopy : public ::testing::TestWithParam<proxy_case> {
 protected:
  void SetUp() override {
    const std::string why = tavrin_lab_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  std::string dump(const std::string& ident) const {
    std::string out;
    for (const auto& l : lab->log(ident)) out += ident + ": " + l + "\n";
    return out;
  }
  std::unique_ptr<TavrinLab> lab;
};

TEST_P(ProxySecondCopy, EndsWithStatusOneWhileTheFirstServes) {
  const proxy_case& c = GetParam();
  const std::string name = c.name;
  lab = std::make_unique<TavrinLab>(name + ".timeout=600\n", c.services);
  ASSERT_TRUE(lab->ok());
  lab->allow(c.allowed);
  ASSERT_TRUE(lab->start_echo());
  ASSERT_TRUE(lab->start_sarnex());
  lab_process first;
  ASSERT_TRUE(lab->start_proxy(c.path, first, c.hostname)) << "first status " << lab->first_status();
  const std::string listening = "122 Daemon listening on port(s): ";
  ASSERT_NE(lab->wait_log(listening, 30s, name), "") << dump(name);

  std::string said;
  EXPECT_TRUE(exited_with(lab->run_second(c.path, &said, c.hostname), 1)) << said;
  EXPECT_EQ(said, name + ": " + already_running(name) + "\n") << "whoever started it is told";
  EXPECT_NE(lab->wait_log(already_running(name), 10s, name), "") << dump(name);
  EXPECT_EQ(lab->log_with(already_running(name), name).size(), 1u) << dump(name);
  // The second copy never came as far as listening.
  EXPECT_EQ(lab->log_with(listening, name).size(), 1u) << dump(name);
  EXPECT_TRUE(first.running());
  if (name == "tavrin") {
    ASSERT_TRUE(lab_wait_until(
        [&] { return lab->topology().admin().command("filters").find("raw=") != std::string::npos; }, 10s));
    EXPECT_EQ(lab->ask(LAB_SRV, 7, "still relayed"), udp_outcome::answered) << dump(name);
  }

  // Killed, it leaves nothing that stops the next start.
  ASSERT_NE(first.stop(SIGKILL), -1);
  lab_process next;
  ASSERT_TRUE(lab->start_proxy(c.path, next, c.hostname)) << "first status " << lab->first_status();
  EXPECT_TRUE(lab_wait_until([&] { return lab->log_with(listening, name).size() == 2; }, 30s)) << dump(name);
  EXPECT_EQ(lab->log_with(already_running(name), name).size(), 1u) << dump(name);
  next.stop(SIGKILL);
}

// A lock file another user could open would let that user hold the lock
// and make every later start end with a false "already running": each
// start makes it the daemon's own first.
TEST_P(ProxySecondCopy, TheLockFileIsMadeTheDaemonsOwnAtEveryStart) {
  const proxy_case& c = GetParam();
  const std::string name = c.name;
  lab = std::make_unique<TavrinLab>(name + ".timeout=600\n", c.services);
  ASSERT_TRUE(lab->ok());
  lab->allow(c.allowed);
  ASSERT_TRUE(lab->start_sarnex());
  const std::string lock = lab->env().log_dir() + "/" + name + ".lock";
  ASSERT_TRUE(left_open_to_others(lock, lab->env().log_dir()));

  lab_process first;
  ASSERT_TRUE(lab->start_proxy(c.path, first, c.hostname)) << "first status " << lab->first_status();
  const std::string listening = "122 Daemon listening on port(s): ";
  ASSERT_NE(lab->wait_log(listening, 30s, name), "") << dump(name);
  EXPECT_EQ(owner_mode_of(lock), daemons_own());
  EXPECT_EQ(lock_attempt(lock).result(), "denied");

  // Between a stop and the next start another user tries to take the lock.
  ASSERT_NE(first.stop(), -1);
  const lock_attempt holder(lock);
  EXPECT_EQ(holder.result(), "denied");
  lab_process next;
  ASSERT_TRUE(lab->start_proxy(c.path, next, c.hostname)) << "first status " << lab->first_status();
  EXPECT_TRUE(lab_wait_until([&] { return lab->log_with(listening, name).size() == 2; }, 30s)) << dump(name);
  EXPECT_TRUE(lab->log_with("303", name).empty()) << dump(name);
  EXPECT_EQ(owner_mode_of(lock), daemons_own());
  next.stop(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxySecondCopy, ::testing::ValuesIn(kProxies),
                         [](const ::testing::TestParamInfo<proxy_case>& i) {
                           return std::string(i.param.name);
                         });

// ---- the stand-ins of the log and statistics daemons

constexpr int kStatsdPort = 4810;

// A record on the log daemon's socket; true when it was written whole.
bool send_record(const std::string& path, const std::string& record) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  if (fd >= 0) close(fd);
  return ok;
}

class StandinSecondCopy;

struct standin_case {
  const char* name;
  // Starts a copy: its process once it serves, or null.
  std::function<lab_process*(StandinSecondCopy&)> start;
  // Whether the copy running now serves; n tells one try from another.
  std::function<bool(StandinSecondCopy&, int n)> serves;
  std::string path;
  strings args;
};

void PrintTo(const standin_case& c, std::ostream* os) { *os << c.name; }

class StandinSecondCopy : public ::testing::TestWithParam<standin_case> {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_TRUE(ns.ok());
  }
  lab_env env;
  lab_netns ns;
  // The log daemon; its records, and those of the statistics daemon, reach
  // the shared log file of the tree.
  std::unique_ptr<lab_quorlind> log_daemon;
  lab_process statsd;

  lab_process* start_log_daemon() {
    log_daemon = std::make_unique<lab_quorlind>(env);
    return log_daemon->ready() ? &log_daemon->process() : nullptr;
  }

  lab_process* start_statsd() {
    if (!log_daemon && !start_log_daemon()) return nullptr;
    statsd = lab_process();
    if (!statsd.start(MORVA_STATSD, {"--port", std::to_string(kStatsdPort)}, env.environment(), false,
                      netns_enter(ns)))
      return nullptr;
    return lab_wait_until([&] { return statsd_serves(0, 200ms); }) ? &statsd : nullptr;
  }

  // A record written to the socket reaches the log file.
  bool log_daemon_serves(int n) {
    const std::string text = "101 record " + std::to_string(n) + " after the second copy";
    if (!send_record(env.config_dir() + "/morvalog.socket",
                     "<134>Mar  7 09:05:03 probe[" + std::to_string(getpid()) + "]: " + text + "\n"))
      return false;
    return lab_wait_for_line({env.logfile()}, text) != "";
  }

  // root's "L" is answered.
  bool statsd_serves(int n, std::chrono::milliseconds wait = 5s) {
    NuvradClient root(ns, kStatsdPort);
    const std::string seq = std::to_string(n + 10);
    return root.ask(seq + " L nobody 192.0.2.2 *", wait) == seq + " Y";
  }
};

std::vector<standin_case> standin_cases() {
  return {
      {"quorlind",
       [](StandinSecondCopy& t) { return t.start_log_daemon(); },
       [](StandinSecondCopy& t, int n) { return t.log_daemon_serves(n); },
       MORVA_QUORLIND,
       {}},
      {"statsd",
       [](StandinSecondCopy& t) { return t.start_statsd(); },
       [](StandinSecondCopy& t, int n) { return t.statsd_serves(n); },
       MORVA_STATSD,
       {"--port", std::to_string(kStatsdPort)}},
  };
}

TEST_P(StandinSecondCopy, EndsWithStatusOneWhileTheFirstServes) {
  const standin_case& c = GetParam();
  const std::string name = c.name;
  lab_process* first = c.start(*this);
  ASSERT_NE(first, nullptr);

  std::string said;
  EXPECT_TRUE(exited_with(lab_run_to_end(c.path, c.args, env.environment(), env.root() + "/second.err", &said,
                                         netns_enter(ns), 15s),
                          1))
      << said;
  EXPECT_EQ(said, name + ": " + already_running(name) + "\n") << "whoever started it is told";
  EXPECT_NE(lab_wait_for_line({env.logfile()}, already_running(name), 10s), "");
  const strings logged = log_lines_with(env, already_running(name));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(" " + name + "["), std::string::npos) << logged[0];
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(c.serves(*this, 1)) << "the first copy serves on";

  // Killed, it leaves nothing that stops the next start.
  ASSERT_NE(first->stop(SIGKILL), -1);
  ASSERT_NE(c.start(*this), nullptr);
  EXPECT_TRUE(c.serves(*this, 2));
  EXPECT_EQ(log_lines_with(env, already_running(name)).size(), 1u);
}

TEST_P(StandinSecondCopy, TheLockFileIsMadeTheDaemonsOwnAtEveryStart) {
  const standin_case& c = GetParam();
  const std::string lock = env.log_dir() + "/" + c.name + ".lock";
  ASSERT_TRUE(left_open_to_others(lock, env.log_dir()));
  lab_process* first = c.start(*this);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(owner_mode_of(lock), daemons_own());
  EXPECT_EQ(lock_attempt(lock).result(), "denied");

  // Between a stop and the next start another user tries to take the lock.
  ASSERT_NE(first->stop(), -1);
  const lock_attempt holder(lock);
  EXPECT_EQ(holder.result(), "denied");
  ASSERT_NE(c.start(*this), nullptr) << "the next start";
  EXPECT_TRUE(c.serves(*this, 1));
  EXPECT_TRUE(log_lines_with(env, " 303 ").empty());
  EXPECT_EQ(owner_mode_of(lock), daemons_own());
}

// A lock file the daemon cannot make its own is one it cannot trust: the
// start is refused with the cause.  Here the daemon runs as nobody and
// the file, which nobody may write, is root's.
TEST_P(StandinSecondCopy, ALockFileItCannotMakeItsOwnRefusesTheStart) {
  const standin_case& c = GetParam();
  const std::string name = c.name;
  const std::string lock = env.log_dir() + "/" + name + ".lock";
  const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
  const auto enter = netns_enter(ns);
  std::string said;
  EXPECT_TRUE(exited_with(lab_run_to_end(
                              c.path, c.args, env.environment(), env.root() + "/nobody.err", &said,
                              [&] { return enter() && lab_become("nobody"); }, 15s),
                          1))
      << said;
  EXPECT_EQ(said, name + ": 701 FATAL: can't lock " + lock + ": Operation not permitted\n");
  EXPECT_EQ(owner_mode_of(lock), (owner_mode{0, 0, 0666}));
}

INSTANTIATE_TEST_SUITE_P(Standins, StandinSecondCopy, ::testing::ValuesIn(standin_cases()),
                         [](const ::testing::TestParamInfo<standin_case>& i) {
                           return std::string(i.param.name);
                         });

// "Already running" only when a copy holds the port: a port another
// program holds is a failure of its own, said with its cause.
TEST(StatsdStart, APortHeldByAnotherProgramIsSaidAsSuch) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  lab_env env;
  lab_netns ns;
  ASSERT_TRUE(ns.ok());
  lab_quorlind q(env);
  ASSERT_TRUE(q.ready());
  int holder = -1;
  {
    netns_guard inside(ns);
    ASSERT_TRUE(inside.ok());
    holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = lab_endpoint("127.0.0.1", kStatsdPort);
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  }
  std::string said;
  EXPECT_TRUE(
      exited_with(lab_run_to_end(MORVA_STATSD, {"--port", std::to_string(kStatsdPort)}, env.environment(),
                                 env.root() + "/statsd.err", &said, netns_enter(ns), 15s),
                  1))
      << said;
  const std::string cause =
      "701 FATAL: cannot bind 127.0.0.1:" + std::to_string(kStatsdPort) + ": Address already in use";
  EXPECT_EQ(said, "statsd: " + cause + "\n");
  EXPECT_NE(lab_wait_for_line({env.logfile()}, cause, 10s), "");
  EXPECT_TRUE(log_lines_with(env, "303").empty());
  close(holder);
}

}  // namespace
