// Dispatch of arriving datagrams: new conversations at listeners keyed by
// their client side, replies by the server side (through the SDN or a
// server PDN), a server answering from another port, pass ports, the
// find_destination hook, the give-back bit, merged duplicate conversations,
// the drop reasons, and nodes going back to their pools.
#include "dgram/dispatch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dgram/options.h"
#include "dgram/ports.h"
#include "tests/support/dgram_packets.h"
#include "tests/support/engine_harness.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

const char* const kClient = "192.0.2.2";
const char* const kServer = "198.51.100.2";
const char* const kFirewall = "198.51.100.1";  // towards the server

std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Datagrams to a server, and answers addressed to the firewall.
std::vector<uint8_t> to_server(uint16_t sport, const std::string& payload, uint16_t dport = 53,
                               const char* client = kClient) {
  return EngineHarness::from(client, sport, kServer, dport, payload, 0x0002);
}
std::vector<uint8_t> answer(uint16_t sport, uint16_t dport, const std::string& payload) {
  return EngineHarness::from(kServer, sport, kFirewall, dport, payload, 0x0001);
}

struct expect_dgram {
  const char* src;
  uint16_t sport;
  const char* dst;
  uint16_t dport;
  const char* payload;
};

void expect_written(EngineHarness& e, const std::vector<expect_dgram>& want, const char* what) {
  std::vector<written_dgram> got = e.take_written();
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].src, want[i].src) << what << " #" << i;
    EXPECT_EQ(got[i].sport, want[i].sport) << what << " #" << i;
    EXPECT_EQ(got[i].dst, want[i].dst) << what << " #" << i;
    EXPECT_EQ(got[i].dport, want[i].dport) << what << " #" << i;
    EXPECT_EQ(text_of(got[i].payload), want[i].payload) << what << " #" << i;
    EXPECT_TRUE(got[i].checksums_ok) << what << " #" << i;
  }
}

packet_dispatch_node pdn_key(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  packet_dispatch_node k{};
  k.src_addr = ipgen_addr(src);
  k.src_port = htons(sport);
  k.dst_addr = ipgen_addr(dst);
  k.dst_port = htons(dport);
  return k;
}

packet_dispatch_node* pdn_lookup(const packet_dispatch_node& key) {
  padlock_guard hold(dispatch_lock);
  rbtree_node* n = rbtree_find(&key, &pdn_tree, pdn_compare);
  return n ? static_cast<packet_dispatch_node*>(n->element) : nullptr;
}

class Dispatch : public ::testing::Test {
 protected:
  explicit Dispatch(engine_setup s = {}) : engine(s) {}
  void install(const std::vector<service_entry>& set) {
    ASSERT_EQ(listeners_install(set.data(), static_cast<int>(set.size())), 0);
    engine.take_written();
  }
  EngineHarness engine;
};

// Server-PDN mode: the server side is known at authorization.
class DispatchServerPdn : public Dispatch {
 protected:
  static engine_setup setup() {
    engine_setup s;
    s.server_dispatch_mode = 0;
    return s;
  }
  DispatchServerPdn() : Dispatch(setup()) {}
};

TEST_F(Dispatch, AConversationThroughTheServerDispatchNode) {
  install({listener_entry(53, 53, 60, "dns")});
  engine.arrive(to_server(40000, "q1"));
  EXPECT_TRUE(engine.take_written().empty()) << "held while authorized";
  EXPECT_NE(pdn_lookup(pdn_key(kClient, 40000, kServer, 53)), nullptr) << "keyed by its client side";
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(vc->vc_state, VC_STATE_RULE_CHECK);
  EXPECT_EQ(vc->idle_limit, 6);
  EXPECT_STREQ(vc->service, "dns");

  engine.arrive(to_server(40000, "q2"));
  EXPECT_EQ(dgram_pool_counters(&vconn_pool).gets, 1) << "the same conversation";
  EngineHarness::authorize(vc, auth_plan{});
  expect_written(engine, {{kFirewall, 10001, kServer, 53, "q1"}, {kFirewall, 10001, kServer, 53, "q2"}},
                 "held datagrams in order");
  EXPECT_EQ(vc->vc_state, VC_STATE_CONNECTING);

  engine.arrive(answer(53, 10001, "r1"));
  expect_written(engine, {{kServer, 53, kClient, 40000, "r1"}}, "first answer");
  EXPECT_EQ(vc->vc_state, VC_STATE_ESTABLISHED);
  EXPECT_EQ(vc->sdn, nullptr) << "the SDN went once the server PDN was made";
  EXPECT_NE(pdn_lookup(pdn_key(kServer, 53, kFirewall, 10001)), nullptr) << "keyed by its server side";

  engine.arrive(to_server(40000, "q3"));
  engine.arrive(answer(53, 10001, "r2"));
  expect_written(engine, {{kFirewall, 10001, kServer, 53, "q3"}, {kServer, 53, kClient, 40000, "r2"}},
                 "established");

  ASSERT_EQ(engine.stats().size(), 1u);
  fake_stats* s = engine.stats()[0];
  EXPECT_EQ(s->counter[VC_COUNT_SENT1], 30u) << "client datagrams written";
  EXPECT_EQ(s->counter[VC_COUNT_SENT2], 30u)
      << "client datagrams arrived, each counted once (those held before the record at their forwarding)";
  EXPECT_EQ(s->counter[VC_COUNT_RCVD1], 20u) << "server datagrams arrived";
  EXPECT_EQ(s->counter[VC_COUNT_RCVD2], 20u) << "server datagrams written";
}

TEST_F(Dispatch, AServerThatAnswersFromAnotherPort) {
  install({listener_entry(69, 69, 60, "tftp")});
  engine.arrive(to_server(40000, "read", 69));
  EngineHarness::authorize(engine.next_authorization(), auth_plan{});
  expect_written(engine, {{kFirewall, 10001, kServer, 69, "read"}}, "request");

  engine.arrive(answer(5353, 10001, "data1"));
  // The client sees the answer from a port of the firewall's own.
  expect_written(engine, {{kServer, 10002, kClient, 40000, "data1"}}, "answer");
  engine.arrive(to_server(40000, "ack1", 10002));
  expect_written(engine, {{kFirewall, 10001, kServer, 5353, "ack1"}}, "to the answering port");
  engine.arrive(answer(5353, 10001, "data2"));
  expect_written(engine, {{kServer, 10002, kClient, 40000, "data2"}}, "further answers");
  engine.arrive(to_server(40000, "stray", 69));
  EXPECT_TRUE(engine.take_written().empty()) << "the old client key is gone";

  EXPECT_EQ(dgram_port_ring.free_count, 998);
  engine.drain();
  EXPECT_EQ(dgram_port_ring.free_count, 1000) << "both unnumbered ports back in the ring";
}

TEST_F(Dispatch, AnAnswerFromAnotherAddressIsNotTheServers) {
  install({listener_entry(53, 53)});
  engine.arrive(to_server(40000, "q"));
  EngineHarness::authorize(engine.next_authorization(), auth_plan{});
  engine.take_written();
  EventRecorder events;
  engine.arrive(EngineHarness::from("198.51.100.3", 53, kFirewall, 10001, "spoof", 0x0001));
  EXPECT_TRUE(engine.take_written().empty());
  EXPECT_EQ(events.texts(), std::vector<std::string>{"packet does not match any connection"});
  engine.arrive(answer(53, 10001, "r"));
  expect_written(engine, {{kServer, 53, kClient, 40000, "r"}}, "the real answer still gets through");
}

TEST_F(DispatchServerPdn, AConversationThroughAServerPdn) {
  install({listener_entry(138, 138)});
  engine.arrive(to_server(138, "hello", 138));
  vconn* vc = engine.next_authorization();
  auth_plan plan;
  plan.local_port = htons(138);
  EngineHarness::authorize(vc, plan);
  expect_written(engine, {{kFirewall, 138, kServer, 138, "hello"}}, "request");
  EXPECT_EQ(vc->vc_state, VC_STATE_CONNECTING);
  EXPECT_EQ(vc->sdn, nullptr);
  EXPECT_NE(vc->server_pdn, nullptr);
  engine.arrive(answer(138, 138, "reply"));
  expect_written(engine, {{kServer, 138, kClient, 138, "reply"}}, "answer");
  EXPECT_EQ(vc->vc_state, VC_STATE_ESTABLISHED);
  engine.drain();
  EXPECT_EQ(dgram_port_ring.free_count, 1000) << "the requested port is never given to the ring";
}

TEST_F(Dispatch, PassPortsGoBackUnchanged) {
  install({listener_entry(53, 53)});
  struct {
    uint16_t flags;
    bool encrypted;
    uint16_t port;
    bool passed;
  } cases[] = {
      {0x0001, false, 53, true},     // to the firewall, not diverted
      {0x0001, false, 123, true},    // the default list
      {0x0001, false, 5300, false},  // not in the list
      {0x0003, false, 53, false},    // diverted on its way through the firewall
      {0x0003, true, 53, true},      // ... but through an encrypted tunnel
      {0x0002, false, 53, false},    // not addressed to the firewall
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> rec = EngineHarness::from(kClient, 40000, kFirewall, c.port, "x", c.flags);
    if (c.encrypted) rec[8 + 12] = 0x06;
    const long made = dgram_pool_counters(&vconn_pool).gets;
    engine.arrive(rec);
    std::vector<std::vector<uint8_t>> written = engine.driver().written();
    engine.driver().clear_written();
    if (c.passed) {
      ASSERT_EQ(written.size(), 1u) << c.flags << " " << c.port;
      EXPECT_EQ(written[0], rec) << "byte for byte";
      EXPECT_EQ(dgram_pool_counters(&vconn_pool).gets, made) << "no connection";
    } else {
      EXPECT_TRUE(written.empty()) << c.flags << " " << c.port;
    }
  }
}

// An established conversation's datagrams are found without the trees once
// one has been found through them; a reload that makes the firewall's port
// of the conversation a pass port sends its answers back unchanged from
// the next one on, and one that takes it out again lets them through.
TEST_F(Dispatch, EstablishedFlowsSeeReloadsOfThePassPorts) {
  FakeClock clock(1700500000);
  install({listener_entry(53, 53)});
  engine.arrive(to_server(40000, "q"));
  EngineHarness::authorize(engine.next_authorization(), auth_plan{});
  for (const char* r : {"r1", "r2", "r3"}) engine.arrive(answer(53, 10001, r));
  engine.arrive(to_server(40000, "q2"));
  expect_written(engine,
                 {{kFirewall, 10001, kServer, 53, "q"},
                  {kServer, 53, kClient, 40000, "r1"},
                  {kServer, 53, kClient, 40000, "r2"},
                  {kServer, 53, kClient, 40000, "r3"},
                  {kFirewall, 10001, kServer, 53, "q2"}},
                 "before the reload");

  const std::string config_cf = test_config_dir() + "/config.cf";
  auto reload = [&](const std::string& ports) {
    replace_file(config_cf, "dtest.pass_ports_id_udp=" + ports + "\n");
    clock.advance(16);
    pass_ports_load(&dgram_options, "dtest.pass_ports_id_udp");
  };
  reload("53 10001");
  const std::vector<uint8_t> rec = answer(53, 10001, "r4");
  engine.arrive(rec);
  std::vector<std::vector<uint8_t>> written = engine.driver().written();
  engine.driver().clear_written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], rec) << "given back byte for byte";
  engine.arrive(to_server(40000, "q3"));
  expect_written(engine, {{kFirewall, 10001, kServer, 53, "q3"}},
                 "diverted client datagrams still go through");

  reload("53");
  engine.arrive(answer(53, 10001, "r5"));
  engine.arrive(answer(53, 10001, "r6"));
  expect_written(engine, {{kServer, 53, kClient, 40000, "r5"}, {kServer, 53, kClient, 40000, "r6"}},
                 "after the second reload");
  retire_file(config_cf);
}

// The hook answers for datagrams addressed to the firewall that the driver
// lets the program place (header bits 0 and 2).
int hook_result = 0;
int hook_calls = 0;
bool hook_saw_dispatch_lock = false;
int find_destination(dgram_packet*, char* addr, int* port) {
  hook_calls++;
  hook_saw_dispatch_lock = dispatch_lock.held;
  snprintf(addr, DGRAM_ADDR_TEXT_SIZE, "198.51.100.9");
  *port = htons(7000);
  return hook_result;
}

TEST_F(Dispatch, TheFindDestinationHookPlacesDatagramsForTheFirewall) {
  install({listener_entry(5300, 5300)});
  dgram_options.hooks.find_destination = find_destination;
  hook_result = 0;
  hook_calls = 0;
  const std::vector<uint8_t> rec = EngineHarness::from(kClient, 40000, kFirewall, 5300, "a", 0x0005);
  engine.arrive(rec);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_FALSE(hook_saw_dispatch_lock) << "hooks run without the dispatch padlock";
  EXPECT_NE(pdn_lookup(pdn_key(kClient, 40000, "198.51.100.9", 7000)), nullptr)
      << "keyed by the hook's answer";
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  engine.arrive(rec);
  EXPECT_EQ(dgram_pool_counters(&vconn_pool).gets, 1) << "found under the hook's key";
  EXPECT_EQ(vc->vc_pending.count, 2);

  // Without header bit 2 the hook is not asked.
  engine.arrive(EngineHarness::from(kClient, 40001, kFirewall, 5300, "b", 0x0001));
  EXPECT_EQ(hook_calls, 2);
  EXPECT_NE(pdn_lookup(pdn_key(kClient, 40001, kFirewall, 5300)), nullptr);

  hook_result = 1;
  const std::vector<uint8_t> back = EngineHarness::from(kClient, 40002, kFirewall, 5300, "c", 0x0005);
  engine.arrive(back);
  std::vector<std::vector<uint8_t>> written = engine.driver().written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], back) << "given back unchanged";

  hook_result = -1;
  engine.arrive(EngineHarness::from(kClient, 40003, kFirewall, 5300, "d", 0x0005));
  EXPECT_NE(pdn_lookup(pdn_key(kClient, 40003, kFirewall, 5300)), nullptr)
      << "no answer: its own destination";
  dgram_options.hooks.find_destination = nullptr;
  auth_plan refuse;
  refuse.allow = false;
  EngineHarness::authorize(vc, refuse);
}

TEST_F(Dispatch, UnmatchedDatagramsAreDroppedOrGivenBack) {
  install({listener_entry(5300, 5300, 60, "s", 1024, 2047)});
  EventRecorder events;
  engine.arrive(to_server(40000, "x", 9999));
  engine.arrive(to_server(40000, "x", 5300));
  engine.arrive(to_server(1500, "x", 5400));
  EXPECT_EQ(events.texts(), (std::vector<std::string>{"packet does not match any connection",
                                                      "packet matches listening port but not source port "
                                                      "constraints",
                                                      "packet does not match any connection"}));
  for (const auto& e : EventRecorder::events()) {
    EXPECT_EQ(e.format, "226 IP packet dropped (%s): %s");
    EXPECT_EQ(e.descriptor, "P%s0");
  }
  EXPECT_TRUE(engine.driver().written().empty());
  const std::vector<uint8_t> rec = EngineHarness::from(kClient, 40000, kServer, 9999, "back", 0x0402);
  engine.arrive(rec);
  std::vector<std::vector<uint8_t>> written = engine.driver().written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], rec) << "header bit 10: back to the driver unchanged";
  EXPECT_EQ(events.texts().size(), 3u);
}

TEST_F(DispatchServerPdn, BothEndsOfOneConversationAreMerged) {
  install({listener_entry(138, 138)});
  // X talks to Y and Y to X, each diverted before the other is authorized.
  engine.arrive(EngineHarness::from(kClient, 138, kServer, 138, "from X", 0x0002));
  engine.arrive(EngineHarness::from(kServer, 138, kClient, 138, "from Y", 0x0002));
  vconn* a = engine.next_authorization();
  vconn* b = engine.next_authorization();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  if (a->client_addr != ipgen_addr(kClient)) std::swap(a, b);  // workers hand them over in any order
  // The firewall keeps the client's address towards the server: A's server
  // side is B's client side.
  auth_plan plan;
  plan.local_addr = ipgen_addr(kClient);
  plan.local_port = htons(138);
  LogCapture log;
  EngineHarness::authorize(a, plan);
  EXPECT_EQ(
      log.texts(),
      std::vector<std::string>{"343 tavrin Warning: Found existing server PDN when trying to add new PDN. "
                               "Old VCONN=198.51.100.2/138->192.0.2.2/138, New "
                               "VCONN=192.0.2.2/138->198.51.100.2/138"})
      << log.dump();
  expect_written(engine, {{kServer, 138, kClient, 138, "from Y"}, {kClient, 138, kServer, 138, "from X"}},
                 "B's held datagram drained with the node's key, then A's");
  EXPECT_EQ(b->vc_state, VC_STATE_ESTABLISHED);
  EXPECT_EQ(b->client_pdn, nullptr);
  packet_dispatch_node* node = pdn_lookup(pdn_key(kServer, 138, kClient, 138));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->vc, a);
  EXPECT_FALSE(node->flags & PDN_CLIENT);
  EngineHarness::authorize(b, auth_plan{});  // finds B no longer in the rule check

  engine.arrive(EngineHarness::from(kServer, 138, kClient, 138, "Y again", 0x0002));
  expect_written(engine, {{kServer, 138, kClient, 138, "Y again"}}, "Y's datagrams are A's server side");
  EXPECT_EQ(a->vc_state, VC_STATE_ESTABLISHED);

  // Closing B leaves A's server node in place.
  vconn_lock(b);
  vconn_mark_closed(b);
  vconn_unlock(b);
  engine.tick(1);
  EXPECT_EQ(pdn_lookup(pdn_key(kServer, 138, kClient, 138)), node);
}

TEST_F(Dispatch, VpnChecks) {
  install({listener_entry(53, 53)});
  // The server's side is behind an encrypted tunnel (header tunnel record B).
  std::vector<uint8_t> first = to_server(40000, "q");
  first[24 + 12] = 0x06;
  engine.arrive(first);
  vconn* vc = engine.next_authorization();
  EngineHarness::authorize(vc, auth_plan{});
  engine.take_written();
  EventRecorder events;
  engine.arrive(answer(53, 10001, "clear"));
  std::vector<uint8_t> sealed = answer(53, 10001, "sealed");
  sealed[8 + 12] = 0x06;
  engine.arrive(sealed);
  vconn_lock(vc);
  vc->client_tunnel.flags = 0x06;
  vconn_unlock(vc);
  engine.arrive(to_server(40000, "clear"));
  EXPECT_EQ(events.texts(),
            (std::vector<std::string>{"server response should have arrived through a VPN tunnel but did not",
                                      "packet should have arrived through a VPN tunnel but did not"}));
  expect_written(engine, {{kServer, 53, kClient, 40000, "sealed"}}, "only the tunnelled answer");
}

TEST_F(Dispatch, AnswersToAConnectionOutOfStateAreDropped) {
  install({listener_entry(53, 53)});
  engine.arrive(to_server(40000, "q"));
  vconn* vc = engine.next_authorization();
  EngineHarness::authorize(vc, auth_plan{});
  engine.take_written();
  vconn_lock(vc);
  vc->vc_state = VC_STATE_RULE_CHECK;
  vconn_unlock(vc);
  EventRecorder events;
  const long puts = dgram_pool_counters(&sdn_pool).puts;
  engine.arrive(answer(53, 10001, "early"));
  EXPECT_EQ(events.texts(), std::vector<std::string>{"virtual connection not in the CONNECTING state"});
  EXPECT_EQ(vc->sdn, nullptr);
  EXPECT_EQ(dgram_pool_counters(&sdn_pool).puts, puts + 1) << "the SDN removed and back in its pool";
  EXPECT_TRUE(engine.take_written().empty());
}

// An equal server-side node already in the tree when the first answer
// comes through the SDN: nothing is logged, the answer goes no further and
// the connection keeps waiting on its SDN.
TEST_F(Dispatch, AnAnswerWhoseServerNodeIsTakenLeavesTheConnectionWaiting) {
  install({listener_entry(53, 53)});
  engine.arrive(to_server(40000, "q"));
  vconn* vc = engine.next_authorization();
  EngineHarness::authorize(vc, auth_plan{});
  engine.take_written();
  auto* taken = static_cast<packet_dispatch_node*>(dgram_pool_get_zero(&pdn_pool));
  *taken = pdn_key(kServer, 53, kFirewall, 10001);
  {
    padlock_guard hold(dispatch_lock);
    ASSERT_EQ(rbtree_insert(taken, &pdn_tree, pdn_compare)->element, taken);
  }
  ipgen_udp shape;
  shape.src = kServer;
  shape.sport = 53;
  shape.dst = kFirewall;
  shape.dport = 10001;
  packet_ptr p = packet_of(ipgen_build(shape));
  dgram_packet* raw = p.get();
  LogCapture log;
  {
    padlock_guard dispatch(dispatch_lock);
    EXPECT_EQ(dispatch_by_sdn(&raw, dispatch), DISPATCH_DONE);
  }
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  EXPECT_NE(vc->sdn, nullptr) << "the SDN stays";
  EXPECT_EQ(vc->server_pdn, nullptr);
  EXPECT_EQ(vc->vc_state, VC_STATE_CONNECTING);
  EXPECT_TRUE(engine.take_written().empty());
  {
    padlock_guard hold(dispatch_lock);
    pdn_discard(taken);
  }
}

TEST_F(Dispatch, AServerDatagramOnAServerNodeWhileConnectingIsUnexpected) {
  install({listener_entry(53, 53)});
  engine.arrive(to_server(40000, "q"));
  vconn* vc = engine.next_authorization();
  EngineHarness::authorize(vc, auth_plan{});
  engine.arrive(answer(53, 10001, "r"));
  engine.take_written();
  vconn_lock(vc);
  vc->vc_state = VC_STATE_CONNECTING;
  vconn_unlock(vc);
  LogCapture log;
  engine.arrive(answer(53, 10001, "again"));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"401 Internal error: unexpected server response "
                                                  "(UDP: 198.51.100.2/53->198.51.100.1/10001) "
                                                  "received"});
  EXPECT_TRUE(engine.take_written().empty());
}

TEST_F(Dispatch, NoPortForTheClientViewClosesTheConnection) {
  install({listener_entry(69, 69)});
  engine.arrive(to_server(40000, "read", 69));
  vconn* vc = engine.next_authorization();
  EngineHarness::authorize(vc, auth_plan{});
  engine.take_written();
  std::vector<uint16_t> taken;
  uint16_t port;
  while (dgram_port_ring.free_count > 0 && unnumbered_port_get(&port)) taken.push_back(port);
  EventRecorder events;
  LogCapture log;
  engine.arrive(answer(5353, 10001, "data"));
  EXPECT_EQ(events.texts(), std::vector<std::string>{"Unable to allocate unnumbered port for client view "
                                                     "responder. Closing the virtual connection."});
  EXPECT_TRUE(log.contains("523 Resource allocation failure: could not allocate port")) << log.dump();
  EXPECT_EQ(engine.active_count(), 0);
  EXPECT_TRUE(engine.take_written().empty());
  for (uint16_t p : taken) unnumbered_port_put(p);
  EXPECT_EQ(dgram_port_ring.free_count, 1000);
}

TEST_F(Dispatch, ANodeWithoutAConnectionGoesBackToItsPool) {
  auto* orphan = static_cast<packet_dispatch_node*>(dgram_pool_get_zero(&pdn_pool));
  *orphan = pdn_key(kClient, 40000, kServer, 53);
  {
    padlock_guard hold(dispatch_lock);
    ASSERT_EQ(rbtree_insert(orphan, &pdn_tree, pdn_compare)->element, orphan);
  }
  const dgram_pool_counts before = dgram_pool_counters(&pdn_pool);
  engine.arrive(to_server(40000, "x"));
  EXPECT_EQ(dgram_pool_counters(&pdn_pool).puts, before.puts + 1);
  EXPECT_EQ(pdn_lookup(pdn_key(kClient, 40000, kServer, 53)), nullptr);
  EXPECT_TRUE(engine.driver().written().empty());
}

TEST_F(Dispatch, EveryNodeAndRecordReturnsToItsPool) {
  install({listener_entry(53, 53), listener_entry(69, 69)});
  for (uint16_t sport = 40000; sport < 40010; sport++) {
    engine.arrive(to_server(sport, "q", sport % 2 ? 69 : 53));
    EngineHarness::authorize(engine.next_authorization(), auth_plan{});
    engine.arrive(answer(sport % 2 ? 6000 : 53, static_cast<uint16_t>(10001 + (sport - 40000)), "r"));
  }
  EXPECT_EQ(engine.active_count(), 10);
  engine.drain();
  EXPECT_EQ(engine.active_count(), 0);
  for (dgram_pool* pool : {&pdn_pool, &sdn_pool, &vconn_pool}) {
    const dgram_pool_counts c = dgram_pool_counters(pool);
    EXPECT_GT(c.gets, 0);
    EXPECT_EQ(c.gets, c.puts);
  }
  EXPECT_TRUE(rbtree_is_empty(&pdn_tree));
  EXPECT_TRUE(rbtree_is_empty(&sdn_tree));
  EXPECT_EQ(dgram_port_ring.free_count, 1000);
}

// With reauthorize_on_reconfigure on, an established conversation
// authorized before a reconfiguration starts again at its next datagram.
class DispatchReauthorize : public Dispatch {
 protected:
  static engine_setup setup() {
    engine_setup s;
    s.reauthorize_on_reconfigure = 1;
    return s;
  }
  DispatchReauthorize() : Dispatch(setup()) {}
};

TEST_F(DispatchReauthorize, AStaleConnectionIsReplacedByANewOne) {
  install({listener_entry(53, 53)});
  engine.arrive(to_server(40000, "q1"));
  EngineHarness::authorize(engine.next_authorization(), auth_plan{});
  engine.arrive(answer(53, 10001, "r1"));
  engine.take_written();
  dgram_config_generation++;
  engine.arrive(to_server(40000, "q2"));
  EXPECT_TRUE(engine.take_written().empty());
  vconn* fresh = engine.next_authorization();
  ASSERT_NE(fresh, nullptr) << "a new connection, to be authorized again";
  EXPECT_EQ(fresh->generation, dgram_config_generation.load());
  EXPECT_EQ(engine.active_count(), 1) << "the stale one is closed";
  EngineHarness::authorize(fresh, auth_plan{});
  expect_written(engine, {{kFirewall, 10002, kServer, 53, "q2"}}, "through the new connection");
}

}  // namespace
