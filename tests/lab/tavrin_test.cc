// tavrin end to end on the lab's topology, with the real sarnex: allowed
// DNS and echo conversations under the firewall's address (the second
// conversation answered by the rule cache), refusals answered with a
// correct ICMP message, a redirection, idle conversations closed with their
// statistics line, sarnex's "D" listing and its "S" kill, reloads (qel.cf
// edits, "R" with its RECONFIG, "tavrin=false"), short driver records, and
// the trace file at each verbosity.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/lab/tavrin_lab.h"
#include "tests/support/ipgen.h"

namespace {

using strings = std::vector<std::string>;

bool exited_with(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool contains(const strings& lines, const std::string& fragment) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

int fw_port(const std::string& peer) {
  const size_t colon = peer.find(':');
  return colon == std::string::npos ? -1 : std::stoi(peer.substr(colon + 1));
}

class TavrinE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = tavrin_lab_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // The lab with these settings and services, sarnex allowing the given
  // services, the echo service (and dnsmasq when asked) on the server, and
  // tavrin listening.
  void bring_up(const std::string& config, const std::string& services, const strings& allowed,
                bool dns = false) {
    lab = std::make_unique<TavrinLab>(config, services);
    ASSERT_TRUE(lab->ok());
    lab->allow(allowed);
    ASSERT_TRUE(lab->start_echo());
    if (dns) {
      ASSERT_TRUE(lab->start_dnsmasq());
    }
    ASSERT_TRUE(lab->start_sarnex());
    ASSERT_TRUE(lab->start_tavrin()) << "first status " << lab->first_status();
    ASSERT_NE(lab->wait_log("122 Daemon listening on port(s): "), "") << dump();
    ASSERT_TRUE(filters_installed()) << dump();
  }
  // The listening line comes just before the packet filters reach the
  // firewall; until they do, datagrams are routed past the proxy.
  bool filters_installed() const {
    return lab_wait_until(
        [&] { return lab->topology().admin().command("filters").find("raw=") != std::string::npos; }, 10s);
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : lab->log("tavrin")) out += "tavrin: " + l + "\n";
    for (const auto& l : lab->log("sarnex")) out += "sarnex: " + l + "\n";
    return out;
  }
  std::string traced() const {
    std::string out;
    for (const auto& l : lab->trace()) out += "trace: " + l + "\n";
    return out;
  }
  void expect_no_faults() { EXPECT_TRUE(lab->topology().admin().faults().empty()); }

  std::unique_ptr<TavrinLab> lab;
};

TEST_F(TavrinE2E, AllowedConversationsGoOutUnderTheFirewallsAddress) {
  bring_up("", "53/udp ANY - dns\n7/udp ANY - echo\n", {"53/udp", "7/udp"}, true);
  EXPECT_EQ(lab->dig(LAB_SRV), "203.0.113.80\n") << dump();
  EXPECT_TRUE(contains(lab->dns_queries(), "query[A] www.example.test from 198.51.100.1"));

  ASSERT_EQ(lab->ask(LAB_SRV, 7, "hello", 5000, 40001), udp_outcome::answered) << dump();
  const size_t asked = lab->sarnex_connections().size();
  EXPECT_EQ(asked, 2u) << "each service asked once";
  // Another conversation between the same hosts: the rule cache answers.
  ASSERT_EQ(lab->ask(LAB_SRV, 7, "again", 5000, 40002), udp_outcome::answered);
  EXPECT_EQ(lab->sarnex_connections().size(), asked) << "no query to sarnex";

  const strings peers = lab->echo_peers();
  ASSERT_EQ(peers.size(), 2u);
  for (const auto& p : peers) {
    EXPECT_EQ(p.substr(0, p.find(':')), LAB_FW_SRV);
    EXPECT_GE(fw_port(p), 10001) << "an unnumbered port";
    EXPECT_LE(fw_port(p), 11000);
  }
  EXPECT_NE(peers[0], peers[1]);
  expect_no_faults();
}

TEST_F(TavrinE2E, RefusedWithHostUnreachable) {
  bring_up("", "7/udp ANY - echo\n", {"53/udp"});
  EXPECT_EQ(lab->ask(LAB_SRV, 7, "no", 5000, 40003), udp_outcome::host_unreachable) << dump();
  EXPECT_NE(
      lab->wait_log("232 Sending ICMP host unreachable for packet (UDP: 192.0.2.2/40003->198.51.100.2/7)"),
      "");
  EXPECT_NE(lab->wait_log("(Not authorized)"), "") << dump();
  EXPECT_TRUE(lab->echo_peers().empty());
  expect_no_faults();
}

TEST_F(TavrinE2E, RefusedWithPortUnreachable) {
  bring_up("tavrin.deny_action=Port_Unreachable\n", "7/udp ANY - echo\n", {});
  EXPECT_EQ(lab->ask(LAB_SRV, 7, "no", 5000, 40004), udp_outcome::port_unreachable) << dump();
  EXPECT_NE(lab->wait_log("232 Sending ICMP port unreachable for packet"), "");
  EXPECT_NE(lab->wait_log("(Not authorized)"), "");
  expect_no_faults();
}

TEST_F(TavrinE2E, RedirectedToTheServer) {
  bring_up("", "5300/udp 198.51.100.2/53 - dnsr\n", {"5300/udp"}, true);
  EXPECT_EQ(lab->dig(LAB_FW_CLI, "www.example.test", 5300), "203.0.113.80\n") << dump();
  EXPECT_TRUE(contains(lab->dns_queries(), "from 198.51.100.1"));
  expect_no_faults();
}

TEST_F(TavrinE2E, IdleConversationClosesWithItsStatisticsLine) {
  bring_up("tavrin.timeout=5\n", "7/udp ANY - echo\n", {"7/udp"});
  ASSERT_EQ(lab->ask(LAB_SRV, 7, "idle", 5000, 40005), udp_outcome::answered);
  const std::string line = lab->wait_log("121 Statistics: ", 35s);
  ASSERT_NE(line, "") << dump();
  EXPECT_NE(line.find("src=192.0.2.2/40005"), std::string::npos) << line;
  EXPECT_NE(line.find("dst=198.51.100.2/7"), std::string::npos) << line;
  EXPECT_NE(line.find("proto=7/udp"), std::string::npos) << line;
  // Bytes count the UDP datagram, header and payload: 8 + 4 out, 8 + 7
  // ("re:idle") back.
  EXPECT_NE(line.find(" sent=12 rcvd=15 "), std::string::npos) << line;
  EXPECT_EQ(line.find("cldst="), std::string::npos) << "the client sent where the proxy sends: " << line;
}

// A redirected conversation's line shows where the client sent ("cldst")
// beside where the proxy sent ("dst").
TEST_F(TavrinE2E, RedirectedConversationsLineNamesWhereTheClientSent) {
  bring_up("tavrin.timeout=5\n", "5300/udp 198.51.100.2/7 - echor\n", {"5300/udp"});
  ASSERT_EQ(lab->ask(LAB_FW_CLI, 5300, "redir", 5000, 40008), udp_outcome::answered) << dump();
  const std::string line = lab->wait_log("121 Statistics: ", 35s);
  ASSERT_NE(line, "") << dump();
  EXPECT_NE(line.find(" sent=13 rcvd=16 "), std::string::npos) << line;
  EXPECT_NE(line.find(" src=192.0.2.2/40008 cldst=192.0.2.1/5300 "), std::string::npos) << line;
  EXPECT_NE(line.find(" dst=198.51.100.2/7 "), std::string::npos) << line;
}

TEST_F(TavrinE2E, SarnexListsAndKillsALiveConversation) {
  bring_up("", "7/udp ANY - echo\n", {"7/udp"});
  ASSERT_EQ(lab->ask(LAB_SRV, 7, "live", 5000, 40006), udp_outcome::answered);
  const auto ids = lab->sarnex_connections();
  ASSERT_EQ(ids.size(), 1u);
  // The id names tavrin's control port.
  EXPECT_GT(ids[0] >> 16, 0u);
  EXPECT_EQ(lab->sarnex_ask("S " + std::to_string(ids[0]) + "\n"), "SOK\n");
  const std::string line = lab->wait_log("(Killed by operator)", 20s);
  ASSERT_NE(line, "") << dump();
  EXPECT_NE(line.find("src=192.0.2.2/40006"), std::string::npos) << line;
}

TEST_F(TavrinE2E, ServicesFileEditIsPickedUpWithoutARestart) {
  bring_up("", "53/udp ANY - dns\n", {"7/udp"});
  // Not proxied yet: the firewall passes nothing on unproxied.
  ASSERT_EQ(lab->ask(LAB_SRV, 7, "before", 1000, 40007), udp_outcome::timed_out);
  EXPECT_GE(lab->topology().admin().counter("not_proxied"), 1);
  ASSERT_TRUE(lab->echo_peers().empty());
  lab->rewrite("qel.cf", "53/udp ANY - dns\n7/udp ANY - echo\n");
  EXPECT_NE(lab->wait_log("122 Daemon listening on port(s): 53/udp, 7/udp", 25s), "") << dump();
  EXPECT_NE(lab->topology().admin().command("filters dump").find("jeq      #0x7 "), std::string::npos);
  EXPECT_EQ(lab->ask(LAB_SRV, 7, "after", 5000, 40008), udp_outcome::answered);
  const strings peers = lab->echo_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].substr(0, peers[0].find(':')), LAB_FW_SRV) << "proxied now";
}

// ---- Failing closed: with tavrin stopped nothing passes unproxied.

// Counts, on the server's wire, the datagrams whose source is the client,
// until the firewall's end marker (UDP to port 9999 from its own address)
// arrives: the exit status (200 when the marker never came).
int count_client_datagrams(int ready_fd) {
  const int s = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(if_nametoindex("s0"));
  if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return 201;
  if (write(ready_fd, "R", 1) != 1) return 202;
  const uint32_t client = inet_addr(LAB_CLI), firewall = inet_addr(LAB_FW_SRV);
  int from_client = 0;
  for (int waits = 0; waits < 300;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) {
      waits++;
      continue;
    }
    uint8_t buf[2048];
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n < 28) continue;
    uint32_t source;
    memcpy(&source, buf + 12, 4);
    if (source == client) from_client++;
    if (source == firewall && buf[9] == IPPROTO_UDP && buf[22] == 0x27 && buf[23] == 0x0f)
      return std::min(from_client, 100);
  }
  return 200;
}

// From the client: DNS, NTP, a TCP connection, an ICMP echo, another
// protocol (GRE) and a later fragment of a UDP datagram, all to the server.
int send_the_refused_kinds() {
  const sockaddr_in server = [] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(LAB_SRV);
    return a;
  }();
  auto to_port = [&](int port) {
    sockaddr_in a = server;
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  };
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  for (int port : {53, 123}) {
    const sockaddr_in a = to_port(port);
    if (sendto(udp, "query", 5, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 5) return 1;
  }
  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const sockaddr_in web = to_port(80);
  if (connect(tcp, reinterpret_cast<const sockaddr*>(&web), sizeof web) == 0 || errno != EINPROGRESS)
    return 2;
  const int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  uint8_t echo[8] = {8, 0, 0xf7, 0xff, 0, 0, 0, 0};  // type 8, checksum of the rest (all zero)
  if (sendto(icmp, echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 8)
    return 3;
  const int gre = socket(AF_INET, SOCK_RAW, 47);
  if (sendto(gre, "grebytes", 8, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 8) return 4;
  // A later fragment: offset 1480 bytes, no fragment before it.
  const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  std::vector<uint8_t> frag = ipgen_build({});
  frag[6] = 0x00;
  frag[7] = 185;
  if (sendto(raw, frag.data(), frag.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) !=
      static_cast<ssize_t>(frag.size()))
    return 5;
  return 0;
}

TEST_F(TavrinE2E, WithTheProxyStoppedEveryRefusedKindStaysRefused) {
  bring_up("", "53/udp ANY - dns\n", {"53/udp"}, true);
  EXPECT_EQ(lab->dig(LAB_SRV), "203.0.113.80\n") << "proxied while tavrin runs: " << dump();
  lab->stop_tavrin();
  KmodAdmin& kmod = lab->topology().admin();
  ASSERT_TRUE(lab_wait_until([&] { return kmod.command("filters").find("raw=") == std::string::npos; }))
      << "tavrin's filters go with its connection";
  const long before = kmod.counter("not_proxied");

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  lab_process capture;
  ASSERT_TRUE(
      lab->topology().start(lab_side::srv, capture, [&] { return count_client_datagrams(ready[1]); }));
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(lab->topology().run(lab_side::cli, send_the_refused_kinds), 0);
  // Every one of them handled (dropped) by the firewall, then the marker.
  EXPECT_TRUE(lab_wait_until([&] {
    return kmod.counter("not_proxied") >= before + 5 && kmod.counter("dropped_fragment") >= 1;
  })) << kmod.command("counters");
  EXPECT_EQ(lab->topology().run(
                lab_side::fw,
                [] {
                  const int s = socket(AF_INET, SOCK_DGRAM, 0);
                  sockaddr_in a{};
                  a.sin_family = AF_INET;
                  a.sin_port = htons(9999);
                  a.sin_addr.s_addr = inet_addr(LAB_SRV);
                  return sendto(s, "end", 3, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 3 ? 0 : 1;
                }),
            0);
  const int st = capture.wait(40s);
  ASSERT_TRUE(st != -1 && WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << "datagrams of the client reached the server (200: no end marker)";
  EXPECT_TRUE(lab->dns_queries().size() == 1u) << "only the proxied query reached dnsmasq";
  close(ready[0]);
  close(ready[1]);
  expect_no_faults();
}

TEST_F(TavrinE2E, ReloadAtSarnexEmptiesTheRuleCache) {
  bring_up("", "7/udp ANY - echo\n", {"7/udp"});
  ASSERT_EQ(lab->ask(LAB_SRV, 7, "one", 5000, 40010), udp_outcome::answered);
  ASSERT_EQ(lab->ask(LAB_SRV, 7, "two", 5000, 40011), udp_outcome::answered);
  ASSERT_EQ(lab->sarnex_connections().size(), 1u) << "the second from the rule cache";
  EXPECT_EQ(lab->sarnex_ask("R\n").substr(0, 3), "ROK") << dump();
  // tavrin reconfigures between two reads: a later conversation asks
  // sarnex again.
  int port = 40012;
  EXPECT_TRUE(lab_wait_until(
      [&] {
        lab->ask(LAB_SRV, 7, "more", 5000, port++);
        return lab->sarnex_connections().size() > 1;
      },
      30s))
      << dump();
}

// One control-port command from the firewall's namespace, as sarnex sends
// it; the answer's first line ("" when none came).
std::string control_command(TavrinLab& lab, int port, const std::string& command) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const int st = lab.topology().run(lab_side::fw, [&] {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = lab_endpoint("127.0.0.1", port);
    if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
    if (write(s, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return 2;
    char buf[64];
    if (!lab_readable(s, 5000)) return 3;
    const ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) return 4;
    return write(fds[1], buf, static_cast<size_t>(n)) == n ? 0 : 5;
  });
  close(fds[1]);
  std::string answer;
  char buf[64];
  if (st == 0 && lab_readable(fds[0], 1000)) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) answer.assign(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  return answer.substr(0, answer.find_first_of("\r\n"));
}

// A reload that takes a rule away: once tavrin has had its RECONFIG, the
// very next conversation is decided by the new rules, even though it is
// the datagram that ends the main loop's wait (it used to meet the rule
// cache of the old rules first).
TEST_F(TavrinE2E, ARuleTakenAwayByAReloadRefusesTheNextConversation) {
  bring_up("", "7/udp ANY - echo\n", {"7/udp"});
  ASSERT_EQ(lab->ask(LAB_SRV, 7, "one", 5000, 40030), udp_outcome::answered);
  ASSERT_EQ(lab->ask(LAB_SRV, 7, "two", 5000, 40031), udp_outcome::answered);
  const std::vector<uint32_t> ids = lab->sarnex_connections();
  ASSERT_EQ(ids.size(), 1u) << "the second from the rule cache";
  lab->allow({"53/udp"});
  ASSERT_EQ(lab->sarnex_ask("R\n").substr(0, 3), "ROK") << dump();
  // sarnex's own RECONFIG is on its way; this one is answered only once
  // tavrin has taken it in.
  ASSERT_EQ(control_command(*lab, static_cast<int>(ids[0] >> 16), "RECONFIG\n"), "OK");
  EXPECT_EQ(lab->ask(LAB_SRV, 7, "three", 5000, 40032), udp_outcome::host_unreachable) << dump();
  EXPECT_NE(
      lab->wait_log("232 Sending ICMP host unreachable for packet (UDP: 192.0.2.2/40032->198.51.100.2/7)"),
      "")
      << dump();
  EXPECT_EQ(lab->echo_peers().size(), 2u)
      << "only the two conversations before the reload reached the server";
}

TEST_F(TavrinE2E, DisabledInConfigEndsTheDaemon) {
  bring_up("", "7/udp ANY - echo\n", {"7/udp"});
  lab->rewrite("config.cf", "statsd=false\ntavrin=false\n");
  EXPECT_TRUE(exited_with(lab->wait_tavrin(30s), 0));
  EXPECT_EQ(lab->log_with("118 daemon exiting -- tavrin has been disabled").size(), 1u) << dump();
}

TEST_F(TavrinE2E, FourShortRecordsAreSurvived) {
  bring_up("", "7/udp ANY - echo\n", {"7/udp"});
  const long opens = lab->topology().admin().counter("rawpacket_opens");
  lab->topology().admin().script("inject-short 4");
  EXPECT_TRUE(lab_wait_until(
      [&] { return lab->log_with("read returned less than 44 in read_packet_from_driver").size() == 4; },
      30s))
      << dump();
  // Reopened at the second, third and fourth, after pauses of 3 and 4 s.
  EXPECT_TRUE(
      lab_wait_until([&] { return lab->topology().admin().counter("rawpacket_opens") == opens + 3; }, 20s));
  EXPECT_TRUE(lab->tavrin().running());
  EXPECT_EQ(lab->ask(LAB_SRV, 7, "still here", 10000, 40020), udp_outcome::answered) << dump();
}

TEST_F(TavrinE2E, FifthShortRecordEndsTheDaemon) {
  bring_up("", "7/udp ANY - echo\n", {"7/udp"});
  lab->topology().admin().script("inject-short 5");
  EXPECT_TRUE(exited_with(lab->wait_tavrin(40s), 1)) << dump();
  EXPECT_EQ(lab->log_with("701 FATAL: Unrecoverable errors communicating with VPN driver; quitting").size(),
            1u);
}

TEST_F(TavrinE2E, TraceFileAtEachVerbosity) {
  bring_up("", "7/udp ANY - echo\n", {"7/udp"});
  lab->stop_tavrin();
  // A trace left from before, readable by everybody: the reopened file is
  // the owner's alone (every conversation's addresses are in it).
  const std::string path = lab->env().log_dir() + "/tavrin.log";
  const int old = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(old, 0);
  ASSERT_EQ(fchmod(old, 0644), 0);
  close(old);
  struct level {
    int verbosity;
    bool connections, datagrams, queue;
  } levels[] = {{100, true, false, false},
                {599, true, false, false},
                {600, true, true, false},
                {1000, true, true, true}};
  int port = 40030;
  for (const auto& l : levels) {
    lab->rewrite("config.cf", "statsd=false\ntavrin.tracefiles=true\ntavrin.traceverbosity=" +
                                  std::to_string(l.verbosity) + "\n");
    ASSERT_TRUE(lab->start_tavrin());
    ASSERT_TRUE(filters_installed()) << dump();
    ASSERT_EQ(lab->ask(LAB_SRV, 7, "traced", 5000, port++), udp_outcome::answered) << l.verbosity;
    ASSERT_TRUE(lab_wait_until([&] { return contains(lab->trace(), "Authorization succeeded"); }, 10s))
        << l.verbosity << "\n"
        << traced() << dump();
    const strings t = lab->trace();
    EXPECT_EQ(contains(t, "Creating new connection (Packet: UDP: 192.0.2.2/"), l.connections) << l.verbosity;
    EXPECT_EQ(contains(t, "Doing address maps and authorization checks"), l.connections) << l.verbosity;
    EXPECT_EQ(contains(t, "Validated packet (Packet: UDP: 192.0.2.2/"), l.datagrams) << l.verbosity;
    EXPECT_EQ(contains(t, "Found SDN node"), l.datagrams) << l.verbosity;
    EXPECT_EQ(contains(t, "Dequeuing packet from authorization queue"), l.queue) << l.verbosity;
    EXPECT_EQ(contains(t, "Queuing packet to authorization queue"), l.queue) << l.verbosity;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << l.verbosity;
    lab->stop_tavrin();
  }
}

}  // namespace
