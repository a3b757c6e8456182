#include "runtime/stats_shared.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/clock.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/proc.h"
#include "runtime/statsd.h"
#include "runtime/thread.h"

struct stats_area {
  uint8_t* base;  // header, then the blocks
  size_t length;
  uint32_t blocks;
  stats_side* sides;  // one per block
};

namespace {

// Areas are only ever added, in place order, and never unmapped: a reader
// that loads the count sees complete entries below it without a lock.
stats_area areas[STATS_MAX_AREAS];
std::atomic<int> area_count{0};
// Serialises block allocation, collection, area creation and id assignment.
rmutex areas_lock{};
int last_used = 0;
bool creation_failed = false;
int file_counter = 0;
std::atomic<int> statsd_on{-1};  // -1 not read yet
std::atomic<bool> exit_registered{false};

stats_area_header* header_of(const stats_area& a) { return reinterpret_cast<stats_area_header*>(a.base); }

STATS_INFO* record_of(const stats_area& a, uint32_t block) {
  return reinterpret_cast<STATS_INFO*>(a.base + sizeof(stats_area_header) + block * STATS_BLOCK_SIZE);
}

std::atomic_ref<uint32_t> map_word(const stats_area& a, uint32_t word) {
  return std::atomic_ref<uint32_t>(header_of(a)->slot_map[word]);
}

// The area holding the record and its block number, or false for a record
// outside every area.
bool locate(const STATS_INFO* rec, int* area, uint32_t* block) {
  const auto* p = reinterpret_cast<const uint8_t*>(rec);
  const int n = area_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    const uint8_t* first = areas[i].base + sizeof(stats_area_header);
    const uint8_t* end = first + static_cast<size_t>(areas[i].blocks) * STATS_BLOCK_SIZE;
    if (p < first || p >= end) continue;
    const size_t off = static_cast<size_t>(p - first);
    if (off % STATS_BLOCK_SIZE != 0) return false;
    *area = i;
    *block = static_cast<uint32_t>(off / STATS_BLOCK_SIZE);
    return true;
  }
  return false;
}

// Moves a block's slot to the new state when it is in one of the states of
// the mask (bit s for state s).  The state it was in, or -1 when it was in
// none of them.
int slot_change(const stats_area& a, uint32_t block, unsigned from_mask, uint32_t to) {
  auto word = map_word(a, block / 16);
  const unsigned shift = 2 * (block % 16);
  uint32_t v = word.load();
  for (;;) {
    const uint32_t cur = (v >> shift) & 3;
    if (!(from_mask & (1u << cur))) return -1;
    const uint32_t next = (v & ~(3u << shift)) | (to << shift);
    if (word.compare_exchange_weak(v, next)) return static_cast<int>(cur);
  }
}

// Takes the lowest free slot of the first word that has one, by one
// compare-and-swap per word; a word whose swap fails is passed over.
STATS_INFO* take_block(stats_area& a, uint32_t state) {
  const uint32_t words = a.blocks / 16;
  for (uint32_t w = 0; w < words; ++w) {
    auto word = map_word(a, w);
    uint32_t v = word.load(std::memory_order_relaxed);
    unsigned slot = 16;
    for (unsigned k = 0; k < 16; ++k) {
      if (((v >> (2 * k)) & 3) == STATS_SLOT_FREE) {
        slot = k;
        break;
      }
    }
    if (slot == 16) continue;
    if (!word.compare_exchange_strong(v, v | (state << (2 * slot)))) continue;
    const uint32_t block = w * 16 + slot;
    STATS_INFO* rec = record_of(a, block);
    memset(static_cast<void*>(rec), 0, sizeof *rec);
    return rec;
  }
  return nullptr;
}

STATS_INFO* try_areas(uint32_t state) {
  const int n = area_count.load(std::memory_order_acquire);
  if (last_used > 0 && last_used < n) {
    if (STATS_INFO* rec = take_block(areas[last_used], state)) return rec;
  }
  for (int i = 0; i < n; ++i) {
    if (STATS_INFO* rec = take_block(areas[i], state)) {
      last_used = i;
      return rec;
    }
  }
  return nullptr;
}

// Frees every ended block whose record the statistics daemon has collected.
// True when any was freed.
bool collect() {
  bool freed = false;
  const int n = area_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    stats_area& a = areas[i];
    for (uint32_t b = 0; b < a.blocks; ++b) {
      if (((map_word(a, b / 16).load(std::memory_order_relaxed) >> (2 * (b % 16))) & 3) != STATS_SLOT_ENDED)
        continue;
      STATS_INFO* rec = record_of(a, b);
      if (!std::atomic_ref<uint8_t>(rec->collected).load(std::memory_order_acquire)) continue;
      if (slot_change(a, b, 1u << STATS_SLOT_ENDED, STATS_SLOT_FREE) < 0) continue;
      rec->end_sec = 0;
      std::atomic_ref<uint8_t>(rec->collected).store(0);
      freed = true;
    }
  }
  return freed;
}

void exit_handler() { stats_shared_exit(); }

// Writes the whole buffer; false on a short write.
bool write_all(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Creates the file of area place n (from 1) and announces it; the open
// descriptor, or -1.
int create_file(const char* path, const stats_area_header& head) {
  // A name left by an earlier process with our id is stale: the daemon
  // maps areas only while their creator announces them.
  unlink(path);
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = write_all(fd, &head, sizeof head);
  static const uint8_t zero_block[STATS_BLOCK_SIZE] = {};
  for (uint32_t b = 0; ok && b < head.blocks; ++b) ok = write_all(fd, zero_block, sizeof zero_block);
  if (!ok) {
    log_message_unchecked("401 Internal error: Unable to initialize statistics communications file: %s (%M)",
                          path);
    close(fd);
    unlink(path);
    return -1;
  }
  return fd;
}

stats_area* area_create_locked() {
  const int n = area_count.load(std::memory_order_relaxed);
  if (n >= STATS_MAX_AREAS) {
    log_message("301 Internal warning: no free slots for shared statistics area");
    return nullptr;
  }
  if (creation_failed) return nullptr;
  const int place = n + 1;

  // The slot map has room for STATS_MAX_BLOCKS blocks; a larger area would
  // have its map run over block 0, and an empty one could never be used.
  int64_t blocks = static_cast<int64_t>(place) * config_get_int("stats.connection_blocks", 200);
  blocks = (blocks + 15) / 16 * 16;
  if (blocks < 16) blocks = 16;
  if (blocks > STATS_MAX_BLOCKS) blocks = STATS_MAX_BLOCKS;
  int64_t ids = static_cast<int64_t>(place) * config_get_int("stats.connection_ids", 8192);
  if (ids < 1) ids = 1;
  if (ids > INT32_MAX) ids = INT32_MAX;

  stats_area_header head{};
  memcpy(head.magic, "STAT", 4);
  head.version = 1;
  head.pid = static_cast<uint32_t>(getpid());
  head.id_count = static_cast<uint32_t>(ids);
  head.blocks = static_cast<uint32_t>(blocks);
  head.block_size = STATS_BLOCK_SIZE;
  head.header_size = sizeof(stats_area_header);
  head.record_size = STATS_RECORD_SIZE;

  char path[4096];
  snprintf(path, sizeof path, "%s/stats-%d-%d.tmp", paths_log_dir(), static_cast<int>(getpid()),
           file_counter++);
  auto* sides = new (std::nothrow) stats_side[head.blocks]();
  const int fd = sides ? create_file(path, head) : -1;
  if (fd < 0) {
    delete[] sides;
    creation_failed = true;
    return nullptr;
  }

  // A path too long for a command is refused by statsd_request, whole.
  char command[sizeof path + 32];
  snprintf(command, sizeof command, "M %s %d", path, static_cast<int>(getpid()));
  const bool announced = statsd_command(command, 5) == 1;
  // Announced or not, the name goes: the daemon has the file open.
  unlink(path);
  const size_t length = sizeof(stats_area_header) + static_cast<size_t>(head.blocks) * STATS_BLOCK_SIZE;
  void* base = MAP_FAILED;
  if (announced) {
    base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED)
      log_message_unchecked("401 Internal error: Failed to map statistics shared file: %M");
  }
  close(fd);
  if (base == MAP_FAILED) {
    delete[] sides;
    creation_failed = true;
    return nullptr;
  }

  areas[n] = stats_area{static_cast<uint8_t*>(base), length, head.blocks, sides};
  area_count.store(n + 1, std::memory_order_release);
  if (!exit_registered.exchange(true)) proc_at_exit(exit_handler);
  return &areas[n];
}

}  // namespace

int stats_shared_enabled() {
  int on = statsd_on.load(std::memory_order_relaxed);
  if (on < 0) {
    on = config_get_bool("statsd", 1) ? 1 : 0;
    int expected = -1;
    if (!statsd_on.compare_exchange_strong(expected, on)) on = expected;
  }
  return on;
}

STATS_INFO* stats_shared_alloc(int active) {
  if (!stats_shared_enabled()) return nullptr;
  const uint32_t state = active ? STATS_SLOT_ACTIVE : STATS_SLOT_ALLOCATED;
  rmutex_lock(&areas_lock);
  STATS_INFO* rec = try_areas(state);
  if (!rec && collect()) rec = try_areas(state);
  if (!rec && area_create_locked()) rec = try_areas(state);
  const int n = area_count.load(std::memory_order_relaxed);
  rmutex_unlock(&areas_lock);
  if (rec) return rec;
  log_message(
      "301 Internal warning: Unable to allocate STATS_INFO in shared area - reverting to unshared mode (%d "
      "areas in use)",
      n);
  statsd_on.store(0);
  return nullptr;
}

stats_area* stats_area_create() {
  rmutex_guard hold(areas_lock);
  return area_create_locked();
}

int stats_shared_index(const STATS_INFO* rec) {
  int area;
  uint32_t block;
  return rec && locate(rec, &area, &block) ? static_cast<int>(block) : -1;
}

uint32_t stats_next_id() {
  if (area_count.load(std::memory_order_acquire) == 0) return 0;
  stats_area_header* h = header_of(areas[0]);
  std::atomic_ref<uint32_t> first(h->first_id), next(h->next_id);
  if (first.load() == 0) return 0;
  rmutex_guard hold(areas_lock);
  const uint64_t lo = first.load();
  const uint64_t hi = lo + h->id_count;
  uint64_t id = next.load();
  if (id < lo || id >= hi) id = lo;
  next.store(static_cast<uint32_t>(id + 1));
  return static_cast<uint32_t>(id);
}

void stats_shared_start(STATS_INFO* rec) {
  int area;
  uint32_t block;
  if (!rec || !locate(rec, &area, &block)) return;
  slot_change(areas[area], block, 1u << STATS_SLOT_ALLOCATED, STATS_SLOT_ACTIVE);
}

void stats_shared_release(STATS_INFO* rec) {
  int area;
  uint32_t block;
  if (!rec || !locate(rec, &area, &block)) return;
  stats_area& a = areas[area];
  if (stats_shared_slot(area, block) == STATS_SLOT_ACTIVE) {
    if (rec->end_sec == 0) {
      const timeval now = clock_now_tv();
      rec->end_usec = static_cast<int32_t>(now.tv_usec);
      rec->end_sec = static_cast<int32_t>(now.tv_sec);
    }
    // The record is complete before the daemon can see the slot ended: the
    // slot word's compare-and-swap is sequentially consistent, so it
    // releases every write above.
    if (slot_change(a, block, 1u << STATS_SLOT_ACTIVE, STATS_SLOT_ENDED) >= 0) return;
  }
  slot_change(a, block, (1u << STATS_SLOT_ALLOCATED) | (1u << STATS_SLOT_ENDED), STATS_SLOT_FREE);
}

stats_side* stats_shared_side(const STATS_INFO* rec) {
  int area;
  uint32_t block;
  if (!rec || !locate(rec, &area, &block)) return nullptr;
  return &areas[area].sides[block];
}

void stats_shared_publish(STATS_INFO* rec, const stats_side* side) {
  if (!side) return;
  static constexpr stats_string order[] = {STATS_PROTOCOL, STATS_USER,  STATS_AUTH,   STATS_OP,
                                           STATS_ARG,      STATS_STATE, STATS_RESULT, STATS_MESSAGE};
  auto* block = reinterpret_cast<char*>(rec);
  size_t pos = STATS_RECORD_SIZE;
  bool writing = false;
  for (const stats_string which : order) {
    const char* s = side->strings[which];
    if (!s) {
      rec->str_offset[which] = 0;
      continue;
    }
    const size_t need = strlen(s) + 1;
    const uint32_t at = rec->str_offset[which];
    // Until one string has to be written, strings already in place stay
    // where they are, so that a reader of an unchanged record sees no
    // change.
    if (!writing && at >= pos && at <= STATS_BLOCK_SIZE - need && memcmp(block + at, s, need) == 0) {
      pos = at + need;
      continue;
    }
    writing = true;
    if (pos + need > STATS_BLOCK_SIZE) {
      rec->str_offset[which] = 0;
      continue;
    }
    memcpy(block + pos, s, need);
    rec->str_offset[which] = static_cast<uint32_t>(pos);
    pos += need;
  }
}

void stats_shared_exit() {
  const uint32_t me = static_cast<uint32_t>(getpid());
  const int n = area_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    std::atomic_ref<uint32_t> pid(header_of(areas[i])->pid);
    // A child that inherited the mapping leaves its parent's areas alone.
    if (pid.load() == me) pid.store(0);
  }
}

int stats_shared_area_count() { return area_count.load(std::memory_order_acquire); }

const stats_area_header* stats_shared_header(int area) {
  if (area < 0 || area >= stats_shared_area_count()) return nullptr;
  return header_of(areas[area]);
}

uint32_t stats_shared_slot(int area, uint32_t block) {
  if (area < 0 || area >= stats_shared_area_count() || block >= areas[area].blocks) return 0;
  return (map_word(areas[area], block / 16).load() >> (2 * (block % 16))) & 3;
}
