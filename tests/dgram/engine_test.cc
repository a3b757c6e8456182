// Engine start-up pieces and the main loop: the options table and its
// installation, the thread settings, the pass-ports list, the rule cache's
// flush, the reconfiguration on the first pass and after "RECONFIG", and the
// escalation of consecutive driver errors (pauses injected by the
// in-memory driver).
#include "dgram/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dgram/authorize.h"
#include "dgram/dispatch.h"
#include "dgram/driver.h"
#include "dgram/olvast/olvast.h"
#include "dgram/ports.h"
#include "dgram/state.h"
#include "dgram/udp.h"
#include "runtime/conf/config.h"
#include "runtime/conf/csvr_renew.h"
#include "runtime/log/log.h"
#include "runtime/log/morvalog.h"
#include "runtime/net/ipcksum.h"
#include "runtime/packet/capfilter.h"
#include "tests/support/engine_harness.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_policy.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// config.cf for one test; the configuration cache and the change tests see
// it once the clock has moved on.
class ConfigFile {
 public:
  // Writing the text goes through set(), so building the object already moves the clock 16
  // seconds: a test that starts at 1700000000 reads its options at 1700000016.
  ConfigFile(FakeClock& clock, const std::string& text) : clock_(clock) { set(text); }
  // The file is emptied and the clock moved once more, so that the keys of one test are gone for
  // whatever reads the configuration next.
  ~ConfigFile() { set(""); }
  void set(const std::string& text) {
    replace_file(test_config_dir() + "/config.cf", text);
    // Without this step a read right after the write could still be answered from the
    // configuration cache.
    clock_.advance(16);
  }

 private:
  // Held by reference and used again in the destructor, so the clock must outlive the ConfigFile.
  // The tests declare it first for that reason.
  FakeClock& clock_;
};

// Copies the counted array into a vector so that gtest can compare and print it. A count of 0
// gives an empty vector.
std::vector<int> ports_of(const proxy_options& o) {
  return std::vector<int>(o.pass_ports, o.pass_ports + o.pass_ports_count);
}

// Gives back the two things an options struct owns, the port array and, when it was enabled, the
// rule cache. The struct is then cleared, so it holds no stale pointers and can be filled by
// another read.
void release(proxy_options& o) {
  free(o.pass_ports);
  if (o.rule_cache_enabled) tr_RCacheDestroy(&o.rule_cache);
  o = proxy_options{};
}

// ProxyOptions wants both hooks present before it installs anything. These two satisfy that check
// and do nothing else.
int noop_protocol_id(char*, const uint16_t*, const char*) { return 0; }
void noop_reconfigure(int) {}

// An empty config.cf makes each value come from the defaults. The expected numbers are therefore
// the defaults themselves, apart from the flush time, which follows the clock.
TEST(Options, DefaultsOfEveryKey) {
  test_config_dir();
  FakeClock clock(1700000000);
  ConfigFile config(clock, "");
  proxy_options o;
  ASSERT_EQ(dgram_read_options(&o, "tavrin"), 0);
  EXPECT_EQ(o.enable_checksum, 1);
  EXPECT_EQ(o.allow_broadcasts, 0);
  EXPECT_EQ(o.log_broadcasts, 0);
  EXPECT_EQ(o.allow_multicasts, 0);
  EXPECT_EQ(o.log_multicasts, 0);
  EXPECT_EQ(o.class_broadcasts_are_broadcasts, 1);
  EXPECT_EQ(o.reauthorize_on_reconfigure, 0);
  EXPECT_EQ(o.troubleshoot, 0);
  EXPECT_EQ(o.rule_cache_enabled, 1);
  EXPECT_EQ(o.flush_interval, 180);
  // The start time plus the 16 seconds that ConfigFile::set moved the clock: the read counts the
  // first flush interval from the moment of reading.
  EXPECT_EQ(o.last_flush, 1700000016);
  // 12 index bits in all give 2^12 = 4096 entries.
  EXPECT_EQ(o.rule_cache.entry_count, 4096u) << "6 + 6 index bits";
  EXPECT_EQ(o.rule_cache.slot_count, 64);
  EXPECT_EQ(o.rule_cache.lifetime, 180);
  // The list keeps the order in which the ports are given; it is not sorted.
  EXPECT_EQ(ports_of(o), (std::vector<int>{53, 500, 123}));
  EXPECT_EQ(o.deny_action, 0);
  EXPECT_EQ(o.server_dispatch_mode, 0);
  // Reading the configuration leaves the hooks unset. A program has to fill them in before
  // ProxyOptions accepts the struct.
  EXPECT_EQ(o.hooks.make_protocol_id, nullptr);
  // The checksum choice is not a field of the struct but a setting of the whole process, which is
  // why it is asked for separately.
  EXPECT_EQ(ip_checksum_plain_selected(), 0);
  release(o);
}

// The authorization queue's idle limit is the program's setting, read by
// the engine and handed to the queue.
TEST(Options, AuthorizationQueueIdleLimitUnderThePrefix) {
  test_config_dir();
  FakeClock clock(1700000500);
  ConfigFile config(clock, "idletest.dgram_authorize.max_idle_threads=3\n");
  // The caller's prefix is put before the key, so the same file gives 3 for one program and the
  // default for another.
  EXPECT_EQ(dgram_authorize_idle_limit("idletest"), 3);
  EXPECT_EQ(dgram_authorize_idle_limit("other"), 10) << "the default";
}

TEST(Options, EveryKeyUnderThePrefix) {
  test_config_dir();
  FakeClock clock(1700001000);
  // The booleans are spelt in different ways on purpose: true, yes, 1, on and T all turn a key on,
  // false and no turn it off. The last line belongs to another prefix and must not undo
  // optest.allow_broadcasts.
  ConfigFile config(clock,
                    "optest.enable_checksum=false\noptest.allow_broadcasts=true\noptest.log_broadcasts=yes\n"
                    "optest.log_multicasts=1\noptest.class_broadcasts_are_broadcasts=no\n"
                    "optest.reauthorize_on_reconfigure=on\noptest.troubleshoot=T\noptest.slow_checksum=true\n"
                    "optest.rule_cache_flush_interval=30\noptest.pass_ports_id_udp=7\t8,,9 ,\n"
                    "other.allow_broadcasts=false\n");
  proxy_options o;
  ASSERT_EQ(dgram_read_options(&o, "optest"), 0);
  EXPECT_EQ(o.enable_checksum, 0);
  EXPECT_EQ(o.allow_broadcasts, 1);
  EXPECT_EQ(o.log_broadcasts, 1);
  EXPECT_EQ(o.allow_multicasts, 0) << "no key sets it";
  EXPECT_EQ(o.log_multicasts, 1);
  EXPECT_EQ(o.class_broadcasts_are_broadcasts, 0);
  EXPECT_EQ(o.reauthorize_on_reconfigure, 1);
  EXPECT_EQ(o.troubleshoot, 1);
  EXPECT_EQ(ip_checksum_plain_selected(), 1) << "the process's checksum routine";
  EXPECT_EQ(o.flush_interval, 30);
  // Tabs, commas and blanks all separate ports, and empty fields are skipped: "7\t8,,9 ," gives
  // three ports, with no zero for the doubled or the trailing comma.
  EXPECT_EQ(ports_of(o), (std::vector<int>{7, 8, 9}));
  // The first result has to be released before the same struct is read into again, or its port
  // array and cache would be lost.
  release(o);

  // A key that is present but empty differs from a missing one: pass_ports_id_udp= gives an empty
  // list, not the default 53, 500, 123.
  config.set("optest.rule_cache=false\noptest.pass_ports_id_udp=\noptest.rule_cache_flush_interval=30\n");
  ASSERT_EQ(dgram_read_options(&o, "optest"), 0);
  EXPECT_EQ(o.rule_cache_enabled, 0);
  EXPECT_EQ(o.flush_interval, 0) << "read only with the cache on";
  EXPECT_EQ(o.pass_ports_count, 0);
  // slow_checksum is gone from the new text, so the read switches the process back to the default
  // routine. This also leaves the setting clean for later tests.
  EXPECT_EQ(ip_checksum_plain_selected(), 0);
  release(o);
}

TEST(Options, PassPortsMatch) {
  // The array lives on the stack, so this struct must not go through release(), which would free
  // it. The ports are plain host-order ints.
  int list[] = {53, 500, 123};
  proxy_options o{};
  o.pass_ports = list;
  o.pass_ports_count = 3;
  EXPECT_EQ(pass_ports_match(&o, 53), 1);
  EXPECT_EQ(pass_ports_match(&o, 123), 1);
  EXPECT_EQ(pass_ports_match(&o, 54), 0);
  // The array still holds 53. Only the count says how much of it is valid, so a count of 0 matches
  // nothing.
  o.pass_ports_count = 0;
  EXPECT_EQ(pass_ports_match(&o, 53), 0);
}

TEST(Options, ProxyOptionsRefusesMissingHooksAndAReversedRange) {
  LogCapture log;
  proxy_options o{};
  // The range is valid at first, so the refusals that follow can come only from the missing hooks.
  // The fields are in network order.
  o.low_unnumbered_port = htons(10001);
  o.high_unnumbered_port = htons(11000);
  EXPECT_EQ(ProxyOptions(&o), -1);
  EXPECT_TRUE(log.contains("401 Internal error: NULL functions passed in ProxyOptions"));
  // One hook at a time is filled in, to show that each of the two is required by itself.
  o.hooks.make_protocol_id = noop_protocol_id;
  EXPECT_EQ(ProxyOptions(&o), -1) << "on_reconfigure is mandatory too";
  o.hooks.on_reconfigure = noop_reconfigure;

  // Network-order fields compared as numbers: 11000 > 10001 whatever their
  // bytes say.
  o.low_unnumbered_port = htons(11000);
  // The message expected below prints both ports in host order, 10001 and 11000, although the
  // fields hold network order.
  o.high_unnumbered_port = htons(10001);
  log.clear();
  EXPECT_EQ(ProxyOptions(&o), -1);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{
                "401 Internal error: high dynamic port 10001 is less than low dynamic port 11000"});

  o.low_unnumbered_port = htons(10001);
  // Equal ends are accepted as a range of one port; a high end below the low end is what gets
  // refused.
  o.high_unnumbered_port = htons(10001);
  // Several of these differ from the defaults, so finding them in dgram_options afterwards shows
  // that the given struct was installed.
  o.enable_checksum = 0;
  o.allow_broadcasts = 1;
  o.class_broadcasts_are_broadcasts = 0;
  o.deny_action = DGRAM_DENY_PORT_UNREACHABLE;
  EXPECT_EQ(ProxyOptions(&o), 0);
  EXPECT_EQ(dgram_options.hooks.make_protocol_id, noop_protocol_id);
  EXPECT_EQ(dgram_options.deny_action, DGRAM_DENY_PORT_UNREACHABLE);
  EXPECT_EQ(dgram_options.enable_checksum, 0) << "the UDP layer reads the installed options";
  EXPECT_EQ(dgram_options.allow_broadcasts, 1);
  EXPECT_EQ(dgram_options.class_broadcasts_are_broadcasts, 0);
  // dgram_options is global to the process. Clearing it keeps the hooks and switches of this test
  // out of the following ones.
  dgram_options = proxy_options{};
}

TEST(Options, ThreadSettingsNegativeValuesCountAsZero) {
  test_config_dir();
  FakeClock clock(1700002000);
  LogCapture log;
  ProgramScope program(dgram_program_none, "tavrin");
  {
    // The inner block ends the file's life before the second read: the destructor empties it and
    // moves the clock, so that read finds no keys.
    ConfigFile config(clock, "tavrin.csvr.max_conns=-5\ntavrin.time_wait_thread=-1\n");
    dgram_read_thread_settings();
    EXPECT_EQ(dgram_thread_limit, 0);
    EXPECT_EQ(dgram_time_wait_ms, 0);
    // The lines report the values in force after the clamping, 0 and 0, not the -5 and -1 written
    // in the file. The double blank in the second line belongs to the text.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"120 information: connections thread limit tavrin.csvr.max_conns=0",
                                        "120 information:  tavrin.time_wait_thread=0"}));
  }
  log.clear();
  // With the keys gone both settings fall back to 256 and 1, which also restores the globals for
  // later tests.
  dgram_read_thread_settings();
  EXPECT_EQ(dgram_thread_limit, 256);
  EXPECT_EQ(dgram_time_wait_ms, 1);
}

// The service programs keep the engine's usual thread settings: the limit
// with negative values taken as 0, and the pause key.
TEST(Options, ServiceProgramsKeepTheUsualThreadSettings) {
  test_config_dir();
  FakeClock clock(1700002100);
  LogCapture log;
  // The same two keys are tried under each program's own prefix. The limit is clamped from -5 to 0
  // while the pause of 3 is taken as it is.
  for (const dgram_program* p : {&tavrin_program, &olvast_program}) {
    const std::string prefix = p->prefix;
    ProgramScope program(*p);
    ConfigFile config(clock, prefix + ".csvr.max_conns=-5\n" + prefix + ".time_wait_thread=3\n");
    // Drops what earlier steps logged, including the previous program's two lines, so that the
    // comparison below sees just this read.
    log.clear();
    dgram_read_thread_settings();
    EXPECT_EQ(dgram_thread_limit, 0) << prefix;
    EXPECT_EQ(dgram_time_wait_ms, 3) << prefix;
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "120 information: connections thread limit " + prefix + ".csvr.max_conns=0",
                               "120 information:  " + prefix + ".time_wait_thread=3"}));
  }
  // The settings are globals, and nothing reads them again here with an empty file, so the
  // defaults are put back by hand.
  dgram_thread_limit = 256;
  dgram_time_wait_ms = 1;
}

// The rule cache's key of a DNS query from 192.0.2.2, an answer "noauth"
// stored under it, and whether the cache still holds it.
rule_cache_key dns_query_key() {
  // Value-initialised, so that fields not set below are zero and two keys built here are equal.
  // Address and port are in network order; 17 is UDP.
  rule_cache_key key{};
  key.source_address = inet_addr("192.0.2.2");
  key.protocol = 17;
  key.port = htons(53);
  return key;
}
// Stores the answer in the installed options' cache. The limits made for the call are freed here
// whether or not the update succeeded.
bool cache_noauth(const rule_cache_key& key) {
  rule_limits words = fake_limits({"noauth"});
  const bool stored = tr_RCacheUpdate(&dgram_options.rule_cache, &key, words);
  free(words);
  return stored;
}
// Returns 1 on a hit and 0 on a miss. The answer handed out belongs to the caller; starting from
// null makes the free harmless after a miss.
int cached(const rule_cache_key& key) {
  rule_limits got = nullptr;
  const int r = tr_RCacheHit(&dgram_options.rule_cache, &key, &got, nullptr);
  free(got);
  return r;
}

// The times are passed in as arguments while the fake clock stays at 1700000000. The entry
// therefore does not age, and its disappearance is the work of the flush.
TEST(Options, RuleCacheFlushedWhenItsIntervalHasPassed) {
  FakeClock clock(1700000000);
  dgram_options = proxy_options{};
  tr_RCacheInit(&dgram_options.rule_cache, 6, 6, 64, 1, 180);
  dgram_options.rule_cache_enabled = 1;
  dgram_options.flush_interval = 180;
  dgram_options.last_flush = 1700000000;
  const rule_cache_key key = dns_query_key();
  ASSERT_TRUE(cache_noauth(key));
  auto hit = [&] { return cached(key); };
  ASSERT_EQ(hit(), 1);
  // Exactly 180 seconds after the last flush, with an interval of 180, nothing happens; at 181 the
  // cache is emptied. The interval has to be exceeded, not just reached.
  rule_cache_flush_check(1700000180);
  EXPECT_EQ(hit(), 1) << "not before the interval has passed";
  EXPECT_EQ(dgram_options.last_flush, 1700000000);
  rule_cache_flush_check(1700000181);
  EXPECT_EQ(hit(), 0);
  // The time handed in becomes the new starting point, so the next interval is counted from this
  // flush.
  EXPECT_EQ(dgram_options.last_flush, 1700000181);
  // The cache must be destroyed before the struct is cleared, since clearing would drop the
  // pointers to its memory.
  tr_RCacheDestroy(&dgram_options.rule_cache);
  dgram_options = proxy_options{};
}

// ---------------------------------------------------------------------------
// The main loop over the in-memory driver

int reconfigures = 0;
// The hook is a plain function pointer and cannot carry state, so the count lives in a variable of
// the namespace, zeroed in SetUp.
void count_reconfigure(int) { reconfigures++; }

// Drives the loop by hand, one dgram_loop_pass at a time on the test's own thread, so that a test
// can look at the loop and the driver between two passes.
class MainLoop : public ::testing::Test {
 protected:
  // The hook is written straight into the installed options, without ProxyOptions, and a listener
  // on port 53 gives the datagrams of the tests somewhere to go. dgram_loop_init comes last and
  // readies the receive packet.
  void SetUp() override {
    reconfigures = 0;
    dgram_options.hooks.on_reconfigure = count_reconfigure;
    const service_entry dns = listener_entry(53, 53);
    ASSERT_EQ(listeners_install(&dns, 1), 0);
    dgram_loop_init(&loop);
  }
  // The packet belongs to the loop. It is freed here, while the engine, a member, still exists.
  void TearDown() override { dgram_packet_free(loop.packet); }

  // Counts the filter requests among everything the driver recorded. The number grows over the
  // whole test, so tests compare it with an earlier reading.
  int filter_installs() {
    int n = 0;
    for (const auto& r : engine.driver().requests())
      if (r.code == CAPFILTER_IOCTL) n++;
    return n;
  }

  // Declared first, so the engine is built before the loop and the log capture and destroyed after
  // them.
  EngineHarness engine;
  dgram_loop loop{};
  LogCapture log;
};

TEST_F(MainLoop, FirstPassReconfiguresThenOnlyAfterReconfig) {
  // The generation is shared by the whole process and may start at any number, so the test looks
  // at differences.
  const int generation = dgram_config_generation.load();
  dgram_loop_pass(&loop);
  EXPECT_EQ(reconfigures, 1) << "the first pass, without any RECONFIG";
  EXPECT_EQ(dgram_config_generation.load(), generation + 1);
  dgram_loop_pass(&loop);
  dgram_loop_pass(&loop);
  EXPECT_EQ(reconfigures, 1);
  // Requests are not queued: two before the same pass are met by a single reconfiguration.
  csvr_reconfigure();
  csvr_reconfigure();
  dgram_loop_pass(&loop);
  EXPECT_EQ(reconfigures, 2) << "one reconfiguration for however many requests";
  EXPECT_EQ(dgram_config_generation.load(), generation + 2);
}

// sarnex sends "RECONFIG" after a reload while the main loop waits for a
// datagram.  The datagram that ends the wait must meet the emptied rule
// cache, not an answer of the rules that were just replaced.
TEST_F(MainLoop, AReconfigureDuringTheWaitComesBeforeTheDatagramThatEndsIt) {
  dgram_options.rule_cache_enabled = 1;
  tr_RCacheInit(&dgram_options.rule_cache, 6, 6, 64, 1, 180);
  // The first pass reconfigures in any case. It has to be over before the answer is stored, or the
  // later miss could not be put down to the RECONFIG.
  dgram_loop_pass(&loop);
  ASSERT_EQ(reconfigures, 1);
  const rule_cache_key key = dns_query_key();
  ASSERT_TRUE(cache_noauth(key));
  ASSERT_EQ(cached(key), 1);

  MemDriver& d = engine.driver();
  // The callback runs inside the driver's wait, when the pass has already begun. The request is
  // made first and the datagram fed second, the order that is being tested.
  d.during_next_wait([&d] {
    csvr_reconfigure();
    d.feed(EngineHarness::from("192.0.2.2", 40000, "198.51.100.2", 53, "q"));
  });
  dgram_loop_pass(&loop);
  EXPECT_EQ(reconfigures, 2) << "reconfigured in the pass that read the datagram";
  EXPECT_EQ(cached(key), 0) << "the old rules' answer is gone before the datagram is authorized";
  // With the stored "noauth" gone, the datagram has to ask for authorization again, and the test
  // answers it so that nothing stays open.
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr) << "the datagram was dispatched all the same";
  EngineHarness::authorize(vc, auth_plan{});
  // The fixture does not know about this cache, so the test destroys it and switches it off
  // itself.
  tr_RCacheDestroy(&dgram_options.rule_cache);
  dgram_options.rule_cache_enabled = 0;
}

TEST_F(MainLoop, DatagramsAreDispatched) {
  // A pass reads and dispatches one record; the authorization it asks for is then taken and
  // answered by the test, which leads to the one datagram written.
  engine.driver().feed(EngineHarness::from("192.0.2.2", 40000, "198.51.100.2", 53, "q"));
  dgram_loop_pass(&loop);
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  EngineHarness::authorize(vc, auth_plan{});
  EXPECT_EQ(engine.take_written().size(), 1u);
  EXPECT_EQ(loop.packet->length, 0) << "the receive packet is ready for the next read";
}

TEST_F(MainLoop, WaitsOnlyWhenTheLastPassReadNothing) {
  MemDriver& d = engine.driver();
  d.feed(EngineHarness::from("192.0.2.2", 40000, "198.51.100.2", 53, "q"));
  d.feed(EngineHarness::from("192.0.2.2", 40000, "198.51.100.2", 53, "q"));
  dgram_loop_pass(&loop);
  EXPECT_EQ(d.waits(), 1) << "the first pass waits";
  dgram_loop_pass(&loop);
  EXPECT_EQ(d.waits(), 1) << "a record came: the next is read at once";
  EXPECT_EQ(d.pending(), 0u);
  dgram_loop_pass(&loop);
  EXPECT_EQ(d.waits(), 1) << "read at once, and nothing there";
  EXPECT_EQ(loop.errors, 0) << "an empty read is no error";
  dgram_loop_pass(&loop);
  EXPECT_EQ(d.waits(), 2) << "nothing came last time: the pass waits";
  // The pass before this read nothing, so the one that meets the error waits too (3), and the one
  // after the failed read waits again (4).
  d.feed_error(EIO);
  dgram_loop_pass(&loop);
  dgram_loop_pass(&loop);
  EXPECT_EQ(d.waits(), 4) << "a failed read is followed by a wait";
}

// The table of established flows is the main loop's: a conversation closed
// on another thread while the table still names it goes back to its pool
// at the loop's next pass that reads nothing, with no datagram to prompt
// it.
TEST_F(MainLoop, AQuietPassLetsGoOfAConversationClosedElsewhere) {
  MemDriver& d = engine.driver();
  d.feed(EngineHarness::from("192.0.2.2", 40000, "198.51.100.2", 53, "q", 0x0002));
  dgram_loop_pass(&loop);
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  EngineHarness::authorize(vc, auth_plan{});
  vconn_lock(vc);
  vc->refcount++;  // the test's own, to look at the record later
  // The port the firewall chose for this conversation, in host order. The server's answers below
  // have to be addressed to it. It is read under the record's lock.
  const uint16_t local_port = ntohs(vc->local_port);
  vconn_unlock(vc);
  d.feed(EngineHarness::from("198.51.100.2", 53, "198.51.100.1", local_port, "r", 0x0001));
  d.feed(EngineHarness::from("192.0.2.2", 40000, "198.51.100.2", 53, "q", 0x0002));
  d.feed(EngineHarness::from("198.51.100.2", 53, "198.51.100.1", local_port, "r", 0x0001));
  // One pass for each of the three datagrams. With the first one, already authorized, that makes
  // the four written datagrams expected below.
  for (int i = 0; i < 3; i++) dgram_loop_pass(&loop);
  ASSERT_EQ(vc->vc_state, VC_STATE_ESTABLISHED);
  EXPECT_EQ(engine.take_written().size(), 4u);
  // The thread enters vconn_close with the record locked and does not unlock it afterwards.
  // Joining at once means the close is complete before the checks go on.
  std::thread([vc] {
    vconn_lock(vc);
    vconn_close(vc);
  }).join();
  // Taken before the test lets go of its own reference, so that the difference of one covers both
  // that release and the quiet pass.
  const long puts = dgram_pool_counters(&vconn_pool).puts;
  EXPECT_EQ(vconn_release(vc, 0, 0), 1) << "the table's entries still hold the record";
  dgram_loop_pass(&loop);
  EXPECT_EQ(d.pending(), 0u);
  EXPECT_EQ(dgram_pool_counters(&vconn_pool).puts, puts + 1) << "the quiet pass let it go";
  EXPECT_TRUE(engine.take_written().empty());
}

TEST_F(MainLoop, FourErrorsAreSurvivedWithReopensAndPauses) {
  MemDriver& d = engine.driver();
  dgram_loop_pass(&loop);
  // The baseline is taken after the first pass. From here a reopen adds 1 to the opens and 2 to
  // the filter requests.
  const int opens = d.opens(), filters = filter_installs();
  for (int i = 0; i < 4; i++) d.feed_error(EIO);
  dgram_loop_pass(&loop);
  EXPECT_EQ(loop.errors, 1);
  EXPECT_EQ(d.opens(), opens) << "one error: nothing done";
  dgram_loop_pass(&loop);
  EXPECT_EQ(d.opens(), opens + 1) << "second: reopened at once";
  EXPECT_EQ(filter_installs(), filters + 2) << "both programs installed again";
  EXPECT_TRUE(d.pauses().empty());
  dgram_loop_pass(&loop);
  dgram_loop_pass(&loop);
  EXPECT_EQ(loop.errors, 4);
  EXPECT_EQ(d.opens(), opens + 3);
  // The third and fourth errors are each preceded by a pause as long as the error count, 3 and
  // then 4; the second error reopened without one.
  EXPECT_EQ(d.pauses(), (std::vector<int>{3, 4}));
  EXPECT_EQ(filter_installs(), filters + 6);
  EXPECT_FALSE(d.filters().empty()) << "the open descriptor has its filters";

  // An empty read clears the count; so does a datagram.
  dgram_loop_pass(&loop);
  EXPECT_EQ(loop.errors, 0);
  d.feed_error(EIO);
  dgram_loop_pass(&loop);
  d.feed(EngineHarness::from("192.0.2.2", 40001, "198.51.100.2", 53, "q"));
  dgram_loop_pass(&loop);
  EXPECT_EQ(loop.errors, 0);
}

TEST_F(MainLoop, ShortRecordsCountAsErrors) {
  dgram_loop_pass(&loop);
  // 20 bytes is below the 44 that a record needs at least, so the read is treated like a failed
  // one and logged.
  engine.driver().feed(std::vector<uint8_t>(20, 0));
  dgram_loop_pass(&loop);
  EXPECT_EQ(loop.errors, 1);
  EXPECT_TRUE(log.contains("301 Internal warning: read returned less than 44 in read_packet_from_driver"));
}

TEST_F(MainLoop, ReconfigWaitsWhileTheDriverFails) {
  MemDriver& d = engine.driver();
  dgram_loop_pass(&loop);
  ASSERT_EQ(reconfigures, 1);
  d.feed_error(EIO);
  dgram_loop_pass(&loop);
  csvr_reconfigure();
  // The pass starts with one error counted, so the request is left pending; it then fails again
  // and the count goes to 2. The next pass also starts with errors, but its empty read clears
  // them, which lets the pass after it reconfigure.
  d.feed_error(EIO);
  dgram_loop_pass(&loop);
  EXPECT_EQ(reconfigures, 1) << "an error was pending";
  dgram_loop_pass(&loop);  // starts with errors pending, reads nothing
  EXPECT_EQ(reconfigures, 1);
  EXPECT_EQ(loop.errors, 0);
  dgram_loop_pass(&loop);
  EXPECT_EQ(reconfigures, 2) << "the pass after a good read";
}

TEST(MainLoopDeath, FifthErrorEndsTheDaemon) {
  // The threadsafe style runs the test program afresh for the child process instead of going on
  // from a bare fork, which matters because the engine uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Four failures are used up first, with the log not yet copied to stderr, where gtest looks for
  // the expected text. The fifth pass must exit with 1; had it returned, _exit(0) would give the
  // wrong status.
  EXPECT_EXIT(
      {
        EngineHarness engine;
        dgram_options.hooks.on_reconfigure = noop_reconfigure;
        dgram_loop loop;
        dgram_loop_init(&loop);
        for (int i = 0; i < 5; i++) engine.driver().feed_error(EIO);
        for (int i = 0; i < 4; i++) dgram_loop_pass(&loop);
        morvalog_set_tap([](int, const char* text) { fprintf(stderr, "%s\n", text); });
        dgram_loop_pass(&loop);
        _exit(0);
      },
      ::testing::ExitedWithCode(1),
      "701 FATAL: Unrecoverable errors communicating with VPN driver; quitting");
}

// Answers each request as if memory had run out.
void* no_buffer(void*, size_t) { return nullptr; }

// An allocation failure the main loop cannot go on after (the receive
// packet cannot be readied) ends the process with status 1, after the line
// of the conversation still live on the authorization side.
TEST(MainLoopDeath, ReceivePacketThatCannotBeReadiedEndsTheDaemonWithTheLiveLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The allocator is replaced only after the conversation is running and the small packet has been
  // made, because both need buffers. Status 3 marks a set-up without exactly one active
  // conversation and 0 a loop that went on. The pattern spans two lines and so checks their order
  // as well: the fatal line first, then the statistics of the live conversation.
  EXPECT_EXIT(
      {
        FakePolicy policy;
        engine_setup setup;
        setup.real_authorize = true;
        EngineHarness engine(setup);
        dgram_options.hooks.on_reconfigure = noop_reconfigure;
        const service_entry dns = listener_entry(53, 53);
        listeners_install(&dns, 1);
        engine.arrive(EngineHarness::from("192.0.2.2", 47010, "198.51.100.2", 53, "live", 0x0002));
        engine.settle();
        if (engine.active_count() != 1) _exit(3);
        dgram_loop loop;
        dgram_loop_init(&loop);
        dgram_packet_free(loop.packet);
        loop.packet = dgram_packet_alloc(100);
        dgram_memory_ops memory = dgram_seam.memory;
        memory.packet_buffer_alloc = no_buffer;
        SeamScope no_buffers(seams_with(&dgram_seams::memory, memory));
        morvalog_set_tap([](int, const char* text) { fprintf(stderr, "%s\n", text); });
        dgram_loop_pass(&loop);
        _exit(0);
      },
      ::testing::ExitedWithCode(1),
      "612 tavrin Critical: Failed to reuse packet buffer \\(memory problem\\?\\) -- exiting: .*\n"
      "121 Statistics: .*src=192.0.2.2/47010");
}

}  // namespace
