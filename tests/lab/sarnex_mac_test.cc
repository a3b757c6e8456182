// MAC address checks against a real ARP table: the test process moves into
// a network namespace of its own with a veth pair (192.0.2.1/24 on mv0) and
// neighbour entries made with "ip neigh", then asks the access decisions
// about rules that carry MAC addresses.  No entry the test made may change
// or disappear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sarnex/mac.h"
#include "tests/lab/lab.h"
#include "tests/sarnex/decide_fixture.h"
#include "tests/support/netns.h"

namespace {

// The requests and the expected log lines share this id, which is also how an "A" request refers
// to the "V" request before it.
const std::string kId = "67108865";
const std::string k105 = "105 dns[" + kId + "]: connection for pc.corp to ns.corp";
const std::string k201 = "201 dns[" + kId + "]: access denied for pc.corp to ns.corp";

// Builds the request without a newline, so a test can append further fields such as " 1".
std::string V(const char* src, const char* dst = "10.9.0.1") {
  return std::string("Vdns ") + src + " pc.corp " + dst + " ns.corp " + kId;
}

// The neighbour entries of mv0, one a line as "ip neigh" shows them.
std::string neighbours() { return lab_output({"ip", "neigh", "show", "dev", "mv0"}); }

// inet_addr() gives network byte order, while the functions under test take host order.
uint32_t host_order_of(const char* dotted) { return ntohl(inet_addr(dotted)); }

// Set once for the suite, then read by every test's SetUp() and TearDown().
bool namespace_ready = false;
std::string namespace_why;

// The namespace and its neighbour entries are made once and shared by all the tests, so a test
// that disturbed an entry would spoil the later ones; TearDown() checks for that after each test.
class MacChecks : public DecideTables {
 protected:
  static void SetUpTestSuite() {
    // The chain stops at the first step that fails. Both ends of the veth pair are brought up
    // because mv0 has no carrier while its peer is down. Addresses .5 and .6 get permanent entries
    // and .8 a stale one; .9 and .10 are left without an entry for the tests that need that.
    namespace_ready = netns_enter_private(&namespace_why) &&
                      netns_ip("link add mv0 type veth peer name mv1") &&
                      netns_ip("addr add 192.0.2.1/24 dev mv0") && netns_ip("link set mv0 up") &&
                      netns_ip("link set mv1 up") &&
                      netns_ip("neigh add 192.0.2.5 lladdr 02:00:00:00:00:05 nud permanent dev mv0") &&
                      netns_ip("neigh add 192.0.2.6 lladdr 02:00:00:00:00:06 nud permanent dev mv0") &&
                      netns_ip("neigh add 192.0.2.8 lladdr 02:00:00:00:00:08 nud stale dev mv0");
    // A reason already given for the namespace itself is kept; only a failed "ip" step gets this
    // text.
    if (namespace_why.empty() && !namespace_ready) namespace_why = "could not set up the veth pair";
  }

  void SetUp() override {
    if (!namespace_ready) GTEST_SKIP() << namespace_why;
    DecideTables::SetUp();
    load_people();
  }
  void TearDown() override {
    // TearDown() runs even when SetUp() skipped the test, and then the base fixture was never set
    // up.
    if (!namespace_ready) return;
    // Every entry the test made is still there, as made.
    const std::string n = neighbours();
    EXPECT_NE(n.find("192.0.2.5 lladdr 02:00:00:00:00:05 PERMANENT"), std::string::npos) << n;
    EXPECT_NE(n.find("192.0.2.6 lladdr 02:00:00:00:00:06 PERMANENT"), std::string::npos) << n;
    // The state is left out for this entry because the kernel may move a stale entry to another
    // state when the address is used.
    EXPECT_NE(n.find("192.0.2.8 lladdr 02:00:00:00:00:08"), std::string::npos) << n;
    DecideTables::TearDown();
  }
};

// Covers a permanent and a stale entry. The second rule writes the address as 2:0:0:0:0:8 and
// still matches 02:00:00:00:00:08, so the bytes are compared and not the text.
TEST_F(MacChecks, MatchingEntriesAllow) {
  rules(
      "<> 192.0.2.5=02:00:00:00:00:05 allow 10.9.0.1 (dns noauth)\n"
      "<> 192.0.2.8=2:0:0:0:0:8 allow 10.9.0.1 (dns noauth)\n");
  LogCapture log;
  EXPECT_EQ(ask(V("192.0.2.5")), "VOK dns noauth .v300");
  EXPECT_EQ(ask(V("192.0.2.8")), "VOK dns noauth .v300");
  EXPECT_EQ(log.texts(), (strings{k105 + " [rule line 1] [no auth required]",
                                  k105 + " [rule line 2] [no auth required]"}));
}

TEST_F(MacChecks, MismatchRefuses) {
  fake_names::get().hosts["gate.lab"] = {"192.0.2.6"};
  rules(
      "<> 192.0.2.6=02:00:00:00:00:99 allow 10.9.0.1 (dns noauth)\n"
      "<> 10.1.2.3 allow 192.0.2.6=02:00:00:00:00:99 (dns noauth)\n"
      "<> gate.lab=02:00:00:00:00:99 allow 10.9.0.2 (dns noauth)\n");
  LogCapture log;
  EXPECT_EQ(ask(V("192.0.2.6")), "VNO");
  EXPECT_EQ(ask(V("10.1.2.3", "192.0.2.6")), "VNO");
  EXPECT_EQ(ask(V("192.0.2.6", "10.9.0.2")), "VNO");
  EXPECT_EQ(log.texts(),
            (strings{"502 ethernet address mismatch for 192.0.2.6: ARP returns 02:00:00:00:00:06",
                     k201 + " [rule line 1] [MAC address mismatch (src)]",
                     "502 ethernet address mismatch for 192.0.2.6: ARP returns 02:00:00:00:00:06",
                     k201 + " [rule line 2] [MAC address mismatch (dest)]",
                     "502 ethernet address mismatch for gate.lab: ARP returns 02:00:00:00:00:06",
                     k201 + " [rule line 3] [MAC address mismatch (src)]"}));
}

TEST_F(MacChecks, MismatchRefusesTheUser) {
  rules("<> 192.0.2.6=02:00:00:00:00:99 allow 10.9.0.1 (dns noauth group=[staff])\n");
  LogCapture log;
  // A user rule leaves the check to the decision for the user.
  EXPECT_EQ(ask(V("192.0.2.6") + " 1"), "VOK .auth .v300");
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  // The id ties this to the request above. The refusal comes only now, and its 201 record carries
  // no reason in brackets, unlike a refusal made at the "V" request.
  EXPECT_EQ(ask("Aalice " + kId), "ANO");
  EXPECT_EQ(log.texts(),
            (strings{"502 ethernet address mismatch for 192.0.2.6: ARP returns 02:00:00:00:00:06",
                     k201 + " [rule line 1]"}));
}

TEST_F(MacChecks, OffLinkAddressIsAllowedWithAWarning) {
  rules("<> 203.0.113.7=02:00:00:00:00:07 allow 10.9.0.1 (dns noauth)\n");
  LogCapture log;
  EXPECT_EQ(ask(V("203.0.113.7")), "VOK dns noauth .v300");
  EXPECT_EQ(log.texts(), (strings{"309 Warning in config file (line " + std::to_string(gwfile_line()) +
                                      ": 203.0.113.7 is not on the local ethernet)",
                                  k105 + " [rule line 1] [no auth required]"}));
  // Results of check_if() in these tests: -3 for an address on no local network, -2 for the
  // machine's own, 0 for another address on the link.
  EXPECT_EQ(check_if(host_order_of("203.0.113.7")), -3);
}

TEST_F(MacChecks, OwnAddressNeedsNoEntry) {
  // Nothing gave mv0 this MAC address, so the call is not allowed because of a match: the
  // comparison is skipped for an own address.
  rules("<> 192.0.2.1=02:00:00:00:00:01 allow 10.9.0.1 (dns noauth)\n");
  LogCapture log;
  EXPECT_EQ(ask(V("192.0.2.1")), "VOK dns noauth .v300");
  EXPECT_EQ(log.texts(), strings{k105 + " [rule line 1] [no auth required]"});
  EXPECT_EQ(check_if(host_order_of("192.0.2.1")), -2);
  EXPECT_EQ(neighbours().find("192.0.2.1 "), std::string::npos);
}

TEST_F(MacChecks, AddressWithoutEntryCannotBeVerified) {
  // Unlike a mismatch, a missing entry does not refuse the call; it only adds the 311 warning
  // before the connection record.
  rules("<> 192.0.2.9=02:00:00:00:00:09 allow 10.9.0.1 (dns noauth)\n");
  LogCapture log;
  EXPECT_EQ(ask(V("192.0.2.9")), "VOK dns noauth .v300");
  EXPECT_EQ(log.texts(), (strings{"311 Warning: can't verify ethernet address for 192.0.2.9",
                                  k105 + " [rule line 1] [no auth required]"}));
  // The entry the check made for itself is gone again.
  EXPECT_EQ(neighbours().find("192.0.2.9 "), std::string::npos) << neighbours();
  char device[IFNAMSIZ] = "";
  // For an address on the link, the interface name is written to the second argument, which needs
  // IFNAMSIZ bytes.
  EXPECT_EQ(check_if(host_order_of("192.0.2.9"), device), 0);
  EXPECT_STREQ(device, "mv0");
}

TEST_F(MacChecks, ReresolvingLeavesOtherEntriesAlone) {
  ether_addr found{};
  // mac points into found, so whatever the calls below write is what ether_ntoa(&found) prints.
  uint8_t* mac = found.ether_addr_octet;
  EXPECT_EQ(getarp(mac, host_order_of("192.0.2.5"), "mv0"), 1);
  EXPECT_STREQ(ether_ntoa(&found), "02:00:00:00:00:05");
  // The ARP table needs the device to find an entry at all.
  LogCapture log;
  EXPECT_EQ(getarp(mac, host_order_of("192.0.2.5"), ""), 0);
  EXPECT_EQ(log.count("301 Internal warning: getarp ioctl failed"), 1u) << log.dump();
  for (const char* a : {"192.0.2.5", "192.0.2.6", "192.0.2.8"})
    EXPECT_EQ(fake_arp(host_order_of(a), "mv0"), 0) << a;
  // fake_arp() gives 0 for the addresses that have an entry and 1 for this one, which has none. In
  // both cases the table must look the same afterwards.
  EXPECT_EQ(fake_arp(host_order_of("192.0.2.10"), "mv0"), 1);
  EXPECT_EQ(neighbours().find("192.0.2.10 "), std::string::npos) << neighbours();
  // No device is passed here. Asking for .6 after .5 shows that the buffer was really rewritten
  // and does not still hold the earlier answer.
  EXPECT_EQ(arp_resolve(host_order_of("192.0.2.6"), mac), 1);
  EXPECT_STREQ(ether_ntoa(&found), "02:00:00:00:00:06");
}

}  // namespace
