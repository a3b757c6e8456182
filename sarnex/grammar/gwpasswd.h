// The user file grammar as the daemon reads gwpasswd: name, password, user
// id, primary group id and comment; further fields are read and dropped.
// Each entry is added to the current user table.
#pragma once

#include <cstddef>
#include <cstdio>

// Longest line read; a longer one is dropped whole with a warning.
constexpr size_t GWPASSWD_MAX_LINE = 4096;

void gwpasswd_parse_stream(FILE* stream);
void gwpasswd_parse_text(const char* data, size_t size);
