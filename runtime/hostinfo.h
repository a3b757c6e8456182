// Host and interface information: answers about this system itself.
#pragma once

#include <cstddef>

// 1 when the host name or dotted IPv4 address is this system's, 0 when not,
// -1 when the interface addresses cannot be read.  "localhost" (any case),
// this host's name (full, or short up to the first dot; any case) and the
// IPv4 addresses of its interfaces (but "vpn0") are this system's.  A
// non-zero flag re-reads the interface addresses and the host name.
// Other names are not resolved yet: they answer 0.
int thissystem_is_me(const char* name_or_address, int flag);

// Copies this system's host name (cut to size-1 characters, terminated).
// 0, or -1 when gethostname() fails.
int getmyhostname(char* buf, size_t size);

// Test seam: while set, getmyhostname answers this name instead of the
// system's; null goes back to the system's.  Also forgets what
// thissystem_is_me remembered.
void hostinfo_set_hostname(const char* name);
