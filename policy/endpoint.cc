// Endpoints: verified reverse lookups and their switches, interface names
// and the type-of-service arithmetic.
#include "policy/endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "policy/transform.h"
#include "policy/zprobe.h"
#include "runtime/conf/config.h"
#include "runtime/host/hostinfo.h"
#include "runtime/host/netdb_cache.h"
#include "runtime/log/log.h"
#include "runtime/net/dotted.h"

namespace {

// Until tr_read_options runs, lookups are on for both sides, no name is required and a mismatch
// refuses a source. They are atomic because they can be re-read while other threads look at them.
std::atomic<bool> sw_allow_mismatch{false}, sw_required_src{false}, sw_required_dst{false},
    sw_lookup_src{true}, sw_lookup_dst{true};

// The name of the interface that has the address, looked up in the
// interface list; false when none has it.
bool find_interface(uint32_t address, char* name, size_t size) {
  ifreq records[TR_MAX_RECORDS];
  ifconf ifc{};
  ifc.ifc_len = sizeof records;
  ifc.ifc_req = records;
  if (GetInterfaceList(&ifc) != 0) return false;
  const int n = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
  for (int i = 0; i < n; i++) {
    const sockaddr* sa = &records[i].ifr_addr;
    if (sa->sa_family != AF_INET) continue;
    sockaddr_in sin;
    memcpy(&sin, sa, sizeof sin);
    if (sin.sin_addr.s_addr != address) continue;
    // The precision keeps the read inside ifr_name even when the name fills the field without a
    // terminator.
    snprintf(name, size, "%.*s", IFNAMSIZ - 1, records[i].ifr_name);
    return true;
  }
  return false;
}

// Replaces the endpoint's host name with a copy of the text.
int set_host_name(tr_endpoint* endpoint, const char* text) {
  // The copy is made before the old name is freed, so a shortage of memory leaves the endpoint
  // with its former name.
  char* copy = strdup(text);
  if (!copy) return -1;
  free(endpoint->host_name);
  endpoint->host_name = copy;
  return 0;
}

// The reverse-lookup step: the host name becomes a name whose forward
// lookup holds the address, else the dotted address.  0 or -1.
int reverse_step(tr_endpoint* endpoint, bool source) {
  // One snapshot serves the whole step, so a reload in the middle cannot change the rules for this
  // endpoint.
  const tr_reverse_switches sw = tr_reverse_lookup_switches();
  const uint32_t address = endpoint->address.sin_addr.s_addr;
  const dotted text(address);
  // The dotted text is the fallback for every path that does not verify a name, including lookups
  // switched off.
  const char* result = text.text;
  char name[TR_HOST_NAME_SIZE];
  int status = 0;
  if (source ? sw.lookup_src : sw.lookup_dst) {
    const in_addr_t a = address;
    if (netdb_cache_byaddr(&a, name, sizeof name) == 1) {
      in_addr_t found[TR_FORWARD_ADDRESSES];
      const int n = netdb_cache_byname(name, found, TR_FORWARD_ADDRESSES);
      bool match = false;
      for (int i = 0; i < n && !match; i++) match = found[i] == address;
      // A reverse name is believed only if its own forward lookup leads back to the address, since
      // whoever runs the reverse zone can put any name there.
      if (match) {
        result = name;
      } else if (n > 0) {
        // Room for 24 dotted addresses and their commas.
        char list[TR_MISMATCH_LISTED * (INET_ADDRSTRLEN + 1)] = "";
        size_t used = 0;
        for (int i = 0; i < n && i < TR_MISMATCH_LISTED; i++) {
          const int w =
              snprintf(list + used, sizeof list - used, "%s%s", i ? "," : "", dotted(found[i]).text);
          // snprintf returns the length it needed, so a value that reaches the space left means
          // the entry was cut, and the list ends there.
          if (w < 0 || static_cast<size_t>(w) >= sizeof list - used) break;
          used += static_cast<size_t>(w);
        }
        // Only a source can be refused for a mismatch, and only while mismatches are not allowed.
        // Even when the mismatch is tolerated, the host name stays the dotted address.
        if (!source || sw.allow_mismatch) {
          log_message("310 %s %s: can't verify reverse address - mismatched reverse lookup: %s", name,
                      text.text, list);
        } else {
          log_message("503 %s %s: reverse address %s doesn't match -- denied", name, text.text, list);
          status = -1;
        }
      } else {
        // The name has no forward address at all. This is logged but does not refuse, even when a
        // name is required.
        log_message("310 %s %s: can't verify reverse address", name, text.text);
      }
    } else if (source ? sw.required_src : sw.required_dst) {
      // This is reached only with the side's lookup on, so requiring a name has no effect while
      // that lookup is off.
      log_message(
          "343 reverse_lookup Warning: No name found for address %s when reverse_lookup_required=TRUE",
          text.text);
      status = -1;
    }
  }
  // The name is stored even for a refused endpoint, so the caller has a text to free after a -1 as
  // well.
  if (set_host_name(endpoint, result) != 0) return -1;
  return status;
}

}  // namespace

void tr_read_options() {
  // The general switch is only the default for the two sides: with it off and "reverse_lookup_src"
  // on, sources are looked up and destinations are not.
  const int all = config_get_bool("reverse_lookup", 1);
  sw_allow_mismatch = config_get_bool("reverse_lookup_allow_mismatch", 0) == 1;
  sw_required_src = config_get_bool("reverse_lookup_required_src", 0) == 1;
  sw_required_dst = config_get_bool("reverse_lookup_required_dst", 0) == 1;
  sw_lookup_src = config_get_bool("reverse_lookup_src", all) == 1;
  sw_lookup_dst = config_get_bool("reverse_lookup_dst", all) == 1;
}

tr_reverse_switches tr_reverse_lookup_switches() {
  return tr_reverse_switches{sw_allow_mismatch.load(), sw_required_src.load(), sw_required_dst.load(),
                             sw_lookup_src.load(), sw_lookup_dst.load()};
}

int tr_interface_name(tr_endpoint* endpoint) {
  if (!endpoint) return -1;
  // A miss resets the interface list and tries once more, so that an address configured since the
  // list was read can still be found.
  for (int attempt = 0; attempt < 2; attempt++) {
    char name[IFNAMSIZ];
    if (find_interface(endpoint->interface_address, name, sizeof name)) {
      if (char* colon = strchr(name, ':')) {
        // An alias stands for its base interface; an alias whose base has
        // no IPv4 address keeps its own address.
        *colon = '\0';
        errno = 0;
        const in_addr_t base = ifaddr(name);
        if (base != static_cast<in_addr_t>(-1) && base != 0) endpoint->interface_address = base;
      }
      snprintf(endpoint->interface_name, sizeof endpoint->interface_name, "%s", name);
      return 0;
    }
    ResetInterfaceList();
  }
  log_message("401 Internal error: Failed to find interface name for address %s",
              dotted(endpoint->interface_address).text);
  return -1;
}

// A failed step does not stop the later ones, so the host name is still filled in when the
// interface could not be found. The route step comes first because it can supply the interface
// address that the name step needs.
int tr_endpoint_complete(tr_endpoint* endpoint, int flags) {
  if (!endpoint) return -1;
  int result = 0;
  if (flags & TR_COMPLETE_ROUTE) {
    // The outgoing interface as the kernel module sees it.
    if (tr_reflect_route_if(endpoint) != 0 ||
        (endpoint->interface_address && tr_interface_name(endpoint) != 0))
      result = -1;
  }
  if ((flags & TR_COMPLETE_IFNAME) && endpoint->interface_name[0] == '\0') {
    if (endpoint->interface_address == 0 || tr_interface_name(endpoint) != 0) result = -1;
  }
  if (flags & TR_COMPLETE_REVERSE) {
    if (reverse_step(endpoint, (flags & TR_COMPLETE_SOURCE) != 0) != 0) result = -1;
  }
  return result;
}

// The control's low byte holds the bits to set and the next byte the bits to clear. With tos 0xb9
// and control 0x0302, clearing 0x03 gives 0xb8 and setting 0x02 gives 0xba. A control of 0 means
// no change, while 0xff00 forces the value 0.
uint8_t tr_compute_tos(uint8_t tos, uint32_t control) {
  if (control == 0) return tos;
  const uint8_t set = control & 0xff;
  const uint8_t clear = (control >> 8) & 0xff;
  if (clear == 0xff) return set;
  return static_cast<uint8_t>((tos & ~clear) | set);
}

int tr_set_tos(int sock, uint32_t control, int read_current) {
  if (control == 0) return 0;
  int tos = 0;
  // The current value is not fetched when all its bits would be cleared anyway. Without
  // read_current the calculation starts from 0, so bits already set on the socket are lost.
  if (read_current && ((control >> 8) & 0xff) != 0xff) {
    socklen_t len = sizeof tos;
    if (getsockopt(sock, IPPROTO_IP, IP_TOS, &tos, &len) != 0) return -1;
  }
  tos = tr_compute_tos(static_cast<uint8_t>(tos), control);
  return setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
}
