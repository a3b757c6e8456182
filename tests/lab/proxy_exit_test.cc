// A proxy that says it is ending ends, promptly and with its status, on
// every path that ends it, whichever thread notices: "tavrin=false" (the
// timer's configuration check), the driver's fifth error (the main loop),
// the control port's "SHUTDOWN" (the control server's thread), SIGTERM and
// SIGINT (the signal watcher).  Each writes the "121 Statistics: " line of
// the conversation that was still live, exactly once, before the process
// is gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "tests/lab/tavrin_lab.h"

namespace {

using strings = std::vector<std::string>;

constexpr int kClientPort = 40100;

// "SHUTDOWN" to the control port on the firewall's loopback: 0 when "OK"
// came back.
int control_shutdown(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 1;
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in to = lab_endpoint("127.0.0.1", port);
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 2;
  if (write(s, "SHUTDOWN\n", 9) != 9) return 3;
  char b[16] = {};
  const ssize_t n = read(s, b, sizeof b - 1);
  close(s);
  return n >= 2 && strncmp(b, "OK", 2) == 0 ? 0 : 4;
}

struct exit_path {
  const char* name;
  // What ends the proxy.
  std::function<void(TavrinLab&, uint32_t connection_id)> end;
  // How it must end: an exit status, or a signal.
  int status;
  int signal;
  // The coded line the proxy logs as it ends ("" when none).
  const char* line;
  // The conversation's line shows the operator's stop.
  bool killed;
};

void PrintTo(const exit_path& p, std::ostream* os) { *os << p.name; }

const exit_path kPaths[] = {
    {"DisabledInConfig",
     [](TavrinLab& lab, uint32_t) {
       lab.rewrite("config.cf", "statsd=false\ntavrin.timeout=600\ntavrin=false\n");
     },
     0, 0, "118 daemon exiting -- tavrin has been disabled", false},
    {"FifthDriverError", [](TavrinLab& lab, uint32_t) { lab.topology().admin().script("inject-short 5"); }, 1,
     0, "701 FATAL: Unrecoverable errors communicating with VPN driver; quitting", false},
    {"ControlPortShutdown",
     [](TavrinLab& lab, uint32_t id) {
       const int port = static_cast<int>(id >> 16);
       EXPECT_EQ(lab.topology().run(lab_side::fw, [port] { return control_shutdown(port); }), 0);
     },
     0, 0, "", false},
    {"Sigterm", [](TavrinLab& lab, uint32_t) { kill(lab.tavrin().pid(), SIGTERM); }, 0, 0, "", true},
    {"Sigint", [](TavrinLab& lab, uint32_t) { kill(lab.tavrin().pid(), SIGINT); }, 0, SIGINT, "", true},
};

class ProxyExit : public ::testing::TestWithParam<exit_path> {
 protected:
  void SetUp() override {
    const std::string why = tavrin_lab_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // The proxies inherit it: as from a terminal, not as a script's
    // background job (whose ignored SIGINT a proxy leaves ignored).
    signal(SIGINT, SIG_DFL);
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : lab->log("tavrin")) out += "tavrin: " + l + "\n";
    return out;
  }
  std::unique_ptr<TavrinLab> lab;
};

TEST_P(ProxyExit, EndsWithItsStatusAndTheLiveConversationsLine) {
  const exit_path& path = GetParam();
  lab = std::make_unique<TavrinLab>("tavrin.timeout=600\n", "7/udp ANY - echo\n");
  ASSERT_TRUE(lab->ok());
  lab->allow({"7/udp"});
  ASSERT_TRUE(lab->start_echo());
  ASSERT_TRUE(lab->start_sarnex());
  ASSERT_TRUE(lab->start_tavrin()) << "first status " << lab->first_status();
  ASSERT_NE(lab->wait_log("122 Daemon listening on port(s): "), "") << dump();
  ASSERT_TRUE(lab_wait_until(
      [&] { return lab->topology().admin().command("filters").find("raw=") != std::string::npos; }, 10s));

  // A conversation that stays live: its line can only come from the end.
  ASSERT_EQ(lab->ask(LAB_SRV, 7, "live", 5000, kClientPort), udp_outcome::answered) << dump();
  std::vector<uint32_t> ids;
  ASSERT_TRUE(lab_wait_until([&] { return (ids = lab->sarnex_connections()).size() == 1; }, 10s)) << dump();
  ASSERT_TRUE(lab->log_with("121 Statistics: ").empty()) << dump();

  const auto began = std::chrono::steady_clock::now();
  path.end(*lab, ids[0]);
  // The configuration check runs every few seconds; the others are at once.
  const int status = lab->wait_tavrin(40s);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_NE(status, -1) << path.name << ": still running after 40 s\n" << dump();
  if (path.signal) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == path.signal) << path.name << " status " << status;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == path.status) << path.name << " status " << status;
  }
  if (*path.line) {
    EXPECT_EQ(lab->log_with(path.line).size(), 1u) << dump();
  }

  const strings lines = lab->log_with("121 Statistics: ");
  ASSERT_EQ(lines.size(), 1u) << path.name << " ended in " << took.count() << " ms\n" << dump();
  EXPECT_NE(lines[0].find("src=192.0.2.2/" + std::to_string(kClientPort)), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("(Killed by operator)") != std::string::npos, path.killed) << lines[0];
  // Nothing after the end: a main loop reading a closed driver would say so.
  EXPECT_TRUE(lab->log_with("read failed in read_packet_from_driver").empty()) << dump();
  std::cout << path.name << ": ended in " << took.count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Paths, ProxyExit, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<exit_path>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
