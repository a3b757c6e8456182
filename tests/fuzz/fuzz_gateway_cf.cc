// gateway.cf as the daemon reads it, with a fixed user and group table and
// name lookups answered from a small table (never the machine's DNS).  The
// rule base it builds must answer questions, dump, and release every record
// it made.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/host/hostinfo.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/resolver.h"
#include "runtime/log/morvalog.h"
#include "sarnex/grammar/gwgroup.h"
#include "sarnex/grammar/gwpasswd.h"
#include "sarnex/grammar/gwrules.h"
#include "sarnex/gwg.h"
#include "sarnex/gwu.h"
#include "sarnex/location.h"
#include "sarnex/memstat.h"
#include "sarnex/rulebase.h"
#include "tests/fuzz/temp_dir.h"

namespace {

void quiet(int, const char*) {}

int net_by_name(const char* name, uint32_t* network) {
  if (std::strcmp(name, "corpnet") != 0) return 0;
  *network = 0x0a140000;
  return 1;
}

int host_by_name(const char* name, uint32_t* addrs, int room) {
  // Three is the longest answer below, so one test up front covers every write to addrs.
  if (room < 3) return 0;
  if (std::strcmp(name, "www") == 0) {
    addrs[0] = htonl(0xcb00710a);
    addrs[1] = htonl(0xcb00710b);
    addrs[2] = htonl(0xcb00710a);  // duplicates happen
    return 3;
  }
  if (std::strcmp(name, "mail") == 0) {
    addrs[0] = htonl(0xcb007119);
    return 1;
  }
  return 0;
}

int name_by_addr(const uint32_t* addr, char* buf, size_t size) {
  if ((ntohl(*addr) & 0xff) != 1) return 0;
  std::snprintf(buf, size, "one.example.net");
  return 1;
}

uint32_t if_address(const char* name) {
  if (std::strcmp(name, "eth0") == 0) return htonl(0xc0000201);
  if (std::strcmp(name, "lo9") == 0) return 0;
  return ~0u;
}

const location_hooks kHooks = {net_by_name, host_by_name, name_by_addr, if_address};

const char kUsers[] = "alice:x:100:10:\nbob:x:101:10:\ncarol:x:102:20:\n";
const char kGroups[] = "staff::10:alice,bob\nops::20:carol\n";

bool started = false;

// Host prefixes of rule lines are resolved by this system's own lookups:
// from an empty hosts file only, never through DNS.
void lookups_offline() {
  // These variables can override the configuration file's path and the lookup order, so a value
  // from the caller's environment would defeat the files written below.
  unsetenv("RESOLV_HOST_CONF");
  unsetenv("RESOLV_SERV_ORDER");
  const std::string base = fuzz_temp::make("fuzz_gateway_cf_");
  for (const char* f : {"hosts", "resolv.conf"})
    if (FILE* out = std::fopen((base + "/" + f).c_str(), "w")) std::fclose(out);
  if (FILE* out = std::fopen((base + "/host.conf").c_str(), "w")) {
    std::fputs("hosts\n", out);
    std::fclose(out);
  }
  hosts_set_paths((base + "/hosts").c_str(), (base + "/host.conf").c_str());
  res_set_conf_path((base + "/resolv.conf").c_str());
}

// Runs once, before the first parse. The hooks, users and groups stay in place for all later runs,
// since each run clears only the rule base.
void start() {
  morvalog_set_tap(quiet);
  lookups_offline();
  location_set_hooks(&kHooks);
  hostinfo_set_hostname("gw.example.net");
  gwpasswd_load_text(kUsers, sizeof kUsers - 1);
  gwgroup_load_text(kGroups, sizeof kGroups - 1);
  gwg_link_primary();
  started = true;
}

// Questions drawn from the input's bytes.
void ask(const uint8_t* data, size_t size) {
  static const char* const hosts[] = {"", "www", "a.corp", "corp", "x.example.com", "mail"};
  static const char* const services[] = {"dns", "53/udp", "http", "1-1024/udp", "ftp"};
  // Eight bytes make one question, with at most 64 questions; 20 bytes give two, and the last four
  // are left unused. The same bytes are also the rule text.
  for (size_t i = 0; i + 8 <= size && i < 64 * 8; i += 8) {
    const uint32_t a = 0x0a000000u | (uint32_t{data[i]} << 16) | data[i + 1];
    const uint32_t b = 0xc0000200u | data[i + 2];
    const query_endpoint src{a, data[i + 3] % 3 == 1 ? 1u : 0u, data[i + 4] % 4u, 0, hosts[data[i + 5] % 6]};
    const query_endpoint dst{b, 0, 0, 0, hosts[data[i + 6] % 6]};
    int state = 0;
    gwr_list* list = rule_lookup(src, dst, services[data[i + 7] % 5], &state);
    if (list && (state < -1 || state > 1)) std::abort();
    // The list belongs to the caller; one kept here would show up in the record counts at the end
    // of the run.
    gwr_list_release(&list);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!started) start();
  // The first byte picks the lookup switches.
  const uint8_t mode = size ? data[0] : 0;
  // That byte is also the first character of the rule text: a leading '<' (0x3c) turns both
  // lookups off, a leading '#' (0x23) turns both on.
  location_set_lookups((mode & 1) != 0, (mode & 2) != 0);
  rule_base_clear();
  const int r = gwfile_parse_text(reinterpret_cast<const char*>(data), size);
  if (r < 0 || r > 2) std::abort();
  ask(data, size);
  if (FILE* null = std::fopen("/dev/null", "w")) {
    // Printing makes the dump code go through whatever the parse built; the output itself is of no
    // interest.
    rule_base_dump(null);
    std::fclose(null);
  }
  // The counts below can only be zero after this clear. User and group records are not among the
  // kinds checked, because their tables stay loaded between runs.
  rule_base_clear();
  for (memstat_kind k : {MEMSTAT_GWTHR_LIST, MEMSTAT_GWLOC, MEMSTAT_GWDST, MEMSTAT_GWLIM, MEMSTAT_GWR,
                         MEMSTAT_GWR_LIST, MEMSTAT_GWR_TREE, MEMSTAT_GWR_TREE_LIST, MEMSTAT_WORD_LIST})
    if (memstat[k] != 0) std::abort();
  return 0;
}
