// The running daemon and the proxies' control ports (fake proxies on
// 127.0.0.1): the LIST sweeps and the connections they drop, KILL for "S",
// RECONFIG after "R", the shutdown with KILLALL, and the bounds on connects
// and waits towards proxies that do not answer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "tests/lab/lab.h"
#include "tests/lab/sarnex_lab.h"
#include "tests/support/fake_csvr.h"

namespace {

using strings = std::vector<std::string>;

std::string reg(uint32_t id, const std::string& service = "dns") {
  return "V" + service + " 192.0.2.7 client.example *+ server.example " + std::to_string(id) + "\n";
}

bool exited_with(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

class SarnexControl : public ::testing::Test {
 protected:
  SarnexLab lab;
  FakeControlServer a, b;
  void SetUp() override {
    lab.rules(rule_allow_all("dns"));
    ASSERT_TRUE(lab.start());
  }
};

TEST_F(SarnexControl, SweepsAskBothProxiesAndDropWhatNobodyReported) {
  // The dump trigger rides along: the first tick writes the rule base out.
  std::ofstream(lab.env.log_dir() + "/sarnex.dump").put('\n');
  QueryClient c(lab.sarnsock());
  for (uint32_t id : {a.id(1), a.id(2), b.id(1), b.id(2)}) ASSERT_EQ(c.ask(reg(id)), "VOK\n");
  a.set_live({a.id(1)});
  b.set_live({b.id(2)});
  // Registered before the first sweep: kept by it.  The second sweep's
  // answers decide, and its tick drops the rest.
  ASSERT_TRUE(lab_wait_until([&] { return a.lines().size() >= 2 && b.lines().size() >= 2; }, 30s));
  ASSERT_TRUE(lab_wait_until([&] { return sarnex_listed_ids(c).size() == 2; }, 15s))
      << sarnex_listed_ids(c).size();
  EXPECT_EQ(sarnex_listed_ids(c), (std::vector<uint32_t>{b.id(2), a.id(1)}));
  EXPECT_EQ(a.lines(), (strings{"LIST", "LIST"}));
  EXPECT_EQ(b.lines(), (strings{"LIST", "LIST"}));
  for (uint32_t gone : {a.id(2), b.id(1)})
    EXPECT_EQ(lab.log_with("103 dns[" + std::to_string(gone) + "]: closing connection"),
              strings{"103 dns[" + std::to_string(gone) + "]: closing connection"});
  EXPECT_EQ(access((lab.env.log_dir() + "/sarnex.dump").c_str(), F_OK), -1) << "the trigger is removed";
  EXPECT_FALSE(lab_read_lines(lab.env.log_dir() + "/sarnex.dat").empty());
}

TEST_F(SarnexControl, KillsGoToTheOwningProxyLastQueuedFirst) {
  QueryClient c(lab.sarnsock());
  for (uint32_t id : {a.id(1), a.id(2), a.id(3), b.id(1)}) ASSERT_EQ(c.ask(reg(id)), "VOK\n");
  EXPECT_EQ(c.ask("S " + std::to_string(b.id(1)) + "\n"), "SOK\n");
  ASSERT_TRUE(b.wait_for(1));
  EXPECT_EQ(b.lines(), strings{"KILL " + std::to_string(b.id(1))});

  a.hold_replies(true);
  ASSERT_TRUE(c.send("S " + std::to_string(a.id(1)) + "\nS " + std::to_string(a.id(2)) + "\nS " +
                     std::to_string(a.id(3)) + "\n"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.line(), "SOK\n");
  ASSERT_TRUE(a.wait_for(1));
  a.release();
  ASSERT_TRUE(a.wait_for(3));
  EXPECT_EQ(a.lines(), (strings{"KILL " + std::to_string(a.id(1)), "KILL " + std::to_string(a.id(3)),
                                "KILL " + std::to_string(a.id(2))}));
  for (const auto& cmd : a.commands()) EXPECT_EQ(cmd.connection, 1u) << "one connection for the three";
  EXPECT_EQ(sarnex_listed_ids(c), std::vector<uint32_t>{});
  EXPECT_EQ(lab.log_with("(killed by operator)").size(), 4u);
}

TEST_F(SarnexControl, ReconfigAfterEverySuccessfulReload) {
  QueryClient c(lab.sarnsock());
  ASSERT_EQ(c.ask(reg(a.id(1))), "VOK\n");
  ASSERT_EQ(c.ask(reg(b.id(1))), "VOK\n");
  EXPECT_EQ(c.ask("R\n"), "ROK\n");
  ASSERT_TRUE(a.wait_for(1));
  ASSERT_TRUE(b.wait_for(1));
  EXPECT_EQ(a.lines(), strings{"RECONFIG"});
  EXPECT_EQ(b.lines(), strings{"RECONFIG"});

  lab.config("sarnex.ignore_parse_errors=1\n");  // read at start-up: no effect now
  lab.rules("allow allow\n");                    // a syntax error
  ASSERT_TRUE(c.send("R\n"));
  EXPECT_TRUE(c.sees_end()) << "without the setting at start-up, errors end the daemon";
  EXPECT_TRUE(exited_with(lab.wait(), 1));
  EXPECT_EQ(a.lines(), strings{"RECONFIG"}) << "nothing after a failed reload";
}

TEST_F(SarnexControl, ShutdownTellsEveryProxyAndEndsWithZero) {
  // The start-up "vpn enable" runs in a child nobody waits for; the order
  // of the two runs is only defined once the first has been recorded.
  ASSERT_TRUE(lab_wait_until([&] { return lab.vpn_runs().size() == 1; }));
  QueryClient c(lab.sarnsock());
  ASSERT_EQ(c.ask(reg(a.id(1))), "VOK\n");
  ASSERT_EQ(c.ask(reg(b.id(1), "ftp")), "VOK\n");
  ASSERT_TRUE(c.send("S 0\n"));
  EXPECT_TRUE(c.sees_end());
  EXPECT_EQ(c.line(), "") << "no reply to S 0";
  EXPECT_TRUE(exited_with(lab.wait(), 0));
  EXPECT_EQ(a.lines(), strings{"KILLALL"});
  EXPECT_EQ(b.lines(), strings{"KILLALL"});
  ASSERT_TRUE(lab_wait_until([&] { return lab.vpn_runs().size() == 2; }));
  EXPECT_EQ(lab.vpn_runs(), (strings{"enable", "disable"}));
  const strings log = lab.log();
  auto at = [&](const std::string& text) { return std::find(log.begin(), log.end(), text) - log.begin(); };
  const auto shutdown = at("102 Shutdown command received, sarnex quitting");
  const auto ftp = at("103 ftp[" + std::to_string(b.id(1)) + "]: closing connection (killed by operator)");
  const auto dns = at("103 dns[" + std::to_string(a.id(1)) + "]: closing connection (killed by operator)");
  ASSERT_LT(dns, static_cast<long>(log.size())) << "every connection closed";
  EXPECT_LT(shutdown, ftp);
  EXPECT_LT(ftp, dns) << "newest first";
  EXPECT_EQ(access(lab.marker().c_str(), F_OK), 0) << "a requested stop keeps the marker";
}

TEST_F(SarnexControl, StuckProxyHoldsNobodyUp) {
  StuckPort stuck;
  ASSERT_TRUE(stuck.stuck());
  QueryClient c(lab.sarnsock());
  ASSERT_EQ(c.ask(reg(stuck.id(1))), "VOK\n");
  ASSERT_EQ(c.ask(reg(a.id(1))), "VOK\n");
  // The KILL's connect gives up within its bound; the daemon answers on.
  EXPECT_EQ(c.ask("S " + std::to_string(stuck.id(1)) + "\n", 10s), "SOK\n");
  QueryClient other(lab.sarnsock());
  const std::string newest = "Ddns client.example server.example " + std::to_string(a.id(1)) + " ";
  EXPECT_EQ(other.ask("D\n", 10s).substr(0, newest.size()), newest);
  EXPECT_EQ(c.ask("R\n", 10s), "ROK\n") << "RECONFIG to the stuck port is bounded too";
  ASSERT_TRUE(a.wait_for(1));
  EXPECT_EQ(a.lines(), strings{"RECONFIG"});
}

TEST_F(SarnexControl, SilentProxyDelaysTheShutdownBoundedly) {
  a.set_silent(true);
  QueryClient c(lab.sarnsock());
  ASSERT_EQ(c.ask(reg(a.id(1))), "VOK\n");
  ASSERT_TRUE(c.send("S 0\n"));
  EXPECT_TRUE(exited_with(lab.wait(20s), 0));
  EXPECT_EQ(a.lines(), strings{"KILLALL"});
  EXPECT_EQ(lab.log_with("csvrkillall"), strings{"301 Internal warning: csvrkillall() select on read from "
                                                 "daemon dns failed (Connection timed out)"});
}

}  // namespace
