/*
 * Chained hash table in which lookup, insert and delete all hash the key, mask the hash to a
 * bucket and work on the pointer that leads to the entry. Inserts may double the bucket array and
 * deletes may halve it, so pointers into the array don't outlast either call. The table holds a
 * single iteration position; removal steps it past the entry being freed, and resizing waits until
 * it is null, because it includes a bucket number that a new size would make wrong.
 */
#include "nuvra/nuvraui/aa.h"

#include <strings.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kOwnsKey = 1;
constexpr uint8_t kOwnsValue = 2;

// CRC-16-CCITT (polynomial 0x1021), most significant bit first.  The hash
// feeds it the other way round (shifting right); that mix is the hash the
// tables have always used, not a catalogue CRC.
constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    // Only bit 15 decides the next step, so bits shifted above it do no harm and the cast drops
    // them: 1 starts as 0x0100, reaches 0x8000 after seven shifts and ends as 0x1021.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    t[i] = static_cast<uint16_t>(crc);
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = make_table();
static_assert(kCrcTable[1] == 0x1021 && kCrcTable[255] == 0x1EF0);

uint16_t hash_of(const char* text, bool caseless) {
  unsigned h = 0xFFFF;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // Folding to upper case gives keys that differ only in case the same hash; find_slot compares
    // hashes first and would otherwise miss them.
    const unsigned c = caseless ? static_cast<unsigned>(toupper(*p)) : *p;
    h = (h >> 8) ^ kCrcTable[(c ^ h) & 0xFF];
  }
  return static_cast<uint16_t>(h);
}

bool caseless(const aa_table* t) { return (t->flags & AA_CASELESS) != 0; }

bool same_key(const aa_table* t, const char* a, const char* b) {
  return caseless(t) ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

// Doubling and halving thresholds lie apart so that a table doesn't flip between sizes: 64 buckets
// grow at 128 entries, and the resulting 128 buckets shrink only once 64 entries are left.
void set_limits(aa_table* t) {
  t->shrink_limit = t->ListSize <= AA_MIN_BUCKETS ? 0 : t->ListSize / 2;
  t->grow_limit = t->ListSize >= AA_MAX_BUCKETS ? 0 : 2 * t->ListSize;
}

// The slot that points at the entry of key (a bucket head or a next field),
// or null when the key is absent.
aa_entry** find_slot(const aa_table* t, const char* key, uint16_t hash) {
  // The mask works as a modulo only because ListSize is a power of two.
  aa_entry** slot = &t->buckets[hash & (t->ListSize - 1)];
  for (; *slot; slot = &(*slot)->next)
    if ((*slot)->Hash == hash && same_key(t, (*slot)->key, key)) return slot;
  return nullptr;
}

void free_entry(aa_entry* e) {
  if (e->flags & kOwnsKey) free(e->key);
  if (e->flags & kOwnsValue) free(e->value);
  free(e);
}

// Moves the iteration to the entry after e (in its chain, else the head of
// the next non-empty bucket), or ends it.
void advance_from(aa_table* t, const aa_entry* e, long bucket) {
  if (e->next) {
    t->iter_entry = e->next;
    return;
  }
  for (long b = bucket + 1; b < t->ListSize; ++b)
    if (t->buckets[b]) {
      t->iter_bucket = b;
      t->iter_entry = t->buckets[b];
      return;
    }
  t->iter_entry = nullptr;
}

// Unlinks the entry in slot, frees it and counts it gone.
void remove_at(aa_table* t, aa_entry** slot) {
  aa_entry* e = *slot;
  // Must come before the unlinking and freeing, since the next position is read from e->next.
  if (t->iter_entry == e) advance_from(t, e, t->iter_bucket);
  *slot = e->next;
  free_entry(e);
  --t->count;
}

void grow(aa_table* t) {
  if (t->iter_entry || t->ListSize >= AA_MAX_BUCKETS) return;
  const long old = t->ListSize;
  auto* b = static_cast<aa_entry**>(calloc(size_t(2 * old), sizeof(aa_entry*)));
  // The old limits stay too, so the next new entry tries again.
  if (!b) return;  // the chains only grow longer
  for (long i = 0; i < old; ++i) {
    aa_entry** stay = &b[i];
    aa_entry** move = &b[i + old];
    for (aa_entry* e = t->buckets[i]; e;) {
      aa_entry* next = e->next;
      // The hash bit worth the old size picks the half: growing from 64, hash 69 sat in bucket 5
      // and moves to 69, while hash 5 stays. Both chains keep their order and need a null at the
      // end, as their last entry may still point into the other chain.
      aa_entry**& tail = (e->Hash & old) ? move : stay;
      *tail = e;
      tail = &e->next;
      e = next;
    }
    *stay = nullptr;
    *move = nullptr;
  }
  free(t->buckets);
  t->buckets = b;
  t->ListSize = 2 * old;
  set_limits(t);
}

void shrink(aa_table* t) {
  if (t->iter_entry || t->ListSize <= AA_MIN_BUCKETS) return;
  const long half = t->ListSize / 2;
  // With one mask bit fewer, bucket i + half falls onto bucket i, so its chain is appended there;
  // this has to happen before the upper half is given up.
  for (long i = 0; i < half; ++i) {
    aa_entry** tail = &t->buckets[i];
    while (*tail) tail = &(*tail)->next;
    *tail = t->buckets[i + half];
  }
  // A failed reallocation keeps the larger array, of which only the lower
  // half is used from now on.
  if (auto* b = static_cast<aa_entry**>(realloc(t->buckets, size_t(half) * sizeof(aa_entry*))))
    t->buckets = b;
  t->ListSize = half;
  set_limits(t);
}

// Stores value in the entry as the flags say; false when a copy fails.
bool store_value(aa_entry* e, const char* value, int flags) {
  if (e->flags & kOwnsValue) free(e->value);
  // Cleared before the copy is tried, so that after a failure free_entry finds no value to free.
  e->flags &= static_cast<uint8_t>(~kOwnsValue);
  e->value = nullptr;
  if (!(flags & AA_VAL_COPY)) {
    e->value = const_cast<char*>(value);
    return true;
  }
  // A null value is stored as null, which aaGet's result can't tell from an absent key.
  if (!value) return true;
  e->value = strdup(value);
  if (!e->value) return false;
  e->flags |= kOwnsValue;
  return true;
}

}  // namespace

uint16_t aaHash(const char* text) { return hash_of(text, false); }

aa_table* aaCreate(int flags) {
  auto* t = static_cast<aa_table*>(calloc(1, sizeof(aa_table)));
  if (!t) return nullptr;
  t->buckets = static_cast<aa_entry**>(calloc(AA_MIN_BUCKETS, sizeof(aa_entry*)));
  if (!t->buckets) {
    free(t);
    return nullptr;
  }
  t->ListSize = AA_MIN_BUCKETS;
  t->flags = flags;
  set_limits(t);
  return t;
}

int aaPut(aa_table* t, const char* key, const char* value, int flags) {
  if (!(flags & (AA_KEY_COPY | AA_KEY_KEEP))) {
    fprintf(stderr, "aaPut: No AA_KEY specifier, key = %s\n", key ? key : "(null)");
    return -1;
  }
  if (!(flags & (AA_VAL_COPY | AA_VAL_KEEP))) {
    fprintf(stderr, "aaPut: No AA_VAL specifier, key = %s\n", key ? key : "(null)");
    return -1;
  }
  if (!t || !key) return -1;

  const uint16_t hash = hash_of(key, caseless(t));
  // A key already present keeps its first text and spelling; the key specifier of this call has no
  // effect.
  if (aa_entry** slot = find_slot(t, key, hash)) {
    if (flags & AA_NO_REPLACE) return 1;
    if (!store_value(*slot, value, flags)) {
      // The old value is already gone by now, so the entry can't be left as it was.
      remove_at(t, slot);
      return -1;
    }
    return 1;
  }

  auto* e = static_cast<aa_entry*>(calloc(1, sizeof(aa_entry)));
  if (!e) return -1;
  if (flags & AA_KEY_COPY) {
    e->key = strdup(key);
    if (!e->key) {
      free(e);
      return -1;
    }
    e->flags = kOwnsKey;
  } else {
    e->key = const_cast<char*>(key);
  }
  e->Hash = hash;
  aa_entry** head = &t->buckets[hash & (t->ListSize - 1)];
  e->next = *head;
  *head = e;
  // Counted before the value is stored, because remove_at takes one off again if that fails; head
  // still points at the new entry then.
  ++t->count;
  if (!store_value(e, value, flags)) {
    remove_at(t, head);
    return -1;
  }
  if (t->grow_limit && t->count >= t->grow_limit) grow(t);
  return 0;
}

const char* aaGet(const aa_table* t, const char* key) {
  if (!t || !key) return nullptr;
  aa_entry** slot = find_slot(t, key, hash_of(key, caseless(t)));
  return slot ? (*slot)->value : nullptr;
}

int aaDelete(aa_table* t, const char* key) {
  if (!t || !key) return -1;
  aa_entry** slot = find_slot(t, key, hash_of(key, caseless(t)));
  if (!slot) return -1;
  remove_at(t, slot);
  // Shrinking skipped during an iteration is tried again only by a later successful delete.
  if (t->shrink_limit && t->count <= t->shrink_limit) shrink(t);
  return 0;
}

void aaDestroy(aa_table* t) {
  if (!t) return;
  for (long i = 0; i < t->ListSize; ++i)
    for (aa_entry* e = t->buckets[i]; e;) {
      aa_entry* next = e->next;
      free_entry(e);
      e = next;
    }
  free(t->buckets);
  free(t);
}

const char* aaFirst(aa_table* t, const char* key) {
  if (!t) return nullptr;
  // Drops any earlier iteration first, so an absent key leaves none in progress.
  t->iter_entry = nullptr;
  if (key) {
    const uint16_t hash = hash_of(key, caseless(t));
    aa_entry** slot = find_slot(t, key, hash);
    if (!slot) return nullptr;
    // Starting at a key visits only the rest of its chain and the buckets after it, not the whole
    // table.
    t->iter_bucket = hash & (t->ListSize - 1);
    t->iter_entry = *slot;
  } else {
    for (long b = 0; b < t->ListSize && !t->iter_entry; ++b) {
      t->iter_bucket = b;
      t->iter_entry = t->buckets[b];
    }
  }
  return t->iter_entry ? t->iter_entry->key : nullptr;
}

const char* aaNext(aa_table* t, const char** value_out) {
  if (!t || !t->iter_entry) return nullptr;
  const aa_entry* e = t->iter_entry;
  if (value_out) *value_out = e->value;
  // The position moves on before the key is returned, so the caller may delete that key and carry
  // on. An iteration abandoned halfway keeps holding off resizing.
  advance_from(t, e, t->iter_bucket);
  return e->key;
}
