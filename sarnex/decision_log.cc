/*
 * Turns a decided request into its effects, choosing them by the sign and value of mode. A refusal
 * is logged and its connection closed, an allowed call is handed to connection_add, and other
 * modes only release the candidates.
 */
#include "sarnex/decision_log.h"

#include <cstdio>

#include "runtime/log/log.h"
#include "sarnex/conntab.h"
#include "sarnex/gwr.h"
#include "sarnex/threshold.h"

void decision_log(int mode, const char* service, const char* source, const char* destination, uint32_t id,
                  gwr_list* candidates, gwr* rule, const char* reason, int flags, int kill_mode) {
  if (!reason) reason = "";
  const bool deny = mode > 0 || mode == DECISION_DENY_LOGGED;
  const bool allow = mode == DECISION_ALLOW_COUNTED || mode == DECISION_ALLOW_UNCOUNTED;
  if (!deny && !allow) {
    gwr_list_release(&candidates);
    return;
  }
  if (deny) {
    char tag[64];
    gwr_tag(rule, tag, sizeof tag);
    log_message("201 %s[%u]: access denied for %s to %s%s%s", service, id, source, destination, tag, reason);
  } else {
    connection_add(service, source, destination, id, !(flags & DECISION_NO_OPENING),
                   rule ? gwr_time(rule) : nullptr, candidates, rule, reason);
    candidates = nullptr;  // the connection holds it now
  }
  if (mode == DECISION_DENY_LOGGED) {
    destroy_con(id, kill_mode);
    gwr_list_release(&candidates);
    return;
  }
  // Only DECISION_ALLOW_UNCOUNTED still leaves here; its list already belongs to the connection.
  if (mode < 0) return;
  // Counted decisions: the rule is still held, by the candidates or by the
  // connection, while its thresholds are looked at.
  if (rule && rule->thr) threshold_apply(rule, source, destination);
  // Closing waits until the thresholds are done, since source and destination may be the
  // connection's own strings, as deny_connection passes them.
  if (mode > 0) destroy_con(id, kill_mode);
  gwr_list_release(&candidates);
}
