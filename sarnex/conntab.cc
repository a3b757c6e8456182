#include "sarnex/conntab.h"

#include <cstdio>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/clock.h"
#include "runtime/log.h"
#include "sarnex/csvr_client.h"
#include "sarnex/policy.h"
#include "sarnex/timeauth.h"

namespace {

// Newest first is descending sequence order: a new record gets one more
// than the newest, and records keep their number while they live.  The
// "D" cursor is a sequence number, so a listing continues in O(log n).
std::map<uint32_t, sarnex_conn*, std::greater<uint32_t>> by_seq;
std::unordered_map<uint32_t, sarnex_conn*> by_id;

// What the proxies reported alive: the current set, and the spare set
// that the sweep running fills.
std::unordered_set<uint32_t> ids_current, ids_spare;

uint16_t port_of(uint32_t id) { return static_cast<uint16_t>(id >> 16); }

void rule_tag(const gwr* rule, char* out, size_t size) {
  if (!rule) {
    snprintf(out, size, " [default rule]");
    return;
  }
  sarnex_policy_get().rule_tag(rule, out, size);
}

void release_candidates(sarnex_conn* c) {
  if (c->candidates) sarnex_policy_get().release_candidates(&c->candidates);
  c->candidates = nullptr;
  c->chosen = nullptr;
}

void remove_record(sarnex_conn* c) {
  by_seq.erase(c->seq);
  by_id.erase(c->id);
  release_candidates(c);
  delete c;
}

}  // namespace

sarnex_conn* connection_add(const char* service, const char* source, const char* destination, uint32_t id,
                            bool log_opening, const char* time, gwr_list* candidates, gwr* chosen,
                            const char* reason) {
  if (log_opening) {
    char tag[64];
    rule_tag(chosen, tag, sizeof tag);
    log_message("105 %s[%u]: connection for %s to %s%s%s", service, id, source, destination, tag,
                reason ? reason : "");
  }
  auto found = by_id.find(id);
  if (found != by_id.end()) {
    sarnex_conn* c = found->second;
    c->service.assign(service);
    c->source.assign(source);
    c->destination.assign(destination);
    if (time)
      c->time.assign(time);
    else
      c->time.clear();
    if (log_opening) c->opening_logged = true;
    if (c->candidates != candidates) release_candidates(c);
    c->candidates = candidates;
    c->chosen = chosen;
    return c;
  }
  const uint32_t seq = by_seq.empty() ? 1 : by_seq.begin()->first + 1;
  sarnex_conn* c = new sarnex_conn{service,     source, destination, time ? time : "", id, log_opening,
                                   clock_now(), seq,    candidates,  chosen,           -1, false};
  by_seq.emplace(seq, c);
  by_id.emplace(id, c);
  if (id >= SARNEX_MIN_ID) {
    ids_current.insert(id);
    ids_spare.insert(id);
    csvr_add(port_of(id), service);
    csvr_kill_cancel(port_of(id), id);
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
    else if (csvr* rec = csvr_find(port_of(id)))
      csvr_KILL(rec, id);
  }
  if (mode != CONN_REMOVE && (c->opening_logged || c->killed))
    log_message("103 %s[%u]: closing connection%s", c->service.c_str(), id,
                c->killed ? " (killed by operator)" : "");
  remove_record(c);
}

void connection_list(uint32_t* cursor, char* out, size_t size) {
  auto it = *cursor ? by_seq.upper_bound(*cursor) : by_seq.begin();
  while (it != by_seq.end()) {
    sarnex_conn* c = it->second;
    if (active_conn(c->id)) {
      *cursor = c->seq;
      snprintf(out, size, "%s %s %s %u %ld", c->service.c_str(), c->source.c_str(), c->destination.c_str(),
               c->id, static_cast<long>(c->start));
      return;
    }
    ++it;
    if (c->opening_logged) log_message("103 %s[%u]: closing connection", c->service.c_str(), c->id);
    destroy_con(c->id, CONN_REMOVE);
  }
  *cursor = 0;
  snprintf(out, size, "EOF");
}

void connection_drop_inactive() {
  std::vector<uint32_t> gone;
  for (const auto& [seq, c] : by_seq)
    if (!active_conn(c->id)) gone.push_back(c->id);
  for (uint32_t id : gone) destroy_con(id, CONN_CLOSE);
}

void connection_drop_candidates() {
  for (const auto& [seq, c] : by_seq) release_candidates(c);
}

void connection_close_all() {
  while (!by_seq.empty()) {
    sarnex_conn* c = by_seq.begin()->second;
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
  std::vector<uint32_t> expired;
  for (const auto& [seq, c] : by_seq)
    if (!c->time.empty() && time_authorize_now(c->time.c_str()) <= 0) expired.push_back(c->id);
  // A check may close connections: each is looked up again.
  for (uint32_t id : expired)
    if (sarnex_conn* c = connection_find(id)) recheck(c);
}

size_t connection_count() { return by_seq.size(); }

int active_conn(uint32_t id) {
  if (id < SARNEX_MIN_ID) {
    log_message("301 Internal warning: active_conn called for id %d", static_cast<int>(id));
    return 0;
  }
  return ids_current.count(id) ? 1 : 0;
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
  while (!by_seq.empty()) remove_record(by_seq.begin()->second);
  active_ids_clear();
}
