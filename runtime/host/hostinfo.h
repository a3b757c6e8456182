// Host and interface information: answers about this system itself.  Which
// interfaces it has with which IPv4 addresses (read from the kernel and
// cached for 60 seconds), whether an address or a host name is its own and
// its fully qualified domain name (its host name is hostname.h's).
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>

// Copies the cached interface table (SIOCGIFCONF records, at most
// ifc->ifc_len bytes; ifc_len is lowered to what was copied), refreshing it
// first when it is empty or 60 seconds old.  0, or -1 when the refresh
// failed (nothing copied).  The table has room for "firewall.max_ip_addresses"
// records (default 64) of sizeof(struct ifreq) bytes each.
int GetInterfaceList(struct ifconf* ifc);

// Makes the next GetInterfaceList refresh the table.
void ResetInterfaceList();

// The IPv4 address (network byte order) of the interface of that name (any
// case), or -1 with errno EINVAL.
in_addr_t ifaddr(const char* name);

// A new array (the caller frees it with free()) of this system's IPv4
// addresses: every interface record with a non-zero IPv4 address, but the
// VPN's own "vpn0".  The count, or -1.
int ifaddrlist(in_addr_t** out);

// 1 when the address (network byte order) is one of this system's, from a
// cache taken on first use and renewed only by a refreshing
// thissystem_is_me; else 0.
int is_local_address(const in_addr_t* addr);

// 1 when the host name or dotted IPv4 address is this system's, 0 when not,
// -1 when the interface addresses cannot be read.  "localhost" (any case),
// this host's name (full, or short up to the first dot; any case) and the
// addresses of its interfaces (but "vpn0") are this system's; another name
// is this system's when one of its addresses is.  The last name asked is
// remembered with its answer; a non-zero flag re-reads the interfaces and
// the host name.
int thissystem_is_me(const char* name_or_address, int flag);

// Copies this system's fully qualified domain name, computed once: the
// official name of the host name, else the host name with the resolver's
// default domain (a 457 message when the result is still not qualified).
// 0, or -1 when gethostname() fails.
int host_fqdn(char* buf, size_t size);

// Every character but letters, digits, '-' and '.' becomes '-'; trailing
// dots go.  With warn, a change is logged (343).
void fqdn_sanitize(char* name, int warn);

pid_t getmypid();

// Test seam: while set, getmyhostname answers this name instead of the
// system's (hostname_set); null goes back to the system's.  Also forgets
// what thissystem_is_me remembered.
void hostinfo_set_hostname(const char* name);
