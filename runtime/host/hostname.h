// This system's host name, as gethostname() gives it, read once and kept
// (host information's tests and the record engine's host name ask for it).
#pragma once

#include <cstddef>

// Copies this system's host name (cut to size-1 characters, terminated).
// 0, or -1 when gethostname() fails.
int getmyhostname(char* buf, size_t size);

// Makes the next getmyhostname read the system's name again (unless a test
// set a name of its own).
void hostname_refresh();

// Test seam: while set, getmyhostname answers this name instead of the
// system's; null goes back to the system's.  (hostinfo_set_hostname also
// makes host information forget what it remembered.)
void hostname_set(const char* name);
