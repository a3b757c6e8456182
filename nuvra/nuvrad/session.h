// nuvrad's session table: one session per login dialogue, found by one
// index (id word 1 modulo the table size) and one comparison of the random
// id word 0.  Ids rotate on every request that finds the session; the
// previous id and the last reply are kept so that a retransmitted request
// gets the same reply again without a second step.
//
// The table and its counts are process-wide and used by the daemon's one
// thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <string>

struct auth_session;

struct oob_session {
  auth_session* context = nullptr;  // live dialogue, or null
  uint32_t id[2] = {0, 0};          // random word, slot plus a multiple of the table size
  time_t last_activity = 0;
  uint32_t previous_id[2] = {0, 0};
  std::string cached_reply;  // the last reply sent; empty after a rotation
  std::string result_text;   // groups after a successful dialogue, else empty
  std::string user;          // the user that dialogue authenticated, else empty
  // The web client whose "N" started the live dialogue, when the front end
  // named it (an IPv4 address is held in its IPv6-mapped form), and the
  // order in which dialogues started.
  bool has_client = false;
  in6_addr client{};
  uint64_t started = 0;
};

// Live dialogues one client address may hold: an "N" that names an address
// holding them all ends that address's oldest dialogue first.
constexpr int SESSION_PER_CLIENT = 8;

// Idle time after which the periodic sweep ends a session, in seconds.
constexpr int SESSION_IDLE_LIMIT = 120;

// Makes an empty table of max_sessions slots (below 1 counts as 1) and
// sets the limit of live dialogues.  0, or -1 with errno when the table
// cannot be had.  A table made before is freed first.
int session_table_init(int32_t max_sessions, int32_t max_auth);
// Frees every session and the table.
void session_table_free();

uint32_t session_table_size();
// Sessions whose dialogue is live.
int session_active_count();
// Whether another dialogue may start ("nuvrad.max_auth" not reached).
bool session_may_start();
// Counts a dialogue that has just started on the session's context; with a
// client, the session is marked as that client's newest dialogue.
void session_count_started(oob_session* s, const in6_addr* client);
// The live dialogues of the client address: their number, and in *oldest
// (when not null) the one that started first.
int session_client_dialogues(const in6_addr& client, oob_session** oldest);
// The client address that holds the most live dialogues (of those started
// by an "N" that named one): their number, the address in *client and the
// one that started first in *oldest.  Between addresses that hold as many,
// the one whose first dialogue started earliest.  0 when no live dialogue
// names an address.
int session_busiest_client(in6_addr* client, oob_session** oldest);

// A new session in the first empty slot after the last one allocated,
// going round the table: id (0, slot), last activity now.  Null when every
// slot is taken.
oob_session* session_alloc();
// session_alloc; when the table is full, sweeps of sessions idle over 80,
// then 53, then 35 seconds, trying again after each sweep that freed one.
oob_session* session_new();
// The session whose current id, or previous id, is (word0, word1).  A
// session's first id (0, slot) is nobody's secret and is never taken as a
// previous id.
oob_session* session_find(uint32_t word0, uint32_t word1);
oob_session* session_find_previous(uint32_t word0, uint32_t word1);
// The current id becomes the previous one; word 0 is a new random word,
// word 1 moves on by the table size.  The cached reply goes.
void session_rotate_id(oob_session* s);
// Ends the dialogue when one is live (the active count goes down).
void session_end_context(oob_session* s);
// Frees the session (its live dialogue ended first).
void session_free(oob_session* s);
// Clears the session's slot when it still holds it, then frees it.
void session_close(oob_session* s);
// Frees every session idle longer than the seconds, naming in a 238 notice
// the user of each live dialogue that knew one.  The number freed.
int session_expire(int idle_seconds);
