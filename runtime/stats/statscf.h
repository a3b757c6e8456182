// Statistics classes of stats.cf: when a protocol's conversations get
// interval lines, and which are quiet (logged only with a message).
//
// Lines: "sarnex_msgs" (any case) at the start of a line sets the default of
// "stats.log_sarnex": sarnex then logs the opening line of the calls it
// allows, the proxies those their rule cache allows; any other line is read as
// "%d:%d:%s": the first interval, the period and a list of protocol ids
// separated by "," or ":".  A negative first interval marks the class
// quiet.
#pragma once

#include <string>
#include <vector>

struct statscf_class {
  int first;         // seconds from the start to the first interval line
  int period;        // seconds between later interval lines
  bool quiet;        // logged only when the record has a message
  bool has_list;     // without a list the class matches every record
  std::string list;  // protocol ids separated by "," or ":"
};

// The class when no line matches (first interval and period in seconds).
constexpr int STATSCF_DEFAULT_INTERVAL = 3600;

enum statscf_line_kind { STATSCF_SKIP = 0, STATSCF_CLASS = 1, STATSCF_SARNEX_MSGS = 2 };

// Reads one line (newline removed).
statscf_line_kind statscf_parse_line(const char* line, statscf_class* out);

// Results of statscf_read besides 0.
constexpr int STATSCF_NO_FILE = -1;
constexpr int STATSCF_NO_MEMORY = -2;

// Reads the file (host sections apply, lines of up to 255 characters) into
// the classes in file order.  sarnex_msgs is set when such a line appears.
// 0; STATSCF_NO_FILE when the file cannot be opened (nothing read); or
// STATSCF_NO_MEMORY when a class could not be stored.
int statscf_read(const char* path, std::vector<statscf_class>* classes, bool* sarnex_msgs);

// The first class that matches the protocol id, or null.  A class with a
// list matches when the id (not empty) is one of the list's entries.
const statscf_class* statscf_match(const std::vector<statscf_class>& classes, const char* protocol);
