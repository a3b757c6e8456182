// tavrin's module: its program record and the options the engine makes of
// it (deny action in any case, the unnumbered
// range and its fallback), protocol ids, and the reload of qel.cf and
// config.cf from the main loop and the timer (the first pass installs the
// listeners, an edit is picked up at a tick, a locked configuration
// directory holds everything back, "tavrin=false" ends the daemon).
#include "dgram/tavrin/tavrin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dgram/listener.h"
#include "dgram/state.h"
#include "runtime/log/morvalog.h"
#include "tests/support/engine_harness.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

class Tavrin : public ::testing::Test {
 protected:
  // The reload code keeps its state between calls. Resetting it lets each test begin with a first
  // pass, whatever the test before it had loaded.
  void SetUp() override {
    test_config_dir();
    tavrin_reload_reset();
  }
  // The tests share one configuration directory, so the settings, the services file and the lock
  // are all cleared. The unlink simply fails if a test made no lock.
  void TearDown() override {
    config("");
    retire_file(qel());
    unlink(lock().c_str());
  }
  // Replaces all settings at once; a key missing from text is back at its default. The clock then
  // moves on so that the new contents are noticed.
  void config(const std::string& text) {
    replace_file(test_config_dir() + "/config.cf", text);
    clock.advance(16);
  }
  static std::string qel() { return test_config_dir() + "/qel.cf"; }
  static std::string lock() { return test_config_dir() + "/configdir.lck"; }
  // Builds the options from the current config.cf and releases what they own before returning
  // them. In the returned copy pass_ports and rule_cache must therefore not be used; the tests
  // look at the plain values and the hooks only.
  proxy_options options() {
    proxy_options o;
    dgram_program_options(&tavrin_program, &o);
    free(o.pass_ports);
    if (o.rule_cache_enabled) tr_RCacheDestroy(&o.rule_cache);
    return o;
  }
  // Looks the port up as a datagram from source port 40000 would. A listener that is found comes
  // with a reference, which is given back at once, so asking does not keep it alive.
  static bool listening(uint16_t port) {
    dgram_listener* l = listener_find(htons(port), htons(40000), 0, nullptr);
    if (!l) return false;
    listener_release(l, 1, 0);
    return true;
  }

  // Every test on a later clock: the change tests of the last one must not
  // take this one's files for the same.
  static time_t next_start() {
    // Static, so it carries on from test to test: the first clock starts at 1700401000, the next
    // at 1700402000, well past the seconds a single test adds.
    static time_t start = 1700400000;
    return start += 1000;
  }
  FakeClock clock{next_start()};
  LogCapture log;
};

TEST_F(Tavrin, OptionsAsTheProgramRunsWithThem) {
  // With no settings at all, the values below are the program's defaults.
  config("");
  const proxy_options o = options();
  EXPECT_STREQ(tavrin_program.prefix, "tavrin");
  EXPECT_EQ(o.hooks.make_protocol_id, tavrin_make_protocol_id);
  EXPECT_EQ(o.hooks.on_reconfigure, tavrin_on_reconfigure);
  EXPECT_EQ(o.hooks.on_timer, tavrin_on_timer);
  // These four hooks stay null: the program supplies just the protocol id, reconfigure and timer
  // hooks.
  EXPECT_EQ(o.hooks.on_forward, nullptr);
  EXPECT_EQ(o.hooks.find_destination, nullptr);
  EXPECT_EQ(o.hooks.on_rule_keyword, nullptr);
  EXPECT_EQ(o.hooks.on_authorized, nullptr);
  EXPECT_EQ(o.deny_action, DGRAM_DENY_HOST_UNREACHABLE);
  EXPECT_EQ(o.low_unnumbered_port, htons(10001));
  EXPECT_EQ(o.high_unnumbered_port, htons(11000));
  EXPECT_EQ(o.server_dispatch_mode, 1);
  EXPECT_EQ(o.fixed_server_port, 0);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(Tavrin, DenyActionInAnyCase) {
  struct {
    const char* value;
    int action;
  } cases[] = {{"Port_Unreachable", DGRAM_DENY_PORT_UNREACHABLE},
               {"HOST_UNREACHABLE", DGRAM_DENY_HOST_UNREACHABLE},
               {"just_drop", DGRAM_DENY_JUST_DROP},
               {"Reset_Connection", DGRAM_DENY_RESET_CONNECTION},
               {"drop", DGRAM_DENY_HOST_UNREACHABLE}};
  for (const auto& c : cases) {
    config(std::string("tavrin.deny_action=") + c.value + "\n");
    // Cleared for every case, so after the loop the log holds the messages of the last case alone.
    // The unrecognized value must stay last in the table for the check that follows.
    log.clear();
    EXPECT_EQ(options().deny_action, c.action) << c.value;
  }
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "343 tavrin Warning: Unrecognized value found for tavrin.deny_action: drop"});
}

TEST_F(Tavrin, UnnumberedRangeAndItsFallback) {
  // A bound that is not set keeps its default before the range is judged: a low of 20000 alone
  // gives 20000-11000, which is reversed. A bad range is replaced as a whole, so even a good bound
  // in it is lost. Equal bounds are a valid range of one port.
  struct {
    const char* settings;
    uint16_t low, high;
    const char* complaint;
  } cases[] = {
      {"tavrin.low_unnumbered_port=20000\n", 10001, 11000, "invalid range 20000-11000"},
      {"tavrin.high_unnumbered_port=70000\n", 10001, 11000, "invalid range 10001-70000"},
      {"tavrin.low_unnumbered_port=70000\ntavrin.high_unnumbered_port=80000\n", 10001, 11000,
       "invalid range 70000-80000"},
      {"tavrin.low_unnumbered_port=0\ntavrin.high_unnumbered_port=10\n", 10001, 11000, "invalid range 0-10"},
      {"tavrin.low_unnumbered_port=5000\ntavrin.high_unnumbered_port=6000\n", 5000, 6000, nullptr},
      {"tavrin.low_unnumbered_port=6000\ntavrin.high_unnumbered_port=6000\n", 6000, 6000, nullptr},
  };
  for (const auto& c : cases) {
    config(c.settings);
    log.clear();
    const proxy_options o = options();
    EXPECT_EQ(ntohs(o.low_unnumbered_port), c.low) << c.settings;
    EXPECT_EQ(ntohs(o.high_unnumbered_port), c.high) << c.settings;
    if (!c.complaint) {
      EXPECT_TRUE(log.texts().empty()) << log.dump();
      // A valid range has no complaint to compare, and logging nothing is part of what is checked.
      continue;
    }
    EXPECT_EQ(log.texts(), std::vector<std::string>{
                               std::string("404 error in config file (line ?: config.cf): ") + c.complaint +
                               " for tavrin.low_unnumbered_port - "
                               "tavrin.high_unnumbered_port. Will use default range "
                               "10001-11000"});
  }
}

TEST_F(Tavrin, ProtocolIds) {
  char buf[DGRAM_PROTOCOL_ID_SIZE];
  // The id is the decimal port and the protocol. The port is passed in network order, and the
  // service name "dns" does not show up in the text.
  for (uint16_t port : {53, 1, 65535}) {
    const uint16_t net = htons(port);
    ASSERT_EQ(tavrin_make_protocol_id(buf, &net, "dns"), 0);
    EXPECT_EQ(std::string(buf), std::to_string(port) + "/udp");
  }
}

TEST_F(Tavrin, ServicesInstalledAtTheFirstPassAndReloadedAtATick) {
  EngineHarness engine;
  config("tavrin.pass_ports_id_udp=99, 98\n");
  replace_file(qel(), "53/udp ANY - dns\n5300-5310/tcp ANY - web\n");
  // The first pass takes config.cf and qel.cf together: the udp listener, the list of ports to
  // pass and the driver's filters are all in place after this one call.
  tavrin_on_reconfigure(0);
  EXPECT_TRUE(listening(53));
  EXPECT_FALSE(listening(5300)) << "not a UDP service";
  EXPECT_TRUE(log.contains("122 Daemon listening on port(s): 53/udp")) << log.dump();
  EXPECT_EQ(
      std::vector<int>(dgram_options.pass_ports, dgram_options.pass_ports + dgram_options.pass_ports_count),
      (std::vector<int>{99, 98}));
  EXPECT_FALSE(engine.driver().filters().empty());

  replace_file(qel(), "53/udp ANY - dns\n5300/udp 198.51.100.2/53 - dnsr\n");
  const time_t now = clock.now();
  // The second argument is the time of the previous call. Five seconds are too few for a change
  // test, so the edited file is left alone; with ten seconds, below, it is read.
  tavrin_on_timer(now, now - 5);
  EXPECT_FALSE(listening(5300)) << "less than a tick since the last one";
  clock.advance(10);
  tavrin_on_timer(clock.now(), clock.now() - 10);
  EXPECT_TRUE(listening(5300));
  EXPECT_TRUE(listening(53));

  // A RECONFIG without a change reloads nothing.
  log.clear();
  clock.advance(10);
  // Neither file has changed since the last pass, so the listeners are not installed again and
  // message 122 does not appear.
  tavrin_on_reconfigure(0);
  EXPECT_FALSE(log.contains("122 "));
}

TEST_F(Tavrin, LockedConfigurationDirectoryHoldsTheServicesBack) {
  EngineHarness engine;
  // The lock must exist before the first pass, or port 53 would be installed at once.
  write_file(lock(), "");
  replace_file(qel(), "53/udp ANY - dns\n");
  clock.advance(16);
  tavrin_on_reconfigure(0);
  EXPECT_FALSE(listening(53));
  unlink(lock().c_str());
  clock.advance(10);
  // The services file has not been touched since the locked pass. It is still loaded now, so the
  // pass under the lock must not have marked it as seen.
  tavrin_on_timer(clock.now(), clock.now() - 10);
  EXPECT_TRUE(listening(53)) << "picked up once the lock has gone";
}

TEST_F(Tavrin, UnreadableServicesFileRemovesTheListeners) {
  EngineHarness engine;
  replace_file(qel(), "53/udp ANY - dns\n");
  tavrin_on_reconfigure(0);
  ASSERT_TRUE(listening(53));
  udp_proxy_reload();  // as after a change: the file is gone now
  retire_file(qel());
  // With the file gone the listeners are taken down. The last good set is not kept in service.
  udp_proxy_reload();
  EXPECT_FALSE(listening(53));
  EXPECT_TRUE(log.contains("420 ")) << log.dump();
}

TEST_F(Tavrin, DisabledProgramEndsAtTheNextChangeTest) {
  // In this style the child process runs the test again from the start of the program, which suits
  // code that may have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child copies its log to stderr, since that is where the expected text is looked for. The
  // exit with 5 is reached only if the timer call returns, and it then fails the test, which wants
  // exit code 0.
  EXPECT_EXIT(
      {
        EngineHarness engine;
        replace_file(qel(), "53/udp ANY - dns\n");
        tavrin_on_reconfigure(0);
        config("tavrin=false\n");
        morvalog_set_tap([](int, const char* text) { fprintf(stderr, "%s\n", text); });
        tavrin_on_timer(clock.now(), clock.now() - 10);
        _exit(5);
      },
      ::testing::ExitedWithCode(0), "118 daemon exiting -- tavrin has been disabled");
}

}  // namespace
