// Locations from the names of the rule file: network names through the
// networks database, host names through the resolver, the natural netmask
// of a network number (with /etc/netmasks), reverse names of hosts given
// by address, and interface addresses for "@" qualifiers.
//
// The outside lookups go through a table of hooks, so that tests give the
// answers and no rule file depends on the machine's DNS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sarnex/gwr.h"

struct location_hooks {
  // The networks database (getnetbyname): 1 with the network number in
  // host byte order, 0 when the name is no network.
  int (*net_by_name)(const char* name, uint32_t* network);
  // Forward lookup (the name cache): up to room IPv4 addresses (network
  // byte order) of a host name or dotted address; the number stored, 0
  // when none.
  int (*host_by_name)(const char* name, uint32_t* addrs, int room);
  // Reverse lookup (the name cache) of an address (network byte order): 1
  // with the name copied (cut to size-1 characters), 0 when it has none.
  int (*name_by_addr)(const uint32_t* addr, char* buf, size_t size);
  // The IPv4 address (network byte order) of the interface of that name
  // (any case), or all ones when there is none.
  uint32_t (*if_address)(const char* name);
};

// Replaces the hooks (null: the system's).
void location_set_hooks(const location_hooks* hooks);
const location_hooks& location_current_hooks();

// The daemon's lookup switches, read once at start-up:
// "sarnex.perform_forward_lookups" (default on) and
// "sarnex.perform_reverse_lookups" (default off).
void location_set_lookups(bool forward, bool reverse);
void location_lookups_from_config();

// Forgets the settings read once from the configuration ("reverse_lookup")
// so that the next use reads them again.
void location_settings_reset();

// The locations a name of the rule file stands for, each with one
// reference: a network of the networks database (one AD_NET); else, with
// forward lookups on, one AD_HOST per address (at most 64); else, or when
// the name does not resolve ("308 Warning: can't lookup host %s"), one
// AD_HOST without address, matched by name only.  Each keeps the name.
std::vector<gwloc*> location_from_name(const char* name);

// The host name of an address (host byte order) when reverse lookups are
// on and it has one; else empty.
std::string location_reverse_name(uint32_t address);

// The natural netmask of a network number (host byte order): its class
// mask, narrowed for a network with a zero last octet, replaced by the
// first matching line of /etc/netmasks; all ones when the number has bits
// outside the mask.  0 for the network 0 (which also closes the file).
uint32_t natural_netmask(uint32_t network);

// Where natural_netmask reads the netmasks (null: /etc/netmasks).
void natural_netmask_set_path(const char* path);
