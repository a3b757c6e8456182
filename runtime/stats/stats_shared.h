// Shared statistics areas: files of fixed-size blocks that a proxy creates,
// announces to the statistics daemon ("M" request) and maps, so that its
// STATS_INFO records live where the daemon can read them.
//
// Area file ("%s/stats-%d-%d.tmp" in the log directory: process id, the
// process's area counter from 0), all integers 32-bit little-endian: a
// 1024-byte header (stats_area_header), then one 1024-byte block per slot:
// the 792-byte record and its string area.  A slot is 0 free, 1 allocated
// (taken, not started), 2 active, 3 ended (waiting for the daemon, which
// sets the record's collected flag once it has read it).
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "runtime/stats/stats.h"

struct stats_area_header {
  char magic[4];      // "STAT"
  uint32_t version;   // 1
  uint32_t pid;       // 0 once the process has exited
  uint32_t first_id;  // set by the statistics daemon
  uint32_t next_id;   // advanced by the process
  uint32_t id_count;
  uint32_t blocks;       // a multiple of 16
  uint32_t block_size;   // 1024
  uint32_t header_size;  // 1024
  uint32_t zero1;
  uint32_t record_size;  // 792
  uint32_t zero2;
  // Two bits per block: block k in bits 2(k mod 16) and 2(k mod 16)+1 of
  // word k/16.
  uint32_t slot_map[244];
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the area layout is little-endian");
static_assert(sizeof(stats_area_header) == 1024);
static_assert(offsetof(stats_area_header, version) == 4);
static_assert(offsetof(stats_area_header, pid) == 8);
static_assert(offsetof(stats_area_header, first_id) == 12);
static_assert(offsetof(stats_area_header, next_id) == 16);
static_assert(offsetof(stats_area_header, id_count) == 20);
static_assert(offsetof(stats_area_header, blocks) == 24);
static_assert(offsetof(stats_area_header, block_size) == 28);
static_assert(offsetof(stats_area_header, header_size) == 32);
static_assert(offsetof(stats_area_header, record_size) == 40);
static_assert(offsetof(stats_area_header, slot_map) == 48);

constexpr int STATS_MAX_AREAS = 16;
// The slot map's room in the header: 244 words of 16 blocks.
constexpr uint32_t STATS_MAX_BLOCKS = 244 * 16;

enum stats_slot_state : uint32_t {
  STATS_SLOT_FREE = 0,
  STATS_SLOT_ALLOCATED = 1,
  STATS_SLOT_ACTIVE = 2,
  STATS_SLOT_ENDED = 3,
};

// What the process keeps beside each record (shared or heap): the strings
// and the extra fields, which the record's pointer slots cannot carry.
struct stats_extra_field {
  char* name;
  char* value;
};
struct stats_side;
// The tracking entry of a started record, linked into the process's list of
// tracked records (under the statistics lock).
struct stats_track {
  stats_side* prev;
  stats_side* next;
  STATS_INFO* rec;
  timeval last_line;     // time of the last line written
  uint64_t counters[4];  // sent1, rcvd1, rcvd2, sent2 as at the last line
  int period;            // seconds between interval lines
  time_t next_interval;  // 0 = none
  bool linked;
  bool classified;
  bool quiet;
};
struct stats_side {
  char* strings[STATS_NSTRINGS];
  stats_extra_field* extra;
  uint32_t extra_count;
  uint8_t operator_killed;  // set (atomically) when the operator ended the process
  uint8_t no_line;          // set (atomically): the record ends without a line, even at exit
  stats_track track;
};

struct stats_area;

// 1 while the key "statsd" (read once; default true) allows shared records.
int stats_shared_enabled();

// A zeroed record in a shared block (slot state 1, or 2 when active is set),
// or null: "statsd" is off, or no block can be had (then "statsd" goes off,
// with a 301 warning, until the daemon answers again after a silence).
STATS_INFO* stats_shared_alloc(int active);

// Following a statistics daemon that started again.  A daemon that starts
// again maps none of the areas its predecessor mapped, and their files have
// no name left to announce.  When a request's answer says so (statsd.h),
// every area announced before that request is retired: no block is taken
// from it again, the conversations whose records live there keep them to
// the end, and a new area is announced (in place of a retired area that no
// conversation uses any more, when there is one).  When the daemon answers
// again after a silence, a failed announcement or a fall back to unshared
// mode no longer stands, and the next allocation first asks the daemon
// whether it still maps this process's areas.  Both are followed at every
// allocation and by this check, which a proxy's timer calls every tick: it
// asks that question itself, with one try (at every third check only
// while the daemon does not answer), so that an idle proxy is ready for its
// next conversation.
void stats_shared_check();

// A newly created, announced and mapped area, or null.
stats_area* stats_area_create();

// The record's block number in its area, -1 for a heap record.
int stats_shared_index(const STATS_INFO* rec);

// The next statistics id of the first area (0 when there is none or the
// statistics daemon has not set its first id).
uint32_t stats_next_id();

// Slot changes of a shared record (nothing for a heap record): start moves
// 1 to 2; release moves 2 to 3 (setting the end time to now when still 0)
// and 1 or 3 to 0.
void stats_shared_start(STATS_INFO* rec);
void stats_shared_release(STATS_INFO* rec);

// The record's side data when it lives in a shared block, else null.
stats_side* stats_shared_side(const STATS_INFO* rec);

// Writes the strings into the record's block (see stats_publish).
void stats_shared_publish(STATS_INFO* rec, const stats_side* side);

// Clears the process id in the header of every area this process created.
void stats_shared_exit();

// For tests and the benchmark: the number of mapped areas, the header of
// one, and the slot state of a block.
int stats_shared_area_count();
// 1 when the area was retired (the daemon lost it) and not renewed since.
int stats_shared_area_retired(int area);
const stats_area_header* stats_shared_header(int area);
uint32_t stats_shared_slot(int area, uint32_t block);
