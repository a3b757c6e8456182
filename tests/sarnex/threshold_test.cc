// Attempt thresholds: the "501" alarm of a rule's counted decisions, the
// period texts, the events the ring keeps, and when vididevad is started
// for a source (at most once per interval and source, never beyond the
// running-children limit, never for a text that could pass for an option).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/conf/paths.h"
#include "tests/sarnex/decide_fixture.h"

namespace {

const std::string kId = "67108865";

std::string V(const char* service, const char* src_host = "pc.corp") {
  return std::string("V") + service + " 10.1.2.3 " + src_host + " 10.9.0.1 ns.corp " + kId;
}

std::string trace_of(const char* source) { return std::string(paths_vididevad()) + " " + source; }

class Thresholds : public DecideTables {
 protected:
  void SetUp() override {
    DecideTables::SetUp();
    load_people();
  }
  // Lines of one code among those a request logged.
  static strings ask_lines(const std::string& request, const char* code = "501") {
    LogCapture log;
    ask(request);
    strings out;
    for (const std::string& t : log.texts())
      if (t.compare(0, 3, code) == 0) out.push_back(t);
    return out;
  }
};

TEST_F(Thresholds, FourthRefusalWithinFiveMinutesAlarmsAndTracesOnce) {
  rules("10.1.2.3 deny 10.9.0.1 (dns)\n");  // the default thresholds
  const std::string alarm = "501 access from pc.corp to ns.corp [rule line 1]: over 3 tries in 5 minutes";
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ask_lines(V("dns")).empty()) << i;
    clock_.advance(60);
  }
  EXPECT_EQ(ask_lines(V("dns")), strings{alarm});
  EXPECT_EQ(trace_record::get().runs, strings{trace_of("pc.corp")});
  // The fifth within the interval alarms again but traces no more.
  clock_.advance(1);
  EXPECT_EQ(ask_lines(V("dns")), strings{alarm});
  EXPECT_EQ(trace_record::get().runs.size(), 1u);
  // The sixth reaches the next default, 5 in 15 minutes.
  clock_.advance(1);
  EXPECT_EQ(ask_lines(V("dns")),
            (strings{alarm, "501 access from pc.corp to ns.corp [rule line 1]: over 5 tries in 15 minutes"}));
  EXPECT_EQ(trace_record::get().runs.size(), 1u);
}

TEST_F(Thresholds, SourceIsTracedOncePerInterval) {
  rules("<3/5m> 10.1.2.3 deny 10.9.0.1 (dns)\n");
  const std::string alarm = "501 access from pc.corp to ns.corp [rule line 1]: over 3 tries in 5 minutes";
  for (int i = 0; i < 4; ++i) ask(V("dns"));
  EXPECT_EQ(trace_record::get().runs, strings{trace_of("pc.corp")});
  // The traced source is found in any case.
  clock_.advance(1);
  EXPECT_EQ(ask_lines(V("dns", "PC.corp")),
            strings{"501 access from PC.corp to ns.corp [rule line 1]: over 3 tries in 5 minutes"});
  EXPECT_EQ(trace_record::get().runs.size(), 1u);
  EXPECT_EQ(threshold_traced_count(), 1u);

  // More than 300 seconds after the three before it: no alarm.
  clock_.advance(301);
  EXPECT_TRUE(ask_lines(V("dns")).empty());
  // Past the interval the source is traced again.
  clock_.advance(900);
  for (int i = 0; i < 3; ++i) ask(V("dns"));
  EXPECT_EQ(ask_lines(V("dns")), strings{alarm});
  EXPECT_EQ(trace_record::get().runs, (strings{trace_of("pc.corp"), trace_of("pc.corp")}));
}

TEST_F(Thresholds, AllowsCountToo) {
  rules("10.1.2.3 allow 10.9.0.1 (dns noauth)\n");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ask_lines(V("dns")).empty());
  EXPECT_EQ(ask_lines(V("dns")),
            strings{"501 access from pc.corp to ns.corp [rule line 1]: over 3 tries in 5 minutes"});
}

TEST_F(Thresholds, ZeroThresholdAlarmsOnEveryCountedDecision) {
  rules(
      "<0> 10.1.2.3 allow 10.9.0.1 (dns noauth)\n"
      "<0> 10.1.2.3 deny 10.9.0.1 (ftp)\n");
  LogCapture log;
  ask(V("dns"));
  ask(V("ftp"));
  EXPECT_EQ(
      log.texts(),
      (strings{
          "105 dns[" + kId + "]: connection for pc.corp to ns.corp [rule line 1] [no auth required]",
          "501 access from pc.corp to ns.corp [rule line 1]: over 0 tries in 0 seconds",
          "201 ftp[" + kId + "]: access denied for pc.corp to ns.corp [rule line 2] [explicit deny rule]",
          "501 access from pc.corp to ns.corp [rule line 2]: over 0 tries in 0 seconds"}));
  // Query decisions are not counted.
  log.clear();
  ask("Qdns 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId + " 1");
  ask("Qftp 10.1.2.3 pc.corp 10.9.0.1 ns.corp " + kId + " 1");
  EXPECT_EQ(log.count("501 "), 0u) << log.dump();
  EXPECT_EQ(memstat[MEMSTAT_GWEVENT], 0);
}

TEST_F(Thresholds, SeveralThresholdsOfOneRule) {
  rules("<2/1m, 3/5m> 10.1.2.3 deny 10.9.0.1 (dns)\n");
  ask(V("dns"));
  clock_.advance(100);
  ask(V("dns"));
  clock_.advance(10);
  // Two within 60 seconds are not over two; three within 300 are not over
  // three.
  EXPECT_TRUE(ask_lines(V("dns")).empty());
  clock_.advance(10);
  EXPECT_EQ(ask_lines(V("dns")),
            (strings{"501 access from pc.corp to ns.corp [rule line 1]: over 2 tries in 1 minute",
                     "501 access from pc.corp to ns.corp [rule line 1]: over 3 tries in 5 minutes"}));
}

TEST_F(Thresholds, EventsNoThresholdNeedsAreFreed) {
  rules(
      "<3/5m> 10.1.2.3 deny 10.9.0.1 (dns)\n"
      "10.1.2.3 deny 10.9.0.1 (ftp)\n");
  for (int i = 0; i < 1000; ++i) ask(V("dns"));
  EXPECT_EQ(memstat[MEMSTAT_GWEVENT], 4);
  // The defaults keep the last 101 for a week.
  for (int i = 0; i < 1000; ++i) ask(V("ftp"));
  EXPECT_EQ(memstat[MEMSTAT_GWEVENT], 4 + 101);
  clock_.advance(7 * 86400 + 1);
  ask(V("ftp"));
  EXPECT_EQ(memstat[MEMSTAT_GWEVENT], 4 + 1);
}

TEST_F(Thresholds, PeriodTexts) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {90000, "1 day, 1 hour"},
      {300, "5 minutes"},
      {1, "1 second"},
      {3661, "1 hour, 1 minute, 1 second"},
      {172800, "2 days"},
      {604800, "7 days"},
      {86399, "23 hours, 59 minutes, 59 seconds"},
      {0, ""},
  };
  for (const auto& [seconds, text] : cases) {
    char out[96];
    threshold_period_text(seconds, out, sizeof out);
    EXPECT_EQ(out, text) << seconds;
  }
}

TEST_F(Thresholds, RunningChildrenLimitTracing) {
  preset_inifilevar("sarnex.traceroute_max", "2");
  rules("<0> 10.1.2.3 deny 10.9.0.1 (dns)\n");
  ask(V("dns", "a.corp"));
  ask(V("dns", "b.corp"));
  ask(V("dns", "c.corp"));
  EXPECT_EQ(trace_record::get().runs, (strings{trace_of("a.corp"), trace_of("b.corp")}));
  // One of them ended and was reaped.
  --trace_record::get().running;
  ask(V("dns", "c.corp"));
  EXPECT_EQ(trace_record::get().runs.back(), trace_of("c.corp"));
}

TEST_F(Thresholds, IntervalSetting) {
  preset_inifilevar("sarnex.traceroute_interval", "30");
  rules("<0> 10.1.2.3 deny 10.9.0.1 (dns)\n");
  ask(V("dns"));
  clock_.advance(29);
  ask(V("dns"));
  EXPECT_EQ(trace_record::get().runs.size(), 1u);
  clock_.advance(1);
  ask(V("dns"));
  EXPECT_EQ(trace_record::get().runs.size(), 2u);
}

TEST_F(Thresholds, SourceThatCouldPassForAnOptionIsNeverTraced) {
  rules("<0> 10.1.2.3 deny 10.9.0.1 (dns)\n");
  EXPECT_EQ(ask_lines(V("dns", "-oProxyCommand=x")),
            strings{"501 access from -oProxyCommand=x to ns.corp [rule line 1]: over 0 tries in 0 seconds"});
  threshold_trace("-");
  threshold_trace("");
  threshold_trace(nullptr);
  EXPECT_TRUE(trace_record::get().runs.empty());
  EXPECT_EQ(threshold_traced_count(), 0u);
  // A dotted address or a plain host name is.
  threshold_trace("192.0.2.7");
  EXPECT_EQ(trace_record::get().runs, strings{trace_of("192.0.2.7")});
}

}  // namespace
