#include "dgram/vconn.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "dgram/dispatch.h"
#include "dgram/driver.h"
#include "dgram/listener.h"
#include "dgram/packet.h"
#include "dgram/ports.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "runtime/log/log.h"

vconn_list vconn_active;
dgram_pool vconn_pool;

namespace {

constexpr int kPoolLimit = 256;

}  // namespace

namespace {

vconn_list& A = vconn_active;

void list_grab(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  padlock_grab(&A.lock, file, line);
}
void list_release(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  padlock_release(&A.lock, file, line);
}

// Active list padlock held.
void list_append(vconn* vc) {
  vc->prev = A.tail;
  vc->next = nullptr;
  if (A.tail)
    A.tail->next = vc;
  else
    A.head = vc;
  A.tail = vc;
  A.count++;
  vc->active = 1;
}

void list_remove(vconn* vc) {
  if (vc->prev)
    vc->prev->next = vc->next;
  else
    A.head = vc->next;
  if (vc->next)
    vc->next->prev = vc->prev;
  else
    A.tail = vc->prev;
  vc->prev = vc->next = nullptr;
  A.count--;
  vc->active = 0;
}

void queue_free(vconn_queue* q) {
  dgram_packet* p = q->head;
  while (p) {
    dgram_packet* next = p->next;
    dgram_packet_free(p);
    p = next;
  }
  *q = {};
}

void queue_append(vconn_queue* q, dgram_packet* p) {
  p->next = nullptr;
  p->prev = q->tail;
  if (q->tail)
    q->tail->next = p;
  else
    q->head = p;
  q->tail = p;
  q->count++;
}

bool closing(const vconn* vc) { return vc->vc_state == VC_STATE_CLOSING || vc->vc_state == VC_STATE_CLOSED; }

// Drops a reference the caller knows is not the last (record locked).
void drop_ref(vconn* vc) {
  if (vc->refcount > 1) {
    vc->refcount--;
    return;
  }
  log_message("401 Internal error: VCONN reference count would reach 0 while still in use");
}

const char* dotted(uint32_t addr, char* buf) {
  inet_ntop(AF_INET, &addr, buf, INET_ADDRSTRLEN);
  return buf;
}

// Puts an unnumbered port into one of the connection's own port fields
// (record locked), giving back the ring port the field held before.
int take_ring_port(vconn* vc, uint16_t* field, uint8_t ring_bit) {
  uint16_t port;
  if (!unnumbered_port_get(&port)) return 0;
  if (vc->ring_ports & ring_bit) unnumbered_port_put(*field);
  *field = port;
  vc->ring_ports |= ring_bit;
  return 1;
}

// The connection summary is built only when the trace line is due.
void trace_closing(const vconn* vc) {
  if (!dgram_seam.trace(100)) return;
  char info[512];
  dgram_trace(100, nullptr, "Closing connection (%s)\n", vconn_info_text(vc, info, sizeof info, nullptr));
}

// Closes a connection that create_connection made and could not hand to
// the authorization queue (record locked, dispatch padlock held by the
// caller): nothing was registered and no port taken yet.  Drops the
// creation reference, which normally frees the record.
void close_unqueued(vconn* vc) {
  if (closing(vc)) {
    vconn_release(vc, 1, 0);
    return;
  }
  trace_closing(vc);
  vc->vc_state = VC_STATE_CLOSING;
  vconn_unlock(vc);
  if (!vconn_unlink(vc, 1)) vconn_lock(vc);
  if (vc->client_pdn) {
    vc->client_pdn->vc = nullptr;
    pdn_discard(vc->client_pdn);
    vc->client_pdn = nullptr;
    drop_ref(vc);
  }
  vc->vc_state = VC_STATE_CLOSED;
  vconn_release(vc, 1, 0);
}

// Whether the authorization-thread limit refuses a new connection: more
// workers run than the limit and none of them is idle.  The refusal is
// logged here.
bool thread_limit_refuses() {
  thread_queue* q = &dgram_auth_queue;
  rmutex_lock(&q->mutex);
  const bool over = q->threads > dgram_thread_limit;
  const bool idle = q->threads - q->pending > 0;
  rmutex_unlock(&q->mutex);
  if (!over || idle) return false;
  log_message(
      "301 Internal warning: create_connection could not queue packet on authorization queue - exceed "
      "thread limit %d",
      dgram_thread_limit);
  return true;
}

}  // namespace

void vconn_list_init() {
  padlock_init(&A.lock, PADLOCK_CONNECTION_LIST, dgram_options.troubleshoot);
  A.head = A.tail = nullptr;
  A.count = 0;
  dgram_pool_init(&vconn_pool, sizeof(vconn), kPoolLimit);
}

vconn* vconn_new() {
  auto* vc = static_cast<vconn*>(dgram_pool_get_zero(&vconn_pool));
  if (!vc) return nullptr;
  padlock_init(&vc->lock, PADLOCK_CONNECTION, dgram_options.troubleshoot);
  vc->vc_state = VC_STATE_NEW;
  vc->refcount = 1;
  return vc;
}

void vconn_destroy(vconn* vc) {
  queue_free(&vc->vc_pending);
  queue_free(&vc->vc_spare);
  if (vc->stats) {
    dgram_seam.stats.release(vc->stats);
    vc->stats = nullptr;
  }
  vc->vc_state = VC_STATE_NONE;
  padlock_destroy(&vc->lock);
  dgram_pool_put(&vconn_pool, vc);
}

void vconn_link(vconn* vc, int keep_locked) {
  list_grab();
  vconn_lock(vc);
  if (!vc->active) {
    vconn_ref(vc);
    list_append(vc);
  }
  if (!keep_locked) vconn_unlock(vc);
  list_release();
}

vconn* vconn_unlink(vconn* vc, int keep_locked) {
  list_grab();
  if (!vc->active) {
    list_release();
    return nullptr;
  }
  list_remove(vc);
  vconn_lock(vc);
  drop_ref(vc);
  list_release();
  if (!keep_locked) vconn_unlock(vc);
  return vc;
}

int vconn_release(vconn* vc, int already_locked, int keep_locked) {
  if (!already_locked) vconn_lock(vc);
  if (--vc->refcount <= 0) {
    vconn_unlock(vc);
    vconn_destroy(vc);
    return 0;
  }
  if (!keep_locked) vconn_unlock(vc);
  return 1;
}

int vconn_hold_packet(vconn* vc, dgram_packet** packet) {
  dgram_packet* p = *packet;
  dgram_packet* held;
  if (p->length < DGRAM_COPY_LIMIT) {
    held = dgram_packet_copy(p);
  } else {
    // Too long to copy every time: the receive packet itself is held and
    // the main loop reads on into a new one.
    dgram_packet* fresh = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
    held = fresh ? p : nullptr;
    if (fresh) *packet = fresh;
  }
  if (!held) {
    log_message("522 Memory allocation failed for packet buffer");
    return -1;
  }
  queue_append(&vc->vc_pending, held);
  return 0;
}

int create_connection(dgram_packet** packet, dgram_listener* listener, const packet_dispatch_node* key,
                      padlock_guard& dispatch) {
  const service_entry entry = listener->entry;
  padlock_release(&listener->lock, __FILE__, __LINE__);

  const bool limit_at_post = dgram_prog->layout.threads.limit_at_post;
  if (!limit_at_post && dgram_thread_limit > 0 && thread_limit_refuses()) return -1;

  dgram_packet* p = *packet;
  dgram_meta* m = dgram_meta_of(p);
  m->packet_flags |= PACKET_FROM_CLIENT;
  vconn* vc = vconn_new();
  if (!vc) {
    log_message("522 Memory allocation failed for virtual connection");
    return -1;
  }
  vc->listener_mode = entry.mode;
  vc->idle_limit = (entry.timeout + 9) / 10;
  vc->redirect_addr = entry.redirect_addr;
  vc->redirect_port = entry.redirect_port;
  snprintf(vc->service, sizeof vc->service, "%s", entry.name);
  vc->last_activity = dgram_global_tick.load(std::memory_order_relaxed);

  const uint8_t* ip = p->data + m->ip_offset;
  const uint8_t* udp = p->data + m->transport_offset;
  memcpy(&vc->req_addr, ip + 16, 4);
  memcpy(&vc->req_port, udp + 2, 2);
  memcpy(&vc->client_addr, ip + 12, 4);
  memcpy(&vc->client_port, udp, 2);

  auto* node = static_cast<packet_dispatch_node*>(dgram_pool_get_zero(&pdn_pool));
  if (!node) {
    log_message("522 Memory allocation failed for packet dispatch node");
    vconn_release(vc, 0, 0);
    return -1;
  }
  if (key)
    *node = *key;
  else
    dispatch_key_fill(node, ip, udp);
  node->vc = nullptr;
  node->flags = PDN_CLIENT;

  dgram_trace(100, p, "Creating new connection");
  vc->vc_state = VC_STATE_RULE_CHECK;
  if (vconn_hold_packet(vc, packet) != 0) {
    dgram_pool_put(&pdn_pool, node);
    vconn_release(vc, 0, 0);
    return -1;
  }

  vconn_link(vc, 1);
  if (vc->vc_state != VC_STATE_RULE_CHECK || (vc->flags & VC_FLAG_CLOSED)) {
    dgram_pool_put(&pdn_pool, node);
    close_unqueued(vc);
    return -1;
  }
  if (!pdn_insert(node)) {
    dgram_pool_put(&pdn_pool, node);
    close_unqueued(vc);
    return -1;
  }
  node->vc = vc;
  vc->client_pdn = node;
  vconn_ref(vc);

  vc->generation = dgram_config_generation.load();
  // By now the connection holds its dispatch node and its place on the
  // list: one the limit refuses is closed as an unqueued one is.
  if (limit_at_post && thread_limit_refuses()) {
    close_unqueued(vc);
    return -1;
  }
  vconn_unlock(vc);
  // Linked and in its tree, the connection is found by every thread that
  // looks for it; what may happen to it before the post (a close by the
  // timer or an operator) the worker sees, as it would in the queue.  The
  // creation reference keeps the record meanwhile.
  dispatch.unlock();
  dgram_trace(1000, nullptr, "Queuing packet to authorization queue");
  if (thread_queue_post(&dgram_auth_queue, vc) == THREAD_QUEUE_NOT_QUEUED) {
    // Not queued: the creation reference is still ours.
    log_message("301 Internal warning: could not queue packet on authorization queue");
    dispatch.lock();
    vconn_lock(vc);
    close_unqueued(vc);
    return -1;
  }
  return 0;
}

void vconn_close(vconn* vc) {
  if (closing(vc)) {
    vconn_unlock(vc);
    return;
  }
  trace_closing(vc);
  vc->vc_state = VC_STATE_CLOSING;
  vconn_ref(vc);

  // Only ports the connection took from the ring go back to it: the
  // requested port may itself lie in the unnumbered range.
  uint16_t ports[2];
  int nports = 0;
  if ((vc->ring_ports & VC_RING_LOCAL_PORT) && vc->local_port) {
    ports[nports++] = vc->local_port;
    vc->local_port = 0;
  }
  if ((vc->ring_ports & VC_RING_TO_CLIENT_PORT) && vc->to_client_port) {
    ports[nports++] = vc->to_client_port;
    vc->to_client_port = 0;
  }
  vc->ring_ports = 0;

  bool exists = true;
  if (!csvr_unregister_state(vc)) {
    log_message("401 Internal error: unexpected VCONN deallocation after unregistering concurrent thread");
    exists = false;
  } else {
    // An operator's kill that found the record in use: its message goes on
    // the statistics line written now.
    if (vconn_stats_idle(vc)) vconn_kill_message(vc);
    if (!stats_unregister_state(vc)) {
      log_message("401 Internal error: unexpected VCONN deallocation after unregistering statistics");
      exists = false;
    }
  }
  if (exists) {
    vconn_unlock(vc);
    vconn_unlink_nodes(vc, 1);
    vc->vc_state = VC_STATE_CLOSED;
    vconn_release(vc, 1, 0);
  }
  for (int i = 0; i < nports; i++) unnumbered_port_put(ports[i]);
}

void vconn_unlink_nodes(vconn* vc, int keep_locked) {
  padlock_grab(&dispatch_lock, __FILE__, __LINE__);
  if (!vconn_unlink(vc, 1)) vconn_lock(vc);
  dispatch_flows_retire(vc);
  packet_dispatch_node* pdns[2] = {vc->client_pdn, vc->server_pdn};
  vc->client_pdn = vc->server_pdn = nullptr;
  for (packet_dispatch_node* node : pdns) {
    if (!node) continue;
    if (node->vc == vc) node->vc = nullptr;
    pdn_discard(node);
    drop_ref(vc);
  }
  if (server_dispatch_node* node = vc->sdn) {
    vc->sdn = nullptr;
    if (node->vc == vc) node->vc = nullptr;
    sdn_discard(node);
    drop_ref(vc);
  }
  padlock_release(&dispatch_lock, __FILE__, __LINE__);
  if (!keep_locked) vconn_unlock(vc);
}

void vconn_timeout_scan(int tick, time_t, time_t) {
  list_grab();
  for (vconn* vc = A.head; vc; vc = vc->next) {
    vconn_lock(vc);
    if (!closing(vc)) {
      if ((vc->flags & VC_FLAG_CLOSED) || vconn_expired(vc, tick))
        vconn_mark_closed(vc);
      else if (vc->vc_state >= VC_STATE_CONNECTING && vc->stats)
        dgram_seam.stats.interval(vc->stats);
    }
    vconn_unlock(vc);
  }
  list_release();
  vconn_reap();
}

void vconn_reap() {
  // The list's links of a record taken off the list chain the ones to close.
  vconn* chain = nullptr;
  list_grab();
  for (vconn* vc = A.head; vc;) {
    vconn* next = vc->next;
    vconn_lock(vc);
    const bool take = (vc->flags & VC_FLAG_CLOSED) && !closing(vc);
    vconn_unlock(vc);
    if (take) {
      list_remove(vc);
      vc->next = chain;
      chain = vc;
    }
    vc = next;
  }
  list_release();

  while (chain) {
    vconn* vc = chain;
    chain = vc->next;
    vc->next = nullptr;
    // The list's reference, which the chain carried.
    if (!vconn_release(vc, 0, 1)) continue;
    if (closing(vc))
      vconn_unlock(vc);
    else
      vconn_close(vc);
  }
}

void vconn_kill(CSVR_INFO* entry) {
  if (entry && entry->owner) vconn_kill_owner(static_cast<vconn*>(entry->owner));
}

void vconn_kill_owner(vconn* vc) {
  vconn_lock(vc);
  vconn_mark_closed(vc);
  vc->flags |= VC_FLAG_KILL_PENDING;
  if (vconn_stats_idle(vc)) vconn_kill_message(vc);
  vconn_unlock(vc);
}

bool vconn_stats_idle(const vconn* vc) {
  return !vc->stats_busy && (vc->vc_stats_state == VC_REG_NONE || vc->vc_stats_state == VC_REG_REGISTERED);
}

void vconn_kill_message(vconn* vc) {
  if (!(vc->flags & VC_FLAG_KILL_PENDING)) return;
  vc->flags &= static_cast<uint8_t>(~VC_FLAG_KILL_PENDING);
  if (vc->stats) dgram_seam.stats.message(vc->stats, "Killed by operator");
}

void vconn_recheck_listeners() {
  list_grab();
  for (vconn* vc = A.head; vc; vc = vc->next) {
    // The requested and client ports are set before the record is listed
    // and never change.
    dgram_listener* l = listener_find(vc->req_port, vc->client_port, 0, nullptr);
    if (l) {
      listener_release(l, 1, 0);
      continue;
    }
    vconn_lock(vc);
    vconn_mark_closed(vc);
    vconn_unlock(vc);
  }
  list_release();
}

int vconn_take_local_port(vconn* vc) { return take_ring_port(vc, &vc->local_port, VC_RING_LOCAL_PORT); }

int vconn_take_to_client_port(vconn* vc) {
  return take_ring_port(vc, &vc->to_client_port, VC_RING_TO_CLIENT_PORT);
}

char* vconn_info_text(const vconn* vc, char* buf, size_t size, const char* title) {
  if (!buf || size == 0) return buf;
  char heading[96];
  const char* sep;
  if (title) {
    snprintf(heading, sizeof heading, "%s Virtual Connection Info: ", title);
    sep = " ";
  } else {
    snprintf(heading, sizeof heading, "\nVirtual Connection Info:\n");
    sep = "\n";
  }
  char a[8][INET_ADDRSTRLEN];
  snprintf(buf, size,
           "%s%s%s%sClient side: Receive %s/%d->%s/%d, Send %s/%d->%s/%d%sServer side: Receive %s/%d->%s/%d, "
           "Send %s/%d->%s/%d%s%s",
           heading, sep, vc->protocol_id, sep, dotted(vc->client_addr, a[0]), ntohs(vc->client_port),
           dotted(vc->req_addr, a[1]), ntohs(vc->req_port), dotted(vc->to_client_addr, a[2]),
           ntohs(vc->to_client_port), dotted(vc->client_addr, a[3]), ntohs(vc->client_port), sep,
           dotted(vc->answer_addr, a[4]), ntohs(vc->answer_port), dotted(vc->local_addr, a[5]),
           ntohs(vc->local_port), dotted(vc->local_addr, a[6]), ntohs(vc->local_port),
           dotted(vc->server_addr, a[7]), ntohs(vc->server_port), sep, vc->active ? "active" : "inactive");
  return buf;
}

dgram_packet* vconn_take_pending(vconn* vc) {
  vconn_queue* q = &vc->vc_pending;
  dgram_packet* p = q->head;
  if (!p) return nullptr;
  q->head = p->next;
  if (q->head)
    q->head->prev = nullptr;
  else
    q->tail = nullptr;
  q->count--;
  p->next = p->prev = nullptr;
  return p;
}

void vconn_hold::close() {
  if (vconn* vc = vc_) {
    vc_ = nullptr;
    vconn_close(vc);
    vconn_release(vc, 0, 0);
  }
}
