#include "runtime/stats/stats_shared.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/conf/config.h"
#include "runtime/conf/paths_log.h"
#include "runtime/conf/proc.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/stats/statsd.h"
#include "runtime/thread/thread.h"

struct stats_area {
  uint8_t* base;  // header, then the blocks
  size_t length;
  uint32_t blocks;
  stats_side* sides;  // one per block
  // The rest under the areas lock.
  uint64_t announced_at;  // the number of the "M" request that announced it
  // The daemon maps it no more (it started again since): no block is taken
  // from it; its conversations keep their records there to the end.
  bool retired;
  bool broken;  // its memory could not be renewed: never used again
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
bool reverted = false;           // shared mode was switched off for want of a block
std::atomic<bool> exit_registered{false};
// What of the daemon's life was followed already (statsd.h); stored under
// the areas lock.
std::atomic<uint64_t> returned_seen{0};
std::atomic<uint64_t> unknown_seen{0};
// Checks since the daemon went silent (stats_shared_check, under the areas
// lock).
int silent_checks = 0;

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
  if (last_used > 0 && last_used < n && !areas[last_used].retired) {
    if (STATS_INFO* rec = take_block(areas[last_used], state)) return rec;
  }
  for (int i = 0; i < n; ++i) {
    if (areas[i].retired) continue;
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
    if (a.retired) continue;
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

// Creates an area's file: its header and zeroed blocks.  The open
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

// The header of an area at place n (counted from 1).  The slot map has room
// for STATS_MAX_BLOCKS blocks; a larger area would have its map run over
// block 0, and an empty one could never be used.  A renewed area keeps its
// blocks.
stats_area_header area_header(int place, int64_t blocks) {
  if (blocks < 0) {
    blocks = static_cast<int64_t>(place) * config_get_int("stats.connection_blocks", 200);
    blocks = (blocks + 15) / 16 * 16;
    if (blocks < 16) blocks = 16;
    if (blocks > STATS_MAX_BLOCKS) blocks = STATS_MAX_BLOCKS;
  }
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
  return head;
}

// Creates an area's file, announces it and removes its name.  The open
// descriptor, ready to be mapped, or -1; *announced_at gets the number of
// the "M" request.
int announced_file(const stats_area_header& head, uint64_t* announced_at) {
  char path[4096];
  snprintf(path, sizeof path, "%s/stats-%d-%d.tmp", paths_log_dir(), static_cast<int>(getpid()),
           file_counter++);
  const int fd = create_file(path, head);
  if (fd < 0) return -1;
  // A path too long for a command is refused by statsd_request, whole.
  char command[sizeof path + 32];
  snprintf(command, sizeof command, "M %s %d", path, static_cast<int>(getpid()));
  const bool announced = statsd_command(command, 5) == 1;
  *announced_at = statsd_last_request();
  // Announced or not, the name goes: the daemon has the file open.
  unlink(path);
  if (!announced) {
    close(fd);
    return -1;
  }
  return fd;
}

// A retired area that no conversation uses any more (every block free or
// ended), or -1.  Blocks of a retired area are never taken again, so the
// answer holds while the lock is held.
int renewable_locked() {
  const int n = area_count.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    const stats_area& a = areas[i];
    if (!a.retired || a.broken) continue;
    bool in_use = false;
    for (uint32_t w = 0; w < a.blocks / 16 && !in_use; ++w) {
      const uint32_t v = map_word(a, w).load();
      for (unsigned k = 0; k < 16 && !in_use; ++k) {
        const uint32_t state = (v >> (2 * k)) & 3;
        in_use = state == STATS_SLOT_ALLOCATED || state == STATS_SLOT_ACTIVE;
      }
    }
    if (!in_use) return i;
  }
  return -1;
}

// Puts a newly announced file under the memory of a retired area that no
// conversation uses: what the lost daemon was left with there goes, and
// the area keeps its address and size, so that readers who find records
// without the lock never see it move.  The daemon that went away took the
// old file's other mapping with it.
stats_area* renew_locked(stats_area& a, int place) {
  const stats_area_header head = area_header(place, a.blocks);
  uint64_t announced_at = 0;
  const int fd = announced_file(head, &announced_at);
  if (fd < 0) {
    creation_failed = true;
    return nullptr;
  }
  void* base = mmap(a.base, a.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
  close(fd);
  if (base == MAP_FAILED) {
    log_message_unchecked("401 Internal error: Failed to map statistics shared file: %M");
    // The old mapping may be gone already: plain memory keeps the place
    // readable, and the area is not used again.
    mmap(a.base, a.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    a.broken = true;
    creation_failed = true;
    return nullptr;
  }
  a.announced_at = announced_at;
  a.retired = false;
  return &a;
}

stats_area* area_create_locked() {
  const int n = area_count.load(std::memory_order_relaxed);
  const int renewable = renewable_locked();
  if (renewable < 0 && n >= STATS_MAX_AREAS) {
    log_message("301 Internal warning: no free slots for shared statistics area");
    return nullptr;
  }
  if (creation_failed) return nullptr;
  if (renewable >= 0) return renew_locked(areas[renewable], renewable + 1);

  const stats_area_header head = area_header(n + 1, -1);
  auto* sides = new (std::nothrow) stats_side[head.blocks]();
  uint64_t announced_at = 0;
  const int fd = sides ? announced_file(head, &announced_at) : -1;
  const size_t length = sizeof(stats_area_header) + static_cast<size_t>(head.blocks) * STATS_BLOCK_SIZE;
  void* base = MAP_FAILED;
  if (fd >= 0) {
    base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED)
      log_message_unchecked("401 Internal error: Failed to map statistics shared file: %M");
    close(fd);
  }
  if (base == MAP_FAILED) {
    delete[] sides;
    creation_failed = true;
    return nullptr;
  }

  areas[n] = stats_area{static_cast<uint8_t*>(base), length, head.blocks, sides, announced_at, false, false};
  area_count.store(n + 1, std::memory_order_release);
  if (!exit_registered.exchange(true)) proc_at_exit(exit_handler);
  return &areas[n];
}

// Retires every area announced before the request numbered before: the
// daemon that answered it maps none of them.  True when any was.
bool retire_locked(uint64_t before) {
  bool any = false;
  const int n = area_count.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    stats_area& a = areas[i];
    if (a.retired || a.announced_at >= before) continue;
    a.retired = true;
    any = true;
  }
  return any;
}

bool any_live_locked() {
  const int n = area_count.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i)
    if (!areas[i].retired) return true;
  return false;
}

// Follows what the requests showed of the daemon since the last call.  A
// daemon that answers again after a silence may take an area again, so an
// earlier failure to make one no longer stands; whether it still maps ours
// is for a probe to ask (result true: a probe is due).  An answer saying
// that it maps no area of this process (it started again) retires every
// area announced before that request, and a new one is announced, as at
// start: the old files have no name left to announce.  Conversations whose
// records live in a retired area keep them there; no record moves, so none
// is lost or counted twice.
bool follow_daemon() {
  const uint64_t back = statsd_returned_at();
  const uint64_t unknown = statsd_unknown_area_at();
  if (back == returned_seen.load(std::memory_order_relaxed) &&
      unknown == unknown_seen.load(std::memory_order_relaxed))
    return false;
  rmutex_guard hold(areas_lock);
  bool probe = false;
  if (back != returned_seen.load()) {
    returned_seen.store(back);
    creation_failed = false;
    if (reverted) {
      reverted = false;
      statsd_on.store(1);
    }
    probe = any_live_locked();
  }
  if (unknown != unknown_seen.load()) {
    unknown_seen.store(unknown);
    if (retire_locked(unknown)) {
      log_message(
          "301 Internal warning: stats daemon has no shared statistics area of this process (restarted?) - "
          "announcing a new one");
      creation_failed = false;
      if (area_create_locked() && reverted) {
        reverted = false;
        statsd_on.store(1);
      }
      probe = false;
    }
  }
  return probe;
}

// Asks the daemon about block 0 of this process's areas, once: a daemon
// that maps none of them says so (statsd.h), one that does answers as for
// a conversation it knows.
void probe_daemon() {
  char command[48];
  snprintf(command, sizeof command, "O %d_0_0", static_cast<int>(getpid()));
  char answer[64] = "";
  statsd_request(answer, sizeof answer, command, 1);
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
  // Before a block is taken: a record in an area the daemon lost would
  // cost its conversation every question about it.
  if (follow_daemon()) {
    probe_daemon();
    follow_daemon();
  }
  if (!stats_shared_enabled()) return nullptr;
  const uint32_t state = active ? STATS_SLOT_ACTIVE : STATS_SLOT_ALLOCATED;
  rmutex_lock(&areas_lock);
  STATS_INFO* rec = try_areas(state);
  if (!rec && collect()) rec = try_areas(state);
  if (!rec && area_create_locked()) rec = try_areas(state);
  const int n = area_count.load(std::memory_order_relaxed);
  if (!rec) {
    // Until the daemon answers again after a silence.
    statsd_on.store(0);
    reverted = true;
  }
  rmutex_unlock(&areas_lock);
  if (rec) return rec;
  log_message(
      "301 Internal warning: Unable to allocate STATS_INFO in shared area - reverting to unshared mode (%d "
      "areas in use)",
      n);
  return nullptr;
}

void stats_shared_check() {
  follow_daemon();
  {
    rmutex_guard hold(areas_lock);
    if (area_count.load(std::memory_order_relaxed) == 0 && !reverted) return;
    // A daemon that does not answer is asked at every third check only:
    // each unanswered question is logged.
    if (!statsd_silent())
      silent_checks = 0;
    else if (++silent_checks % 3 != 0)
      return;
  }
  probe_daemon();
  follow_daemon();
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
  const int n = area_count.load(std::memory_order_acquire);
  if (n == 0) return 0;
  rmutex_guard hold(areas_lock);
  // Ids come from the range the daemon in charge gave the first area it
  // maps.
  int i = 0;
  while (i < n && areas[i].retired) ++i;
  if (i == n) return 0;
  stats_area_header* h = header_of(areas[i]);
  std::atomic_ref<uint32_t> first(h->first_id), next(h->next_id);
  if (first.load() == 0) return 0;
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

int stats_shared_area_retired(int area) {
  if (area < 0 || area >= stats_shared_area_count()) return 0;
  rmutex_guard hold(areas_lock);
  return areas[area].retired ? 1 : 0;
}

const stats_area_header* stats_shared_header(int area) {
  if (area < 0 || area >= stats_shared_area_count()) return nullptr;
  return header_of(areas[area]);
}

uint32_t stats_shared_slot(int area, uint32_t block) {
  if (area < 0 || area >= stats_shared_area_count() || block >= areas[area].blocks) return 0;
  return (map_word(areas[area], block / 16).load() >> (2 * (block % 16))) & 3;
}
