// Virtual connections: the engine's record of one proxied conversation,
// with its addresses towards both sides, the dispatch nodes that route its
// datagrams, its state, its statistics record and control-server entry, and
// the datagrams held while it is being authorized.
//
// Records are reference counted.  Creation holds one (handed to the
// authorization worker through the queue), the active list holds one, each
// dispatch node holds one, each entry of the established-flow table holds
// one (dropped by the main thread, see dgram/dispatch.h), a registered control-server entry and a
// registered statistics record hold one each, and a thread working on a
// record outside its lock holds one.  The count changes only under the
// record's lock; the record goes back to its pool when the count reaches 0.
// A connection is first only marked closed; the timer thread's reap closes
// it.
//
// Lock order: dispatch (5), connection list (6), connection (7), ports (8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "dgram/options.h"
#include "dgram/pool.h"
#include "policy/tunhndl.h"
#include "runtime/ctl/csvr.h"
#include "runtime/thread/padlock.h"

struct dgram_packet;
struct dgram_listener;
struct packet_dispatch_node;
struct server_dispatch_node;

// vc_state
enum vconn_state : int {
  VC_STATE_NONE = 0,  // back in the pool
  VC_STATE_NEW = 1,
  VC_STATE_RULE_CHECK = 2,  // authorization queued or running
  VC_STATE_CONNECTING = 3,  // authorized, waiting for the server side
  VC_STATE_ESTABLISHED = 4,
  VC_STATE_CLOSING = 5,
  VC_STATE_CLOSED = 6,
};

// vc_csvr_state and vc_stats_state
enum vconn_reg_state : int {
  VC_REG_NONE = 0,
  VC_REG_REGISTERING = 1,
  VC_REG_UNREGISTER_ASKED = 2,  // during the registration
  VC_REG_REGISTERED = 3,
  VC_REG_UNREGISTERING = 4,
};

// Flags byte.
constexpr uint8_t VC_FLAG_CLOSED = 0x01;        // to be reaped
constexpr uint8_t VC_FLAG_KILL_PENDING = 0x02;  // killed while the record was in use: message to come
constexpr uint8_t VC_FLAG_DEBUG = 0x04;         // debug tracing
constexpr uint8_t VC_FLAG_LOGLEVEL_LOW = 0x08;  // low log level
constexpr uint8_t VC_FLAG_NOCACHE = 0x10;       // ".nocache" among the rule's words
constexpr uint8_t VC_FLAG_NO_STATS_LINE = 0x20;

// Which of the connection's own ports were taken from the unnumbered-port
// ring, so that closing returns exactly those (a listener range may lie
// inside the unnumbered range, so a port's value does not tell).
constexpr uint8_t VC_RING_LOCAL_PORT = 0x01;      // local_port
constexpr uint8_t VC_RING_TO_CLIENT_PORT = 0x02;  // to_client_port

// A queue of held packets, linked through the packets' own links.
struct vconn_queue {
  dgram_packet* head;
  dgram_packet* tail;
  int count;
};

// Addresses u32 and ports u16 in network order.
struct vconn {
  vconn* prev;  // active list
  vconn* next;
  int active;  // 1 while on the active list
  padlock lock;
  int refcount;
  vconn_queue vc_pending;  // client datagrams held during the rule check
  vconn_queue vc_spare;    // never filled; freed with the record
  uint32_t req_addr;       // the client's requested destination
  uint16_t req_port;
  uint32_t to_client_addr;  // the firewall's source towards the client
  uint16_t to_client_port;
  uint32_t client_addr;
  uint16_t client_port;
  uint32_t server_addr;
  uint16_t server_port;
  uint32_t answer_addr;  // where the server's answers really come from
  uint16_t answer_port;
  uint32_t local_addr;  // the firewall's source towards the server
  uint16_t local_port;
  tunnel_words client_tunnel;
  tunnel_words server_tunnel;
  packet_dispatch_node* client_pdn;
  packet_dispatch_node* server_pdn;
  server_dispatch_node* sdn;
  uint32_t redirect_addr;  // from the listener
  uint16_t redirect_port;
  int listener_mode;  // always 0
  int vc_state;
  int generation;     // configuration generation at creation
  int last_activity;  // global tick
  int idle_limit;     // ticks
  CSVR_INFO csvr;     // the control-server entry; its kill callback and owner lead back here
  int vc_csvr_state;
  uint32_t tos_control;
  STATS_INFO* stats;
  int vc_stats_state;
  // The authorization worker uses the statistics record outside the lock
  // (its rule check): closing leaves the record's end to the worker.
  uint8_t stats_busy;
  uint8_t flags;       // VC_FLAG_*
  uint8_t ring_ports;  // VC_RING_*
  // The established-flow table's entries for the connection's two sides
  // (0 the client's, 1 the server's): the slot's index + 1, 0 for none,
  // each holding a reference; and whether the side's destination port was
  // a pass port in that version of the pass-ports list (see dispatch.h).
  uint32_t flow_slot[2];
  uint32_t flow_pass_version[2];
  uint8_t flow_pass[2];
  // On the flow table's list of retired connections (see dispatch_tree.h),
  // and the next one there.
  uint8_t flow_retired;
  vconn* flow_retired_next;
  char protocol_id[DGRAM_PROTOCOL_ID_SIZE];
  char service[32];
};

// The active list (list padlock, precedence 6) and the connection pool.
struct vconn_list {
  padlock lock;
  vconn* head;
  vconn* tail;
  int count;
};

extern vconn_list vconn_active;
extern dgram_pool vconn_pool;

// ---------------------------------------------------------------------------

// Empties the active list and sets up the pool (limit 256); the list
// padlock checks as the troubleshoot option says.
void vconn_list_init();

// A cleared record from the pool: state 1, one reference (the caller's),
// its padlock initialised, queues empty.  Null when none can be had.
vconn* vconn_new();

// Frees the held packets, releases the statistics record, state 0, returns
// the record to the pool.  Only when the count reached 0.
void vconn_destroy(vconn* vc);

// Appends to the active list taking a reference (nothing when already
// active); with keep_locked the record comes back locked.
void vconn_link(vconn* vc, int keep_locked);

// Removes the record from the active list and drops the list's reference,
// never destroying it (the caller holds another).  The record (locked when
// keep_locked), or null when it was not on the list (then never locked).
vconn* vconn_unlink(vconn* vc, int keep_locked);

// Drops one reference.  At 0 the record is destroyed: result 0.  Otherwise
// 1, the record locked when keep_locked.
int vconn_release(vconn* vc, int already_locked, int keep_locked);

// Lock and unlock with the caller's place in precedence warnings.
inline void vconn_lock(vconn* vc, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  padlock_grab(&vc->lock, file, line);
}
inline void vconn_unlock(vconn* vc, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  padlock_release(&vc->lock, file, line);
}

// One more reference, for a node or a registration that now points to the
// record (record locked).
inline void vconn_ref(vconn* vc) { vc->refcount++; }

// A connection a thread holds: its padlock and one reference of the
// holder's, given up together when the hold ends (the record is destroyed
// when that was its last reference).  Made under the dispatch padlock, a
// hold keeps the connection once that padlock is given up, so that what is
// done with a datagram happens outside it.
class vconn_hold {
 public:
  vconn_hold() = default;
  // Locks the connection and takes the holder's reference.
  explicit vconn_hold(vconn* vc, const char* file = __builtin_FILE(), int line = __builtin_LINE()) : vc_(vc) {
    vconn_lock(vc, file, line);
    vconn_ref(vc);
  }
  // Takes the holder's reference on a connection the caller has locked.
  struct adopt_lock_t {};
  vconn_hold(vconn* vc, adopt_lock_t) : vc_(vc) { vconn_ref(vc); }
  ~vconn_hold() { reset(); }
  vconn_hold(vconn_hold&& other) noexcept : vc_(other.vc_) { other.vc_ = nullptr; }
  vconn_hold& operator=(vconn_hold&& other) noexcept {
    if (this != &other) {
      reset();
      vc_ = other.vc_;
      other.vc_ = nullptr;
    }
    return *this;
  }
  vconn_hold(const vconn_hold&) = delete;
  vconn_hold& operator=(const vconn_hold&) = delete;

  vconn* get() const { return vc_; }
  vconn* operator->() const { return vc_; }
  explicit operator bool() const { return vc_ != nullptr; }

  // Gives up the reference and the padlock.  Inline for the common case,
  // a reference that is not the last: every forwarded datagram ends here.
  void reset() {
    vconn* vc = vc_;
    if (!vc) return;
    vc_ = nullptr;
    if (vc->refcount > 1) {
      vc->refcount--;
      vconn_unlock(vc);
    } else {
      vconn_release(vc, 1, 0);
    }
  }
  // Gives up the reference and keeps the padlock: the connection (locked),
  // or null when that was its last reference.
  vconn* keep_locked() {
    vconn* vc = vc_;
    vc_ = nullptr;
    return vc && vconn_release(vc, 1, 1) ? vc : nullptr;
  }
  // Closes the connection (vconn_close), then gives up the reference.
  void close();

 private:
  vconn* vc_ = nullptr;
};

// Starts a connection for a datagram that matched a listener, with the
// dispatch padlock held (by the caller's guard, dispatch).  The padlock is
// given up before the post: a post may start a worker thread, and workers
// finishing other connections need the padlock meanwhile.  It is held
// again on return only where a connection that could not be posted had to
// be closed.  The listener comes locked and referenced: its
// settings are copied and it is unlocked here (the caller drops the
// reference).  key (may be null: the datagram's own addresses) keys the
// client's dispatch node.  The datagram is held, the connection linked,
// its node inserted and the connection posted for authorization.  The
// authorization-thread limit is tested first, or, where the program's
// thread choices say so, just before the post (a connection the limit
// refuses then is closed).  When the datagram is held as it is (16384
// bytes or more), *packet becomes a new receive packet.  0 when the
// connection was posted for authorization (the worker owns the creation
// reference from then on), -1 when none was made or it was closed at once.
int create_connection(dgram_packet** packet, dgram_listener* listener, const packet_dispatch_node* key,
                      padlock_guard& dispatch);

// Holds a client datagram on vc_pending (record locked): a copy when under
// 16384 bytes, else the receive packet itself, *packet then becoming a new
// receive packet.  0, or -1 after "522 Memory allocation failed for packet
// buffer".
int vconn_hold_packet(vconn* vc, dgram_packet** packet);

// Takes the oldest held client datagram off vc_pending (record locked),
// unlinked; null when none is held.
dgram_packet* vconn_take_pending(vconn* vc);

// Closes the connection (record locked; returns with it unlocked):
// unregisters it, detaches and frees its dispatch nodes, takes it off the
// active list, gives its unnumbered ports back.
void vconn_close(vconn* vc);

// Marks the record closed (record locked) for the next reap.
inline void vconn_mark_closed(vconn* vc) { vc->flags |= VC_FLAG_CLOSED; }

// Whether the connection has been idle past its limit at the tick (record
// locked): what the timer's scan closes it for.
inline bool vconn_expired(const vconn* vc, int tick) { return vc->last_activity + vc->idle_limit < tick; }

// The timer step: marks closed every connection idle past its limit, gives
// live ones their interval line, then reaps.
void vconn_timeout_scan(int tick, time_t now, time_t previous);

// Closes every active connection marked closed.
void vconn_reap();

// Under the dispatch padlock: takes the record off the active list and
// detaches its dispatch nodes (removing them from their trees and returning
// them to their pools), dropping a reference for each.  Entered unlocked;
// the caller holds a reference.  Comes back locked when keep_locked.
void vconn_unlink_nodes(vconn* vc, int keep_locked);

// The control-server entry's kill callback (the operator's "KILL"; the
// chain mutex is held): marks the owner closed and gives it the statistics
// message "Killed by operator" (or, while another thread uses the record
// outside the lock, leaves the message to the thread that has it next:
// vconn_kill_message).
void vconn_kill(CSVR_INFO* entry);
// The same for the connection itself.
void vconn_kill_owner(vconn* vc);

// Whether the statistics record may be changed under the connection's lock
// (record locked): no thread uses it outside the lock, to register it, to
// end it, or for the rule check.
bool vconn_stats_idle(const vconn* vc);
// The message of a kill that found the record in use (record locked, the
// caller now the record's only user).
void vconn_kill_message(vconn* vc);

// Marks closed every active connection whose requested destination port and
// client port no longer match any listener.
void vconn_recheck_listeners();

// Takes an unnumbered port as the connection's port towards the server, or
// towards the client (record locked), remembering that it came from the
// ring.  1, or 0 when none is free (logged by the ring).
int vconn_take_local_port(vconn* vc);
int vconn_take_to_client_port(vconn* vc);

// The connection summary for trace and log lines, cut to the buffer.  With
// a title: "<title> Virtual Connection Info: " and blanks between the
// parts; without: "\nVirtual Connection Info:\n" and newlines.
char* vconn_info_text(const vconn* vc, char* buf, size_t size, const char* title);

// ---------------------------------------------------------------------------
// Registration machines (dgram/vconn_register.cc)

// The connection's entries in the control server's list and the
// statistics records (connection locked): 1 when the connection still
// exists (locked), 0 when it went away.  A registration that finds the
// state moved on to anything but an unregistration request logs it, marks
// the connection closed and answers 0 with the connection unlocked (the
// caller's own reference still held).
int csvr_register_state(vconn* vc);
int stats_register_state(vconn* vc);
int csvr_unregister_state(vconn* vc);
int stats_unregister_state(vconn* vc);
