// The control port from a plain TCP client, as sarnex speaks to it: one
// command a line, one reply line ending in CR LF.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conf/csvr_renew.h"
#include "runtime/ctl/csvr.h"
#include "runtime/log/refusal.h"
#include "tests/support/child.h"
#include "tests/support/log_capture.h"
#include "tests/support/pattern.h"
#include "tests/support/temp_files.h"

namespace {

// A client connection to the control port, from the given local address.
class Client {
 public:
  explicit Client(const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(csvr_port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  ~Client() { close(fd_); }

  void send_text(const std::string& text) {
    ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

  // The next reply line with its CR LF, "" when the server closed, or
  // "<timeout>" after 10 seconds.
  std::string line() {
    for (;;) {
      const size_t end = buffered_.find("\r\n");
      if (end != std::string::npos) {
        std::string l = buffered_.substr(0, end + 2);
        buffered_.erase(0, end + 2);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return "<timeout>";
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return buffered_.empty() ? "" : "<partial>" + buffered_;
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string ask(const std::string& command) {
    send_text(command);
    return line();
  }

 private:
  int fd_ = -1;
  std::string buffered_;
};

constexpr uid_t kNobody = 65534;

// Connects to the control port on 127.0.0.1 as the user "nobody" (in a
// forked child), sends the text and reads until the server closes: the
// child's exit status is 0 when nothing came back, 1 when a reply came,
// 2 when the connection failed, 3 when the user could not be taken.
int as_nobody(int port, const std::string& text) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(2);
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) _exit(2);
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) _exit(2);
    // Closed with the command unread, the connection may end in a reset.
    _exit(recv(fd, buf, sizeof buf, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct kill_log {
  std::vector<uint32_t> ids;
};
kill_log kills;
void record_kill(CSVR_INFO* b) { kills.ids.push_back(b->id); }

class CsvrPortTest : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<CSVR_INFO>> blocks;
  LogCapture log;

  void SetUp() override {
    kills.ids.clear();
    // Each case starts with no sender logged yet.
    refusal_reset();
    // The first registration of the process opens the port.
    CSVR_INFO first{};
    csvr_register(&first);
    csvr_unregister(&first);
  }
  void TearDown() override {
    csvr_set_idle_timeout(30);
    for (auto& b : blocks) csvr_unregister(b.get());
  }

  CSVR_INFO* add() {
    blocks.push_back(std::make_unique<CSVR_INFO>());
    CSVR_INFO* b = blocks.back().get();
    b->kill = record_kill;
    EXPECT_NE(csvr_register(b), 0u);
    return b;
  }

  static std::string u(uint32_t id) { return std::to_string(id); }
};

TEST_F(CsvrPortTest, CommandsAndTheirRepliesInAnyCase) {
  CSVR_INFO* a = add();
  CSVR_INFO* b = add();
  CSVR_INFO* c = add();
  Client cl;
  EXPECT_EQ(cl.ask("LIST\r\n"), u(c->id) + " " + u(b->id) + " " + u(a->id) + " \r\n");
  EXPECT_EQ(cl.ask("kill " + u(b->id) + "\r\n"), "OK\r\n");
  EXPECT_EQ(kills.ids, std::vector<uint32_t>{b->id});
  EXPECT_TRUE(b->flags & CSVR_KILLED);
  EXPECT_EQ(cl.ask("list\n"), u(c->id) + " " + u(b->id) + " " + u(a->id) + " \r\n")
      << "killed blocks stay listed";
  EXPECT_EQ(cl.ask("KillAll\r\n"), "OK\r\n");
  EXPECT_EQ(kills.ids, (std::vector<uint32_t>{b->id, c->id, a->id}));
  EXPECT_EQ(cl.ask("CONCOUNT\r\n"), "0\r\n");
  EXPECT_EQ(cl.ask("Shut\r\n"), "FAIL\r\n");
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"301 Internal warning: Unrecognized command 'Shut' from sarnex"});
}

TEST_F(CsvrPortTest, KillWithoutAnIdKillsNothingAndSaysSo) {
  add();
  Client cl;
  EXPECT_EQ(cl.ask("KILL\r\n"), "FAIL\r\n");
  EXPECT_EQ(cl.ask("kill 0\r\n"), "FAIL\r\n");
  EXPECT_EQ(cl.ask("KILL 4294967296\r\n"), "FAIL\r\n");
  EXPECT_EQ(cl.ask("KILL 99\r\n"), "OK\r\n") << "no such connection: none runs";
  EXPECT_TRUE(kills.ids.empty());
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"301 Internal warning: Unrecognized command 'KILL' from sarnex",
                                      "301 Internal warning: Unrecognized command 'kill 0' from sarnex",
                                      "301 Internal warning: Unrecognized command 'KILL 4294967296' "
                                      "from sarnex"}));
}

TEST_F(CsvrPortTest, UnrecognisedLinesAreLoggedEscaped) {
  Client cl;
  EXPECT_EQ(cl.ask("he said \"hi\"\tthen \x01\r\n"), "FAIL\r\n");
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{
                "301 Internal warning: Unrecognized command 'he said \\\"hi\\\"\\tthen \\001' from sarnex"});
}

TEST_F(CsvrPortTest, PipelinedCommandsAreAnsweredInOrder) {
  CSVR_INFO* a = add();
  Client cl;
  cl.send_text("CONCOUNT\r\nLIST\r\nRECONFIG\r\n");
  EXPECT_EQ(cl.line(), "0\r\n");
  EXPECT_EQ(cl.line(), u(a->id) + " \r\n");
  EXPECT_EQ(cl.line(), "OK\r\n");
}

TEST_F(CsvrPortTest, EmptyChainListsAnEmptyLine) {
  Client cl;
  EXPECT_EQ(cl.ask("LIST\r\n"), "\r\n");
}

TEST_F(CsvrPortTest, LongListIsSentWholeWithUnsignedIds) {
  for (int i = 0; i < 5000; ++i) add();
  Client cl;
  const std::string reply = cl.ask("LIST\r\n");
  ASSERT_GT(reply.size(), 1024u);
  std::istringstream in(reply);
  std::vector<uint32_t> ids;
  unsigned long v;
  while (in >> v) ids.push_back(static_cast<uint32_t>(v));
  ASSERT_EQ(ids.size(), 5000u);
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], blocks[blocks.size() - 1 - i]->id);
  EXPECT_EQ(ids[0] >> 16, static_cast<uint32_t>(csvr_port()));
}

TEST_F(CsvrPortTest, TwoReconfigsMakeOneReconfiguration) {
  Client cl;
  int seen = csvr_reconfigure_generation();
  EXPECT_EQ(cl.ask("RECONFIG\r\n"), "OK\r\n");
  EXPECT_EQ(cl.ask("reconfig\r\n"), "OK\r\n");
  int reconfigurations = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const int now = csvr_reconfigure_generation();
    if (now != seen) {
      seen = now;
      ++reconfigurations;
    }
  }
  EXPECT_EQ(reconfigurations, 1);
}

TEST_F(CsvrPortTest, PeerThatIsNotThisSystemIsClosedWithoutReply) {
  add();
  Client outsider("127.0.0.2");
  outsider.send_text("LIST\r\n");
  EXPECT_EQ(outsider.line(), "");
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"512 Unauthorized remote connect attempt from host 127.0.0.2"});
  Client local;
  EXPECT_EQ(local.ask("CONCOUNT\r\n"), "0\r\n") << "the port still serves";
}

TEST_F(CsvrPortTest, AnotherUsersClientIsClosedWithoutReplyAndKillsNothing) {
  CSVR_INFO* a = add();
  const int r = as_nobody(csvr_port(), "KILLALL\r\nLIST\r\n");
  if (r == 3) GTEST_SKIP() << "cannot become nobody (not root)";
  EXPECT_EQ(r, 0) << "1: the port answered a client of another user";
  EXPECT_TRUE(kills.ids.empty());
  EXPECT_FALSE(a->flags & CSVR_KILLED);
  ASSERT_EQ(log.texts().size(), 1u) << log.dump();
  EXPECT_TRUE(pattern_match(
      log.texts()[0], "512 Unauthorized control port connect attempt from user 65534 (127.0.0.1 port #)"))
      << log.texts()[0];
  Client root;
  EXPECT_EQ(root.ask("LIST\r\n"), u(a->id) + " \r\n") << "root is still served";
}

TEST_F(CsvrPortTest, AUserThatKeepsTryingIsLoggedOnceAMinute) {
  CSVR_INFO* a = add();
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    const int r = as_nobody(csvr_port(), "KILLALL\r\n");
    if (r == 3) GTEST_SKIP() << "cannot become nobody (not root)";
    ASSERT_EQ(r, 0) << "attempt " << i << " was answered";
  }
  // Root's unknown command is logged after every refusal before it.
  Client root;
  EXPECT_EQ(root.ask("MARK\r\n"), "FAIL\r\n");
  const std::vector<std::string> texts = log.texts();
  ASSERT_GE(texts.size(), 2u) << log.dump();
  EXPECT_TRUE(pattern_match(
      texts[0], "512 Unauthorized control port connect attempt from user 65534 (127.0.0.1 port #)"))
      << texts[0];
  EXPECT_EQ(texts.back(), "301 Internal warning: Unrecognized command 'MARK' from sarnex");
  // One line a minute at most (a loaded machine may stretch the attempts
  // over a minute's end).
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(log.count("512 Unauthorized"), static_cast<size_t>(minutes.count()) + 1) << log.dump();
  EXPECT_FALSE(a->flags & CSVR_KILLED);
}

TEST_F(CsvrPortTest, ACommandFromAClientThatHasClosedIsNotObeyed) {
  // A closed socket names no user (the kernel reports one in TIME-WAIT as
  // root's): a command sent just before closing must not pass for root's.
  CSVR_INFO* a = add();
  {
    Client busy;  // holds the control thread, so the next one waits
    ASSERT_EQ(busy.ask("CONCOUNT\r\n"), "0\r\n");
    Client quick;
    quick.send_text("KILLALL\r\n");
  }
  for (int i = 0; i < 1000 && !log.contains("(no owner found)"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(log.texts().size(), 1u) << log.dump();
  EXPECT_TRUE(pattern_match(
      log.texts()[0], "512 Unauthorized control port connect attempt from 127.0.0.1 port # (no owner found)"))
      << log.texts()[0];
  EXPECT_TRUE(kills.ids.empty());
  EXPECT_FALSE(a->flags & CSVR_KILLED);
}

TEST_F(CsvrPortTest, SilentConnectionIsClosedAfterTheIdleTimeout) {
  add();
  csvr_set_idle_timeout(1);
  Client cl;
  EXPECT_EQ(cl.line(), "");
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "301 Internal warning: Timed out waiting for a command in csvr_listener."});
}

// Run by ShutdownAnswersThenEndsWithStatus0 in a fresh process: writes its
// control port to MORVA_TEST_OUT and waits to be shut down.
TEST(CsvrPort, DISABLED_ShutdownCase) {
  CSVR_INFO block{};
  ASSERT_NE(csvr_register(&block), 0u);
  const std::string out = getenv("MORVA_TEST_OUT");
  write_file(out + ".tmp", std::to_string(csvr_port()));
  ASSERT_EQ(rename((out + ".tmp").c_str(), out.c_str()), 0);
  for (int i = 0; i < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  FAIL() << "not shut down";
}

// Starts DISABLED_ShutdownCase in a fresh process; its control port, or 0.
int start_shutdown_case(const TempDir& tmp, pid_t* pid) {
  const std::string out = tmp.file("port");
  fflush(nullptr);
  *pid = fork();
  if (*pid < 0) return 0;
  if (*pid == 0) {
    setenv("MORVA_TEST_OUT", out.c_str(), 1);
    execl("/proc/self/exe", "test", "--gtest_filter=CsvrPort.DISABLED_ShutdownCase",
          "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  int port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    if (FILE* f = fopen(out.c_str(), "r")) {
      if (fscanf(f, "%d", &port) != 1) port = 0;
      fclose(f);
    }
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return port;
}

// Sends "shutdown" as this process's user; everything the port answered
// before it closed.
std::string shutdown_reply(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      send(fd, "shutdown\r\n", 10, 0) != 10) {
    close(fd);
    return "<no connection>";
  }
  std::string reply;
  char buf[64];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

// A process serving a control port, to be shut down by the test.
class CsvrShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    port = start_shutdown_case(tmp, &pid);
    ASSERT_GT(pid, 0);
    ASSERT_NE(port, 0);
  }
  // The process's wait status.
  int ended() {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
  TempDir tmp;
  pid_t pid = -1;
  int port = 0;
};

TEST_F(CsvrShutdown, ShutdownAnswersThenEndsWithStatus0) {
  const std::string reply = shutdown_reply(port);
  const int status = ended();
  EXPECT_EQ(reply, "OK\r\n");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CsvrShutdown, ShutdownFromAnotherUserIsNotObeyed) {
  const int r = as_nobody(port, "SHUTDOWN\r\n");
  if (r == 3) {
    kill(pid, SIGKILL);
    ended();
    GTEST_SKIP() << "cannot become nobody (not root)";
  }
  // The port has closed nobody's connection unanswered; the process runs
  // on and still obeys root.
  const std::string reply = shutdown_reply(port);
  const int status = ended();
  EXPECT_EQ(r, 0) << "1: the port answered a client of another user";
  EXPECT_EQ(reply, "OK\r\n") << "the process had already ended";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
