// Rule cache.
//
// A hit hands the caller its own copy of the limits, made under the lock,
// so that a reset or a replacement while the call goes on never pulls the
// words from under it.
#include "policy/rule_cache.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/conf/clock.h"
#include "runtime/conf/log.h"
#include "runtime/conf/proc.h"
#include "runtime/stats/stats.h"

namespace {

// An end is encrypted when bits 1 and 2 of its flags word are both set.
bool encrypted(uint32_t flags) { return (flags & 0x6) == 0x6; }

// The tunnel as sarnex sees it in the verify line: encrypted or not, the
// tunnel id without its top bit, the tunnel's far address.  A call through
// another tunnel from the same address may be under another rule.
bool same_tunnel(const uint32_t a[4], const uint32_t b[4]) {
  return encrypted(a[3]) == encrypted(b[3]) && (a[1] & 0x7fffffffu) == (b[1] & 0x7fffffffu) && a[2] == b[2];
}

bool same_call(const rule_cache_key& a, const rule_cache_key& b) {
  return a.source_address == b.source_address && a.destination_address == b.destination_address &&
         a.source_interface == b.source_interface && a.destination_interface == b.destination_interface &&
         same_tunnel(a.source_tunnel, b.source_tunnel) &&
         same_tunnel(a.destination_tunnel, b.destination_tunnel) && a.protocol == b.protocol &&
         a.port == b.port;
}

// A cleared entry names no slot, so that no key (not even an all-zero one)
// can match it.
void clear_entries(tr_rule_cache* cache) {
  for (uint32_t i = 0; i < cache->entry_count; ++i) {
    cache->entries[i] = rule_cache_entry{};
    cache->entries[i].slot = -1;
  }
}

int32_t word_count(rule_limits v) {
  int32_t n = 0;
  while (v[n]) ++n;
  return n;
}

// A compact copy of the vector: the pointers, then the words.
rule_limits pack_vector(rule_limits v, int32_t* count, size_t* bytes) {
  const int32_t n = word_count(v);
  size_t total = (static_cast<size_t>(n) + 1) * sizeof(char*);
  for (int32_t i = 0; i < n; ++i) total += strlen(v[i]) + 1;
  char* block = static_cast<char*>(malloc(total));
  if (!block) return nullptr;
  rule_limits out = reinterpret_cast<rule_limits>(block);
  char* text = block + (static_cast<size_t>(n) + 1) * sizeof(char*);
  for (int32_t i = 0; i < n; ++i) {
    const size_t len = strlen(v[i]) + 1;
    memcpy(text, v[i], len);
    out[i] = text;
    text += len;
  }
  out[n] = nullptr;
  *count = n;
  *bytes = total;
  return out;
}

// Room for the copy of a typical limits vector, allocated before the lock is
// taken so that hits of several workers do not wait for each other's
// allocations.  Larger vectors get their block under the lock.
constexpr size_t kHitBlock = 512;

// The slot's vector copied into the block (or a new one when the block is
// null or too small), its pointers moved into the copy.
rule_limits copy_slot(const rule_limit_slot& slot, char* block) {
  if (!block || slot.byte_size > kHitBlock) block = static_cast<char*>(malloc(slot.byte_size));
  if (!block) return nullptr;
  memcpy(block, slot.vector, slot.byte_size);
  rule_limits out = reinterpret_cast<rule_limits>(block);
  const char* base = reinterpret_cast<const char*>(slot.vector);
  for (int32_t i = 0; i < slot.word_count; ++i) out[i] = block + (slot.vector[i] - base);
  return out;
}

bool same_words(const rule_limit_slot& slot, rule_limits v, int32_t count) {
  if (slot.word_count != count) return false;
  for (int32_t i = 0; i < count; ++i)
    if (strcmp(slot.vector[i], v[i]) != 0) return false;
  return true;
}

// A lock that cannot be given back would stop every authorization worker:
// better to end the process and be restarted.
enum class lock_kind { read, write };

void unlock_or_exit(tr_rule_cache* cache, lock_kind kind, const char* caller) {
  if (rmutex_unlock(&cache->lock) == 0) return;
  if (kind == lock_kind::read)
    log_message("401 Internal error: Could not unlock rule cache read lock. Caller was %s", caller);
  else
    log_message("401 Internal error: Could not unlock rule cache write lock. Caller was %s", caller);
  proc_exit(1);
}

[[noreturn]] void init_failed(const char* message) {
  log_message("%s", message);
  proc_exit(1);
}

const char* dotted(uint32_t address, char* buf, size_t size) {
  in_addr a{address};
  return inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(size)) ? buf : "?";
}

// No answer that must be asked again each time goes into the cache: one
// that says so, and one that starts an authentication.
bool cacheable(rule_limits limits) {
  for (rule_limits w = limits; *w; ++w)
    if (strcmp(*w, ".nocache") == 0 || strncmp(*w, "auth=", 5) == 0) return false;
  return true;
}

}  // namespace

void rule_cache_call_fields(const tr_conn_info* record, rule_call_fields* out) {
  *out = rule_call_fields{};
  out->source_address = record->source.address.sin_addr.s_addr;
  out->destination_address = record->destination.address.sin_addr.s_addr;
  out->source_interface = record->source.interface_address;
  out->destination_interface = record->destination.interface_address;
  static_assert(sizeof out->source_tunnel == sizeof record->source.tunnel);
  memcpy(out->source_tunnel, &record->source.tunnel, sizeof out->source_tunnel);
  memcpy(out->destination_tunnel, &record->destination.tunnel, sizeof out->destination_tunnel);
  out->source_host = record->source.host_name;
  out->destination_host = record->destination.host_name;
}

int tr_RCacheInit(tr_rule_cache* cache, int source_bits, int destination_bits, int slot_count, int spare,
                  int lifetime) {
  (void)spare;
  memset(cache, 0, sizeof *cache);
  if (rmutex_init(&cache->lock, 1) != 0)
    init_failed("610 Internal error: Could not initialize rule cache locks.");
  if (source_bits < 0 || destination_bits < 0 || source_bits + destination_bits > 24 || slot_count <= 0)
    init_failed("610 Internal error: Could not allocate cache memory");
  cache->source_bits = source_bits;
  cache->source_mask = (1u << source_bits) - 1;
  cache->destination_mask = (1u << destination_bits) - 1;
  cache->entry_count = 1u << (source_bits + destination_bits);
  cache->entries = static_cast<rule_cache_entry*>(calloc(cache->entry_count, sizeof(rule_cache_entry)));
  cache->slots = static_cast<rule_limit_slot*>(calloc(slot_count, sizeof(rule_limit_slot)));
  if (!cache->entries || !cache->slots) init_failed("610 Internal error: Could not allocate cache memory");
  cache->slot_count = slot_count;
  cache->lifetime = lifetime;
  clear_entries(cache);
  return 0;
}

void tr_RCacheDestroy(tr_rule_cache* cache) {
  if (cache->slots)
    for (int i = 0; i < cache->slot_count; ++i) free(cache->slots[i].vector);
  free(cache->slots);
  free(cache->entries);
  rmutex_destroy(&cache->lock);
  memset(cache, 0, sizeof *cache);
}

void rule_cache_make_key(rule_cache_key* key, const rule_call_fields* fields, const char* protocol_id) {
  memset(key, 0, sizeof *key);
  key->source_address = fields->source_address;
  key->destination_address = fields->destination_address;
  key->source_interface = fields->source_interface;
  key->destination_interface = fields->destination_interface;
  memcpy(key->source_tunnel, fields->source_tunnel, sizeof key->source_tunnel);
  memcpy(key->destination_tunnel, fields->destination_tunnel, sizeof key->destination_tunnel);
  if (!protocol_id || !isdigit(static_cast<unsigned char>(protocol_id[0]))) return;
  char* end = nullptr;
  key->port = htons(static_cast<uint16_t>(strtoul(protocol_id, &end, 10)));
  const char* slash = strchr(protocol_id, '/');
  key->protocol = 6;
  if (!slash) return;
  const char* name = slash + 1;
  if (strcmp(name, "udp") == 0)
    key->protocol = 17;
  else if (strcmp(name, "ip") == 0)
    key->protocol = 0;
  else if (strcmp(name, "icmp") == 0)
    key->protocol = 1;
}

uint32_t rule_cache_index(const tr_rule_cache* cache, const rule_cache_key* key) {
  return (ntohl(key->source_address) & cache->source_mask) |
         ((ntohl(key->destination_address) & cache->destination_mask) << cache->source_bits);
}

int tr_RCacheHit(tr_rule_cache* cache, const rule_cache_key* key, rule_limits* limits, tr_rule_flags* flags) {
  // Entries expire at whole seconds: the clock's cheapest reading of them,
  // taken before the lock that every worker waits on, as is the room for
  // the copy.  Only the copy itself is made under the lock.
  const time_t now = clock_seconds();
  char* block = static_cast<char*>(malloc(kHitBlock));
  if (rmutex_lock(&cache->lock) != 0) {
    free(block);
    return 0;
  }
  ++cache->accesses;
  rule_cache_entry& e = cache->entries[rule_cache_index(cache, key)];
  rule_limits copy = nullptr;
  if (same_call(e.key, *key) && e.slot >= 0 && e.slot < cache->slot_count && cache->slots[e.slot].vector &&
      !e.invalid) {
    if (e.expiry < now) {
      e.invalid = 1;
    } else {
      const rule_limit_slot& slot = cache->slots[e.slot];
      copy = copy_slot(slot, block);
      if (reinterpret_cast<char*>(copy) == block) block = nullptr;
      if (!copy) {
        log_message("301 Internal warning: Could not allocate memory for rule limits on cache hit.");
      } else {
        ++cache->hits;
        if (flags) *flags = tr_rule_flags{slot.rule_id, slot.rule_flags};
      }
    }
  }
  unlock_or_exit(cache, lock_kind::read, "!tr_RCacheHit");
  if (block) free(block);
  if (!copy) return 0;
  if (*limits) free(*limits);
  *limits = copy;
  return 1;
}

bool tr_RCacheUpdate(tr_rule_cache* cache, const rule_cache_key* key, rule_limits limits) {
  if (!limits) return false;
  tr_rule_flags rf{0, 0};
  tr_limits_flags(limits, &rf.rule_id, &rf.flags);
  const int32_t count = word_count(limits);
  const time_t now = clock_seconds();

  if (rmutex_lock(&cache->lock) != 0) return false;
  int found = -1;
  for (int i = 0; i < cache->slot_count; ++i) {
    rule_limit_slot& slot = cache->slots[i];
    if (!slot.vector) {
      slot.vector = pack_vector(limits, &slot.word_count, &slot.byte_size);
      if (!slot.vector) {
        log_message("301 Internal warning: Could not allocate memory for rule limits.");
        break;
      }
      slot.rule_id = rf.rule_id;
      slot.rule_flags = rf.flags;
      found = i;
      break;
    }
    if (same_words(slot, limits, count)) {
      found = i;
      break;
    }
  }
  if (found < 0 && cache->slots[cache->slot_count - 1].vector) cache->full = 1;
  if (found >= 0) {
    ++cache->updates;
    rule_cache_entry& e = cache->entries[rule_cache_index(cache, key)];
    e.key = *key;
    e.slot = found;
    e.expiry = now + cache->lifetime;
    e.invalid = 0;
  }
  unlock_or_exit(cache, lock_kind::write, "!tr_RCacheUpdate");
  return found >= 0;
}

int tr_RCacheReset(tr_rule_cache* cache, int free_limits) {
  if (rmutex_lock(&cache->lock) != 0) {
    log_message("401 Internal error: Could not write lock rule cache. Rule caching will be disabled.");
    return 0;
  }
  clear_entries(cache);
  if (free_limits && cache->full) {
    for (int i = 0; i < cache->slot_count; ++i) {
      free(cache->slots[i].vector);
      cache->slots[i] = rule_limit_slot{};
    }
    cache->full = 0;
  }
  unlock_or_exit(cache, lock_kind::write, "!tr_RCacheReset");
  return 1;
}

int tr_RCacheGetStats(tr_rule_cache* cache, tr_rule_cache_stats* out) {
  if (rmutex_lock(&cache->lock) != 0) return -1;
  *out = tr_rule_cache_stats{cache->hits, cache->updates, cache->accesses};
  unlock_or_exit(cache, lock_kind::read, "!tr_RCacheGetStats");
  return 0;
}

int tr_RCacheReport(tr_rule_cache* cache, int socket, const char* name) {
  char line[160];
  tr_rule_cache_stats s;
  if (tr_RCacheGetStats(cache, &s) != 0)
    snprintf(line, sizeof line, "Error obtaining rule cache statistics.");
  else
    snprintf(line, sizeof line, "%s Rule Cache accesses: %u, Hits: %u Updates: %u\n", name ? name : "",
             s.accesses, s.hits, s.updates);
  const size_t n = strlen(line);
  return write(socket, line, n) == static_cast<ssize_t>(n) ? 0 : -1;
}

int tr_verify_cached(tr_rule_cache* cache, rule_limits* limits, const char* protocol_id,
                     rule_cache_call* call, auth_session** session, int caching, int log_hits) {
  rule_call_fields f;
  rule_cache_call_fields(call->record, &f);
  rule_cache_key key;
  rule_cache_make_key(&key, &f, protocol_id);

  tr_rule_flags rf{};
  if (tr_RCacheHit(cache, &key, limits, &rf)) {
    call->rule_id = rf.rule_id;
    call->rule_flags = rf.flags;
    tr_set_rule_flags(call->record, call->stats, rf.rule_id, rf.flags);
    tr_fill_stats(call->stats, protocol_id, call->record, call->connection_id);
    call->cache_hit = 1;
    if (log_hits && call->stats && (stats_flags(call->stats) & STATS_F_LOG_DECISIONS)) {
      char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
      log_message("105 %s[%u]: connection for %s to %s", protocol_id, call->connection_id,
                  f.source_host ? f.source_host : dotted(f.source_address, src, sizeof src),
                  f.destination_host ? f.destination_host : dotted(f.destination_address, dst, sizeof dst));
    }
    return 0;
  }

  call->rule_id = 0;
  call->rule_flags = 0;
  call->cache_hit = 0;
  const int result = tr_verify(limits, protocol_id, call->record, call->connection_id, session, call->stats);
  if (result == 0 && caching && *limits && cacheable(*limits)) {
    tr_RCacheUpdate(cache, &key, *limits);
    tr_limits_flags(*limits, &call->rule_id, &call->rule_flags);
  }
  return result;
}
