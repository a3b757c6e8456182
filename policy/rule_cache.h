// Rule cache: positive "V" answers of sarnex kept per call key, so that
// conversations between the same hosts need one exchange with sarnex per
// cache lifetime.  A direct-mapped table (one entry per index, the index
// taken from the low address bits of both ends) whose entries share a small
// table of distinct limits vectors.
//
// Stores, resets and statistics run under one lock.  A hit, which every new
// conversation of every worker asks for, reads without it: each change is
// made between two steps of a sequence word (odd while a change is under
// way), and a lookup that saw the word change under it reads again (after a
// few tries under the lock), so that it always sees a whole entry and a
// whole vector.  Everything a lookup reads without the lock is read and
// written with atomic accesses, and the room of a limit slot is never freed
// while the cache lives: a slot keeps its room across resets, and room that
// a longer vector outgrew (each new room at least twice the old) is kept
// aside until the cache is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "policy/conninfo.h"
#include "policy/verify.h"
#include "runtime/thread/thread.h"

// The fields of a call record that key the cache and name the call in its
// log line.  Addresses in network order; tunnel words as the endpoints
// carry them (kind and index, tunnel id, tunnel address, flags).
struct rule_call_fields {
  uint32_t source_address;
  uint32_t destination_address;
  uint32_t source_interface;
  uint32_t destination_interface;
  uint32_t source_tunnel[4];
  uint32_t destination_tunnel[4];
  const char* source_host;  // null when not known
  const char* destination_host;
};

// The fields of a call record (the host names point into the record).
void rule_cache_call_fields(const tr_conn_info* record, rule_call_fields* out);

// The call's key: everything of the call that goes into its verify line but
// the host names (which follow from the addresses) and the connection id.
struct rule_cache_key {
  uint32_t source_address;  // network order
  uint32_t destination_address;
  uint32_t source_interface;
  uint32_t destination_interface;
  uint32_t source_tunnel[4];  // kind and index, tunnel id, tunnel address, flags
  uint32_t destination_tunnel[4];
  uint8_t protocol;  // 6, 17, 1 or 0
  uint16_t port;     // network order
};

struct rule_cache_entry {
  rule_cache_key key;
  int32_t slot;   // limit slot index
  time_t expiry;  // seconds
  int32_t invalid;
};

// One distinct limits vector, shared by every entry whose answer had the
// same words.  The vector is one block: pointers, then the words, in the
// slot's room.
struct rule_limit_slot {
  rule_limits vector;  // in the room; null while the slot is free
  int32_t word_count;
  size_t byte_size;
  int32_t rule_id;
  uint32_t rule_flags;
  char* room;  // owned, kept while the slot is free; null until first used
};

// Lookups of one group of threads, counted apart from the others' so that
// workers on different processors do not write the same memory.
struct alignas(64) rule_cache_counts {
  uint64_t hits, misses;
};

struct tr_rule_cache {
  rmutex lock;        // held by every change
  uint32_t sequence;  // odd while a change is under way
  int source_bits;
  uint32_t source_mask;
  uint32_t destination_mask;
  uint32_t entry_count;
  rule_cache_entry* entries;
  int slot_count;
  rule_limit_slot* slots;
  int32_t lifetime;  // seconds an entry stays valid
  int full;          // an answer found no free limit slot
  uint32_t updates;
  rule_cache_counts* counts;  // the lookups, by group of threads
  char* outgrown;             // rooms that longer vectors outgrew, freed with the cache
};

// Rule id and rule flags of a cached answer.
struct tr_rule_flags {
  int32_t rule_id;
  uint32_t flags;
};

struct tr_rule_cache_stats {
  uint32_t hits, updates, accesses;
};

// What the datagram engine hands to the cached rule check for one call.
struct rule_cache_call {
  tr_conn_info* record;
  int cache_hit;  // set when the answer came from the cache
  STATS_INFO* stats;
  uint32_t connection_id;
  int32_t rule_id;  // of the answer, when it came from or went into the cache
  uint32_t rule_flags;
};

// 2^(source bits + destination bits) entries (together at most 24 bits) and
// the given number of limit slots; entries live for lifetime seconds.  The
// spare word has no effect.  0; ends the process when the cache cannot be
// made.
int tr_RCacheInit(tr_rule_cache* cache, int source_bits, int destination_bits, int slot_count, int spare,
                  int lifetime);

// Forgets every entry; with free_limits, also empties the limit slots when
// they had filled up.  1, or 0 when the cache could not be locked.
int tr_RCacheReset(tr_rule_cache* cache, int free_limits);

// 1 on a hit: the limits variable (whose old vector is freed) gets a fresh
// copy of the entry's vector, and flags (when not null) its rule id and
// flags.  0 on a miss; the variable is left alone.
int tr_RCacheHit(tr_rule_cache* cache, const rule_cache_key* key, rule_limits* limits, tr_rule_flags* flags);

// Stores the answer's vector for the key, replacing the entry at its index.
// False when nothing was stored (no free limit slot, no memory, no lock).
bool tr_RCacheUpdate(tr_rule_cache* cache, const rule_cache_key* key, rule_limits limits);

// 0, or -1 when the cache could not be locked.
int tr_RCacheGetStats(tr_rule_cache* cache, tr_rule_cache_stats* out);

// Writes the counters as one line on the socket, each line beginning with
// the name.  0, or -1 when the write failed.
int tr_RCacheReport(tr_rule_cache* cache, int socket, const char* name);

// Frees the tables and the lock; the record can then be made again.
void tr_RCacheDestroy(tr_rule_cache* cache);

// The key of a call.  A protocol id that begins with a digit gives the port
// and the protocol after its "/" ("tcp" 6, "udp" 17, "ip" 0, "icmp" 1,
// anything else 6); any other protocol id gives protocol 0 and port 0.
void rule_cache_make_key(rule_cache_key* key, const rule_call_fields* fields, const char* protocol_id);

// The entry index of a key.
uint32_t rule_cache_index(const tr_rule_cache* cache, const rule_cache_key* key);

// The rule check with the cache in front: a hit gives 0 and the cached
// limits, with the rule's flags and id given to the record and the
// statistics record as tr_verify gives them; a miss runs tr_verify and, when
// caching and the answer allows the call and carries neither ".nocache" nor
// an "auth=" word, stores its limits.  log_hits logs the "105" connection
// line for a hit whose statistics record logs decisions.
int tr_verify_cached(tr_rule_cache* cache, rule_limits* limits, const char* protocol_id,
                     rule_cache_call* call, auth_session** session, int caching, int log_hits);
