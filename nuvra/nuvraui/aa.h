// Associative array: a small hash table from text keys to text values, with
// optional case-insensitive keys and, per insert, the choice between copying
// a key or value and keeping the caller's text.  The template engine keeps
// its tags and parameters in one such table.
#pragma once

#include <cstdint>

// Creation flags.
constexpr int AA_CASELESS = 1;  // keys compared without regard to case

// Insert flags: one key specifier, one value specifier, optionally no
// replacing.
constexpr int AA_KEY_COPY = 1;
constexpr int AA_VAL_COPY = 2;
constexpr int AA_KEY_KEEP = 4;  // the caller's key text, which must outlive the entry
constexpr int AA_VAL_KEEP = 8;  // likewise for the value
constexpr int AA_NO_REPLACE = 16;

// Bucket counts: a power of two between these.
constexpr long AA_MIN_BUCKETS = 64;
constexpr long AA_MAX_BUCKETS = 65536;

struct aa_entry {
  aa_entry* next;
  char* key;
  char* value;
  uint16_t Hash;
  uint8_t flags;  // bit 0: the entry owns its key, bit 1: its value
};

struct aa_table {
  aa_entry** buckets;
  long ListSize;
  long iter_bucket;      // iteration position: bucket of the current entry
  aa_entry* iter_entry;  // null: no iteration in progress
  int flags;
  long count;
  long shrink_limit;  // 0: never shrinks
  long grow_limit;    // 0: never grows
};

// A table of 64 empty buckets, or null when out of memory.
aa_table* aaCreate(int flags);

// 0 for a new entry, 1 for a key already present (its value replaced unless
// AA_NO_REPLACE), -1 on error: no key or value specifier (said on standard
// error), no key, or out of memory.  A failed value copy removes the entry,
// also one that existed before.
int aaPut(aa_table* table, const char* key, const char* value, int flags);

// The value, or null when the key is absent.
const char* aaGet(const aa_table* table, const char* key);

// 0, or -1 when the key is absent.
int aaDelete(aa_table* table, const char* key);

// Releases every entry with the texts it owns, and the table.
void aaDestroy(aa_table* table);

// Iteration: aaFirst starts at the entry of key (null: at the first entry)
// and returns that key, or null when there is nothing to visit; each aaNext
// returns the current entry's key (its value through value_out, when not
// null) and moves on, null at the end.  While an iteration runs the table
// neither grows nor shrinks.
const char* aaFirst(aa_table* table, const char* key);
const char* aaNext(aa_table* table, const char** value_out);

// The 16-bit hash of a key (as given; a caseless table hashes the key in
// upper case).
uint16_t aaHash(const char* text);
