// Shared by the tests of the access decisions, the connection table and
// the thresholds: the rule tables of rule_fixture.h with an injected clock
// (a Sunday, 01:46:40 UTC), an empty connection table, recorders in place
// of the proxies' control ports and of the vididevad run, and ask(), which
// takes a request line as a client sends it and gives the reply line that
// the query protocol and the daemon's policy make of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/conf/config.h"
#include "sarnex/conntab.h"
#include "sarnex/decide.h"
#include "sarnex/threshold.h"
#include "tests/sarnex/daemon_fixture.h"
#include "tests/sarnex/rule_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/tz_guard.h"

// 2001-09-09 01:46:40 UTC, a Sunday.
inline constexpr time_t kDecideSunday = 1000000000;

// What the table told the proxies' control-port records.
struct proxy_record {
  std::vector<std::string> events;  // "registered <port> <service> <id>", "kill <port> <id>"
  bool has_records = true;          // whether kill finds a record for the port

  static proxy_record& get() {
    static proxy_record r;
    return r;
  }
  static void registered(uint16_t port, const char* service, uint32_t id) {
    get().events.push_back("registered " + std::to_string(port) + " " + service + " " + std::to_string(id));
  }
  static bool kill(uint16_t port, uint32_t id) {
    get().events.push_back("kill " + std::to_string(port) + " " + std::to_string(id));
    return get().has_records;
  }
};

// vididevad runs and the daemon's count of running children.
struct trace_record {
  std::vector<std::string> runs;  // "<path> <source>"
  long running = 0;

  static trace_record& get() {
    static trace_record r;
    return r;
  }
  static pid_t spawn(const char* path, const char* source) {
    get().runs.push_back(std::string(path) + " " + source);
    return 4242;
  }
  static void started() { ++get().running; }
  static long running_now() { return get().running; }
};

class DecideTables : public RuleTables {
 protected:
  void SetUp() override {
    RuleTables::SetUp();
    time_cache_clear();
    conntab_reset();
    fddesc_reset();
    sarnex_policy_set(nullptr);
    proxy_record::get() = {};
    trace_record::get() = {};
    static const conntab_proxy_ops ops = {proxy_record::registered, proxy_record::kill};
    conntab_set_proxy_ops(&ops);
    static const threshold_children children = {trace_record::started, trace_record::running_now};
    threshold_set_children(&children);
    threshold_set_spawn(trace_record::spawn);
    threshold_reset();
  }
  void TearDown() override {
    conntab_reset();
    conntab_set_proxy_ops(nullptr);
    threshold_set_children(nullptr);
    threshold_set_spawn(nullptr);
    threshold_reset();
    preset_inifilevar("sarnex.traceroute_max", "10");
    preset_inifilevar("sarnex.traceroute_interval", "900");
    RuleTables::TearDown();
  }

  // Loads rule text that must be free of errors.
  static void rules(const std::string& text) {
    LogCapture log;
    load(text);
    ASSERT_FALSE(gwfile_failed()) << log.dump();
  }

  // The reply line (without its newline) of a request line, served by the
  // query protocol over a connection of its own; "!drop" drops every
  // connection's candidates, as a reload does.
  static std::string ask(const std::string& line) {
    if (line == "!drop") {
      connection_drop_candidates();
      return "";
    }
    QueryPeer peer;
    std::string reply = peer.ask(line + "\n");
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
  }

  TzGuard tz_{"UTC"};
  FakeClock clock_{kDecideSunday};
};
