// "R" on the running daemon: a reload that fails keeps the old rules (or
// ends the daemon), a missing rule file is an empty rule base, connections
// lose their rules, and the notices that follow a successful load reach the
// proxies, the kernel-module stand-in and the VPN daemon stand-in.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/lab/lab.h"
#include "tests/lab/sarnex_lab.h"
#include "tests/support/fake_csvr.h"
#include "tests/support/kmodsim.h"

namespace {

using strings = std::vector<std::string>;

// The id 67174400 comes back in the "A" query of the pending-authorization test, so the two must
// stay equal.
const std::string kVerify = "Vdns 192.0.2.7 client.example 198.51.100.9 server.example 67174400 1\n";
const char kBroken[] = "allow allow\n";  // a syntax error

// A status of -1 is ruled out before the wait macros decode it, and a death by signal counts as
// false whatever the code.
bool exited_with(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// The VPN daemon stand-in on a port of its own.
class Vpnd {
 public:
  explicit Vpnd(bool silent = false) {
    std::vector<std::string> args;
    if (silent) args.push_back("-s");
    std::string line;
    // Only a first line such as "ready 4711" sets the port: the prefix must stand at position 0,
    // and substr(6) leaves "4711". If the start or the read fails, port_ stays 0, which the tests
    // check before they use it.
    if (proc_.start(lab_program("vpnd"), args, {}, true) && proc_.read_line(line) &&
        line.rfind("ready ", 0) == 0)
      port_ = std::stoi(line.substr(6));
  }
  int port() const { return port_; }
  // The next notice it received, "" when none comes within the time.
  std::string notice(std::chrono::milliseconds timeout = 5s) {
    // A caller that expects silence waits out the whole timeout, so such checks pass 300ms instead
    // of the default.
    std::string line;
    return proc_.read_line(line, timeout) ? line : "";
  }

 private:
  lab_process proc_;
  int port_ = 0;
};

class SarnexReload : public ::testing::Test {
 protected:
  SarnexLab lab;
  Vpnd vpnd;
  void SetUp() override {
    ASSERT_GT(vpnd.port(), 0);
    lab.rules(rule_allow_all("dns"));
  }
  // The port line is appended directly to config, so a non-empty config has to end with its own
  // line break. Rules must be in place before this call, which is why SetUp writes them.
  void start(const std::string& config = "") {
    lab.config(config + "port.velmar-vpnd=" + std::to_string(vpnd.port()) + "\n");
    ASSERT_TRUE(lab.start());
  }
};

TEST_F(SarnexReload, BrokenRulesWithIgnoreKeepTheOldOnes) {
  FakeControlServer proxy;
  start("sarnex.ignore_parse_errors=1\n");
  QueryClient c(lab.sarnsock());
  // This query is the only step that makes the proxy known to the daemon, through proxy.id(1); the
  // RECONFIG expected at the end depends on it.
  ASSERT_EQ(c.ask("Vdns 192.0.2.7 client.example * server.example " + std::to_string(proxy.id(1)) + "\n"),
            "VOK\n");
  lab.rules(kBroken);
  EXPECT_EQ(c.ask("R\n"), "RNO\n");
  EXPECT_EQ(lab.log_with("405"), strings{"405 re-read of gateway.cf failed; using previous config file"});
  EXPECT_EQ(lab.log_with("309 Warning in config file (line 1: parse error").size(), 1u);
  EXPECT_TRUE(lab.log_with("104 ").empty());
  EXPECT_EQ(c.ask(kVerify), "VOK dns noauth .v300\n") << "the old rules answer";
  EXPECT_EQ(vpnd.notice(300ms), "") << "no notice after a failed reload";
  EXPECT_TRUE(proxy.lines().empty()) << "no RECONFIG either";
  // A good file afterwards is read.
  lab.rules(rule_allow_all("ftp"));
  EXPECT_EQ(c.ask("R\n"), "ROK\n");
  EXPECT_EQ(c.ask(kVerify), "VNO\n");
  // The notice may arrive after the "ROK", hence the wait. Exactly one line after two reloads also
  // shows that the failed one sent nothing late.
  ASSERT_TRUE(proxy.wait_for(1));
  EXPECT_EQ(proxy.lines(), strings{"RECONFIG"});
}

TEST_F(SarnexReload, BrokenRulesWithoutIgnoreEndTheDaemon) {
  start();
  QueryClient c(lab.sarnsock());
  lab.rules(kBroken);
  // Sent without waiting for an answer, because the daemon ends instead of replying. Waiting for
  // its exit before reading the log and the marker keeps those checks from running too early.
  ASSERT_TRUE(c.send("R\n"));
  EXPECT_TRUE(c.sees_end());
  EXPECT_TRUE(exited_with(lab.wait(), 1));
  EXPECT_EQ(lab.log_with("702"), strings{"702 Quitting because of config errors (gateway.cf)"});
  EXPECT_EQ(access(lab.marker().c_str(), F_OK), -1) << "marker removed";
  EXPECT_EQ(vpnd.notice(300ms), "");
}

TEST_F(SarnexReload, MissingRuleFileIsAnEmptyRuleBase) {
  start();
  QueryClient c(lab.sarnsock());
  ASSERT_EQ(c.ask(kVerify), "VOK dns noauth .v300\n");
  unlink((lab.env.config_dir() + "/gateway.cf").c_str());
  EXPECT_EQ(c.ask("R\n"), "ROK\n");
  EXPECT_EQ(lab.log_with("403"),
            strings{"403 Can't read config file " + lab.env.config_dir() + "/gateway.cf"});
  EXPECT_EQ(lab.log_with("104"), strings{"104 re-read of new config file successful (gateway.cf)"});
  // A fresh id, 67174401, makes this a new connection, and the 201 record below must show the same
  // number.
  EXPECT_EQ(c.ask("Vdns 192.0.2.7 client.example 198.51.100.9 server.example 67174401\n"), "VNO\n");
  EXPECT_EQ(lab.log_with("201"),
            strings{"201 dns[67174401]: access denied for client.example to server.example "
                    "[default rule] [no rules found]"});
}

TEST_F(SarnexReload, PendingAuthorizationLosesItsRules) {
  lab.env.write_config("alice:xxxxxxxxxxxxx:100:200:Alice:\n", "gwpasswd");
  lab.rules("<> 0.0.0.0 allow 0.0.0.0 (dns noauth user=[alice])\n");
  start();
  QueryClient c(lab.sarnsock());
  ASSERT_EQ(c.ask(kVerify), "VOK .auth .v300\n");
  EXPECT_EQ(c.ask("R\n"), "ROK\n");
  // The id is the one kVerify used, so this asks about the connection left waiting for a user,
  // whose rules the reload has just taken away.
  EXPECT_EQ(c.ask("Aalice 67174400\n"), "ANO .reloaded\n");
  EXPECT_EQ(lab.log_with("343"),
            strings{"343 sarnex Warning: rule database reload caused connection to be denied"});
}

TEST_F(SarnexReload, KernelModuleAndVpnDaemonHearOfSuccessfulLoads) {
  setenv("MORVA_KMODSIM", lab_program("kmodsim").c_str(), 1);
  KmodSim kmod;
  ASSERT_TRUE(kmod.running());
  lab.extra_env.push_back("MORVAVELMARDIR=" + kmod.dir());
  start("sarnex.ignore_parse_errors=1\n");
  QueryClient c(lab.sarnsock());
  ASSERT_EQ(c.ask("D\n"), "DEOF\n");
  EXPECT_EQ(kmod.counter("reloads"), 1) << "the start-up load";
  EXPECT_EQ(vpnd.notice(300ms), "") << "the VPN daemon hears of \"R\" only";

  EXPECT_EQ(c.ask("R\n"), "ROK\n");
  // The expected text ends in a backslash and the letter n, two characters, not a line break.
  EXPECT_EQ(vpnd.notice(), "received A \\n");
  EXPECT_EQ(kmod.counter("reloads"), 2);

  lab.rules(kBroken);
  EXPECT_EQ(c.ask("R\n"), "RNO\n");
  EXPECT_EQ(vpnd.notice(300ms), "");
  EXPECT_EQ(kmod.counter("reloads"), 2);
  // The events must agree with the counter: one ioctl for the start-up load, one for the good
  // reload, none for the broken one.
  const strings ioctls = kmod.events("ioctl");
  ASSERT_EQ(ioctls.size(), 2u);
  for (const auto& e : ioctls) EXPECT_EQ(event_fields(e)["code"], "0x00005661") << e;
}

TEST_F(SarnexReload, SilentVpnDaemonHoldsTheReplyBoundedly) {
  Vpnd silent(true);
  ASSERT_GT(silent.port(), 0);
  lab.config("port.velmar-vpnd=" + std::to_string(silent.port()) + "\n");
  ASSERT_TRUE(lab.start());
  QueryClient c(lab.sarnsock());
  // The limit is 10s because the reply may be held up while the VPN daemon stays silent; "D"
  // afterwards shows the daemon still serves.
  EXPECT_EQ(c.ask("R\n", 10s), "ROK\n");
  EXPECT_EQ(silent.notice(), "received A \\n");
  EXPECT_EQ(c.ask("D\n"), "DEOF\n");
}

}  // namespace
