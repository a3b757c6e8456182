// olvast end to end on the lab's topology, with the real sarnex, curl and
// python3's http.server: an allowed connection is authorized on its first
// SYN and handed to the kernel-module stand-in as a FastPath rule, which
// then carries the whole transfer itself; a refused SYN is answered with a
// reset the client's kernel takes (ECONNREFUSED, and the acknowledgement
// checked in the capture); a rule the module refuses with EACCES is tried
// again on the client's next SYN without a word in the log; malformed SYNs
// are dropped with their texts; a thousand short connections in parallel
// each get their decision; sarnex lists a live connection and ends it; a
// session the module removes is reset at both ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "policy/kmod.h"
#include "tests/lab/tavrin_lab.h"
#include "tests/support/ipgen.h"

namespace {

using strings = std::vector<std::string>;

constexpr int kWeb = 8005;      // allowed
constexpr int kRefused = 8006;  // listened on, refused by the rules
constexpr int kHeld = 8007;     // allowed; a server that keeps the connection
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kTshark = "/usr/bin/tshark";

size_t count_with(const strings& lines, const std::string& fragment) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(fragment) != std::string::npos;
  }));
}

// Bytes from the hex text of a stand-in event.
std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string field(const std::string& event, const std::string& name) {
  const size_t at = event.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2;
  return event.substr(from, event.find(' ', from) - from);
}

// A server on the server's address: each connection gets "ok" and is
// closed; on the held port it is kept open until the peer goes.
int short_server(int port, bool hold) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in me = lab_endpoint(LAB_SRV, port);
  if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0 || listen(s, 4096) != 0)
    return 1;
  for (;;) {
    const int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    if (write(c, "ok", 2) != 2 || !hold) {
      close(c);
      continue;
    }
    char b[64];
    while (read(c, b, sizeof b) > 0) {
    }
    close(c);
  }
}

// What a TCP connect from the client ends in: 0 connected and "ok" read,
// else the errno (ETIMEDOUT when nothing came within wait_ms).
int connect_outcome(const std::string& address, int port, int wait_ms) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in to = lab_endpoint(address, port);
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    const int e = errno == EINPROGRESS ? ETIMEDOUT : errno;
    close(s);
    return e;
  }
  char b[2];
  const ssize_t n = recv(s, b, 2, MSG_WAITALL);
  close(s);
  return n == 2 && memcmp(b, "ok", 2) == 0 ? 0 : EPROTO;
}

class OlvastE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = tavrin_lab_unavailable();
    if (why.empty() && (access(kPython, X_OK) != 0 || access(kCurl, X_OK) != 0))
      why = "python3 or curl is not installed (tools/install-deps)";
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void bring_up(const std::string& config, const std::string& services, const strings& allowed,
                bool capture = false) {
    lab = std::make_unique<TavrinLab>(config, services, capture);
    ASSERT_TRUE(lab->ok());
    lab->allow(allowed);
    ASSERT_TRUE(lab->start_sarnex());
    ASSERT_TRUE(lab->start_olvast()) << "first status " << lab->first_status();
    ASSERT_NE(lab->wait_log("122 Daemon listening on port(s): ", 30s, "olvast"), "") << dump();
    ASSERT_TRUE(lab_wait_until(
        [&] { return lab->topology().admin().command("filters").find("selector=5") != std::string::npos; },
        10s))
        << dump();
  }
  // A server in the server's namespace, up once it accepts.
  void start_server(lab_process& proc, int port, bool hold) {
    ASSERT_TRUE(
        lab->topology().start(lab_side::srv, proc, [port, hold] { return short_server(port, hold); }));
    wait_listening(port);
  }
  void wait_listening(int port) {
    ASSERT_TRUE(lab_wait_until(
        [&] {
          return lab->topology().run(
                     lab_side::srv, [port] { return connect_outcome(LAB_SRV, port, 500) == 0 ? 0 : 1; }) == 0;
        },
        15s));
  }
  // python3's http.server on the server's port kWeb serving dir.
  void start_http(const std::string& dir) {
    ASSERT_TRUE(http.start(kPython,
                           {"-m", "http.server", std::to_string(kWeb), "--bind", LAB_SRV, "--directory", dir},
                           lab->env().environment(), false, lab->topology().enter(lab_side::srv)));
    ASSERT_TRUE(lab_wait_until(
        [&] {
          return lab->topology().run(lab_side::srv, [] {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in to = lab_endpoint(LAB_SRV, kWeb);
            const int r = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            close(s);
            return r == 0 ? 0 : 1;
          }) == 0;
        },
        15s));
  }
  // curl from the client: its exit status; the body into out.
  int curl(const std::string& url, const std::string& out) {
    int status = -1;
    lab_output({"ip", "netns", "exec", lab->topology().ns(lab_side::cli), kCurl, "-s", "-S", "--max-time",
                "60", "-o", out, url},
               &status);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The FastPath requests the stand-in answered, in order.
  strings fastpath_requests() {
    strings out;
    for (const auto& e : lab->topology().admin().events("ioctl"))
      if (e.find("code=0x4088567d") != std::string::npos) out.push_back(e);
    return out;
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : lab->log("olvast")) out += "olvast: " + l + "\n";
    for (const auto& l : lab->log("sarnex")) out += "sarnex: " + l + "\n";
    return out;
  }
  strings olvast_trace() const { return lab_read_lines(lab->env().log_dir() + "/olvast.log"); }

  std::unique_ptr<TavrinLab> lab;
  lab_process http;
};

TEST_F(OlvastE2E, CurlFetchesAFileThroughTheFastPath) {
  // A single port, taken although the sibling TCP proxy is on: warned.
  bring_up("olvast.handle_single_ports=true\nolvast.tracefiles=true\n", "8005/tcp ANY - web\n", {"8005/tcp"});
  EXPECT_NE(lab->wait_log("343 olvast Warning: olvast.handle_single_ports is set, AND tcp-qel is enabled.",
                          5s, "olvast"),
            "");
  const std::string dir = lab->env().root() + "/www";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string body(3 << 20, '\0');
  std::mt19937 random(31);
  for (char& c : body) c = static_cast<char>(random());
  {
    std::ofstream f(dir + "/big.bin", std::ios::binary);
    f.write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  start_http(dir);
  lab->topology().admin().clear();
  const long translated_before = lab->topology().admin().counter("fastpath_translated");
  const long diverted_before = lab->topology().admin().counter("diverted");

  const std::string out = lab->env().root() + "/got.bin";
  ASSERT_EQ(curl("http://198.51.100.2:8005/big.bin", out), 0) << dump();
  std::ifstream got(out, std::ios::binary);
  const std::string fetched((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  EXPECT_EQ(fetched.size(), body.size());
  EXPECT_TRUE(fetched == body) << "the file came whole";

  // The rule: 136 bytes with the connection's addresses and flags 0x67.
  const strings rules = fastpath_requests();
  ASSERT_EQ(rules.size(), 1u) << dump();
  EXPECT_EQ(field(rules[0], "size"), "136");
  EXPECT_EQ(field(rules[0], "result"), "0");
  const std::vector<uint8_t> r = unhex(field(rules[0], "record"));
  ASSERT_EQ(r.size(), 136u);
  const auto addr_at = [&](size_t at) {
    return ipgen_text(static_cast<uint32_t>(r[at] | r[at + 1] << 8 | r[at + 2] << 16 | r[at + 3] << 24));
  };
  const auto port_at = [&](size_t at) { return r[at] << 8 | r[at + 1]; };
  EXPECT_EQ(addr_at(0), LAB_FW_CLI);
  EXPECT_EQ(addr_at(36), LAB_CLI);
  EXPECT_EQ(addr_at(40), LAB_SRV);
  EXPECT_EQ(addr_at(44), LAB_FW_SRV);
  EXPECT_EQ(addr_at(48), LAB_SRV);
  EXPECT_EQ(port_at(52), 0) << "the client's port is not given";
  EXPECT_EQ(port_at(54), kWeb);
  EXPECT_EQ(port_at(58), kWeb);
  EXPECT_EQ(r[62] | r[63] << 8, 0x67);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[68])), "8005/tcp");

  // Counted on both sides: the proxy saw one SYN, the stand-in carried
  // the rest.
  EXPECT_EQ(lab->topology().admin().counter("diverted") - diverted_before, 1);
  // The wires' MTU is 65535: a segment carries up to 64 KB.
  EXPECT_GE(lab->topology().admin().counter("fastpath_translated") - translated_before,
            static_cast<long>(body.size() / 65536));
  EXPECT_EQ(count_with(olvast_trace(), "Validated packet"), 1u);
  EXPECT_TRUE(lab->topology().admin().faults().empty());
  EXPECT_TRUE(lab->log_with("401 ", "olvast").empty()) << dump();
}

TEST_F(OlvastE2E, RefusedSynIsResetWithTheRightAcknowledgement) {
  bring_up("", "8000-8010/tcp ANY - web\n", {"8005/tcp"}, true);
  // The client's kernel takes the reset at once.
  EXPECT_EQ(lab->topology().run(lab_side::cli, [] { return connect_outcome(LAB_SRV, kRefused, 20000); }),
            ECONNREFUSED)
      << dump();
  EXPECT_NE(lab->wait_log("239 Sending TCP Reset for packet (TCP: 192.0.2.2/", 5s, "olvast"), "") << dump();
  EXPECT_NE(lab->wait_log("dst=198.51.100.2/8006", 5s, "olvast"), "") << "the refusal's statistics line";

  // A crafted SYN carrying five bytes: the reset acknowledges them too.
  // Then SYNs the check drops, each with its text.
  struct crafted {
    uint16_t sport;
    std::vector<uint8_t> options;
    std::vector<uint8_t> payload;
  };
  const crafted syns[] = {{41000, {2, 4, 5, 0xB4}, {'h', 'e', 'l', 'l', 'o'}},
                          {41001, {2, 5, 5, 0xB4, 0}, {}},
                          {41002, {30, 4, 0, 0}, {}}};
  for (const crafted& c : syns) {
    const int sent = lab->topology().run(lab_side::cli, [&c] {
      ipgen_tcp shape;
      shape.sport = c.sport;
      shape.dport = kRefused;
      shape.seq = 1000;
      shape.options = c.options;
      shape.payload = c.payload;
      const std::vector<uint8_t> d = ipgen_build_tcp(shape);
      const int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
      const sockaddr_in to = lab_endpoint(LAB_SRV, 0);
      return sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                     static_cast<ssize_t>(d.size())
                 ? 0
                 : 1;
    });
    ASSERT_EQ(sent, 0);
  }
  EXPECT_NE(lab->wait_log("Bad option length (option 2, length 5 != 4) in TCP packet", 10s, "olvast"), "")
      << dump();
  EXPECT_NE(lab->wait_log("Bad option (30) in TCP packet", 10s, "olvast"), "") << dump();

  // The capture on the client's side: resets from the refused port, their
  // acknowledgement numbers and checksums as tshark reads them.
  if (access(kTshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string pcap = lab->topology().dir() + "/capture/c0.pcap";
  std::string fields;
  ASSERT_TRUE(lab_wait_until(
      [&] {
        fields = lab_output({kTshark,
                             "-r",
                             pcap,
                             "-o",
                             "tcp.check_checksum:TRUE",
                             "-o",
                             "tcp.relative_sequence_numbers:FALSE",
                             "-Y",
                             "tcp.flags.reset == 1 && tcp.srcport == 8006",
                             "-T",
                             "fields",
                             "-e",
                             "tcp.dstport",
                             "-e",
                             "tcp.ack",
                             "-e",
                             "tcp.flags",
                             "-e",
                             "tcp.checksum.status",
                             "-e",
                             "ip.ttl"});
        return fields.find("41000\t") != std::string::npos;
      },
      15s))
      << fields;
  std::istringstream lines(fields);
  for (std::string l; std::getline(lines, l);) {
    std::istringstream w(l);
    std::string port, ack, flags, status, ttl;
    w >> port >> ack >> flags >> status >> ttl;
    EXPECT_EQ(flags, "0x0014") << l;
    EXPECT_EQ(status, "1") << "checksum good: " << l;
    EXPECT_EQ(ttl, "32") << l;
    if (port == "41000") {
      EXPECT_EQ(ack, "1006") << "sequence + payload + 1";
    }
  }
}

TEST_F(OlvastE2E, RuleRefusedWithEaccesIsRetriedSilently) {
  bring_up("", "8000-8010/tcp ANY - web\n", {"8005/tcp"});
  lab_process server;
  start_server(server, kWeb, false);
  struct {
    int error;
    const char* logged;  // null: nothing
  } cases[] = {{EACCES, nullptr}, {EINVAL, "401 Internal error: set FastPath rule ioctl fails ("}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    lab->topology().admin().clear();
    lab->topology().admin().script("fastpath-fail " + std::to_string(c.error) + " 1");
    // The first rule is refused and the SYN dropped; the client's kernel
    // sends it again and the second rule is taken.
    EXPECT_EQ(lab->topology().run(lab_side::cli, [] { return connect_outcome(LAB_SRV, kWeb, 20000); }), 0)
        << dump();
    const strings rules = fastpath_requests();
    ASSERT_EQ(rules.size(), 2u) << dump();
    EXPECT_EQ(field(rules[0], "errno"), std::to_string(c.error));
    EXPECT_EQ(field(rules[1], "result"), "0");
    if (c.logged) {
      EXPECT_NE(lab->wait_log(c.logged, 5s, "olvast"), "") << dump();
    } else {
      EXPECT_TRUE(lab->log_with("401 ", "olvast").empty()) << dump();
    }
  }
}

TEST_F(OlvastE2E, ThousandParallelConnectionsEachGetTheirDecision) {
  bring_up("", "8000-8010/tcp ANY - web\n", {"8005/tcp", "8007/tcp"});
  lab_process server, held;
  start_server(server, kWeb, false);
  start_server(held, kHeld, true);
  constexpr int kAllowed = 950, kDenied = 50;
  const int failures = lab->topology().run(lab_side::cli, [] {
    rlimit fds{4096, 4096};
    setrlimit(RLIMIT_NOFILE, &fds);
    struct conn {
      int fd;
      bool allowed;
      bool done;
    };
    std::vector<conn> conns;
    for (int i = 0; i < kAllowed + kDenied; i++) {
      const bool allowed = i % 20 != 0;
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      const sockaddr_in to = lab_endpoint(LAB_SRV, allowed ? kWeb : kRefused);
      if (s < 0 ||
          (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS))
        return 1000;
      conns.push_back({s, allowed, false});
    }
    // Every connection ends: an allowed one with "ok" from the server, a
    // refused one with ECONNREFUSED.  Bounded in turns and in time.
    int bad = 0, left = static_cast<int>(conns.size());
    for (int turn = 0; turn < 6000 && left > 0; turn++) {
      std::vector<pollfd> p;
      std::vector<size_t> which;
      for (size_t i = 0; i < conns.size(); i++)
        if (!conns[i].done) {
          p.push_back({conns[i].fd, POLLIN, 0});
          which.push_back(i);
        }
      if (poll(p.data(), p.size(), 10) <= 0) continue;
      for (size_t k = 0; k < p.size(); k++) {
        if (!p[k].revents) continue;
        conn& c = conns[which[k]];
        char b[2];
        const ssize_t n = recv(c.fd, b, 2, 0);
        if (n < 0 && errno == EAGAIN) continue;
        const int e = n < 0 ? errno : 0;
        const bool right = c.allowed ? n == 2 && memcmp(b, "ok", 2) == 0 : n < 0 && e == ECONNREFUSED;
        if (!right) bad++;
        c.done = true;
        close(c.fd);
        left--;
      }
    }
    return std::min(bad + left, 250);
  });
  EXPECT_EQ(failures, 0) << dump();
  // Each refusal has its statistics line at once.
  EXPECT_TRUE(
      lab_wait_until([&] { return lab->log_with("dst=198.51.100.2/8006", "olvast").size() >= kDenied; }, 30s))
      << lab->log_with("121 Statistics", "olvast").size();

  // A connection whose rule the module keeps refusing (EACCES) stays live
  // until its idle time: sarnex lists it, and "S id" ends it.
  lab->topology().admin().script("fastpath-fail 13 always");
  lab_process pending;
  ASSERT_TRUE(lab->topology().start(lab_side::cli, pending, [] {
    connect_outcome(LAB_SRV, kHeld, 60000);
    return 0;
  }));
  uint32_t id = 0;
  ASSERT_TRUE(lab_wait_until(
      [&] {
        QueryClient c(lab->env().config_dir() + "/sarnsock");
        if (!c.send("D\n")) return false;
        for (std::string l; (l = c.line()) != "DEOF\n" && !l.empty();)
          if (l.find("8007/tcp") != std::string::npos) {
            std::istringstream words(l.substr(1));
            std::string service, source, destination;
            words >> service >> source >> destination >> id;
          }
        return id != 0;
      },
      20s))
      << dump();
  EXPECT_EQ(lab->sarnex_ask("S " + std::to_string(id) + "\n"), "SOK\n");
  const std::string killed = lab->wait_log("(Killed by operator)", 30s, "olvast");
  ASSERT_NE(killed, "") << dump();
  EXPECT_NE(killed.find("dst=198.51.100.2/8007"), std::string::npos) << killed;
  // Its SYNs counted as TCP segments: Linux's 40-byte header with its
  // options and no payload, once for each SYN the client sent (it sends
  // it again after a second, then two more, while the rule is refused: a
  // slow machine sees more than one before the kill).
  const size_t sent_at = killed.find(" sent=");
  ASSERT_NE(sent_at, std::string::npos) << killed;
  const long sent = std::stol(killed.substr(sent_at + 6));
  EXPECT_TRUE(sent >= 40 && sent % 40 == 0) << killed;
  pending.stop(SIGKILL);

  // The killed connection was reaped at a tick after every handed-over
  // one: those ended without a statistics line, the refused ones with one
  // each (a SYN the client sent again before its reset came is refused
  // afresh), and no rule refusal was logged.
  const strings stats = lab->log_with("121 Statistics", "olvast");
  EXPECT_EQ(count_with(stats, "dst=198.51.100.2/8005"), 0u);
  EXPECT_GE(count_with(stats, "dst=198.51.100.2/8006"), static_cast<size_t>(kDenied));
  EXPECT_EQ(count_with(stats, "(Not authorized)"), count_with(stats, "dst=198.51.100.2/8006"));
  EXPECT_TRUE(lab->log_with("401 ", "olvast").empty()) << dump();
  EXPECT_TRUE(lab->topology().admin().faults().empty());
}

TEST_F(OlvastE2E, SessionTheModuleRemovesIsResetAtBothEnds) {
  bring_up("", "8000-8010/tcp ANY - web\n", {"8007/tcp"});
  lab_process held;
  start_server(held, kHeld, true);
  lab_process client;
  const std::string result = lab->env().root() + "/client.result";
  ASSERT_TRUE(lab->topology().start(lab_side::cli, client, [result] {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = lab_endpoint(LAB_SRV, kHeld);
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
    char b[2];
    if (recv(s, b, 2, MSG_WAITALL) != 2) return 2;
    // Connected: say so, then wait for the end of the connection.
    if (FILE* f = fopen(result.c_str(), "w")) fclose(f);
    if (!lab_readable(s, 60000)) return 3;
    return recv(s, b, 1, 0) < 0 && errno == ECONNRESET ? 0 : 4;
  }));
  ASSERT_TRUE(lab_wait_until([&] { return access(result.c_str(), F_OK) == 0; }, 20s)) << dump();
  std::string keys = lab->topology().admin().command("keys");
  keys.erase(std::remove(keys.begin(), keys.end(), '\n'), keys.end());
  ASSERT_EQ(keys.size(), 16u) << keys;
  kmod_session_key key{};
  const std::vector<uint8_t> k = unhex(keys);
  memcpy(key.bytes, k.data(), sizeof key.bytes);
  EXPECT_EQ(fastpath_kill_session(&key), 0);
  const int status = client.wait(20s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the client's connection was reset: " << status;
  EXPECT_EQ(lab->topology().admin().counter("fastpath_resets"), 2);
}

}  // namespace

namespace {

// A connection handed to the kernel module ends without a statistics line
// of its own, also when olvast is stopped before the timer reaps it.
TEST_F(OlvastE2E, StoppingRightAfterAHandOverWritesNoLineForIt) {
  bring_up("", "8000-8010/tcp ANY - web\n", {"8005/tcp"});
  lab_process server;
  start_server(server, kWeb, false);
  lab->topology().admin().clear();
  ASSERT_EQ(lab->topology().run(lab_side::cli, [] { return connect_outcome(LAB_SRV, kWeb, 10000); }), 0)
      << dump();
  ASSERT_TRUE(lab_wait_until([&] { return fastpath_requests().size() == 1; }, 10s)) << dump();
  const int status = lab->olvast().stop(SIGTERM, 30s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(lab->log_with("121 Statistics", "olvast").empty()) << dump();
}

}  // namespace
