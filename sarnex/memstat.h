// Counts of live records of the daemon's tables, one per kind, kept by the
// modules that allocate and release them and read by the memory report.
#pragma once

enum memstat_kind {
  MEMSTAT_GWU,
  MEMSTAT_GWU_LIST,
  MEMSTAT_GWU_TREE,
  MEMSTAT_GWG,
  MEMSTAT_GWG_LIST,
  MEMSTAT_GWG_TREE,
  MEMSTAT_GWTHR_LIST,
  MEMSTAT_GWLOC,
  MEMSTAT_GWDST,
  MEMSTAT_GWLIM,
  MEMSTAT_GWR,
  MEMSTAT_GWR_LIST,
  MEMSTAT_GWR_TREE,
  MEMSTAT_GWR_TREE_LIST,
  MEMSTAT_WORD_LIST,
  MEMSTAT_GWEVENT,
  MEMSTAT_KINDS
};

// The counters, in the order above; aligned so that a report reads each
// whole.
extern int memstat[MEMSTAT_KINDS];

// Counter names as the report prints them ("gwu", "gwu_list", …).
extern const char* const memstat_names[MEMSTAT_KINDS];

inline void memstat_add(memstat_kind k, int n = 1) { memstat[k] += n; }
inline void memstat_sub(memstat_kind k, int n = 1) { memstat[k] -= n; }

// Exhausted memory ends the daemon: "701 FATAL: can't allocate memory",
// status 1.  memstat_install_new_handler routes every failed C++
// allocation here.
[[noreturn]] void memstat_out_of_memory();

// Logs one line per counter, in the order above, as "301 Internal warning:
// memstat.gwu           = %d" (the "=" of every line in one column), and
// last the end of the data segment.  errno is kept.
void memstat_report();
void memstat_install_new_handler();
