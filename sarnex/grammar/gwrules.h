// gateway.cf: the rule file grammar.  Each line is one rule: optional
// attempt thresholds, source locations, "allow" or "deny", destinations
// with their time restrictions and limits, and an optional rule id.  Each
// complete line enters one rule per source and destination into the rule
// base in force.
//
// Errors ("309 Warning in config file (line %d: %s)") set the error flag,
// which fails the load; warnings do not.
#pragma once

#include <cstddef>
#include <cstdio>

// Longest line read; a longer one is dropped whole as an error.
constexpr size_t GWRULES_MAX_LINE = 1024 * 1024;

// A parser stack this deep stops the parse ("parser stack overflow").  Only
// a long word list of a user, group or auth clause comes near it.
constexpr int GWRULES_MAX_DEPTH = 10000;

// Parses rule file text into the rule base in force: 0 when the whole
// input was read, 1 when it ended inside a line skipped after an error, 2
// when the parser stack overflowed.  The error flag is cleared first.
int gwfile_parse_stream(FILE* stream);
int gwfile_parse_text(const char* data, size_t size);

// Parses paths_gateway_cf as gwfile_parse_stream does; when it is not a
// regular file that can be opened, "403 Can't read config file %s" is
// logged and the rule base stays empty, which is no error (0).
int gwfile_parse();

// Whether an error was reported since the parse began.
bool gwfile_failed();

// The line of the rule file being read, or the last line read: the line
// that later warnings about the rule file name.
int gwfile_line();

// Logs "309 Warning in config file (line %d: %s)" with the line being read
// and sets the error flag.
void gwfile_error(const char* message);
