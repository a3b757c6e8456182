// Who may ask the running daemon what, with real peers: the web server's
// user (www-data, whose group the socket is given to, as the lab does) may
// only ask which protocols a user may enable ("E"); a user who is neither
// root, the daemon's own user nor in that group is refused; and no user but
// root holds more than 32 of the daemon's connections, so that idle
// connections cannot lock the administrator out.  A user's refusals make
// one line a minute, whatever it sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/lab/sarnex_lab.h"
#include "tests/support/pattern.h"

namespace {

using strings = std::vector<std::string>;

const std::string kCall = "192.0.2.7 client.example 198.51.100.9 server.example";
const std::string kEpass = "E192.0.2.7 client.example alice\n";

const char kRules[] =
    "<> 0.0.0.0 allow 0.0.0.0 (dns noauth)\n"
    "<> 192.0.2.0&8 allow 0.0.0.0 (http auth=[e-pass,gwpasswd])\n";

using clients = std::vector<std::unique_ptr<QueryClient>>;

// Connections whose peer is the user.
clients connect_as(const std::string& user, const std::string& path, int count) {
  clients out;
  for (int fd : lab_connect_as(user, path, count)) out.push_back(std::make_unique<QueryClient>(fd));
  return out;
}

class SarnexPeers : public ::testing::Test {
 protected:
  SarnexLab lab;
  uid_t web_uid = 0, nobody_uid = 0;
  gid_t web_gid = 0, nobody_gid = 0;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    if (!lab_user_ids("www-data", &web_uid, &web_gid) || !lab_user_ids("nobody", &nobody_uid, &nobody_gid))
      GTEST_SKIP() << "no www-data or nobody on this machine";
    lab.rules(kRules);
    lab.env.write_config("alice:xxxxxxxxxxxxx:100:200:Alice:\n", "gwpasswd");
    ASSERT_TRUE(lab.start());
    ASSERT_TRUE(lab_share_with_web_server(lab.sarnsock()));
  }

  // One connection to sarnsock whose peer is the user.
  static std::unique_ptr<QueryClient> as(const std::string& user, const std::string& path) {
    const std::vector<int> fds = lab_connect_as(user, path, 1);
    return std::make_unique<QueryClient>(fds.empty() ? -1 : fds[0]);
  }

  // The administrator still gets answers, and the daemon runs.
  void expect_admin_served() {
    QueryClient root(lab.sarnsock());
    ASSERT_TRUE(root.connected());
    EXPECT_EQ(root.ask("D\n"), "DEOF\n");
    EXPECT_TRUE(lab.process().running());
  }
};

TEST_F(SarnexPeers, TheWebServersUserMayAskOnlyE) {
  auto web = as("www-data", lab.sarnsock());
  ASSERT_TRUE(web->connected());
  EXPECT_EQ(web->ask(kEpass), "Ehttp \n");
  EXPECT_EQ(web->ask(kEpass), "Ehttp \n") << "and again on the same connection";

  // Each on a connection of its own: closed without a reply, as an unknown
  // letter is.  The stop first: before anything else it must not work.
  const strings refused = {"S 0\n",
                           "D\n",
                           "R\n",
                           "S 67174401\n",
                           "Galice \n",
                           "Aalice 67174401\n",
                           "Vdns " + kCall + " 67174401\n",
                           "Qdns " + kCall + " 67174401 1 alice\n"};
  for (const std::string& request : refused) {
    auto c = as("www-data", lab.sarnsock());
    ASSERT_TRUE(c->connected()) << request;
    ASSERT_TRUE(c->send(request)) << request;
    EXPECT_TRUE(c->sees_end()) << request << ": the connection stays open";
    EXPECT_EQ(c->line(0ms), "") << request << ": answered";
  }
  expect_admin_served();
  // The first refusal is logged; the others of the minute are counted
  // with the user's next line.
  EXPECT_NE(lab.wait_log("301 Internal warning: command from user " + std::to_string(web_uid) +
                         " not permitted (S) (53)"),
            "");
  EXPECT_EQ(lab.log_with("not permitted").size(), 1u) << "one line a minute for one user";
  EXPECT_TRUE(lab.log_with("102 Shutdown").empty());
}

// www-data sent 255 different letters and got 253 lines in one second: a
// user's refused commands now make one line a minute, whatever the letter
// (the count of the rest follows the user's next line), and another user's
// refusal still has its own.
TEST_F(SarnexPeers, AUserIsLoggedOnceAMinuteWhateverTheLetter) {
  const auto began = std::chrono::steady_clock::now();
  std::string letters;
  for (int c = 1; c <= 255; ++c)
    if (c != 'E' && c != '\n') letters += static_cast<char>(c);
  // A few at a time: held open together, more than 32 would be refused
  // as too many connections instead.
  constexpr size_t kBatch = 16;
  for (size_t at = 0; at < letters.size(); at += kBatch) {
    const size_t n = std::min(kBatch, letters.size() - at);
    clients batch = connect_as("www-data", lab.sarnsock(), static_cast<int>(n));
    ASSERT_EQ(batch.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const char letter = letters[at + i];
      ASSERT_TRUE(batch[i]->connected()) << static_cast<int>(static_cast<unsigned char>(letter));
      batch[i]->send(std::string(1, letter) + " 0\n");  // may fail: the daemon closes at once
    }
    for (size_t i = 0; i < n; ++i)
      EXPECT_TRUE(batch[i]->sees_end()) << static_cast<int>(static_cast<unsigned char>(letters[at + i]));
  }
  // Another user's refusal is logged after all of them.
  ASSERT_EQ(chmod(lab.sarnsock().c_str(), 0666), 0);
  auto stranger = as("nobody", lab.sarnsock());
  ASSERT_TRUE(stranger->connected());
  stranger->send("D\n");
  EXPECT_TRUE(stranger->sees_end());
  const std::string line = "512 Unauthorized sarnex connect attempt from user " + std::to_string(nobody_uid) +
                           " group " + std::to_string(nobody_gid);
  EXPECT_EQ(lab.wait_log(line), line);
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
  const strings refused = lab.log_with("301 Internal warning: command from user " + std::to_string(web_uid));
  ASSERT_FALSE(refused.empty());
  // The first batch's letters are control characters, shown as "?".
  EXPECT_TRUE(pattern_match(refused[0], "301 Internal warning: command from user " + std::to_string(web_uid) +
                                            " not permitted (?) (*)"))
      << refused[0];
  EXPECT_LE(refused.size(), static_cast<size_t>(minutes.count()) + 1) << testing::PrintToString(refused);
  expect_admin_served();
}

TEST_F(SarnexPeers, ARefusedCommandBehindAnAnsweredOneIsNotServed) {
  auto web = as("www-data", lab.sarnsock());
  ASSERT_TRUE(web->send(kEpass + "S 0\n" + kEpass));
  EXPECT_EQ(web->line(), "Ehttp \n");
  EXPECT_TRUE(web->sees_end());
  EXPECT_EQ(web->line(0ms), "");
  expect_admin_served();
}

TEST_F(SarnexPeers, TheSecondSocketKnowsTheWebServersGroupByTheFirst) {
  ASSERT_TRUE(lab_share_with_web_server(lab.sarnsock_gwp()));
  auto web = as("www-data", lab.sarnsock_gwp());
  ASSERT_TRUE(web->connected());
  EXPECT_EQ(web->ask(kEpass), "Ehttp \n");
  auto stop = as("www-data", lab.sarnsock_gwp());
  ASSERT_TRUE(stop->send("S 0\n"));
  EXPECT_TRUE(stop->sees_end());
  expect_admin_served();
}

TEST_F(SarnexPeers, AnyOtherUserIsRefusedAndLoggedOnce) {
  // The socket's mode keeps such a user out; with a mode that does not,
  // the daemon itself must.
  ASSERT_EQ(chmod(lab.sarnsock().c_str(), 0666), 0);
  for (const char* request : {"S 0\n", "D\n", kEpass.c_str()}) {
    auto c = as("nobody", lab.sarnsock());
    ASSERT_TRUE(c->connected()) << request;
    c->send(request);  // may fail: the daemon closes at once
    EXPECT_TRUE(c->sees_end()) << request;
    EXPECT_EQ(c->line(0ms), "") << request;
  }
  expect_admin_served();
  const std::string line = "512 Unauthorized sarnex connect attempt from user " + std::to_string(nobody_uid) +
                           " group " + std::to_string(nobody_gid);
  EXPECT_EQ(lab.wait_log(line), line);
  EXPECT_EQ(lab.log_with("512 Unauthorized").size(), 1u) << "one line a minute for one user";
}

TEST_F(SarnexPeers, NoUserButRootHoldsMoreThanThirtyTwoConnections) {
  clients web = connect_as("www-data", lab.sarnsock(), 40);
  ASSERT_EQ(web.size(), 40u);
  // Accepted in the order they were made: the first 32 are served, the
  // rest closed at once, without a reply.
  for (size_t i = 0; i < web.size(); ++i) {
    QueryClient& c = *web[i];
    ASSERT_TRUE(c.connected()) << "connection " << i;
    if (i < 32) {
      EXPECT_EQ(c.ask(kEpass), "Ehttp \n") << "connection " << i;
    } else {
      c.send(kEpass);  // may fail: the daemon closes at once
      EXPECT_TRUE(c.sees_end()) << "connection " << i;
      EXPECT_EQ(c.line(0ms), "") << "connection " << i;
    }
  }
  expect_admin_served();
  EXPECT_NE(lab.wait_log("301 Internal warning: user " + std::to_string(web_uid) +
                         " holds 32 query connections already; closing a new one"),
            "");

  // One of them ends: a new one is served again once the daemon has seen
  // the end.
  web[0].reset();
  EXPECT_TRUE(lab_wait_until([&] {
    auto c = as("www-data", lab.sarnsock());
    return c->ask(kEpass, 2s) == "Ehttp \n";
  })) << "no connection served after one of the 32 ended";
}

TEST_F(SarnexPeers, IdleConnectionsOfTheWebServerCannotLockTheAdministratorOut) {
  // More than the daemon's whole descriptor table, held idle.
  clients web = connect_as("www-data", lab.sarnsock(), 300);
  expect_admin_served();
  QueryClient again(lab.sarnsock());
  EXPECT_EQ(again.ask("Galice \n"), "GOK\n");
}

}  // namespace
