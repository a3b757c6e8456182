// sarnex started as a whole program: its two query sockets, the test that
// no other copy runs (a socket at the path that answers; a link there is
// stale), the banner and its log check, the start-up marker, the vpn
// command, the descriptor limit, and the ways start-up ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "tests/lab/lab.h"
#include "tests/lab/sarnex_lab.h"
#include "tests/support/pattern.h"

namespace {

using strings = std::vector<std::string>;

int mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string limits_line(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(name, 0) == 0) return line;
  return "";
}

bool exited_with(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

TEST(SarnexStartup, ServesBothSocketsOwnerOnlyWithBannerMarkerAndLimit) {
  SarnexLab lab;
  lab.rules(rule_allow_all("dns"));
  ASSERT_TRUE(lab.start());
  EXPECT_TRUE(exited_with(lab.first_status(), 0)) << "the starting process leaves with 0";
  EXPECT_EQ(mode_of(lab.sarnsock()), 0700);
  EXPECT_EQ(mode_of(lab.sarnsock_gwp()), 0700);
  for (const std::string& path : {lab.sarnsock(), lab.sarnsock_gwp()}) {
    QueryClient c(path);
    ASSERT_TRUE(c.connected()) << path;
    EXPECT_EQ(c.ask("Vdns 192.0.2.7 client.example 198.51.100.9 server.example 67174400 1\n"),
              "VOK dns noauth .v300\n")
        << path;
  }
  EXPECT_EQ(lab.log_with("starting up"), strings{"101 Velmar Quellmark V6.5 starting up"});
  EXPECT_TRUE(lab.log_with("609").empty()) << "the banner reached the log file";
  EXPECT_EQ(access(lab.marker().c_str(), F_OK), 0) << "start-up marker";
  ASSERT_TRUE(lab_wait_until([&] { return !lab.vpn_runs().empty(); }));
  EXPECT_EQ(lab.vpn_runs(), strings{"enable"});
  EXPECT_TRUE(pattern_match(limits_line(lab.pid(), "Max open files"), "Max open files*256*256*files*"))
      << limits_line(lab.pid(), "Max open files");
}

TEST(SarnexStartup, SecondCopyFindsTheFirstAndLeavesItAlone) {
  SarnexLab lab;
  ASSERT_TRUE(lab.start());
  ASSERT_NE(lab.wait_log("starting up"), "");
  std::string said;
  EXPECT_TRUE(exited_with(lab.start_second(&said), 1));
  EXPECT_EQ(lab.log_with("303"), strings{"303 sarnex is already running"});
  EXPECT_EQ(said, "sarnex: 303 sarnex is already running\n") << "whoever started it is told too";
  EXPECT_EQ(mode_of(lab.sarnsock()), 0700) << "the socket file stays";
  EXPECT_EQ(access(lab.marker().c_str(), F_OK), 0) << "the first copy's marker stays";
  QueryClient c(lab.sarnsock());
  EXPECT_EQ(c.ask("D\n"), "DEOF\n") << "the first copy still answers";
  EXPECT_TRUE(lab.process().running());
}

TEST(SarnexStartup, StaleSocketFileIsReplaced) {
  SarnexLab lab;
  // A socket file nobody listens on, open to everyone.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, lab.sarnsock().c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  chmod(lab.sarnsock().c_str(), 0777);
  ASSERT_EQ(mode_of(lab.sarnsock()), 0777);
  ASSERT_TRUE(lab.start());
  // Its group's bits stay (its group is root's), the others' go.
  EXPECT_EQ(mode_of(lab.sarnsock()), 0770);
  QueryClient c(lab.sarnsock());
  EXPECT_EQ(c.ask("D\n"), "DEOF\n");
  EXPECT_TRUE(lab.log_with("303").empty());
}

// A listening socket of the test's own at path; -1 when it cannot make one.
int listen_at(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  strcpy(addr.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether a connection waits on the listening socket.
bool connection_waits(int listener) {
  pollfd p{listener, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Only a socket at the path itself that answers is another copy: a
// symbolic link there, even one that leads to a live socket, is stale and
// replaced, and sarnex never connects through it.
TEST(SarnexStartup, ALinkAtASocketPathIsReplacedNotFollowed) {
  struct link_case {
    const char* name;
    std::string (SarnexLab::*path)() const;
  };
  for (const link_case& c :
       {link_case{"sarnsock", &SarnexLab::sarnsock}, link_case{"sarnsock.gwp", &SarnexLab::sarnsock_gwp}}) {
    SCOPED_TRACE(c.name);
    SarnexLab lab;
    const std::string at = (lab.*c.path)();
    const std::string elsewhere = lab.env.root() + "/elsewhere.sock";
    const int theirs = listen_at(elsewhere);
    ASSERT_GE(theirs, 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), at.c_str()), 0);

    ASSERT_TRUE(lab.start()) << "first status " << lab.first_status();
    EXPECT_EQ(mode_of(at), 0700) << "its own socket in place of the link";
    for (const std::string& path : {lab.sarnsock(), lab.sarnsock_gwp()}) {
      QueryClient q(path);
      EXPECT_EQ(q.ask("D\n"), "DEOF\n") << path;
    }
    EXPECT_TRUE(lab.log_with("303").empty());
    EXPECT_TRUE(lab.log_with("gwproxy").empty());

    // The socket the link led to is untouched: nobody connected to it, it
    // is still there and still takes connections.
    EXPECT_FALSE(connection_waits(theirs));
    EXPECT_NE(mode_of(elsewhere), -1);
    {
      QueryClient probe(elsewhere);
      EXPECT_TRUE(probe.connected());
      const int taken = accept4(theirs, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_GE(taken, 0);
      if (taken >= 0) close(taken);
    }
    close(theirs);

    // A real second copy still finds this one.
    std::string said;
    EXPECT_TRUE(exited_with(lab.start_second(&said), 1));
    EXPECT_EQ(said, "sarnex: 303 sarnex is already running\n");
    EXPECT_TRUE(lab.process().running());
  }
}

TEST(SarnexStartup, WithoutTheSecondSocketTheFirstServes) {
  SarnexLab lab;
  ASSERT_EQ(mkdir(lab.sarnsock_gwp().c_str(), 0755), 0);
  ASSERT_TRUE(lab.start());
  QueryClient c(lab.sarnsock());
  EXPECT_EQ(c.ask("D\n"), "DEOF\n");
  EXPECT_EQ(lab.log_with("gwproxy"), strings{"401 Internal error: can't get socket for gwproxy connections"});
}

TEST(SarnexStartup, DisabledDaemonEndsWithoutAWord) {
  SarnexLab lab;
  lab.config("sarnex=0\n");
  EXPECT_TRUE(exited_with(lab.start_second(), 1));
  EXPECT_EQ(access(lab.sarnsock().c_str(), F_OK), -1) << "no socket made";
  EXPECT_TRUE(lab.log().empty() || lab.log_with("sarnex").empty());
}

TEST(SarnexStartup, RuleErrorsAtStartUpEndTheDaemon) {
  SarnexLab lab;
  lab.rules("allow allow\n");  // a syntax error
  ASSERT_TRUE(lab.start());
  EXPECT_TRUE(exited_with(lab.wait(), 1));
  EXPECT_EQ(lab.log_with("702"), strings{"702 Quitting because of config errors (gateway.cf)"});
  EXPECT_EQ(access(lab.marker().c_str(), F_OK), -1) << "marker removed";
}

TEST(SarnexStartup, MissingVpnProgramIsReportedByItsChild) {
  SarnexLab lab;
  lab.remove_vpn();
  ASSERT_TRUE(lab.start());
  EXPECT_EQ(lab.wait_log("605"),
            "605 Can't execute " + lab.env.bin_dir() + "/vpn (No such file or directory)");
  QueryClient c(lab.sarnsock());
  EXPECT_EQ(c.ask("D\n"), "DEOF\n");
}

TEST(SarnexStartup, WithoutALogDaemonTheBannerCheckWritesItsOwnLine) {
  SarnexLab lab(false);
  ASSERT_TRUE(lab.start());
  // The check waits five seconds for the banner to show in the log file.
  ASSERT_TRUE(lab_wait_until([&] { return !lab_read_lines(lab.env.logfile()).empty(); }, 15s));
  const strings lines = lab_read_lines(lab.env.logfile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(pattern_match(lines[0], "??? ?# ##:##:## * : 609 syslog daemon not running")) << lines[0];
  QueryClient c(lab.sarnsock());
  EXPECT_EQ(c.ask("D\n"), "DEOF\n");
}

}  // namespace
