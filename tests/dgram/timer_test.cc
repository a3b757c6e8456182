// The global timer's duties (the tick, idle connections closed at the
// seventh tick of a 60-second listener, the program's periodic call) and the
// trace file (levels, the verbosity at 599, switched on and off by config.cf
// without a restart, emptied when opened again, a file that cannot be
// opened).
#include "dgram/timer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dgram/seam.h"
#include "dgram/state.h"
#include "dgram/trace.h"
#include "runtime/log/morvalog.h"
#include "tests/support/engine_harness.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/pattern.h"
#include "tests/support/seam_scope.h"
#include "tests/support/temp_files.h"

namespace {

// The hooks are plain functions and cannot carry state of their own, so what they record lives at
// file level and is cleared at the start of the test.
std::vector<std::pair<time_t, time_t>> timer_calls;
void record_timer(time_t now, time_t previous) { timer_calls.emplace_back(now, previous); }
int statistics_checks = 0;
void count_check() { ++statistics_checks; }

// Every tick also asks whether the statistics daemon still maps the shared
// areas, so that an idle proxy follows a daemon that started again.
TEST(GlobalTimer, TickAndTheProgramsPeriodicCall) {
  FakeClock clock(1700100000);
  EngineHarness engine;
  // A copy of the current operations with check alone replaced; the others keep working as before.
  dgram_stats_ops stats = dgram_seam.stats;
  stats.check = count_check;
  SeamScope seams(seams_with(&dgram_seams::stats, stats));
  statistics_checks = 0;
  timer_calls.clear();
  dgram_options.hooks.on_timer = record_timer;
  // The start time is the base for counting ticks, and it also serves as the previous time in the
  // first periodic call.
  global_timer_start(1700100000);
  global_timer_tick(1700100010);
  EXPECT_EQ(dgram_global_tick.load(), 1);
  // 29 seconds after the start are two whole ticks of ten seconds. The count comes from the time
  // elapsed, not from the number of calls, so at 41 seconds it goes from 2 to 4 directly.
  global_timer_tick(1700100029);
  EXPECT_EQ(dgram_global_tick.load(), 2) << "whole ticks since the start";
  global_timer_tick(1700100041);
  EXPECT_EQ(dgram_global_tick.load(), 4);
  // The second value of each pair is the time of the call before, as it was passed in and not
  // rounded to a tick.
  EXPECT_EQ(timer_calls, (std::vector<std::pair<time_t, time_t>>{
                             {1700100010, 1700100000}, {1700100029, 1700100010}, {1700100041, 1700100029}}));
  // One check per call: three calls make three checks, although four ticks have gone by.
  EXPECT_EQ(statistics_checks, 3);
}

TEST(GlobalTimer, IdleConnectionClosedAtTheSeventhTick) {
  FakeClock clock(1700200000);
  EngineHarness engine;
  // The time-out of 60 seconds becomes an idle limit of 6 ticks on the connection.
  const service_entry dns = listener_entry(53, 53, 60);
  ASSERT_EQ(listeners_install(&dns, 1), 0);
  global_timer_start(1700200000);
  global_timer_tick(1700200010);
  // Created right after the first tick: that tick is its last activity.
  engine.arrive(EngineHarness::from("192.0.2.2", 40000, "198.51.100.2", 53, "q"));
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(vc->last_activity, 1);
  EXPECT_EQ(vc->idle_limit, 6);
  EngineHarness::authorize(vc, auth_plan{});
  // The last activity was at tick 1, so at tick 7 the connection has been idle for 6 ticks, which
  // is its limit and not yet over it. At tick 8 it is 7 and the connection is closed.
  for (int t = 2; t <= 7; t++) {
    global_timer_tick(1700200000 + 10 * t);
    EXPECT_EQ(engine.active_count(), 1) << "tick " << t;
  }
  global_timer_tick(1700200080);
  EXPECT_EQ(engine.active_count(), 0) << "idle for more than 6 ticks";
}

TEST(Utilities, AddressPortText) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = inet_addr("198.51.100.2");
  sa.sin_port = htons(65535);
  char buf[32];
  EXPECT_STREQ(addr_port_text(buf, sizeof buf, &sa), "198.51.100.2/65535");
  char small[8];
  // Eight bytes leave room for seven characters and the terminating zero. The text is cut to fit,
  // and the result is still a proper string.
  EXPECT_STREQ(addr_port_text(small, sizeof small, &sa), "198.51.");
}

TEST(UtilitiesDeath, FatalExitLogsAndEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The tap sends the log to stderr, where the expected text is matched. The first argument of
  // fatal_exit is the exit code, and the message is formatted like printf's.
  EXPECT_EXIT(
      {
        morvalog_set_tap([](int, const char* text) { fprintf(stderr, "%s\n", text); });
        fatal_exit(3, "610 Internal error: %s", "test");
      },
      ::testing::ExitedWithCode(3), "610 Internal error: test");
}

// ---------------------------------------------------------------------------
// Trace file

std::vector<std::string> trace_lines() {
  // A file that cannot be opened gives an empty list, the same as an empty file.
  std::ifstream in(trace_path());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines without their time stamps; every stamp must be ctime's.
std::vector<std::string> trace_texts() {
  // ctime's text without its newline is 24 characters; the colon and the blank make 26.
  constexpr size_t kStamp = 26;  // "Thu Dec 17 03:39:42 2026: "
  std::vector<std::string> out;
  for (const auto& line : trace_lines()) {
    // The length is tested first, so the stamp and the text can be cut apart at a fixed place. A
    // line without a proper stamp is kept with a mark, so it shows up in the failed comparison
    // instead of vanishing.
    if (line.size() < kStamp || !pattern_match(line.substr(0, kStamp), "??? ??? ?? #:#:# #: ")) {
      out.push_back("NO STAMP: " + line);
      continue;
    }
    out.push_back(line.substr(kStamp));
  }
  return out;
}

class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override { test_config_dir(); }
  // The settings are emptied before trace_open, so that tracing does not stay switched on for the
  // tests that follow.
  void TearDown() override {
    config("");
    trace_open();
  }
  void config(const std::string& text) {
    replace_file(test_config_dir() + "/config.cf", text);
    clock.advance(16);
  }
  // The prefix trtest names both the settings that are read and the trace file, log/trtest.log.
  ProgramScope program_{dgram_program_none, "trtest"};
  FakeClock clock{1700300000};
  LogCapture log;
};

TEST_F(TraceFile, LevelsAndLineFormat) {
  config("trtest.tracefiles=true\n");
  trace_init();
  EXPECT_EQ(trace_path(), test_config_dir() + "/log/trtest.log");
  EXPECT_EQ(trace_verbosity(), 600);
  // A line is written if its level is not above the verbosity. At the default of 600 the first two
  // lines pass, and the one at 1000 is dropped.
  dgram_trace(100, nullptr, "Creating new connection");
  dgram_trace(600, nullptr, "Found PDN node");
  dgram_trace(1000, nullptr, "Queuing packet to authorization queue");
  EXPECT_EQ(trace_texts(), (std::vector<std::string>{"Creating new connection", "Found PDN node"}));

  // One below 600 is enough to silence the lines at level 600, while those at 100 still get
  // through.
  config("trtest.tracefiles=true\ntrtest.traceverbosity=599\n");
  // The reset goes before the first recheck of a test, so that the recheck really looks at the new
  // settings.
  trace_recheck_reset();
  trace_recheck();
  EXPECT_EQ(trace_verbosity(), 599) << "a new verbosity applies to the open file";
  dgram_trace(100, nullptr, "Closing connection");
  dgram_trace(600, nullptr, "Validated packet");
  EXPECT_EQ(trace_texts(),
            (std::vector<std::string>{"Creating new connection", "Found PDN node", "Closing connection"}))
      << "kept, not emptied";
}

TEST_F(TraceFile, DatagramLinesNameThePacket) {
  // The queuing line is written at level 1000, so the default verbosity would leave it out.
  config("trtest.tracefiles=true\ntrtest.traceverbosity=1000\n");
  trace_init();
  EngineHarness engine;
  const service_entry dns = listener_entry(53, 53);
  ASSERT_EQ(listeners_install(&dns, 1), 0);
  engine.arrive(EngineHarness::from("192.0.2.2", 40000, "198.51.100.2", 53, "q"));
  vconn* vc = engine.next_authorization();
  ASSERT_NE(vc, nullptr);
  // The lines are taken before the connection is refused, so nothing written while it ends is
  // among them.
  const auto texts = trace_texts();
  auth_plan refuse;
  refuse.allow = false;
  EngineHarness::authorize(vc, refuse);  // the connection handed over is the test's to end
  const std::vector<std::string> expected = {
      "Validated packet (Packet: UDP: 192.0.2.2/40000->198.51.100.2/53)",
      "Creating new connection (Packet: UDP: 192.0.2.2/40000->198.51.100.2/53)",
      "Queuing packet to authorization queue"};
  // Each line is searched for by itself, so other trace lines may stand between them and their
  // order is not checked.
  for (const auto& e : expected) EXPECT_NE(std::find(texts.begin(), texts.end(), e), texts.end()) << e;
}

TEST_F(TraceFile, SwitchedOnAndOffByConfigWithoutARestart) {
  config("");
  trace_init();
  // Verbosity 0 and a null stream together mean that tracing is off, even for the lowest level
  // used here.
  EXPECT_EQ(trace_verbosity(), 0);
  EXPECT_EQ(trace_stream(100), nullptr);

  config("trtest.tracefiles=true\n");
  trace_recheck_reset();
  trace_recheck();
  EXPECT_NE(trace_stream(600), nullptr);
  dgram_trace(100, nullptr, "one");
  EXPECT_EQ(trace_texts(), std::vector<std::string>{"one"});

  config("trtest.tracefiles=false\n");
  trace_recheck();
  EXPECT_EQ(trace_verbosity(), 0);
  EXPECT_EQ(trace_stream(100), nullptr);
  // Tracing is off at this point, so this line is dropped and must not turn up in the file later.
  dgram_trace(100, nullptr, "two");

  // Switching on again empties the file, so "one" is gone. A mere change of verbosity, as tested
  // above, keeps the earlier lines.
  config("trtest.tracefiles=true\n");
  trace_recheck();
  EXPECT_TRUE(trace_lines().empty()) << "a fresh, empty file";
  dgram_trace(100, nullptr, "three");
  EXPECT_EQ(trace_texts(), std::vector<std::string>{"three"});
}

TEST_F(TraceFile, AFileThatCannotBeOpenedOnlyDisablesTracing) {
  // A prefix of its own gives this test its own trace file name, so the directory made below does
  // not block trtest.log.
  program_.program().prefix = "trdir";
  const std::string path = test_config_dir() + "/log/trdir.log";
  mkdir((test_config_dir() + "/log").c_str(), 0755);
  // A directory stands where the file should be. Opening it for writing fails even for root, whom
  // file permissions would not stop.
  mkdir(path.c_str(), 0755);
  config("trdir.tracefiles=true\n");
  trace_init();
  EXPECT_EQ(trace_verbosity(), 0);
  EXPECT_EQ(trace_stream(100), nullptr);
  EXPECT_TRUE(log.contains("401 Internal error: could not open trace file " + path + " (Is a directory)"))
      << log.dump();
  // Removed again because the log directory is shared with the other tests.
  rmdir(path.c_str());
}

}  // namespace
