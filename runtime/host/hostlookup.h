// Host lookups: the system's own gethostbyname, gethostbyaddr and inet_addr
// in the resolv+ scheme.  host.conf (or the file named by RESOLV_HOST_CONF)
// orders the sources (DNS through the stub resolver, the hosts file, and a
// NIS that finds nothing), and the RESOLV_* variables override it.
//
// The three functions are exported under the C library's names and with
// its declarations, so the libraries a program loads (libcrypto's and
// libpcap's name lookups) resolve through them too.  They are thread-safe:
// one lookup at a time per process, each thread's results in an area of its
// own that stays valid until the thread's next lookup.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>

#include <cstddef>

// 1 when the text is a dotted IPv4 address (stored in network byte order
// when out is given), else 0 (inet_addr.cc, with inet_addr).  Exactly four parts, each decimal, octal
// (leading 0, where 8 and 9 count at their decimal value) or hexadecimal
// ("0x"), each below 256; an empty part counts as 0; the text may go on
// after a white-space character; a byte above 127 makes it invalid.
int inet_addr_parse(const char* text, in_addr_t* out);

// Settings of host.conf and the environment.
constexpr int HOST_SOURCE_NONE = 0;
constexpr int HOST_SOURCE_BIND = 1;
constexpr int HOST_SOURCE_HOSTS = 2;
constexpr int HOST_SOURCE_NIS = 3;
constexpr int HOST_MAX_SOURCES = 4;
constexpr int HOST_MAX_TRIMS = 4;

struct host_conf_settings {
  int order[HOST_MAX_SOURCES + 1];  // ended by HOST_SOURCE_NONE
  bool multi;
  bool reorder;
  int trim_count;
  char trim[HOST_MAX_TRIMS][256];
};

// Reads host.conf when it changed (tested at most every 30 seconds), then
// applies the environment.  Messages about malformed lines go to standard
// error.  The caller holds the lookup lock (the lookups call it).
void host_conf_read();

// A copy of the settings as they stand, for tests.
host_conf_settings host_conf_current();

// Hosts-file searches (under the lookup lock; the result is the calling
// thread's area).
struct hostent* hosts_by_name(const char* name);
struct hostent* hosts_by_addr(const void* addr, int len, int type);

// Parses a DNS answer of type A (T_A) or PTR (T_PTR) into the calling
// thread's area, as the lookups do before their name check; null with
// res_h_errno set when it holds no usable record.
struct hostent* hosts_parse_answer(const unsigned char* answer, int len, int qtype);

// 1 while the calling thread is inside gethostbyname or gethostbyaddr (a
// nested lookup from the same thread would wait for itself).
int hosts_lookup_active();

// Test seam: reads the hosts file and host.conf from these paths instead of
// the system's (null: the system's); RESOLV_HOST_CONF still wins for
// host.conf.  Forgets what was read.
void hosts_set_paths(const char* hosts, const char* host_conf);
