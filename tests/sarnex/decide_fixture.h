// Shared by the tests of the access decisions, the connection table and
// the thresholds: the rule tables of rule_fixture.h with an injected clock
// (a Sunday, 01:46:40 UTC), an empty connection table, recorders in place
// of the proxies' control ports and of the vididevad run, and ask(), which
// takes a request line as a client sends it and gives the reply line.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "sarnex/conntab.h"
#include "sarnex/decide.h"
#include "sarnex/threshold.h"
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

// The reply line of a request line (without newlines), dispatched as the
// query protocol does; "!drop" drops every connection's candidates, as a
// reload does.
std::string decide_ask(const std::string& line);

class DecideTables : public RuleTables {
 protected:
  void SetUp() override {
    RuleTables::SetUp();
    time_cache_clear();
    conntab_reset();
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

  static std::string ask(const std::string& line) { return decide_ask(line); }

  TzGuard tz_{"UTC"};
  FakeClock clock_{kDecideSunday};
};

// --- decide_ask ---

namespace decide_test_detail {

inline std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

inline uint32_t dotted_or_ones(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : ~0u;
}

// "a.b.c.d[:tunnel[@gateway]]" or "a.b.c.d@interface".
inline decide_endpoint endpoint_of(const std::string& text, const std::string& host) {
  decide_endpoint e{};
  const size_t colon = text.find(':'), at = text.find('@');
  e.address = dotted_or_ones(text.substr(0, std::min(colon, at)));
  if (colon != std::string::npos) {
    e.qualifier = 1;
    const std::string id = text.substr(colon + 1, at == std::string::npos ? std::string::npos : at - colon - 1);
    e.tunnel_id = static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 10));
    if (at != std::string::npos) e.tunnel_gw = dotted_or_ones(text.substr(at + 1));
  } else if (at != std::string::npos) {
    e.qualifier = dotted_or_ones(text.substr(at + 1));
  }
  e.host = host.c_str();
  return e;
}

}  // namespace decide_test_detail

inline std::string decide_ask(const std::string& line) {
  using namespace decide_test_detail;
  if (line == "!drop") {
    connection_drop_candidates();
    return "";
  }
  const char letter = line[0];
  const std::vector<std::string> w = words_of(line.substr(1));
  char out[DECIDE_RESULT_SIZE];
  out[0] = '\0';
  switch (letter) {
    case 'V':
    case 'Q': {
      const decide_call call{w[0].c_str(), endpoint_of(w[1], w[2]), endpoint_of(w[3], w[4]),
                             static_cast<uint32_t>(std::strtoul(w[5].c_str(), nullptr, 10))};
      const int flag = w.size() > 6 ? std::atoi(w[6].c_str()) : 0;
      if (letter == 'V')
        verify_decide(call, flag, out, sizeof out);
      else
        query_decide(call, w.size() > 6 && flag != 0, w.size() > 7 ? w[7].c_str() : "", out, sizeof out);
      break;
    }
    case 'A': {
      sarnex_conn* conn = connection_find(static_cast<uint32_t>(std::strtoul(w[1].c_str(), nullptr, 10)));
      if (!conn) return "ANO";
      authorize_user(w[0].c_str(), w.size() > 2 ? w[2].c_str() : nullptr, conn, 0, out, sizeof out);
      break;
    }
    case 'E':
      epass_find(endpoint_of(w[0], w[1]), w[2].c_str(), w.size() > 3 ? w[3].c_str() : nullptr, out, sizeof out);
      break;
    case 'G':
      user_groups(line.c_str() + 1, out, sizeof out);
      break;
    default:
      return "?";
  }
  return std::string(1, letter) + out;
}
