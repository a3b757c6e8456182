// Shared by the rule file and rule base tests: empty user, group and rule
// tables before and after each test with every record counter back at
// zero, the name lookups answered from tables the test fills (no DNS, no
// interfaces of this machine), and helpers that load rule text and read
// the rule base back.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "runtime/host/hostinfo.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/netdb_cache.h"
#include "runtime/host/resolver.h"
#include "sarnex/grammar/gwrules.h"
#include "sarnex/gwr.h"
#include "sarnex/location.h"
#include "sarnex/memstat.h"
#include "sarnex/rulebase.h"
#include "sarnex/timeauth.h"
#include "tests/sarnex/gw_fixture.h"
#include "tests/support/temp_files.h"

// Answers of the name lookups, by name (any case is not folded: tests use
// the names as written).
struct fake_names {
  std::map<std::string, std::vector<std::string>> hosts;  // name -> dotted addresses
  std::map<std::string, std::string> networks;            // name -> dotted network
  std::map<std::string, std::string> interfaces;          // name -> dotted address
  std::map<std::string, std::string> reverse;             // dotted address -> name
  int host_lookups = 0;

  static fake_names& get() {
    static fake_names n;
    return n;
  }

  static uint32_t dotted(const std::string& s) { return inet_addr(s.c_str()); }

  static int net_by_name(const char* name, uint32_t* network) {
    const auto it = get().networks.find(name);
    if (it == get().networks.end()) return 0;
    *network = ntohl(dotted(it->second));
    return 1;
  }
  static int host_by_name(const char* name, uint32_t* addrs, int room) {
    ++get().host_lookups;
    const auto it = get().hosts.find(name);
    if (it == get().hosts.end()) return 0;
    int n = 0;
    for (const std::string& a : it->second)
      if (n < room) addrs[n++] = dotted(a);
    return n;
  }
  static int name_by_addr(const uint32_t* addr, char* buf, size_t size) {
    in_addr a{};
    a.s_addr = *addr;
    const auto it = get().reverse.find(inet_ntoa(a));
    if (it == get().reverse.end()) return 0;
    std::snprintf(buf, size, "%s", it->second.c_str());
    return 1;
  }
  static uint32_t if_address(const char* name) {
    const auto it = get().interfaces.find(name);
    return it == get().interfaces.end() ? ~0u : dotted(it->second);
  }
};

inline constexpr memstat_kind kRuleKinds[] = {
    MEMSTAT_GWTHR_LIST, MEMSTAT_GWLOC,    MEMSTAT_GWDST,         MEMSTAT_GWLIM,     MEMSTAT_GWR,
    MEMSTAT_GWR_LIST,   MEMSTAT_GWR_TREE, MEMSTAT_GWR_TREE_LIST, MEMSTAT_WORD_LIST, MEMSTAT_GWEVENT};

class RuleTables : public GwTables {
 protected:
  void SetUp() override {
    test_config_dir();  // before any path is built
    GwTables::SetUp();
    rule_base_clear();
    fake_names::get() = {};
    static const location_hooks hooks = {fake_names::net_by_name, fake_names::host_by_name,
                                         fake_names::name_by_addr, fake_names::if_address};
    location_set_hooks(&hooks);
    location_set_lookups(true, false);
    rule_base_settings_reset();
    hostinfo_set_hostname("gw.example.net");
    // Host prefixes of rule lines are names this system's own lookups
    // resolve: from an empty hosts file only, never through DNS.
    unsetenv("RESOLV_HOST_CONF");
    unsetenv("RESOLV_SERV_ORDER");
    write_file(dir_.file("hosts"), "");
    write_file(dir_.file("host.conf"), "hosts\n");
    write_file(dir_.file("resolv.conf"), "");
    hosts_set_paths(dir_.file("hosts").c_str(), dir_.file("host.conf").c_str());
    res_set_conf_path(dir_.file("resolv.conf").c_str());
    netdb_cache_reset();
    netmasks_ = dir_.file("netmasks");
    write_file(netmasks_, "");
    natural_netmask_set_path(netmasks_.c_str());
  }

  void TearDown() override {
    rule_base_clear();
    gwr_list_trim();
    for (memstat_kind k : kRuleKinds) EXPECT_EQ(memstat[k], 0) << "memstat." << memstat_names[k];
    natural_netmask_set_path(nullptr);
    location_set_hooks(nullptr);
    location_set_lookups(true, false);
    hostinfo_set_hostname(nullptr);
    hosts_set_paths(nullptr, nullptr);
    res_set_conf_path(nullptr);
    netdb_cache_reset();
    rule_base_settings_reset();
    GwTables::TearDown();
  }

  // The users and groups most tests name.
  static void load_people() {
    load_users(
        "alice:x:100:10:Alice\n"
        "bob:x:101:10:Bob\n"
        "carol:x:102:20:Carol\n");
    load_groups(
        "staff::10:alice,bob\n"
        "ops::20:carol\n");
  }

  void set_netmasks(const std::string& text) {
    write_file(netmasks_, text);
    natural_netmask_set_path(netmasks_.c_str());
  }

  // Parses the text into the (emptied) rule base: the parser's result.
  static int load(const std::string& text) {
    rule_base_clear();
    return gwfile_parse_text(text.data(), text.size());
  }

  static std::string dump() {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    rule_base_dump(f);
    std::fclose(f);
    std::string out(buf, size);
    std::free(buf);
    return out;
  }

  TempDir dir_;
  std::string netmasks_;
};

// An endpoint of a question.
inline query_endpoint endpoint(const char* dotted, const char* host = "", uint32_t qualifier = 0,
                               uint32_t tunnel_id = 0, uint32_t tunnel_gw = 0) {
  return {ntohl(inet_addr(dotted)), qualifier, tunnel_id, tunnel_gw, host};
}

inline uint32_t host_order(const char* dotted) { return ntohl(inet_addr(dotted)); }

// The printed ids of a candidate list, in order.
inline std::vector<int> ids_of(const gwr_list* list) {
  std::vector<int> out;
  if (!list) return out;
  const gwr_list* c = list;
  do {
    out.push_back(gwr_printed_id(c->rule));
    c = c->next;
  } while (c != list);
  return out;
}

// The candidates of a question, as printed ids; the list is released.
inline std::vector<int> lookup_ids(const query_endpoint& src, const query_endpoint& dst, const char* service,
                                   int* time_state = nullptr) {
  gwr_list* list = rule_lookup(src, dst, service, time_state);
  std::vector<int> out = ids_of(list);
  gwr_list_release(&list);
  return out;
}
