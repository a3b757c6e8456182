// Route probes against the kernel-module stand-in, in a private network
// namespace: 192.0.2.1 is this system's address there, and "local" routes
// make every address of 198.51.100.0/24 and 203.0.113.0/25 reach the
// stand-in's responder, whose answers then come from the probed address;
// 203.0.113.128/25 is unreachable.
#include "policy/zprobe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conf/config.h"
#include "runtime/host/hostinfo.h"
#include "tests/support/kmodsim.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/temp_files.h"

namespace {

// Returns network byte order, as the probe message and the record hold addresses. A mistyped
// literal fails the test at once instead of quietly becoming address 0.
uint32_t ip(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

// Two digits make one byte. Writing the test as i + 1 < size keeps an empty string from wrapping
// around and ignores a single digit left at the end.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Copies the bytes because the position in the buffer need not be aligned for a uint32_t. The word
// is in host order and the length is not checked, so callers compare the size first.
uint32_t word_at(const std::vector<uint8_t>& b, size_t at) {
  uint32_t w;
  memcpy(&w, b.data() + at, 4);
  return w;
}

tr_conn_info call(int protocol, const char* nat_source, uint16_t nat_port, const char* destination,
                  uint16_t port) {
  tr_conn_info c{};
  c.protocol = static_cast<int16_t>(protocol);
  c.source.address.sin_family = AF_INET;
  c.source.address.sin_addr.s_addr = ip("192.0.2.50");
  c.source.address.sin_port = htons(33333);
  if (nat_source) {
    c.nat_source.sin_family = AF_INET;
    c.nat_source.sin_addr.s_addr = ip(nat_source);
    c.nat_source.sin_port = htons(nat_port);
  }
  c.destination.address.sin_family = AF_INET;
  c.destination.address.sin_addr.s_addr = ip(destination);
  c.destination.address.sin_port = htons(port);
  return c;
}

class RouteProbe : public ::testing::Test {
 protected:
  // Where a private namespace cannot be made this returns early with ready_ still false, and each
  // test is then skipped with the reason instead of failing. The order matters: addresses and
  // routes must exist before the host's own addresses are read at the end.
  static void SetUpTestSuite() {
    test_config_dir();
    preset_inifilevar("interface.debug", "1");
    if (!netns_enter_private(&why_)) return;
    ready_ = netns_ip("addr add 192.0.2.1/24 dev lo") && netns_ip("route add local 198.51.100.0/24 dev lo") &&
             netns_ip("route add local 203.0.113.0/25 dev lo") &&
             netns_ip("route add unreachable 203.0.113.128/25");
    if (!ready_) why_ = "cannot set up the namespace's addresses";
    thissystem_is_me("192.0.2.1", 1);  // read this namespace's addresses
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << why_;
    sim = std::make_unique<KmodSim>(true);
    ASSERT_TRUE(sim->running());
    // Default waits for tests whose probes get answered. Tests that let attempts run out set
    // shorter ones, since the waits add up over six attempts.
    zprobe_set_waits(100000, 999999);
  }

  // The probes the stand-in received, as their bytes.
  std::vector<std::vector<uint8_t>> probes() {
    std::vector<std::vector<uint8_t>> out;
    for (const std::string& e : sim->events("probe")) out.push_back(unhex(event_fields(e).at("bytes")));
    return out;
  }

  // Static because SetUpTestSuite() runs before any fixture object exists and each test gets a new
  // object.
  static inline bool ready_ = false;
  static inline std::string why_;
  std::unique_ptr<KmodSim> sim;
};

// Whether libpcap's compiled filter accepts the raw IP packet.
bool pcap_accepts(const std::string& filter, const uint8_t* packet, size_t len) {
  // A handle without a device, good for compiling filters. DLT_RAW means that the packet begins at
  // its IP header, as the image in the probe does.
  pcap_t* p = pcap_open_dead(DLT_RAW, 65535);
  bpf_program prog{};
  if (pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    // Returning false alone would satisfy the caller's EXPECT_FALSE, so a filter that does not
    // compile is also recorded as a failure.
    ADD_FAILURE() << "filter " << filter << ": " << pcap_geterr(p);
    pcap_close(p);
    return false;
  }
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<bpf_u_int32>(len);
  const bool ok = pcap_offline_filter(&prog, &h, packet) != 0;
  pcap_freecode(&prog);
  pcap_close(p);
  return ok;
}

TEST_F(RouteProbe, ThePacketImagePassesAFilterForItsAddressesPortsAndFlags) {
  sim->script("route 198.51.100.0/24 if=192.0.2.1 own=192.0.2.1");
  // The lengths include the 20-byte IP header: 40 is that plus a 20-byte TCP header, 28 that plus
  // 8 bytes. The second filter shows that the first is not passed by just any packet.
  struct {
    int protocol;
    size_t length;
    const char* filter;  // beside the addresses
    const char* not_it;  // a filter the image must fail
  } const cases[] = {
      {IPPROTO_TCP, 40,
       "tcp and src port 40000 and dst port 8080 and tcp[tcpflags] & tcp-syn != 0 and "
       "tcp[tcpflags] & (tcp-ack|tcp-fin|tcp-rst) == 0",
       "tcp and dst port 8081"},
      {IPPROTO_UDP, 28, "udp and src port 40000 and dst port 8080", "tcp"},
      {IPPROTO_ICMP, 48, "icmp[icmptype] == icmp-echo", "icmp[icmptype] == icmp-echoreply"},
      {47, 28, "ip proto 47", "udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    // Drops the events of the row before, so probes() holds one message. The route scripted above
    // the loop stays in force.
    sim->clear();
    tr_conn_info rec = call(c.protocol, "192.0.2.1", 40000, "198.51.100.7", 8080);
    rec.destination.tunnel = {{0x05000006, 0x80000007, ip("10.0.0.1")}, 6};
    tr_route_result req{}, own{};
    ASSERT_EQ(tr_reflect_route(&rec, &req, &own), 0);
    const auto got = probes();
    ASSERT_EQ(got.size(), 1u);
    const std::vector<uint8_t>& m = got[0];
    ASSERT_EQ(m.size(), ZPROBE_SIZE);
    // The message begins with its kind: 2 for the route of a call, 1 for the interface probe. The
    // destination's tunnel follows from byte 12, the required source at byte 64, and the packet
    // image starts at byte 72.
    EXPECT_EQ(word_at(m, 0), 2u);
    EXPECT_EQ(word_at(m, 12), 0x05000006u);
    EXPECT_EQ(word_at(m, 16), 0x80000007u);
    EXPECT_EQ(word_at(m, 20), ip("10.0.0.1"));
    EXPECT_EQ(word_at(m, 24), 6u);
    EXPECT_EQ(word_at(m, 64), ip("192.0.2.1"));
    EXPECT_EQ(word_at(m, 68), 0u);
    const uint8_t* image = m.data() + 72;
    // Bytes 2 and 3 of an IP header hold the total length, high byte first.
    EXPECT_EQ((image[2] << 8) | image[3], static_cast<int>(c.length));
    const std::string hosts = "ip and src host 192.0.2.1 and dst host 198.51.100.7 and ";
    EXPECT_TRUE(pcap_accepts(hosts + c.filter, image, c.length));
    EXPECT_FALSE(pcap_accepts(hosts + c.not_it, image, c.length));
    // Nothing else is set.
    for (size_t i = 8; i < 12; i++) EXPECT_EQ(m[i], 0) << i;
    // Bytes 4 to 7 are left out of these checks because they hold the sequence number, which
    // differs from probe to probe.
    for (size_t i = 28; i < 64; i++) EXPECT_EQ(m[i], 0) << i;
    for (size_t i = 72 + c.length; i < ZPROBE_SIZE; i++) EXPECT_EQ(m[i], 0) << i;
  }
}

TEST_F(RouteProbe, ResultsAreSplitByTheRequiredSource) {
  LogCapture log;
  sim->script(
      "route 198.51.100.0/24 if=192.0.2.1 own=192.0.2.1 src=192.0.2.99 "
      "tun=0x02000004,0x80000003,203.0.113.1,6 owntun=0x05000002,0x80000009,203.0.113.2,0");
  // The NAT source equals the route's src=, so the answer has two parts: the one for the required
  // source goes to req, the one for the system's own address to own, each with its own tunnel.
  tr_conn_info rec = call(IPPROTO_UDP, "192.0.2.99", 5000, "198.51.100.7", 53);
  tr_route_result req{}, own{};
  ASSERT_EQ(tr_reflect_route(&rec, &req, &own), 0);
  EXPECT_EQ(req.source, ip("192.0.2.99"));
  EXPECT_EQ(req.interface_address, ip("192.0.2.1"));
  EXPECT_EQ(req.tunnel.handle.kind_index, 0x02000004u);
  EXPECT_EQ(req.tunnel.handle.id, 0x80000003u);
  EXPECT_EQ(req.tunnel.handle.address, ip("203.0.113.1"));
  EXPECT_EQ(req.tunnel.flags, 6u);
  EXPECT_EQ(own.source, ip("192.0.2.1"));
  EXPECT_EQ(own.interface_address, ip("192.0.2.1"));
  EXPECT_EQ(own.tunnel.handle.kind_index, 0x05000002u);
  EXPECT_EQ(own.tunnel.handle.address, ip("203.0.113.2"));
  // The log shortens a tunnel to id, kind, index and address: 0x80000009 with 0x05000002 is
  // printed as 9.static.2, and 0x80000003 with 0x02000004 as 3.isakmp.4. The top bit of the id is
  // not shown.
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "120 interface Info: Looking up 192.0.2.50->198.51.100.7 proto 17, "
                             "required_src=192.0.2.99: got (nontrans) ifaddr=192.0.2.1, source=192.0.2.1, "
                             "tun=9.static.2@203.0.113.2 & (trans) ifaddr=192.0.2.1, source=192.0.2.99, "
                             "tun=3.isakmp.4@203.0.113.1"});

  // Without a required source the route of the call as sent goes to the
  // own-address result, and the other is left alone.
  log.clear();
  rec = call(IPPROTO_UDP, nullptr, 0, "198.51.100.7", 53);
  // Filled with an address the route never mentions, so a write to this result would be seen.
  tr_route_result untouched{ip("1.2.3.4"), ip("1.2.3.4"), {}};
  own = {};
  ASSERT_EQ(tr_reflect_route(&rec, &untouched, &own), 0);
  EXPECT_EQ(untouched.source, ip("1.2.3.4"));
  EXPECT_EQ(own.source, ip("192.0.2.99"));
  EXPECT_EQ(own.tunnel.handle.id, 0x80000003u);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{
                "120 interface Info: Looking up 192.0.2.50->198.51.100.7 proto 17, no required_src: "
                "got ifaddr=192.0.2.1, source=192.0.2.99, tun=3.isakmp.4@203.0.113.1"});
  const auto got = probes();
  ASSERT_EQ(got.size(), 2u);
  // Without a required source the field is 0 and the next word has all bits set; with one, that
  // word is 0, as checked in the packet image test.
  EXPECT_EQ(word_at(got[1], 64), 0u);
  EXPECT_EQ(word_at(got[1], 68), 0xffffffffu);
  // Each probe takes the next sequence number.
  EXPECT_EQ(word_at(got[1], 4), word_at(got[0], 4) + 1);
}

TEST_F(RouteProbe, TheInterfaceProbeSetsTheEndpointsInterfaceAddress) {
  sim->script("route 203.0.113.0/24 if=192.0.2.1 own=192.0.2.1");
  tr_endpoint end{};
  end.address.sin_family = AF_INET;
  end.address.sin_addr.s_addr = ip("203.0.113.5");
  ASSERT_EQ(tr_reflect_route_if(&end), 0);
  EXPECT_EQ(end.interface_address, ip("192.0.2.1"));
  const auto got = probes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(word_at(got[0], 0), 1u);
  // After kind and sequence number nothing is filled in. The address asked about is not in the
  // message: the probe is sent to it, and the answer tells the interface.
  for (size_t i = 8; i < ZPROBE_SIZE; i++) EXPECT_EQ(got[0][i], 0) << i;
}

// The system's own address is recognised before anything is sent. The interface address is filled
// in directly, and no route is scripted because none is needed.
TEST_F(RouteProbe, ALocalDestinationSendsNothing) {
  tr_conn_info rec = call(IPPROTO_UDP, "192.0.2.1", 5000, "192.0.2.1", 53);
  tr_route_result req{}, own{};
  EXPECT_EQ(tr_reflect_route(&rec, &req, &own), 0);
  EXPECT_EQ(rec.destination.interface_address, ip("192.0.2.1"));
  tr_endpoint end{};
  end.address.sin_addr.s_addr = ip("192.0.2.1");
  EXPECT_EQ(tr_reflect_route_if(&end), 0);
  EXPECT_EQ(end.interface_address, ip("192.0.2.1"));
  EXPECT_EQ(sim->counter("probes"), 0);
}

TEST_F(RouteProbe, ASilentResponderGetsSixAttemptsAndTheWarning) {
  LogCapture log;
  // Short waits keep the six unanswered attempts from slowing the test down.
  zprobe_set_waits(5000, 20000);
  sim->script("probe-mode silent");
  tr_conn_info rec = call(IPPROTO_TCP, "192.0.2.1", 40000, "198.51.100.9", 80);
  tr_route_result req{}, own{};
  EXPECT_EQ(tr_reflect_route(&rec, &req, &own), -1);
  EXPECT_EQ(sim->counter("probes"), 6);
  // The first attempt goes out on the shared socket, the others on the
  // probe's own one.
  const auto events = sim->events("probe");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_NE(event_fields(events[0]).at("from"), event_fields(events[1]).at("from"));
  for (size_t i = 2; i < events.size(); i++)
    EXPECT_EQ(event_fields(events[i]).at("from"), event_fields(events[1]).at("from"));
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{
                "343 Interfaces Warning: Unable to determine tunnel information for destination "
                "address 198.51.100.9 - is the system local and down? -- test connectivity with ping"});

  // A destination the module has no route for is not answered either.
  log.clear();
  sim->script("probe-mode normal");
  tr_endpoint end{};
  end.address.sin_addr.s_addr = ip("203.0.113.8");
  EXPECT_EQ(tr_reflect_route_if(&end), -1);
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "343 Interfaces Warning: Unable to determine interface for destination address "
                             "203.0.113.8 - is the system local and down? -- test connectivity with ping"});
}

TEST_F(RouteProbe, ADestinationThatCannotBeSentToIsTriedSixTimes) {
  LogCapture log;
  zprobe_set_waits(5000, 5000);
  tr_endpoint end{};
  // This address lies in the unreachable half of the network, so sending fails on the spot and no
  // answer is waited for. Each failed attempt is logged, and the closing warning makes the seventh
  // line.
  end.address.sin_addr.s_addr = ip("203.0.113.200");
  EXPECT_EQ(tr_reflect_route_if(&end), -1);
  const std::string failed =
      "301 Internal warning: Failed to send ZurirazIvido message to 203.0.113.200: No route to host";
  EXPECT_EQ(log.count(failed), 6u) << log.dump();
  EXPECT_EQ(
      log.texts().back(),
      "343 Interfaces Warning: Unable to determine interface for destination address 203.0.113.200 - is the "
      "system local and down? -- test connectivity with ping");
  EXPECT_EQ(log.texts().size(), 7u);
}

// The wrong answer arrives first and must not end the wait. The right one is taken within the same
// attempt, which is why one probe is enough.
TEST_F(RouteProbe, AnAnswerWithAnotherSequenceIsIgnored) {
  sim->script("route 198.51.100.0/24 if=192.0.2.1 own=192.0.2.1 src=192.0.2.1");
  sim->script("probe-mode wrongseq");
  tr_conn_info rec = call(IPPROTO_UDP, nullptr, 0, "198.51.100.7", 53);
  tr_route_result req{}, own{};
  ASSERT_EQ(tr_reflect_route(&rec, &req, &own), 0);
  EXPECT_EQ(own.interface_address, ip("192.0.2.1"));
  // One probe, answered first wrongly and then rightly.
  ASSERT_EQ(sim->counter("probes"), 1);
  EXPECT_EQ(event_fields(sim->events("probe")[0]).at("answer"), "wrongseq");
}

TEST_F(RouteProbe, AnAnswerOfAnotherSizeIsAMismatch) {
  LogCapture log;
  // Waits long enough for every answer to arrive within its attempt.
  zprobe_set_waits(300000, 300000);
  sim->script("route 198.51.100.0/24 if=192.0.2.1 own=192.0.2.1");
  sim->script("probe-mode wrongsize=100");
  tr_conn_info rec = call(IPPROTO_UDP, "192.0.2.1", 5000, "198.51.100.9", 53);
  tr_route_result req{}, own{};
  // The short answers are not read as results. Three probes go out, but the caller gets one
  // failure and the log one line giving both sizes.
  EXPECT_EQ(tr_reflect_route(&rec, &req, &own), -1);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"301 Internal warning: Unable to determine tunnel information for "
                                     "destination address 198.51.100.9 - message size mismatch 100 "
                                     "!= 140"});
  // A wrong answer is no time-out: the probe is sent again only after one.
  EXPECT_EQ(sim->counter("probes"), 3);
}

// Two probes at once, one of them never answered. The counter records the order in which they
// finish: the live one must be first although it started second. Were it held up until the other
// gave up, the numbers would be swapped.
TEST_F(RouteProbe, AnUnansweredDestinationHoldsOthersUpForOneShortWaitOnly) {
  sim->script("route 198.51.100.0/24 if=192.0.2.1 own=192.0.2.1");
  zprobe_set_waits(20000, 100000);
  std::atomic<int> order{0};
  int dead_done = 0, live_done = 0;
  std::thread dead([&] {
    tr_endpoint end{};
    end.address.sin_addr.s_addr = ip("203.0.113.99");  // no route: never answered
    EXPECT_EQ(tr_reflect_route_if(&end), -1);
    dead_done = ++order;
  });
  // Starts once the dead probe is under way.
  for (int i = 0; i < 1000 && sim->counter("probes") == 0; i++) usleep(1000);
  std::thread live([&] {
    tr_endpoint end{};
    end.address.sin_addr.s_addr = ip("198.51.100.7");
    EXPECT_EQ(tr_reflect_route_if(&end), 0);
    live_done = ++order;
  });
  live.join();
  dead.join();
  // Each number is written by one thread and read after both have been joined, so they need not be
  // atomic.
  EXPECT_EQ(live_done, 1);
  EXPECT_EQ(dead_done, 2);
}

TEST_F(RouteProbe, JunkFromAnyoneButTheResponderCostsNoAttempt) {
  sim->script("route 198.51.100.0/24 if=192.0.2.1 own=192.0.2.1");
  tr_endpoint end{};
  end.address.sin_addr.s_addr = ip("198.51.100.7");
  ASSERT_EQ(tr_reflect_route_if(&end), 0);  // the shared socket now exists
  const std::string from = event_fields(sim->events("probe").back()).at("from");
  const uint16_t port = static_cast<uint16_t>(std::stoi(from.substr(from.find(':') + 1)));

  // Anyone who finds the port: 300 datagrams queued before the next
  // probes, and more while they run.
  const int junk = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // The junk is sent to the loopback address from a socket of its own, so its sender is not the
  // address being probed.
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint8_t bytes[40] = {1};
  auto send_junk = [&] {
    return sendto(junk, bytes, sizeof bytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(sizeof bytes);
  };
  for (int i = 0; i < 300; i++) ASSERT_TRUE(send_junk());
  std::atomic<bool> done{false};
  std::thread flood([&] {
    // Ends after 100000 datagrams even if the flag is late. The result is not checked here, as a
    // full queue may refuse some.
    for (int i = 0; i < 100000 && !done; i++) send_junk();
  });
  LogCapture log;
  int answered = 0;
  // Counts the probes that succeed. Nothing between the thread's start and its join may leave the
  // test early, because destroying a thread that was not joined ends the program; hence a count
  // here and the check after the join.
  for (int i = 0; i < 10; i++) answered += tr_reflect_route_if(&end) == 0;
  done = true;
  flood.join();
  close(junk);
  EXPECT_EQ(answered, 10) << log.dump();
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

// Uses no fixture, so it also runs where the namespace cannot be set up. An answer must have
// exactly the expected size and the sequence asked for.
TEST(RouteProbeAnswer, CountsOnlyWholeAnswersWithTheSequence) {
  zprobe_answer a{};
  a.seq = 77;
  zprobe_answer out{};
  EXPECT_TRUE(zprobe_answer_decode(&a, sizeof a, 77, &out));
  EXPECT_FALSE(zprobe_answer_decode(&a, sizeof a, 78, &out));
  EXPECT_FALSE(zprobe_answer_decode(&a, sizeof a - 1, 77, &out));
  // Begins with the valid answer, sequence 77 included, so its length is the one reason to turn it
  // down.
  uint8_t longer[ZPROBE_SIZE + 1] = {};
  memcpy(longer, &a, sizeof a);
  EXPECT_FALSE(zprobe_answer_decode(longer, sizeof longer, 77, &out));
}

}  // namespace
