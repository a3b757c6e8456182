// Refusal lines at a bounded rate.
#include "runtime/log/refusal.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

constexpr char kOthers[] = "other senders";

bool minute_passed(const refusal_sender& s, int64_t now) {
  // A clock that went back counts as a minute passed: better one line too
  // many than a sender never logged again.
  return now < s.logged_at || now - s.logged_at >= REFUSAL_INTERVAL;
}

refusal_verdict charge(refusal_sender* s, int64_t now) {
  if (!s->used || minute_passed(*s, now)) {
    const refusal_verdict v{true, s->used ? s->suppressed : 0, s->name};
    s->used = true;
    s->logged_at = now;
    s->suppressed = 0;
    return v;
  }
  ++s->suppressed;
  return {false, 0, s->name};
}

void take_place(refusal_sender* s, const char* sender) {
  *s = refusal_sender{};
  snprintf(s->name, sizeof s->name, "%s", sender);
}

// The three-digit code at the start of a line's text; "512" when it has
// none.
void code_of(const char* text, char code[4]) {
  const bool digits = text && text[0] >= '0' && text[0] <= '9' && text[1] >= '0' && text[1] <= '9' &&
                      text[2] >= '0' && text[2] <= '9';
  memcpy(code, digits ? text : "512", 3);
  code[3] = '\0';
}

rmutex own_lock{};
refusal_table own_table{};
int64_t own_offset = 0;  // seconds added to the clock, for tests

}  // namespace

refusal_verdict refusal_admit(refusal_table* t, const char* sender, int64_t now) {
  if (!sender) sender = "";
  refusal_sender* free_place = nullptr;  // unused, or idle with nothing counted
  refusal_sender* stale = nullptr;       // minute passed, a count pending
  for (refusal_sender& s : t->senders) {
    if (!s.used) {
      if (!free_place) free_place = &s;
      continue;
    }
    if (strncmp(s.name, sender, REFUSAL_SENDER_MAX) == 0) return charge(&s, now);
    if (!minute_passed(s, now)) continue;
    if (s.suppressed == 0) {
      if (!free_place || (free_place->used && s.logged_at < free_place->logged_at)) free_place = &s;
    } else if (!stale || s.logged_at < stale->logged_at) {
      stale = &s;
    }
  }
  // A sender whose minute has passed with refusals counted loses that
  // count only when no other place is left.
  refusal_sender* place = free_place ? free_place : stale;
  if (place) {
    take_place(place, sender);
    return charge(place, now);
  }
  if (!t->others.used) take_place(&t->others, kOthers);
  return charge(&t->others, now);
}

int refusal_count_line(char* buf, size_t size, const char* line, uint64_t suppressed, const char* sender) {
  char code[4];
  code_of(line, code);
  return snprintf(buf, size, "%s %" PRIu64 " more refused attempts from %s were not logged", code, suppressed,
                  sender ? sender : "");
}

void refusal_log(const char* sender, const char* format, ...) {
  char name[REFUSAL_SENDER_MAX + 1];
  const refusal_verdict v = refusal_due(sender, name, sizeof name);
  if (!v.log) return;
  va_list args;
  va_start(args, format);
  log_vmessage(format, args);
  va_end(args);
  if (v.suppressed == 0) return;
  // The count line carries the refused line's code, which also sets its
  // priority: the code has to lead the format.
  char code[4];
  code_of(format, code);
  char count_format[80];
  snprintf(count_format, sizeof count_format,
           "%s %%" PRIu64 " more refused attempts from %%s were not logged", code);
  log_message_unchecked(count_format, v.suppressed, name);
}

refusal_verdict refusal_due(const char* sender, char* name, size_t room) {
  rmutex_guard hold(own_lock);
  const int64_t now = clock_monotonic_ms() / 1000 + own_offset;
  refusal_verdict v = refusal_admit(&own_table, sender, now);
  if (name && room > 0) snprintf(name, room, "%s", v.counted_as ? v.counted_as : "");
  v.counted_as = name;
  return v;
}

void refusal_reset() {
  rmutex_guard hold(own_lock);
  own_table = refusal_table{};
  own_offset = 0;
}

void refusal_test_advance(int64_t seconds) {
  rmutex_guard hold(own_lock);
  own_offset += seconds;
}
