// Control server: the chain of a proxy's live connections, each with a
// control block whose connection id is unique across the firewall, and the
// TCP control port on 127.0.0.1 through which sarnex lists, kills and counts
// them, asks for a reconfiguration or shuts the proxy down.  Any local user
// can reach 127.0.0.1, so a connection is served only when the kernel's
// socket table shows the peer's socket held by root or by this daemon's own
// user; any other is closed unanswered and logged (512).
//
// A connection id is the control port (host order) shifted left 16 bits
// plus a 16-bit sequence number, so the id names its process through the
// port.  Ids are unsigned 32-bit numbers (ports above 32767 give ids of 2^31
// and more), printed and read with %u.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/stats/stats.h"
#include "runtime/thread/thread.h"

struct CSVR_INFO;
using csvr_kill_fn = void (*)(CSVR_INFO* block);

// Control block of one connection; the owner keeps it zeroed until it
// registers it.
struct CSVR_INFO {
  CSVR_INFO* next;  // chain, newest first
  CSVR_INFO* prev;
  uint32_t flags;  // CSVR_KILLED
  uint32_t id;     // connection id, 0 until registered
  STATS_INFO* stats;
  thread_id thread;   // owning thread; the registering one when left 0
  csvr_kill_fn kill;  // called (chain mutex held) when the operator kills it
  void* owner;        // for the callback
  int sockets[4];     // 0 or negative where none is set
};

constexpr uint32_t CSVR_KILLED = 0x1;

// Puts the block at the head of the chain with a new connection id (the
// first registration of the process opens the control port) and returns the
// id.  A block already on the chain keeps its id (with a 301 warning).  0,
// with the block not on the chain, when no id is free.
uint32_t csvr_register(CSVR_INFO* block);

// Takes the block off the chain (a 301 warning when it is not on it).
void csvr_unregister(CSVR_INFO* block);

// A connection id no block on the chain has, opening the control port first
// when needed; 0 when all 65536 ids of the port are taken.  Chain mutex
// held.
uint32_t csvr_next_id();

// Opens the control port (127.0.0.1, a port the system chooses) and starts
// its thread.  A failure ends the process with status 1: no connection id
// can be made without the port.
void csvr_start();

// Marks the block with the id killed and calls its callback (chain mutex
// held).  1 when a block had the id, else 0.
int csvr_kill(uint32_t id);

// Kills every block on the chain that is not killed yet, one at a time,
// releasing the chain mutex between blocks.
void csvr_kill_all();

// Further operations, for code that keeps connections of its own on the
// chain (no program of the system does):
//
// A kill callback for blocks whose owner has none of its own: sets the
// statistics message "Operator kill requested", sends SIGHUP to the owning
// thread while it runs (a thread thread_create started) and the process
// handles that signal (never where SIGHUP would end the whole process),
// and, when no thread is recorded or "csvr.kill_using_shutdown" (default
// false) is true, shuts the four sockets down for reading.
void csvr_kill_default(CSVR_INFO* block);

// Takes every killed block off the chain and copies their ids into ids,
// at most room of them (further killed blocks stay on the chain for the
// next call).  The number taken off.
size_t csvr_remove_killed(uint32_t* ids, size_t room);

// A zeroed block from the heap, for csvr_release; null when out of memory.
CSVR_INFO* csvr_alloc();
// Takes the block with the id off the chain and releases it: its
// statistics record is freed (stats_free: the line when still tracked) and
// the block, which must come from csvr_alloc.  1 when a block had the id,
// else 0.
int csvr_release(uint32_t id);

// The control port's thread: serves one control connection at a time.
void* csvr_listener(void* unused);

// The control port (host order), 0 until it is open.
int csvr_port();

// The ids on the chain, newest first (killed ones too), written as LIST
// answers them ("%u " each) into buf; the number of ids.  At most size - 1
// characters are written (whole ids only), always terminated.
size_t csvr_list_text(char* buf, size_t size);

// Commands of the control port, recognised by a case-insensitive prefix in
// this order.
enum csvr_command_kind : int {
  CSVR_CMD_LIST,
  CSVR_CMD_KILLALL,
  CSVR_CMD_KILL,      // with an id
  CSVR_CMD_KILL_BAD,  // "KILL" without a usable id
  CSVR_CMD_CONCOUNT,
  CSVR_CMD_RECONFIG,
  CSVR_CMD_SHUTDOWN,
  CSVR_CMD_UNKNOWN,
};

// Reads one command line (its newline and a carriage return before it may
// be present).  For "KILL" the id is the unsigned decimal number after the
// four letters (leading blanks allowed); 0, a missing number, a sign or a
// value beyond 32 bits make CSVR_CMD_KILL_BAD.
csvr_command_kind csvr_parse_command(const char* line, size_t len, uint32_t* id);

// Test seam: seconds a control connection may stay silent (30; 0 waits
// without limit).
void csvr_set_idle_timeout(int seconds);

// Test seam: the control port's sequence counter (the low 16 bits of the
// next id are the counter plus one).
void csvr_set_sequence(uint16_t value);
