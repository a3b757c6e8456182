// Listeners: lookup order and source constraints, reference counting, the
// mark-and-sweep install with its "122" lines, the port list and filters
// that follow it, and the conversations of a removed listener.
#include "dgram/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dgram/ports.h"
#include "dgram/vconn.h"
#include "runtime/log/morvalog.h"
#include "tests/support/engine_harness.h"
#include "tests/support/log_capture.h"

namespace {

// Drives listeners_install with small sets of entries and checks what follows from each: the
// logged lines, dgram_portlist, the datagrams the driver selects, and what listener_find returns.
// The Listeners fixture supplies the engine, and its helpers do the installing and looking up.
// Each install passes the whole wanted set, so a range left out of the next call is a removal. The
// listener table, port list and pool counters are global, so the order of installs, lookups and
// releases within a test matters.
std::vector<std::pair<int, int>> portlist_ranges() {
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < dgram_portlist.count; i++)
    out.emplace_back(ntohs(dgram_portlist.ranges[i].low), ntohs(dgram_portlist.ranges[i].high));
  return out;
}

std::vector<uint8_t> datagram_to(uint16_t dport, uint16_t sport = 40000) {
  ipgen_udp shape;
  shape.dport = dport;
  shape.sport = sport;
  return ipgen_build(shape);
}

class Listeners : public ::testing::Test {
 protected:
  // The assertion sits in a void helper, so a failed install ends this call but not the test that
  // made it. An empty vector passes a count of 0, which removes every listener.
  void install(const std::vector<service_entry>& set) {
    ASSERT_EQ(listeners_install(set.data(), static_cast<int>(set.size())), 0);
  }
  // Gives the low port in host order, or -1 when nothing matched. The reference and the lock taken
  // by the lookup are both given back before returning. Entries that share a low port look alike
  // here.
  static int find_low(uint16_t dport, uint16_t sport, int* matched = nullptr) {
    dgram_listener* l = listener_find(htons(dport), htons(sport), 0, matched);
    if (!l) return -1;
    const int low = ntohs(l->entry.low_port);
    listener_release(l, 1, 0);
    return low;
  }
  EngineHarness engine;
};

TEST_F(Listeners, InstallLogsTheSetAndFollowsWithPortsAndFilters) {
  LogCapture log;
  install({listener_entry(53, 53), listener_entry(67, 68), listener_entry(500, 500)});
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"122 Daemon listening on port(s): 53/udp, 67-68/udp, 500/udp"});
  EXPECT_EQ(portlist_ranges(), (std::vector<std::pair<int, int>>{{53, 53}, {67, 68}, {500, 500}}));
  EXPECT_TRUE(engine.driver().selects(datagram_to(53)));
  EXPECT_TRUE(engine.driver().selects(datagram_to(68)));
  EXPECT_TRUE(engine.driver().selects(datagram_to(10001))) << "the unnumbered range";
  EXPECT_FALSE(engine.driver().selects(datagram_to(69)));
}

// The "122" line is the administrator's sign that the port is served: by
// the time it is logged the module already diverts the port's datagrams.
EngineHarness* line_engine = nullptr;
// Stays -1 if no "122" line was logged at all, which keeps that case apart from 0, a line that
// came before the filter.
int line_saw_filter = -1;
void check_filter_at_line(int, const char* text) {
  if (strncmp(text, "122 ", 4) == 0 && line_engine)
    line_saw_filter = line_engine->driver().selects(datagram_to(7)) ? 1 : 0;
}

TEST_F(Listeners, TheListeningLineComesOnceTheFiltersDivertThePort) {
  // Port 53 is installed before the tap is set, so the line the tap sees belongs to the install
  // that adds port 7.
  install({listener_entry(53, 53)});
  line_engine = &engine;
  line_saw_filter = -1;
  morvalog_set_tap(check_filter_at_line);
  install({listener_entry(53, 53), listener_entry(7, 7)});
  // The tap is a global function pointer and would go on being called in later tests if it stayed
  // set.
  morvalog_set_tap(nullptr);
  line_engine = nullptr;
  EXPECT_EQ(line_saw_filter, 1);
}

TEST_F(Listeners, ReinstallingTheSameRangesIsSilentAndUpdatesInPlace) {
  install({listener_entry(53, 53, 60, "dns"), listener_entry(67, 68)});
  dgram_listener* before = listener_find(htons(53), htons(1), 0, nullptr);
  ASSERT_NE(before, nullptr);
  listener_release(before, 1, 0);
  LogCapture log;
  // Timeout, name and source range all change, yet nothing is logged, because the destination
  // ranges are the same. Source port 1500 lies in the new 1024-2047, so the next lookup also fits
  // the updated constraint.
  install({listener_entry(53, 53, 300, "dns2", 1024, 2047), listener_entry(67, 68)});
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  dgram_listener* after = listener_find(htons(53), htons(1500), 0, nullptr);
  ASSERT_EQ(after, before) << "one listener, updated in place";
  EXPECT_EQ(after->entry.timeout, 300);
  EXPECT_STREQ(after->entry.name, "dns2");
  listener_release(after, 1, 0);
  EXPECT_EQ(dgram_listeners.count, 2);
}

TEST_F(Listeners, TheLaterOfTwoLinesWithOneRangeWins) {
  install({listener_entry(53, 53, 60, "first"), listener_entry(53, 53, 90, "second")});
  EXPECT_EQ(dgram_listeners.count, 1);
  dgram_listener* l = listener_find(htons(53), htons(1), 0, nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(l->entry.name, "second");
  EXPECT_EQ(l->entry.timeout, 90);
  listener_release(l, 1, 0);
}

TEST_F(Listeners, RemovalTakesThePortsAndFiltersAway) {
  install({listener_entry(53, 53), listener_entry(5300, 5310, 60, "r")});
  LogCapture log;
  install({listener_entry(53, 53)});
  // A removal logs the set that remains, not the port that went.
  EXPECT_EQ(log.texts(), std::vector<std::string>{"122 Daemon listening on port(s): 53/udp"});
  EXPECT_EQ(portlist_ranges(), (std::vector<std::pair<int, int>>{{53, 53}}));
  EXPECT_FALSE(engine.driver().selects(datagram_to(5305)));
  EXPECT_EQ(find_low(5305, 1), -1);
  log.clear();
  install({});
  EXPECT_EQ(log.texts(), std::vector<std::string>{"122 Daemon listening on port(s): "});
  EXPECT_EQ(dgram_listeners.count, 0);
}

TEST_F(Listeners, LookupTakesTheFirstMatchAndTellsOfSourceMismatches) {
  install({listener_entry(100, 200, 60, "a", 1000, 1999), listener_entry(150, 150, 60, "b"),
           listener_entry(100, 300, 60, "c", 2000, 2000)});
  int matched = 0;
  // Port 150 from 1500 fits "a" (100-200, sources 1000-1999), which comes before "b". From source
  // 5, "a" fails and "b" answers. Port 250 lies outside "a" and "b", so its 100 comes from "c".
  EXPECT_EQ(find_low(150, 1500, &matched), 100);
  EXPECT_EQ(find_low(150, 5, &matched), 150) << "the first whose source range holds the port";
  EXPECT_EQ(find_low(250, 2000), 100);
  // Cleared so that the 1 expected below can come from this lookup alone.
  matched = 0;
  EXPECT_EQ(find_low(250, 2001, &matched), -1);
  EXPECT_EQ(matched, 1) << "a destination range held the port, no source range did";
  matched = 0;
  EXPECT_EQ(find_low(301, 2000, &matched), -1);
  EXPECT_EQ(matched, 0);
}

TEST_F(Listeners, ALookupKeepsARemovedListenerAliveUntilReleased) {
  install({listener_entry(5300, 5300, 60, "held")});
  dgram_listener* l = listener_find(htons(5300), htons(1), 0, nullptr);
  ASSERT_NE(l, nullptr);
  // The lookup returns with the lock held as well as a reference. Dropping just the lock leaves
  // the reference as the one thing keeping the listener out of the pool during the install.
  padlock_release(&l->lock, __FILE__, __LINE__);
  const long puts_before = dgram_pool_counters(&listener_pool).puts;
  install({});
  EXPECT_EQ(dgram_pool_counters(&listener_pool).puts, puts_before) << "still held by the lookup";
  EXPECT_FALSE(l->flags & LISTENER_ACTIVE);
  EXPECT_STREQ(l->entry.name, "held");
  // The middle argument is 0 because the lock was already let go above; the other releases pass 1.
  // After this call l must not be used.
  EXPECT_EQ(listener_release(l, 0, 0), 0) << "the last reference";
  EXPECT_EQ(dgram_pool_counters(&listener_pool).puts, puts_before + 1);
}

TEST_F(Listeners, LongSetsGoOnInNewLines) {
  std::vector<service_entry> set;
  // Each port takes 9 characters, such as "20000/udp", plus 2 for the separator, about 3,300 in
  // all. With a 33-character head and a 1024 limit, a line holds at most 90 ports, so at least
  // four lines are needed.
  for (uint16_t p = 20000; p < 20300; p++) set.push_back(listener_entry(p, p));
  LogCapture log;
  install(set);
  const std::string head = "122 Daemon listening on port(s): ";
  std::set<std::string> seen;
  ASSERT_GT(log.texts().size(), 1u);
  for (const std::string& line : log.texts()) {
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    EXPECT_LE(line.size(), 1024u);
    std::string rest = line.substr(head.size());
    size_t at = 0;
    // The <= lets a line that ends in ", " yield an empty piece, which would enter the set and
    // push its size past 300. A port split across two lines would show up in the same way.
    while (at <= rest.size()) {
      size_t comma = rest.find(", ", at);
      seen.insert(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 2;
    }
  }
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_TRUE(seen.count("20000/udp"));
  EXPECT_TRUE(seen.count("20299/udp"));
}

TEST_F(Listeners, TheProtocolWordNamesThePrograms) {
  ProgramScope tcp(dgram_program_none);
  // Set before the install, since the word is read while the line is being put together.
  tcp.program().protocol = "tcp";
  LogCapture log;
  install({listener_entry(8000, 8010, 30, "web")});
  EXPECT_EQ(log.texts(), std::vector<std::string>{"122 Daemon listening on port(s): 8000-8010/tcp"});
}

void* failing_alloc(size_t) { return nullptr; }

TEST_F(Listeners, AListenerThatCannotBeAllocatedIsSkipped) {
  LogCapture log;
  {
    // Starts from a copy of the current operations, so pool_alloc is the one that changes.
    dgram_memory_ops memory = dgram_seam.memory;
    memory.pool_alloc = failing_alloc;
    SeamScope failing(seams_with(&dgram_seams::memory, memory));
    // The helper still expects 0 here: a listener that cannot be allocated is logged and left out,
    // and the install as a whole succeeds.
    install({listener_entry(5300, 5300)});
  }
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"522 Memory allocation failed. Will not listen on port 5300"});
  EXPECT_EQ(dgram_listeners.count, 0);
}

// A listener removed by a reload closes its conversations at the next tick,
// not before; conversations of listeners that stay are kept.
TEST_F(Listeners, ConversationsOfARemovedListenerCloseAtTheNextTick) {
  install({listener_entry(5300, 5300, 60, "gone"), listener_entry(5400, 5400, 60, "stays")});
  engine.arrive(EngineHarness::from("192.0.2.2", 40000, "198.51.100.2", 5300, "a"));
  engine.arrive(EngineHarness::from("192.0.2.2", 40001, "198.51.100.2", 5400, "b"));
  // Both arrivals wait for an authorization, and each needs its answer before it counts as active.
  for (int i = 0; i < 2; i++) EngineHarness::authorize(engine.next_authorization(), auth_plan{});
  ASSERT_EQ(engine.active_count(), 2);
  install({listener_entry(5400, 5400, 60, "stays")});
  EXPECT_EQ(engine.active_count(), 2) << "only marked";
  vconn* gone = engine.find_active(40000);
  ASSERT_NE(gone, nullptr);
  // The install itself sets the closed flag, while the conversation can still be found and counted
  // until the tick removes it.
  EXPECT_TRUE(gone->flags & VC_FLAG_CLOSED);
  engine.tick(1);
  EXPECT_EQ(engine.active_count(), 1);
  EXPECT_NE(engine.find_active(40001), nullptr);
  EXPECT_EQ(engine.find_active(40000), nullptr);
}

}  // namespace
