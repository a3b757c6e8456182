#include "sarnex/timeauth.h"

#include <cstring>
#include <memory>
#include <string>

#include "runtime/log/clock.h"
#include "runtime/thread/thread.h"
#include "sarnex/grammar/timelang.h"

namespace {

// One zone's broken-down view of the moment, in the encodings of a point.
// tod == kHalfUnset: not computed yet.
constexpr int32_t kHalfUnset = -1;
constexpr int32_t kHalfFailed = -2;  // no broken-down time exists; matches nothing

struct moment_half {
  int32_t tod = kHalfUnset;
  int32_t wday = 0;
  int32_t mday = 0;
  int32_t date = 0;
};

struct moment {
  time_t when;
  moment_half half[2];  // TIME_ZONE_LOCAL, TIME_ZONE_GMT
};

// Halves are computed on first use, so a restriction that names only one
// zone costs one conversion.
const moment_half& moment_zone(moment& m, int zone) {
  moment_half& h = m.half[zone == TIME_ZONE_GMT ? 1 : 0];
  if (h.tod != kHalfUnset) return h;
  struct tm tm {};
  const struct tm* ok = zone == TIME_ZONE_GMT ? gmtime_r(&m.when, &tm) : localtime_r(&m.when, &tm);
  if (!ok) {
    h.tod = h.wday = h.mday = h.date = kHalfFailed;
    return h;
  }
  h.tod = tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec;
  h.wday = tm.tm_wday;
  h.mday = tm.tm_mon * 100 + tm.tm_mday;
  const int64_t date = (static_cast<int64_t>(tm.tm_year) + 1900) * 10000 + tm.tm_mon * 100 + tm.tm_mday;
  h.date = date > INT32_MAX || date < 0 ? kHalfFailed : static_cast<int32_t>(date);
  return h;
}

// Every field the point sets equals the moment's.
bool point_matches(const time_point& p, moment& m) {
  const moment_half& h = moment_zone(m, p.zone);
  if (p.tod != -1 && p.tod != h.tod) return false;
  if (p.wday != -1 && p.wday != h.wday) return false;
  if (p.mday != -1 && p.mday != h.mday) return false;
  if (p.date != -1 && p.date != h.date) return false;
  return true;
}

// One date-like field of the between test: -1 outside, else the number of
// bounds (0 to 2) that this field confirmed.
int between_field(int32_t a, int32_t a_tod, int32_t b, int32_t b_tod, int32_t now, int32_t now_tod) {
  int count = 0;
  if (a != -1) {
    if (a > now || (a == now && a_tod > now_tod)) return -1;
    ++count;
  }
  if (b != -1) {
    if (b < now || (b == now && b_tod < now_tod)) return -1;
    ++count;
  }
  return count;
}

bool between(const time_point& a, const time_point& b, moment& m) {
  // Both points of a range share one zone (the parser makes sure of it).
  const moment_half& ha = moment_zone(m, a.zone);
  int count = 0;
  const int32_t fields[3][3] = {
      {a.date, b.date, ha.date}, {a.mday, b.mday, ha.mday}, {a.wday, b.wday, ha.wday}};
  for (const auto& f : fields) {
    const int c = between_field(f[0], a.tod, f[1], b.tod, f[2], ha.tod);
    if (c < 0) return false;
    count += c;
  }
  if (count > 0) return true;
  if (a.tod != -1 && a.tod > ha.tod) return false;
  if (b.tod != -1 && b.tod < ha.tod) return false;
  return true;
}

int range_eval(const time_range& r, moment& m) {
  if (!r.second) return point_matches(r.first, m) ? 1 : 0;
  const time_point& a = r.first;
  const time_point& b = *r.second;
  if (r.kind == TIME_RANGE_PLAIN) return between(a, b, m) ? 1 : 0;
  // Wrapped: inside except strictly between the user's end and start.
  if (!between(a, b, m)) return 1;
  return point_matches(a, m) || point_matches(b, m) ? 1 : 0;
}

// Chains of one operator are nested to the right, so the walk along a chain
// is a loop; an operand that is itself a node (a conjunction inside an
// alternative) is one level of recursion.
int node_eval(const time_node* n, moment& m) {
  for (;;) {
    if (n->op == TIME_LEAF) return n->left_range ? range_eval(*n->left_range, m) : -1;
    if (n->op != TIME_ANY_OF && n->op != TIME_ALL_OF) return -1;
    int l = -1;
    if (n->left)
      l = node_eval(n->left.get(), m);
    else if (n->left_range)
      l = range_eval(*n->left_range, m);
    if (n->op == TIME_ANY_OF && l != 0) return l;
    if (n->op == TIME_ALL_OF && l == 0) return 0;
    if (n->right) {
      n = n->right.get();
      continue;
    }
    return n->right_range ? range_eval(*n->right_range, m) : -1;
  }
}

struct cache_entry {
  cache_entry* next;
  std::string text;
  std::unique_ptr<time_node> expr;
  time_t last_moment;
  int last_result;
};

rmutex cache_lock;
cache_entry* buckets[TIME_CACHE_BUCKETS];
time_cache_stats stats;

// Under cache_lock: the entry for text, parsing and inserting it on a miss;
// null when the text is malformed.
cache_entry* cache_find_or_add(const char* text) {
  const size_t len = std::strlen(text);
  cache_entry** head = &buckets[len % TIME_CACHE_BUCKETS];
  size_t passed = 0;
  cache_entry* last = nullptr;
  cache_entry* before_last = nullptr;
  for (cache_entry* e = *head; e; e = e->next) {
    if (e->text.size() == len && std::memcmp(e->text.data(), text, len) == 0) return e;
    ++passed;
    before_last = last;
    last = e;
  }
  ++stats.parses;
  std::unique_ptr<time_node> expr = timelang_parse(text);
  if (!expr) return nullptr;
  auto* e = new cache_entry{*head, std::string(text, len), std::move(expr), 0, 0};
  *head = e;
  // A full chain loses its oldest entry, the last of the chain.
  if (passed >= TIME_CACHE_CHAIN) {
    (before_last ? before_last->next : e->next) = nullptr;
    delete last;
    ++stats.evictions;
  }
  return e;
}

}  // namespace

int time_authorize(const char* text, time_t when) {
  if (when == 0) when = clock_now();
  rmutex_guard guard(cache_lock);
  cache_entry* e = cache_find_or_add(text);
  if (!e) return -1;
  if (e->last_moment == when) {
    ++stats.reuses;
    return e->last_result;
  }
  moment m{};
  m.when = when;
  ++stats.evaluations;
  e->last_result = node_eval(e->expr.get(), m);
  e->last_moment = when;
  return e->last_result;
}

int time_authorize_now(const char* text) { return time_authorize(text, 0); }

time_cache_stats time_cache_stats_get() {
  rmutex_guard guard(cache_lock);
  return stats;
}

bool time_cache_holds(const char* text) {
  const size_t len = std::strlen(text);
  rmutex_guard guard(cache_lock);
  for (cache_entry* e = buckets[len % TIME_CACHE_BUCKETS]; e; e = e->next)
    if (e->text.size() == len && std::memcmp(e->text.data(), text, len) == 0) return true;
  return false;
}

void time_cache_clear() {
  rmutex_guard guard(cache_lock);
  for (cache_entry*& head : buckets) {
    while (head) {
      cache_entry* next = head->next;
      delete head;
      head = next;
    }
  }
  stats = time_cache_stats{};
}
