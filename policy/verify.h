// Rule verification: the proxies' side of an access decision.  A call
// described in a tr_conn_info record is put to sarnex as a "V" (verify),
// "Q" (query) or "A" (authorize a user) line; the answer becomes a vector
// of limit words, which says whether the call is allowed and carries the
// settings that concern its addressing (source port, type of service,
// proxy use).  A rule that wants an authenticated user is satisfied by an
// out-of-band login that the statistics daemon knows for the conversation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "policy/conninfo.h"

struct STATS_INFO;
struct auth_session;

// The limit words of one answer: a null-terminated vector of word pointers
// with the words after it in the same allocation, owned by the holder of the
// variable and freed with one free().
using rule_limits = char**;

// Rule flags of a limits vector.
constexpr uint32_t RULE_FLAG_LOGLEVEL_LOW = 0x1;  // "loglevel.low"
constexpr uint32_t RULE_FLAG_DEBUGTRACE = 0x2;    // "debugtrace"
constexpr uint32_t RULE_FLAG_FASTPATH = 0x4;      // "fastpath"

// Room for sarnex's answer to a "V", "Q" or "A" line.
constexpr size_t TR_ANSWER_SIZE = 2100;
// Room for the statistics daemon's answer to an "O" request.
constexpr size_t TR_OOB_ANSWER_SIZE = 4096;
// Longest user name an "O" answer may name.
constexpr size_t TR_OOB_USER_MAX = 63;
// Longest method list kept from an "auth=" word.
constexpr size_t TR_METHOD_LIST_MAX = 511;

// Results of tr_verify.
constexpr int TR_ALLOWED = 0;
constexpr int TR_NO_OOB_LOGIN = 1;   // ".auth" and no out-of-band login known
constexpr int TR_AUTH_REQUIRED = 2;  // the rule wants "auth=" methods
constexpr int TR_REFUSED = -1;

// The full rule check of a call: asks sarnex for the protocol id (the
// program's service word) and builds the answer's limits into the
// variable, freeing the vector it held.  The session pointer is null in the
// proxies.  TR_ALLOWED, TR_NO_OOB_LOGIN, TR_AUTH_REQUIRED or TR_REFUSED.
int tr_verify(rule_limits* limits, const char* protocol_id, tr_conn_info* record, uint32_t connection_id,
              auth_session** session, STATS_INFO* stats);

// Steps of tr_verify after the exchange: what sarnex's answer (its newline
// may still be there) to the request letter means for the call.
int tr_verify_answer(rule_limits* limits, const char* protocol_id, tr_conn_info* record,
                     uint32_t connection_id, auth_session** session, STATS_INFO* stats, char letter,
                     const char* answer);

// After tr_verify allowed the call: the "A" exchange that a rule for
// dynamic or out-of-band users asks for, and the addressing limits.  0 or -1.
int tr_verify_dynamic_user(rule_limits* limits, tr_conn_info* record, uint32_t connection_id,
                           auth_session** session, STATS_INFO* stats);

// Asks sarnex about a user of the call (a "Q" line in query mode, else an
// "A" line, or fixed limits for a user without a gateway-password record).
// 0, 2 or -1 as tr_parse_limits.
int tr_query_rule(rule_limits* limits, const char* service, tr_conn_info* record, const char* user,
                  const char* extra, uint32_t connection_id, auth_session** session, STATS_INFO* stats);
int tr_query_rule(rule_limits* limits, const char* service, tr_conn_info* record, const char* user,
                  uint32_t connection_id, auth_session** session, STATS_INFO* stats);

// Tells sarnex that the call is being connected (unless it goes to another
// host); the answer is not read for a decision.  0.
int tr_notify_connecting(const char* service, tr_conn_info* record, uint32_t connection_id,
                         STATS_INFO* stats);

// Builds the vector of the text's words (split at blanks, tabs and
// newlines) and up to two extra words into the variable, freeing the one it
// held.  0, or -1 when memory is short (logged; the variable is then null).
int create_extra_from_limits(rule_limits* limits, const char* text, const char* extra1, const char* extra2);

// Builds the limits and reads them: 0 when "noauth" decides, 2 when an
// "auth=" word (or nothing) does; -1 when memory is short, or, with a
// session, when the methods cannot be started.  Sets the record's and the
// statistics record's rule flags and rule id.
int tr_parse_limits(const char* text, const char* extra1, const char* extra2, rule_limits* limits,
                    auth_session** session, STATS_INFO* stats, tr_conn_info* record);

// Builds the limits of an "AOK" answer: 0 when they take a dynamic user
// ("noauth", or an "auth=" list naming "dynamic", or "e-pass" while
// out-of-band logins are dynamic), else -1 with the statistics message.
int tr_parse_dynamic_limits(const char* text, const char* extra, rule_limits* limits, STATS_INFO* stats,
                            tr_conn_info* record);

// Rule id ("ruleid.N") and RULE_FLAG_* bits of a vector.
void tr_limits_flags(rule_limits limits, int32_t* rule_id, uint32_t* flags);

// The addressing limits: source port, type of service, proxy use; only
// with a statistics record that names the protocol id.  0, or -1 when the
// call is refused (with the statistics message).
int tr_apply_limits(rule_limits limits, tr_conn_info* record, STATS_INFO* stats);

// What a rule's answer gives a call, also when it comes from the rule
// cache: the record's and the statistics record's rule flags and rule id.
void tr_set_rule_flags(tr_conn_info* record, STATS_INFO* stats, int32_t rule_id, uint32_t flags);

// Fills the statistics record from the call as the verify line does:
// connection id, addresses, interface and host names, tunnels, and the
// protocol id when it has none (then publishes it).
void tr_fill_stats(STATS_INFO* stats, const char* protocol_id, const tr_conn_info* record,
                   uint32_t connection_id);

// The old-protocol service test of an answer's words: 0 when they permit
// the protocol id, else -1.
int tr_service_permitted(rule_limits limits, const char* protocol_id);

// Test seam: forget the switches read once ("tr.warn_on_free" and the
// cached "oob." value).
void tr_verify_test_reset();
