// Access decisions: the answers to the query commands "V" (verify a call),
// "Q" (query a call, optionally for a user), "A" (authorize a user on a
// registered connection), "E" (the services a user may enable by
// out-of-band login) and "G" (a user's groups), and the re-check of a
// connection whose time restriction has run out.
//
// Each entry point takes the fields of one request, records the decision
// (log lines, connection table, attempt thresholds) and writes the reply's
// result text (without the command letter and the newline) into out: at
// most size - 1 characters, always terminated.  size must be at least
// SARNEX_RESULT_SIZE for the longest replies to come out whole.
//
// The replies, as the proxies read them:
//   "OK <limits> .v300"          allowed, no authentication needed
//   "OK <limits> .nocache .v300" the same, not to be cached (the rule has a
//                                time restriction or attempt thresholds)
//   "OK auth=[w1,w2] .auth .v300" authentication needed by those methods
//   "OK .auth .v300"             an authenticated user is needed
//   "OK <limits>[ .auth]"        ("A") the user is allowed
//   "NO", "NO .reloaded"         refused
#pragma once

#include <cstddef>
#include <cstdint>

#include "sarnex/policy.h"

struct gwr;
struct gwr_list;
struct gwu;
struct sarnex_conn;

// Longest "auth=[…]" reply of "V" and longest "E" word list.
constexpr size_t DECIDE_WORDS_MAX = 3080;

// "V": decides and records the call (refusals are counted against the
// rule's thresholds and logged; an allowed call is registered).  flags bit
// 0: do not log the connection's opening line.
void verify_decide(const req_call& call, int flags, char* out, size_t size);

// "Q": decides the call; records it (refusals logged, not counted) only
// when record is set.  user may be empty or null.
void query_decide(const req_call& call, int record, const char* user, char* out, size_t size);

// "A": decides a user (with the request's group list, or null) on a
// connection of the table.  kill is 0 for the command and 1 when the
// re-check asks: a refusal then also has the proxy kill the connection.
// The connection may be gone when it returns.
void authorize_user(const char* user, const char* groups, sarnex_conn* conn, int kill, char* out,
                    size_t size);

// The decision for a user (by id) on one rule of a connection.  The
// connection may be gone when it returns.
void user_decide(sarnex_conn* conn, gwr* rule, int32_t uid, int kill, char* out, size_t size);

// Narrows a candidate list (in priority order) to the rules that admit the
// user and moves the best of them to the front; rules are released as
// they leave the list.  Rules that name the user come first, then rules
// that name one of the user's groups, then rules that admit everyone but
// some, then open rules; a later class wins only when it ranks first by
// time validity or by the specificity of source or destination.
void eliminate_inapplicable_rules(gwr_list** list, const gwu* user);

// "E": the services the user may enable by out-of-band login from the
// source: the service words, each followed by a blank ("" when none), or
// "NO" for an unknown user or a source without rules.  groups may be null.
void epass_find(const req_endpoint& source, const char* user, const char* groups, char* out, size_t size);

// "G": the text after the letter as received: "OK *ALL*" with no users,
// "NO" for a request without a blank after the name or an unknown user,
// else "OK" and the user's groups, each after a blank.
void user_groups(const char* request, char* out, size_t size);

// The 60-second re-check of a connection whose time restriction no longer
// holds: its candidates are sorted again and the user decided on the best
// one; with no valid rule the proxy is told to kill the connection.  For
// connection_recheck_expired.
void connection_recheck(sarnex_conn* conn);
