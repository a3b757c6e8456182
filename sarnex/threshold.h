// Attempt thresholds of rules: every counted decision of a rule is an event
// in the rule's ring; a threshold "count in period" raises the "501" alarm
// when count + 1 decisions of the rule fall within the period, and the
// source of the decision that raised it is traced by running vididevad.
//
// vididevad is run through execv only (never a shell), with the program's
// path as argument 0 and the source as argument 1, and only for a source
// that is not empty and does not begin with "-", so that no source text
// can be taken for an option.  At most one run per source within
// "sarnex.traceroute_interval" seconds (default 900), and none while
// "sarnex.traceroute_max" (default 10) of the daemon's children run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct gwr;

// Counts one decision of the rule (which has thresholds) from the source
// to the destination: adds an event, moves each threshold's cursor, logs
// "501 access from %s to %s%s: over %d tries in %s" for every threshold
// reached and traces the source; frees events no threshold needs.  A
// chain of one threshold with period 0 alarms on every decision ("501
// access from %s to %s%s: over 0 tries in 0 seconds") and keeps no events.
void threshold_apply(gwr* rule, const char* source, const char* destination);

// A period as the alarm writes it: "1 day, 1 hour", "5 minutes", ...; empty
// for 0.
void threshold_period_text(int32_t seconds, char* out, size_t size);

// Runs vididevad for the source, within the limits above.
void threshold_trace(const char* source);

// The daemon's count of its children (vpn and vididevad): every child it
// starts is counted; those running are the started ones less those the
// child reaper has reaped since the daemon detached.  A count the limit
// above is checked against.
void threshold_children_detached();
void threshold_child_started();
long threshold_children_running();

// Tests count children of their own: started() is called for every
// vididevad started, running() gives the children running.  Null: the
// daemon's count above.
struct threshold_children {
  void (*started)();
  long (*running)();
};
void threshold_set_children(const threshold_children* children);

// How a trace is started: the new child's process id, or -1 when it could
// not be started (logged).  Null: fork, then in the child close the log
// and every descriptor but 0 to 2, make 0 and 1 copies of 2 and execv the
// path with the argument vector {path, source}; a failed execv logs "605
// Can't execute %s (%m)" and exits with status 1.
using threshold_spawn_fn = pid_t (*)(const char* path, const char* source);
void threshold_set_spawn(threshold_spawn_fn spawn);

// Sources traced within the interval (diagnostics and tests).
size_t threshold_traced_count();

// Forgets the settings read once and the traced sources (tests).
void threshold_reset();
