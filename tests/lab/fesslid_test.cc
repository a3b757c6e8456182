// fesslid end to end on the lab's topology, with the real sarnex: NetBIOS
// datagrams from the client to the server's port 138 arrive under the
// firewall's address with the NetBIOS header's source fields rewritten to
// it; fessli.cf's prefix and exact entries admit mailslots in any case and
// overlapping entries admit when any one matches; other mailslots are
// dropped with the 238 notice (control bytes escaped); bad datagrams are
// dropped and the daemon keeps running; the server reaches the client by
// NetBIOS name through the firewall; a real Samba nmbd's host announcement
// goes through and tshark dissects the forwarded datagram; refusals follow
// "fesslid.deny_action"; the authorization-thread limit is taken as
// written and closes the conversations it refuses; "fesslid=false" ends
// the daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lab/tavrin_lab.h"
#include "tests/support/hex_text.h"
#include "tests/support/netbios.h"

namespace {

using bytes = std::vector<uint8_t>;
using strings = std::vector<std::string>;

constexpr int kNetbios = 138;
constexpr uint16_t kAnswerMe = 0x7777;  // the server answers datagrams with this id by name

int bound_socket(const std::string& address, int port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in me = lab_endpoint(address, port);
  if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0) return -1;
  return s;
}

bytes from_hex(const std::string& hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void append_line(const std::string& file, const std::string& peer, const uint8_t* data, size_t n) {
  if (FILE* f = fopen(file.c_str(), "a")) {
    fprintf(f, "%s %s\n", peer.c_str(), hex_text(data, n).c_str());
    fclose(f);
  }
}

std::string peer_text(const sockaddr_in& from) {
  char a[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
  return std::string(a) + ":" + std::to_string(ntohs(from.sin_port));
}

// The server's NetBIOS datagram service: records every datagram on
// 198.51.100.2:138 ("address:port hex"), and answers one whose id asks for
// it with a datagram to the firewall's port 138 addressed by name to
// WORKSTATION1, as a server answers a name it has heard of.
int server_service(const std::string& file) {
  const int s = bound_socket(LAB_SRV, kNetbios);
  if (s < 0) return 1;
  for (;;) {
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    append_line(file, peer_text(from), buf, static_cast<size_t>(n));
    if (n > 4 && buf[2] == (kAnswerMe >> 8) && buf[3] == (kAnswerMe & 0xFF)) {
      nbds_shape answer;
      answer.type = 0x10;
      answer.src_addr = LAB_SRV;
      answer.source = "SERVER";
      answer.destination = "WORKSTATION1";
      answer.destination_suffix = 0x00;
      answer.data = nbds_shape::nbds_host_announcement("SERVER");
      const bytes b = nbds_build(answer);
      const sockaddr_in fw = lab_endpoint(LAB_FW_SRV, kNetbios);
      sendto(s, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&fw), sizeof fw);
    }
  }
}

// The client as WORKSTATION1 on 192.0.2.2:138: announces itself (asking
// the server for an answer) every half second until a datagram comes back,
// which it records; at most 60 times.
int client_workstation(const std::string& file) {
  const int s = bound_socket(LAB_CLI, kNetbios);
  if (s < 0) return 1;
  nbds_shape hello;
  hello.id = kAnswerMe;
  const bytes b = nbds_build(hello);
  const sockaddr_in to = lab_endpoint(LAB_SRV, kNetbios);
  for (int i = 0; i < 60; i++) {
    sendto(s, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (!lab_readable(s, 500)) continue;
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    append_line(file, peer_text(from), buf, static_cast<size_t>(n));
    return 0;
  }
  return 2;
}

struct datagram {
  std::string peer;
  bytes payload;
};

std::vector<datagram> read_datagrams(const std::string& file) {
  std::vector<datagram> out;
  for (const auto& line : lab_read_lines(file)) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    out.push_back({line.substr(0, sp), from_hex(line.substr(sp + 1))});
  }
  return out;
}

uint16_t id_of(const bytes& b) { return b.size() >= 4 ? static_cast<uint16_t>((b[2] << 8) | b[3]) : 0; }

int port_of(const std::string& peer) { return std::stoi(peer.substr(peer.find(':') + 1)); }

class FesslidE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = tavrin_lab_unavailable();
    if (why.empty() && access("/usr/sbin/nmbd", X_OK) != 0)
      why = "Samba's nmbd is not installed (tools/install-deps)";
    if (why.empty() && access("/usr/bin/tshark", X_OK) != 0)
      why = "tshark is not installed (tools/install-deps)";
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // The lab with these settings and fessli.cf, sarnex allowing the
  // services, the server's datagram service, and fesslid listening.
  void bring_up(const std::string& config, const std::string& mailslots, const strings& allowed,
                bool capture = false) {
    lab = std::make_unique<TavrinLab>(config, "", capture);
    ASSERT_TRUE(lab->ok());
    add_client_hosts(80);
    lab->env().write_config(mailslots, "fessli.cf");
    lab->allow(allowed);
    const std::string file = server_file();
    ASSERT_TRUE(lab->topology().start(lab_side::srv, server, [file] { return server_service(file); }));
    ASSERT_TRUE(lab->start_sarnex());
    // fesslid places datagrams by name only once its own host name resolves,
    // and names resolve through the machine's /etc/hosts, which a test must
    // not edit: it runs under a name that file always has.
    ASSERT_TRUE(lab->start_proxy(MORVA_FESSLID, fesslid, "localhost"))
        << "first status " << lab->first_status();
    ASSERT_NE(lab->wait_log("122 Daemon listening on port(s): 138/udp", 30s, "fesslid"), "") << dump();
    ASSERT_TRUE(lab_wait_until(
        [&] { return lab->topology().admin().command("filters").find("raw=") != std::string::npos; }, 10s))
        << dump();
  }

  std::string server_file() const { return lab->env().root() + "/server.datagrams"; }
  std::vector<datagram> at_server() const { return read_datagrams(server_file()); }
  // The datagrams the server got with this id.
  std::vector<datagram> at_server(uint16_t id) const {
    std::vector<datagram> out;
    for (auto& d : at_server())
      if (id_of(d.payload) == id) out.push_back(d);
    return out;
  }

  // One datagram from a client address and port to the server's port 138.
  void send(const bytes& payload, const std::string& from, int source_port = kNetbios) {
    const int st = lab->topology().run(lab_side::cli, [&] {
      const int s = bound_socket(from, source_port);
      const sockaddr_in to = lab_endpoint(LAB_SRV, kNetbios);
      return s >= 0 && sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                              sizeof to) == static_cast<ssize_t>(payload.size())
                 ? 0
                 : 1;
    });
    ASSERT_EQ(st, 0);
  }

  // More client hosts on the client's device.  A conversation is keyed by
  // both hosts (NetBIOS uses port 138 at both ends), and one its datagram
  // closed takes later datagrams between the two hosts until the next tick
  // reaps it: cases that close theirs each come from a host of their own.
  static std::string client_host(int i) { return "192.0.2." + std::to_string(10 + i); }
  void add_client_hosts(int count) {
    for (int i = 0; i < count; i++)
      ASSERT_EQ(lab_run({"ip", "-n", lab->topology().ns(lab_side::cli), "addr", "add", client_host(i) + "/24",
                         "dev", "c0"},
                        true),
                0);
  }

  // The mailslot list is read at the first tick: until then every mailslot
  // datagram is refused (and its conversation closed).  Sends an admitted
  // one from client hosts 40 on until the server has it.
  bool wait_list_loaded(uint16_t id) {
    nbds_shape probe;
    probe.id = id;
    probe.source = "PROBE";
    int host = 40;
    return lab_wait_until(
        [&] {
          if (host < 80) send(nbds_build(probe), client_host(host++));
          return lab_wait_until([&] { return !at_server(id).empty(); }, 1s);
        },
        40s);
  }

  std::string dump() const {
    std::string out;
    for (const auto& l : lab->log("fesslid")) out += "fesslid: " + l + "\n";
    for (const auto& l : lab->log("sarnex")) out += "sarnex: " + l + "\n";
    return out;
  }

  std::unique_ptr<TavrinLab> lab;
  lab_process fesslid, server, client, nmbd;
};

TEST_F(FesslidE2E, MailslotsAdmittedRewrittenAndRefused) {
  bring_up("", "\\MAILSLOT\\BROWSE 0\n\\MAILSLOT\\LANMAN 1\n\\MAILSLOT\\LANMAN\\ 0\n", {"fessli"});

  // Bad datagrams first, each from a host of its own: none may arrive.
  nbds_shape bad_shape;
  bad_shape.source = "BAD";
  const bytes good = nbds_build(bad_shape);
  struct {
    const char* what;
    bytes payload;
  } bad[] = {
      {"13 bytes", bytes(good.begin(), good.begin() + 13)},
      {"source name cut", bytes(good.begin(), good.begin() + 30)},
      {"source not an encoding",
       [&] {
         bytes b = good;
         b[20] = 'z';
         return b;
       }()},
      {"destination label past the end",
       [&] {
         bytes b = good;
         b[14 + 34] = 60;
         return b;
       }()},
      {"SMB word count past the end",
       [&] {
         bytes b = good;
         b[14 + 68 + 32] = 0xFF;
         return b;
       }()},
      {"no SMB transaction",
       [&] {
         bytes b = good;
         b[14 + 68 + 4] = 0x72;
         return b;
       }()},
  };
  int host = 0;
  for (auto& c : bad) {
    c.payload[2] = 0xBA;  // id 0xBAxx: never at the server
    send(c.payload, client_host(host++));
  }

  ASSERT_TRUE(wait_list_loaded(0x1001)) << dump();
  const std::vector<datagram> first = at_server(0x1001);
  const int fw_port = port_of(first[0].peer);
  EXPECT_EQ(first[0].peer.substr(0, first[0].peer.find(':')), LAB_FW_SRV);
  EXPECT_GE(fw_port, 11001) << "an unnumbered port";
  EXPECT_LE(fw_port, 12000);
  const bytes& nb = first[0].payload;
  ASSERT_GT(nb.size(), 10u);
  EXPECT_EQ(bytes(nb.begin() + 4, nb.begin() + 8), (bytes{198, 51, 100, 1})) << "the firewall's address";
  EXPECT_EQ((nb[8] << 8) | nb[9], fw_port) << "the port it was sent from";
  nbds_shape probe;
  probe.id = 0x1001;
  probe.source = "PROBE";
  const bytes sent = nbds_build(probe);
  EXPECT_EQ(bytes(nb.begin() + 10, nb.end()), bytes(sent.begin() + 10, sent.end())) << "the rest unchanged";

  struct {
    const char* mailslot;
    const char* notice;  // null: admitted
  } cases[] = {
      {"\\mailslot\\browse\\sub", nullptr},
      {"\\MailSlot\\LanMan", nullptr},
      {"\\MAILSLOT\\LANMAN\\X", nullptr},  // the prefix entry admits where the exact one does not
      {"\\MAILSLOT\\LANMANX", "\\\\MAILSLOT\\\\LANMANX"},
      {"\\MAILSLOT\\NET\\NETLOGON", "\\\\MAILSLOT\\\\NET\\\\NETLOGON"},
      {"\\MAILSLOT\\X\n121 forged\x7f", "\\\\MAILSLOT\\\\X\\n121 forged\\177"},
  };
  uint16_t id = 0x2000;
  for (const auto& c : cases) {
    nbds_shape shape;
    shape.id = ++id;
    shape.source = "CASE" + std::to_string(id & 0xFF);
    shape.mailslot = c.mailslot;
    send(nbds_build(shape), client_host(20 + (id & 0xFF)));
    if (!c.notice) {
      EXPECT_TRUE(lab_wait_until([&] { return !at_server(id).empty(); }, 20s)) << c.mailslot << "\n"
                                                                               << dump();
    } else {
      const std::string line =
          std::string("238 fesslid Notice: denied packet associated with mail slot ") + c.notice;
      EXPECT_NE(lab->wait_log(line, 20s, "fesslid"), "") << dump();
    }
  }
  for (const auto& c : cases)
    if (c.notice) {
      EXPECT_TRUE(at_server(static_cast<uint16_t>(0x2001 + (&c - cases))).empty()) << c.mailslot;
    }

  // The server answers the firewall by name and reaches WORKSTATION1.
  const std::string answers = lab->env().root() + "/client.datagrams";
  ASSERT_TRUE(
      lab->topology().start(lab_side::cli, client, [answers] { return client_workstation(answers); }));
  const int answered = client.wait(40s);
  EXPECT_TRUE(answered != -1 && WIFEXITED(answered) && WEXITSTATUS(answered) == 0) << dump();
  const std::vector<datagram> got = read_datagrams(answers);
  ASSERT_EQ(got.size(), 1u) << dump();
  EXPECT_EQ(got[0].peer, std::string(LAB_SRV) + ":138");
  EXPECT_EQ(bytes(got[0].payload.begin() + 14, got[0].payload.begin() + 48),
            netbios_encoded_name("SERVER", 0));

  for (const auto& d : at_server()) EXPECT_NE(id_of(d.payload) >> 8, 0xBA) << "a bad datagram went through";
  EXPECT_TRUE(fesslid.running());
  EXPECT_TRUE(lab->topology().admin().faults().empty());
}

TEST_F(FesslidE2E, SambaAnnouncementGoesThroughAndTsharkDissectsIt) {
  bring_up("", "\\MAILSLOT\\BROWSE 0\n", {"fessli"}, true);
  ASSERT_TRUE(wait_list_loaded(0x1002)) << dump();

  // nmbd as WORKSTATION1 of LABGROUP announces itself to the server at
  // start-up ("remote announce").
  const std::string dir = lab->env().root() + "/samba";
  for (const char* sub : {"", "/lock", "/state", "/cache", "/private", "/pid", "/log"})
    ASSERT_EQ(lab_run({"mkdir", "-p", dir + sub}, true), 0);
  std::ofstream(dir + "/smb.conf") << "[global]\n"
                                      "workgroup = LABGROUP\n"
                                      "netbios name = WORKSTATION1\n"
                                      "interfaces = 192.0.2.2/24\n"
                                      "bind interfaces only = yes\n"
                                      "remote announce = 198.51.100.2/LABGROUP\n"
                                      "local master = no\n"
                                      "domain master = no\n"
                                      "preferred master = no\n"
                                   << "lock directory = " << dir << "/lock\n"
                                   << "state directory = " << dir << "/state\n"
                                   << "cache directory = " << dir << "/cache\n"
                                   << "private dir = " << dir << "/private\n"
                                   << "pid directory = " << dir << "/pid\n"
                                   << "log file = " << dir << "/log/nmbd.log\n";
  ASSERT_TRUE(nmbd.start("/usr/sbin/nmbd", {"-F", "--no-process-group", "-s", dir + "/smb.conf"},
                         lab->env().environment(), false, lab->topology().enter(lab_side::cli)));
  const bytes workstation = netbios_encoded_name("WORKSTATION1", 0x00);
  auto from_nmbd = [&] {
    std::vector<datagram> out;
    for (auto& d : at_server())
      if (d.payload.size() > 48 && bytes(d.payload.begin() + 14, d.payload.begin() + 48) == workstation)
        out.push_back(d);
    return out;
  };
  ASSERT_TRUE(lab_wait_until([&] { return !from_nmbd().empty(); }, 30s)) << dump();
  const datagram d = from_nmbd().front();
  EXPECT_EQ(d.peer.substr(0, d.peer.find(':')), LAB_FW_SRV);
  EXPECT_EQ(bytes(d.payload.begin() + 4, d.payload.begin() + 8), (bytes{198, 51, 100, 1}));
  EXPECT_EQ((d.payload[8] << 8) | d.payload[9], port_of(d.peer));

  // tshark's reading of what went out towards the server.
  const std::string pcap = lab->topology().dir() + "/capture/s0.pcap";
  const std::vector<std::string> fields = {
      "tshark", "-n",
      "-r",     pcap,
      "-o",     "udp.check_checksum:TRUE",
      "-Y",     "browser.command == 0x01 && nbdgm.source_name contains \"WORKSTATION1\"",
      "-T",     "fields",
      "-E",     "separator=|",
      "-e",     "ip.src",
      "-e",     "udp.srcport",
      "-e",     "nbdgm.src.ip",
      "-e",     "nbdgm.src.port",
      "-e",     "smb.trans_name",
      "-e",     "browser.server",
      "-e",     "udp.checksum.status"};
  std::string seen;
  ASSERT_TRUE(lab_wait_until(
      [&] {
        seen = lab_output(fields);
        return !seen.empty();
      },
      20s))
      << "tshark found no host announcement in " << pcap;
  const std::string first = seen.substr(0, seen.find('\n'));
  EXPECT_EQ(first, "198.51.100.1|" + std::to_string(port_of(d.peer)) + "|198.51.100.1|" +
                       std::to_string(port_of(d.peer)) + "|\\MAILSLOT\\BROWSE|WORKSTATION1|1");
  int status = -1;
  EXPECT_EQ(lab_output({"tshark", "-n", "-r", pcap, "-o", "udp.check_checksum:TRUE", "-Y",
                        "nbdgm && (_ws.malformed || _ws.expert.severity >= error)"},
                       &status),
            "")
      << "every forwarded NetBIOS datagram dissects without an error";
  EXPECT_EQ(status, 0) << "tshark took the filter";
  EXPECT_TRUE(lab->topology().admin().faults().empty());
}

TEST_F(FesslidE2E, RefusalsFollowTheDenyAction) {
  struct {
    const char* config;
    udp_outcome outcome;
    bool icmp;
  } cases[] = {
      {"", udp_outcome::timed_out, false},
      {"fesslid.deny_action=Port_Unreachable\n", udp_outcome::port_unreachable, true},
  };
  for (const auto& c : cases) {
    bring_up(c.config, "\\MAILSLOT\\BROWSE 0\n", {"53/udp"});
    if (HasFatalFailure()) return;
    nbds_shape shape;
    const bytes b = nbds_build(shape);
    EXPECT_EQ(lab->ask(LAB_SRV, kNetbios, std::string(b.begin(), b.end()), 3000, 40300), c.outcome) << dump();
    EXPECT_NE(lab->wait_log("(Not authorized)", 20s, "fesslid"), "") << dump();
    EXPECT_EQ(
        lab->log_with("232 Sending ICMP port unreachable for packet (UDP: 192.0.2.2/40300->198.51.100.2/138)",
                      "fesslid")
            .size(),
        c.icmp ? 1u : 0u)
        << dump();
    EXPECT_TRUE(at_server().empty());
    fesslid.stop(SIGKILL);
    server.stop(SIGKILL);
    lab.reset();
  }
}

// fesslid's authorization-thread limit is "fesslid.csvr.max_conns" as
// written, and "fesslid.time_wait_thread" is no key of its own.  A negative
// limit lets no worker start: every new conversation is closed with the 301
// line before any question to sarnex, and nothing of it stays.  A limit of
// 0 lets one worker run.
TEST_F(FesslidE2E, ThreadLimitAsWritten) {
  struct {
    int limit;
    bool passes;
  } cases[] = {{-1, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    const std::string limit = std::to_string(c.limit);
    bring_up(
        "fesslid.csvr.max_conns=" + limit + "\nfesslid.time_wait_thread=250\nfesslid.mailslot_filter=0\n", "",
        {"fessli"});
    if (HasFatalFailure()) return;
    EXPECT_EQ(lab->log_with("thread limit", "fesslid"), strings{"120 connections thread limit = " + limit})
        << dump();
    EXPECT_TRUE(lab->log_with("time_wait_thread", "fesslid").empty()) << dump();

    const std::string refused =
        "301 Internal warning: create_connection could not queue packet on authorization queue - exceed "
        "thread limit " +
        limit;
    nbds_shape shape;
    shape.id = 0x3001;
    send(nbds_build(shape), client_host(0));
    if (c.passes) {
      EXPECT_TRUE(lab_wait_until([&] { return !at_server(0x3001).empty(); }, 20s)) << dump();
      EXPECT_EQ(lab->sarnex_connections().size(), 1u);
    } else {
      // The line is logged as the conversation is closed, before anything
      // of it could reach sarnex or the server.
      EXPECT_NE(lab->wait_log(refused, 20s, "fesslid"), "") << dump();
      shape.id = 0x3002;
      send(nbds_build(shape), client_host(1));
      EXPECT_TRUE(lab_wait_until([&] { return lab->log_with(refused, "fesslid").size() == 2; }, 20s))
          << dump();
      EXPECT_TRUE(at_server().empty());
      EXPECT_TRUE(lab->sarnex_connections().empty()) << "no question reached sarnex";
      EXPECT_TRUE(lab->log_with("121 Statistics:", "fesslid").empty()) << dump();
    }
    EXPECT_TRUE(fesslid.running());
    fesslid.stop(SIGKILL);
    server.stop(SIGKILL);
    lab.reset();
  }
}

TEST_F(FesslidE2E, DisabledInConfigEndsTheDaemon) {
  bring_up("", "\\MAILSLOT\\BROWSE 0\n", {"fessli"});
  lab->rewrite("config.cf", "statsd=false\nfesslid=false\n");
  // Each "R" makes sarnex send RECONFIG; config.cf is tested at most every
  // 9 seconds.
  int status = -1;
  for (int i = 0; i < 40 && status == -1; i++) {
    lab->sarnex_ask("R\n");
    status = fesslid.wait(1s);
  }
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << dump();
  EXPECT_EQ(lab->log_with("118 daemon exiting -- fesslid has been disabled", "fesslid").size(), 1u) << dump();
}

}  // namespace
