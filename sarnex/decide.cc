#include "sarnex/decide.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "runtime/log/log.h"
#include "sarnex/conntab.h"
#include "sarnex/decision_log.h"
#include "sarnex/gwg.h"
#include "sarnex/gwr.h"
#include "sarnex/gwu.h"
#include "sarnex/mac.h"
#include "sarnex/rulebase.h"
#include "sarnex/timeauth.h"
#include "sarnex/transient.h"

namespace {

// Longest "G" text before the next group name is left out.
constexpr size_t kGroupsTextMax = 2971;

query_endpoint endpoint_of(const req_endpoint& e) {
  return {e.address, e.qualifier, e.tunnel_id, e.tunnel_gw,
          e.host ? std::string_view(e.host) : std::string_view()};
}

const char* text_of(const char* s) { return s ? s : ""; }

bool time_valid(const gwr* r) {
  const char* t = gwr_time(r);
  return !t || time_authorize_now(t) == 1;
}

bool location_mismatch(const gwloc* loc) { return (loc->flags & AD_MACADDR) && mac_mismatch(loc->mac, loc); }

bool users_known() { return gwu_tree_size(gwu_current().by_name) > 0; }

// "OK <limits> .v300", with ".nocache" before ".v300" when the rule has a
// time restriction or attempt thresholds.
// Put together piece by piece: it is the answer of nearly every question,
// and formatting it would cost more than the rest of the answer.  Cut to
// the size as a formatted text would be.
void limits_reply(const gwr* rule, char* out, size_t size) {
  if (size == 0) return;
  const gwlim* lim = gwr_limits(rule);
  const std::string_view text = lim ? std::string_view(lim->text.c_str()) : std::string_view();
  const bool nocache = gwr_time(rule) != nullptr || rule->thr != nullptr;
  size_t len = 0;
  auto put = [&](std::string_view piece) {
    const size_t n = std::min(piece.size(), size - 1 - len);
    memcpy(out + len, piece.data(), n);
    len += n;
  };
  put("OK");
  if (!text.empty()) {
    put(" ");
    put(text);
  }
  if (nocache) put(" .nocache");
  put(" .v300");
  out[len] = '\0';
}

// A word that may be offered to a client: no "." after its first character.
bool plain_word(std::string_view w) { return w.size() < 2 || w.find('.', 1) == std::string_view::npos; }

// Collects distinct plain words into a text, each after a separator, while
// they fit; kept between questions so that a question does not allocate
// once it has grown.
class word_collector {
 public:
  // Words go to out from position len; the text may reach limit
  // characters with reserve characters still free behind it.
  void start(char* out, size_t len, size_t limit, size_t reserve) {
    seen_.clear();
    out_ = out;
    len_ = len;
    limit_ = limit > reserve ? limit - reserve : 0;
    full_ = false;
  }
  // Adds the word with the text before it; false once a word did not fit.
  bool add(std::string_view word, std::string_view before, std::string_view after = {}) {
    if (full_ || !plain_word(word)) return !full_;
    for (std::string_view s : seen_)
      if (s == word) return true;
    const size_t grown = len_ + before.size() + word.size() + after.size();
    if (grown > limit_) {
      full_ = true;
      return false;
    }
    for (std::string_view piece : {before, word, after}) {
      if (piece.empty()) continue;
      memcpy(out_ + len_, piece.data(), piece.size());
      len_ += piece.size();
    }
    out_[len_] = '\0';
    seen_.push_back(word);
    return true;
  }
  size_t count() const { return seen_.size(); }
  size_t length() const { return len_; }

 private:
  std::vector<std::string_view> seen_;
  char* out_ = nullptr;
  size_t len_ = 0, limit_ = 0;
  bool full_ = false;
};

word_collector collector;

// The reply of a call that waits for a user: "OK", the authentication
// words of every candidate that needs authentication as " auth=[w1,w2]",
// then " .auth .v300".
void pending_reply(const gwr_list* list, char* out, size_t size) {
  static const char kTail[] = " .auth .v300";
  const size_t limit = std::min(size - 1, DECIDE_WORDS_MAX);
  snprintf(out, size, "OK");
  // Room for "]" and the tail behind the words.
  collector.start(out, 2, limit, 1 + sizeof kTail - 1);
  const gwr_list* c = list;
  bool room = true;
  do {
    const gwlim* lim = gwr_limits(c->rule);
    if (lim && !(lim->flags & NOAUTH))
      for (const std::string& w : lim->auth)
        if (!(room = collector.add(w, collector.count() ? "," : " auth=["))) break;
    c = c->next;
  } while (room && c != list);
  size_t len = collector.length();
  if (collector.count()) out[len++] = ']';
  snprintf(out + len, size - len, "%s", kTail);
}

// --- Users, groups and limits ---

bool in_user_set(const gwlim* lim, const gwu* user) { return gwu_tree_find_uid(lim->users, user) != nullptr; }

bool shares_group(const gwlim* lim, const gwu* user) {
  for (const gwg_list* g = user->groups; g; g = g->next)
    if (gwg_tree_find_gid(lim->groups, g->group)) return true;
  return false;
}

// The narrowing class of a rule's limits for a user: 0 included by name,
// 1 included by group, 2 admitted by exclusion, 3 open; -1 not admitted.
int narrowing_class(const gwlim* lim, const gwu* user) {
  if (!lim) return -1;
  const uint32_t f = lim->flags;
  const bool named = (f & (USERINC | USEREXC)) && in_user_set(lim, user);
  if ((f & USERINC) && named) return 0;
  if ((f & USEREXC) && named) return -1;
  const bool common = (f & (GROUPINC | GROUPEXC)) && shares_group(lim, user);
  if ((f & GROUPINC) && common) return 1;
  if (f & GROUPEXC) return common ? -1 : 2;
  if ((f & USEREXC) && !(f & GROUPINC)) return 2;
  if (f & GWLIM_USER_GROUP) return -1;
  return 3;
}

bool offers_epass(const gwlim* lim) {
  for (const std::string& w : lim->auth)
    if (strcasecmp(w.c_str(), "e-pass") == 0) return true;
  return false;
}

void move_to_front(gwr_list** list, gwr_list* cell) {
  gwr_list* head = *list;
  if (cell == head) return;
  cell->prev->next = cell->next;
  cell->next->prev = cell->prev;
  cell->next = head;
  cell->prev = head->prev;
  head->prev->next = cell;
  head->prev = cell;
  *list = cell;
}

// Records a refusal of a connection of the table.
void deny_connection(sarnex_conn* conn, gwr* rule, const char* reason, int kill) {
  decision_log(DECISION_DENY_COUNTED, conn->service.c_str(), conn->source.c_str(), conn->destination.c_str(),
               conn->id, nullptr, rule, reason, 0, kill);
}

std::vector<const gwr_tree*> scratch_sources;

}  // namespace

void verify_decide(const req_call& call, int flags, char* out, size_t size) {
  const char* src = text_of(call.source.host);
  const char* dst = text_of(call.destination.host);
  auto deny = [&](gwr_list* list, gwr* rule, const char* reason) {
    decision_log(DECISION_DENY_COUNTED, call.service, src, dst, call.id, list, rule, reason, flags,
                 CONN_REMOVE);
    snprintf(out, size, "NO");
  };
  int time_state = -1;
  gwr_list* list =
      rule_lookup(endpoint_of(call.source), endpoint_of(call.destination), call.service, &time_state);
  if (!list) return deny(nullptr, nullptr, " [no rules found]");
  gwr* top = list->rule;
  if (top->perm == GWR_DENY) return deny(list, top, " [explicit deny rule]");
  if (time_state == 0) return deny(list, top, " [no valid allow rules]");
  // A rule with user or group limits is checked, MAC addresses included,
  // once the user is known.
  if (!gwr_user_group_limited(top)) {
    if (location_mismatch(top->src)) return deny(list, top, " [MAC address mismatch (src)]");
    if (location_mismatch(top->dst->loc)) return deny(list, top, " [MAC address mismatch (dest)]");
    if (gwr_without_auth(top)) {
      limits_reply(top, out, size);
      decision_log(DECISION_ALLOW_COUNTED, call.service, src, dst, call.id, list, top, " [no auth required]",
                   flags, CONN_REMOVE);
      return;
    }
  }
  pending_reply(list, out, size);
  decision_log(DECISION_ALLOW_COUNTED, call.service, src, dst, call.id, list, nullptr,
               " [pending user identification]", flags, CONN_REMOVE);
}

void query_decide(const req_call& call, int record, const char* user, char* out, size_t size) {
  const char* src = text_of(call.source.host);
  const char* dst = text_of(call.destination.host);
  const int deny_mode = record ? DECISION_DENY_LOGGED : DECISION_SILENT;
  const int allow_mode = record ? DECISION_ALLOW_UNCOUNTED : DECISION_SILENT;
  auto decide = [&](int mode, gwr_list* list, gwr* rule, const char* reason) {
    decision_log(mode, call.service, src, dst, call.id, list, rule, reason, 0, CONN_REMOVE);
  };
  int time_state = -1;
  gwr_list* list =
      rule_lookup(endpoint_of(call.source), endpoint_of(call.destination), call.service, &time_state);
  if (!list) {
    snprintf(out, size, "NO");
    return decide(deny_mode, nullptr, nullptr, " [no rules found]");
  }
  gwr* top = list->rule;
  if (top->perm == GWR_DENY || time_state == 0) {
    snprintf(out, size, "NO");
    return decide(deny_mode, list, top,
                  top->perm == GWR_DENY ? " [explicit deny rule]" : " [no valid allow rules]");
  }
  if (gwr_user_group_limited(top)) {
    snprintf(out, size, "OK .auth .v300");
    return decide(allow_mode, list, nullptr, " [pending user identification]");
  }
  if (gwr_without_auth(top)) {
    limits_reply(top, out, size);
    return decide(allow_mode, list, top, " [no auth required]");
  }
  // The reply is settled before the decision is recorded: a silent
  // decision releases the candidates.
  snprintf(out, size, "OK .auth .v300");
  if (user && *user) {
    const gwu* u = gwu_find(user);
    gwr_list* narrowed = u ? gwr_list_copy(list) : nullptr;
    if (narrowed) eliminate_inapplicable_rules(&narrowed, u);
    if (!narrowed) snprintf(out, size, "NO");
    gwr_list_release(&narrowed);
  }
  decide(allow_mode, list, top, " [auth required]");
}

void authorize_user(const char* user, const char* groups, sarnex_conn* conn, int kill, char* out,
                    size_t size) {
  char reason[3300];
  if (groups) transient_user_set(user, groups);
  const gwu* u = gwu_find(user);
  if (!u) {
    if (groups)
      snprintf(reason, sizeof reason, " [User %s cannot be authenticated: no firewall groups match %.128s]",
               user, groups);
    else
      snprintf(reason, sizeof reason, " [invalid user %s]", user);
    deny_connection(conn, conn->chosen, reason, kill);
    snprintf(out, size, "NO");
    return;
  }
  if (conn->chosen) return user_decide(conn, conn->chosen, u->uid, kill, out, size);
  if (!conn->candidates) {
    log_message("343 sarnex Warning: rule database reload caused connection to be denied");
    snprintf(out, size, "NO .reloaded");
    return;
  }
  gwr_list* narrowed = gwr_list_copy(conn->candidates);
  eliminate_inapplicable_rules(&narrowed, u);
  if (narrowed) {
    // The copy holds the rule while the connection may go.
    user_decide(conn, narrowed->rule, u->uid, kill, out, size);
    gwr_list_release(&narrowed);
    return;
  }
  if (groups)
    snprintf(reason, sizeof reason, " [no valid rules for groups %.128s]", groups);
  else
    snprintf(reason, sizeof reason, " [no valid rules for %s]", user);
  deny_connection(conn, nullptr, reason, kill);
  snprintf(out, size, "NO");
}

void user_decide(sarnex_conn* conn, gwr* rule, int32_t uid, int kill, char* out, size_t size) {
  conn->uid = uid;
  const char* time = gwr_time(rule);
  if (time)
    conn->time.assign(time);
  else
    conn->time.clear();

  const char* refusal = nullptr;
  if (rule->perm == GWR_DENY)
    refusal = " [explicit deny rule]";
  else if (!time_valid(rule))
    refusal = " [rule not applicable at this time]";
  else if (location_mismatch(rule->src) || location_mismatch(rule->dst->loc))
    refusal = "";
  if (refusal) {
    deny_connection(conn, rule, refusal, kill);
    snprintf(out, size, "NO");
    return;
  }

  const int flags = conn->opening_logged ? 0 : DECISION_NO_OPENING;
  if (conn->chosen)
    decision_log(DECISION_ALLOW_UNCOUNTED, conn->service.c_str(), conn->source.c_str(),
                 conn->destination.c_str(), conn->id, conn->candidates, conn->chosen, "", flags, CONN_REMOVE);
  else
    decision_log(DECISION_ALLOW_COUNTED, conn->service.c_str(), conn->source.c_str(),
                 conn->destination.c_str(), conn->id, conn->candidates, rule, "", flags, CONN_REMOVE);
  // The rule is one of the connection's candidates, which it keeps.
  const gwlim* lim = gwr_limits(rule);
  const char* text = lim ? lim->text.c_str() : "";
  snprintf(out, size, "OK%s%s%s", *text ? " " : "", text, users_known() ? " .auth" : "");
}

void eliminate_inapplicable_rules(gwr_list** list, const gwu* user) {
  if (!*list) return;
  gwr_list* best[4] = {};
  gwr_list* runner_up[4] = {};
  const size_t n = gwr_list_length(*list);
  gwr_list* c = *list;
  for (size_t i = 0; i < n; ++i) {
    gwr_list* next = c->next;
    const int k = narrowing_class(gwr_limits(c->rule), user);
    if (k < 0)
      gwr_list_remove(list, c);
    else if (!best[k])
      best[k] = c;
    else if (!runner_up[k])
      runner_up[k] = c;
    c = next;
  }
  if (!*list) return;

  int chosen = -1;
  for (int k = 0; k < 4; ++k) {
    if (!best[k]) continue;
    if (chosen < 0) {
      chosen = k;
      continue;
    }
    // Only time validity and the specificity of source and destination
    // outrank the class order.
    const int order = rule_compare(best[k]->rule, best[chosen]->rule);
    if (order < 0 && order >= -3) chosen = k;
  }
  const gwr* b = best[chosen]->rule;
  if (runner_up[chosen] && rule_compare(b, runner_up[chosen]->rule) == 0)
    log_message(
        "343 sarnex Warning: Rule matching has found two equally good rules after user/group restrictions "
        "have "
        "been applied: id %d and id %d -- using rule id %d",
        gwr_printed_id(b), gwr_printed_id(runner_up[chosen]->rule), gwr_printed_id(b));
  move_to_front(list, best[chosen]);
}

void epass_find(const req_endpoint& source, const char* user, const char* groups, char* out, size_t size) {
  if (groups) transient_user_set(user, groups);
  const gwu* u = gwu_find(user);
  scratch_sources.clear();
  if (u) rule_source_entries(endpoint_of(source), scratch_sources);
  if (scratch_sources.empty()) {
    snprintf(out, size, "NO");
    return;
  }
  out[0] = '\0';
  collector.start(out, 0, std::min(size - 1, DECIDE_WORDS_MAX), 0);
  bool room = true;
  for (const gwr_tree* s : scratch_sources) {
    rule_walk_destinations(s, [&](const gwr_tree*, gwr* r) {
      const gwlim* lim = gwr_limits(r);
      if (!room || !lim || (lim->flags & NOAUTH) || !offers_epass(lim)) return;
      // A restriction need not hold now, only be well formed.
      const char* time = gwr_time(r);
      if (time && time_authorize_now(time) < 0) return;
      if (narrowing_class(lim, u) < 0) return;
      for (const gwservice& service : lim->services)
        if (!(room = collector.add(service.word, "", " "))) return;
    });
  }
}

void user_groups(const char* request, char* out, size_t size) {
  if (!users_known()) {
    snprintf(out, size, "OK *ALL*");
    return;
  }
  const char* name = request;
  while (isspace(static_cast<unsigned char>(*name))) ++name;
  const char* blank = strchr(name, ' ');
  const gwu* u = blank ? gwu_find_name(std::string_view(name, static_cast<size_t>(blank - name))) : nullptr;
  if (!u) {
    snprintf(out, size, "NO");
    return;
  }
  size_t len = static_cast<size_t>(snprintf(out, size, "OK"));
  if (gwg_tree_size(gwg_current().by_name) == 0) return;
  int left_over = 0;
  for (const gwg_list* g = u->groups; g; g = g->next) {
    const std::string& group = g->group->name;
    if (len > kGroupsTextMax || len + 1 + group.size() >= size) {
      ++left_over;
      continue;
    }
    out[len++] = ' ';
    memcpy(out + len, group.data(), group.size());
    len += group.size();
    out[len] = '\0';
  }
  if (left_over)
    log_message("301 Internal warning: Too many groups for user '%s'. %d have been ignored.", u->name.c_str(),
                left_over);
}

void connection_recheck(sarnex_conn* conn) {
  const uint32_t id = conn->id;
  log_message("112 %s[%u]: rule expired, re-scanning rules", conn->service.c_str(), id);
  if (!conn->candidates) {
    destroy_con(id, CONN_KILL);
    return;
  }
  conn->time.clear();
  conn->chosen = nullptr;
  int time_state = -1;
  conn->candidates = rule_sort(conn->candidates, &time_state);
  char result[SARNEX_RESULT_SIZE] = "NO";
  if (conn->candidates && time_state != 0) {
    gwr* best = conn->candidates->rule;
    // A rule that names users or groups admits only them: the user is
    // decided through the narrowing, as for "A", never straight on it.
    if (gwr_without_auth(best) && !gwr_user_group_limited(best))
      user_decide(conn, best, conn->uid, 1, result, sizeof result);
    else if (const gwu* u = gwu_find_uid(conn->uid))
      authorize_user(u->name.c_str(), nullptr, conn, 1, result, sizeof result);
  }
  if (result[0] != 'N') return;
  // The decision may have closed it already, with its own lines.
  sarnex_conn* c = connection_find(id);
  if (!c) return;
  log_message(
      "201 %s[%u]: access denied for %s to %s (connection terminated on reauthorize -- no valid rules)",
      c->service.c_str(), id, c->source.c_str(), c->destination.c_str());
  destroy_con(id, CONN_KILL);
}
