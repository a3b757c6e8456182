// gwgroup, the group file, as the daemon reads it: name, comment, group id
// and a comma-separated member list.  Each entry is added to the current
// group table (sarnex/gwg.h) and linked with the members found in the
// current user table.
#pragma once

#include <cstddef>

// Longest line read (a group may list many members); a longer one is
// dropped whole with a warning.
constexpr size_t GWGROUP_MAX_LINE = 1024 * 1024;

// Empties the current group table and reads gwgroup into it, linking the
// members found in the current user table.  A file that cannot be opened
// leaves the table empty without a message; errors in the file are
// warnings.  Always 0.
int gwgroup_load();
int gwgroup_load_file(const char* path);
int gwgroup_load_text(const char* data, size_t size);
