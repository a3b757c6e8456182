// NAT pools: every directive and warning of natpool.cf, pool sharing and
// overlaps, and the blocks that cover a range against Python's minimal
// CIDR cover.  Host names come from a hosts file of the test's own.
#include "policy/natpool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "policy/natmap.h"
#include "runtime/conf/paths.h"
#include "runtime/host/hostlookup.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

// Host order, in which pools and mappings keep the bounds of their ranges, so that they compare as
// numbers. Interface and tunnel addresses are in network order and are compared with net()
// instead; mixing the two fails on a little-endian machine.
uint32_t host(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}
uint32_t net(const char* dotted) { return htonl(host(dotted)); }

std::string dotted_host(uint32_t h) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{htonl(h)};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

class NatPoolTest : public ::testing::Test {
 protected:
  // Each test starts 100000 seconds after the one before, so the 15-second limit on file tests
  // cannot carry over from an earlier test.
  static time_t fresh_time() {
    static time_t t = 1700000000;
    return t += 100000;
  }
  std::string dir = test_config_dir();
  std::string path = dir + "/natpool.cf";
  TempDir etc;
  FakeClock clock{fresh_time()};
  LogCapture log;

  void SetUp() override {
    write_file(etc.file("hosts"), "192.0.2.50 natpeer.example\n");
    write_file(etc.file("host.conf"), "order hosts\n");
    hosts_set_paths(etc.file("hosts").c_str(), etc.file("host.conf").c_str());
    nat_reset();
  }
  // Runs before the members are destroyed, so the lookup paths are given up while the files in etc
  // still exist.
  void TearDown() override {
    nat_reset();
    hosts_set_paths(nullptr, nullptr);
  }

  // The log is cleared before the refresh, so what remains in it afterwards are the messages about
  // this very file. The load() in natmap_test.cc clears it after the refresh instead. The 16
  // seconds get past the limit of one file test per 15 seconds.
  void load(std::string_view text) {
    replace_file(path, text);
    clock.advance(16);
    log.clear();
    nat_refresh();
  }

  // The tail of a warning about an item; the line is the one the item stands on, counted from 1.
  std::string where(int line) { return " on line " + std::to_string(line) + " of " + path; }

  // The list has the last mapping of the file at its head, so inserting at the front turns it
  // round. The pointers are those of the live list, not copies.
  static std::vector<const nat_mapping*> mapping_list() {
    std::vector<const nat_mapping*> out;
    for (const nat_mapping* m = nat_mapping_list(); m; m = m->next) out.insert(out.begin(), m);
    return out;  // file order
  }
  static std::vector<const nat_pool*> pool_list() {
    std::vector<const nat_pool*> out;
    for (const nat_pool* p = nat_pool_list(); p; p = p->next) out.insert(out.begin(), p);
    return out;
  }

  // The action and name chosen for a call.
  static std::string choose(const char* client, const char* to, const char* arrival = "192.0.2.1") {
    nat_addr_info s{net(client), net(arrival), {}}, d{net(to), 0, {}};
    nat_choice c{};
    const char* name = nullptr;
    const int a = nat_choose(&c, &name, &s, &d);
    std::string out = std::to_string(a) + " " + (name ? name : "(null)");
    if (a == NAT_ACTION_NAT) out += " " + dotted_host(ntohl(c.nat_address));
    return out;
  }
};

TEST_F(NatPoolTest, EveryDirectiveIsTaken) {
  // The first mapping runs over three lines and the last line holds three mappings: it is "end",
  // not the line break, that closes a mapping. The leading * of *future=1 marks a directive that
  // may be unknown, so no warning is expected.
  load(
      "# full mapping over two lines\n"
      "id=web pid=pool1 real=10.0.0.0-10.0.0.255 nat=203.0.113.0-203.0.113.255 src=10.0.0.0-10.0.1.255\n"
      "  dst=198.51.100.0-198.51.100.255 srctun=7.static.6@192.0.2.9 srcif=lo dsttun=* dstif=192.0.2.2\n"
      "  duplicate dynamic qual=hndl qual=!gw action=nat *future=1 end\n"
      "id=fw dst=natpeer.example action=firewall end\n"
      "id=c1 action=client end id=c2 action=client_may end id=c3 action=client_override end\n");
  EXPECT_EQ(log.texts(), lines{});
  const auto ms = mapping_list();
  ASSERT_EQ(ms.size(), 5u);
  const nat_mapping* m = ms[0];
  EXPECT_STREQ(m->id, "web");
  EXPECT_EQ(m->src_low, host("10.0.0.0"));
  EXPECT_EQ(m->src_high, host("10.0.0.255")) << "narrowed to the real range";
  EXPECT_EQ(m->dst_low, host("198.51.100.0"));
  EXPECT_EQ(m->dst_high, host("198.51.100.255"));
  // In "7.static.6" the kind static becomes 5 in the top byte and the 6 goes into the low bits;
  // the leading 7 is the tunnel id, stored with its top bit set.
  EXPECT_EQ(m->src_tunnel.kind_index, 5u << 24 | 6);
  EXPECT_EQ(m->src_tunnel.id, 7u | TUNNEL_ID_TOP_BIT);
  EXPECT_EQ(m->src_tunnel.address, net("192.0.2.9"));
  // The * of dsttun leaves the id at zero, yet NAT_DST_TUNNEL is set in the constraints below. The
  // flag, not a nonzero id, says that the directive was given.
  EXPECT_EQ(m->dst_tunnel.id, 0u);
  // An interface can be given by name: lo is turned into its address when the file is read.
  EXPECT_EQ(m->src_interface, net("127.0.0.1"));
  EXPECT_EQ(m->dst_interface, net("192.0.2.2"));
  EXPECT_EQ(m->constraints, NAT_SRC_TUNNEL | NAT_SRC_INTERFACE | NAT_DST_TUNNEL | NAT_DST_INTERFACE);
  EXPECT_EQ(m->action, NAT_ACTION_NAT);
  ASSERT_NE(m->pool, nullptr);
  const nat_pool* p = m->pool;
  EXPECT_STREQ(p->name, "pool1");
  EXPECT_EQ(p->real_low, host("10.0.0.0"));
  EXPECT_EQ(p->real_high, host("10.0.0.255"));
  EXPECT_EQ(p->nat_low, host("203.0.113.0"));
  EXPECT_EQ(p->nat_high, host("203.0.113.255"));
  // QUAL_IF is set although no directive asks for it, qual=hndl adds to it, and qual=!gw leaves no
  // flag behind.
  EXPECT_EQ(p->flags, NAT_POOL_DUPLICATE | NAT_POOL_DYNAMIC | NAT_POOL_QUAL_IF | NAT_POOL_QUAL_HNDL);
  EXPECT_EQ(p->locked_interface, net("127.0.0.1")) << "a new pool is locked to its mapping's source";
  EXPECT_EQ(p->locked_tunnel.id, 7u | TUNNEL_ID_TOP_BIT);

  EXPECT_STREQ(ms[1]->id, "fw");
  // A single address, here from a host name, becomes a range whose two ends are equal.
  EXPECT_EQ(ms[1]->dst_low, host("192.0.2.50"));
  EXPECT_EQ(ms[1]->dst_high, host("192.0.2.50"));
  EXPECT_EQ(ms[1]->src_low, 0u) << "no src: all sources";
  EXPECT_EQ(ms[1]->src_high, 0xffffffffu);
  EXPECT_EQ(ms[1]->pool, nullptr);
  EXPECT_EQ(ms[1]->action, NAT_ACTION_FIREWALL);
  EXPECT_EQ(ms[2]->action, NAT_ACTION_CLIENT);
  EXPECT_EQ(ms[3]->action, NAT_ACTION_CLIENT_MAY);
  EXPECT_EQ(ms[4]->action, NAT_ACTION_CLIENT_OVERRIDE);
  EXPECT_EQ(ms[4]->dst_low, 0u) << "no dst: all destinations";
  EXPECT_EQ(ms[4]->dst_high, 0xffffffffu);
}

TEST_F(NatPoolTest, EveryRefusalIsReportedAndDropsTheMapping) {
  // The token is the item the warning quotes. A bad value is reported at its own directive; an
  // all-zero source or destination is found when the mapping is closed, so there the token is
  // "end". A null reason selects the other message, "Invalid item found".
  struct {
    const char* line;
    const char* token;
    const char* reason;  // null: unknown directive
  } cases[] = {
      {"id=a bogus=1 action=firewall end", "bogus=1", nullptr},
      {"id=a srctun=12.vpn.3 end", "srctun=12.vpn.3", "Cannot parse string as a tunnel identifier"},
      {"id=a dsttun=1@300.0.0.1 end", "dsttun=1@300.0.0.1", "Cannot parse string as a tunnel identifier"},
      {"id=a src=10.0.0.300 end", "src=10.0.0.300", "Unable to convert to an address"},
      {"id=a srcif=nosuch0 end", "srcif=nosuch0", "Unable to convert to an address"},
      {"id=a dst=no-such-host.example end", "dst=no-such-host.example", "Hostname cannot be resolved"},
      {"id=a dst=1.2.3.4-5.6.7.8-9.9.9.9 end", "dst=1.2.3.4-5.6.7.8-9.9.9.9", "Address cannot be parsed"},
      {"id=a dst=100.100.100.100-100.100.100.1000000000000000 end",
       "dst=100.100.100.100-100.100.100.1000000000000000", "Address cannot be parsed"},
      {"id=a src=10.0.0.9-10.0.0.1 end", "src=10.0.0.9-10.0.0.1", "Invalid address range"},
      {"id=a action=masquerade end", "action=masquerade", "Unrecognized nat type"},
      {"id=a action end", "action", "Unrecognized nat type"},
      {"id=a qual=ip end", "qual=ip", "Unrecognized qual type"},
      {"id=a src=0.0.0.0 end", "end", "No source address specification"},
      {"id=a dst=0.0.0.0 end", "end", "No destination address specification"},
  };
  for (const auto& c : cases) {
    // The mapping "after" is sound but shares the line with the refused one, and "next" stands on
    // a line of its own. That just "next" survives shows that reading resumes at the following
    // line.
    load(std::string(c.line) + " id=after action=firewall end\nid=next action=client end\n");
    const std::string want =
        c.reason ? "343 NAT Warning: Unable to process item (" + std::string(c.token) + ")" + where(1) +
                       " -- " + c.reason
                 : "343 NAT Warning: Invalid item found (" + std::string(c.token) + ")" + where(1);
    EXPECT_EQ(log.texts(), lines{want}) << c.line;
    const auto ms = mapping_list();
    ASSERT_EQ(ms.size(), 1u) << "the mapping and the rest of its line are dropped: " << c.line;
    EXPECT_STREQ(ms[0]->id, "next");
  }
}

TEST_F(NatPoolTest, OptionalUnknownDirectiveIsSilentAndMissingEndIsReported) {
  // Both optional directives of a are passed over, with and without a value. The file ends inside
  // b, which is then dropped; this warning names no line because it is made at the end of the
  // file.
  load("id=a *whatever *other=2 action=client end\nid=b action=nat\n");
  EXPECT_EQ(log.texts(),
            lines{"343 NAT Warning: Found extra directives at end of nat configuration -- missing end?"});
  ASSERT_EQ(mapping_list().size(), 1u);
  EXPECT_STREQ(mapping_list()[0]->id, "a");
}

TEST_F(NatPoolTest, PoolsSmallerThanTheirRealRangeAreDynamic) {
  // The first pool has 4 NAT addresses for 16 real ones and cannot give each client its own, so it
  // becomes dynamic without the directive. The second has 16 for 16 and stays static.
  load(
      "id=a pid=small real=10.0.0.0-10.0.0.15 nat=203.0.113.0-203.0.113.3 action=nat end\n"
      "id=b pid=same real=10.1.0.0-10.1.0.15 nat=203.0.113.16-203.0.113.31 action=nat end\n");
  const auto ps = pool_list();
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_TRUE(ps[0]->flags & NAT_POOL_DYNAMIC);
  EXPECT_FALSE(ps[1]->flags & NAT_POOL_DYNAMIC);
}

TEST_F(NatPoolTest, OverlappingPoolsAreRefusedAndIdenticalOnesShared) {
  load(
      "id=a pid=p real=10.0.0.0-10.0.0.255 nat=203.0.113.0-203.0.113.255 srcif=192.0.2.1 action=nat end\n"
      "id=b pid=p real=10.0.0.0-10.0.0.255 nat=203.0.113.0-203.0.113.255 srcif=192.0.2.1 action=nat end\n"
      "id=c pid=q real=10.0.0.0-10.0.0.255 nat=203.0.113.128-203.0.113.200 action=nat end\n"
      "id=d pid=r real=10.9.0.0-10.9.0.255 nat=203.0.112.0-203.0.113.0 action=nat end\n");
  EXPECT_EQ(log.texts(), (lines{"343 nat Warning: two NAT pools have overlapping NAT address ranges: pool p: "
                                "203.0.113.0-203.0.113.255 and pool q: 203.0.113.128-203.0.113.200",
                                "343 nat Warning: two NAT pools have overlapping NAT address ranges: pool p: "
                                "203.0.113.0-203.0.113.255 and pool r: 203.0.112.0-203.0.113.0"}));
  const auto ms = mapping_list();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0]->pool, ms[1]->pool) << "an identical pool is shared";
  ASSERT_EQ(pool_list().size(), 1u);
  EXPECT_EQ(ms[0]->pool->locked_interface, net("192.0.2.1")) << "same source interface: still locked";
  EXPECT_FALSE(ms[0]->pool->flags & NAT_POOL_NOT_LOCKED);

  // The pool is still shared, but its mappings now disagree about the source interface. No single
  // interface could be given for a reverse mapping, so the lock goes and its address is zeroed.
  load(
      "id=a pid=p real=10.0.0.0-10.0.0.255 nat=203.0.113.0-203.0.113.255 srcif=192.0.2.1 action=nat end\n"
      "id=b pid=p real=10.0.0.0-10.0.0.255 nat=203.0.113.0-203.0.113.255 srcif=192.0.2.2 action=nat end\n");
  ASSERT_EQ(pool_list().size(), 1u);
  EXPECT_TRUE(pool_list()[0]->flags & NAT_POOL_NOT_LOCKED) << "another source interface clears the lock";
  EXPECT_EQ(pool_list()[0]->locked_interface, 0u);
}

TEST_F(NatPoolTest, MostSpecificDestinationWinsAndUnmatchedCallsGetTheDefault) {
  load(
      "id=wide dst=198.51.100.0-198.51.100.255 action=client end\n"
      "id=narrow dst=198.51.100.16-198.51.100.31 action=client_may end\n"
      "id=first dst=198.51.100.40 action=firewall end\n"
      "id=second dst=198.51.100.40 action=client_override end\n"
      "id=static pid=s real=10.0.0.0-10.0.0.255 nat=203.0.113.0-203.0.113.255 dst=192.0.2.0-192.0.2.255 "
      "action=nat end\n");
  EXPECT_EQ(choose("10.1.1.1", "198.51.100.1"), "3 wide");
  EXPECT_EQ(choose("10.1.1.1", "198.51.100.20"), "2 narrow");
  EXPECT_EQ(choose("10.1.1.1", "198.51.100.40"), "1 first") << "equally specific: the earlier in the file";
  EXPECT_EQ(choose("10.1.1.1", "198.51.101.1"), "1 default");
  // Offset 7 of the real range becomes offset 7 of the NAT range.
  EXPECT_EQ(choose("10.0.0.7", "192.0.2.9"), "4 static 203.0.113.7");
  // The mapping has no src, but its sources were narrowed to the pool's real range, so this client
  // falls through to the default instead of being refused.
  EXPECT_EQ(choose("10.0.1.7", "192.0.2.9"), "1 default") << "a client outside the real range";
}

TEST_F(NatPoolTest, ReloadReplacesMappingsOnlyWhenTheFileChanged) {
  load("id=a action=client end\n");
  const nat_mapping* before = mapping_list()[0];
  // The last test of the file was in load(), so 10 seconds later it is too early for another. The
  // 6 seconds further down make it 16.
  clock.advance(10);
  replace_file(path, "id=b action=client end\n");
  nat_refresh();
  EXPECT_EQ(mapping_list()[0], before) << "tested at most every 15 seconds";
  clock.advance(6);
  nat_refresh();
  EXPECT_STREQ(mapping_list()[0]->id, "b");
}

// --- the address-list hook ---

// What the hook was told, one report a line: "start", then "low-high" per
// pool (sorted, the list's order is not the point), then "end".
std::vector<std::string> address_lists;
// The report being put together between START and END. It moves to address_lists when END arrives,
// so a report that is not ended does not show up there.
std::vector<std::string> reported_pools;

// The bounds arrive in host order, as dotted_host takes them.
void record_address_list(nat_address_list_call call, uint32_t low, uint32_t high) {
  switch (call) {
    case NAT_ADDRESS_LIST_START:
      reported_pools = {"start"};
      break;
    case NAT_ADDRESS_LIST_POOL:
      reported_pools.push_back(dotted_host(low) + "-" + dotted_host(high));
      break;
    case NAT_ADDRESS_LIST_END: {
      // Sorting starts behind "start", which has to stay first. With no pool in the list the range
      // is empty and the report is just "start end". The order is that of text, not of numbers.
      std::sort(reported_pools.begin() + 1, reported_pools.end());
      std::string line;
      for (const std::string& item : reported_pools) line += item + " ";
      address_lists.push_back(line + "end");
      reported_pools.clear();
      break;
    }
  }
}

class NatAddressListTest : public NatPoolTest {
 protected:
  std::string arp = dir + "/arp.cf";

  // The hook goes in last, after the state is reset, arp.cf is taken away and the list is emptied,
  // so that the first report a test sees comes from its own refresh.
  void SetUp() override {
    NatPoolTest::SetUp();
    retire_file(arp);
    address_lists.clear();
    nat_set_address_list_hook(record_address_list);
  }
  // The hook is removed first, so the reset in the base class cannot add reports while the fixture
  // is being taken down.
  void TearDown() override {
    nat_set_address_list_hook(nullptr);
    retire_file(arp);
    NatPoolTest::TearDown();
  }

  // The reports of one refresh, 16 seconds on.
  std::vector<std::string> refresh() {
    // Emptied first, so the result holds the reports of this refresh alone; an empty result means
    // that the hook was not called.
    address_lists.clear();
    clock.advance(16);
    nat_refresh();
    return address_lists;
  }
};

// Mappings b and c name the same pool with the same ranges and share it, and d has none, so these
// four mappings make two pools.
const char kTwoPools[] =
    "id=a pid=pa real=10.0.0.0-10.0.0.255 nat=203.0.113.0-203.0.113.255 action=nat end\n"
    "id=b pid=pb real=10.0.1.0-10.0.1.15 nat=198.51.100.16-198.51.100.19 action=nat end\n"
    "id=c pid=pb real=10.0.1.0-10.0.1.15 nat=198.51.100.16-198.51.100.19 dst=192.0.2.0-192.0.2.255 "
    "action=nat "
    "end\n"
    "id=d action=client end\n";

TEST_F(NatAddressListTest, EachReadAndEachArpChangeHandsOutTheCurrentPools) {
  using reports = std::vector<std::string>;
  replace_file(path, kTwoPools);
  EXPECT_EQ(refresh(), (reports{"start 198.51.100.16-198.51.100.19 203.0.113.0-203.0.113.255 end"}))
      << "the first read; a pool two mappings share is one pool";

  EXPECT_EQ(refresh(), reports{}) << "nothing changed";

  // One pool goes, one comes.  A cached answer keeps the old pool alive,
  // but it is no longer current.
  nat_pool* old = nat_pool_list();
  while (old && old->nat_low != host("203.0.113.0")) old = old->next;
  // The pool must be found and held before the reload, which would otherwise drop the last hold on
  // it. The matching release comes after the report has been checked.
  ASSERT_NE(old, nullptr);
  nat_pool_hold(old);
  replace_file(path,
               "id=b pid=pb real=10.0.1.0-10.0.1.15 nat=198.51.100.16-198.51.100.19 action=nat end\n"
               "id=e pid=pe real=10.0.2.0-10.0.2.255 nat=192.0.2.128-192.0.2.191 action=nat end\n");
  // Pool pe is in and pa is out, although pa is still held here: a report follows the current
  // file, not which pools are alive.
  EXPECT_EQ(refresh(), (reports{"start 192.0.2.128-192.0.2.191 198.51.100.16-198.51.100.19 end"}));
  nat_pool_release(old);

  // arp.cf changes: the same pools again, without a re-read.
  const nat_mapping* mappings = nat_mapping_list();
  replace_file(arp, "203.0.113.7 02:00:00:00:00:07\n");
  EXPECT_EQ(refresh(), (reports{"start 192.0.2.128-192.0.2.191 198.51.100.16-198.51.100.19 end"}));
  // A re-read would have built a new list, so the unchanged head shows that the pools were
  // reported from what was already loaded.
  EXPECT_EQ(nat_mapping_list(), mappings) << "natpool.cf was not read again";
  EXPECT_EQ(refresh(), reports{}) << "nothing changed";

  // Seen only at the 15-second test, like the file itself.
  replace_file(arp, "203.0.113.8 02:00:00:00:00:08\n");
  clock.advance(16);
  nat_refresh();
  // The refresh just before reported the .8 change; dropping that report leaves the list empty for
  // the early refresh that follows.
  address_lists.clear();
  replace_file(arp, "203.0.113.9 02:00:00:00:00:09\n");
  clock.advance(10);
  nat_refresh();
  EXPECT_EQ(address_lists, reports{}) << "within 15 seconds of the last test";
  // The .9 change was not lost, only put off: 26 seconds after the last test it is seen and
  // reported.
  EXPECT_EQ(refresh(), (reports{"start 192.0.2.128-192.0.2.191 198.51.100.16-198.51.100.19 end"}));

  // Both at once: one report.  arp.cf taken away counts as a change.
  retire_file(arp);
  replace_file(path, "id=d action=client end\n");
  // An empty list is still reported, so a receiver learns that the earlier pools are gone.
  EXPECT_EQ(refresh(), (reports{"start end"})) << "no pool left";

  // Without a hook nothing is called.
  nat_set_address_list_hook(nullptr);
  replace_file(path, kTwoPools);
  EXPECT_EQ(refresh(), reports{});
  EXPECT_EQ(nat_pool_list() != nullptr, true) << "the file was read all the same";
}

// --- blocks against Python's ipaddress ---

std::string blocks_text(uint32_t low, uint32_t high) {
  // 64 entries are enough for any range: the worst one, 1 to 0xfffffffe, takes two blocks of each
  // length from /32 to /2, 62 in all. The trailing space after each block matches what the script
  // prints.
  nat_block b[64];
  const int n = nat_range_blocks(low, high, b, 64);
  std::string out;
  for (int i = 0; i < n; i++) out += dotted_host(b[i].prefix) + "/" + std::to_string(b[i].length) + " ";
  return out;
}

TEST_F(NatPoolTest, BlocksAreTheMinimalCidrCover) {
  // The fixed seed makes the same ranges on every run, so a failure can be repeated.
  std::mt19937 rng(20261217);
  std::vector<std::pair<uint32_t, uint32_t>> ranges = {{0, 0xffffffffu},
                                                       {0, 0},
                                                       {0xffffffffu, 0xffffffffu},
                                                       {1, 0xfffffffeu},
                                                       {host("10.0.0.1"), host("10.0.0.9")},
                                                       {host("10.0.0.0"), host("10.0.0.255")},
                                                       {0x80000000u, 0xffffffffu},
                                                       {0, 0x7fffffffu}};
  for (int i = 0; i < 300; i++) {
    uint32_t a = rng(), b = rng();
    // The sum can pass 0xffffffff and wrap to a small number; the swap below then turns it into a
    // valid, very long range.
    if (i % 3 == 1) b = a + (rng() % 5000);  // short ranges as well as long ones
    if (b < a) std::swap(a, b);
    ranges.emplace_back(a, b);
  }
  TempDir tmp;
  FILE* in = fopen(tmp.file("ranges").c_str(), "w");
  ASSERT_NE(in, nullptr);
  // The addresses go out as plain decimal numbers, which IPv4Address accepts as integers.
  for (const auto& [a, b] : ranges) fprintf(in, "%u %u\n", a, b);
  fclose(in);
  const std::string script =
      "import ipaddress, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    a, b = map(int, line.split())\n"
      "    nets = ipaddress.summarize_address_range(ipaddress.IPv4Address(a), ipaddress.IPv4Address(b))\n"
      "    print(' '.join(f'{n.network_address}/{n.prefixlen}' for n in nets) + ' ')\n";
  write_file(tmp.file("cover.py"), script);
  // One Python process answers all ranges, one line each and in the order of the file, which is
  // what lets the loop below pair them up without a key.
  const std::string cmd = "python3 " + tmp.file("cover.py") + " " + tmp.file("ranges");
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buf[8192];
  for (const auto& [a, b] : ranges) {
    // A missing line, for example because python3 cannot be started, ends the test here.
    ASSERT_NE(fgets(buf, sizeof buf, out), nullptr);
    std::string want(buf);
    // Takes off the line break but keeps the trailing space, which blocks_text writes too.
    want.erase(want.find_last_not_of('\n') + 1);
    EXPECT_EQ(blocks_text(a, b), want) << dotted_host(a) << "-" << dotted_host(b);
  }
  // Nonzero if the script ended with an error, even after it had printed the lines that were read.
  EXPECT_EQ(pclose(out), 0);
  EXPECT_EQ(log.texts(), lines{});
}

TEST_F(NatPoolTest, RangesStoredInTheTreeMatchExactlyTheirAddresses) {
  load("id=r dst=10.0.0.3-10.0.1.4 action=client end\n");
  EXPECT_EQ(choose("10.9.9.9", "10.0.0.2"), "1 default");
  EXPECT_EQ(choose("10.9.9.9", "10.0.0.3"), "3 r");
  EXPECT_EQ(choose("10.9.9.9", "10.0.0.255"), "3 r");
  EXPECT_EQ(choose("10.9.9.9", "10.0.1.4"), "3 r");
  EXPECT_EQ(choose("10.9.9.9", "10.0.1.5"), "1 default");
}

}  // namespace

namespace {

TEST_F(NatPoolTest, MappingWithoutActionTakesTheDefault) {
  // Action 1 is also what unmatched calls get, so the name "bare" is needed to show that the
  // mapping itself was found.
  load("id=bare dst=198.51.100.7 end\n");
  ASSERT_EQ(mapping_list().size(), 1u);
  EXPECT_EQ(mapping_list()[0]->action, NAT_ACTION_FIREWALL);
  EXPECT_EQ(choose("10.0.0.1", "198.51.100.7"), "1 bare");
}

}  // namespace

namespace {

TEST_F(NatPoolTest, DumpListsPoolsAndMappings) {
  load(
      "id=web pid=p real=10.0.0.0-10.0.0.255 nat=203.0.113.0-203.0.113.255 srcif=192.0.2.1 "
      "srctun=7.static.6@192.0.2.9 dst=198.51.100.0-198.51.100.255 action=nat end\n"
      "id=fw action=firewall end\n");
  TempDir tmp;
  // Opened for writing and reading, so the dump can be read back through the same stream after the
  // rewind.
  FILE* f = fopen(tmp.file("dump").c_str(), "w+");
  ASSERT_NE(f, nullptr);
  nat_dump(f);
  rewind(f);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) text += buf;
  fclose(f);
  // The pool has 0 mappings although web uses it: the count is of allocated addresses, and a
  // static pool allocates none. Mappings come out last in the file first, so fw stands before web.
  // Lines for interface and tunnel appear where they are set, and web's source is the real range
  // it was narrowed to.
  EXPECT_EQ(text,
            "NAT pool id: p (0 mappings)\n"
            "    Flags: \n"
            "    Real address: 10.0.0.0-10.0.0.255\n"
            "    Locked to interface: 192.0.2.1\n"
            "    Locked to tunnel: 7.static.6@192.0.2.9\n"
            "    NAT address: 203.0.113.0-203.0.113.255\n"
            "\n"
            "Mapping id: fw\n"
            "    Source address: 0.0.0.0-255.255.255.255\n"
            "    Destination address: 0.0.0.0-255.255.255.255\n"
            "    Action: 1\n"
            "\n"
            "Mapping id: web\n"
            "    Source address: 10.0.0.0-10.0.0.255\n"
            "    On interface: 192.0.2.1\n"
            "    Via tunnel: 7.static.6@192.0.2.9\n"
            "    Destination address: 198.51.100.0-198.51.100.255\n"
            "    Action: 4 (pool p)\n"
            "\n");
}

}  // namespace

namespace {

TEST_F(NatPoolTest, TreeFailuresAreReported) {
  // The empty file is read while allocation still works, so the trees exist and the failure that
  // follows hits the adding of the mapping, not the making of the trees.
  load("");
  radix_fail_allocations_after(0);
  load("id=a dst=10.0.0.0-10.0.0.255 action=client end\n");
  // Turns the failures off again; the setting is not tied to the test and would break later ones
  // if left on.
  radix_fail_allocations_after(-1);
  EXPECT_EQ(log.texts(), (lines{"301 Internal warning: Failed to add item to radix_tree",
                                "343 NAT Warning: Unable to process item (end)" + where(1) +
                                    " -- Unable to create mapping entry"}));
  EXPECT_EQ(nat_mapping_list(), nullptr);

  // The reset drops the trees, so the next refresh has to make them anew and fails at that earlier
  // step.
  nat_reset();
  radix_fail_allocations_after(0);
  nat_refresh();
  radix_fail_allocations_after(-1);
  EXPECT_EQ(log.texts().back(), "301 Internal warning: Unable to initialize NAT trees");
  // Neither the clock nor the file has changed since the failed refresh, yet the file is read now:
  // a failed start does not count as a test of the file, and the mapping is that of the file
  // loaded above.
  nat_refresh();
  EXPECT_EQ(nat_mapping_list()->action, NAT_ACTION_CLIENT) << "made on the next refresh";
}

}  // namespace
