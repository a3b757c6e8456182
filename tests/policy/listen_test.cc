/*
 * Exercises the path by which listening sockets are opened and handed to a new program. A port
 * list is parsed into listen_port entries, user_listen opens them, a cookie string names the open
 * descriptors, and the receiver parses the cookie and reconciles it with its own configured ports.
 * The parsing tests need no network. ListenLab runs real sockets in a private network namespace
 * with a simulated kernel module, comparing the entries with the backlogs ss reports and the ports
 * the module holds, and is skipped where no namespace can be made.
 */
#include "policy/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "policy/kmod.h"
#include "runtime/conf/config.h"
#include "tests/support/child.h"
#include "tests/support/kmodsim.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/temp_files.h"

namespace {

std::vector<int> ports_of(const listen_port* e, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; i++) out.push_back(e[i].port);
  return out;
}

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// ---------------------------------------------------------------------------
// Port lists

TEST(ListenPorts, ListsParseWithRepeatsDropped) {
  // Commas, blanks and tabs all separate, and empty items between them are skipped. Ports run from
  // 1 to 65535; a single bad item spoils the whole list with -1, while an empty list is a valid 0.
  struct {
    std::string text;
    int count;
    std::vector<int> ports;
  } const cases[] = {
      {"80,80 443", 2, {80, 443}},
      {"", 0, {}},
      {" ,\t, ", 0, {}},
      {"1\t65535,,22", 3, {1, 65535, 22}},
      {"80x", -1, {}},
      {"0", -1, {}},
      {"65536", -1, {}},
      {"-1", -1, {}},
      {"80;443", -1, {}},
      {"99999999999999999999", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    listen_port e[LISTEN_MAX_PORTS];
    const int n = user_listen_parse_ports(e, c.text.c_str());
    ASSERT_EQ(n, c.count);
    if (n < 0) continue;
    EXPECT_EQ(ports_of(e, n), c.ports);
    for (int i = 0; i < n; i++) {
      // A parsed entry is a closed stream. Its fd is -1 because 0 would be a valid descriptor.
      EXPECT_EQ(e[i].flags, 0u);
      EXPECT_EQ(e[i].type, LISTEN_STREAM);
      EXPECT_EQ(e[i].fd, -1);
    }
  }
}

TEST(ListenPorts, AtMost128Ports) {
  std::string list;
  for (int p = 1; p <= 128; p++) list += std::to_string(p) + " ";
  listen_port e[LISTEN_MAX_PORTS];
  EXPECT_EQ(user_listen_parse_ports(e, (list + "1 2 128").c_str()), 128);  // repeats take no room
  EXPECT_EQ(user_listen_parse_ports(e, (list + "129").c_str()), -1);
}

// ---------------------------------------------------------------------------
// Cookies

TEST(ListenCookie, CarriesTheOpenEntriesOnly) {
  const listen_port e[3] = {
      {LISTEN_OPEN, LISTEN_STREAM, 80, 7},
      {0, LISTEN_STREAM, 81, -1},
      {LISTEN_OPEN, LISTEN_DGRAM, 53, 9},
  };
  char buf[128];
  // Each item is descriptor/port/type, with type 1 for a stream and 2 for a datagram; the closed
  // port 81 is left out of both the list and the count. The text takes 31 bytes with its zero, yet
  // 63 are refused and 64 accepted, so the call demands more room than the text fills.
  ASSERT_NE(user_listen_make_cookie(e, 3, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "-listen-cookie=2,7/80/1,9/53/2");
  EXPECT_EQ(user_listen_make_cookie(e, 3, buf, 63), nullptr);
  EXPECT_NE(user_listen_make_cookie(e, 3, buf, 64), nullptr);

  listen_port back[LISTEN_MAX_PORTS];
  ASSERT_EQ(user_listen_parse_cookie(back, buf, 1), 2);
  EXPECT_EQ(back[0].flags, LISTEN_OPEN);
  EXPECT_EQ(back[0].fd, 7);
  EXPECT_EQ(back[0].port, 80);
  EXPECT_EQ(back[0].type, LISTEN_STREAM);
  EXPECT_EQ(back[1].fd, 9);
  EXPECT_EQ(back[1].port, 53);
  EXPECT_EQ(back[1].type, LISTEN_DGRAM);
}

TEST(ListenCookie, EntriesThatDoNotFitGiveNoCookie) {
  listen_port e[8];
  for (int i = 0; i < 8; i++) e[i] = {LISTEN_OPEN, LISTEN_STREAM, static_cast<uint16_t>(60000 + i), 1000 + i};
  char buf[160];
  ASSERT_NE(user_listen_make_cookie(e, 8, buf, sizeof buf), nullptr);
  // Taken before the refused call, which may leave buf changed. Here the text is 120 characters,
  // so need is 121; one byte less is refused, and need + 16 still fits the 160-byte buffer.
  const size_t need = strlen(buf) + 1;
  EXPECT_EQ(user_listen_make_cookie(e, 8, buf, need - 1), nullptr);
  EXPECT_NE(user_listen_make_cookie(e, 8, buf, need + 16), nullptr);
}

TEST(ListenCookie, IsFoundInsideALongerText) {
  listen_port e[LISTEN_MAX_PORTS];
  EXPECT_EQ(user_listen_parse_cookie(e, "olvast -x -listen-cookie=1,5/8080/1 -y", 1), 1);
  EXPECT_EQ(e[0].fd, 5);
  EXPECT_EQ(e[0].port, 8080);
  EXPECT_EQ(user_listen_parse_cookie(e, "-listen-cookie=0", 1), 0);
}

TEST(ListenCookie, MalformedCookiesAreRefused) {
  const char* const bad[] = {
      "-listen-cookie=2,7/80/1",  // fewer items than counted
      "-listen-cookie=x",         // no count
      "-listen-cookie=1,7/80",    // no type
      "-listen-cookie=1,7/0/1",   // port 0
      "-listen-cookie=1,7/80/3",  // no such type
      "-listen-cookie=1;7/80/1",  // wrong separator
      "-listen-cookie=129",       // more than there can be
      "listen-cookie=1,7/80/1",   // no cookie
  };
  for (const char* text : bad) {
    LogCapture log;
    listen_port e[LISTEN_MAX_PORTS];
    EXPECT_EQ(user_listen_parse_cookie(e, text, 1), -1) << text;
    EXPECT_EQ(log.texts(), std::vector<std::string>{
                               std::string("401 Internal error: Unable to parse listen-cookie ") + text});
  }
}

TEST(ListenCookie, ADescriptorThatIsNotASocketIsDropped) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // A closed duplicate gives a number that is no longer open. If anything opened a descriptor
  // before the parse, the number could be reused and would not give EBADF.
  const int gone = dup(sock);
  close(gone);
  char text[128];
  snprintf(text, sizeof text, "-listen-cookie=3,%d/80/1,%d/81/1,%d/82/1", pipe_fds[0], sock, gone);

  LogCapture log;
  listen_port e[LISTEN_MAX_PORTS];
  // The pipe end fails with ENOTSOCK and the closed number with EBADF. Surviving entries move to
  // the front, so the second item ends up in e[0] and the count is 1.
  ASSERT_EQ(user_listen_parse_cookie(e, text, 0), 1);
  EXPECT_EQ(e[0].fd, sock);
  EXPECT_EQ(e[0].port, 81);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             std::string("401 Internal error: Passed descriptor is not a socket (88: Socket "
                                         "operation on non-socket): ") +
                                 text,
                             std::string("401 Internal error: Passed descriptor is not a socket (9: Bad file "
                                         "descriptor): ") +
                                 text,
                         }));
  // Trusted, nothing is checked.
  EXPECT_EQ(user_listen_parse_cookie(e, text, 1), 3);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(sock);
}

// ---------------------------------------------------------------------------
// Real listening sockets, in a private network namespace with the kernel
// module's stand-in.

class ListenLab : public ::testing::Test {
 protected:
  // Runs once for the suite, as its tests share the namespace. The queue lengths must be preset
  // before the first user_listen call that depends on them.
  static void SetUpTestSuite() {
    test_config_dir();
    preset_inifilevar("listen_queue.8080", "3");
    preset_inifilevar("listen_queue.8081", "200");
    preset_inifilevar("listen_queue.8084", "4");
    ready_ = netns_enter_private(&why_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << why_;
    sim = std::make_unique<KmodSim>();
    ASSERT_TRUE(sim->running());
    // A control descriptor left open by an earlier test (to a stand-in now
    // gone) is found broken and dropped by these silent requests.
    kdrv_reload_notify();
    kdrv_reload_notify();
    sim->clear();
  }

  // Send-Q (the backlog) of each TCP listener, by port, as ss shows them.
  static std::map<int, int> backlogs() {
    std::map<int, int> out;
    FILE* f = popen("ss -ltnH", "r");
    if (!f) return out;
    char line[512];
    while (fgets(line, sizeof line, f)) {
      std::istringstream in(line);
      std::string state, local;
      int recv_q, send_q;
      if (!(in >> state >> recv_q >> send_q >> local)) continue;
      out[std::stoi(local.substr(local.rfind(':') + 1))] = send_q;
    }
    pclose(f);
    return out;
  }

  static inline bool ready_ = false;
  static inline std::string why_;
  std::unique_ptr<KmodSim> sim;
};

TEST_F(ListenLab, BacklogsAreTheConfiguredOnesAsTheKernelShowsThem) {
  LogCapture log;
  listen_port e[6] = {
      {0, LISTEN_STREAM, 8080, -1},  // "listen_queue.8080=3": too small, 64
      {0, LISTEN_STREAM, 8081, -1},  // 200
      {0, 0, 8082, -1},              // no key: 64; type 0 is a stream
      {LISTEN_RECEIVE_MODE_1, LISTEN_STREAM, 8083, -1},
      {0, LISTEN_STREAM, 8084, -1},  // 4: 64
      {0, LISTEN_DGRAM, 5353, -1},
  };
  // The return value counts entries that could not be opened. Configured lengths of 3 and 4 come
  // out as 64, the same as no key, while 200 is kept. The module is told about stream ports only,
  // in mode 2 unless the entry asks for mode 1.
  EXPECT_EQ(user_listen(e, 6, 1), 0);
  const auto q = backlogs();
  EXPECT_EQ(q.at(8080), 64);
  EXPECT_EQ(q.at(8081), 200);
  EXPECT_EQ(q.at(8082), 64);
  EXPECT_EQ(q.at(8083), 64);
  EXPECT_EQ(q.at(8084), 64);
  EXPECT_EQ(q.count(5353), 0u);
  for (const listen_port& p : e) EXPECT_TRUE(p.flags & LISTEN_OPEN) << p.port;
  EXPECT_EQ(sim->command("ports"), "6/8080=2\n6/8081=2\n6/8082=2\n6/8083=1\n6/8084=2\n");
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"122 Daemon listening on port(s): 8080/tcp, 8081/tcp, 8082/tcp, "
                                     "8083/tcp, 8084/tcp, 5353/udp"});

  // Open entries are left alone by a second call.
  log.clear();
  EXPECT_EQ(user_listen(e, 6, 0), 0);
  EXPECT_EQ(log.texts().size(), 0u);
  // auto_listen_close also withdraws the port from the module, which is why the list is empty
  // afterwards; the datagram port was never registered there, so a plain close is enough.
  for (listen_port& p : e) {
    if (p.type == LISTEN_DGRAM)
      close(p.fd);
    else
      EXPECT_EQ(auto_listen_close(p.fd), 0);
  }
  EXPECT_EQ(sim->command("ports"), "");
  EXPECT_TRUE(backlogs().empty());
}

TEST_F(ListenLab, AKernelRefusalLeavesTheEntryClosed) {
  // Both tries (backlog 64, then 5) are refused.
  sim->script("fail 0x40085672 EBUSY 2");
  listen_port e[1] = {{0, LISTEN_STREAM, 8090, -1}};
  // The 1 is the number of entries still closed. The failed socket must be gone too, or ss would
  // list it, and the entry must stay usable, since the second call below opens it.
  EXPECT_EQ(user_listen(e, 1, 1), 1);
  EXPECT_EQ(e[0].flags & LISTEN_OPEN, 0u);
  EXPECT_EQ(e[0].fd, -1);
  EXPECT_TRUE(backlogs().empty());

  // One refusal: the second try listens with backlog 5.
  sim->script("fail 0x40085672 EBUSY 1");
  EXPECT_EQ(user_listen(e, 1, 0), 0);
  EXPECT_EQ(backlogs().at(8090), 5);
  auto_listen_close(e[0].fd);
}

TEST_F(ListenLab, ReconcileKeepsInheritedSocketsOfConfiguredPorts) {
  listen_port e[LISTEN_MAX_PORTS] = {
      {0, LISTEN_STREAM, 8080, -1},
      {0, LISTEN_STREAM, 8081, -1},
  };
  ASSERT_EQ(user_listen(e, 2, 0), 0);
  const int kept = e[0].fd, dropped = e[1].fd;
  char cookie[128];
  ASSERT_NE(user_listen_make_cookie(e, 2, cookie, sizeof cookie), nullptr);

  listen_port inherited[LISTEN_MAX_PORTS];
  ASSERT_EQ(user_listen_parse_cookie(inherited, cookie, 0), 2);
  // The result follows the order of the new list: 9090 is added unopened, 8080 keeps its
  // descriptor, and 8081, no longer listed, is closed and withdrawn from the module.
  ASSERT_EQ(user_listen_reconcile(inherited, 2, "9090, 8080"), 2);
  EXPECT_EQ(inherited[0].port, 9090);
  EXPECT_EQ(inherited[0].fd, -1);
  EXPECT_EQ(inherited[1].port, 8080);
  EXPECT_EQ(inherited[1].fd, kept);
  EXPECT_TRUE(inherited[1].flags & LISTEN_OPEN);
  EXPECT_TRUE(fd_open(kept));
  EXPECT_FALSE(fd_open(dropped));
  EXPECT_EQ(sim->command("ports"), "6/8080=2\n");

  // A list that does not parse changes nothing here: the inherited socket stays in its entry.
  EXPECT_EQ(user_listen_reconcile(inherited, 2, "80x"), -1);
  EXPECT_EQ(inherited[1].fd, kept);
  auto_listen_close(kept);
}

TEST_F(ListenLab, AcceptedConnectionsKeepAlive) {
  listen_port e[1] = {{0, LISTEN_STREAM, 8080, -1}};
  ASSERT_EQ(user_listen(e, 1, 0), 0);
  // Without this the first accept below would block, as no client has connected yet.
  user_listen_nonblock(e, 1);
  sockaddr_in peer{};
  errno = 0;
  EXPECT_EQ(user_listen_accept(&e[0], &peer), -1);  // nothing waiting: no spinning
  EXPECT_EQ(errno, EAGAIN);

  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8080);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake from the listen queue, so connect returns before anything
  // accepts and one thread is enough.
  ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const int fd = user_listen_accept(&e[0], &peer);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);
  close(fd);
  close(client);
  auto_listen_close(e[0].fd);
}

TEST_F(ListenLab, ClosingForANewProgramKeepsOnlyTheListeningSockets) {
  listen_port e[2] = {{0, LISTEN_STREAM, 8080, -1}, {0, LISTEN_DGRAM, 5353, -1}};
  ASSERT_EQ(user_listen(e, 2, 0), 0);
  int other[2];
  ASSERT_EQ(pipe(other), 0);
  // In a child: every other descriptor, standard output included, goes.
  const int status = run_in_child([&] {
    // Standard error goes too, so the child can report only through its exit status. The parent's
    // descriptors are its own copies and stay open until it closes them below.
    user_listen_close(e, 2, 1);
    const bool ok = fd_open(e[0].fd) && fd_open(e[1].fd) && !fd_open(other[0]) && !fd_open(other[1]) &&
                    !fd_open(1) && !fd_open(2);
    _exit(ok ? 0 : 1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(other[0]);
  close(other[1]);
  auto_listen_close(e[0].fd);
  close(e[1].fd);
}

}  // namespace
