#include "sarnex/location.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/host/hostinfo.h"
#include "runtime/host/netdb_cache.h"
#include "runtime/log/log.h"

namespace {

// --- The system's answers ---

int system_net_by_name(const char* name, uint32_t* network) {
  const netent* n = getnetbyname(name);
  if (!n || n->n_addrtype != AF_INET) return 0;
  *network = static_cast<uint32_t>(n->n_net);
  return 1;
}

int system_host_by_name(const char* name, uint32_t* addrs, int room) {
  return netdb_cache_byname(name, addrs, room);
}

int system_name_by_addr(const uint32_t* addr, char* buf, size_t size) {
  return netdb_cache_byaddr(addr, buf, size);
}

uint32_t system_if_address(const char* name) { return ifaddr(name); }

const location_hooks system_hooks = {system_net_by_name, system_host_by_name, system_name_by_addr,
                                     system_if_address};
location_hooks hooks = system_hooks;

// --- Settings ---

bool forward_lookups = true;
bool reverse_lookups = false;
int reverse_lookup_key = -1;  // "reverse_lookup", read once; -1 not yet

bool reverse_lookup_enabled() {
  if (reverse_lookup_key < 0) reverse_lookup_key = config_get_bool("reverse_lookup", 1) ? 1 : 0;
  return reverse_lookup_key == 1;
}

// Forward lookups give at most this many addresses for a name.
constexpr int kMaxAddresses = 64;

// --- Netmasks ---

std::string netmasks_path;  // empty: /etc/netmasks
FILE* netmasks = nullptr;
char* netmasks_line = nullptr;
size_t netmasks_room = 0;

void netmasks_close() {
  if (netmasks) std::fclose(netmasks);
  netmasks = nullptr;
}

bool netmasks_open() {
  if (netmasks) return true;
  std::string path = netmasks_path;
  if (path.empty()) path = std::string(paths_etc_dir()) + "/netmasks";
  netmasks = std::fopen(path.c_str(), "r");
  return netmasks != nullptr;
}

// A dotted text with fewer than three dots padded with ".0" parts, read
// into host byte order; false when it is no address.
bool padded_address(std::string text, uint32_t& out) {
  size_t dots = 0;
  for (char c : text) dots += c == '.';
  for (; dots < 3; ++dots) text += ".0";
  in_addr a{};
  if (inet_aton(text.c_str(), &a) == 0) return false;
  out = ntohl(a.s_addr);
  return true;
}

// The mask of the first line of the netmasks file whose network equals
// the network number under the mask so far.
bool netmasks_lookup(uint32_t network, uint32_t mask, uint32_t& found) {
  if (!netmasks_open()) return false;
  std::rewind(netmasks);
  ssize_t len;
  while ((len = getline(&netmasks_line, &netmasks_room, netmasks)) >= 0) {
    const char* p = netmasks_line;
    std::string fields[2];
    int n = 0;
    while (n < 2) {
      while (*p == ' ' || *p == '\t') ++p;
      if (!*p || *p == '\n' || *p == '\r') break;
      const char* start = p;
      while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
      fields[n++].assign(start, static_cast<size_t>(p - start));
    }
    if (n < 2 || fields[0][0] == '#') continue;
    uint32_t net = 0, m = 0;
    if (!padded_address(fields[0], net) || !padded_address(fields[1], m)) continue;
    if (net == (network & mask)) {
      found = m;
      return true;
    }
  }
  return false;
}

}  // namespace

void location_set_hooks(const location_hooks* h) { hooks = h ? *h : system_hooks; }

const location_hooks& location_current_hooks() { return hooks; }

void location_set_lookups(bool forward, bool reverse) {
  forward_lookups = forward;
  reverse_lookups = reverse;
}

void location_lookups_from_config() {
  location_set_lookups(config_get_bool("sarnex.perform_forward_lookups", 1) != 0,
                       config_get_bool("sarnex.perform_reverse_lookups", 0) != 0);
}

void location_settings_reset() { reverse_lookup_key = -1; }

std::vector<gwloc*> location_from_name(const char* name) {
  std::vector<gwloc*> out;
  uint32_t network = 0;
  if (hooks.net_by_name(name, &network) == 1) {
    gwloc* l = gwloc_new(AD_NET, network, network | ~natural_netmask(network));
    l->name = name;
    out.push_back(l);
    return out;
  }
  if (forward_lookups) {
    uint32_t addrs[kMaxAddresses];
    const int n = hooks.host_by_name(name, addrs, kMaxAddresses);
    for (int i = 0; i < n && i < kMaxAddresses; ++i) {
      gwloc* l = gwloc_new(AD_HOST, ntohl(addrs[i]), 0);
      l->name = name;
      out.push_back(l);
    }
    if (!out.empty()) return out;
    log_message("308 Warning: can't lookup host %s", name);
  }
  gwloc* l = gwloc_new(AD_HOST, 0, 0);
  l->name = name;
  out.push_back(l);
  if (!forward_lookups && !reverse_lookup_enabled())
    log_message(
        "343 sarnex Warning: both reverse_lookup and sarnex.perform_forward_lookups are disabled, and "
        "hostname %s was found in the rule base. This will not work.",
        name);
  return out;
}

std::string location_reverse_name(uint32_t address) {
  if (!reverse_lookups) return {};
  const uint32_t net = htonl(address);
  char buf[256];
  if (hooks.name_by_addr(&net, buf, sizeof buf) != 1) return {};
  buf[sizeof buf - 1] = '\0';
  return buf;
}

uint32_t natural_netmask(uint32_t network) {
  if (network == 0) {
    netmasks_close();
    return 0;
  }
  const uint32_t first = network >> 24;
  uint32_t mask = first < 128 ? 0xFF000000u : first < 192 ? 0xFFFF0000u : first < 224 ? 0xFFFFFF00u : ~0u;
  if ((network & ~mask) != 0 && (network & 0xFF) == 0)
    mask = ((network >> 8) & 0xFF) != 0 ? 0xFFFFFF00u : 0xFFFF0000u;
  uint32_t listed = 0;
  if (netmasks_lookup(network, mask, listed)) mask = listed;
  return (network & ~mask) != 0 ? ~0u : mask;
}

void natural_netmask_set_path(const char* path) {
  netmasks_close();
  netmasks_path = path ? path : "";
}
