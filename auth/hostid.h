// The machine's host id: four bytes read from /proc/hostid (the path is the
// setting MORVA_HOSTID_FILE).  It binds the key store to the machine and
// seeds the random generator.
#pragma once

#include <cstdint>

// The id in host byte order, or -1 when the file is missing or shorter than
// four bytes (an id of all ones cannot be told from none).
int32_t hostid_read();

// The path in use; a non-null path overrides the setting (null returns to
// it).
const char* hostid_path();
void hostid_set_path(const char* path);
