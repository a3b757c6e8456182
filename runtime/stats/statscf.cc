/*
 * Turns the lines of a statistics class file into an ordered list of classes and picks the class
 * for a protocol id. statscf_read feeds each line to statscf_parse_line and appends the classes in
 * file order; statscf_match then walks that list and stops at the first fit, so the order of lines
 * decides which class wins.
 */
#include "runtime/stats/statscf.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/conf/cfg.h"
#include "runtime/conf/csvr_renew.h"

namespace {

// "%d" as scanf reads it: white space, a sign, decimal digits; a value
// beyond int is held at the nearest end.  False when no digit follows.
bool scan_int(const char** p, int* out) {
  const char* s = *p;
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  if (!isdigit(static_cast<unsigned char>(*s))) return false;
  long long v = 0;
  while (isdigit(static_cast<unsigned char>(*s))) {
    // Once v passes INT_MAX further digits are consumed but not added, so v cannot overflow
    // however long the number is.
    if (v <= INT_MAX) v = v * 10 + (*s - '0');
    ++s;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < -INT_MAX) v = -INT_MAX;  // so that taking it positive stays in range
  *out = static_cast<int>(v);
  *p = s;
  return true;
}

bool is_list_separator(char c) { return c == ',' || c == ':'; }

}  // namespace

statscf_line_kind statscf_parse_line(const char* line, statscf_class* out) {
  if (!line || !out) return STATSCF_SKIP;
  if (strncasecmp(line, "sarnex_msgs", 11) == 0) return STATSCF_SARNEX_MSGS;
  const char* p = line;
  int first = 0, period = 0;
  if (!scan_int(&p, &first)) return STATSCF_SKIP;
  *out = statscf_class{};
  if (*p == ':') {
    ++p;
    // A failed scan leaves p just after the colon, so "60::ftp" takes the period 60 from the first
    // interval and still finds its list.
    if (!scan_int(&p, &period)) period = first;
  } else {
    period = first;
  }
  out->has_list = false;
  out->list.clear();
  if (*p == ':') {
    ++p;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    // The list ends at the first white space: "60:30:ftp, http" keeps only "ftp,".
    const char* word = p;
    while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
    if (p > word) {
      out->has_list = true;
      out->list.assign(word, p);
    }
  }
  // The sign is read before it is dropped: "-60" gives a quiet class with first and period both
  // 60.
  out->quiet = first < 0;
  out->first = first < 0 ? -first : first;
  out->period = period < 0 ? -period : period;
  return STATSCF_CLASS;
}

int statscf_read(const char* path, std::vector<statscf_class>* classes, bool* sarnex_msgs) {
  cfg_file* f = cfg_open(path, "rt");
  if (!f) return STATSCF_NO_FILE;
  csvr_watch_file(path);
  // Cleared only after the open succeeded, so a missing file leaves the caller's classes as they
  // were.
  classes->clear();
  *sarnex_msgs = false;
  char line[256];
  while (cfg_gets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = '\0';
    statscf_class c;
    switch (statscf_parse_line(line, &c)) {
      case STATSCF_CLASS:
        try {
          classes->push_back(std::move(c));
        } catch (const std::bad_alloc&) {
          cfg_close(f);
          // Classes stored before the failure stay in the vector.
          return STATSCF_NO_MEMORY;
        }
        break;
      case STATSCF_SARNEX_MSGS:
        *sarnex_msgs = true;
        break;
      case STATSCF_SKIP:
        break;
    }
  }
  cfg_close(f);
  return 0;
}

const statscf_class* statscf_match(const std::vector<statscf_class>& classes, const char* protocol) {
  const size_t len = protocol ? strlen(protocol) : 0;
  for (const statscf_class& c : classes) {
    // A class without a list ends the search, even for a null or empty id, so classes after it are
    // never reached.
    if (!c.has_list) return &c;
    if (len == 0) continue;
    // An entry must be the whole id: "ftp" is not an entry of "tftp,xftp".
    const std::string& l = c.list;
    // A rejected hit moves on by one character: in "tftp,ftp" the id "ftp" fails at 1, after a
    // "t", and matches at 5.
    for (size_t at = l.find(protocol); at != std::string::npos; at = l.find(protocol, at + 1)) {
      const bool starts = at == 0 || is_list_separator(l[at - 1]);
      const bool ends = at + len == l.size() || is_list_separator(l[at + len]);
      if (starts && ends) return &c;
    }
  }
  return nullptr;
}
