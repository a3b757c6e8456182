/*
 * Counts the decisions of a rule, raises an alarm when too many fall within a period, and starts a
 * trace of the source. The thresholds of a rule share one chain of events, whose newest end hangs
 * on the first threshold, and each keeps a cursor into it. An alarm passes the source to
 * threshold_trace, which applies the child limit and the interval per source before it spawns. The
 * settings, the traced sources and the child counts are shared by all rules.
 */
#include "sarnex/threshold.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/conf/proc.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "sarnex/gwr.h"

namespace {

// --- Settings read once ---

bool settings_read = false;
int32_t traceroute_max = 10;
int32_t traceroute_interval = 900;

// Later changes of the configuration go unnoticed until threshold_reset clears the flag.
void read_settings() {
  if (settings_read) return;
  traceroute_max = config_get_int("sarnex.traceroute_max", 10);
  traceroute_interval = config_get_int("sarnex.traceroute_interval", 900);
  settings_read = true;
}

// --- Children ---

long children_started = 0;
unsigned long reaped_before_detach = 0;

const threshold_children daemon_children = {threshold_child_started, threshold_children_running};
const threshold_children* children = &daemon_children;

pid_t spawn_vididevad(const char* path, const char* source) {
  const pid_t pid = fork();
  if (pid < 0) {
    log_message("603 fork failed (%m)");
    return -1;
  }
  if (pid > 0) return pid;
  // Comes before the descriptors are closed, so that the syslog library does not go on holding the
  // number of one closed behind its back.
  closelog();
  // Where close_range is not available, the loop covers descriptors 3 to 1023 instead.
  if (close_range(3, ~0u, 0) != 0)
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  dup2(2, 0);
  dup2(2, 1);
  char* const argv[] = {const_cast<char*>(path), const_cast<char*>(source), nullptr};
  // Returns only on failure, so what follows is the failure path.
  execv(path, argv);
  log_message("605 Can't execute %s (%m)", path);
  // A child that could not become vididevad failed: the reaper reports it.
  _exit(1);
}

threshold_spawn_fn spawn = spawn_vididevad;

// --- Traced sources ---

// The time of the last vididevad run of each source traced within the
// interval, by the source in lower case (sources compare in any case).
// Busy rules alarm on every decision, so the lookup is a hash probe.
std::unordered_map<std::string, time_t> traced_sources;

std::string source_key(const char* source) {
  std::string key(source);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// What a source must look like to be handed to vididevad as its argument.
bool traceable(const char* source) { return source && source[0] != '\0' && source[0] != '-'; }

// --- Events ---

// The oldest event that some threshold's cursor still needs.
gwevent* oldest_cursor(const gwthr_list* chain) {
  gwevent* oldest = nullptr;
  for (const gwthr_list* t = chain; t; t = t->next)
    if (t->cursor && (!oldest || t->cursor->seq < oldest->seq)) oldest = t->cursor;
  return oldest;
}

void append_part(std::string& text, int n, const char* unit) {
  if (n == 0) return;
  char piece[48];
  snprintf(piece, sizeof piece, "%s%d %s%s", text.empty() ? "" : ", ", n, unit, n >= 2 ? "s" : "");
  text += piece;
}

}  // namespace

// For example, 90061 gives "1 day, 1 hour, 1 minute, 1 second". Negative periods count as 0, and
// text longer than size is cut.
void threshold_period_text(int32_t seconds, char* out, size_t size) {
  std::string text;
  const int32_t s = std::max<int32_t>(seconds, 0);
  append_part(text, s / 86400, "day");
  append_part(text, s % 86400 / 3600, "hour");
  append_part(text, s % 3600 / 60, "minute");
  append_part(text, s % 60, "second");
  snprintf(out, size, "%s", text.c_str());
}

void threshold_apply(gwr* rule, const char* source, const char* destination) {
  gwthr_list* chain = rule->thr;
  if (!chain) return;
  char tag[64] = "";
  if (!chain->next && chain->period == 0) {
    gwr_tag(rule, tag, sizeof tag);
    log_message("501 access from %s to %s%s: over 0 tries in 0 seconds", source, destination, tag);
    threshold_trace(source);
    return;
  }

  const time_t now = clock_now();
  gwevent* newest = chain->newest;
  // Numbers rise by one per event, so the difference of two is the count of decisions between
  // them.
  gwevent* e = gwevent_new(now, newest ? newest->seq + 1 : 1, source, destination);
  e->older = newest;
  if (newest) newest->newer = e;
  chain->newest = e;

  for (gwthr_list* t = chain; t; t = t->next) {
    if (!t->cursor) t->cursor = e;
    auto behind = [&] { return static_cast<int64_t>(e->seq) - static_cast<int64_t>(t->cursor->seq); };
    // With count 3 and the cursor on event 1, event 4 is 3 behind and stays within bounds; event 5
    // is 4 behind and moves the cursor to 2. An event exactly one period old still counts.
    // Stopping at e keeps the cursor from running off the newest end.
    while (t->cursor != e && (behind() > t->count || now - t->cursor->when > t->period))
      t->cursor = t->cursor->newer;
    if (behind() != t->count) continue;
    if (!tag[0]) gwr_tag(rule, tag, sizeof tag);
    char period[96];
    threshold_period_text(t->period, period, sizeof period);
    log_message("501 access from %s to %s%s: over %d tries in %s", source, destination, tag, t->count,
                period);
    threshold_trace(source);
  }

  // Must wait until every cursor has moved, as a later threshold may still need an event that an
  // earlier one has passed.
  gwevent* keep = oldest_cursor(chain);
  if (keep && keep->older) gwevent_free_older(keep->older);
}

void threshold_trace(const char* source) {
  if (!traceable(source)) return;
  read_settings();
  // Tested before the source is recorded, so a source turned away here can be traced at its next
  // alarm.
  if (children->running() >= traceroute_max) return;
  const time_t now = clock_now();
  const auto [it, added] = traced_sources.try_emplace(source_key(source), now);
  if (!added && now - it->second < traceroute_interval) return;
  // Stored before the spawn, so a failed start also holds the source back for the interval.
  it->second = now;
  if (spawn(paths_vididevad(), source) > 0) children->started();
  std::erase_if(traced_sources, [&](const auto& t) { return now - t.second > traceroute_interval; });
}

void threshold_children_detached() {
  children_started = 0;
  reaped_before_detach = reaper_count();
}

void threshold_child_started() { ++children_started; }

long threshold_children_running() {
  // With 3 started, 5 reaped at detach and 7 by now, 3 - (7 - 5) leaves 1 running.
  return children_started - static_cast<long>(reaper_count() - reaped_before_detach);
}

// Keeps the pointer, not a copy, so the table must outlive its use.
void threshold_set_children(const threshold_children* c) { children = c ? c : &daemon_children; }

void threshold_set_spawn(threshold_spawn_fn fn) { spawn = fn ? fn : spawn_vididevad; }

size_t threshold_traced_count() { return traced_sources.size(); }

void threshold_reset() {
  settings_read = false;
  traced_sources.clear();
}
