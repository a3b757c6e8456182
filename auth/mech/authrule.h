// authrule.cf: named authentication sequences, one a line:
//   name text        (or "name:text", or "name<TAB>text")
// where text is a blank-separated list of schemes and sequence names.
// Lines starting "#" and empty lines are comments.
#pragma once

#include <cstdio>

// Longest line, newline aside; a longer line is ignored whole.
constexpr int AUTHRULE_LINE_MAX = 511;

// One definition; the list keeps file order.
struct authrule_def {
  authrule_def* next;
  char* name;
  char* text;
};

// Reads every definition of the stream (path for messages).  A line whose
// text is its own name is dropped; a name defined twice, or named like a
// registered mechanism, is warned about and kept.  Out of memory ends the
// process.
authrule_def* authrule_read(FILE* stream, const char* path);

// The first definition of that name (without regard to case), or null.
const authrule_def* authrule_find(const authrule_def* list, const char* name);

void authrule_free(authrule_def* list);
