// gwpasswd, the user file, as the daemon reads it: name, password, user
// id, primary group id and comment; further fields are read and dropped.
// Each entry is added to the current user table (sarnex/gwu.h).
#pragma once

#include <cstddef>

// Longest line read; a longer one is dropped whole with a warning.
constexpr size_t GWPASSWD_MAX_LINE = 4096;

// Empties the current user table and reads gwpasswd into it.  A file that
// cannot be opened leaves the table empty without a message; errors in the
// file are warnings.  Always 0.
int gwpasswd_load();
int gwpasswd_load_file(const char* path);
int gwpasswd_load_text(const char* data, size_t size);
