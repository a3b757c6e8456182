// Deadline-bounded server I/O: whole records over TCP however the peer
// splits them, a peer that closes or stays silent, refused and stalled
// connects, and datagrams that are whole, too long or unanswered.
#include "auth/authnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr int kShortMs = 200;   // a deadline the test means to reach
constexpr int kLongMs = 10000;  // a safety limit the test never reaches

// Takes the port in host byte order; port 0 asks bind for a free one.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket bound to a free loopback port; its address in *where.
int bound(int type, sockaddr_in* where) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  *where = loopback(0);
  socklen_t len = sizeof *where;
  // bind picks the port and getsockname writes it into *where, so that callers can connect to it
  // at once.
  if (bind(fd, reinterpret_cast<sockaddr*>(where), sizeof *where) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(where), &len) != 0)
    return -1;
  return fd;
}

// Each test gets a connected pair: client comes from authnet_connect, server is the plain accepted
// socket the test drives by hand. Descriptors start at -1, so TearDown closes only what was
// opened, even when an ASSERT ends SetUp early.
class AuthnetTcp : public ::testing::Test {
 protected:
  sockaddr_in addr{};
  int listener = -1, client = -1, server = -1;

  void SetUp() override {
    listener = bound(SOCK_STREAM, &addr);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The kernel finishes the handshake into the listen queue before accept is called, which lets
    // one thread play both sides.
    client = authnet_connect(SOCK_STREAM, &addr, authnet_deadline_in(kLongMs));
    ASSERT_GE(client, 0) << strerror(errno);
    server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
  }
  void TearDown() override {
    for (int fd : {listener, client, server})
      if (fd >= 0) close(fd);
  }
};

TEST_F(AuthnetTcp, WholeRecordsHoweverThePeerSplitsThem) {
  const std::string request = "a request of some length";
  ASSERT_EQ(authnet_send(client, request.data(), request.size(), authnet_deadline_in(kLongMs)), 0);
  char got[64] = {};
  // MSG_DONTWAIT turns missing bytes into a failure instead of a hang: all 24 must be there once
  // authnet_send has returned.
  ASSERT_EQ(recv(server, got, sizeof got, MSG_WAITALL | MSG_DONTWAIT), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(std::string(got), request);

  // Pieces of 4, 4 and 3 bytes make one record of 11, cut once inside the header and once inside
  // the body.
  for (const char* piece : {"HEAD", "ER-b", "ody"}) ASSERT_GT(send(server, piece, strlen(piece), 0), 0);
  char record[11] = {};
  ASSERT_EQ(authnet_recv_exact(client, record, 11, authnet_deadline_in(kLongMs)), 0);
  EXPECT_EQ(std::string(record, 11), "HEADER-body");
}

TEST_F(AuthnetTcp, APeerThatClosesOrStaysSilent) {
  char record[8];
  ASSERT_EQ(send(server, "half", 4, 0), 4);
  errno = 0;
  // Only 4 of the 8 bytes asked for ever arrive, so a partial record still ends in a timeout.
  EXPECT_EQ(authnet_recv_exact(client, record, sizeof record, authnet_deadline_in(kShortMs)), -1);
  EXPECT_EQ(errno, ETIMEDOUT);

  close(server);
  // Keeps TearDown from closing the same number twice.
  server = -1;
  // If the timed-out call had left "half" in the socket, these 4 bytes could be read; the failure
  // shows they were consumed. An orderly close is reported as ECONNRESET.
  EXPECT_EQ(authnet_recv_exact(client, record, 4, authnet_deadline_in(kLongMs)), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST(Authnet, ConnectRefusedOrStalled) {
  sockaddr_in addr{};
  const int gone = bound(SOCK_STREAM, &addr);
  ASSERT_GE(gone, 0);
  // Nobody listens on the port just released, so the connect is refused.
  close(gone);
  bool in_progress = false;
  EXPECT_EQ(authnet_connect(SOCK_STREAM, &addr, authnet_deadline_in(kLongMs), &in_progress), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_TRUE(in_progress);  // the refusal came back while waiting

  // TCP to a multicast address fails in the connect call itself.
  sockaddr_in multicast = loopback(49);
  multicast.sin_addr.s_addr = htonl(0xE0000001);
  // in_progress is still true from the refusal, so the false below has to be written by this call.
  EXPECT_EQ(authnet_connect(SOCK_STREAM, &multicast, authnet_deadline_in(kLongMs), &in_progress), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  EXPECT_FALSE(in_progress);

  // A listener whose queue is full takes no further connection.
  const int full = bound(SOCK_STREAM, &addr);
  ASSERT_GE(full, 0);
  // On Linux a backlog of 0 still holds one finished connection. queued takes that place and is
  // never accepted, so the next connect waits until its deadline.
  ASSERT_EQ(listen(full, 0), 0);
  const int queued = authnet_connect(SOCK_STREAM, &addr, authnet_deadline_in(kLongMs));
  ASSERT_GE(queued, 0);
  EXPECT_EQ(authnet_connect(SOCK_STREAM, &addr, authnet_deadline_in(kShortMs), &in_progress), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(in_progress);
  close(queued);
  close(full);
}

TEST(Authnet, Datagrams) {
  sockaddr_in addr{};
  const int server = bound(SOCK_DGRAM, &addr);
  ASSERT_GE(server, 0);
  const int client = authnet_connect(SOCK_DGRAM, &addr, authnet_deadline_in(kLongMs));
  ASSERT_GE(client, 0);
  ASSERT_EQ(authnet_send(client, "ping", 4, authnet_deadline_in(kLongMs)), 0);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  char buf[16];
  // The client never bound a port itself; from supplies the address for the replies.
  ASSERT_EQ(recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);

  char reply[8];
  errno = 0;
  EXPECT_EQ(authnet_recv_datagram(client, reply, sizeof reply, authnet_deadline_in(kShortMs)), -1);
  EXPECT_EQ(errno, ETIMEDOUT);

  ASSERT_EQ(sendto(server, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len), 4);
  EXPECT_EQ(authnet_recv_datagram(client, reply, sizeof reply, authnet_deadline_in(kLongMs)), 4);
  EXPECT_EQ(std::string(reply, 4), "pong");

  // 16 bytes meet an 8-byte buffer. A plain recv would cut the datagram silently.
  ASSERT_EQ(sendto(server, "too long a reply", 16, 0, reinterpret_cast<sockaddr*>(&from), len), 16);
  EXPECT_EQ(authnet_recv_datagram(client, reply, sizeof reply, authnet_deadline_in(kLongMs)), -1);
  EXPECT_EQ(errno, EMSGSIZE);

  // The server's port closes: the next answer is the refusal.
  close(server);
  // The send itself succeeds; the refusal comes back afterwards and waits on the connected socket
  // for the next receive.
  ASSERT_EQ(authnet_send(client, "ping", 4, authnet_deadline_in(kLongMs)), 0);
  EXPECT_EQ(authnet_recv_datagram(client, reply, sizeof reply, authnet_deadline_in(kLongMs)), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  close(client);
}

TEST(Authnet, APassedDeadlineLeavesAtOnce) {
  const authnet_deadline past = authnet_deadline_in(0);
  EXPECT_EQ(authnet_remaining_ms(past), 0);
  // The wide margin, 5000 of 10000 ms, tolerates a slow machine.
  EXPECT_GT(authnet_remaining_ms(authnet_deadline_in(kLongMs)), kLongMs / 2);
  int fds[2];
  // Nothing is ever written to the pair, so only the deadline can end the read.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  char c;
  EXPECT_EQ(authnet_recv_exact(fds[0], &c, 1, past), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
