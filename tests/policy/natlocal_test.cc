// The local NAT allocator: dynamic pools allocated in process (no
// statistics daemon), leases under an injected clock, the take-over of
// expired allocations whose address is no longer in use, reloads that move
// allocations to the new pools, and the four messages.
#include "policy/natlocal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/ipgen.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

// The NAT addresses the test says connections still use.
std::set<std::string> used;
int still_used(uint32_t address) { return used.count(ipgen_text(address)) ? 1 : 0; }

// Five NAT addresses, of which .255 and .0 are never handed out; the real
// range is larger, so the pool is dynamic.
constexpr const char* kPool =
    "id=dyn pid=dynpool real=10.1.0.0-10.1.0.255 nat=203.0.113.254-203.0.114.2 "
    "dst=198.51.100.0-198.51.100.255 action=nat end\n";

class NatLocal : public ::testing::Test {
 protected:
  static time_t fresh_time() {
    static time_t t = 1900000000;
    return t += 100000;
  }
  std::string dir = test_config_dir();
  FakeClock clock{fresh_time()};
  LogCapture log;

  void SetUp() override {
    nat_reset();
    used.clear();
    nat_local_install(still_used);
  }
  void TearDown() override {
    nat_local_install(nullptr);
    nat_reset();
  }

  void load(std::string_view natpool) {
    replace_file(dir + "/natpool.cf", natpool);
    clock.advance(16);
    nat_refresh();
  }

  static std::string choose(const char* client, const char* arrival = "192.0.2.1") {
    nat_addr_info s{ipgen_addr(client), ipgen_addr(arrival), {}}, d{ipgen_addr("198.51.100.9"), 0, {}};
    nat_choice c{};
    const char* name = nullptr;
    errno = 0;
    const int a = nat_choose(&c, &name, &s, &d);
    if (a == NAT_ACTION_NAT) return ipgen_text(c.nat_address);
    return std::to_string(a) + (errno == EADDRNOTAVAIL ? " EADDRNOTAVAIL" : "");
  }

  static std::string reverse(const char* address) {
    nat_reverse_result r{};
    errno = 0;
    if (nat_reverse(&r, ipgen_addr(address)) != 0) return errno == EADDRNOTAVAIL ? "EADDRNOTAVAIL" : "error";
    return ipgen_text(r.real) + "@" + ipgen_text(r.interface_address);
  }

  static std::string dump() {
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    nat_dump(out);
    fclose(out);
    std::string s(buf, size);
    free(buf);
    return s;
  }
};

std::string allocating(const char* client, const char* constraints, const char* nat) {
  return std::string("120 NAT Info: Allocating mapping from ") + client + " (" + constraints + ") to " + nat +
         " (pool dynpool)";
}
std::string freeing(const char* client, const char* constraints, const char* nat) {
  return std::string("120 NAT Info: Freeing mapping from ") + client + " (" + constraints + ") to " + nat +
         " (pool dynpool)";
}

TEST_F(NatLocal, ClientsTakeFreeAddressesInTurnAndKeepThem) {
  load(kPool);
  EXPECT_EQ(choose("10.1.0.7"), "203.0.113.254");
  EXPECT_EQ(choose("10.1.0.7"), "203.0.113.254") << "the client's allocation, renewed";
  EXPECT_EQ(choose("10.1.0.7", "192.0.2.9"), "203.0.114.1")
      << "another arrival interface is another client (the \"if\" qualifier); .255 and .0 skipped";
  EXPECT_EQ(choose("10.1.0.8"), "203.0.114.2");
  EXPECT_EQ(log.texts(), (lines{allocating("10.1.0.7", "interface 192.0.2.1", "203.0.113.254"),
                                allocating("10.1.0.7", "interface 192.0.2.9", "203.0.114.1"),
                                allocating("10.1.0.8", "interface 192.0.2.1", "203.0.114.2")}));
  log.clear();

  EXPECT_EQ(choose("10.1.0.9"), "-1 EADDRNOTAVAIL") << "every address held, no lease run out";
  EXPECT_EQ(
      log.texts(),
      lines{"120 NAT Info: Failed to allocate NAT mapping for 10.1.0.9 from pool dynpool -- 3 entries in "
            "use."});

  EXPECT_EQ(reverse("203.0.114.2"), "10.1.0.8@192.0.2.1");
  EXPECT_EQ(reverse("203.0.114.0"), "EADDRNOTAVAIL") << "in the pool, never handed out";
  const std::string d = dump();
  EXPECT_NE(d.find("NAT pool id: dynpool (3 mappings)\n"), std::string::npos) << d;
  EXPECT_NE(d.find("        10.1.0.7@192.0.2.9 -> 203.0.114.1\n"), std::string::npos) << d;
}

TEST_F(NatLocal, AnExpiredAllocationIsTakenOverOnceItsAddressIsNoLongerUsed) {
  load(kPool);
  ASSERT_EQ(choose("10.1.0.7"), "203.0.113.254");
  clock.advance(10);
  ASSERT_EQ(choose("10.1.0.8"), "203.0.114.1");
  clock.advance(10);
  ASSERT_EQ(choose("10.1.0.6"), "203.0.114.2");
  clock.advance(NAT_LEASE_SECONDS - 15);
  ASSERT_EQ(choose("10.1.0.7"), "203.0.113.254") << "renewed: its lease runs on";
  clock.advance(30);  // the leases of .8 and .6 have run out
  log.clear();

  // The oldest expired lease is .8's, but its address is still in use: it
  // is renewed and the next oldest is taken over.
  used = {"203.0.114.1"};
  EXPECT_EQ(choose("10.1.0.9"), "203.0.114.2");
  EXPECT_EQ(log.texts(), (lines{freeing("10.1.0.6", "interface 192.0.2.1", "203.0.114.2"),
                                allocating("10.1.0.9", "interface 192.0.2.1", "203.0.114.2")}));
  EXPECT_EQ(reverse("203.0.114.2"), "10.1.0.9@192.0.2.1");
  log.clear();
  // Nothing has run out now (.8 was renewed): the pool is full.
  used.clear();
  EXPECT_EQ(choose("10.1.0.10"), "-1 EADDRNOTAVAIL");
}

TEST_F(NatLocal, AReloadMovesAllocationsToTheNewPools) {
  load(kPool);
  ASSERT_EQ(choose("10.1.0.7"), "203.0.113.254");
  ASSERT_EQ(choose("10.1.0.8"), "203.0.114.1");
  ASSERT_EQ(choose("10.1.0.9"), "203.0.114.2");
  clock.advance(NAT_LEASE_SECONDS + 1);
  ASSERT_EQ(choose("10.1.0.9"), "203.0.114.2");  // renewed
  used = {"203.0.114.1"};
  log.clear();

  // The same pool again, but the NAT range ends before .114.2: .254 ran
  // out and is free, .114.1 ran out but is in use and moves, .114.2 is live
  // and has no pool to go to.
  load(
      "id=dyn pid=dynpool real=10.1.0.0-10.1.0.255 nat=203.0.113.254-203.0.114.1 "
      "dst=198.51.100.0-198.51.100.255 action=nat end\n");
  EXPECT_EQ(
      log.texts(),
      (lines{freeing("10.1.0.7", "interface 192.0.2.1", "203.0.113.254"),
             "343 NAT Warning: The NAT entry mapping 10.1.0.9 (interface 192.0.2.1) to 203.0.114.2 (pool "
             "dynpool) could not be preserved and was deleted. This will cause some connections to fail. "
             "This was caused by the new NAT pool definitions not allowing an existing NAT entry."}));
  EXPECT_EQ(reverse("203.0.114.1"), "10.1.0.8@192.0.2.1") << "carried over";
  EXPECT_EQ(reverse("203.0.113.254"), "EADDRNOTAVAIL");
  const std::string d = dump();
  EXPECT_NE(d.find("NAT pool id: dynpool (1 mappings)\n"), std::string::npos) << d;
  EXPECT_EQ(d.find("old"), std::string::npos) << "the old pool is gone: " << d;
  log.clear();
  EXPECT_EQ(choose("10.1.0.8"), "203.0.114.1") << "the client keeps its address";
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

}  // namespace
