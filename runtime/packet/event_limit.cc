// Rate limits of log messages per severity digit: a count per second, per
// minute and per hour; a message past a window's limit is suppressed, and
// the count of suppressed messages is reported when the window ends.
#include <cstdio>

#include "runtime/log/clock.h"
#include "runtime/packet/event.h"
#include "runtime/thread/thread.h"

namespace {

constexpr int kDigits = 9;  // 1 to 8 are kept
constexpr int kWindows = 3;
constexpr time_t kSpan[kWindows] = {1, 60, 3600};
const char* const kSpanName[kWindows] = {"second", "minute", "hour"};

struct window {
  int32_t limit;
  time_t end;
  int32_t count;
};

struct level {
  window w[kWindows];
  int32_t suppressed;
};

struct limits {
  rmutex lock{};
  level levels[kDigits]{};
};

// Built-in limits: digits 1 and 2 only.
level built_in(int digit) {
  level lv{};
  if (digit == 1 || digit == 2) {
    lv.w[0].limit = 20;
    lv.w[1].limit = 200;
    lv.w[2].limit = 2000;
  }
  return lv;
}

limits& state() {
  static limits* l = [] {
    auto* s = new limits;
    for (int d = 1; d < kDigits; d++) s->levels[d] = built_in(d);
    return s;
  }();
  return *l;
}

}  // namespace

int event_rate_limit(const char* message, char* note, size_t note_size, const char* name) {
  if (note && note_size) note[0] = '\0';
  if (!message || message[0] < '1' || message[0] > '8') return 1;
  const int digit = message[0] - '0';
  limits& l = state();
  rmutex_guard g(l.lock);
  level& lv = l.levels[digit];
  if (lv.w[0].limit <= 0) return 1;
  const time_t now = clock_now();
  const char* nm = name ? name : "";
  const char* gap = name ? " " : "";
  bool renewed = false;
  for (int i = 0; i < kWindows; i++) {
    window& w = lv.w[i];
    // A window without a limit counts nothing: it can never hold a message
    // back.
    if (w.limit <= 0) continue;
    // Each window lasts exactly its span: it ends when the clock reaches
    // its end.
    if (now >= w.end || w.end - now > kSpan[i]) {
      if (w.count > w.limit && note && note_size)
        snprintf(note, note_size, " [%d %s%slog messages at level %d suppressed]", lv.suppressed, nm, gap,
                 digit);
      w.end = now + kSpan[i];
      w.count = 0;
      renewed = true;
    }
    w.count++;
    if (w.count > w.limit) {
      lv.suppressed++;
      return 0;
    }
    if (w.count == w.limit && note && note_size)
      snprintf(note, note_size,
               " [%s%slog limit for level %d reached with %d messages in the last %s -- suppressing "
               "temporarily]",
               nm, gap, digit, w.count, kSpanName[i]);
  }
  if (renewed) lv.suppressed = 0;
  return 1;
}

void event_rate_limit_set(int digit, int per_second, int per_minute, int per_hour) {
  if (digit < 1 || digit > 8) return;
  limits& l = state();
  rmutex_guard g(l.lock);
  level& lv = l.levels[digit];
  lv = level{};
  lv.w[0].limit = per_second;
  lv.w[1].limit = per_minute;
  lv.w[2].limit = per_hour;
}

void event_rate_limit_reset() {
  limits& l = state();
  rmutex_guard g(l.lock);
  for (int d = 1; d < kDigits; d++) l.levels[d] = built_in(d);
}

int event_rate_limit_builtin(int digit, int window) {
  if (digit < 1 || digit >= kDigits || window < 0 || window >= kWindows) return 0;
  return built_in(digit).w[window].limit;
}
