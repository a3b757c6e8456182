// The daemon's policy: what answers the access questions ("V", "Q", "A",
// "E", "G"), what loads and swaps the rule base, and what re-checks a
// connection whose time restriction ran out.  The query protocol, the
// reload and the housekeeping reach it only through one table of
// functions; the daemon answers with the access decisions and the rule
// base (sarnex_policy_rules), and the protocol's tests put a recording
// table in their place.
//
// Answer slots write the result text of the reply (without the command
// letter and the newline, e.g. "OK .v300" or "NO") into out, at most
// size - 1 characters, always terminated.  size is at least
// SARNEX_RESULT_SIZE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct sarnex_conn;

// Room for a result text: the reply line (3,100 bytes) less the letter and
// the newline.
constexpr size_t SARNEX_RESULT_SIZE = 3098;

// One end of a call as a "V", "Q" or "E" request names it.  Addresses in
// host byte order.
struct req_endpoint {
  uint32_t qualifier;  // 1 a tunnel is named, else the arrival interface's address, else 0
  uint32_t address;    // all ones when unparsable
  uint32_t tunnel_id;
  uint32_t tunnel_gw;
  const char* host;  // the host name text that follows the endpoint in the request
};

// A call of a "V" or "Q" request.  Ids are at least SARNEX_MIN_ID here.
struct req_call {
  const char* service;
  req_endpoint source;
  req_endpoint destination;
  uint32_t id;
};

struct sarnex_policy {
  // "V": decide and record.  flags bit 0: do not log the opening line.
  void (*verify)(const req_call& call, int flags, char* out, size_t size);
  // "Q": decide; record only when record is set.  user may be empty.
  void (*query)(const req_call& call, int record, const char* user, char* out, size_t size);
  // "A" for a connection of the table: the user, the request's group list
  // (null when none) and the connection record.
  void (*authorize)(const char* user, const char* groups, sarnex_conn* conn, char* out, size_t size);
  // "E": the out-of-band services of a user; out holds the words, each
  // followed by a blank, "" when none, or "NO".
  void (*epass)(const req_endpoint& source, const char* user, const char* groups, char* out, size_t size);
  // "G": the text after the letter as received.
  void (*groups)(const char* request, char* out, size_t size);

  // Rule base.  set_aside leaves an empty rule base in force and returns
  // the old one; load reads gateway.cf into the rule base in force (a file
  // that is missing or not a regular file is an empty rule base, "403 Can't
  // read config file %s") and returns 0, or -1 when the file had errors;
  // restore releases the rule base in force and puts the old one back;
  // release frees a rule base set aside.
  void* (*set_aside)();
  int (*load)(int startup);
  void (*restore)(void* old);
  void (*release)(void* old);
  // Writes the rule base in force in the form of sarnex.dat.
  void (*dump)(FILE* out);
  // The 60-second re-check of a connection whose time restriction no
  // longer holds.
  void (*recheck)(sarnex_conn* conn);
};

// The table in force: the one set last, else sarnex_policy_rules().
const sarnex_policy& sarnex_policy_get();
// Null goes back to sarnex_policy_rules().
void sarnex_policy_set(const sarnex_policy* policy);

// The access decisions (sarnex/decide.h) over the rule file grammar and the
// rule base (sarnex/grammar/gwrules.h, sarnex/rulebase.h).
const sarnex_policy* sarnex_policy_rules();
