// Rule cache: keys, hits and expiry (injected clock), the limit slots and
// their full flag, resets, the cached rule check in front of the real one
// (with a scripted sarnex), and a model-based comparison with a plain map.
#include "policy/rule_cache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "policy/sarnex_query.h"
#include "runtime/stats/stats.h"
#include "runtime/stats/statsd.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_sarnex.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// A limits vector as the rule check builds it: pointers, then the words, in
// one allocation.
rule_limits make_limits(const std::string& text) {
  // The block holds one pointer per word plus a closing null, then each word with its terminator.
  // For "noauth .v300" with 8-byte pointers that is 3 * 8 + 7 + 6 = 37 bytes. A single free()
  // therefore releases the whole vector.
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  size_t bytes = (words.size() + 1) * sizeof(char*);
  for (const auto& w : words) bytes += w.size() + 1;
  char* block = static_cast<char*>(malloc(bytes));
  rule_limits v = reinterpret_cast<rule_limits>(block);
  char* p = block + (words.size() + 1) * sizeof(char*);
  for (size_t i = 0; i < words.size(); ++i) {
    memcpy(p, words[i].c_str(), words[i].size() + 1);
    v[i] = p;
    p += words[i].size() + 1;
  }
  // The null pointer is the only mark of the vector's length; words_of and the checks below stop
  // at it.
  v[words.size()] = nullptr;
  return v;
}

// Undoes make_limits, with single spaces between the words. A null vector gives an empty string,
// which stays distinct from the "<miss>" that lookup returns.
std::string words_of(rule_limits v) {
  std::string out;
  for (; v && *v; ++v) out += (out.empty() ? "" : " ") + std::string(*v);
  return out;
}

// Owns one vector and frees it as the single block it is. The cache writes a new block into v on a
// hit, so the holder must be passed by address and never copied: two holders of one block would
// free it twice.
struct limits_holder {
  rule_limits v = nullptr;
  ~limits_holder() { free(v); }
};

uint32_t addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// The default addresses end in 65 and 130, whose low six bits are 1 and 2, so the index can be
// worked out by hand. All tunnel words are zero, meaning no encryption on either side.
rule_call_fields call_fields(const char* src = "192.0.2.65", const char* dst = "198.51.100.130") {
  rule_call_fields f{};
  f.source_address = addr(src);
  f.destination_address = addr(dst);
  f.source_interface = addr("192.0.2.1");
  f.destination_interface = addr("198.51.100.1");
  return f;
}

// The key starts uninitialised, so each field that a later comparison reads has to be written by
// rule_cache_make_key.
rule_cache_key key_of(const rule_call_fields& f, const char* protocol_id = "53/udp") {
  rule_cache_key k;
  rule_cache_make_key(&k, &f, protocol_id);
  return k;
}

class RuleCacheTest : public ::testing::Test {
 protected:
  FakeClock clock{2000000000};
  tr_rule_cache cache;

  // Six index bits for each address give 64 * 64 = 4096 entries. There are 64 slots for distinct
  // vectors, and an entry lives 180 seconds on the injected clock.
  void SetUp() override { tr_RCacheInit(&cache, 6, 6, 64, 1, 180); }
  void TearDown() override { tr_RCacheDestroy(&cache); }

  // The holder frees the vector on return, so the later lookups work only because the cache keeps
  // its own copy. False means that no limit slot was left.
  bool store(const rule_cache_key& k, const std::string& words) {
    limits_holder l{make_limits(words)};
    return tr_RCacheUpdate(&cache, &k, l.v);
  }
  // The words of a hit, or "<miss>".
  std::string lookup(const rule_cache_key& k, tr_rule_flags* flags = nullptr) {
    // Each call counts as an access in the cache's counters, hit or miss, which matters to the
    // tests that check those numbers.
    limits_holder l;
    return tr_RCacheHit(&cache, &k, &l.v, flags) ? words_of(l.v) : "<miss>";
  }
};

// The number before the slash becomes the port, kept in network order, and the name selects the
// protocol. An unknown or absent name counts as TCP (6), so "53/xyz" and "137" both give 6. An id
// that does not begin with a number, an empty one and a null one all give protocol 0 and port 0.
TEST_F(RuleCacheTest, KeyFromProtocolId) {
  struct proto_case {
    const char* id;
    uint8_t protocol;
    uint16_t port;
  } cases[] = {
      {"53/udp", 17, 53}, {"53/tcp", 6, 53}, {"7/icmp", 1, 7}, {"0/ip", 0, 0}, {"53/xyz", 6, 53},
      {"137", 6, 137},    {"dns", 0, 0},     {"fessli", 0, 0}, {"", 0, 0},     {nullptr, 0, 0},
  };
  const rule_call_fields f = call_fields();
  for (const auto& c : cases) {
    const rule_cache_key k = key_of(f, c.id);
    EXPECT_EQ(k.protocol, c.protocol) << (c.id ? c.id : "null");
    EXPECT_EQ(ntohs(k.port), c.port) << (c.id ? c.id : "null");
  }
}

TEST_F(RuleCacheTest, IndexTakesTheLowSixBitsOfEachAddress) {
  EXPECT_EQ(cache.entry_count, 4096u);
  const rule_cache_key k = key_of(call_fields("192.0.2.65", "198.51.100.130"));
  // 65 is 0x41 and 130 is 0x82, so their low six bits are 1 and 2. The destination's bits go above
  // the source's: 1 + 2 * 64 = 129.
  EXPECT_EQ(rule_cache_index(&cache, &k), 1u | (2u << 6));
}

TEST_F(RuleCacheTest, HitGivesAFreshCopyWithRuleIdAndFlags) {
  const rule_cache_key k = key_of(call_fields());
  EXPECT_EQ(lookup(k), "<miss>");
  ASSERT_TRUE(store(k, "noauth ruleid.12 loglevel.low .v300"));

  limits_holder first, second;
  tr_rule_flags rf{};
  ASSERT_EQ(tr_RCacheHit(&cache, &k, &first.v, &rf), 1);
  EXPECT_EQ(rf.rule_id, 12);
  EXPECT_EQ(rf.flags, RULE_FLAG_LOGLEVEL_LOW);
  ASSERT_EQ(tr_RCacheHit(&cache, &k, &second.v, nullptr), 1);
  EXPECT_NE(first.v, second.v);
  EXPECT_NE(first.v[0], second.v[0]) << "the words live in the copy's own block";
  // Spoils the first copy and then resets the cache; the second copy must show neither. This is
  // what lets callers edit or keep a vector without holding any lock on the cache.
  first.v[0][0] = 'X';
  ASSERT_TRUE(tr_RCacheReset(&cache, 1));
  EXPECT_EQ(words_of(second.v), "noauth ruleid.12 loglevel.low .v300") << "a copy outlives a reset";
  EXPECT_EQ(lookup(k), "<miss>");

  // The four accesses are the miss at the start, the two direct hits and the miss after the reset.
  // The reset clears entries but not the counters.
  tr_rule_cache_stats st{};
  ASSERT_EQ(tr_RCacheGetStats(&cache, &st), 0);
  EXPECT_EQ(st.accesses, 4u);
  EXPECT_EQ(st.hits, 2u);
  EXPECT_EQ(st.updates, 1u);
}

// 152 words and more than 2 kB of text, so the copy cannot fit in a small buffer of fixed size and
// has to be made at full length.
TEST_F(RuleCacheTest, LongVectorsAreCopiedWhole) {
  std::string words = "noauth";
  for (int i = 0; i < 150; ++i) words += " word.number." + std::to_string(i);
  words += " .v300";
  const rule_cache_key k = key_of(call_fields());
  ASSERT_TRUE(store(k, words));
  EXPECT_EQ(lookup(k), words);
}

TEST_F(RuleCacheTest, HitReplacesTheVariablesOldVector) {
  const rule_cache_key k = key_of(call_fields());
  ASSERT_TRUE(store(k, "noauth .v300"));
  // The hit frees whatever the variable held before it stores the new copy. A caller must
  // therefore pass either null or a vector from malloc, never an uninitialised pointer.
  limits_holder l{make_limits("old words")};
  ASSERT_EQ(tr_RCacheHit(&cache, &k, &l.v, nullptr), 1);  // the sanitizer build finds a leak otherwise
  EXPECT_EQ(words_of(l.v), "noauth .v300");
}

TEST_F(RuleCacheTest, EntryExpiresAfterItsLifetime) {
  const rule_cache_key k = key_of(call_fields());
  ASSERT_TRUE(store(k, "noauth .v300"));
  // Stored at second 2000000000, the entry expires at 2000000180. The test for expiry is strict,
  // so that second still hits and the next one misses.
  clock.advance(180);
  EXPECT_EQ(lookup(k), "noauth .v300") << "still valid at its expiry second";
  clock.advance(1);
  EXPECT_EQ(lookup(k), "<miss>");
  EXPECT_EQ(cache.entries[rule_cache_index(&cache, &k)].invalid, 1);
  // Turning the clock back puts the entry inside its lifetime again. It must still miss, because
  // the expired lookup has marked it invalid and only a new store clears that mark.
  clock.advance(-100);
  EXPECT_EQ(lookup(k), "<miss>") << "an invalid entry stays invalid";
  ASSERT_TRUE(store(k, "noauth ruleid.2 .v300"));
  EXPECT_EQ(lookup(k), "noauth ruleid.2 .v300") << "the next answer rewrites it";
}

// An all-zero entry would equal the zero key, point at slot 0 and, with the clock at 0, not be
// past its expiry. Each of those conditions is arranged here, so the miss can only come from the
// reset marking the entry as unusable.
TEST_F(RuleCacheTest, ClearedEntryMatchesNoKey) {
  FakeClock at_zero(0);
  rule_cache_key zero{};
  ASSERT_TRUE(store(key_of(call_fields()), "noauth .v300"));  // slot 0 holds a vector
  ASSERT_TRUE(tr_RCacheReset(&cache, 0));
  EXPECT_EQ(lookup(zero), "<miss>");
}

TEST_F(RuleCacheTest, OneEntryPerIndex) {
  const rule_cache_key a = key_of(call_fields("192.0.2.65", "198.51.100.130"));
  // The last octets 1 and 2 give the same low six bits as 65 and 130, so both calls land on index
  // 129. There is no chaining: the later store replaces the earlier entry, and the full key
  // comparison keeps the first call from getting the second one's answer.
  const rule_cache_key b = key_of(call_fields("203.0.113.1", "203.0.113.2"));  // same low bits
  ASSERT_EQ(rule_cache_index(&cache, &a), rule_cache_index(&cache, &b));
  ASSERT_TRUE(store(a, "noauth ruleid.1 .v300"));
  ASSERT_TRUE(store(b, "noauth ruleid.2 .v300"));
  EXPECT_EQ(lookup(a), "<miss>");
  EXPECT_EQ(lookup(b), "noauth ruleid.2 .v300");
}

TEST_F(RuleCacheTest, EveryPartOfTheCallIsCompared) {
  const rule_call_fields base = call_fields();
  ASSERT_TRUE(store(key_of(base), "noauth .v300"));
  struct change {
    const char* what;
    void (*apply)(rule_call_fields&);
  } changes[] = {
      {"source address", [](rule_call_fields& f) { f.source_address ^= htonl(0x40000000); }},
      {"destination address", [](rule_call_fields& f) { f.destination_address ^= htonl(0x40000000); }},
      {"source interface", [](rule_call_fields& f) { f.source_interface ^= 1; }},
      {"destination interface", [](rule_call_fields& f) { f.destination_interface ^= 1; }},
      {"source encrypted", [](rule_call_fields& f) { f.source_tunnel[3] = 0x6; }},
      {"destination encrypted", [](rule_call_fields& f) { f.destination_tunnel[3] = 0x6; }},
      {"source tunnel id", [](rule_call_fields& f) { f.source_tunnel[1] = 7; }},
      {"destination tunnel id", [](rule_call_fields& f) { f.destination_tunnel[1] = 7; }},
      {"source tunnel address", [](rule_call_fields& f) { f.source_tunnel[2] = 1; }},
      {"destination tunnel address", [](rule_call_fields& f) { f.destination_tunnel[2] = 1; }},
  };
  for (const auto& c : changes) {
    rule_call_fields f = base;
    c.apply(f);
    EXPECT_EQ(lookup(key_of(f)), "<miss>") << c.what;
  }
  EXPECT_EQ(lookup(key_of(base, "53/tcp")), "<miss>") << "protocol";
  EXPECT_EQ(lookup(key_of(base, "54/udp")), "<miss>") << "port";
}

// Three parts of the tunnel words are left out of the comparison: word 0 entirely, the top bit of
// the id in word 1, and the bits of word 3 outside 0x6. So flags 0x106 equal 0x6, and id
// 0x80000007 equals 7. Comparing them would cost hits for calls that get the same answer.
TEST_F(RuleCacheTest, TunnelWordsSarnexDoesNotSeeAreNotCompared) {
  rule_call_fields base = call_fields();
  base.source_tunnel[1] = base.destination_tunnel[1] = 7;
  base.source_tunnel[3] = base.destination_tunnel[3] = 0x6;
  ASSERT_TRUE(store(key_of(base), "noauth .v300"));
  struct change {
    const char* what;
    void (*apply)(rule_call_fields&);
  } changes[] = {
      {"kind and index word",
       [](rule_call_fields& f) { f.source_tunnel[0] = f.destination_tunnel[0] = 0x05000006; }},
      {"top bit of the tunnel id", [](rule_call_fields& f) { f.destination_tunnel[1] |= 0x80000000u; }},
      {"other flags bits", [](rule_call_fields& f) { f.source_tunnel[3] |= 0x100; }},
  };
  for (const auto& c : changes) {
    rule_call_fields f = base;
    c.apply(f);
    EXPECT_EQ(lookup(key_of(f)), "noauth .v300") << c.what;
  }
}

TEST_F(RuleCacheTest, LimitSlotsAreSharedAndFillUp) {
  // The two sources give different indexes, 65 and 66, so both entries exist side by side and can
  // share a slot.
  const rule_cache_key a = key_of(call_fields("192.0.2.1", "198.51.100.1"));
  const rule_cache_key b = key_of(call_fields("192.0.2.2", "198.51.100.1"));
  ASSERT_TRUE(store(a, "noauth .v300"));
  ASSERT_TRUE(store(b, "noauth .v300"));
  EXPECT_EQ(cache.entries[rule_cache_index(&cache, &a)].slot,
            cache.entries[rule_cache_index(&cache, &b)].slot);
  EXPECT_EQ(cache.slots[1].vector, nullptr) << "same words, one slot";

  // With the plain vector already in slot 0, these 63 take the rest. Overwriting one entry does
  // not release its earlier slot, so a single key is enough to use up all 64. The full flag is
  // raised by the first store that finds no room, not by the one that takes the last slot.
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(store(a, "noauth ruleid." + std::to_string(i) + " .v300")) << i;
  EXPECT_EQ(cache.full, 0);
  EXPECT_FALSE(store(b, "noauth ruleid.64 .v300")) << "a 65th distinct vector finds no slot";
  EXPECT_EQ(cache.full, 1);
  EXPECT_EQ(lookup(b), "noauth .v300") << "the entry keeps its earlier answer";
  EXPECT_TRUE(store(b, "noauth ruleid.5 .v300")) << "a vector already in a slot is still stored";

  // Without freeing, only the entries go: the lookup misses, but vectors and full flag remain. The
  // second reset frees the slots and lowers the flag, after which the vector refused before is
  // accepted into slot 0.
  ASSERT_TRUE(tr_RCacheReset(&cache, 0));
  EXPECT_EQ(lookup(b), "<miss>");
  EXPECT_EQ(cache.full, 1);
  EXPECT_NE(cache.slots[63].vector, nullptr) << "a reset without freeing keeps the slots";
  ASSERT_TRUE(tr_RCacheReset(&cache, 1));
  EXPECT_EQ(cache.full, 0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(cache.slots[i].vector, nullptr) << i;
  EXPECT_TRUE(store(b, "noauth ruleid.64 .v300"));
  EXPECT_EQ(cache.entries[rule_cache_index(&cache, &b)].slot, 0);
}

// Asking to free is not enough: the slots are emptied only if the full flag is set. Here two of 64
// are in use, so both vectors stay, and storing the first one again finds it in slot 0 instead of
// taking a third.
TEST_F(RuleCacheTest, ResetWithFreeKeepsSlotsThatHaveNotFilled) {
  const rule_cache_key a = key_of(call_fields());
  ASSERT_TRUE(store(a, "noauth ruleid.1 .v300"));
  ASSERT_TRUE(store(a, "noauth ruleid.2 .v300"));
  ASSERT_TRUE(tr_RCacheReset(&cache, 1));
  EXPECT_NE(cache.slots[1].vector, nullptr);
  ASSERT_TRUE(store(a, "noauth ruleid.1 .v300"));
  EXPECT_EQ(cache.entries[rule_cache_index(&cache, &a)].slot, 0) << "answers seen before stay deduplicated";
}

TEST_F(RuleCacheTest, ReportLine) {
  const rule_cache_key k = key_of(call_fields());
  store(k, "noauth .v300");
  lookup(k);
  lookup(k);
  // A socket pair lets the report be written to a real descriptor and read back in the same
  // thread. The buffer is zeroed and read one byte short, so the text always ends in a terminator.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(tr_RCacheReport(&cache, sv[0], "tavrin"), 0);
  char buf[128] = {};
  ASSERT_GT(read(sv[1], buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "tavrin Rule Cache accesses: 2, Hits: 2 Updates: 1\n");
  close(sv[0]);
  close(sv[1]);
}

// The cached rule check in front of the real one, which asks a scripted
// sarnex at the test configuration's sarnsock path.
class VerifyCachedTest : public RuleCacheTest {
 protected:
  std::string dir = test_config_dir();
  FakeSarnex fake;
  std::string answer = "VOK noauth .v300";
  tr_conn_info record{};
  STATS_INFO* stats = nullptr;
  rule_cache_call call{};
  LogCapture log;

  void SetUp() override {
    RuleCacheTest::SetUp();
    // Heap statistics records that log sarnex's decisions themselves; no
    // statistics daemon answers an "O" request.
    replace_file(dir + "/config.cf", "statsd=no\nstats.log_sarnex=1\n");
    clock.advance(100);
    statsd_set_wait_hook([](int, int) { return 0; });
    sarnex_query_test_reset();
    // The handler reads the answer member at each request, so a test changes the reply by
    // assigning to it, without restarting the fake.
    fake.set_default([this](const std::string&) { return answer + "\n"; });
    fake.start();
    record.source.address = sockaddr_in{AF_INET, htons(4000), {addr("192.0.2.65")}, {}};
    record.source.interface_address = addr("192.0.2.1");
    record.destination.address = sockaddr_in{AF_INET, htons(53), {addr("198.51.100.130")}, {}};
    record.destination.interface_address = addr("198.51.100.1");
    stats = stats_alloc();
    // The block points to the record and the statistics instead of copying them, so changes a test
    // makes to either are seen by the next check.
    call = rule_cache_call{&record, 0, stats, 67174400, 0, 0};
  }
  // Undoes SetUp from the top down; the cache goes last because the base class created it first.
  void TearDown() override {
    stats_free(stats_end(stats, 0));
    tr_free_conn_info(&record);
    fake.stop();
    sarnex_query_test_reset();
    statsd_set_wait_hook(nullptr);
    RuleCacheTest::TearDown();
  }
  int verify(limits_holder& l, int caching = 1, int log_hits = 1) {
    return tr_verify_cached(&cache, &l.v, "53/udp", &call, nullptr, caching, log_hits);
  }
  // Counts the requests since the fake was started, so it stays put on a hit. Tests with several
  // cases compare differences.
  size_t asked() const { return fake.requests().size(); }
};

TEST_F(VerifyCachedTest, MissAsksThenHitAnswersFromTheCache) {
  answer = "VOK noauth ruleid.12 loglevel.low debugtrace .v300";
  {
    limits_holder l;
    EXPECT_EQ(verify(l), 0);
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(call.cache_hit, 0);
    EXPECT_EQ(call.rule_id, 12);
    EXPECT_EQ(call.rule_flags, RULE_FLAG_LOGLEVEL_LOW | RULE_FLAG_DEBUGTRACE);
    EXPECT_FALSE(log.contains("105 ")) << log.dump();
  }
  // What the hit must give back itself.
  record.flags = 0;
  record.rule_id = 0;
  stats->rule_id = 0;
  stats->flags &= static_cast<uint8_t>(~(STATS_F_RULE_LOGLEVEL_LOW | STATS_F_RULE_DEBUGTRACE));
  stats->conn_id = 0;
  record.source.host_name = strdup("client.example");
  limits_holder l;
  EXPECT_EQ(verify(l), 0);
  EXPECT_EQ(asked(), 1u) << "answered from the cache";
  EXPECT_EQ(words_of(l.v), "noauth ruleid.12 loglevel.low debugtrace .v300");
  EXPECT_EQ(call.cache_hit, 1);
  EXPECT_EQ(call.rule_id, 12);
  EXPECT_EQ(record.flags, 0x30);
  EXPECT_EQ(record.rule_id, 12);
  EXPECT_EQ(stats->rule_id, 12);
  EXPECT_EQ(stats->flags & (STATS_F_RULE_LOGLEVEL_LOW | STATS_F_RULE_DEBUGTRACE),
            STATS_F_RULE_LOGLEVEL_LOW | STATS_F_RULE_DEBUGTRACE);
  EXPECT_EQ(stats->conn_id, 67174400u) << "the hit fills the statistics record";
  EXPECT_STREQ(stats->src_name, "client.example");
  // The source appears by the name just set and the destination by address, since it has none. The
  // number in brackets is the connection id from the call block.
  EXPECT_EQ(log.count("105 53/udp[67174400]: connection for client.example to 198.51.100.130"), 1u)
      << log.dump();
}

// Only the first call asks sarnex; the other three are hits, each lacking one condition for the
// log line: the caller's wish, the flag in the statistics record, and the record itself. The
// single request proves they were hits, so the silence is not due to misses.
TEST_F(VerifyCachedTest, HitLineOnlyWhenAskedAndTheRecordLogsDecisions) {
  limits_holder l;
  verify(l);
  ASSERT_TRUE(stats->flags & STATS_F_LOG_DECISIONS);
  verify(l, 1, 0);
  stats->flags &= static_cast<uint8_t>(~STATS_F_LOG_DECISIONS);
  verify(l, 1, 1);
  call.stats = nullptr;
  verify(l, 1, 1);
  EXPECT_EQ(asked(), 1u);
  EXPECT_FALSE(log.contains("105 ")) << log.dump();
}

// Each case asks twice and must reach sarnex both times. Not cached are the .nocache word, a
// dynamic authentication, every result other than 0, and any answer when the caller turns caching
// off. The reset matters because all cases share one key, so a vector wrongly cached by one would
// answer the next.
TEST_F(VerifyCachedTest, AnswersThatMustBeAskedAgainAreNotCached) {
  struct answer_case {
    int result;
    const char* answer;
    int caching;
  } cases[] = {
      {0, "VOK noauth .nocache .v300", 1}, {0, "VOK auth=[dynamic,e-pass] noauth .v300", 1},
      {2, "VOK auth=radius .v300", 1},     {-1, "VNO", 1},
      {1, "VOK .auth .v300", 1},           {0, "VOK noauth .v300", 0},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    tr_RCacheReset(&cache, 1);
    answer = c.answer;
    limits_holder a, b;
    EXPECT_EQ(verify(a, c.caching), c.result) << c.answer;
    EXPECT_EQ(verify(b, c.caching), c.result) << c.answer;
    EXPECT_EQ(asked() - before, 2u) << c.answer;
    before = asked();
    EXPECT_EQ(call.cache_hit, 0) << c.answer;
    EXPECT_EQ(call.rule_id, 0) << c.answer;
  }
}

TEST_F(VerifyCachedTest, MissClearsTheCallBlock) {
  answer = "VNO";
  // Leftovers of an earlier call. A refusal must clear them too, or the caller would credit the
  // refused call with rule 9.
  call.cache_hit = 1;
  call.rule_id = 9;
  call.rule_flags = 7;
  limits_holder l;
  EXPECT_EQ(verify(l), -1);
  EXPECT_EQ(call.cache_hit, 0);
  EXPECT_EQ(call.rule_id, 0);
  EXPECT_EQ(call.rule_flags, 0u);
}

// Model: a plain map from index to entry, and the list of distinct vectors.
struct model_cache {
  // The slot is an index into the list of distinct vectors, as in the cache, so entries with the
  // same words share one.
  struct entry {
    rule_cache_key key;
    size_t slot;
    time_t expiry;
    bool invalid;
  };
  std::map<uint32_t, entry> entries;
  std::vector<std::string> slots;
  bool full = false;
  int hits = 0, expired = 0, refused = 0;  // how much of the behaviour a run reached

  static bool same(const rule_cache_key& a, const rule_cache_key& b) {
    // Flags count only as "both bits of 6 set or not": 0x106 equals 0x6, and 0x2 equals 0. The id
    // is compared without its top bit, the address in full, and word 0 not at all.
    auto tun = [](const uint32_t* x, const uint32_t* y) {
      return ((x[3] & 6) == 6) == ((y[3] & 6) == 6) && (x[1] & 0x7fffffffu) == (y[1] & 0x7fffffffu) &&
             x[2] == y[2];
    };
    return a.source_address == b.source_address && a.destination_address == b.destination_address &&
           a.source_interface == b.source_interface && a.destination_interface == b.destination_interface &&
           tun(a.source_tunnel, b.source_tunnel) && tun(a.destination_tunnel, b.destination_tunnel) &&
           a.protocol == b.protocol && a.port == b.port;
  }
  std::string hit(uint32_t index, const rule_cache_key& k, time_t now) {
    auto it = entries.find(index);
    // The key is compared before the expiry, so a lookup for another call on the same index misses
    // without marking the entry invalid.
    if (it == entries.end() || !same(it->second.key, k) || it->second.invalid) return "<miss>";
    if (it->second.expiry < now) {
      it->second.invalid = true;
      ++expired;
      return "<miss>";
    }
    ++hits;
    return slots[it->second.slot];
  }
  bool update(uint32_t index, const rule_cache_key& k, const std::string& words, time_t now, time_t life) {
    // The search comes before the capacity check, so words already in the list are accepted even
    // when it is full. A refused update returns before touching the entry, which keeps its earlier
    // answer. The limit of 64 must agree with the one in SetUp.
    size_t slot = 0;
    while (slot < slots.size() && slots[slot] != words) ++slot;
    if (slot == slots.size()) {
      if (slots.size() == 64) {
        full = true;
        ++refused;
        return false;
      }
      slots.push_back(words);
    }
    entries[index] = {k, slot, now + life, false};
    return true;
  }
  void reset(bool free_limits) {
    entries.clear();
    // The list is emptied only when it has been full, the same condition the cache applies;
    // otherwise the slots survive the reset.
    if (free_limits && full) {
      slots.clear();
      full = false;
    }
  }
};

TEST_F(RuleCacheTest, BehavesLikeAPlainMapModel) {
  // The fixed seed makes each run take the same steps, so a failing step number can be reproduced
  // and the minimum counts at the end are stable.
  std::mt19937 rng(20240611);
  // Some addresses share their low bits, so that calls collide on an index.
  std::vector<std::string> sources, dests;
  for (int i = 1; i <= 8; ++i) sources.push_back("192.0.2." + std::to_string(i));
  sources.insert(sources.end(), {"203.0.113.1", "203.0.113.2"});
  for (int i = 1; i <= 4; ++i) dests.push_back("198.51.100." + std::to_string(i));
  dests.push_back("203.0.113.65");
  std::vector<rule_call_fields> calls;
  for (const auto& s : sources)
    for (const auto& d : dests) {
      rule_call_fields f = call_fields(s.c_str(), d.c_str());
      calls.push_back(f);
      f.destination_tunnel[1] = 0x80000003u;
      f.destination_tunnel[3] = 6;
      calls.push_back(f);
    }
  const char* protos[] = {"53/udp", "dns"};
  model_cache model;
  for (int step = 0; step < 20000; ++step) {
    const rule_cache_key k = key_of(calls[rng() % calls.size()], protos[rng() % 2]);
    const uint32_t index = rule_cache_index(&cache, &k);
    // Of 100 steps, about 55 look up, 35 store, 7 move the clock by up to 59 seconds and 3 reset,
    // half of those with freeing.
    const int op = rng() % 100;
    if (op < 55) {
      ASSERT_EQ(lookup(k), model.hit(index, k, clock.now())) << "step " << step;
    } else if (op < 90) {
      // 80 possible rule ids against 64 slots, so the list does fill and later stores are refused
      // until a freeing reset.
      const std::string words = "noauth ruleid." + std::to_string(rng() % 80) + " .v300";
      ASSERT_EQ(store(k, words), model.update(index, k, words, clock.now(), 180)) << "step " << step;
      ASSERT_EQ(cache.full != 0, model.full) << "step " << step;
    } else if (op < 97) {
      clock.advance(rng() % 60);
    } else {
      const bool free_limits = rng() % 2;
      ASSERT_EQ(tr_RCacheReset(&cache, free_limits), 1);
      model.reset(free_limits);
    }
  }
  // Agreement means little if the run never got to the rare paths; these floors fail the test when
  // a change to the mix stops it reaching hits, expiries or refusals.
  EXPECT_GT(model.hits, 300);
  EXPECT_GT(model.expired, 10);
  EXPECT_GT(model.refused, 10);
}

TEST_F(RuleCacheTest, ConcurrentHitsUpdatesAndResets) {
  constexpr int kThreads = 8, kSteps = 3000;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kSteps; ++i) {
        const rule_cache_key k = key_of(call_fields(rng() % 2 ? "192.0.2.1" : "192.0.2.2"));
        const int op = rng() % 10;
        if (op < 6) {
          const std::string w = lookup(k);
          // Each stored vector begins this way, so a hit with another beginning has read a slot
          // while it was being freed or rewritten. The threads only count such hits; the check is
          // made after the join.
          if (w != "<miss>" && w.rfind("noauth ruleid.", 0) != 0) ++bad;
        } else if (op < 9) {
          store(k, "noauth ruleid." + std::to_string(rng() % 100) + " .v300");
        } else {
          tr_RCacheReset(&cache, 1);
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Lookups while other threads store vectors of many lengths (short ones and
// ones longer than a hit's ready room), fill the limit slots and empty them
// with resets: every hit is one whole vector as it was stored, with its own
// rule id.  A cache of two slots, so that the slots' rooms are written again
// all the time, by vectors of other lengths, while lookups may be reading
// them.
TEST_F(RuleCacheTest, ConcurrentLookupsSeeWholeVectors) {
  tr_rule_cache small;
  // One index bit per address gives four entries. Sources 1 and 3 share one and source 2 has
  // another, so the three keys also replace each other. With two slots, a third distinct vector is
  // refused until a reset frees them.
  tr_RCacheInit(&small, 1, 1, 2, 1, 180);
  constexpr int kReaders = 4, kWriters = 2;
  constexpr int kWantedHits = 200000;
  constexpr long kMaxSteps = 3000000;  // a safety limit only
  const rule_cache_key keys[] = {key_of(call_fields("192.0.2.1")), key_of(call_fields("192.0.2.2")),
                                 key_of(call_fields("192.0.2.3"))};
  // Vector n: "noauth ruleid.n", n words "w<n>", ".v300".
  auto vector_text = [](int n) {
    std::string text = "noauth ruleid." + std::to_string(n);
    for (int i = 0; i < n; ++i) text += " w" + std::to_string(n);
    return text + " .v300";
  };
  // Whether the words are vector n's, with n its rule id.
  auto whole = [](rule_limits v, int rule_id) {
    // The number is read from the vector itself and then decides how many words must follow. For n
    // = 2 the words are noauth, ruleid.2, w2, w2, .v300 and the null at position 5. A mix of two
    // vectors fails on a word or on the length, and words paired with another vector's flags fail
    // on the rule id.
    int n = -1;
    if (!v[0] || strcmp(v[0], "noauth") != 0 || !v[1] || sscanf(v[1], "ruleid.%d", &n) != 1) return false;
    const std::string w = "w" + std::to_string(n);
    int i = 2;
    for (; i < 2 + n; ++i)
      if (!v[i] || w != v[i]) return false;
    return v[i] && strcmp(v[i], ".v300") == 0 && !v[i + 1] && n == rule_id;
  };
  std::atomic<int> readers_left{kReaders}, bad{0}, hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t)
    threads.emplace_back([&, t] {
      long steps = 0;
      for (; steps < kMaxSteps && hits.load() < kWantedHits; ++steps) {
        limits_holder l;
        // Starts at -1, which no vector carries, so a hit that fails to fill in the flags is
        // counted as bad.
        tr_rule_flags flags{-1, 0};
        if (tr_RCacheHit(&small, &keys[(steps + t) % 3], &l.v, &flags)) {
          ++hits;
          if (!whole(l.v, flags.rule_id)) ++bad;
        }
      }
      // Writers run until the last reader is done. If they stopped earlier, perhaps just after a
      // reset, the readers would face an empty cache and never collect their hits.
      --readers_left;
    });
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (long step = 0; readers_left.load() > 0 && step < kMaxSteps; ++step) {
        // A quarter of the steps reset with freeing, since otherwise the two slots would fill once
        // and never be written again.
        if (rng() % 4 == 0) {
          tr_RCacheReset(&small, 1);
          continue;
        }
        // Up to 120 words: up to about 1.4 kB, past a hit's ready room.
        const int n = static_cast<int>(rng() % 121);
        limits_holder l{make_limits(vector_text(n))};
        tr_RCacheUpdate(&small, &keys[rng() % 3], l.v);
      }
    });
  for (auto& t : threads) t.join();
  // Only after the join, as destroying the cache releases memory that a running lookup could still
  // be reading.
  tr_RCacheDestroy(&small);
  EXPECT_GE(hits.load(), kWantedHits) << "lookups found too few stored entries";
  EXPECT_EQ(bad.load(), 0);
}

// The counters add up the lookups of every thread, also when more threads
// look up than have a count of their own, and across threads that ended.
TEST_F(RuleCacheTest, CountersAddUpEveryThreadsLookups) {
  constexpr int kThreads = 40, kEach = 500;
  const rule_cache_key stored = key_of(call_fields("192.0.2.1"));
  const rule_cache_key missing = key_of(call_fields("192.0.2.2"));
  ASSERT_TRUE(store(stored, "noauth .v300"));
  // The second round starts new threads after the first 40 have ended, and the totals must carry
  // on: 20000 hits and 40000 accesses after round one, twice that after round two.
  for (int round = 1; round <= 2; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          limits_holder l;
          tr_RCacheHit(&cache, &stored, &l.v, nullptr);
          // The second key was never stored, so each pass adds two accesses but one hit. Lookups
          // leave the update count at the single store made above.
          tr_RCacheHit(&cache, &missing, &l.v, nullptr);
        }
      });
    for (auto& t : threads) t.join();
    tr_rule_cache_stats st{};
    ASSERT_EQ(tr_RCacheGetStats(&cache, &st), 0);
    EXPECT_EQ(st.hits, static_cast<uint32_t>(round * kThreads * kEach)) << round;
    EXPECT_EQ(st.accesses, static_cast<uint32_t>(2 * round * kThreads * kEach)) << round;
    EXPECT_EQ(st.updates, 1u);
  }
}

}  // namespace
