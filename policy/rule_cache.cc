// Rule cache.
//
// A hit hands the caller its own copy of the limits, checked against the
// sequence word (or made under the lock), so that a reset or a replacement
// while the call goes on never pulls the words from under it.
#include "policy/rule_cache.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/conf/proc.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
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

// --- What a lookup may read while a change is under way: atomic accesses.
//
// A change writes with release order and a lookup reads with acquire
// order, so that a lookup that read anything of a change sees the sequence
// word of that change when it reads the word again (plain moves on this
// platform; no fences, which the thread sanitizer cannot follow).

template <class T>
T load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

template <class T>
void store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

void load_key(const rule_cache_key& from, rule_cache_key* to) {
  to->source_address = load(from.source_address);
  to->destination_address = load(from.destination_address);
  to->source_interface = load(from.source_interface);
  to->destination_interface = load(from.destination_interface);
  for (int i = 0; i < 4; ++i) {
    to->source_tunnel[i] = load(from.source_tunnel[i]);
    to->destination_tunnel[i] = load(from.destination_tunnel[i]);
  }
  to->protocol = load(from.protocol);
  to->port = load(from.port);
}

void store_entry(rule_cache_entry& e, const rule_cache_key& key, int32_t slot, time_t expiry,
                 int32_t invalid) {
  store(e.key.source_address, key.source_address);
  store(e.key.destination_address, key.destination_address);
  store(e.key.source_interface, key.source_interface);
  store(e.key.destination_interface, key.destination_interface);
  for (int i = 0; i < 4; ++i) {
    store(e.key.source_tunnel[i], key.source_tunnel[i]);
    store(e.key.destination_tunnel[i], key.destination_tunnel[i]);
  }
  store(e.key.protocol, key.protocol);
  store(e.key.port, key.port);
  store(e.slot, slot);
  store(e.expiry, expiry);
  store(e.invalid, invalid);
}

// A change: the sequence word is odd from before the first write until
// after the last.  Made under the lock only.
void change_begin(tr_rule_cache* cache) { store(cache->sequence, cache->sequence + 1); }

void change_end(tr_rule_cache* cache) {
  __atomic_store_n(&cache->sequence, cache->sequence + 1, __ATOMIC_RELEASE);
}

// A cleared entry names no slot, so that no key (not even an all-zero one)
// can match it; its old key may stay.
void clear_entries(tr_rule_cache* cache) {
  for (uint32_t i = 0; i < cache->entry_count; ++i) {
    rule_cache_entry& e = cache->entries[i];
    store(e.slot, -1);
    store(e.expiry, time_t{0});
    store(e.invalid, 0);
  }
}

int32_t word_count(rule_limits v) {
  int32_t n = 0;
  while (v[n]) ++n;
  return n;
}

// --- The rooms of the limit slots.
//
// A room is a header (its size, and the link of the outgrown list) and
// then the vector, in 8-byte words that are read and written atomically.

constexpr size_t kRoomHeader = 2 * sizeof(uint64_t);
constexpr size_t kSmallestRoom = 256;

uint64_t* room_words(char* room) { return reinterpret_cast<uint64_t*>(room + kRoomHeader); }

// The room's size, read from the vector that lies in it.
uint64_t room_size_of(const char* const* vector) {
  return load(reinterpret_cast<const uint64_t*>(vector)[-2]);
}

char* room_new(size_t size) {
  char* room = static_cast<char*>(malloc(kRoomHeader + size));
  if (!room) return nullptr;
  store(reinterpret_cast<uint64_t*>(room)[0], static_cast<uint64_t>(size));
  reinterpret_cast<uint64_t*>(room)[1] = 0;
  return room;
}

// The slot's vector, built in its room (a larger one when it does not fit;
// the old room is put aside, as a lookup may still be reading it).  False
// when no room could be had.
bool fill_slot(tr_rule_cache* cache, rule_limit_slot& slot, rule_limits v) {
  const int32_t n = word_count(v);
  const size_t pointers = (static_cast<size_t>(n) + 1) * sizeof(char*);
  size_t total = pointers;
  for (int32_t i = 0; i < n; ++i) total += strlen(v[i]) + 1;
  const size_t words = (total + 7) / 8;
  if (!slot.room || reinterpret_cast<uint64_t*>(slot.room)[0] < words * 8) {
    size_t size = kSmallestRoom;
    while (size < words * 8) size *= 2;
    char* room = room_new(size);
    if (!room) return false;
    if (slot.room) {
      reinterpret_cast<char**>(slot.room)[1] = cache->outgrown;
      cache->outgrown = slot.room;
    }
    slot.room = room;
  }
  // The image first, then word by word into the room.
  uint64_t* image = static_cast<uint64_t*>(calloc(words, sizeof(uint64_t)));
  if (!image) return false;
  char* base = reinterpret_cast<char*>(room_words(slot.room));
  char** out = reinterpret_cast<char**>(image);
  char* text = reinterpret_cast<char*>(image) + pointers;
  for (int32_t i = 0; i < n; ++i) {
    const size_t len = strlen(v[i]) + 1;
    memcpy(text, v[i], len);
    out[i] = base + (text - reinterpret_cast<char*>(image));
    text += len;
  }
  out[n] = nullptr;
  uint64_t* to = room_words(slot.room);
  for (size_t i = 0; i < words; ++i) store(to[i], image[i]);
  free(image);
  store(slot.word_count, n);
  store(slot.byte_size, total);
  store(slot.vector, reinterpret_cast<rule_limits>(base));
  return true;
}

void empty_slot(rule_limit_slot& slot) {
  store(slot.vector, static_cast<rule_limits>(nullptr));
  store(slot.word_count, 0);
  store(slot.byte_size, size_t{0});
  store(slot.rule_id, 0);
  store(slot.rule_flags, 0u);
}

// Room for the copy of a typical limits vector, allocated before the cache
// is read so that hits of several workers do not wait for each other's
// allocations.  Larger vectors are copied under the lock.
constexpr size_t kHitBlock = 512;

// Copies the vector's words (words * 8 bytes) into the block; then points
// the copy's pointers into the block.
void copy_words(char* block, const char* const* vector, size_t words) {
  const uint64_t* from = reinterpret_cast<const uint64_t*>(vector);
  uint64_t* to = reinterpret_cast<uint64_t*>(block);
  for (size_t i = 0; i < words; ++i) to[i] = load(from[i]);
}

rule_limits relocate(char* block, const char* const* vector, int32_t count) {
  rule_limits out = reinterpret_cast<rule_limits>(block);
  const uintptr_t base = reinterpret_cast<uintptr_t>(vector);
  for (int32_t i = 0; i < count; ++i) out[i] = block + (reinterpret_cast<uintptr_t>(out[i]) - base);
  return out;
}

// Where the calling thread counts its lookups.  Each of the first groups
// belongs to one live thread at a time, which alone writes it (so a count
// is a plain read and write, no locked instruction); a thread that finds
// none free counts in the last group, shared, with atomic additions.  A
// thread gives its group back when it ends.
constexpr unsigned kOwnGroups = 16;
constexpr unsigned kCountGroups = kOwnGroups + 1;
static_assert(kOwnGroups <= 64, "the groups taken are bits of one word");

std::atomic<uint64_t> groups_taken{0};

struct count_group_owner {
  unsigned group = kCountGroups;  // kCountGroups until chosen
  ~count_group_owner() {
    if (group < kOwnGroups) groups_taken.fetch_and(~(uint64_t{1} << group), std::memory_order_acq_rel);
  }
};

unsigned choose_group() {
  uint64_t taken = groups_taken.load(std::memory_order_relaxed);
  for (;;) {
    const unsigned free_group = static_cast<unsigned>(__builtin_ctzll(~taken));
    if (free_group >= kOwnGroups) return kOwnGroups;
    if (groups_taken.compare_exchange_weak(taken, taken | (uint64_t{1} << free_group),
                                           std::memory_order_acq_rel))
      return free_group;
  }
}

void count_lookup(tr_rule_cache* cache, bool hit) {
  thread_local count_group_owner owner;
  if (owner.group == kCountGroups) owner.group = choose_group();
  rule_cache_counts& c = cache->counts[owner.group];
  uint64_t& counter = hit ? c.hits : c.misses;
  if (owner.group < kOwnGroups)
    store(counter, load(counter) + 1);
  else
    __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED);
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
  cache->counts = new (std::nothrow) rule_cache_counts[kCountGroups]();
  if (!cache->counts) init_failed("610 Internal error: Could not allocate cache memory");
  cache->slot_count = slot_count;
  cache->lifetime = lifetime;
  clear_entries(cache);
  return 0;
}

void tr_RCacheDestroy(tr_rule_cache* cache) {
  if (cache->slots)
    for (int i = 0; i < cache->slot_count; ++i) free(cache->slots[i].room);
  while (char* room = cache->outgrown) {
    cache->outgrown = reinterpret_cast<char**>(room)[1];
    free(room);
  }
  delete[] cache->counts;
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

namespace {

// What a lookup found.
enum class found_kind {
  miss,
  hit,
  locked,  // only a lookup under the lock can tell: an expired entry, a long vector
};

// One lookup without the lock: valid only when the sequence word was even
// and unchanged from before the first read to after the last.  A hit
// leaves the vector's words in the block (of kHitBlock bytes) and the
// slot's rule id and flags in *flags.
found_kind lookup_unlocked(const tr_rule_cache* cache, const rule_cache_key& key, time_t now, char* block,
                           int32_t* count, const char* const** vector, tr_rule_flags* flags, bool* valid) {
  const uint32_t before = __atomic_load_n(&cache->sequence, __ATOMIC_ACQUIRE);
  found_kind kind = found_kind::miss;
  *valid = false;
  if (before & 1) return kind;
  const rule_cache_entry& e = cache->entries[rule_cache_index(cache, &key)];
  rule_cache_key held;
  load_key(e.key, &held);
  const int32_t slot_index = load(e.slot);
  if (same_call(held, key) && slot_index >= 0 && slot_index < cache->slot_count && !load(e.invalid)) {
    const rule_limit_slot& slot = cache->slots[slot_index];
    const char* const* v = load(slot.vector);
    if (v) {
      const size_t bytes = load(slot.byte_size);
      const size_t words = (bytes + 7) / 8;
      if (load(e.expiry) < now || words * 8 > kHitBlock || !block) {
        kind = found_kind::locked;
      } else if (words * 8 <= room_size_of(v)) {
        // (A longer size belongs to another vector than this room's: the
        // sequence word has moved on, and the lookup is read again.)
        copy_words(block, v, words);
        *count = load(slot.word_count);
        *vector = v;
        *flags = tr_rule_flags{load(slot.rule_id), load(slot.rule_flags)};
        kind = found_kind::hit;
      }
    }
  }
  *valid = __atomic_load_n(&cache->sequence, __ATOMIC_RELAXED) == before;
  return kind;
}

// Lookups without the lock before one is made under it.
constexpr int kUnlockedTries = 4;

}  // namespace

int tr_RCacheHit(tr_rule_cache* cache, const rule_cache_key* key, rule_limits* limits, tr_rule_flags* flags) {
  // Entries expire at whole seconds: the clock's cheapest reading of them,
  // taken before the cache is read, as is the room for the copy.
  const time_t now = clock_seconds();
  char* block = static_cast<char*>(malloc(kHitBlock));
  rule_limits copy = nullptr;
  tr_rule_flags found_flags{0, 0};
  bool locked = true;
  for (int i = 0; i < kUnlockedTries; ++i) {
    int32_t count = 0;
    const char* const* vector = nullptr;
    bool valid = false;
    const found_kind kind = lookup_unlocked(cache, *key, now, block, &count, &vector, &found_flags, &valid);
    if (!valid) continue;
    if (kind == found_kind::locked) break;
    locked = false;
    if (kind == found_kind::hit) {
      copy = relocate(block, vector, count);
      block = nullptr;
    }
    count_lookup(cache, copy != nullptr);
    break;
  }
  if (locked) {
    if (rmutex_lock(&cache->lock) != 0) {
      free(block);
      return 0;
    }
    rule_cache_entry& e = cache->entries[rule_cache_index(cache, key)];
    if (same_call(e.key, *key) && e.slot >= 0 && e.slot < cache->slot_count && cache->slots[e.slot].vector &&
        !e.invalid) {
      if (e.expiry < now) {
        change_begin(cache);
        store(e.invalid, 1);
        change_end(cache);
      } else {
        const rule_limit_slot& slot = cache->slots[e.slot];
        const size_t words = (slot.byte_size + 7) / 8;
        char* room = block && words * 8 <= kHitBlock ? block : static_cast<char*>(malloc(words * 8));
        if (!room) {
          log_message("301 Internal warning: Could not allocate memory for rule limits on cache hit.");
        } else {
          if (room == block) block = nullptr;
          copy_words(room, slot.vector, words);
          copy = relocate(room, slot.vector, slot.word_count);
          found_flags = tr_rule_flags{slot.rule_id, slot.rule_flags};
        }
      }
    }
    count_lookup(cache, copy != nullptr);
    unlock_or_exit(cache, lock_kind::read, "!tr_RCacheHit");
  }
  if (block) free(block);
  if (!copy) return 0;
  if (flags) *flags = found_flags;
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
  change_begin(cache);
  int found = -1;
  for (int i = 0; i < cache->slot_count; ++i) {
    rule_limit_slot& slot = cache->slots[i];
    if (!slot.vector) {
      if (!fill_slot(cache, slot, limits)) {
        log_message("301 Internal warning: Could not allocate memory for rule limits.");
        break;
      }
      store(slot.rule_id, rf.rule_id);
      store(slot.rule_flags, rf.flags);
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
    store_entry(cache->entries[rule_cache_index(cache, key)], *key, found, now + cache->lifetime, 0);
  }
  change_end(cache);
  unlock_or_exit(cache, lock_kind::write, "!tr_RCacheUpdate");
  return found >= 0;
}

int tr_RCacheReset(tr_rule_cache* cache, int free_limits) {
  if (rmutex_lock(&cache->lock) != 0) {
    log_message("401 Internal error: Could not write lock rule cache. Rule caching will be disabled.");
    return 0;
  }
  change_begin(cache);
  clear_entries(cache);
  if (free_limits && cache->full) {
    // The rooms stay with their slots for the next vectors.
    for (int i = 0; i < cache->slot_count; ++i) empty_slot(cache->slots[i]);
    cache->full = 0;
  }
  change_end(cache);
  unlock_or_exit(cache, lock_kind::write, "!tr_RCacheReset");
  return 1;
}

int tr_RCacheGetStats(tr_rule_cache* cache, tr_rule_cache_stats* out) {
  if (rmutex_lock(&cache->lock) != 0) return -1;
  uint64_t hits = 0, misses = 0;
  for (unsigned i = 0; i < kCountGroups; ++i) {
    hits += load(cache->counts[i].hits);
    misses += load(cache->counts[i].misses);
  }
  // The counters wrap as 32-bit counters do.
  *out =
      tr_rule_cache_stats{static_cast<uint32_t>(hits), cache->updates, static_cast<uint32_t>(hits + misses)};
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
