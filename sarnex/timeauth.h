// Time restrictions of rules: whether a moment lies inside a restriction
// text.  Each distinct text is parsed once and kept in a process-wide cache
// keyed by the exact text; the cache outlives reloads of the rule base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// 1 inside, 0 outside, -1 when the text is malformed (after its warning).
// A moment of 0 means the current time from the clock table.
int time_authorize(const char* text, time_t moment);

// time_authorize at the current time; the form every caller uses.
int time_authorize_now(const char* text);

// Cache shape: a text belongs to the bucket of its length in bytes modulo
// TIME_CACHE_BUCKETS; a bucket keeps its newest TIME_CACHE_CHAIN entries.
constexpr size_t TIME_CACHE_BUCKETS = 32;
constexpr size_t TIME_CACHE_CHAIN = 11;

// Counters for diagnostics and tests.
struct time_cache_stats {
  uint64_t parses;       // texts parsed (successfully or not)
  uint64_t evaluations;  // expressions evaluated
  uint64_t reuses;       // answers taken from the same second's result
  uint64_t evictions;    // oldest entries dropped from a full chain
};
time_cache_stats time_cache_stats_get();

// Whether the cache holds the parsed form of exactly this text.
bool time_cache_holds(const char* text);

// Drops every entry and zeroes the counters.  The daemon never does; tests
// and fuzzers start clean with it.
void time_cache_clear();
