// Who may talk to the local daemons, with other local users sending from
// sockets of their own: the statistics daemon stand-in answers only root,
// its own user, the proxies' user and the web server's group, and its test
// controls work only under its test flag and write only inside its own
// directory; nuvrad serves only root, its own user and the web server's
// group; a proxy's control port serves only root and its own user.  Each
// refused sender is logged at most once a minute: a sender is its socket's
// owner, whatever address of 127.0.0.0/8 it sends from, and all senders
// whose owner is not found are one, so that no flood of addresses hides
// another user's refusal.
//
// The proxies' user and the web server's group are the owner and the group
// of sarnsock in the configuration directory, here a socket the test makes
// and gives to the user "daemon" and the group "www-data".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/lab/as_user.h"
#include "tests/lab/lab.h"
#include "tests/lab/netns.h"
#include "tests/lab/nuvrad_lab.h"
#include "tests/lab/tavrin_lab.h"
#include "tests/support/pattern.h"
#include "tests/support/system_crypt.h"

namespace {

using strings = std::vector<std::string>;

constexpr int kStatsdPort = 4271;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A socket file "sarnsock" in the directory with that owner, group and mode.
bool make_sarnsock(const std::string& dir, uid_t uid, gid_t gid, mode_t mode) {
  return lab_socket_file(dir + "/sarnsock", uid, gid, mode);
}

// How many lines a sender's refusals may make since the time: one a
// minute (a loaded machine may stretch a test over a minute's end).
size_t once_a_minute(std::chrono::steady_clock::time_point began) {
  return static_cast<size_t>(
             std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began)
                 .count()) +
         1;
}

// Holds a process stopped while it lives, so that what is sent meanwhile
// waits in its sockets' queues and is read only after the senders have
// closed their sockets: their owners are then not found.
class held_stopped {
 public:
  explicit held_stopped(pid_t pid) : pid_(pid) {
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return;
    ok_ = lab_wait_until([this] { return state() == 'T'; });
  }
  ~held_stopped() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  held_stopped(const held_stopped&) = delete;
  held_stopped& operator=(const held_stopped&) = delete;
  bool ok() const { return ok_; }

 private:
  // The state letter of /proc/<pid>/stat (after the name in parentheses).
  char state() const {
    const std::vector<std::string> lines = lab_read_lines("/proc/" + std::to_string(pid_) + "/stat");
    if (lines.empty()) return '?';
    const size_t at = lines[0].rfind(") ");
    return at == std::string::npos || at + 2 >= lines[0].size() ? '?' : lines[0][at + 2];
  }
  pid_t pid_;
  bool ok_ = false;
};

// A flood from 100 addresses of 127.0.0.0/8, each a socket of the sender's
// own closed before the daemon (held stopped) reads its datagram, then 100
// more from sockets the sender keeps: every datagram makes the daemon
// refuse it.  False when a datagram could not be sent.
bool flood_of_addresses(lab_as_user& sender, pid_t daemon, int port, const std::string& datagram) {
  {
    held_stopped hold(daemon);
    if (!hold.ok()) return false;
    for (int i = 1; i <= 100; ++i)
      if (!sender.send_from("127.0.1." + std::to_string(i), port, datagram, false)) return false;
  }
  for (int i = 1; i <= 100; ++i)
    if (!sender.send_from("127.0.2." + std::to_string(i), port, datagram, true)) return false;
  return true;
}

size_t count_with(const strings& lines, const std::string& fragment) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(fragment) != std::string::npos;
  return n;
}

// The users of the tests: the web server's, the proxies' ("daemon", the
// owner of sarnsock), and one that is neither besides nobody ("mail").
struct lab_users {
  uid_t www = 0, proxies = 0, mail = 0;
  gid_t www_gid = 0, proxies_gid = 0, mail_gid = 0;
  bool ok() {
    return lab_user_ids("www-data", &www, &www_gid) && lab_user_ids("daemon", &proxies, &proxies_gid) &&
           lab_user_ids("mail", &mail, &mail_gid);
  }
};

// ---- the statistics daemon stand-in

class StandinPeers : public ::testing::Test {
 protected:
  lab_env env;
  lab_netns ns;
  lab_process statsd;
  lab_users users;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, other users)";
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(users.ok()) << "needs the users www-data, daemon and mail";
    ASSERT_TRUE(make_sarnsock(env.config_dir(), users.proxies, users.www_gid, 0660));
    mkdir(controls().c_str(), 0700);
  }

  std::string controls() const { return env.root() + "/statsd"; }

  // The stand-in in the namespace, its standard error captured; ready once
  // root's "L" is answered.
  void start(bool test_controls) {
    strings args = {"-c",     "exec \"$0\" \"$@\" 2>&1",   MORVA_STATSD,
                    "--port", std::to_string(kStatsdPort), "--collect-ms",
                    "0"};
    if (test_controls) {
      args.push_back("--test-controls");
      args.push_back(controls());
    }
    ASSERT_TRUE(statsd.start("/bin/sh", args, env.environment(), true, netns_enter(ns)));
    NuvradClient root(ns, kStatsdPort);
    ASSERT_TRUE(lab_wait_until([&] { return root.ask("1 L nobody 192.0.2.2 *", 200ms) == "1 Y"; }))
        << "the stand-in did not answer root";
  }

  // What root's "L" lists for a user at 192.0.2.2.
  std::string listed(const std::string& user) {
    NuvradClient root(ns, kStatsdPort);
    return root.ask("9 L " + user + " 192.0.2.2 *");
  }

  // The stand-in's lines up to the first that contains the fragment (that
  // one included); what came before it when it never came.
  strings lines_until(const std::string& fragment) {
    strings out;
    std::string line;
    while (statsd.read_line(line, 10s)) {
      out.push_back(line);
      if (line.find(fragment) != std::string::npos) break;
    }
    return out;
  }
};

// A local user logged bob in with "N" and no password, and bob's rule then
// let his traffic through; now only the stand-in's own side is answered.
TEST_F(StandinPeers, AnswersOnlyItsOwnSide) {
  start(false);
  const struct {
    const char* who;
    uid_t uid;
    gid_t gid;
    bool served;
  } cases[] = {
      {"root", 0, 0, true},
      {"the web server's user", users.www, users.www_gid, true},
      {"the proxies' user", users.proxies, users.proxies_gid, true},
      {"nobody", kNobody, kNogroup, false},
      {"mail", users.mail, users.mail_gid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    lab_as_user sender(ns, c.uid, c.gid);
    ASSERT_TRUE(sender.ok());
    const std::string user = "bob-" + std::to_string(c.uid);
    ASSERT_TRUE(sender.send(kStatsdPort, "5 N " + user + " 192.0.2.2 nuvra"));
    // Root's question is answered after the sender's datagram was handled.
    const std::string list = listed(user);
    if (c.served) {
      EXPECT_TRUE(pattern_match(list, "9 Y " + user + " nuvra 1 3600 #")) << list;
      EXPECT_EQ(sender.reply(), "5 Y");
    } else {
      EXPECT_EQ(list, "9 Y") << "logged in by a stranger";
      EXPECT_EQ(sender.replies(), strings{}) << "a stranger was answered";
    }
  }
}

TEST_F(StandinPeers, ARefusedSenderIsLoggedOnceAMinute) {
  start(false);
  lab_as_user nobody(ns, kNobody, kNogroup);
  lab_as_user mail(ns, users.mail, users.mail_gid);
  ASSERT_TRUE(nobody.ok() && mail.ok());
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(nobody.send(kStatsdPort, std::to_string(i) + " N bob 192.0.2.2 nuvra"));
  // Another stranger afterwards: its line ends what nobody's can have made.
  ASSERT_TRUE(mail.send(kStatsdPort, "1 L bob 192.0.2.2 *"));
  const strings lines = lines_until("from user " + std::to_string(users.mail));
  ASSERT_GE(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_TRUE(pattern_match(
      lines[0], "statsd: 512 Unauthorized statistics daemon request from user 65534 (127.0.0.1 port #)"))
      << lines[0];
  EXPECT_LE(count_with(lines, "from user 65534"), once_a_minute(began)) << testing::PrintToString(lines);
  EXPECT_TRUE(pattern_match(lines.back(), "statsd: 512 Unauthorized statistics daemon request from user " +
                                              std::to_string(users.mail) + " (127.0.0.1 port #)"))
      << lines.back();
  EXPECT_EQ(listed("bob"), "9 Y");
  EXPECT_EQ(nobody.replies(), strings{});
}

// A refused sender is counted by its socket's owner, whatever its address,
// and every sender whose owner is not found together: 64 addresses a minute
// took every place, and every other sender's refusal went unlogged.
TEST_F(StandinPeers, AFloodOfAddressesLeavesTheNextUserItsLine) {
  start(false);
  lab_as_user nobody(ns, kNobody, kNogroup);
  lab_as_user mail(ns, users.mail, users.mail_gid);
  ASSERT_TRUE(nobody.ok() && mail.ok());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(flood_of_addresses(nobody, statsd.pid(), kStatsdPort, "5 N bob 192.0.2.2 nuvra"));
  ASSERT_TRUE(mail.send(kStatsdPort, "1 L bob 192.0.2.2 *"));
  const strings lines = lines_until("from user " + std::to_string(users.mail));
  ASSERT_GE(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_TRUE(pattern_match(
      lines[0], "statsd: 512 Unauthorized statistics daemon request from 127.0.1.1 port # (no owner found)"))
      << lines[0];
  EXPECT_LE(count_with(lines, "(no owner found)"), once_a_minute(began)) << testing::PrintToString(lines);
  EXPECT_LE(count_with(lines, "from user 65534"), once_a_minute(began)) << testing::PrintToString(lines);
  EXPECT_TRUE(pattern_match(lines.back(), "statsd: 512 Unauthorized statistics daemon request from user " +
                                              std::to_string(users.mail) + " (127.0.0.1 port #)"))
      << lines.back();
  EXPECT_EQ(listed("bob"), "9 Y");
}

TEST_F(StandinPeers, TestControlsOnlyUnderTheFlag) {
  start(false);
  NuvradClient root(ns, kStatsdPort);
  ASSERT_TRUE(root.send("!dump areas"));
  ASSERT_TRUE(root.send("!ping"));
  EXPECT_EQ(root.ask("2 L bob 192.0.2.2 *"), "2 Y") << "a control was answered without the flag";
  EXPECT_NE(access((controls() + "/areas").c_str(), F_OK), 0);
  const strings lines = lines_until("control datagram ignored");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "statsd: 301 control datagram ignored: started without --test-controls");
}

TEST_F(StandinPeers, DumpWritesOnlyABareNameInsideItsDirectory) {
  start(true);
  NuvradClient root(ns, kStatsdPort);
  EXPECT_EQ(root.ask("!ping"), "!ok");
  ASSERT_EQ(root.ask("!dump areas"), "!ok");
  EXPECT_EQ(access((controls() + "/areas").c_str(), F_OK), 0);
  const std::string outside = env.root() + "/escaped";
  for (const std::string& name : {std::string("../escaped"), outside, std::string(".."), std::string("a/b"),
                                  std::string("..escaped")}) {
    EXPECT_EQ(root.ask("!dump " + name).substr(0, 4), "!err") << name;
  }
  EXPECT_NE(access(outside.c_str(), F_OK), 0);
  EXPECT_NE(access((controls() + "/..escaped").c_str(), F_OK), 0);
  // A symbolic link in the directory is not followed.
  ASSERT_EQ(symlink(outside.c_str(), (controls() + "/link").c_str()), 0);
  EXPECT_EQ(root.ask("!dump link").substr(0, 4), "!err");
  EXPECT_NE(access(outside.c_str(), F_OK), 0);

  // A stranger's controls are not obeyed either.
  ASSERT_EQ(root.ask("3 N bob 192.0.2.2 nuvra"), "3 Y");
  lab_as_user nobody(ns, kNobody, kNogroup);
  ASSERT_TRUE(nobody.ok());
  ASSERT_TRUE(nobody.send(kStatsdPort, "!dump mine"));
  ASSERT_TRUE(nobody.send(kStatsdPort, "!reset"));
  EXPECT_TRUE(pattern_match(listed("bob"), "9 Y bob nuvra 1 3600 #")) << "reset by a stranger";
  EXPECT_NE(access((controls() + "/mine").c_str(), F_OK), 0);
  EXPECT_EQ(nobody.replies(), strings{});
}

// ---- nuvrad

class NuvradPeers : public ::testing::Test {
 protected:
  std::unique_ptr<NuvradLab> lab;
  lab_users users;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, other users)";
    ASSERT_NE(system_crypt(), nullptr) << "libcrypt.so.1 not found";
    ASSERT_TRUE(users.ok()) << "needs the users www-data, daemon and mail";
    lab = std::make_unique<NuvradLab>();
    ASSERT_TRUE(lab->ns.ok());
    lab->users(NuvradLab::user_line("alice", "secret1", "ab"));
    lab->config();
  }

  // A whole gwpasswd login by a sender: the last reply.
  static std::string login(lab_as_user& sender, const std::string& password) {
    const std::string first = sender.ask(NUVRAD_LAB_PORT, "new-1 N gwpasswd");
    const std::string id = first.substr(0, first.find(' '));
    const std::string second = sender.ask(NUVRAD_LAB_PORT, id + "-2 I alice");
    return sender.ask(NUVRAD_LAB_PORT, second.substr(0, second.find(' ')) + "-3 I " + password);
  }
};

// Any local user could run dialogues: a thousand password guesses at
// thousands a second and no line in the log.
TEST_F(NuvradPeers, ServesOnlyRootItsOwnUserAndTheWebServersGroup) {
  ASSERT_TRUE(make_sarnsock(lab->env.config_dir(), 0, users.www_gid, 0660));
  ASSERT_TRUE(lab->start());

  lab_as_user nobody(lab->ns, kNobody, kNogroup);
  ASSERT_TRUE(nobody.ok());
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    char request[64];
    snprintf(request, sizeof request, "new-%x N gwpasswd", i);
    ASSERT_TRUE(nobody.send(NUVRAD_LAB_PORT, request));
    ASSERT_TRUE(nobody.send(NUVRAD_LAB_PORT, "1-3e9-" + std::to_string(i) + " I guess" + std::to_string(i)));
  }
  lab_as_user mail(lab->ns, users.mail, users.mail_gid);
  ASSERT_TRUE(mail.ok());
  ASSERT_TRUE(mail.send(NUVRAD_LAB_PORT, "new-1 N gwpasswd"));
  ASSERT_NE(lab->wait_log("512 Unauthorized nuvrad request from user " + std::to_string(users.mail)), "");
  const strings refusals = lab->log_with("512 ");
  ASSERT_FALSE(refusals.empty());
  EXPECT_TRUE(
      pattern_match(refusals[0], "512 Unauthorized nuvrad request from user 65534 (127.0.0.1 port #)"))
      << refusals[0];
  EXPECT_LE(count_with(refusals, "from user 65534"), once_a_minute(began))
      << testing::PrintToString(refusals);

  // The web server's user and root log in; the strangers got nothing.
  lab_as_user www(lab->ns, users.www, users.www_gid);
  ASSERT_TRUE(www.ok());
  EXPECT_TRUE(pattern_match(login(www, "secret1"), "@-@ 3 S ")) << "the web server's user";
  lab_as_user root(lab->ns, 0, 0);
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(pattern_match(login(root, "secret1"), "@-@ 3 S ")) << "root";
  EXPECT_EQ(nobody.replies(), strings{});
  EXPECT_EQ(mail.replies(), strings{});
  const strings after = lab->log_with("512 ");
  EXPECT_EQ(
      count_with(after, "from user 0 ") + count_with(after, "from user " + std::to_string(users.www) + " "),
      0u)
      << testing::PrintToString(after);
}

// As for the statistics daemon: a flood of addresses of 127.0.0.0/8, with
// or without a socket owner to find, leaves the next user's refusal its
// line.
TEST_F(NuvradPeers, AFloodOfAddressesLeavesTheNextUserItsLine) {
  ASSERT_TRUE(make_sarnsock(lab->env.config_dir(), 0, users.www_gid, 0660));
  ASSERT_TRUE(lab->start());
  lab_as_user nobody(lab->ns, kNobody, kNogroup);
  lab_as_user mail(lab->ns, users.mail, users.mail_gid);
  ASSERT_TRUE(nobody.ok() && mail.ok());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(flood_of_addresses(nobody, lab->process().pid(), NUVRAD_LAB_PORT, "new-1 N gwpasswd"));
  ASSERT_TRUE(mail.send(NUVRAD_LAB_PORT, "new-2 N gwpasswd"));
  ASSERT_NE(lab->wait_log("512 Unauthorized nuvrad request from user " + std::to_string(users.mail)), "")
      << testing::PrintToString(lab->log_with("512 "));
  const strings refusals = lab->log_with("512 ");
  ASSERT_FALSE(refusals.empty());
  EXPECT_TRUE(
      pattern_match(refusals[0], "512 Unauthorized nuvrad request from 127.0.1.1 port # (no owner found)"))
      << refusals[0];
  EXPECT_LE(count_with(refusals, "(no owner found)"), once_a_minute(began))
      << testing::PrintToString(refusals);
  EXPECT_LE(count_with(refusals, "from user 65534"), once_a_minute(began))
      << testing::PrintToString(refusals);
  EXPECT_EQ(nobody.replies(), strings{});
}

// The web server's group is sarnsock's only while sarnsock is open to it;
// the proxies' user has no business with nuvrad.
TEST_F(NuvradPeers, TheGroupCountsOnlyWhileSarnsockIsOpenToIt) {
  ASSERT_TRUE(make_sarnsock(lab->env.config_dir(), users.proxies, users.www_gid, 0600));
  ASSERT_TRUE(lab->start());
  lab_as_user www(lab->ns, users.www, users.www_gid);
  lab_as_user proxies(lab->ns, users.proxies, users.proxies_gid);
  ASSERT_TRUE(www.ok() && proxies.ok());
  ASSERT_TRUE(www.send(NUVRAD_LAB_PORT, "new-1 N gwpasswd"));
  ASSERT_NE(lab->wait_log("512 Unauthorized nuvrad request from user " + std::to_string(users.www)), "");
  ASSERT_TRUE(proxies.send(NUVRAD_LAB_PORT, "new-2 N gwpasswd"));
  ASSERT_NE(lab->wait_log("512 Unauthorized nuvrad request from user " + std::to_string(users.proxies)), "");
  EXPECT_EQ(www.replies(), strings{});
  // Opened to the group, the same user is served at once.
  ASSERT_EQ(chmod((lab->env.config_dir() + "/sarnsock").c_str(), 0660), 0);
  EXPECT_TRUE(pattern_match(www.ask(NUVRAD_LAB_PORT, "new-3 N gwpasswd"), "@-@ 3 E Enter Username: "));
  EXPECT_EQ(proxies.replies(), strings{});
}

// ---- a proxy's control port

class ControlPortPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, other users)";
    const std::string why = tavrin_lab_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// Four local processes made a proxy write 337 refusal lines in 15 s.
TEST_F(ControlPortPeers, AUserThatKeepsTryingIsLoggedOnceAMinute) {
  TavrinLab lab("", "7/udp ANY - echo\n");
  ASSERT_TRUE(lab.ok());
  lab.allow({"7/udp"});
  ASSERT_TRUE(lab.start_echo());
  ASSERT_TRUE(lab.start_sarnex());
  ASSERT_TRUE(lab.start_tavrin()) << "first status " << lab.first_status();
  ASSERT_NE(lab.wait_log("122 Daemon listening on port(s): "), "");
  ASSERT_TRUE(lab_wait_until(
      [&] { return lab.topology().admin().command("filters").find("raw=") != std::string::npos; }));
  // A live conversation opens tavrin's control port; its id names it.
  ASSERT_EQ(lab.ask(LAB_SRV, 7, "live", 5000, 40011), udp_outcome::answered);
  const auto ids = lab.sarnex_connections();
  ASSERT_EQ(ids.size(), 1u);
  const int port = static_cast<int>(ids[0] >> 16);

  const std::string fw = lab.topology().ns(lab_side::fw);
  const auto began = std::chrono::steady_clock::now();
  for (int process = 0; process < 4; ++process) {
    lab_as_user nobody(fw, kNobody, kNogroup);
    ASSERT_TRUE(nobody.ok());
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(nobody.tcp_exchange(port, "KILLALL\r\n"), "") << process << "/" << i;
    // Any address of 127.0.0.0/8 but 127.0.0.1 is refused as a remote
    // host's; counted by its address, 64 of them hid every other refusal.
    for (int i = 1; i <= 25; ++i) {
      const std::string from = "127.0." + std::to_string(1 + process) + "." + std::to_string(i);
      EXPECT_EQ(nobody.tcp_exchange_from(from, port, "KILLALL\r\n"), "") << from;
    }
  }
  // Another user's first attempt is logged after them.
  lab_users users;
  ASSERT_TRUE(users.ok()) << "needs the users www-data, daemon and mail";
  lab_as_user mail(fw, users.mail, users.mail_gid);
  ASSERT_TRUE(mail.ok());
  EXPECT_EQ(mail.tcp_exchange(port, "KILLALL\r\n"), "");
  // Root's unknown command is logged after every refusal before it.
  lab_as_user root(fw, 0, 0);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root.tcp_exchange(port, "MARK\r\n"), "FAIL\r\n");
  ASSERT_NE(lab.wait_log("Unrecognized command 'MARK'"), "");
  const strings refusals = lab.log_with("512 ");
  ASSERT_FALSE(refusals.empty());
  EXPECT_LE(count_with(refusals, "from user 65534") + count_with(refusals, "from host 127.0."),
            once_a_minute(began))
      << testing::PrintToString(refusals);
  EXPECT_TRUE(pattern_match(
      refusals[0], "512 Unauthorized control port connect attempt from user 65534 (127.0.0.1 port #)"))
      << refusals[0];
  EXPECT_EQ(count_with(refusals, "512 Unauthorized control port connect attempt from user " +
                                     std::to_string(users.mail) + " (127.0.0.1 port "),
            1u)
      << testing::PrintToString(refusals);
  EXPECT_EQ(lab.sarnex_connections(), ids) << "the conversation was killed";
}

}  // namespace
