/*
 * Makes, shares and frees the records that a rule is built from, and keeps rules in ring-shaped
 * lists. The function that makes a record gives its caller one reference and takes its own on the
 * parts passed in, so the caller still has to release those. Freeing runs from the top down: the
 * last release of a rule lets go of its thresholds, source and destination, and the destination
 * then lets go of its location and limits. List cells hold rules in the same way, but a freed cell
 * goes to a spare chain that later lists draw from.
 */
#include "sarnex/gwr.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "sarnex/memstat.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of digits as a number, saturating at all ones.
uint32_t digits_at(std::string_view s, size_t& pos) {
  // Wider than the result so that no step can wrap: v is capped after each digit, and ten times
  // the cap plus 9 still fits. "4294967296" gives 4294967295, and pos still moves past the whole
  // run.
  uint64_t v = 0;
  while (pos < s.size() && is_digit(s[pos])) {
    v = v * 10 + static_cast<uint64_t>(s[pos] - '0');
    if (v > UINT32_MAX) v = UINT32_MAX;
    ++pos;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// --- Locations ---

gwloc* gwloc_new(int32_t kind, uint32_t low, uint32_t high) {
  memstat_add(MEMSTAT_GWLOC);
  gwloc* l = new gwloc{};
  l->kind = kind;
  l->low = low;
  l->high = high;
  // The kind overrides the bounds passed in: AD_HOST with low 5 and high 9 becomes 5 to 5, while
  // AD_NET keeps both as given.
  if (kind == AD_ALL) {
    l->low = 0;
    l->high = ~0u;
  } else if (kind == AD_HOST) {
    l->high = low;
  }
  l->ref = 1;
  return l;
}

gwloc* gwloc_hold(gwloc* l) {
  if (l) ++l->ref;
  return l;
}

void gwloc_release(gwloc* l) {
  if (!l || --l->ref > 0) return;
  memstat_sub(MEMSTAT_GWLOC);
  delete l;
}

// --- Limits ---

gwservice gwservice_parse(std::string_view word) {
  gwservice s{std::string(word), false, false, false, 0, 0, {}};
  // A string_view need not end in a null byte, so the length is tested first; this also stops a
  // longer word from matching by its beginning.
  s.all_protocols = word.size() == 14 && strncasecmp(word.data(), ".all-protocols", 14) == 0;
  if (word.empty() || !is_digit(word[0])) return s;
  s.port_range = true;
  size_t pos = 0;
  // "20-25/tcp" reads 20, steps over the dash, reads 25 and takes "tcp" from behind the slash.
  // "80/tcp" has no dash, so both ends stay 80.
  s.port_low = digits_at(word, pos);
  s.port_high = s.port_low;
  if (pos < word.size() && word[pos] == '-') {
    ++pos;
    s.port_high = digits_at(word, pos);
  }
  const size_t slash = word.find('/');
  if (slash != std::string_view::npos) {
    s.has_protocol = true;
    s.protocol = std::string(word.substr(slash + 1));
  }
  return s;
}

gwlim* gwlim_new() {
  memstat_add(MEMSTAT_GWLIM);
  return new gwlim;
}

gwlim* gwlim_hold(gwlim* l) {
  if (l) ++l->ref;
  return l;
}

void gwlim_release(gwlim* l) {
  if (!l || --l->ref > 0) return;
  memstat_sub(MEMSTAT_GWLIM);
  // Must come before the delete: the vectors free their words without telling memstat.
  memstat_sub(MEMSTAT_WORD_LIST, static_cast<int>(l->services.size() + l->auth.size()));
  // The sets' nodes go with the limits; their users and groups stay.
  delete l;
}

void gwlim_add_service(gwlim* l, std::string_view word) {
  l->services.push_back(gwservice_parse(word));
  memstat_add(MEMSTAT_WORD_LIST);
}

void gwlim_add_auth(gwlim* l, std::string_view word) {
  l->auth.emplace_back(word);
  memstat_add(MEMSTAT_WORD_LIST);
}

void gwlim_clear_auth(gwlim* l) {
  memstat_sub(MEMSTAT_WORD_LIST, static_cast<int>(l->auth.size()));
  l->auth.clear();
}

// --- Destinations ---

gwdst* gwdst_new(gwloc* loc, std::string_view time, gwlim* lim) {
  memstat_add(MEMSTAT_GWDST);
  return new gwdst{gwloc_hold(loc), std::string(time), gwlim_hold(lim), 1};
}

gwdst* gwdst_hold(gwdst* d) {
  if (d) ++d->ref;
  return d;
}

void gwdst_release(gwdst* d) {
  if (!d || --d->ref > 0) return;
  memstat_sub(MEMSTAT_GWDST);
  gwloc_release(d->loc);
  gwlim_release(d->lim);
  delete d;
}

// --- Thresholds ---

namespace {

gwthr_list default_chain[GWTHR_DEFAULTS] = {
    {3, 300, nullptr, -1, nullptr, &default_chain[1]},  {5, 900, nullptr, 0, nullptr, &default_chain[2]},
    {10, 3600, nullptr, 0, nullptr, &default_chain[3]}, {25, 86400, nullptr, 0, nullptr, &default_chain[4]},
    {100, 604800, nullptr, 0, nullptr, nullptr},
};

}  // namespace

const gwthr_list* gwthr_defaults() { return default_chain; }

gwthr_list* gwthr_new(int32_t count, int32_t period) {
  memstat_add(MEMSTAT_GWTHR_LIST);
  return new gwthr_list{count, period, nullptr, 1, nullptr, nullptr};
}

gwthr_list* gwthr_copy_defaults() {
  gwthr_list* first = nullptr;
  gwthr_list** tail = &first;
  for (const gwthr_list* d = default_chain; d; d = d->next) {
    *tail = gwthr_new(d->count, d->period);
    if (*tail != first) (*tail)->ref = 0;  // the chain's count is in its first element
    tail = &(*tail)->next;
  }
  return first;
}

gwthr_list* gwthr_hold(gwthr_list* chain) {
  // A negative count marks the static chain and is left alone here and in gwthr_release, so
  // holding the defaults has no effect.
  if (chain && chain->ref >= 0) ++chain->ref;
  return chain;
}

void gwthr_release(gwthr_list* chain) {
  if (!chain || chain->ref < 0 || --chain->ref > 0) return;
  // Events hang from the first element, so they have to go before the loop deletes it.
  gwevent_free_older(chain->newest);
  while (chain) {
    gwthr_list* next = chain->next;
    memstat_sub(MEMSTAT_GWTHR_LIST);
    delete chain;
    chain = next;
  }
}

// --- Events ---

gwevent* gwevent_new(time_t when, uint32_t seq, std::string_view source, std::string_view destination) {
  memstat_add(MEMSTAT_GWEVENT);
  return new gwevent{when, seq, std::string(source), std::string(destination), nullptr, nullptr};
}

void gwevent_free(gwevent* e) {
  if (!e) return;
  memstat_sub(MEMSTAT_GWEVENT);
  delete e;
}

void gwevent_free_older(gwevent* e) {
  // Newer events stay alive, so the nearest one must not keep a link to freed memory. With events
  // 3, 2, 1 from newest to oldest, a call on 2 leaves just 3.
  if (e && e->newer) e->newer->older = nullptr;
  while (e) {
    gwevent* older = e->older;
    gwevent_free(e);
    e = older;
  }
}

// --- Rules ---

gwr* gwr_new(gwthr_list* thr, gwloc* src, int32_t perm, gwdst* dst, int32_t number) {
  memstat_add(MEMSTAT_GWR);
  return new gwr{gwthr_hold(thr), gwloc_hold(src), perm, gwdst_hold(dst), number, 1, 0};
}

gwr* rule_hold(gwr* r) {
  if (r) ++r->ref;
  return r;
}

void rule_release(gwr* r) {
  if (!r || --r->ref > 0) return;
  memstat_sub(MEMSTAT_GWR);
  gwthr_release(r->thr);
  gwloc_release(r->src);
  gwdst_release(r->dst);
  delete r;
}

// --- Rule lists ---

namespace {

// Cells of released lists, linked through 'next', so that building a
// candidate list per question does not reach the heap.
gwr_list* spare_cells = nullptr;

// A reused cell carries old links, so all its fields are set again. Linked to itself it is a
// complete ring of one, which gwr_list_append can store as a new list.
gwr_list* cell_new(gwr* rule) {
  gwr_list* c = spare_cells;
  if (c)
    spare_cells = c->next;
  else
    c = new gwr_list;
  memstat_add(MEMSTAT_GWR_LIST);
  c->rule = rule_hold(rule);
  c->next = c->prev = c;
  return c;
}

void cell_free(gwr_list* c) {
  memstat_sub(MEMSTAT_GWR_LIST);
  // The reference is dropped as the cell becomes spare, not when it is trimmed, so a spare cell
  // keeps no rule alive.
  rule_release(c->rule);
  c->rule = nullptr;
  c->next = spare_cells;
  c->prev = nullptr;
  spare_cells = c;
}

}  // namespace

void gwr_list_append(gwr_list** list, gwr* rule) {
  gwr_list* c = cell_new(rule);
  gwr_list* first = *list;
  if (!first) {
    *list = c;
    return;
  }
  // In a ring the cell before the first is the last, so appending takes the same time at any
  // length.
  gwr_list* last = first->prev;
  c->prev = last;
  c->next = first;
  last->next = c;
  first->prev = c;
}

// A caller walking the list must read cell->next before this call, because cell_free reuses that
// link for the spare chain.
void gwr_list_remove(gwr_list** list, gwr_list* cell) {
  if (cell->next == cell) {
    *list = nullptr;
  } else {
    cell->prev->next = cell->next;
    cell->next->prev = cell->prev;
    if (*list == cell) *list = cell->next;
  }
  cell_free(cell);
}

void gwr_list_release(gwr_list** list) {
  gwr_list* first = *list;
  if (!first) return;
  *list = nullptr;
  first->prev->next = nullptr;  // open the ring
  while (first) {
    gwr_list* next = first->next;
    cell_free(first);
    first = next;
  }
}

gwr_list* gwr_list_copy(const gwr_list* list) {
  gwr_list* out = nullptr;
  if (!list) return out;
  const gwr_list* c = list;
  // The walk ends at the cell it began with, so the test has to follow the step; made first, it
  // would stop at once.
  do {
    gwr_list_append(&out, c->rule);
    c = c->next;
  } while (c != list);
  return out;
}

size_t gwr_list_length(const gwr_list* list) {
  if (!list) return 0;
  size_t n = 0;
  const gwr_list* c = list;
  do {
    ++n;
    c = c->next;
  } while (c != list);
  return n;
}

void gwr_list_trim() {
  while (spare_cells) {
    gwr_list* next = spare_cells->next;
    delete spare_cells;
    spare_cells = next;
  }
}

void gwr_tag(const gwr* rule, char* out, size_t size, const char* reason) {
  if (!reason) reason = "";
  if (!rule)
    snprintf(out, size, " [default rule]%s", reason);
  else if (rule->number < 0)
    snprintf(out, size, " [rule id %d]%s", gwr_printed_id(rule), reason);
  else
    snprintf(out, size, " [rule line %d]%s", rule->number, reason);
}
