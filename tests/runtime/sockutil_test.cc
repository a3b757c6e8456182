// Socket utilities: the guarded connect's port table (in a network
// namespace, where the loopback and a documentation address are this
// system's), buffer sizes read back with getsockopt, service ports and the
// white-space helpers.
#include "runtime/net/sockutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/host/hostinfo.h"
#include "tests/support/child.h"
#include "tests/support/dns_lab.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// Takes the port in host order and converts it; the address is dotted text.
sockaddr_in where(const char* addr, int port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = inet_addr(addr);
  return sin;
}

// Returns a listening socket that the caller must close, or -1 when the address or port cannot be
// taken. Address reuse lets a port be bound again while old connections on it are still winding
// down.
int listen_on(const char* addr, int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in sin = where(addr, port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 || listen(s, 8) != 0) {
    close(s);
    return -1;
  }
  return s;
}

class SockutilLab : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = lab_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // Fetched in the parent; the child started by lab writes its config.cf there.
  std::string cfdir = test_config_dir();

  void lab(const std::string& config_cf, const std::function<void()>& body) {
    expect_child_passes([&] {
      ASSERT_TRUE(lab_enter_netns());
      write_file(cfdir + "/config.cf", config_cf);
      // The child starts with what the parent knew of its interfaces, and those belong to another
      // namespace. The list is dropped after entering the new one, so that the next look finds the
      // interfaces there.
      ResetInterfaceList();
      thissystem_is_me("0.0.0.0", 1);  // forget the parent's interfaces
      body();
    });
  }
};

// One connection attempt and its expected outcome. A result of 0 also makes check_connects open a
// listener on that address and port.
struct connect_case {
  const char* addr;
  int port;
  int result;    // 0 or the errno
  bool refused;  // with the 515 message
};

void check_connects(const std::vector<connect_case>& cases) {
  for (const connect_case& c : cases) {
    // A new capture for each case, so the comparison below sees only the messages of this one.
    LogCapture log;
    // No listener is opened where refusal is expected. If the guard let such a connection through,
    // the kernel would answer ECONNREFUSED, so EINVAL shows that the guard itself stopped it.
    const int listener = c.result == 0 ? listen_on(c.addr, c.port) : -1;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = where(c.addr, c.port);
    errno = 0;
    const int rc = connect_checked(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // Saved at once, since the calls that follow may change errno.
    const int err = errno;
    if (c.result == 0) {
      EXPECT_EQ(rc, 0) << c.addr << " port " << c.port << ": " << strerror(err);
      // The test does not turn keepalive on itself, so a 1 here comes from connect_checked.
      int keep = 0;
      socklen_t len = sizeof keep;
      getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &keep, &len);
      EXPECT_EQ(keep, 1);
    } else {
      EXPECT_EQ(rc, -1) << c.addr << " port " << c.port;
      EXPECT_EQ(err, c.result) << c.addr << " port " << c.port;
    }
    const std::string refusal = std::string("515 User attempted to connect to ") + c.addr + " port " +
                                std::to_string(c.port) + " (invalid connection to firewall)";
    // Compares the whole list, so an allowed connection must log nothing and a refused one exactly
    // one line.
    EXPECT_EQ(log.texts(), c.refused ? std::vector<std::string>{refusal} : std::vector<std::string>{})
        << c.addr << " port " << c.port;
    close(s);
    if (listener >= 0) close(listener);
  }
}

TEST_F(SockutilLab, ConnectionsToThisSystemOnlyOnAllowedPorts) {
  lab("", [] {
    check_connects({
        {"127.0.0.1", 8080, 0, false},
        {"127.0.0.1", 888, 0, false},
        {"127.0.0.1", 8999, 0, false},
        {"127.0.0.1", 22, EINVAL, true},
        {"127.0.0.1", 2000, EINVAL, true},
        {"127.0.0.1", 9000, EINVAL, true},
        {"0.0.0.0", 22, EINVAL, true},
        {"192.0.2.1", 22, ENETUNREACH, false},  // another host: tried, and no route in the namespace
    });
  });
}

TEST_F(SockutilLab, RelaxedUserPorts) {
  lab("relaxed_user_ports=1\n", [] {
    // Port 2000 is refused without the key, as the test above shows. With it the limit lies
    // between 1023 and 1024, the end of the privileged ports.
    check_connects({
        {"127.0.0.1", 2000, 0, false},
        {"127.0.0.1", 1024, 0, false},
        {"127.0.0.1", 1023, EINVAL, true},
    });
  });
}

TEST(ConnectChecked, OtherFamiliesAreRefused) {
  LogCapture log;
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  strcpy(un.sun_path, "/tmp/x.sock");
  errno = 0;
  EXPECT_EQ(connect_checked(s, reinterpret_cast<sockaddr*>(&un), sizeof un), -1);
  EXPECT_EQ(errno, EINVAL);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  EXPECT_EQ(connect_checked(s, reinterpret_cast<sockaddr*>(&six), sizeof six), -1);
  close(s);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"515 User attempted to connect to af=1 port /tmp/x.sock",
                                                   "515 User attempted to connect to af=10 port ??"}));
  EXPECT_EQ(LOG_PRI(log.records()[0].priority), LOG_ERR) << "through syslog at priority 3";
}

// Reads back what the kernel holds, which on Linux is twice the size that was asked for.
int buffer_size(int s, int opt) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(s, SOL_SOCKET, opt, &v, &len);
  return v;
}

TEST(SetSocketBuffers, PortKeysOverTheGlobalSizes) {
  const std::string cfdir = test_config_dir();
  expect_child_passes([&] {
    // The most specific key wins, for each direction separately. Port 80 receives with
    // buffer_recv.80 (16384) and sends with buffer.80 (32768). Port 25 has a key for sending only,
    // so it receives with the global 65536. Port 443 has none and takes the global size for both.
    write_file(cfdir + "/config.cf",
               "buffer=65536\nbuffer_send.25=8192\nbuffer.80=32768\nbuffer_recv.80=16384\n");
    struct {
      int port;
      // Port 25 comes again at the end, to show that the sizes of the ports in between do not
      // stick.
      int recv, send;  // as set; Linux reports twice the size
    } cases[] = {{25, 65536, 8192}, {80, 16384, 32768}, {443, 65536, 65536}, {25, 65536, 8192}};
    for (auto& c : cases) {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      set_socket_buffers(s, c.port, 0);
      EXPECT_EQ(buffer_size(s, SO_RCVBUF), 2 * c.recv) << c.port;
      EXPECT_EQ(buffer_size(s, SO_SNDBUF), 2 * c.send) << c.port;
      close(s);
    }
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    // A last argument of 1 swaps the two sizes: port 25 now receives with 8192 and sends with
    // 65536.
    set_socket_buffers(s, 25, 1);
    EXPECT_EQ(buffer_size(s, SO_RCVBUF), 2 * 8192) << "exchanged";
    EXPECT_EQ(buffer_size(s, SO_SNDBUF), 2 * 65536);
    close(s);
  });
}

TEST(SetSocketBuffers, ZeroKeepsTheSystemDefault) {
  const std::string cfdir = test_config_dir();
  expect_child_passes([&] {
    write_file(cfdir + "/config.cf", "buffer_send=8192\n");
    // An untouched socket gives the system's default to compare with, which differs between
    // machines.
    const int plain = socket(AF_INET, SOCK_STREAM, 0);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    set_socket_buffers(s, 99, 0);
    EXPECT_EQ(buffer_size(s, SO_RCVBUF), buffer_size(plain, SO_RCVBUF));
    EXPECT_EQ(buffer_size(s, SO_SNDBUF), 2 * 8192);
    close(s);
    close(plain);
  });
}

TEST(ServicePort, DatabaseThenKeyThenCache) {
  const std::string cfdir = test_config_dir();
  expect_child_passes([&] {
    // The first key names a service that the database commonly has too, the second one that it
    // would not have, so the two show a key overriding the database and a key standing alone.
    write_file(cfdir + "/config.cf", "port.ntp=1123\nport.velmar-statsd=7000\n");
    // Zero means that nothing is cached yet; the first lookup stores its result here.
    uint16_t cache = 0;
    EXPECT_EQ(service_port("domain", 9, &cache), 53) << "from the services database";
    EXPECT_EQ(cache, 53);
    EXPECT_EQ(service_port("ntp", 9, nullptr), 1123) << "the key wins";
    EXPECT_EQ(service_port("velmar-statsd", 9, nullptr), 7000);
    // With neither a key nor a database entry, the default passed in is returned. An empty or null
    // name ends the same way.
    EXPECT_EQ(service_port("no-such-service", 4242, nullptr), 4242);
    EXPECT_EQ(service_port("", 4242, nullptr), 4242);
    EXPECT_EQ(service_port(nullptr, 4242, nullptr), 4242);
    // The new key would give 5353 if it were looked up, so 53 can only come from the cache.
    write_file(cfdir + "/config.cf", "port.domain=5353\n");
    EXPECT_EQ(service_port("domain", 9, &cache), 53) << "cached: neither is read again";
  });
}

TEST(Whitespace, SkipAndTrim) {
  char text[] = "abc \t\n";
  // Cuts the text in place and returns the address of its new terminating NUL, here just after the
  // 'c'. For text that is all blanks, that is its start.
  char* end = trim_whitespace(text);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(end, text + 3);
  // Where char is signed, this byte is negative, and some character sets count it as a blank. It
  // must be kept by the trim here and must stop the skip below.
  char high[] = "ab\xa0";
  EXPECT_EQ(trim_whitespace(high), high + 3) << "a byte above 127 stays";
  char all[] = " \t ";
  EXPECT_EQ(trim_whitespace(all), all);
  const char* lead = "  x";
  EXPECT_EQ(skip_whitespace(lead), lead + 2);
  const char* stop = " \xa0x";
  EXPECT_EQ(skip_whitespace(stop), stop + 1);
}

TEST(WaitForIt, ReadableOrTimeOut) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Nothing has been written yet, and a wait of 0 returns at once with 0 instead of blocking.
  EXPECT_EQ(wait_for_it(pair[0], 0), 0);
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  EXPECT_EQ(wait_for_it(pair[0], 5), 1);
  close(pair[0]);
  close(pair[1]);
}

// ---- The owner of a datagram's socket.

int udp_on_loopback(bool bind_it = true) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one, and name_of reads it back. Without the
  // bind the socket has no address until it connects or sends.
  if (fd >= 0 && bind_it) bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

sockaddr_in name_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// Receives one datagram on fd: its sender.
sockaddr_in sender_of_next(int fd) {
  // Sixteen bytes are plenty for the one-byte datagrams sent here. The call blocks until one
  // arrives, so the caller must have made sure that one is sent.
  char b[16];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  EXPECT_GT(recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len), 0);
  return from;
}

TEST(UdpSenderUid, TheSendersSocketNamesItsOwner) {
  const int daemon = udp_on_loopback();
  const sockaddr_in at = name_of(daemon);
  // Bound, connected, and sent from without a bind (the kernel picks a
  // port at any address): each is found.
  const int bound = udp_on_loopback();
  const int connected = udp_on_loopback(false);
  const int unbound = udp_on_loopback(false);
  // Connecting gives the socket a local address and port as well as a fixed peer, so it is found
  // by a different kind of entry than the bound one.
  ASSERT_EQ(connect(connected, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  for (const int fd : {bound, connected, unbound}) {
    ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at), 1);
    // A value that is unlikely to be the tester's own id, so a match with geteuid must have been
    // written by the lookup.
    uid_t uid = 12345;
    ASSERT_EQ(udp_sender_uid(daemon, sender_of_next(daemon), &uid), 0) << fd;
    EXPECT_EQ(uid, geteuid());
  }
  // A socket that is gone names nobody.
  ASSERT_EQ(sendto(bound, "x", 1, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at), 1);
  // Closed while its datagram still waits at the daemon: the sender's address can still be read,
  // but no socket stands behind it any more.
  close(bound);
  uid_t uid = 12345;
  EXPECT_EQ(udp_sender_uid(daemon, sender_of_next(daemon), &uid), -1);
  // A failed lookup leaves the caller's value as it was.
  EXPECT_EQ(uid, 12345u);
  // A socket connected elsewhere would not take a datagram from here: it
  // is not the sender.
  const int other = udp_on_loopback();
  const sockaddr_in elsewhere = name_of(other);
  const int hop = udp_on_loopback();
  ASSERT_EQ(sendto(hop, "x", 1, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at), 1);
  const sockaddr_in from = sender_of_next(daemon);
  // Connected only after its datagram was sent. The local address still matches the sender's, but
  // the peer is now another socket, so the match on the port alone must not count.
  ASSERT_EQ(connect(hop, reinterpret_cast<const sockaddr*>(&elsewhere), sizeof elsewhere), 0);
  EXPECT_EQ(udp_sender_uid(daemon, from, &uid), -1);
  // The bound socket is missing here because it was closed above.
  for (const int fd : {daemon, connected, unbound, other, hop}) close(fd);
}

TEST(UdpSenderUid, AnotherUsersSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const int daemon = udp_on_loopback();
  const sockaddr_in at = name_of(daemon);
  // The child blocks reading this pipe, which keeps its socket open until the parent writes a
  // byte.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The group ids change first, since the right to change them goes with the root user id. The
  // exit codes tell the failures apart: 3 for the change of ids, 2 for the send and 4 for the
  // pipe.
  if (pid == 0) {
    // Sends as nobody and keeps the socket until the parent has looked.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    // Opened after the change of ids, because the kernel records a socket's owner when it is
    // created.
    const int fd = udp_on_loopback();
    if (sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 1) _exit(2);
    char c;
    _exit(read(ready[0], &c, 1) == 1 ? 0 : 4);
  }
  close(ready[0]);
  // Starts as root's id, so the 65534 expected below must come from the lookup.
  uid_t uid = 0;
  // Must come before the byte that releases the child, because a closed socket names nobody. The
  // result is kept and checked only after the child has been waited for.
  const int found = udp_sender_uid(daemon, sender_of_next(daemon), &uid);
  ASSERT_EQ(write(ready[1], "g", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(found, 0);
  EXPECT_EQ(uid, 65534u);
  close(ready[1]);
  close(daemon);
}

}  // namespace
