// sarnex started as a whole program: its two query sockets, the test that
// no other copy runs, the banner and its log check, the start-up marker,
// the vpn command, the descriptor limit, and the ways start-up ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
