#include "runtime/stats/stats.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "runtime/conf/cfg.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/conf/proc.h"
#include "runtime/conf/str_escape.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/log/morvalog.h"
#include "runtime/packet/tunname.h"
#include "runtime/stats/stats_shared.h"
#include "runtime/stats/statscf.h"
#include "runtime/thread/thread.h"

namespace {

// A heap record carries its side data right after it.
struct heap_record {
  STATS_INFO rec;
  stats_side side;
};
static_assert(std::is_standard_layout_v<heap_record>);
static_assert(offsetof(heap_record, rec) == 0);

using track_entry = stats_track;

constexpr int kNoInterval = 86400;
constexpr uint32_t kTunnelBit = 0x80000000u;

// The statistics lock guards the list of tracked records, the classes and
// the settings.  The records themselves belong to the thread that carries
// their conversation.  Each record's tracking entry lives in its side data,
// so starting and ending a record allocate nothing.
rmutex stats_lock{};
stats_side* tracked = nullptr;

std::vector<statscf_class>& classes() {
  static auto* c = new std::vector<statscf_class>;
  return *c;
}
const statscf_class default_class{STATSCF_DEFAULT_INTERVAL, STATSCF_DEFAULT_INTERVAL, false, false, {}};
bool settings_loaded = false;
time_t settings_checked = 0;
bool log_decisions = false;
bool log_names = false;
bool log_tunnel_names = false;
filechange_state statscf_change{};
filechange_state tunname_change{};
bool handlers_installed = false;
int term_pipe[2] = {-1, -1};

stats_side* side_of(STATS_INFO* rec) {
  if (stats_side* s = stats_shared_side(rec)) return s;
  return &reinterpret_cast<heap_record*>(rec)->side;
}
const stats_side* side_of(const STATS_INFO* rec) { return side_of(const_cast<STATS_INFO*>(rec)); }

void clear_side(stats_side* side) {
  for (char*& s : side->strings) {
    free(s);
    s = nullptr;
  }
  for (uint32_t i = 0; i < side->extra_count; ++i) {
    free(side->extra[i].name);
    free(side->extra[i].value);
  }
  free(side->extra);
  side->extra = nullptr;
  side->extra_count = 0;
  std::atomic_ref<uint8_t>(side->operator_killed).store(0);
  std::atomic_ref<uint8_t>(side->no_line).store(0);
  side->track = stats_track{};
}

void flags_set(STATS_INFO* rec, uint8_t bits) { std::atomic_ref<uint8_t>(rec->flags).fetch_or(bits); }
void flags_clear(STATS_INFO* rec, uint8_t bits) {
  std::atomic_ref<uint8_t>(rec->flags).fetch_and(static_cast<uint8_t>(~bits));
}

// The statistics daemon writes its counters while the proxy reads them.
uint64_t counter(const uint64_t& field) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(field)).load(std::memory_order_relaxed);
}

// --- settings --------------------------------------------------------------

// Number of decimals of durations, read once per process.
int decimals() {
  static const int n = [] {
    int v = config_get_int("stats.decimal_seconds", 2);
    if (v > 6) v = 6;
    if (v < 0) v = 2;
    return v;
  }();
  return n;
}

// "%s=%d.%0Nd " (or "%s=%d " without decimals), built once.
const char* duration_format() {
  static char format[32];
  static const bool built = [] {
    const int n = decimals();
    if (n == 0)
      snprintf(format, sizeof format, "%%s=%%d ");
    else
      snprintf(format, sizeof format, "%%s=%%d.%%0%dd ", n);
    return true;
  }();
  (void)built;
  return format;
}

// Re-reads stats.cf, tunname.cf and the switches when either file changed
// (tested every 30 seconds), and always on the first call, so that the
// switches of config.cf hold even without either file.  Statistics lock
// held.
void stats_settings_load_locked(time_t now) {
  // The change tests below run at most every 30 seconds anyway; the time
  // read by the caller (outside the lock) saves them a clock read each.
  if (settings_loaded && now >= settings_checked && now - settings_checked <= 30) return;
  settings_checked = now;
  const bool stats_changed = file_changed(paths_stats_cf(), &statscf_change, 30) != 0;
  const bool names_changed = file_changed(paths_tunname_cf(), &tunname_change, 30) != 0;
  if (settings_loaded && !stats_changed && !names_changed) return;
  settings_loaded = true;
  log_names = config_get_bool("stats.log_names", 0) != 0;
  log_tunnel_names = config_get_bool("stats.log_tunnel_names", 1) != 0;
  if (log_tunnel_names) tunname_load();
  std::vector<statscf_class> fresh;
  bool sarnex_msgs = false;
  if (statscf_read(paths_stats_cf(), &fresh, &sarnex_msgs) == STATSCF_NO_MEMORY) {
    log_message("610 Internal error: unable to allocate memory to load STATSCF");
    proc_exit(1);
  }
  classes().swap(fresh);
  log_decisions = config_get_bool("stats.log_sarnex", sarnex_msgs ? 1 : 0) != 0;
}

void classify_locked(track_entry* e, time_t now) {
  stats_settings_load_locked(now);
  STATS_INFO* rec = e->rec;
  const statscf_class* c = statscf_match(classes(), side_of(rec)->strings[STATS_PROTOCOL]);
  if (!c) c = &default_class;
  e->next_interval = static_cast<time_t>(rec->start_sec) + c->first;
  e->period = c->period;
  if (c->quiet) {
    e->quiet = true;
    flags_set(rec, STATS_F_QUIET);
  }
  if (log_decisions)
    flags_set(rec, STATS_F_LOG_DECISIONS);
  else
    flags_clear(rec, STATS_F_LOG_DECISIONS);
  e->classified = true;
}

// --- the statistics line ----------------------------------------------------

// Logs the finished line at LOG_INFO of the process's facility, cut at 1024
// characters: what syslog(LOG_INFO, "%.1024s", line) does through the
// record engine.
void emit(const char* format, ...) __attribute__((format(printf, 1, 2)));
void emit(const char* format, ...) {
  va_list args;
  va_start(args, format);
  syslog_core(nullptr, LOG_INFO, format, args);
  va_end(args);
}

class line_builder {
 public:
  line_builder() { add("121 Statistics: "); }

  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    vadd(format, args);
    va_end(args);
  }

  void vadd(const char* format, va_list args) {
    if (len_ >= sizeof data_ - 1) return;
    const int n = vsnprintf(data_ + len_, sizeof data_ - len_, format, args);
    if (n > 0) len_ = len_ + static_cast<size_t>(n) < sizeof data_ ? len_ + n : sizeof data_ - 1;
  }

  // name=value with the value escaped, quoted when it holds a blank.
  void named(const char* name, const char* value) {
    if (!value || !*value) return;
    char esc[256];
    str_escape_cstr(esc, value, sizeof esc);
    const char* q = strchr(esc, ' ') ? "\"" : "";
    add("%s=%s%s%s ", name, q, esc, q);
  }

  // name=address/port, or name=address when the port is 0; nothing when
  // both are 0.
  void address(const char* name, const sockaddr_in& a) {
    if (a.sin_addr.s_addr == 0 && a.sin_port == 0) return;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, dotted, sizeof dotted);
    const int port = ntohs(a.sin_port);
    if (port)
      add("%s=%s/%d ", name, dotted, port);
    else
      add("%s=%s ", name, dotted);
  }

  // Host names made of digits and dots only say nothing the address does
  // not.
  void host_name(const char* name, const char* host) {
    if (!log_names || !*host || strspn(host, "0123456789.") == strlen(host)) return;
    named(name, host);
  }

  void duration(const char* name, const timeval& from, const timeval& to) {
    long sec = to.tv_sec - from.tv_sec;
    long usec = to.tv_usec - from.tv_usec;
    if (usec < 0) {
      usec += 1000000;
      --sec;
    }
    const int n = decimals();
    if (n == 0) {
      add(duration_format(), name, static_cast<int>(sec));
      return;
    }
    long scale = 1;
    for (int i = n; i < 6; ++i) scale *= 10;
    add(duration_format(), name, static_cast<int>(sec), static_cast<int>(usec / scale));
  }

  const char* text() const { return data_; }

 private:
  char data_[4096] = {};
  size_t len_ = 0;
};

// Writes the record's line: the interval form with the entry (whose last
// line time and counters then move on), else the final form.
void log_line(STATS_INFO* rec, track_entry* interval, const timeval& end) {
  const stats_side* side = side_of(rec);
  const bool killed = std::atomic_ref<uint8_t>(const_cast<uint8_t&>(side->operator_killed)).load();
  const char* message = killed ? "Killed by operator" : side->strings[STATS_MESSAGE];
  const uint64_t now_counters[4] = {counter(rec->sent1), counter(rec->rcvd1), counter(rec->rcvd2),
                                    counter(rec->sent2)};
  uint64_t sent = now_counters[0] > now_counters[3] ? now_counters[0] : now_counters[3];
  uint64_t rcvd = now_counters[1] > now_counters[2] ? now_counters[1] : now_counters[2];
  if (interval) {
    const uint64_t* last = interval->counters;
    const uint64_t last_sent = last[0] > last[3] ? last[0] : last[3];
    const uint64_t last_rcvd = last[1] > last[2] ? last[1] : last[2];
    sent = sent > last_sent ? sent - last_sent : 0;
    rcvd = rcvd > last_rcvd ? rcvd - last_rcvd : 0;
    memcpy(interval->counters, now_counters, sizeof now_counters);
    if (sent == 0 && rcvd == 0) return;
  }
  if ((stats_flags(rec) & STATS_F_QUIET) && (!message || !*message)) return;

  line_builder line;
  const timeval start{rec->start_sec, rec->start_usec};
  if (interval) {
    line.duration("interval", interval->last_line, end);
    interval->last_line = end;
  } else if (rec->start_sec != 0 || rec->start_usec != 0) {
    line.duration("duration", start, end);
  }
  line.named("user", side->strings[STATS_USER]);
  line.named("auth", side->strings[STATS_AUTH]);
  if (rec->stats_id) {
    char id[8];
    line.add("id=%s ", stats_id_text(id, rec->stats_id));
    if (rec->related_id) line.add("rid=%s ", stats_id_text(id, rec->related_id));
  }
  if (sent) line.add("sent=%llu ", static_cast<unsigned long long>(sent));
  if (rcvd) line.add("rcvd=%llu ", static_cast<unsigned long long>(rcvd));

  auto tunnel = [&](const char* text_name, const char* id_name, const uint32_t* words) {
    if (words[0] == 0 || !(words[3] & STATS_TUNNEL_USED)) return;
    char text[TUNNAME_HANDLE_TEXT_SIZE];
    tunname_handle_text(text, words, sizeof text);
    line.add("%s=%s ", text_name, text);
    char name[256];
    // The table is keyed by tunnel number; the record's id carries the
    // tunnel bit on top.
    if (log_tunnel_names && tunname_find(name, words[1] & ~kTunnelBit, sizeof name))
      line.add("%s=%s ", id_name, name);
  };
  line.named("srcif", rec->src_ifname);
  tunnel("srctun", "srctunid", rec->src_tunnel);
  line.address("src", rec->client);
  line.host_name("srcname", rec->src_name);
  if (rec->req_dest.sin_addr.s_addr != rec->dest.sin_addr.s_addr ||
      rec->req_dest.sin_port != rec->dest.sin_port)
    line.address("cldst", rec->req_dest);
  line.address("svsrc", rec->nat_src);
  line.named("dstif", rec->dst_ifname);
  tunnel("dsttun", "dsttunid", rec->dst_tunnel);
  line.address("dst", rec->dest);
  line.host_name("dstname", rec->dst_name);
  line.named("op", side->strings[STATS_OP]);
  line.named("arg", side->strings[STATS_ARG]);
  line.named("result", side->strings[STATS_RESULT]);
  line.named("proto", side->strings[STATS_PROTOCOL]);
  line.named("state", side->strings[STATS_STATE]);
  if (rec->rule_id) line.add("rule=%ld ", static_cast<long>(rec->rule_id));
  for (uint32_t i = 0; i < side->extra_count; ++i) line.named(side->extra[i].name, side->extra[i].value);
  if (message && *message) {
    char esc[512];
    str_escape_cstr(esc, message, sizeof esc);
    line.add("(%s) ", esc);
  }
  emit("%.1024s", line.text());
}

}  // namespace

// --- tracking ---------------------------------------------------------------

namespace {

track_entry* find_locked(STATS_INFO* rec) {
  track_entry* e = &side_of(rec)->track;
  return e->linked ? e : nullptr;
}

void link_locked(stats_side* side) {
  side->track.prev = nullptr;
  side->track.next = tracked;
  if (tracked) tracked->track.prev = side;
  tracked = side;
  side->track.linked = true;
}

void unlink_locked(stats_side* side) {
  track_entry& e = side->track;
  if (e.prev)
    e.prev->track.next = e.next;
  else
    tracked = e.next;
  if (e.next) e.next->track.prev = e.prev;
  e.prev = e.next = nullptr;
  e.linked = false;
}

// Takes the record's entry off the list; false when it was not on it.
bool remove_locked(STATS_INFO* rec) {
  stats_side* side = side_of(rec);
  if (!side->track.linked) return false;
  unlink_locked(side);
  return true;
}

timeval end_time_of(STATS_INFO* rec) {
  if (stats_shared_index(rec) < 0) return clock_now_tv();
  if (rec->end_sec == 0) {
    const timeval now = clock_now_tv();
    rec->end_usec = static_cast<int32_t>(now.tv_usec);
    rec->end_sec = static_cast<int32_t>(now.tv_sec);
  }
  return timeval{rec->end_sec, rec->end_usec};
}

// At exit every record still tracked is ended with its line (but those
// whose conversation ends without one), then the shared areas are marked as
// no longer ours.
void exit_handler() {
  std::vector<STATS_INFO*> all;
  rmutex_lock(&stats_lock);
  while (tracked) {
    all.push_back(tracked->track.rec);
    unlink_locked(tracked);
  }
  rmutex_unlock(&stats_lock);
  for (STATS_INFO* rec : all) {
    stats_side* own = side_of(rec);
    if (std::atomic_ref<uint8_t>(own->no_line).load()) {
      flags_set(rec, STATS_F_NO_LINE);
      flags_clear(rec, STATS_F_TRACKED);
      continue;
    }
    // Published from a copy of the string pointers: the owning thread may
    // still be running, and its strings stay untouched.
    if (stats_side* side = stats_shared_side(rec)) {
      stats_side shown = *side;
      if (std::atomic_ref<uint8_t>(side->operator_killed).load())
        shown.strings[STATS_MESSAGE] = const_cast<char*>("Killed by operator");
      stats_shared_publish(rec, &shown);
    }
    log_line(rec, nullptr, end_time_of(rec));
    flags_clear(rec, STATS_F_TRACKED);
  }
  stats_shared_exit();
}

// The operator's SIGTERM and SIGINT: the handler only wakes the watcher
// thread, which marks every tracked record and ends the process outside
// signal context, where taking the statistics lock is safe.  SIGTERM ends
// the process with status 0; SIGINT ends it by SIGINT, so whoever started
// it sees the interrupt.
void term_handler(int sig) {
  const int saved = errno;
  const char c = static_cast<char>(sig);
  if (write(term_pipe[1], &c, 1) < 0) {
  }
  errno = saved;
}

void* term_watcher(void*) {
  char c;
  while (read(term_pipe[0], &c, 1) != 1) {
    if (errno != EINTR) return nullptr;
  }
  rmutex_lock(&stats_lock);
  for (stats_side* side = tracked; side; side = side->track.next)
    std::atomic_ref<uint8_t>(side->operator_killed).store(1);
  rmutex_unlock(&stats_lock);
  if (c == SIGINT) proc_exit_signal(SIGINT);
  proc_exit(0);
}

// Whether nobody handles sig, so that the statistics module may.  An
// ignored SIGINT stays ignored (a shell starts background jobs so).
bool unhandled(int sig) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) != 0) return false;
  if (old.sa_flags & SA_SIGINFO) return false;
  return old.sa_handler == SIG_DFL || (sig == SIGTERM && old.sa_handler == SIG_IGN);
}

// On the first start: the exit work, and SIGTERM and SIGINT where nobody
// else handles them.  Statistics lock held.
void install_handlers_locked() {
  if (handlers_installed) return;
  handlers_installed = true;
  proc_at_exit(exit_handler);
  const bool term = unhandled(SIGTERM), intr = unhandled(SIGINT);
  if (!term && !intr) return;
  if (pipe2(term_pipe, O_CLOEXEC) != 0) return;
  // Without the watcher a handler would swallow the signal: then the
  // disposition stays as it was.
  if (!thread_create(term_watcher, nullptr, 0)) {
    close(term_pipe[0]);
    close(term_pipe[1]);
    term_pipe[0] = term_pipe[1] = -1;
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = term_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (term) sigaction(SIGTERM, &sa, nullptr);
  if (intr) sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

char* stats_id_text(char* buf, uint32_t id) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  char tmp[8];
  int n = 0;
  do {
    tmp[n++] = digits[id % 62];
    id /= 62;
  } while (id);
  for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  buf[n] = '\0';
  return buf;
}

STATS_INFO* stats_alloc() {
  if (STATS_INFO* rec = stats_shared_alloc(0)) {
    clear_side(side_of(rec));
    rec->stats_id = stats_next_id();
    return rec;
  }
  auto* h = static_cast<heap_record*>(calloc(1, sizeof(heap_record)));
  if (!h) {
    log_message("701 FATAL: can't allocate memory for STATS_INFO structure: %m");
    proc_exit(1);
  }
  return &h->rec;
}

int stats_set_string(STATS_INFO* rec, stats_string which, const char* value) {
  if (!rec || which < 0 || which >= STATS_NSTRINGS) return -1;
  stats_side* side = side_of(rec);
  char* copy = nullptr;
  if (value && *value) {
    copy = strdup(value);
    if (!copy) return -1;
  }
  free(side->strings[which]);
  side->strings[which] = copy;
  return 0;
}

const char* stats_get_string(const STATS_INFO* rec, stats_string which) {
  if (!rec || which < 0 || which >= STATS_NSTRINGS) return nullptr;
  return side_of(rec)->strings[which];
}

int stats_add_extra(STATS_INFO* rec, const char* name, const char* value) {
  if (!rec || !name) return -1;
  stats_side* side = side_of(rec);
  char* n = strdup(name);
  char* v = strdup(value ? value : "");
  auto* grown = static_cast<stats_extra_field*>(
      n && v ? realloc(side->extra, (side->extra_count + 1) * sizeof(stats_extra_field)) : nullptr);
  if (!grown) {
    free(n);
    free(v);
    return -1;
  }
  side->extra = grown;
  side->extra[side->extra_count++] = stats_extra_field{n, v};
  return 0;
}

void stats_count(STATS_INFO* rec, uint64_t sent, uint64_t rcvd) {
  if (!rec) return;
  if (sent) std::atomic_ref<uint64_t>(rec->sent1).fetch_add(sent, std::memory_order_relaxed);
  if (rcvd) std::atomic_ref<uint64_t>(rec->rcvd1).fetch_add(rcvd, std::memory_order_relaxed);
}

void stats_publish(STATS_INFO* rec) {
  if (!rec) return;
  if (stats_side* side = stats_shared_side(rec)) stats_shared_publish(rec, side);
}

void stats_start(STATS_INFO* rec) {
  if (!rec) return;
  const time_t now = clock_now();
  if (rec->start_usec == 0) {
    const timeval tv = clock_now_tv();
    rec->start_sec = static_cast<int32_t>(tv.tv_sec);
    rec->start_usec = static_cast<int32_t>(tv.tv_usec);
  }
  if (stats_flags(rec) & STATS_F_TRACKED) return;
  stats_shared_start(rec);
  stats_side* side = side_of(rec);
  track_entry& e = side->track;
  rmutex_lock(&stats_lock);
  install_handlers_locked();
  if (e.linked) {
    rmutex_unlock(&stats_lock);
    return;
  }
  e = track_entry{};
  e.rec = rec;
  e.last_line = timeval{rec->start_sec, rec->start_usec};
  link_locked(side);
  classify_locked(&e, now);
  flags_set(rec, STATS_F_TRACKED);
  rmutex_unlock(&stats_lock);
  stats_publish(rec);
}

int stats_interval(STATS_INFO* rec, int force) {
  if (!rec) return kNoInterval;
  const timeval now = clock_now_tv();
  rmutex_guard hold(stats_lock);
  track_entry* e = find_locked(rec);
  if (!e) return kNoInterval;
  if (!e->classified) classify_locked(e, now.tv_sec);
  if ((e->next_interval != 0 && now.tv_sec >= e->next_interval) || force) {
    log_line(rec, e, now);
    if (e->period > 0) {
      e->next_interval = now.tv_sec + e->period;
      return e->period;
    }
    e->next_interval = 0;
    return kNoInterval;
  }
  if (e->next_interval == 0) return kNoInterval;
  return static_cast<int>(e->next_interval - now.tv_sec);
}

void stats_suppress_line(STATS_INFO* rec) {
  if (rec) std::atomic_ref<uint8_t>(side_of(rec)->no_line).store(1);
}

STATS_INFO* stats_end(STATS_INFO* rec, int log) {
  if (!rec) return rec;
  if (std::atomic_ref<uint8_t>(side_of(rec)->no_line).load()) log = 0;
  stats_publish(rec);
  const timeval end = end_time_of(rec);
  rmutex_lock(&stats_lock);
  const bool removed = remove_locked(rec);
  rmutex_unlock(&stats_lock);
  // A tracked record whose entry is gone was ended by the exit handler,
  // which wrote its line.
  const bool ours = removed || !(stats_flags(rec) & STATS_F_TRACKED);
  if (log && ours)
    log_line(rec, nullptr, end);
  else if (!log)
    flags_set(rec, STATS_F_NO_LINE);
  flags_clear(rec, STATS_F_TRACKED);
  return rec;
}

int stats_free(STATS_INFO* rec) {
  if (!rec) return 0;
  if (stats_flags(rec) & STATS_F_TRACKED) stats_end(rec, 1);
  stats_side* side = side_of(rec);
  if (side->track.linked) {
    rmutex_guard hold(stats_lock);
    if (side->track.linked) unlink_locked(side);
  }
  // The side data goes before the block does: once released, the block may
  // be taken by another thread at once.
  clear_side(side);
  if (stats_shared_index(rec) >= 0) {
    stats_shared_release(rec);
    return 1;
  }
  free(reinterpret_cast<heap_record*>(rec));
  return 0;
}

void stats_settings_load() {
  const time_t now = clock_now();
  rmutex_guard hold(stats_lock);
  stats_settings_load_locked(now);
}

void stats_log_end(STATS_INFO* rec, int interval, const struct timeval* end) {
  if (!rec) return;
  const timeval when = end ? *end : clock_now_tv();
  if (!interval) {
    log_line(rec, nullptr, when);
    return;
  }
  rmutex_guard hold(stats_lock);
  if (track_entry* e = find_locked(rec)) log_line(rec, e, when);
}

uint8_t stats_flags(const STATS_INFO* rec) {
  return std::atomic_ref<uint8_t>(const_cast<STATS_INFO*>(rec)->flags).load();
}
