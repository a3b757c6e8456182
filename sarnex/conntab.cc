#include "sarnex/conntab.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "sarnex/gwr.h"
#include "sarnex/timeauth.h"

namespace {

// A set of connection ids: open addressing over a power-of-two table, 0 a
// free slot (0 is no id a proxy can own).  The 10-second tick asks it once
// for every connection of the table.
class id_set {
 public:
  bool contains(uint32_t id) const {
    if (slots_.empty() || id == 0) return false;
    for (size_t i = slot_of(id);; i = (i + 1) & mask_) {
      if (slots_[i] == id) return true;
      if (slots_[i] == 0) return false;
    }
  }
  void insert(uint32_t id) {
    if (id == 0) return;
    if ((count_ + 1) * 2 > slots_.size()) grow();
    size_t i = slot_of(id);
    for (; slots_[i] != 0; i = (i + 1) & mask_)
      if (slots_[i] == id) return;
    slots_[i] = id;
    ++count_;
  }
  void clear() {
    // A set that grew for a busy moment does not keep its size for ever.
    if (slots_.size() > 4 * kInitial && count_ * 8 < slots_.size())
      slots_.assign(kInitial, 0);
    else
      std::fill(slots_.begin(), slots_.end(), 0);
    mask_ = slots_.empty() ? 0 : slots_.size() - 1;
    count_ = 0;
  }
  void swap(id_set& other) {
    slots_.swap(other.slots_);
    std::swap(mask_, other.mask_);
    std::swap(count_, other.count_);
  }

 private:
  static constexpr size_t kInitial = 256;

  size_t slot_of(uint32_t id) const { return (id * 0x9e3779b1u) & mask_; }

  void grow() {
    std::vector<uint32_t> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? kInitial : old.size() * 2, 0);
    mask_ = slots_.size() - 1;
    count_ = 0;
    for (uint32_t id : old)
      if (id) insert(id);
  }

  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// The records newest first; by id for every request; by sequence number
// (descending) for the "D" cursor.  A new record gets one more than the
// newest, and records keep their number while they live.
sarnex_conn* newest = nullptr;
std::unordered_map<uint32_t, sarnex_conn*> by_id;
std::map<uint32_t, sarnex_conn*, std::greater<uint32_t>> by_seq;

// What the proxies reported alive: the current set, and the spare set that
// the running sweep fills.  A new connection joins both, so that it is not
// dropped before the proxies were asked about it.
id_set ids_current, ids_spare;

const conntab_proxy_ops* proxy_ops = nullptr;

uint16_t port_of(uint32_t id) { return static_cast<uint16_t>(id >> 16); }

void release_candidates(sarnex_conn* c) {
  gwr_list_release(&c->candidates);
  c->chosen = nullptr;
}

void link_newest(sarnex_conn* c) {
  c->older = newest;
  c->newer = nullptr;
  if (newest) newest->newer = c;
  newest = c;
}

void unlink(sarnex_conn* c) {
  (c->newer ? c->newer->older : newest) = c->older;
  if (c->older) c->older->newer = c->newer;
}

void remove_record(sarnex_conn* c) {
  unlink(c);
  by_seq.erase(c->seq);
  by_id.erase(c->id);
  release_candidates(c);
  delete c;
}

// Assigns a text unless it is the record's own (a decision about a
// connection passes the record's texts back in).
// A text that is already there (a proxy asks again about the same
// connection) is left as it is.
void set_text(std::string& field, const char* text) {
  if (text == field.c_str()) return;
  if (!text) text = "";
  const size_t n = strlen(text);
  if (n == field.size() && memcmp(field.data(), text, n) == 0) return;
  field.assign(text, n);
}

// The ids of the records, newest first, that a test selects; for closing
// them one by one (a close may close others).
template <class Select>
std::vector<uint32_t> ids_where(Select select) {
  std::vector<uint32_t> out;
  for (const sarnex_conn* c = newest; c; c = c->older)
    if (select(c)) out.push_back(c->id);
  return out;
}

}  // namespace

void conntab_set_proxy_ops(const conntab_proxy_ops* ops) { proxy_ops = ops; }

sarnex_conn* connection_add(const char* service, const char* source, const char* destination, uint32_t id,
                            bool log_opening, const char* time, gwr_list* candidates, gwr* chosen,
                            const char* reason) {
  if (log_opening) {
    char tag[3200];
    gwr_tag(chosen, tag, sizeof tag, reason);
    log_message("105 %s[%u]: connection for %s to %s%s", service, id, source, destination, tag);
  }
  auto found = by_id.find(id);
  if (found != by_id.end()) {
    sarnex_conn* c = found->second;
    set_text(c->service, service);
    set_text(c->source, source);
    set_text(c->destination, destination);
    set_text(c->time, time);
    if (log_opening) c->opening_logged = true;
    if (c->candidates != candidates) gwr_list_release(&c->candidates);
    c->candidates = candidates;
    c->chosen = chosen;
    return c;
  }
  const uint32_t seq = newest ? newest->seq + 1 : 1;
  sarnex_conn* c = new sarnex_conn{service,     source,      destination, time ? time : "", id,
                                   log_opening, clock_now(), seq,         candidates,       chosen,
                                   -1,          false,       nullptr,     nullptr};
  link_newest(c);
  by_seq.emplace(seq, c);
  by_id.emplace(id, c);
  if (id >= SARNEX_MIN_ID) {
    ids_current.insert(id);
    ids_spare.insert(id);
    if (proxy_ops) proxy_ops->registered(port_of(id), service, id);
  }
  return c;
}

sarnex_conn* connection_find(uint32_t id) {
  auto found = by_id.find(id);
  return found == by_id.end() ? nullptr : found->second;
}

void destroy_con(uint32_t id, int mode) {
  sarnex_conn* c = connection_find(id);
  if (!c) return;
  if (mode > 0) {
    if (mode > 1) c->killed = true;
    if (id < SARNEX_MIN_ID)
      log_message("401 Internal error: destroy_con trying to kill pid %d", static_cast<int>(id));
    else if (proxy_ops)
      proxy_ops->kill(port_of(id), id);
  }
  if (mode != CONN_REMOVE && (c->opening_logged || c->killed))
    log_message("103 %s[%u]: closing connection%s", c->service.c_str(), id,
                c->killed ? " (killed by operator)" : "");
  remove_record(c);
}

void connection_list(uint32_t* cursor, char* out, size_t size) {
  auto it = *cursor ? by_seq.upper_bound(*cursor) : by_seq.begin();
  sarnex_conn* c = it == by_seq.end() ? nullptr : it->second;
  while (c) {
    if (active_conn(c->id)) {
      *cursor = c->seq;
      snprintf(out, size, "%s %s %s %u %ld", c->service.c_str(), c->source.c_str(), c->destination.c_str(),
               c->id, static_cast<long>(c->start));
      return;
    }
    sarnex_conn* older = c->older;
    if (c->opening_logged) log_message("103 %s[%u]: closing connection", c->service.c_str(), c->id);
    destroy_con(c->id, CONN_REMOVE);
    c = older;
  }
  *cursor = 0;
  snprintf(out, size, "EOF");
}

void connection_drop_inactive() {
  for (uint32_t id : ids_where([](const sarnex_conn* c) { return !active_conn(c->id); }))
    destroy_con(id, CONN_CLOSE);
}

void connection_drop_candidates() {
  for (sarnex_conn* c = newest; c; c = c->older) release_candidates(c);
}

void connection_close_all() {
  while (newest) {
    sarnex_conn* c = newest;
    if (c->id >= SARNEX_MIN_ID) {
      log_message("103 %s[%u]: closing connection (killed by operator)", c->service.c_str(), c->id);
      destroy_con(c->id, CONN_REMOVE);
    } else {
      destroy_con(c->id, CONN_KILL_BY_OPERATOR);
    }
  }
}

void connection_recheck_expired(void (*recheck)(sarnex_conn* conn)) {
  if (!recheck) return;
  const std::vector<uint32_t> expired = ids_where(
      [](const sarnex_conn* c) { return !c->time.empty() && time_authorize_now(c->time.c_str()) <= 0; });
  // A check may close connections (its own and others): each is looked up
  // again.
  for (uint32_t id : expired)
    if (sarnex_conn* c = connection_find(id)) recheck(c);
}

size_t connection_count() { return by_id.size(); }

sarnex_conn* conntab_first() { return newest; }

int active_conn(uint32_t id) {
  if (id < SARNEX_MIN_ID) {
    log_message("301 Internal warning: active_conn called for id %d", static_cast<int>(id));
    return 0;
  }
  return ids_current.contains(id) ? 1 : 0;
}

void active_ids_report(uint32_t id) { ids_spare.insert(id); }

void active_ids_swap() {
  ids_current.swap(ids_spare);
  ids_spare.clear();
}

void active_ids_clear() {
  ids_current.clear();
  ids_spare.clear();
}

void conntab_reset() {
  while (newest) remove_record(newest);
  active_ids_clear();
}
