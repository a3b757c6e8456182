// NAT mappings and allocation: static pools both ways, the choice of
// action and source, and dynamic pools against the statistics daemon
// stand-in, which counts the "F" and "B" requests it gets.  The clock is
// injected, so the 120-second answer lifetime is stepped over, not waited
// for.
#include "policy/natmap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conf/paths.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/statsd_standin.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

// The result stays in network byte order, which is what tr_conn_info and nat_addr_info hold.
// map_addr takes host order instead, so the calls to it below wrap this in ntohl.
uint32_t net(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

std::string text(uint32_t network_order) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{network_order};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Started on the first call and then shared by the tests of this process, so its record of
// requests carries over from one test to the next unless it is reset. Its pool is the same four
// addresses as the NAT range of kDynamic; the two have to change together.
StatsdStandin& standin() {
  static StatsdStandin s({"--collect-ms", "0", "--nat-pool", "203.0.113.1-203.0.113.4"});
  return s;
}

// A UDP call (protocol 17) as it looks before any NAT work. The destination's interface address
// stays zero, meaning not known yet; a test that needs one sets it afterwards.
tr_conn_info call(const char* client, int client_port, const char* arrival, const char* destination,
                  int port) {
  tr_conn_info c{};
  c.protocol = 17;
  c.source.address.sin_family = AF_INET;
  c.source.address.sin_addr.s_addr = net(client);
  c.source.address.sin_port = htons(static_cast<uint16_t>(client_port));
  c.source.interface_address = net(arrival);
  c.destination.address.sin_family = AF_INET;
  c.destination.address.sin_addr.s_addr = net(destination);
  c.destination.address.sin_port = htons(static_cast<uint16_t>(port));
  return c;
}

class NatMapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FakeClock clock{1750000000};
    replace_file(test_config_dir() + "/config.cf",
                 "port.velmar-statsd=" + std::to_string(standin().port()) + "\n");
  }
  // Each test begins 100000 seconds after the one before, the first at 1800100000. Time therefore
  // does not run backwards between tests, and an answer cached by an earlier test is far past its
  // 120 seconds.
  static time_t fresh_time() {
    static time_t t = 1800000000;
    return t += 100000;
  }
  std::string dir = test_config_dir();
  FakeClock clock{fresh_time()};
  LogCapture log;

  void SetUp() override {
    nat_reset();
    ASSERT_EQ(standin().control("reset"), "!ok");
  }
  void TearDown() override { nat_reset(); }

  // The 16 seconds get past the limit of one file test per 15 seconds; without them the new file
  // could go unread. They also age cached answers, which matters when a test loads twice. The log
  // is cleared after the refresh, so warnings about the file itself cannot be checked through this
  // helper.
  void load(std::string_view natpool) {
    replace_file(dir + "/natpool.cf", natpool);
    clock.advance(16);
    nat_refresh();
    log.clear();
  }

  // The requests of one letter the stand-in received since its reset.
  static lines requests(char letter) {
    std::istringstream in(standin().control("requests"));
    lines out;
    for (std::string l; std::getline(in, l);)
      if (l.size() > 1 && l[0] == letter && l[1] == ' ') out.push_back(l);
    return out;
  }

  static std::string choose(const char* client, const char* to, const char* arrival = "192.0.2.1") {
    nat_addr_info s{net(client), net(arrival), {}}, d{net(to), 0, {}};
    nat_choice c{};
    const char* name = nullptr;
    errno = 0;
    const int a = nat_choose(&c, &name, &s, &d);
    std::string out = std::to_string(a) + " " + (name ? name : "(null)");
    if (a == NAT_ACTION_NAT) out += " " + text(c.nat_address);
    if (a < 0) out += errno == EADDRNOTAVAIL ? " EADDRNOTAVAIL" : " errno " + std::to_string(errno);
    return out;
  }

  // The result fields are printed on failure too: an unassigned address comes back as itself with
  // rc -1, while an address outside the pools comes back as itself with rc 0. Only rc and errno
  // tell these two apart.
  static std::string reverse(const char* address) {
    nat_reverse_result r{};
    errno = 0;
    const int rc = nat_reverse(&r, net(address));
    char tunnel[TUNHNDL_TEXT_SIZE];
    tunhndl_format(tunnel, &r.tunnel, sizeof tunnel);
    std::string out =
        std::to_string(rc) + " " + text(r.real) + " if=" + text(r.interface_address) + " tun=" + tunnel;
    if (rc < 0 && errno == EADDRNOTAVAIL) out += " EADDRNOTAVAIL";
    return out;
  }
};

// Both ranges hold 256 addresses, so the mapping is by offset and needs no allocation.
constexpr const char* kStatic =
    "id=st pid=stpool real=10.0.0.0-10.0.0.255 nat=192.0.2.0-192.0.2.255 srcif=198.51.100.1 action=nat end\n";
// Sixteen clients share four addresses, which makes the pool dynamic without the directive being
// given.
constexpr const char* kDynamic =
    "id=dyn pid=dynpool real=10.1.0.0-10.1.0.15 nat=203.0.113.1-203.0.113.4 dst=198.51.100.0-198.51.100.255 "
    "action=nat end\n";

TEST_F(NatMapTest, StaticPoolMapsBothWays) {
  load(kStatic);
  EXPECT_EQ(choose("10.0.0.7", "198.51.100.9", "198.51.100.1"), "4 st 192.0.2.7");
  EXPECT_EQ(reverse("192.0.2.7"), "0 10.0.0.7 if=198.51.100.1 tun=0")
      << "the pool is locked to its interface";
  EXPECT_EQ(reverse("192.0.3.7"), "0 192.0.3.7 if=0.0.0.0 tun=0") << "no pool holds it";
  EXPECT_EQ(choose("10.0.0.7", "198.51.100.9", "198.51.100.2"), "1 default") << "another arrival interface";
  EXPECT_EQ(requests('F'), lines{});
  EXPECT_EQ(requests('B'), lines{});
}

TEST_F(NatMapTest, StaticAddressesPastTheRealRangeStayUnmapped) {
  // The NAT range is the larger one here: 256 addresses for 16 hosts. Offset 5 has a host, but
  // offset 200 lies past the last real offset, 15, so the address is returned unchanged.
  load("id=big pid=big real=10.0.0.0-10.0.0.15 nat=192.0.2.0-192.0.2.255 action=nat end\n");
  EXPECT_EQ(reverse("192.0.2.5"), "0 10.0.0.5 if=0.0.0.0 tun=0");
  EXPECT_EQ(reverse("192.0.2.200"), "0 192.0.2.200 if=0.0.0.0 tun=0")
      << "never 10.0.0.200, a host the pool does not map";
}

TEST_F(NatMapTest, ClientOutsideTheRealRangeIsRefusedByMapAddr) {
  load(kStatic);
  const nat_pool* pool = nat_mapping_list()->pool;
  ASSERT_NE(pool, nullptr);
  uint32_t nat = 0;
  EXPECT_EQ(map_addr(pool, ntohl(net("10.0.1.7")), &nat), -1);
  EXPECT_EQ(log.texts(),
            lines{"301 Internal warning: map_addr called with an address (0x0a000107) not in the real "
                  "address range (0x0a000000-0x0a0000ff)."});
  EXPECT_EQ(map_addr(pool, ntohl(net("10.0.0.255")), &nat), 0);
  EXPECT_EQ(text(nat), "192.0.2.255");
}

TEST_F(NatMapTest, DynamicChoiceAsksTheDaemonOncePerLifetime) {
  load(kDynamic);
  EXPECT_EQ(choose("10.1.0.7", "198.51.100.9"), "4 dyn 203.0.113.1");
  // The request carries address, arrival interface and tunnel of the source, then the same three
  // for the destination, with zeros for what is not known.
  EXPECT_EQ(requests('F'), lines{"F 10.1.0.7 192.0.2.1 0 198.51.100.9 0.0.0.0 0"});
  clock.advance(119);
  // A fresh answer is reported under the mapping's id, dyn, and a cached one under the pool's
  // name, dynpool. The text thus tells which path was taken, besides the request count.
  EXPECT_EQ(choose("10.1.0.7", "198.51.100.9"), "4 dynpool 203.0.113.1") << "from the cache: the pool's name";
  EXPECT_EQ(requests('F').size(), 1u);
  EXPECT_EQ(choose("10.1.0.8", "198.51.100.9"), "4 dyn 203.0.113.2") << "another source is another call";
  EXPECT_EQ(requests('F').size(), 2u);
  clock.advance(2);  // 121 seconds after the first answer
  EXPECT_EQ(choose("10.1.0.7", "198.51.100.9"), "4 dyn 203.0.113.1");
  EXPECT_EQ(requests('F').size(), 3u);
}

TEST_F(NatMapTest, DynamicReverseAsksTheDaemonOncePerLifetime) {
  load(kDynamic);
  // The forward choice makes the daemon assign the address, so that the reverse query has a client
  // to find. It does not fill the reverse cache: the first reverse still sends a "B" request.
  ASSERT_EQ(choose("10.1.0.7", "198.51.100.9"), "4 dyn 203.0.113.1");
  EXPECT_EQ(reverse("203.0.113.1"), "0 10.1.0.7 if=192.0.2.1 tun=0");
  EXPECT_EQ(reverse("203.0.113.1"), "0 10.1.0.7 if=192.0.2.1 tun=0");
  EXPECT_EQ(requests('B'), lines{"B 203.0.113.1"});
  clock.advance(121);
  EXPECT_EQ(reverse("203.0.113.1"), "0 10.1.0.7 if=192.0.2.1 tun=0");
  EXPECT_EQ(requests('B').size(), 2u);
  EXPECT_EQ(reverse("203.0.113.2"), "-1 203.0.113.2 if=0.0.0.0 tun=0 EADDRNOTAVAIL") << "not assigned";
}

TEST_F(NatMapTest, NoAllocationRefusesTheCallWithItsWarning) {
  load(kDynamic);
  ASSERT_EQ(standin().control("script F N"), "!ok");
  EXPECT_EQ(choose("10.1.0.7", "198.51.100.9"), "-1 dyn EADDRNOTAVAIL");
  tr_conn_info c = call("10.1.0.7", 4000, "192.0.2.1", "198.51.100.9", 53);
  nat_choice choice{};
  EXPECT_EQ(tr_nat_select(&c, &choice), -1);
  EXPECT_EQ(
      log.count("343 NAT Warning: Unable to allocate NAT address for client on 10.1.0.7 (maybe the NAT pool "
                "referenced by address transform 'dyn' is full) -- connection will be denied"),
      1u);
  // The choose() above and tr_nat_select sent one request each. A refusal is thus not cached
  // either, or the second call would have sent none.
  EXPECT_EQ(requests('F').size(), 2u) << "an N answer is final: one request per call";
}

TEST_F(NatMapTest, UnassignedDynamicDestinationIsRefusedWithTheNotice) {
  load(kDynamic);
  ASSERT_EQ(standin().control("script B N"), "!ok");
  // The call runs the other way round: an outside host calls a NAT address, so the destination has
  // to be mapped back to a client, and the daemon has none for it.
  tr_conn_info c = call("198.51.100.9", 4000, "198.51.100.1", "203.0.113.3", 53);
  EXPECT_NE(tr_do_nat_mappings(&c), 0);
  EXPECT_EQ(log.texts(),
            lines{"238 nat Notice: The address 203.0.113.3 is a member of a dynamic NAT pool, but is "
                  "currently unassigned."});
  // free accepts null, so both names can be released whether or not the mapping filled them in.
  free(c.source.host_name);
  free(c.destination.host_name);
}

TEST_F(NatMapTest, SelectionSetsTheNatSourceByAction) {
  load(
      "id=fw dst=198.51.100.1 action=firewall end\n"
      "id=may dst=198.51.100.2 action=client_may end\n"
      "id=cl dst=198.51.100.3 action=client end\n"
      "id=ov dst=198.51.100.4 action=client_override end\n"
      "id=st pid=stpool real=10.0.0.0-10.0.0.255 nat=192.0.2.0-192.0.2.255 dst=198.51.100.5 action=nat end\n"
      "id=me pid=mepool real=10.0.0.0-10.0.0.255 nat=127.0.0.0-127.0.0.255 dst=198.51.100.6 action=nat "
      "end\n");
  struct {
    const char* to;
    const char* destination_interface;  // already known, or 0.0.0.0
    int result, action;
    const char* nat_source;
    const char* name;
  } cases[] = {
      {"198.51.100.1", "0.0.0.0", 0, 1, "0.0.0.0:0", "fw"},
      {"198.51.100.2", "192.0.2.9", 0, 2, "10.0.0.1:4000", "may"},  // behind another interface
      {"198.51.100.2", "192.0.2.1", 0, 2, "0.0.0.0:0", "may"},      // behind the arrival interface
      {"198.51.100.3", "0.0.0.0", 0, 3, "10.0.0.1:4000", "cl"},
      {"198.51.100.3", "192.0.2.1", -1, 3, "0.0.0.0:0", "cl"},
      {"198.51.100.4", "192.0.2.1", -1, 5, "0.0.0.0:0", "ov"},
      {"198.51.100.5", "0.0.0.0", 0, 4, "192.0.2.1:4000", "st"},
      {"198.51.100.6", "0.0.0.0", 0, 4, "127.0.0.1:0", "me"},  // one of this system's: port 0
      {"198.51.100.7", "0.0.0.0", 0, 1, "0.0.0.0:0", "default"},
  };
  for (const auto& k : cases) {
    tr_conn_info c = call("10.0.0.1", 4000, "192.0.2.1", k.to, 53);
    c.destination.interface_address = net(k.destination_interface);
    nat_choice choice{};
    EXPECT_EQ(tr_nat_select(&c, &choice), k.result) << k.to << " " << k.destination_interface;
    // Action, family, name and arrival interface are checked for the refused rows as well:
    // tr_nat_select fills them in even when it returns -1.
    EXPECT_EQ(c.nat_action, k.action) << k.to;
    EXPECT_EQ(c.nat_source.sin_family, AF_INET);
    EXPECT_EQ(text(c.nat_source.sin_addr.s_addr) + ":" + std::to_string(ntohs(c.nat_source.sin_port)),
              k.nat_source)
        << k.to << " " << k.destination_interface;
    EXPECT_STREQ(c.transform_name, k.name) << k.to;
    EXPECT_EQ(c.arrival_interface, net("192.0.2.1"));
    // Action 4 is NAT_ACTION_NAT, where the source is replaced and the client's real address has
    // to be kept separately.
    if (k.action == 4) {
      EXPECT_EQ(c.client_address, net("10.0.0.1"));
    }
  }
}

TEST_F(NatMapTest, LocalDestinationNeedsNoChoice) {
  // This mapping matches any call and would give action 3. The flag makes tr_do_nat_mappings
  // succeed without a choice, so the action stays 0.
  load("id=cl action=client end\n");
  tr_conn_info c = call("10.0.0.1", 4000, "192.0.2.1", "192.0.2.1", 53);
  c.flags = TR_CONN_TO_LOCAL;
  EXPECT_EQ(tr_do_nat_mappings(&c), 0);
  EXPECT_EQ(c.nat_action, 0);
  EXPECT_EQ(c.nat_source.sin_addr.s_addr, 0u);
}

// Cached answers, and the names calls keep, outlive the pools and mappings
// of the natpool.cf they came from; the sanitizer build checks every read.
TEST_F(NatMapTest, CachedAnswersAndCallNamesSurviveReloads) {
  load(kDynamic);
  tr_conn_info first = call("10.1.0.7", 4000, "192.0.2.1", "198.51.100.9", 53);
  nat_choice choice{};
  ASSERT_EQ(tr_nat_select(&first, &choice), 0);
  ASSERT_STREQ(first.transform_name, "dyn");
  ASSERT_EQ(reverse("203.0.113.1"), "0 10.1.0.7 if=192.0.2.1 tun=0");

  load("id=other action=client end\n");  // the dynamic pool and its mapping are gone
  // The list holds the pools of the current file; a pool that a cached answer still holds is not
  // in it.
  EXPECT_EQ(nat_pool_list(), nullptr);
  EXPECT_STREQ(first.transform_name, "dyn");
  EXPECT_EQ(choose("10.1.0.7", "198.51.100.9"), "4 dynpool 203.0.113.1") << "the cached answer and its pool";
  EXPECT_EQ(reverse("203.0.113.1"), "0 10.1.0.7 if=192.0.2.1 tun=0");
  clock.advance(121);
  // Once the answers have expired, both directions follow the new file: the choice finds the
  // mapping "other", and the reverse finds no pool and returns the address as it is.
  EXPECT_EQ(choose("10.1.0.7", "198.51.100.9"), "3 other");
  EXPECT_EQ(reverse("203.0.113.1"), "0 203.0.113.1 if=0.0.0.0 tun=0");
  EXPECT_STREQ(first.transform_name, "dyn");
}

TEST_F(NatMapTest, ConcurrentCallsAndReloadsShareNoFreedPool) {
  // The rotation changes the names of pool and mapping while the NAT range stays, then switches to
  // a static pool, so a reload replaces the pool the workers are using.
  const std::string files[] = {
      kDynamic,
      "id=dyn2 pid=dynpool2 real=10.1.0.0-10.1.0.15 nat=203.0.113.1-203.0.113.4 "
      "dst=198.51.100.0-198.51.100.255 "
      "action=nat end\n",
      "id=st pid=st real=10.1.0.0-10.1.0.255 nat=192.0.2.0-192.0.2.255 action=nat end\n",
  };
  load(files[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, finished{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      // Until the reloads are done; the bound only keeps a broken run finite.
      for (int i = 0; i < 10000000 && !stop; i++) {
        const std::string client = "10.1.0." + std::to_string((w * 3 + i) % 4);
        // The port is cut to 16 bits in call(), so it wraps to 0 at i = 61536; the choice does not
        // depend on it.
        tr_conn_info c = call(client.c_str(), 4000 + i, "192.0.2.1", "198.51.100.9", 53);
        nat_choice choice{};
        // A call may fail while pools change, so the result itself is not asserted. Reading the
        // name is the point, as it must still be valid memory.
        if (tr_nat_select(&c, &choice) == 0 && c.transform_name) {
          EXPECT_GT(strlen(c.transform_name), 0u);
        }
        nat_reverse_result r;
        nat_reverse(&r, net("203.0.113.1"));
        calls++;
      }
      finished++;
    });
  }
  // Each reload waits until the workers have made more calls since the one
  // before, so reloads and calls interleave however the threads are
  // scheduled (on two cores the reloads could otherwise all end first).
  for (int i = 0; i < 30; i++) {
    const int seen = calls.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for 20 more calls, but gives up when the workers have all ended or 30 seconds are
    // over, so a broken run fails at the count below instead of hanging.
    while (calls.load() < seen + 20 && finished.load() < 4 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    replace_file(dir + "/natpool.cf", files[i % 3]);
    clock.advance(i % 4 == 3 ? 121 : 16);  // some reloads also outlive the cached answers
    nat_refresh();
  }
  // Must come before the joins, or the workers would run on to their loop bound.
  stop = true;
  for (auto& t : workers) t.join();
  // Each of the 30 reloads waited for 20 further calls, so fewer than 600 means that a wait was
  // given up.
  EXPECT_GE(calls.load(), 30 * 20);
}

}  // namespace
