// Recording an access decision: the "201" refusal line, the registration
// of an allowed connection (with its "105" opening line), the rule's
// attempt thresholds, and the closing of a refused connection.
#pragma once

#include <cstddef>
#include <cstdint>

struct gwr;
struct gwr_list;

// Recording modes.  Counted decisions go against the deciding rule's
// attempt thresholds; logged ones only log; silent ones record nothing.
enum : int {
  DECISION_DENY_COUNTED = 1,      // log "201", thresholds, close the connection
  DECISION_ALLOW_COUNTED = 0,     // register or update the connection, thresholds
  DECISION_DENY_LOGGED = -1,      // log "201", close the connection
  DECISION_ALLOW_UNCOUNTED = -2,  // register or update the connection
  DECISION_SILENT = -3,           // nothing (any other negative mode too)
};

// Flags of decision_log.
constexpr int DECISION_NO_OPENING = 0x1;  // do not log the "105" opening line

// Records one decision about the connection id (service, source and
// destination texts as the request named them).  The candidate list is
// taken over: an allowed connection keeps it (unless it already holds it),
// otherwise it is released once the rule is no longer needed.  The rule is
// the deciding rule (may be null).  The reason text begins with a blank
// (may be empty or null).  kill_mode is the closing mode of destroy_con
// for a refused connection: CONN_REMOVE for a question, CONN_KILL when a
// re-check refuses a live connection.
void decision_log(int mode, const char* service, const char* source, const char* destination, uint32_t id,
                  gwr_list* candidates, gwr* rule, const char* reason, int flags, int kill_mode);
