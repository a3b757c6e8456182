// The group file grammar of gwgroup: name, comment, group id and a
// comma-separated member list.  Each entry is added to the current group
// table and linked with the members found in the current user table.
#pragma once

#include <cstddef>
#include <cstdio>

// Longest line read (a group may list many members); a longer one is
// dropped whole with a warning.
constexpr size_t GWGROUP_MAX_LINE = 1024 * 1024;

void gwgroup_parse_stream(FILE* stream);
void gwgroup_parse_text(const char* data, size_t size);
