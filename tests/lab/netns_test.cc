// The network-namespace helpers of the lab.
#include "tests/lab/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "tests/lab/lab.h"

namespace {

bool ns_exists(const std::string& name) {
  struct stat st;
  return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

sockaddr_in address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(LabNetns, OnlyDocumentationRanges) {
  for (auto a : {"192.0.2.1", "198.51.100.7/24", "203.0.113.255/32"}) EXPECT_TRUE(lab_doc_address(a)) << a;
  for (auto a : {"10.0.0.1/24", "192.0.3.1", "127.0.0.1", "bogus"}) EXPECT_FALSE(lab_doc_address(a)) << a;
}

TEST(LabNetns, DatagramCrossesAVethPairAndEverythingIsRemoved) {
  // The names are copied out because the namespace objects are gone when the last checks need
  // them.
  std::string a_name, b_name;
  {
    auto a = std::make_unique<lab_netns>();
    auto b = std::make_unique<lab_netns>();
    ASSERT_TRUE(a->ok() && b->ok());
    a_name = a->name();
    b_name = b->name();
    // Declared after both namespaces, so it is destroyed first, while the namespace its delete
    // command runs in still exists.
    lab_veth veth(a.get(), "va", b.get(), "vb");
    ASSERT_TRUE(veth.ok());
    ASSERT_TRUE(a->add_address("va", "192.0.2.1/24"));
    ASSERT_TRUE(b->add_address("vb", "192.0.2.2/24"));
    EXPECT_FALSE(a->add_address("va", "10.1.1.1/24")) << "outside the documentation ranges";

    // The receiver writes to this pipe once it is bound, and the test reads it before sending.
    // Without that order the datagram could arrive before the socket exists and be lost.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    lab_process receiver;
    ASSERT_TRUE(b->start(receiver, [&] {
      const int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in me = address("192.0.2.2", 40001);
      if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return 1;
      if (write(ready[1], "r", 1) != 1) return 2;
      struct pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return 3;
      char buf[16] = {};
      // One byte of the zeroed buffer is held back, so strcmp finds an end. The results 1 to 4
      // tell which step of the receiver failed.
      return recv(s, buf, sizeof buf - 1, 0) == 4 && strcmp(buf, "ping") == 0 ? 0 : 4;
    }));
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(a->run([] {
      const int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to = address("192.0.2.2", 40001);
      return sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 4 ? 0 : 1;
    }),
              0);
    const int st = receiver.wait(10s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "receiver status " << st;
    EXPECT_TRUE(ns_exists(a_name) && ns_exists(b_name));
    close(ready[0]);
    close(ready[1]);
  }
  EXPECT_FALSE(ns_exists(a_name));
  EXPECT_FALSE(ns_exists(b_name));
}

// A program inside that looks a name up asks only the namespace's own
// loopback, whether it came in through `ip netns exec` or start(); the
// namespace's /etc/netns folder goes with it.
TEST(LabNetns, LookupsStayInsideAndTheResolvConfGoesWithTheNamespace) {
  std::string folder;
  {
    lab_netns ns;
    ASSERT_TRUE(ns.ok());
    folder = "/etc/netns/" + ns.name();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    lab_process server;
    ASSERT_TRUE(ns.start(server, [&] {
      // The order of the names fixes the bits of the exit status: the first name not asked for
      // gives 1, the second 2, both 3.
      return lab_loopback_name_server(ready[1], {"by-exec.example.test", "by-start.example.test"});
    }));
    // Polling with a limit lets the test fail with a message when the server could not bind, where
    // a plain read would block.
    pollfd p = {ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the name server did not listen";
    ns.exec({"getent", "hosts", "by-exec.example.test"});  // no such name: its status says nothing
    ns.run([] {
      // execl replaces the child, which has already joined the namespace through lab_netns_enter,
      // so getent reads the resolv.conf mounted there. The 127 is reached only if execl fails.
      execl("/usr/bin/getent", "getent", "hosts", "by-start.example.test", nullptr);
      return 127;
    });
    // Longer than the 20 s after which the server gives up, so it can end by itself and report
    // what it missed.
    const int st = server.wait(30s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "not asked on the loopback (1: through ip netns exec, 2: through start): " << st;
    close(ready[0]);
    close(ready[1]);
  }
  struct stat st;
  EXPECT_NE(stat(folder.c_str(), &st), 0) << folder;
}

}  // namespace
