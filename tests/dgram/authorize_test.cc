// The authorization worker over the in-process engine: allowed calls get
// their server side and their held datagrams in order, refused ones the
// deny action (a correct ICMP message) and their statistics message; the
// rule's limit words; redirection and datagrams for the firewall itself;
// a reconfiguration or a kill during a slow rule check; the registration
// machines.
#include "dgram/authorize.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dgram/deny.h"
#include "dgram/state.h"
#include "runtime/ctl/csvr.h"
#include "runtime/log/morvalog.h"
#include "runtime/stats/stats.h"
#include "tests/support/dgram_packets.h"
#include "tests/support/engine_harness.h"
#include "tests/support/fake_policy.h"
#include "tests/support/log_capture.h"

namespace {

const char* const kClient = "192.0.2.2";
const char* const kServer = "198.51.100.2";
const char* const kFwServerSide = "198.51.100.1";
const char* const kFwClientSide = "192.0.2.1";

std::vector<uint8_t> to_server(uint16_t sport, const std::string& payload, uint16_t dport = 53) {
  return EngineHarness::from(kClient, sport, kServer, dport, payload, 0x0002);
}
std::vector<uint8_t> answer(uint16_t sport, uint16_t dport, const std::string& payload) {
  return EngineHarness::from(kServer, sport, kFwServerSide, dport, payload, 0x0001);
}

engine_setup real(int deny_action = 3) {
  engine_setup s;
  s.real_authorize = true;
  s.deny_action = deny_action;
  return s;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

class Authorize : public ::testing::Test {
 protected:
  explicit Authorize(engine_setup s = real()) : engine(s) {}
  void SetUp() override {
    ASSERT_EQ(listeners_install(listeners.data(), static_cast<int>(listeners.size())), 0);
    engine.take_written();
  }
  // A call whose rule check is being held (a slow sarnex); its connection.
  vconn* held_in_check(uint16_t sport) {
    policy.hold();
    engine.arrive(to_server(sport, "q"));
    if (!policy.wait_held()) return nullptr;
    return engine.find_active(sport);
  }
  // One client datagram through a worker to its end.
  std::vector<written_dgram> ask(uint16_t sport, const std::string& payload = "q") {
    engine.arrive(to_server(sport, payload));
    engine.settle();
    return engine.take_written();
  }
  std::vector<service_entry> listeners = {
      listener_entry(53, 53, 60, "dns"),
      listener_entry(5300, 5300, 60, "dnsr", 0, 65535, inet_addr(kServer), 53),
      listener_entry(5353, 5353, 60, "mdns")};
  FakePolicy policy;
  LogCapture log;
  EngineHarness engine;
};

TEST_F(Authorize, AllowedCallIsCarriedUnderTheFirewallsAddress) {
  const auto out = ask(40000, "query");
  ASSERT_EQ(out.size(), 1u) << log.dump();
  EXPECT_EQ(out[0].src, kFwServerSide);
  EXPECT_EQ(out[0].sport, 10001);
  EXPECT_EQ(out[0].dst, kServer);
  EXPECT_EQ(out[0].dport, 53);
  EXPECT_TRUE(out[0].checksums_ok);
  EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), "query");

  vconn* vc = engine.find_active(40000);
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(vc->vc_state, VC_STATE_CONNECTING);
  EXPECT_STREQ(vc->protocol_id, "53/udp");
  EXPECT_NE(vc->csvr.id, 0u);
  EXPECT_EQ(vc->vc_csvr_state, VC_REG_REGISTERED);
  EXPECT_EQ(vc->vc_stats_state, VC_REG_REGISTERED);
  ASSERT_NE(vc->stats, nullptr);
  EXPECT_EQ(vc->stats->conn_id, vc->csvr.id);
  EXPECT_EQ(vc->stats->rule_id, 7);
  EXPECT_STREQ(stats_get_string(vc->stats, STATS_PROTOCOL), "53/udp");
  EXPECT_EQ(vc->stats->nat_src.sin_addr.s_addr, inet_addr(kFwServerSide));
  EXPECT_EQ(ntohs(vc->stats->nat_src.sin_port), 10001);
  EXPECT_EQ(vc->stats->dest.sin_addr.s_addr, inet_addr(kServer));

  // The server's answer establishes the conversation and reaches the client
  // from where the client sent.
  engine.arrive(answer(53, 10001, "reply"));
  const auto back = engine.take_written();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].src, kServer);
  EXPECT_EQ(back[0].sport, 53);
  EXPECT_EQ(back[0].dst, kClient);
  EXPECT_EQ(back[0].dport, 40000);
  EXPECT_TRUE(back[0].checksums_ok);
  EXPECT_EQ(vc->vc_state, VC_STATE_ESTABLISHED);

  // Closed at the end: the final statistics line, ports back in the ring.
  engine.drain();
  EXPECT_EQ(log.count("121 Statistics: "), 1u) << log.dump();
}

TEST_F(Authorize, DatagramsHeldDuringTheCheckFollowInOrderCountedOnce) {
  policy.hold();
  engine.arrive(to_server(40001, "one"));
  ASSERT_TRUE(policy.wait_held());
  engine.arrive(to_server(40001, "two"));
  engine.arrive(to_server(40001, "three!"));
  EXPECT_TRUE(engine.take_written().empty());
  policy.release();
  engine.settle();
  const auto out = engine.take_written();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), "one");
  EXPECT_EQ(std::string(out[1].payload.begin(), out[1].payload.end()), "two");
  EXPECT_EQ(std::string(out[2].payload.begin(), out[2].payload.end()), "three!");
  vconn* vc = engine.find_active(40001);
  ASSERT_NE(vc, nullptr);
  // UDP lengths: 8 + 3, 8 + 3, 8 + 6, each counted once on either side.
  EXPECT_EQ(vc->stats->sent2, 11u + 11u + 14u);
  EXPECT_EQ(vc->stats->sent1, 11u + 11u + 14u);
}

struct deny_case {
  int action;
  int code;  // -1: nothing sent
  const char* text;
};

class DenyAction : public ::testing::TestWithParam<deny_case> {};

TEST_P(DenyAction, RefusedCallGetsTheConfiguredAnswer) {
  const deny_case c = GetParam();
  FakePolicy policy;
  policy.set_verdict([](const std::string&) { return verdict(-1); });
  LogCapture log;
  EngineHarness engine(real(c.action));
  const service_entry dns = listener_entry(53, 53, 60, "dns");
  ASSERT_EQ(listeners_install(&dns, 1), 0);
  engine.take_written();

  const std::vector<uint8_t> record = to_server(40002, "refused?");
  engine.arrive(record);
  engine.settle();
  const auto out = engine.take_written();
  EXPECT_EQ(engine.active_count(), 0);
  EXPECT_EQ(log.count("121 Statistics: "), 1u);
  EXPECT_TRUE(log.contains("Not authorized")) << log.dump();
  if (c.code < 0) {
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(log.contains("232 "));
    return;
  }
  ASSERT_EQ(out.size(), 1u);
  const std::vector<uint8_t>& ip = out[0].ip;
  const std::vector<uint8_t> original(record.begin() + 44, record.end());
  ASSERT_EQ(ip.size(), 56u);  // 20 + 8 + 20 + 8
  EXPECT_EQ(ip[0], 0x45);
  EXPECT_EQ(be16(&ip[2]), 56);
  EXPECT_EQ(be16(&ip[4]), 0) << "identification";
  EXPECT_EQ(ip[8], 32) << "TTL";
  EXPECT_EQ(ip[9], 1) << "ICMP";
  EXPECT_EQ(out[0].src, kServer) << "from the refused datagram's destination";
  EXPECT_EQ(out[0].dst, kClient);
  EXPECT_TRUE(ipgen_ip_checksum_ok(ip));
  EXPECT_EQ(ip[20], 3);
  EXPECT_EQ(ip[21], c.code);
  EXPECT_EQ(ipgen_sum(ip.data() + 20, 36), 0) << "ICMP checksum over the whole message";
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + 28, ip.begin() + 28))
      << "the refused datagram's IP header and its first 8 bytes";
  EXPECT_EQ(out[0].flags & 0x0200, 0) << "never translated";
  EXPECT_TRUE(log.contains(std::string("232 Sending ICMP ") + c.text +
                           " for packet (UDP: 192.0.2.2/40002->198.51.100.2/53)"))
      << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Actions, DenyAction,
                         ::testing::Values(deny_case{DGRAM_DENY_HOST_UNREACHABLE, 1, "host unreachable"},
                                           deny_case{DGRAM_DENY_PORT_UNREACHABLE, 3, "port unreachable"},
                                           deny_case{DGRAM_DENY_JUST_DROP, -1, ""},
                                           deny_case{DGRAM_DENY_RESET_CONNECTION, -1, ""}));

// The statistics message of each way a call ends refused.
TEST_F(Authorize, RefusalMessages) {
  struct {
    fake_verdict verdict;
    int conn_info_failures;
    const char* message;
  } cases[] = {
      {verdict(-1), 0, "Not authorized"},
      {verdict(2), 0, "Not authorized"},
      {verdict(1), 0, "User authentication not possible"},
      {verdict(-1, {}, 0, "Denied by rule 9"), 0, "Denied by rule 9"},
      {verdict(0, {"noauth"}, -1), 0, "Not authorized"},
      {verdict(0, {"noauth"}), 1, "failed to get call addressing information"},
  };
  uint16_t port = 41000;
  for (const auto& c : cases) {
    policy.set_verdict([&](const std::string&) { return c.verdict; });
    policy.fail_conn_info = c.conn_info_failures;
    log.clear();
    const auto out = ask(port++);
    ASSERT_EQ(out.size(), 1u) << c.message;
    EXPECT_EQ(out[0].ip[9], 1) << "an ICMP answer for " << c.message;
    EXPECT_EQ(engine.active_count(), 0);
    bool found = false;
    for (const auto& t : log.texts())
      if (t.find("121 Statistics: ") == 0 && t.find(std::string("(") + c.message + ")") != std::string::npos)
        found = true;
    EXPECT_TRUE(found) << c.message << "\n" << log.dump();
  }
}

TEST_F(Authorize, LimitWordsSetTheIdleLimitAndNocache) {
  struct {
    const char* word;
    int ticks;  // 6: the listener's 60 seconds
  } cases[] = {
      {"tavrin.timeout.300", 30}, {"tavrin.timeout.1", 1},
      {"tavrin.timeout.15", 2},   {"tavrin.timeout.0", 6},
      {"tavrin.timeout.x5", 6},   {"tavrin.timeout.", 6},
      {"olvast.timeout.300", 6},  {"tavrin.timeout.-40", 6},
      {"tavrin.timeout.5x", 6},   {"tavrin.timeout.99999999999999999999", 214748364},
  };
  static std::vector<std::string> seen;
  dgram_options.hooks.on_rule_keyword = [](vconn*, const char* word) { seen.push_back(word); };
  uint16_t port = 42000;
  for (const auto& c : cases) {
    seen.clear();
    policy.set_verdict([&](const std::string&) { return verdict(0, {"noauth", c.word, ".nocache"}); });
    ask(port);
    vconn* vc = engine.find_active(port++);
    ASSERT_NE(vc, nullptr) << c.word;
    EXPECT_EQ(vc->idle_limit, c.ticks) << c.word;
    EXPECT_TRUE(vc->flags & VC_FLAG_NOCACHE);
    EXPECT_EQ(seen, (std::vector<std::string>{"noauth", c.word, ".nocache"}));
  }
  dgram_options.hooks.on_rule_keyword = nullptr;
}

TEST_F(Authorize, RuleFlagsTosAndANatPortOfTheServicesOwn) {
  policy.extra_flags = TR_CONN_DEBUGTRACE | TR_CONN_LOGLEVEL_LOW;
  policy.tos_control = 0x0010;
  policy.nat_port = htons(53);
  const auto out = ask(43000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sport, 53) << "a NAT port equal to the requested port is kept";
  EXPECT_EQ(out[0].ip[1], 0x10) << "the rule's type of service";
  vconn* vc = engine.find_active(43000);
  ASSERT_NE(vc, nullptr);
  EXPECT_TRUE(vc->flags & VC_FLAG_DEBUG);
  EXPECT_TRUE(vc->flags & VC_FLAG_LOGLEVEL_LOW);
  EXPECT_EQ(policy.traces(), 1);

  policy.extra_flags = 0;
  policy.nat_port = htons(5353);
  const auto other = ask(43001);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].sport, 10001) << "any other NAT port gives way to an unnumbered one";
}

TEST_F(Authorize, DatagramForTheFirewallGoesToTheRedirection) {
  engine.arrive(EngineHarness::from(kClient, 44000, kFwClientSide, 5300, "redirected", 0x0001));
  engine.settle();
  EXPECT_EQ(policy.last_retarget(), "198.51.100.2/53/17");
  const auto out = engine.take_written();
  ASSERT_EQ(out.size(), 1u) << log.dump();
  EXPECT_EQ(out[0].src, kFwServerSide);
  EXPECT_EQ(out[0].dst, kServer);
  EXPECT_EQ(out[0].dport, 53);
  engine.arrive(answer(53, out[0].sport, "answer"));
  const auto back = engine.take_written();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].src, kFwClientSide) << "the client hears from where it sent";
  EXPECT_EQ(back[0].sport, 5300);
  EXPECT_EQ(back[0].dst, kClient);
}

TEST_F(Authorize, DatagramForTheFirewallWithoutRedirectionIsRefusedWithoutAStatisticsLine) {
  EventRecorder events;
  engine.arrive(EngineHarness::from(kClient, 44001, kFwClientSide, 5353, "to me", 0x0001));
  engine.settle();
  EXPECT_EQ(events.texts(),
            std::vector<std::string>{"packet addressed to firewall and no redirection found"});
  EXPECT_EQ(policy.verify_calls(), 0);
  EXPECT_EQ(engine.active_count(), 0);
  engine.drain();
  EXPECT_EQ(log.count("121 Statistics: "), 0u) << log.dump();
  const auto out = engine.take_written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ip[9], 1) << "answered with the deny action all the same";
}

TEST_F(Authorize, KillDuringTheCheckClosesTheConnection) {
  vconn* vc = held_in_check(45000);
  ASSERT_NE(vc, nullptr);
  ASSERT_NE(vc->csvr.id, 0u) << "registered before the check";
  EXPECT_EQ(csvr_kill(vc->csvr.id), 1);
  policy.release();
  engine.settle();
  EXPECT_TRUE(engine.take_written().empty());
  EXPECT_EQ(engine.active_count(), 0);
  EXPECT_TRUE(log.contains("Killed by operator")) << log.dump();
}

// A conversation that ended while its rule check was slow (sarnex down or
// restarting) gets nothing sent: neither its held datagrams nor a deny
// answer, however the check comes out.
TEST_F(Authorize, NothingGoesOutForAConversationThatEndedDuringTheCheck) {
  struct {
    const char* what;
    bool allowed;
    bool killed;  // else idle past its limit (6 ticks), before the timer's scan saw it
  } const cases[] = {
      {"allowed after its idle limit", true, false},
      {"refused after its idle limit", false, false},
      {"refused after a kill", false, true},
  };
  uint16_t port = 45100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    policy.set_verdict([&](const std::string&) { return c.allowed ? verdict(0, {"noauth"}) : verdict(-1); });
    policy.hold();
    engine.arrive(to_server(port, "q"));
    ASSERT_TRUE(policy.wait_held());
    engine.arrive(to_server(port, "q again"));
    vconn* vc = engine.find_active(port);
    ASSERT_NE(vc, nullptr);
    if (c.killed)
      EXPECT_EQ(csvr_kill(vc->csvr.id), 1);
    else
      dgram_global_tick += 7;
    policy.release();
    engine.settle();
    EXPECT_TRUE(engine.take_written().empty()) << log.dump();
    engine.tick(dgram_global_tick);
    EXPECT_EQ(engine.active_count(), 0);
    port++;
  }
}

// The refusal is written while the worker holds the connection in its rule
// check, so that no kill or time-out can end the conversation between the
// worker's last look at it and the send.
vconn* refused_watched = nullptr;
int refused_locked_at_write = -1;
ssize_t (*refused_write)(int, const void*, size_t) = nullptr;
ssize_t watching_write(int fd, const void* buf, size_t size) {
  if (refused_watched) refused_locked_at_write = refused_watched->lock.held;
  return refused_write(fd, buf, size);
}

TEST_F(Authorize, TheRefusalIsSentWhileTheConnectionIsHeldInItsCheck) {
  policy.set_verdict([](const std::string&) { return verdict(-1); });
  vconn* vc = held_in_check(45200);
  ASSERT_NE(vc, nullptr);
  refused_watched = vc;
  refused_write = dgram_seam.driver.write;
  driver_ops watching = dgram_seam.driver;
  watching.write = watching_write;
  {
    SeamScope seams(seams_with(&dgram_seams::driver, watching));
    policy.release();
    engine.settle();
  }
  refused_watched = nullptr;
  const auto out = engine.take_written();
  ASSERT_EQ(out.size(), 1u) << log.dump();
  EXPECT_EQ(out[0].ip[9], 1) << "the ICMP answer";
  EXPECT_EQ(refused_locked_at_write, 1);
}

// The timer closes a connection (a kill, then the reap) while the worker's
// rule check has its statistics record: the record is the worker's until
// the check ends, so the statistics line, with the kill's message, is
// written then, once.
TEST_F(Authorize, AConnectionClosedDuringTheCheckIsEndedByTheWorker) {
  vconn* vc = held_in_check(45001);
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(csvr_kill(vc->csvr.id), 1);
  vconn_reap();
  EXPECT_EQ(engine.active_count(), 0) << "closed at once";
  EXPECT_EQ(log.count("121 Statistics: "), 0u) << "the record is still the worker's";
  policy.release();
  engine.settle();
  EXPECT_EQ(log.count("121 Statistics: "), 1u) << log.dump();
  EXPECT_TRUE(log.contains("Killed by operator")) << log.dump();
  EXPECT_TRUE(engine.take_written().empty());
}

class AuthorizeReauthorizing : public Authorize {
 protected:
  static engine_setup setup() {
    engine_setup s = real();
    s.reauthorize_on_reconfigure = 1;
    return s;
  }
  AuthorizeReauthorizing() : Authorize(setup()) {}
};

TEST_F(AuthorizeReauthorizing, ReconfigurationDuringTheCheckAbortsTheCall) {
  policy.hold();
  engine.arrive(to_server(46000, "q"));
  ASSERT_TRUE(policy.wait_held());
  dgram_config_generation++;
  policy.release();
  engine.settle();
  EXPECT_TRUE(engine.take_written().empty());
  EXPECT_EQ(engine.active_count(), 0);
  EXPECT_TRUE(log.contains("Aborted because of gateway reconfiguration during authorization")) << log.dump();
  // A call that starts after it is authorized as usual.
  EXPECT_EQ(ask(46001).size(), 1u);
}

TEST_F(Authorize, ProtocolIdThatDoesNotFitEndsTheCall) {
  dgram_options.hooks.make_protocol_id = [](char*, const uint16_t*, const char*) { return -1; };
  engine.arrive(to_server(47000, "q"));
  engine.settle();
  EXPECT_EQ(engine.active_count(), 0);
  EXPECT_TRUE(log.contains("Protocol string truncated"));
  EXPECT_EQ(policy.conn_info_calls(), 0);
}

TEST(AuthorizeDeath, MissingProtocolIdHookEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakePolicy policy;
        EngineHarness engine(real());
        const service_entry dns = listener_entry(53, 53);
        listeners_install(&dns, 1);
        dgram_options.hooks.make_protocol_id = nullptr;
        engine.arrive(to_server(47001, "q"));
        engine.settle();
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

// A worker that ends the process writes, before the end, the line of every
// conversation still live on other threads, and the end is its status.
TEST(AuthorizeDeath, AWorkersFatalEndWritesTheLiveConversationsLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakePolicy policy;
        EngineHarness engine(real());
        const service_entry dns = listener_entry(53, 53);
        listeners_install(&dns, 1);
        engine.arrive(to_server(47002, "live"));
        engine.settle();
        if (engine.active_count() != 1) _exit(3);
        morvalog_set_tap([](int, const char* text) { fprintf(stderr, "%s\n", text); });
        dgram_options.hooks.make_protocol_id = nullptr;
        engine.arrive(to_server(47003, "q"));
        engine.settle();
        _exit(0);
      },
      ::testing::ExitedWithCode(1),
      "610 Internal error: Proxy did not supply function for creating a protocol identification string\n"
      "121 Statistics: .*src=192.0.2.2/47002");
}

// The registration machines' state table: an unregistration asked while
// another thread registers is left to that thread.
TEST(RegistrationMachine, UnregisterDuringRegistrationIsDeferred) {
  vconn_list_init();
  vconn* vc = vconn_new();
  ASSERT_NE(vc, nullptr);
  vconn_lock(vc);
  vc->vc_csvr_state = VC_REG_REGISTERING;
  EXPECT_EQ(csvr_unregister_state(vc), 1);
  EXPECT_EQ(vc->vc_csvr_state, VC_REG_UNREGISTER_ASKED);
  vc->vc_csvr_state = VC_REG_NONE;
  EXPECT_EQ(csvr_unregister_state(vc), 1) << "nothing registered: nothing to do";
  EXPECT_EQ(vc->vc_csvr_state, VC_REG_NONE);
  EXPECT_EQ(vc->refcount, 1);
  vconn_unlock(vc);
  vconn_release(vc, 0, 0);
}

// No ICMP error answers a datagram sent to many hosts.
TEST(DenyResponse, NothingForBroadcastOrMulticastDestinations) {
  OptionsScope options;
  MemDriver driver;
  driver_open(1);
  dgram_options.deny_action = DGRAM_DENY_HOST_UNREACHABLE;
  for (const char* dst : {"255.255.255.255", "224.0.0.5", "198.51.100.255", "0.0.0.0"}) {
    ipgen_udp shape;
    shape.dst = dst;
    packet_ptr p = packet_of(ipgen_build(shape));
    deny_response_send(p.get());
    EXPECT_TRUE(driver.written().empty()) << dst;
  }
  ipgen_udp unicast;
  packet_ptr p = packet_of(ipgen_build(unicast));
  deny_response_send(p.get());
  EXPECT_EQ(driver.written().size(), 1u);
}

}  // namespace
