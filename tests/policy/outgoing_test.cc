// Outgoing stream connections to a listener on loopback: plain connects,
// the transparency record the kernel-module stand-in receives for a source
// that is not the bound one, the refusals of tunnelled calls without an
// interface, and the retry from another port.
#include "policy/outgoing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/kmodsim.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

// Takes the port in host order and stores it in network order. Port 0 leaves the choice to the
// kernel when the address is bound.
sockaddr_in sock_address(const char* dotted, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

class Outgoing : public ::testing::Test {
 protected:
  // Binds to port 0 so that the kernel picks a free port, then reads the number back for the
  // tests. Nothing ever calls accept: the kernel completes up to the backlog's worth of
  // connections by itself, so no serving thread is needed.
  void SetUp() override {
    test_config_dir();
    ASSERT_TRUE(sim.running());
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = sock_address("127.0.0.1", 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void TearDown() override { close(listener); }

  // The rest of the endpoint stays zero, so no tunnel is asked for unless a test sets the flags.
  // The interface address is a parameter because comparing it with the required source decides
  // between a plain connect, a transparency record and a refusal.
  tr_endpoint destination(const char* interface_address) {
    tr_endpoint d{};
    d.address = sock_address("127.0.0.1", port);
    inet_pton(AF_INET, interface_address, &d.interface_address);
    return d;
  }

  KmodSim sim;
  LogCapture log;
  int listener = -1;
  int port = 0;
};

// The zeroed endpoint only fills the place of the end that is present. Each refusal has to set
// errno as well as log its line, and errno is read before any other system call can change it.
TEST_F(Outgoing, MissingEndsAreRefused) {
  tr_endpoint e{};
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(_tr_connect(s, nullptr, &e, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(_tr_connect(s, &e, nullptr, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  close(s);
  EXPECT_EQ(log.texts(), (lines{"401 Internal error: required_dst not provided to _tr_connect",
                                "401 Internal error: required_src not provided to _tr_connect"}));
}

// The required source equals the interface address, so there is nothing to disguise and the module
// must receive no ioctl. Source port 0 accepts any local port, and the fourth argument returns the
// address actually used.
TEST_F(Outgoing, OwnSourceConnectsPlainly) {
  const tr_endpoint d = destination("127.0.0.1");
  tr_endpoint src{};
  src.address = sock_address("127.0.0.1", 0);
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in actual{};
  ASSERT_EQ(_tr_connect(s, &d, &src, &actual, 0), 0);
  EXPECT_EQ(actual.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  close(s);
  EXPECT_TRUE(sim.events("ioctl").empty()) << "no transparency record";
}

TEST_F(Outgoing, ForeignSourceGetsATransparencyRecord) {
  const tr_endpoint d = destination("127.0.0.1");
  tr_endpoint src{};
  src.address = sock_address("10.0.0.5", 4000);
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(_tr_connect(s, &d, &src, nullptr, 0), 0);
  close(s);
  const auto events = sim.events("ioctl");
  ASSERT_EQ(events.size(), 1u);
  const auto f = event_fields(events[0]);
  EXPECT_EQ(f.at("code"), "0x4040566b");
  // protocol 6; far 127.0.0.1:port; client 10.0.0.5:4000; local 127.0.0.1.
  char far[32];
  // The port is split by hand into high and low byte, which gives network order on any host: port
  // 40000 (0x9c40) prints as 9c40. With the 16 digits before it and the four zeros after it this
  // makes the 24 digits compared below.
  snprintf(far, sizeof far, "060000007f000001%02x%02x0000", port >> 8, port & 0xff);
  EXPECT_EQ(f.at("record").substr(0, 24), far);
  EXPECT_EQ(f.at("record").substr(24, 16), "0a0000050fa00000");
  EXPECT_EQ(f.at("record").substr(40, 8), "7f000001");
}

TEST_F(Outgoing, WithoutAnInterfaceTunnelledCallsAreRefused) {
  tr_endpoint d = destination("0.0.0.0");
  tr_endpoint src{};
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(_tr_connect(s, &d, &src, nullptr, 0), 0) << "nothing required: a plain connect";
  close(s);
  d.tunnel.flags = 0x06;
  const int t = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(_tr_connect(t, &d, &src, nullptr, 0), -1);
  src.address = sock_address("10.0.0.5", 0);
  EXPECT_EQ(_tr_connect(t, &d, &src, nullptr, 0), -1);
  close(t);
  d.tunnel.flags = 0;
  const int u = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(_tr_connect(u, &d, &src, nullptr, 0), 0) << "transparency is given up, the call goes on";
  close(u);
  EXPECT_EQ(
      log.texts(),
      (lines{
          "343 VPN Warning: outgoing interface not determined for connection going into a VPN tunnel. "
          "Connection will be aborted.",
          "343 ProxiedVPN Warning: Could not force connection into VPN tunnel. Connection will be aborted. "
          "Required source ip=10.0.0.5, destination interface address=0.0.0.0",
          "343 transparency Warning: Client transparency not performed for call. Required source "
          "ip=10.0.0.5, destination interface address=0.0.0.0"}));
}

// The source port asked for is the one the listener is bound to, so the first attempt cannot have
// it. The retry gives up that port but still reaches the destination, and the descriptor returned
// is the caller's to close.
TEST_F(Outgoing, PortInUseIsRetriedFromAnyPort) {
  tr_conn_info record{};
  record.destination = destination("127.0.0.1");
  record.nat_source = sock_address("127.0.0.1", port);  // the listener holds it
  const int s = tr_connect_retry(&record, "test");
  ASSERT_GE(s, 0);
  close(s);
  EXPECT_EQ(log.texts(), lines{"228 test: can't connect to 127.0.0.1 port " + std::to_string(port) +
                               " (local port " + std::to_string(port) + " already in use; retrying)"});
}

}  // namespace
