// The connection table: the live connections the proxies asked about, with
// the rules that allowed each, newest first (each with a sequence number),
// and the ids the proxies last reported alive.
//
// A connection's id names its proxy: the proxy's control port is in the
// id's high 16 bits.  Registering a connection from a port makes sure the
// daemon keeps a control-port record for that proxy, through which the
// proxy is asked for its live ids and told to kill connections; the table
// reaches those records only through conntab_proxy_ops.
//
// Records are found by id through a hash, kept newest first in a list, and
// found by sequence number through an index for the listing's cursor; the
// ids the proxies reported live in flat hash sets.  A question, a kill and
// a listing step cost the same with 50,000 live connections as with 5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

struct gwr;
struct gwr_list;

// Ids below this name a control port below 1,024: they are never sent to
// a proxy and are refused everywhere in the query protocol.
constexpr uint32_t SARNEX_MIN_ID = 0x4000000;

struct sarnex_conn {
  std::string service;
  std::string source;       // the host name given with the source endpoint
  std::string destination;  // the host name given with the destination endpoint
  std::string time;         // the chosen rule's time restriction; empty when none
  uint32_t id;
  bool opening_logged;  // a "105" line was logged for it
  time_t start;
  uint32_t seq;
  gwr_list* candidates;  // owned; may be null (a reload dropped it)
  gwr* chosen;           // a rule of the candidates, may be null
  int32_t uid;           // the user last decided on, -1 none
  bool killed;           // killed by the operator
  sarnex_conn* older;    // the table's list, newest first
  sarnex_conn* newer;
};

// What the table needs of the control-port records of the proxies.
struct conntab_proxy_ops {
  // A connection of the port was registered: make sure the port has a
  // record (named after the service when it is new) and cancel a KILL of
  // the id still queued there.
  void (*registered)(uint16_t port, const char* service, uint32_t id);
  // Queue a KILL of the id at the port's record; false when the port has
  // no record (nothing is sent then).
  bool (*kill)(uint16_t port, uint32_t id);
};
// Installs the operations (the pointer is kept; null: no proxy is ever
// told anything).
void conntab_set_proxy_ops(const conntab_proxy_ops* ops);

// Registers a connection or updates the one with the id, as a decision to
// allow it does.  With log_opening, "105 %s[%u]: connection for %s to %s%s"
// is logged first, with the rule's tag (" [default rule]" without one)
// directly followed by the reason.  time may be null (none).  The table
// takes over the candidate list (a record's old list is released unless
// it is the same list).  A new record with an id of at least SARNEX_MIN_ID
// joins both active-id sets and is reported to its proxy's record.
sarnex_conn* connection_add(const char* service, const char* source, const char* destination, uint32_t id,
                            bool log_opening, const char* time, gwr_list* candidates, gwr* chosen,
                            const char* reason);

sarnex_conn* connection_find(uint32_t id);

// Closing modes of destroy_con.
enum : int {
  CONN_KILL_BY_OPERATOR = 2,  // kill, and mark killed by the operator
  CONN_KILL = 1,              // tell the proxy to kill it
  CONN_REMOVE = 0,            // remove silently
  CONN_CLOSE = -1,            // remove with the closing line
};
// Closes the connection with the id (nothing when none): a kill queues a
// KILL at its proxy ("401 Internal error: destroy_con trying to kill pid
// %d" instead for an id below SARNEX_MIN_ID); a mode other than
// CONN_REMOVE logs "103 %s[%u]: closing connection%s" when its opening was
// logged or the operator killed it; then the record goes.
void destroy_con(uint32_t id, int mode);

// The next line of a "D" listing for a listing cursor (0: from the newest):
// "%s %s %s %u %ld" for the next connection the proxies reported alive,
// with the cursor set to its sequence number, or "EOF" with the cursor
// cleared.  Connections not reported alive are closed on the way.
void connection_list(uint32_t* cursor, char* out, size_t size);

// The 10-second tick: closes (CONN_CLOSE) every connection whose id the
// proxies did not report.
void connection_drop_inactive();

// Drops the candidate list and chosen rule of every connection (after a
// reload, whose rules they belonged to).
void connection_drop_candidates();

// The shutdown's closing: every connection, newest first, as killed by the
// operator ("103 %s[%u]: closing connection (killed by operator)" for ids
// from SARNEX_MIN_ID, then removed silently; smaller ids with
// CONN_KILL_BY_OPERATOR).
void connection_close_all();

// The 60-second tick: runs the check for every connection whose time
// restriction no longer holds (time_authorize_now not above 0).  A check
// may close any connection.
void connection_recheck_expired(void (*recheck)(sarnex_conn* conn));

size_t connection_count();

// Every connection, newest first (tests and diagnostics).
template <class Visit>
void connection_each(Visit visit);

// --- Active ids: what the proxies last reported alive. ---

// 1 when the id is in the current set ("301 Internal warning: active_conn
// called for id %d" and 0 for an id below SARNEX_MIN_ID).
int active_conn(uint32_t id);
// An id a LIST answer reported, into the spare set.
void active_ids_report(uint32_t id);
// The end of a sweep: the spare set becomes current and an empty one the
// spare.
void active_ids_swap();
// Empties both sets: every connection counts as gone.
void active_ids_clear();

// Back to an empty table and empty sets (tests).
void conntab_reset();

// --- Implementation of connection_each ---
sarnex_conn* conntab_first();

template <class Visit>
void connection_each(Visit visit) {
  for (sarnex_conn* c = conntab_first(); c;) {
    sarnex_conn* older = c->older;  // the visit may close c
    visit(c);
    c = older;
  }
}
