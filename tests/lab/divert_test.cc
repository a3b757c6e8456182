// The kernel-module stand-in as the packet path of the lab: datagrams
// between the client and server namespaces pass untouched unless a proxy's
// filter selects them; a test proxy (raw-packet file through the kernel-
// module interface, filter from the filter builder, checksums from the
// checksum module) carries a conversation both ways through the firewall's
// address; broken records are counted as faults; a FastPath rule carries a
// TCP connection; tools/lab builds and removes the topology idempotently.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "policy/kmod.h"
#include "policy/zprobe.h"
#include "runtime/net/ipcksum.h"
#include "runtime/net/sockutil.h"
#include "runtime/packet/capfilter.h"
#include "tests/lab/lab.h"
#include "tests/lab/netns.h"
#include "tests/lab/topology.h"
#include "tests/support/ipgen.h"

namespace {

constexpr size_t kHead = 44;
constexpr uint16_t kUnnumbered = 10001;

uint32_t ip_of(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

std::string text_of(uint32_t address, uint16_t port_n) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{address};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(port_n));
}

sockaddr_in endpoint(const char* address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = ip_of(address);
  return sa;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// A one-way message from a child: one write, read with a bound.
class channel {
 public:
  channel() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~channel() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  void put(const std::string& s) const {
    if (write(fds_[1], s.data(), s.size()) < 0) _exit(99);
  }
  std::string get(int ms = 10000) const {
    if (!readable(fds_[0], ms)) return "";
    char buf[512];
    const ssize_t n = read(fds_[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fds_[2];
};

// ---- the UDP peers, run in their namespaces

// Answers one datagram on address:port with "re:" and what came, after
// telling `ready`; tells `peer` who sent it.
int udp_echo_once(const char* address, uint16_t port, const channel& ready, const channel& peer) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in me = endpoint(address, port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0) return 1;
  ready.put("R");
  if (!readable(s, 10000)) return 2;
  char buf[2048];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n <= 0) return 3;
  peer.put(text_of(from.sin_addr.s_addr, from.sin_port));
  const std::string reply = "re:" + std::string(buf, static_cast<size_t>(n));
  return sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len) ==
                 static_cast<ssize_t>(reply.size())
             ? 0
             : 4;
}

// Sends payload to address:port from a connected socket and expects the
// echo back (a connected socket takes it only from that address and port).
int udp_ask(const char* address, uint16_t port, const std::string& payload) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = endpoint(address, port);
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
  if (send(s, payload.data(), payload.size(), 0) != static_cast<ssize_t>(payload.size())) return 2;
  if (!readable(s, 10000)) return 3;
  char buf[2048];
  const ssize_t n = recv(s, buf, sizeof buf, 0);
  return n > 0 && std::string(buf, static_cast<size_t>(n)) == "re:" + payload ? 0 : 4;
}

// Sends one datagram without waiting for anything.
int udp_send(const char* address, uint16_t port, const std::string& payload) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = endpoint(address, port);
  return sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                 static_cast<ssize_t>(payload.size())
             ? 0
             : 1;
}

// ---- the test proxy

struct record {
  uint8_t head[kHead];
  std::vector<uint8_t> ip;

  uint16_t flags() const { return static_cast<uint16_t>(head[4] | head[5] << 8); }
  uint32_t arrival() const {
    uint32_t a;
    memcpy(&a, head, 4);
    return a;
  }
  uint32_t src() const { return word(12); }
  uint32_t dst() const { return word(16); }
  uint16_t sport() const { return port(20); }
  uint16_t dport() const { return port(22); }

  uint32_t word(size_t at) const {
    uint32_t v;
    memcpy(&v, &ip[at], 4);
    return v;
  }
  uint16_t port(size_t at) const {
    uint16_t v;
    memcpy(&v, &ip[at], 2);
    return v;
  }
};

// Checksums as the engine makes them: the IP header's, and the transport's
// over its pseudo-header (a UDP result of 0 goes out as all ones).
void fix_checksums(std::vector<uint8_t>& ip) {
  ip[10] = ip[11] = 0;
  const uint16_t c = ip_checksum(ip.data(), 20);
  memcpy(&ip[10], &c, 2);
  const uint8_t protocol = ip[9];
  const size_t at = protocol == IPPROTO_UDP ? 6 : 16;
  const size_t len = ip.size() - 20;
  std::vector<uint8_t> pseudo(12 + len);
  memcpy(&pseudo[0], &ip[12], 8);
  pseudo[9] = protocol;
  pseudo[10] = static_cast<uint8_t>(len >> 8);
  pseudo[11] = static_cast<uint8_t>(len);
  ip[20 + at] = ip[21 + at] = 0;
  memcpy(&pseudo[12], &ip[20], len);
  uint16_t t = ip_checksum(pseudo.data(), pseudo.size());
  if (t == 0 && protocol == IPPROTO_UDP) t = 0xffff;
  memcpy(&ip[20 + at], &t, 2);
}

void readdress(std::vector<uint8_t>& ip, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport) {
  memcpy(&ip[12], &src, 4);
  memcpy(&ip[16], &dst, 4);
  memcpy(&ip[20], &sport, 2);
  memcpy(&ip[22], &dport, 2);
  fix_checksums(ip);
}

// A raw-packet connection as a proxy has one.
class test_proxy {
 public:
  test_proxy() : fd_(kmod_open_rawpacket()) {}
  ~test_proxy() { close(); }
  void close() {
    if (fd_ >= 0) kmod_close_rawpacket(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Installs a program of that kind for the port ranges.
  bool install(int kind, const std::vector<std::pair<uint16_t, uint16_t>>& ports, uint32_t any_of = 0,
               uint32_t none_of = 0) {
    capfilter* prog = capfilter_new(kind);
    if (!prog) return false;
    bool good = true;
    for (auto [low, high] : ports) good = good && capfilter_add_port(prog, low, high) == 0;
    if (any_of) good = good && capfilter_add_tcp_flags(prog, any_of, none_of) == 0;
    good = good && capfilter_finish(prog) == 0;
    std::vector<uint8_t> request(capfilter_request_size(prog));
    good = good && capfilter_encode(prog, request.data(), request.size()) == static_cast<int>(request.size());
    good = good && kmod_ioctl(fd_, KMOD_SET_FILTER, request.data(), request.size(),
                              "Setting packet proxy filter") == 0;
    capfilter_free(prog);
    return good;
  }

  // The next diverted record; false after ms without one or on a short read.
  bool read(record& r, int ms = 10000) {
    if (!readable(fd_, ms)) return false;
    uint8_t buf[65536 + kHead];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < static_cast<ssize_t>(kHead)) return false;
    memcpy(r.head, buf, kHead);
    r.ip.assign(buf + kHead, buf + n);
    return true;
  }

  // Writes a datagram behind the head it came with, as the engine does:
  // reserved bytes 0, everything else copied back.
  bool write(const record& from, const std::vector<uint8_t>& ip, uint16_t extra_flags = 0) {
    std::vector<uint8_t> rec(from.head, from.head + kHead);
    rec[6] = rec[7] = 0;
    rec[41] = rec[42] = rec[43] = 0;
    const uint16_t flags = from.flags() | extra_flags;
    rec[4] = static_cast<uint8_t>(flags);
    rec[5] = static_cast<uint8_t>(flags >> 8);
    rec.insert(rec.end(), ip.begin(), ip.end());
    return write_bytes(rec);
  }
  bool write_bytes(const std::vector<uint8_t>& rec) {
    return ::write(fd_, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
  }

 private:
  int fd_;
};

// The datagram proxy's two moves: a client's datagram goes on to the server
// from the firewall's address and an unnumbered port; the server's answer
// goes back to the client from the server's address.
struct udp_proxy_run {
  int forwarded = 0;
  int returned = 0;
  std::string failure;  // first thing that was not as expected
  std::vector<record> seen;
};

void proxy_udp(test_proxy& px, int datagrams, udp_proxy_run& run) {
  uint32_t client = 0, server = 0;
  uint16_t client_port = 0, server_port = 0;
  for (int i = 0; i < datagrams; i++) {
    record r;
    if (!px.read(r)) {
      run.failure = "no datagram " + std::to_string(i);
      return;
    }
    run.seen.push_back(r);
    std::vector<uint8_t> ip = r.ip;
    if (ntohs(r.dport()) == 53) {
      client = r.src();
      client_port = r.sport();
      server = r.dst();
      server_port = r.dport();
      readdress(ip, ip_of(LAB_FW_SRV), htons(kUnnumbered), server, server_port);
      run.forwarded++;
    } else if (ntohs(r.dport()) == kUnnumbered && client) {
      readdress(ip, server, server_port, client, client_port);
      run.returned++;
    } else {
      run.failure = "unexpected datagram to port " + std::to_string(ntohs(r.dport()));
      return;
    }
    if (!px.write(r, ip)) {
      run.failure = std::string("write failed: ") + strerror(errno);
      return;
    }
  }
}

class Divert : public ::testing::Test {
 protected:
  explicit Divert(bool routing = false) : lab(false, routing) {}
  void SetUp() override { ASSERT_TRUE(lab.ok()) << "tools/lab up failed"; }
  void TearDown() override {
    // No record a test wrote by mistake goes unnoticed.
    if (!expect_faults) {
      EXPECT_EQ(lab.admin().command("faults"), "");
    }
  }

  // Starts a one-datagram echo server in srv and waits until it listens.
  void echo_server(lab_process& proc, uint16_t port, const channel& peer) {
    channel ready;
    ASSERT_TRUE(lab.start(lab_side::srv, proc, [&] { return udp_echo_once(LAB_SRV, port, ready, peer); }));
    ASSERT_EQ(ready.get(), "R");
  }

  // A proxy whose filter takes port 53 only, and a one-datagram echo
  // server on the server's port 5300, which no filter selects.
  void port_53_proxy_and_echo_on_5300(test_proxy& px, lab_process& server, const channel& peer) {
    ASSERT_TRUE(px.ok());
    ASSERT_TRUE(px.install(CAPFILTER_UDP, {{53, 53}}));
    lab.admin().clear();
    echo_server(server, 5300, peer);
  }

  static int status_of(lab_process& p) {
    const int st = p.wait(20s);
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  lab_topology lab;
  bool expect_faults = false;
};

// The lab with plain routing switched on: what no proxy takes is routed.
class DivertRouting : public Divert {
 protected:
  DivertRouting() : Divert(true) {}
};

TEST_F(DivertRouting, DatagramsNoFilterSelectsPassUntouched) {
  test_proxy px;
  channel peer;
  lab_process server;
  port_53_proxy_and_echo_on_5300(px, server, peer);
  EXPECT_EQ(lab.run(lab_side::cli, [] { return udp_ask(LAB_SRV, 5300, "plain"); }), 0);
  EXPECT_EQ(status_of(server), 0);
  // Forwarded by the firewall's kernel: the server sees the client itself.
  EXPECT_EQ(peer.get().substr(0, strlen(LAB_CLI) + 1), std::string(LAB_CLI) + ":");
  EXPECT_EQ(lab.admin().counter("diverted"), 0);
  const std::string wires = lab.admin().command("wires");
  EXPECT_NE(
      wires.find("outer=c0 inner=v0 address=192.0.2.1/24 outer_in=1 outer_out=1 inner_in=1 inner_out=1"),
      std::string::npos)
      << wires;
  EXPECT_FALSE(readable(px.fd(), 0)) << "nothing reached the proxy";
}

TEST_F(Divert, AProxiedConversationCrossesTheFirewallBothWays) {
  test_proxy px;
  ASSERT_TRUE(px.ok());
  // The engine's program: its unnumbered range, then its single ports.
  ASSERT_TRUE(px.install(CAPFILTER_UDP, {{10001, 11000}, {53, 53}}));
  const std::string filters = lab.admin().command("filters dump");
  EXPECT_NE(filters.find("selector=2"), std::string::npos) << filters;
  lab.admin().clear();

  udp_proxy_run run;
  std::thread proxy([&] { proxy_udp(px, 2, run); });
  channel peer;
  lab_process server;
  echo_server(server, 53, peer);
  const int asked = lab.run(lab_side::cli, [] { return udp_ask(LAB_SRV, 53, "query"); });
  proxy.join();
  EXPECT_EQ(asked, 0) << "the answer came back to the client from the server's address";
  EXPECT_EQ(status_of(server), 0);
  EXPECT_EQ(peer.get(), std::string(LAB_FW_SRV) + ":10001") << "the server sees the firewall";
  EXPECT_EQ(run.failure, "");
  EXPECT_EQ(run.forwarded, 1);
  EXPECT_EQ(run.returned, 1);

  // The heads as the module wrote them: arrival wire, transparent, the link
  // type at bytes 6-7, filler at 41-43 (a proxy must write both as 0), a
  // fresh carried byte per datagram.
  ASSERT_EQ(run.seen.size(), 2u);
  EXPECT_EQ(run.seen[0].arrival(), ip_of(LAB_FW_CLI));
  EXPECT_EQ(run.seen[1].arrival(), ip_of(LAB_FW_SRV));
  EXPECT_EQ(run.seen[0].flags(), 1 << 1) << "transparent: to the server, not to the firewall";
  EXPECT_EQ(run.seen[1].flags(), 1 << 0 | 1 << 2 | 1 << 10)
      << "to the firewall's unnumbered port: the proxy may choose, else give it back";
  for (const record& r : run.seen) {
    EXPECT_EQ(r.head[6], 0x08);
    EXPECT_EQ(r.head[7], 0x00);
    EXPECT_EQ(r.head[41], 0xA5);
    EXPECT_EQ(r.head[43], 0xA5);
  }
  EXPECT_NE(run.seen[0].head[40], run.seen[1].head[40]);
  EXPECT_EQ(lab.admin().counter("diverted"), 2);
  EXPECT_EQ(lab.admin().counter("sent"), 2);
  EXPECT_EQ(lab.admin().counter("faults"), 0);
}

TEST_F(Divert, ADatagramGivenBackUnchangedGoesThroughTheFirewallsKernel) {
  test_proxy px;
  ASSERT_TRUE(px.ok());
  ASSERT_TRUE(px.install(CAPFILTER_UDP, {{53, 53}}));
  // Datagrams to the firewall itself ask to be given back when unwanted.
  channel ready, peer;
  lab_process local;
  ASSERT_TRUE(lab.start(lab_side::fw, local, [&] { return udp_echo_once(LAB_FW_CLI, 53, ready, peer); }));
  ASSERT_EQ(ready.get(), "R");

  std::thread proxy([&] {
    record r;
    if (px.read(r) && (r.flags() & (1 << 0)) && (r.flags() & (1 << 10))) px.write(r, r.ip);
  });
  const int asked = lab.run(lab_side::cli, [] { return udp_ask(LAB_FW_CLI, 53, "local"); });
  proxy.join();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(status_of(local), 0);
  EXPECT_EQ(peer.get().substr(0, strlen(LAB_CLI) + 1), std::string(LAB_CLI) + ":");
  EXPECT_EQ(lab.admin().counter("given_back"), 1);
}

// Sends IP datagrams as they are, checksums and all, out of the client's
// wire (a packet socket bypasses the client's own IP layer).
int send_as_is(const std::vector<std::vector<uint8_t>>& datagrams) {
  const int s = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  if (s < 0) return 1;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = static_cast<int>(if_nametoindex("c0"));
  for (const auto& d : datagrams)
    if (sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(d.size()))
      return 2;
  close(s);
  return 0;
}

TEST_F(Divert, WhatNoProxyTakesGoesNowhere) {
  test_proxy px;
  channel peer;
  lab_process server;
  port_53_proxy_and_echo_on_5300(px, server, peer);
  EXPECT_EQ(lab.run(lab_side::cli,
                    [] {
                      const int s = socket(AF_INET, SOCK_DGRAM, 0);
                      const sockaddr_in to = endpoint(LAB_SRV, 5300);
                      return sendto(s, "plain", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 5
                                 ? 0
                                 : 1;
                    }),
            0);
  ASSERT_TRUE(lab_wait_until([&] { return lab.admin().counter("not_proxied") == 1; }));
  EXPECT_EQ(peer.get(300), "") << "nothing reached the server";
  EXPECT_EQ(lab.admin().counter("diverted"), 0);
  server.stop(SIGKILL);
}

TEST_F(Divert, WhatTheKernelDropsNeverReachesAProxy) {
  test_proxy px;
  ASSERT_TRUE(px.ok());
  ASSERT_TRUE(px.install(CAPFILTER_UDP, {{53, 53}}));
  lab.admin().clear();
  struct {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    const char* counter;
  } const cases[] = {
      {"bad IP header checksum", [](std::vector<uint8_t>& d) { d[10] ^= 0x01; }, "dropped_checksum"},
      {"from a loopback address",
       [](std::vector<uint8_t>& d) { d[12] = 127, d[13] = 0, d[14] = 0, d[15] = 1; }, "dropped_source"},
      {"from a multicast address",
       [](std::vector<uint8_t>& d) { d[12] = 224, d[13] = 0, d[14] = 0, d[15] = 5; }, "dropped_source"},
      {"from address zero", [](std::vector<uint8_t>& d) { memset(&d[12], 0, 4); }, "dropped_source"},
      {"from the firewall's own address", [](std::vector<uint8_t>& d) { d[15] = 1; }, "dropped_source"},
      {"a first fragment", [](std::vector<uint8_t>& d) { d[6] = 0x20; }, "dropped_fragment"},
      {"a later fragment", [](std::vector<uint8_t>& d) { d[7] = 0xB9; }, "dropped_fragment"},
  };
  std::vector<std::vector<uint8_t>> datagrams;
  std::map<std::string, long> expected;
  for (const auto& c : cases) {
    std::vector<uint8_t> d = ipgen_build({});
    c.change(d);
    if (strcmp(c.counter, "dropped_checksum") != 0) {
      d[10] = d[11] = 0;
      const uint16_t sum = ipgen_ip_checksum(d);
      d[10] = static_cast<uint8_t>(sum >> 8);
      d[11] = static_cast<uint8_t>(sum);
    }
    datagrams.push_back(d);
    expected[c.counter]++;
  }
  datagrams.push_back(ipgen_build({}));  // a good one last: diverted once all before it are handled
  ASSERT_EQ(lab.run(lab_side::cli, [&] { return send_as_is(datagrams); }), 0);
  record r;
  ASSERT_TRUE(px.read(r)) << lab.admin().command("counters");
  EXPECT_EQ(r.ip, datagrams.back()) << "the good one";
  EXPECT_FALSE(px.read(r, 100)) << "and nothing else";
  for (const auto& [counter, n] : expected) EXPECT_EQ(lab.admin().counter(counter), n) << counter;
  EXPECT_EQ(lab.admin().counter("diverted"), 1);
}

TEST_F(Divert, EveryRecordAProxyWritesIsTaken) {
  expect_faults = true;  // the records are not checked here, only counted
  test_proxy px;
  ASSERT_TRUE(px.ok());
  int on = 1;
  ASSERT_EQ(ioctl(px.fd(), FIONBIO, &on), 0);  // as the engine's descriptor
  pid_t pid = -1;
  std::ifstream(lab.dir() + "/kmodsim.pid") >> pid;
  ASSERT_GT(pid, 0);
  lab.admin().script("record off");
  // A burst while the stand-in reads nothing at all.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::vector<uint8_t> rec(kHead + 100, 0);
  int written = 0, refused = 0;
  for (int i = 0; i < 3000; i++)
    (write(px.fd(), rec.data(), rec.size()) == static_cast<ssize_t>(rec.size()) ? written : refused)++;
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_EQ(refused, 0) << "the burst met a full socket";
  EXPECT_TRUE(lab_wait_until([&] { return lab.admin().counter("written") == written; }))
      << lab.admin().command("counters");
}

// One fault each: the checks are the module's own, not the engine's.
struct broken_case {
  const char* name;
  std::function<void(std::vector<uint8_t>& rec)> breakage;
  const char* fault;
};

TEST_F(Divert, EveryBrokenRecordIsAFault) {
  expect_faults = true;
  test_proxy px;
  ASSERT_TRUE(px.ok());
  ASSERT_TRUE(px.install(CAPFILTER_UDP, {{53, 53}}));
  ASSERT_EQ(lab.run(lab_side::cli, [] { return udp_send(LAB_SRV, 53, "to be rewritten"); }), 0);
  record r;
  ASSERT_TRUE(px.read(r));
  std::vector<uint8_t> good(r.head, r.head + kHead);
  good[6] = good[7] = good[41] = good[42] = good[43] = 0;
  std::vector<uint8_t> ip = r.ip;
  readdress(ip, ip_of(LAB_FW_SRV), htons(kUnnumbered), r.dst(), r.dport());
  good.insert(good.end(), ip.begin(), ip.end());

  const broken_case cases[] = {
      {"bad UDP checksum", [](auto& b) { b[kHead + 26] ^= 0x01; }, "udp-checksum field="},
      {"UDP checksum left out", [](auto& b) { b[kHead + 26] = b[kHead + 27] = 0; }, "udp-checksum zero"},
      {"bad IP checksum", [](auto& b) { b[kHead + 10] ^= 0x80; }, "ip-checksum"},
      {"link type left in bytes 6-7", [](auto& b) { b[6] = 0x08; }, "reserved bytes6=0800"},
      {"filler left in bytes 41-43", [](auto& b) { b[43] = 0xA5; }, "reserved bytes41=0000a5"},
      {"arrival not a firewall address", [](auto& b) { b[0] = 10; }, "arrival address=10."},
      {"other carried byte", [](auto& b) { b[40] ^= 0xFF; }, "carried byte="},
      {"IP options", [](auto& b) { b[kHead] = 0x46; }, "ihl byte0=46"},
      {"total length not the record's", [](auto& b) { b.push_back(0); }, "length total="},
      {"UDP length not the datagram's", [](auto& b) { b[kHead + 25] ^= 1; }, "udp-length"},
      {"short record", [](auto& b) { b.resize(20); }, "short size=20"},
      {"head and a part of an IP header", [](auto& b) { b.resize(50); }, "size size=50"},
  };
  for (const broken_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> rec = good;
    c.breakage(rec);
    lab.admin().clear();
    const long before = lab.admin().counter("faults");
    ASSERT_TRUE(px.write_bytes(rec));
    const std::vector<std::string> faults = lab.admin().faults();
    ASSERT_EQ(faults.size(), 1u) << lab.admin().command("faults");
    EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
    EXPECT_EQ(lab.admin().counter("faults"), before + 1);
  }
  // The record itself is sound, and only it goes out.
  lab.admin().clear();
  ASSERT_TRUE(px.write_bytes(good));
  EXPECT_EQ(lab.admin().command("faults"), "");
  EXPECT_EQ(lab.admin().counter("sent"), 1);
}

TEST_F(Divert, ShortRecordsReachTheNewestConnectionOneReadAtATime) {
  test_proxy older, newer;
  ASSERT_TRUE(older.ok() && newer.ok());
  lab.admin().script("inject-short 3 size=12");
  uint8_t buf[128];
  // Each is one failed read of the proxy: the next one waits until the
  // one before was read.
  ASSERT_TRUE(readable(newer.fd(), 5000));
  EXPECT_EQ(lab.admin().counter("short_injected"), 1);
  EXPECT_EQ(read(newer.fd(), buf, sizeof buf), 12);
  ASSERT_TRUE(readable(newer.fd(), 5000));
  EXPECT_EQ(read(newer.fd(), buf, sizeof buf), 12);
  // A reopen (here: the older connection left) gets the rest.
  newer.close();
  ASSERT_TRUE(readable(older.fd(), 5000));
  EXPECT_EQ(read(older.fd(), buf, sizeof buf), 12);
  EXPECT_FALSE(readable(older.fd(), 100));
  EXPECT_EQ(lab.admin().counter("short_injected"), 3);
}

TEST_F(Divert, RouteProbesFromTheFirewallAreAnsweredOnTheWire) {
  uint16_t cache = 0;
  const uint16_t port = service_port("velmar-rtglookup", ZPROBE_DEFAULT_PORT, &cache);
  const int st = lab.run(lab_side::fw, [port] {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    zprobe_message probe{};
    probe.type = 1;
    probe.seq = 77;
    const sockaddr_in to = endpoint(LAB_SRV, port);
    if (sendto(s, &probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != sizeof probe)
      return 1;
    if (!readable(s, 5000)) return 2;
    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    zprobe_answer answer;
    if (n < 0 || !zprobe_answer_decode(buf, static_cast<size_t>(n), 77, &answer)) return 3;
    if (from.sin_addr.s_addr != ip_of(LAB_SRV) || ntohs(from.sin_port) != port) return 4;
    return answer.interface_address == ip_of(LAB_FW_SRV) && answer.own_source == ip_of(LAB_FW_SRV) ? 0 : 5;
  });
  EXPECT_EQ(st, 0);
  EXPECT_EQ(lab.admin().counter("probes"), 1);
}

// ---- FastPath

constexpr size_t kBulk = 200000;

char bulk_byte(size_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

// The server: accepts one connection, tells who came, reads "hello", sends
// the bulk and closes.
int tcp_server(const channel& ready, const channel& peer) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in me = endpoint(LAB_SRV, 8005);
  if (bind(s, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0 || listen(s, 4) != 0) return 1;
  ready.put("R");
  if (!readable(s, 15000)) return 2;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const int c = accept(s, reinterpret_cast<sockaddr*>(&from), &len);
  if (c < 0) return 3;
  peer.put(text_of(from.sin_addr.s_addr, from.sin_port));
  char hello[5];
  size_t got = 0;
  while (got < sizeof hello && readable(c, 10000)) {
    const ssize_t n = recv(c, hello + got, sizeof hello - got, 0);
    if (n <= 0) return 4;
    got += static_cast<size_t>(n);
  }
  if (got != sizeof hello || memcmp(hello, "hello", 5) != 0) return 5;
  std::string bulk(kBulk, '\0');
  for (size_t i = 0; i < kBulk; i++) bulk[i] = bulk_byte(i);
  if (send(c, bulk.data(), bulk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bulk.size())) return 6;
  shutdown(c, SHUT_WR);
  char tail[16];
  if (!readable(c, 10000) || recv(c, tail, sizeof tail, 0) != 0) return 7;  // the client's FIN
  close(c);
  return 0;
}

// The client: connects to the address it believes in, sends "hello", reads
// the bulk to the end.
int tcp_client(const char* address, uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in to = endpoint(address, port);
  timeval tv{15, 0};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
  if (send(s, "hello", 5, MSG_NOSIGNAL) != 5) return 2;
  size_t got = 0;
  char buf[65536];
  for (int rounds = 0; rounds < 10000 && readable(s, 10000); rounds++) {
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n < 0) return 3;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; i++)
      if (buf[i] != bulk_byte(got + static_cast<size_t>(i))) return 4;
    got += static_cast<size_t>(n);
  }
  close(s);
  return got == kBulk ? 0 : 5;
}

TEST_F(Divert, AFastPathRuleCarriesATcpConnection) {
  test_proxy px;
  ASSERT_TRUE(px.ok());
  // The all-ports proxy's program: SYN alone, to port 80.
  ASSERT_TRUE(px.install(CAPFILTER_TCP, {{80, 80}}, 0x02, 0x3D));
  // The first rule is refused as the module may refuse it; the client's
  // retransmitted SYN gets the second.
  lab.admin().script("fastpath-fail EACCES 1");
  lab.admin().clear();

  std::atomic<int> refused{0}, handed{0};
  std::string failure;
  std::thread proxy([&] {
    for (int i = 0; i < 4 && handed == 0; i++) {
      record r;
      if (!px.read(r, 15000)) {
        failure = "no SYN";
        return;
      }
      fastpath_rule rule{};
      rule.arrival = r.arrival();
      rule.client = r.src();
      rule.requested = r.dst();
      rule.local = ip_of(LAB_FW_SRV);
      rule.server = ip_of(LAB_SRV);
      rule.requested_port = r.dport();
      rule.server_port = htons(8005);
      rule.flags = 0x67;
      rule.rule_id = 3;
      strcpy(rule.protocol_id, "80/tcp");
      if (fastpath_set_rule(&rule, 1) != 0) {
        if (errno != EACCES) failure = std::string("rule: ") + strerror(errno);
        refused++;
        continue;  // the SYN is dropped
      }
      handed++;
      if (!px.write(r, r.ip, 1 << 9)) failure = "write";
    }
  });
  channel ready, peer;
  lab_process server;
  ASSERT_TRUE(lab.start(lab_side::srv, server, [&] { return tcp_server(ready, peer); }));
  ASSERT_EQ(ready.get(), "R");
  // The client believes it talks to 203.0.113.80:80.
  const int client = lab.run(lab_side::cli, [] { return tcp_client("203.0.113.80", 80); });
  proxy.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(client, 0);
  EXPECT_EQ(status_of(server), 0);
  // No local port in the rule: the client's own port towards the server.
  const std::string seen = peer.get();
  EXPECT_EQ(seen.substr(0, strlen(LAB_FW_SRV) + 1), std::string(LAB_FW_SRV) + ":") << seen;
  EXPECT_EQ(lab.admin().counter("fastpath_sessions"), 1);
  EXPECT_GT(lab.admin().counter("fastpath_translated"), 10);
  EXPECT_EQ(lab.admin().counter("diverted"), 2) << "only the SYNs reached the proxy";
  // FIN both ways ends the session shortly after.
  EXPECT_TRUE(lab_wait_until([&] { return lab.admin().command("sessions").empty(); }, 10s))
      << lab.admin().command("sessions");
}

TEST_F(Divert, ASegmentForTranslationWithoutARuleIsAFault) {
  expect_faults = true;
  test_proxy px;
  ASSERT_TRUE(px.ok());
  ASSERT_TRUE(px.install(CAPFILTER_TCP, {{80, 80}}, 0x02, 0x3D));
  lab_process client;
  ASSERT_TRUE(lab.start(lab_side::cli, client, [] { return tcp_client(LAB_SRV, 80); }));
  record r;
  ASSERT_TRUE(px.read(r));
  ASSERT_TRUE(px.write(r, r.ip, 1 << 9));
  const auto faults = lab.admin().faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("fastpath-rule none for " + std::string(LAB_CLI)), std::string::npos) << faults[0];
  client.stop(SIGKILL);
}

// ---- the tool itself

bool ns_exists(const std::string& name) {
  struct stat st;
  return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

TEST(LabTool, UpIsIdempotentAndDownRemovesEverything) {
  std::vector<std::string> names;
  std::string dir;
  pid_t pid = -1;
  {
    lab_topology lab;
    ASSERT_TRUE(lab.ok());
    dir = lab.dir();
    for (lab_side s : {lab_side::fw, lab_side::cli, lab_side::srv}) names.push_back(lab.ns(s));
    std::ifstream(dir + "/kmodsim.pid") >> pid;
    ASSERT_GT(pid, 0);

    int st;
    EXPECT_EQ(lab.tool_output({"up"}, &st), "lab is up\n");
    EXPECT_EQ(st, 0);
    pid_t again = -1;
    std::ifstream(dir + "/kmodsim.pid") >> again;
    EXPECT_EQ(again, pid) << "the running stand-in is kept";
    const std::string status = lab.tool_output({"status"}, &st);
    EXPECT_EQ(st, 0) << status;
    EXPECT_NE(status.find("outer=s0 inner=v1 address=198.51.100.1/24"), std::string::npos) << status;

    EXPECT_EQ(lab.tool({"down"}), 0);
    EXPECT_EQ(lab.tool({"down"}), 0) << "nothing left to remove is no failure";
    for (const std::string& n : names) EXPECT_FALSE(ns_exists(n)) << n;
    lab_process gone;
    gone.adopt(pid);
    EXPECT_NE(gone.wait(5s), -1) << "kmodsim ended";
    lab.tool_output({"status"}, &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3);

    // A lab half torn down is rebuilt whole.
    EXPECT_EQ(lab.tool({"up"}), 0);
    EXPECT_EQ(lab.tool({"exec", "srv", "ip", "-4", "-o", "addr", "show", "dev", "s0"}, true), 0);
  }
  for (const std::string& n : names) EXPECT_FALSE(ns_exists(n)) << n;
}

TEST(LabTool, DownLeavesNoFileBehind) {
  lab_topology lab(true);  // with captures, a log and a demo's tree
  ASSERT_TRUE(lab.ok());
  char tree[] = "/tmp/morva-demo-XXXXXX";
  ASSERT_NE(mkdtemp(tree), nullptr);
  ASSERT_EQ(mkdir((std::string(tree) + "/log").c_str(), 0755), 0);
  std::ofstream(lab.dir() + "/demo.tree") << tree << "\n";
  EXPECT_EQ(lab.tool({"down"}), 0);
  struct stat st;
  EXPECT_NE(stat(tree, &st), 0) << "the demo's tree";
  EXPECT_NE(stat(lab.dir().c_str(), &st), 0) << "the lab's directory and everything in it";
}

TEST(LabTool, UpAfterTheStandInDiedKeepsWhatRunsAndTheDemoTree) {
  lab_topology lab;
  ASSERT_TRUE(lab.ok());
  char tree[] = "/tmp/morva-demo-XXXXXX";
  ASSERT_NE(mkdtemp(tree), nullptr);
  const std::string kept = std::string(tree) + "/logfile";
  std::ofstream(kept) << "a daemon's log\n";
  std::ofstream(lab.dir() + "/demo.tree") << tree << "\n";
  // A daemon of the firewall.
  lab_process daemon;
  ASSERT_TRUE(daemon.start("/bin/sleep", {"60"}, {}, false, lab.enter(lab_side::fw)));
  pid_t pid = -1;
  std::ifstream(lab.dir() + "/kmodsim.pid") >> pid;
  ASSERT_GT(pid, 0);
  lab_process stand_in;
  stand_in.adopt(pid);
  ASSERT_NE(stand_in.stop(SIGKILL), -1);

  int st = -1;
  const std::string out = lab.tool_output({"up"}, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("kmodsim is not running; starting it again"), std::string::npos) << out;
  EXPECT_TRUE(daemon.running()) << "what ran in the firewall goes on";
  std::ifstream in(kept);
  std::string line;
  EXPECT_TRUE(std::getline(in, line)) << "the demo's tree stays";
  EXPECT_EQ(lab.tool({"exec", "cli", "ip", "-4", "-o", "addr", "show", "dev", "c0"}, true), 0);
  EXPECT_EQ(lab.tool({"admin", "wires"}, true), 0) << "a new stand-in serves";
  daemon.stop(SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(tree, ec);
  unlink((lab.dir() + "/demo.tree").c_str());
}

// A lookup in the lab never asks the host's name server through the
// firewall: each namespace's resolv.conf names only its own loopback, for
// `tools/lab exec` and for a program the harness starts inside alike, and
// goes with the namespace.
TEST(LabTool, LookupsStayInTheNamespaceAndDownRemovesItsResolvConf) {
  std::vector<std::string> folders;
  {
    lab_topology lab;
    ASSERT_TRUE(lab.ok());
    for (lab_side s : {lab_side::fw, lab_side::cli, lab_side::srv}) {
      folders.push_back("/etc/netns/" + lab.ns(s));
      struct stat st;
      EXPECT_EQ(stat((folders.back() + "/resolv.conf").c_str(), &st), 0) << folders.back();
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    lab_process server;
    ASSERT_TRUE(lab.start(lab_side::cli, server, [&] {
      return lab_loopback_name_server(ready[1], {"by-exec.example.test", "by-enter.example.test"});
    }));
    pollfd p = {ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the name server did not listen";
    // No such name: the lookups' statuses say nothing.
    lab.tool({"exec", "cli", "getent", "hosts", "by-exec.example.test"}, true);
    lab_process lookup;
    ASSERT_TRUE(lookup.start("/usr/bin/getent", {"hosts", "by-enter.example.test"}, {}, false,
                             lab.enter(lab_side::cli)));
    lookup.wait(30s);
    const int st = server.wait(30s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "not asked on the client's loopback (1: through tools/lab exec, 2: through enter): " << st;
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(lab.tool({"down"}), 0);
  }
  struct stat st;
  for (const std::string& f : folders) EXPECT_NE(stat(f.c_str(), &st), 0) << f;
}

TEST(LabTool, AnUnknownCommandIsNamedAndAdminHelpListsTheStandInsCommands) {
  const std::string tool = MORVA_LAB_TOOL;
  int st = -1;
  const std::string err = lab_output({"sh", "-c", tool + " frobnicate 2>&1"}, &st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << st;
  EXPECT_EQ(err.rfind("lab: unknown command: frobnicate\n", 0), 0u) << err;

  lab_topology lab;
  ASSERT_TRUE(lab.ok());
  const std::string help = lab.tool_output({"admin", "help"}, &st);
  EXPECT_EQ(st, 0);
  for (const char* command : {"counters", "inject-short", "routing on|off", "faults", "help", "quit"})
    EXPECT_NE(help.find(std::string("  ") + command), std::string::npos) << command << "\n" << help;
}

}  // namespace
