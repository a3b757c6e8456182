#include "dgram/dispatch.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dgram/driver.h"
#include "dgram/listener.h"
#include "dgram/packet.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "dgram/udp.h"
#include "dgram/vconn.h"
#include "runtime/hostlookup.h"
#include "runtime/log.h"

padlock dispatch_lock;
rbtree* pdn_tree;
rbtree* sdn_tree;
dgram_pool pdn_pool;
dgram_pool sdn_pool;

namespace {

constexpr int kSdnPoolLimit = 128;
constexpr int kPdnPoolLimit = 256;

template <typename T>
int order(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

void drop(const dgram_packet* p, const char* reason) { dgram_drop(p->data, p->length, reason); }

// The datagram handed back to the driver as it came.
void give_back(dgram_packet** packet) {
  dgram_meta_of(*packet)->packet_flags |= PACKET_UNCHANGED;
  packet_write(packet);
}

bool closing(const vconn* vc) { return vc->vc_state == VC_STATE_CLOSING || vc->vc_state == VC_STATE_CLOSED; }

bool stale(const vconn* vc) {
  return dgram_options.reauthorize_on_reconfigure &&
         vc->generation != dgram_config_generation.load(std::memory_order_relaxed);
}

// The pass-ports list is read under the dispatch padlock (held by the
// caller): a reload puts a new list in place under it.
bool pass_port(uint16_t port_net) {
  return dgram_options.pass_ports && pass_ports_match(&dgram_options, ntohs(port_net));
}

const char* key_text(uint32_t addr, uint16_t port, char* buf, size_t size) {
  char a[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, a, sizeof a);
  snprintf(buf, size, "%s/%u", a, ntohs(port));
  return buf;
}

void log_existing(const packet_dispatch_node* n) {
  char s[48], d[48];
  log_message(
      "401 Internal error: Existing node (%s->%s) found in packet dispatch tree while adding new node",
      key_text(n->src_addr, n->src_port, s, sizeof s), key_text(n->dst_addr, n->dst_port, d, sizeof d));
}

// "client/port->destination/port": a connection's addresses for log lines.
const char* vconn_addresses(const vconn* vc, char* buf, size_t size) {
  char c[48], d[48];
  snprintf(buf, size, "%s->%s", key_text(vc->client_addr, vc->client_port, c, sizeof c),
           key_text(vc->req_addr, vc->req_port, d, sizeof d));
  return buf;
}

// Forwards a datagram of an established connection.
void forward_established(vconn_hold&& vc, dgram_packet** packet, bool client) {
  vc->last_activity = dgram_global_tick.load(std::memory_order_relaxed);
  if (client) {
    dgram_meta* m = dgram_meta_of(*packet);
    m->send_dst_addr = vc->answer_addr;
    m->send_dst_port = vc->answer_port;
  }
  dgram_forward(std::move(vc), packet);
}

// Takes a node out of the packet dispatch tree when the tree holds that
// very node (an equal key may belong to another connection).
void pdn_remove(packet_dispatch_node* node) {
  const rbtree_node* at = rbtree_find(node, &pdn_tree, pdn_compare);
  if (at && at->element == node) rbtree_delete(node, &pdn_tree, pdn_compare);
}

// Takes the connection's SDN out of its tree and back to its pool, with
// the node's reference (dispatch padlock and connection locked; the caller
// holds a reference of its own).
void sdn_detach(vconn* vc) {
  server_dispatch_node* node = vc->sdn;
  vc->sdn = nullptr;
  node->vc = nullptr;
  sdn_discard(node);
  vconn_release(vc, 1, 1);
}

// The trees a datagram goes through, the server dispatch tree only where
// the program has one.
dispatch_result dispatch_trees(dgram_packet** packet, const packet_dispatch_node* key,
                               padlock_guard& dispatch) {
  if (dispatch_by_pdn(packet, key, dispatch) == DISPATCH_DONE) return DISPATCH_DONE;
  if (!dgram_prog->layout.server_tree) return DISPATCH_UNMATCHED;
  return dispatch_by_sdn(packet, dispatch);
}

void time_wait() {
  if (dgram_time_wait_ms <= 0) return;
  struct timespec ts;
  ts.tv_sec = dgram_time_wait_ms / 1000;
  ts.tv_nsec = static_cast<long>(dgram_time_wait_ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

int pdn_compare(const void* node, const void* key) {
  const auto* a = static_cast<const packet_dispatch_node*>(node);
  const auto* b = static_cast<const packet_dispatch_node*>(key);
  if (int c = order(a->src_port, b->src_port)) return c;
  if (int c = order(a->src_addr, b->src_addr)) return c;
  if (int c = order(a->dst_port, b->dst_port)) return c;
  return order(a->dst_addr, b->dst_addr);
}

int sdn_compare(const void* node, const void* key) {
  const auto* a = static_cast<const server_dispatch_node*>(node);
  const auto* b = static_cast<const server_dispatch_node*>(key);
  if (int c = order(a->local_port, b->local_port)) return c;
  return order(a->local_addr, b->local_addr);
}

void dispatch_init() {
  // Records still in the trees belong to a previous use that is over.
  rbtree_destroy(&pdn_tree, free);
  rbtree_destroy(&sdn_tree, free);
  dgram_pool_init(&sdn_pool, sizeof(server_dispatch_node), kSdnPoolLimit);
  dgram_pool_init(&pdn_pool, sizeof(packet_dispatch_node), kPdnPoolLimit);
  pdn_tree = rbtree_create();
  sdn_tree = rbtree_create();
  padlock_init(&dispatch_lock, PADLOCK_DISPATCH, dgram_options.troubleshoot);
  if (packet_factory_init(&dgram_factory, nullptr, nullptr, nullptr, nullptr, 0, DGRAM_METADATA_SIZE) != 0 ||
      !pdn_tree || !sdn_tree) {
    log_message("401 Internal error: Could not initialize packet factory (%m)");
    driver_exit(1);
  }
}

void dispatch_key_fill(packet_dispatch_node* key, const uint8_t* ip, const uint8_t* udp) {
  memcpy(&key->src_addr, ip + 12, 4);
  memcpy(&key->dst_addr, ip + 16, 4);
  memcpy(&key->src_port, udp, 2);
  memcpy(&key->dst_port, udp + 2, 2);
  key->vc = nullptr;
  key->flags = 0;
}

int dispatch_key_from_packet(packet_dispatch_node* key, dgram_packet* packet) {
  const dgram_meta* m = dgram_meta_of(packet);
  dgram_prog->packet->key(key, packet->data + m->ip_offset, packet->data + m->transport_offset);
  const find_destination_fn find = dgram_options.hooks.find_destination;
  if (!(m->arrival_bits & DRIVER_HDR_TO_SELF) || !m->find_destination || !find) return -1;
  char text[DGRAM_ADDR_TEXT_SIZE] = "";
  int port = 0;
  const int r = find(packet, text, &port);
  text[sizeof text - 1] = '\0';
  in_addr_t addr;
  if (r == 0 && text[0] && inet_addr_parse(text, &addr)) {
    key->dst_addr = addr;
    key->dst_port = dgram_options.fixed_server_port > 0
                        ? htons(static_cast<uint16_t>(dgram_options.fixed_server_port))
                        : static_cast<uint16_t>(port);
  }
  return r;
}

bool pdn_insert(packet_dispatch_node* node) {
  const rbtree_node* at = rbtree_insert(node, &pdn_tree, pdn_compare);
  if (at && at->element == node) return true;
  if (!at)
    log_message("401 Internal error: Could not add node to packet dispatch tree");
  else
    log_existing(node);
  return false;
}

void pdn_discard(packet_dispatch_node* node) {
  pdn_remove(node);
  dgram_pool_put(&pdn_pool, node);
}

void sdn_discard(server_dispatch_node* node) {
  rbtree_node* at = rbtree_find(node, &sdn_tree, sdn_compare);
  if (at && at->element == node) rbtree_delete(node, &sdn_tree, sdn_compare);
  dgram_pool_put(&sdn_pool, node);
}

void dgram_packet_arrived(dgram_packet** packet) {
  dgram_packet* p = *packet;
  if (packet_decode(p) != 0) return;
  const dgram_program& prog = *dgram_prog;
  if (!prog.packet->validate(p)) return;
  dgram_trace(600, p, "Validated packet");
  const dgram_meta* m = dgram_meta_of(p);
  const uint8_t* transport = p->data + m->transport_offset;
  uint16_t dport, sport;
  memcpy(&dport, transport + 2, 2);
  memcpy(&sport, transport, 2);
  const bool to_self = m->arrival_bits & DRIVER_HDR_TO_SELF;

  packet_dispatch_node key;
  prog.packet->key(&key, p->data + m->ip_offset, transport);
  // One hold of the dispatch padlock covers the pass-ports check and the
  // tree lookups; it is given up as soon as a connection is found.
  padlock_guard dispatch(dispatch_lock);

  // Services of the firewall itself that reach it unproxied: addressed to
  // it, and not diverted on their way elsewhere (or come through a tunnel).
  if (to_self && (tunnel_encrypted(m->tunnel_a) || !(m->arrival_bits & DRIVER_HDR_TRANSPARENT)) &&
      pass_port(dport)) {
    dispatch.unlock();
    give_back(packet);
    return;
  }

  if (dispatch_trees(packet, &key, dispatch) == DISPATCH_DONE) return;

  if (to_self && m->find_destination && dgram_options.hooks.find_destination) {
    dispatch.unlock();
    if (dispatch_key_from_packet(&key, p) == 1) {
      give_back(packet);
      return;
    }
    dispatch.lock();
    if (dispatch_trees(packet, &key, dispatch) == DISPATCH_DONE) return;
  }

  int port_matched = 0;
  if (dgram_listener* l = listener_find(dport, sport, 0, &port_matched)) {
    create_connection(packet, l, &key);
    dispatch.unlock();
    listener_release(l, 0, 0);
    time_wait();
    return;
  }
  dispatch.unlock();

  if (m->packet_flags & PACKET_GIVE_BACK) {
    give_back(packet);
    return;
  }
  drop(p, port_matched ? "packet matches listening port but not source port constraints"
                       : "packet does not match any connection");
}

dispatch_result dispatch_by_pdn(dgram_packet** packet, const packet_dispatch_node* key,
                                padlock_guard& dispatch) {
  rbtree_node* at = rbtree_find(key, &pdn_tree, pdn_compare);
  if (!at) return DISPATCH_UNMATCHED;
  auto* node = static_cast<packet_dispatch_node*>(at->element);
  dgram_trace(600, *packet, "Found PDN node");
  if (!node->vc) {
    pdn_discard(node);
    return DISPATCH_DONE;
  }
  vconn_hold vc(node->vc);
  const bool client = node->flags & PDN_CLIENT;
  dispatch.unlock();

  dgram_packet* p = *packet;
  dgram_meta* m = dgram_meta_of(p);
  if (client)
    m->packet_flags |= PACKET_FROM_CLIENT;
  else
    m->packet_flags &= static_cast<uint16_t>(~PACKET_FROM_CLIENT);
  const bool is_stale = stale(vc.get());

  if ((vc->flags & VC_FLAG_CLOSED) || closing(vc.get())) {
    dgram_trace(600, p, "Connection in closed state. Dropping packet");
    return DISPATCH_DONE;
  }

  if (client) {
    m->send_src_addr = vc->local_addr;
    m->send_src_port = vc->local_port;
    m->send_dst_addr = vc->server_addr;
    m->send_dst_port = vc->server_port;
  } else {
    m->send_src_addr = vc->to_client_addr;
    m->send_src_port = vc->to_client_port;
    m->send_dst_addr = vc->client_addr;
    m->send_dst_port = vc->client_port;
  }

  if (tunnel_encrypted(client ? vc->client_tunnel : vc->server_tunnel) && !tunnel_encrypted(m->tunnel_a)) {
    vc.reset();
    drop(p, "packet should have arrived through a VPN tunnel but did not");
    return DISPATCH_DONE;
  }

  if (vc->stats && !(vc->vc_state == VC_STATE_ESTABLISHED && is_stale))
    dgram_seam.stats.count(vc->stats, client ? VC_COUNT_SENT2 : VC_COUNT_RCVD1, udp_length_field(p));

  switch (vc->vc_state) {
    case VC_STATE_ESTABLISHED:
      if (is_stale) {
        // Authorized under settings that have changed: the datagram starts
        // a new connection, authorized afresh.
        vc.close();
        dispatch.lock();
        return DISPATCH_UNMATCHED;
      }
      forward_established(std::move(vc), packet, client);
      return DISPATCH_DONE;

    case VC_STATE_RULE_CHECK:
      if (!client) return DISPATCH_DONE;
      dgram_trace(600, p, "Placing packet on pending queue awaiting sarnex response");
      if (vconn_hold_packet(vc.get(), packet) != 0) {
        vc.reset();
        drop(p, "insufficient memory to copy packet");
      }
      return DISPATCH_DONE;

    case VC_STATE_CONNECTING:
      if (!client) {
        if (dgram_options.server_dispatch_mode) {
          vc.reset();
          char text[160];
          log_message("401 Internal error: unexpected server response (%s) received",
                      dgram_packet_text(text, sizeof text, p));
          return DISPATCH_DONE;
        }
        vc->vc_state = VC_STATE_ESTABLISHED;
        vc->last_activity = dgram_global_tick.load(std::memory_order_relaxed);
      }
      if (is_stale) {
        vc.close();
        return DISPATCH_DONE;
      }
      forward_established(std::move(vc), packet, client);
      return DISPATCH_DONE;

    default:
      dgram_trace(600, p, "Invalid connection state %d", vc->vc_state);
      return DISPATCH_DONE;
  }
}

dispatch_result dispatch_by_sdn(dgram_packet** packet, padlock_guard& dispatch) {
  dgram_packet* p = *packet;
  dgram_meta* m = dgram_meta_of(p);
  const uint8_t* ip = p->data + m->ip_offset;
  const uint8_t* transport = p->data + m->transport_offset;
  server_dispatch_node key{};
  memcpy(&key.local_addr, ip + 16, 4);
  memcpy(&key.local_port, transport + 2, 2);
  rbtree_node* at = rbtree_find(&key, &sdn_tree, sdn_compare);
  if (!at) return DISPATCH_UNMATCHED;
  auto* node = static_cast<server_dispatch_node*>(at->element);
  dgram_trace(600, p, "Found SDN node");
  if (!node->vc) {
    sdn_discard(node);
    dispatch.unlock();
    drop(p, "virtual connection has been closed");
    return DISPATCH_DONE;
  }

  // The first answer moves the connection's nodes between the trees: the
  // dispatch padlock stays held until that is done.
  vconn_hold vc(node->vc);
  if (tunnel_encrypted(vc->server_tunnel) && !tunnel_encrypted(m->tunnel_a)) {
    vc.reset();
    dispatch.unlock();
    drop(p, "server response should have arrived through a VPN tunnel but did not");
    return DISPATCH_DONE;
  }
  memcpy(&vc->answer_addr, ip + 12, 4);
  memcpy(&vc->answer_port, transport, 2);
  if (vc->answer_addr != vc->server_addr) return DISPATCH_UNMATCHED;
  m->packet_flags &= static_cast<uint16_t>(~PACKET_FROM_CLIENT);
  if (vc->stats) dgram_seam.stats.count(vc->stats, VC_COUNT_RCVD1, udp_length_field(p));
  if (vc->flags & VC_FLAG_CLOSED) {
    dgram_trace(600, p, "Connection in closed state. Dropping packet");
    return DISPATCH_DONE;
  }
  if (vc->vc_state != VC_STATE_CONNECTING && vc->vc_state != VC_STATE_ESTABLISHED) {
    sdn_detach(vc.get());
    vc.reset();
    dispatch.unlock();
    drop(p, "virtual connection not in the CONNECTING state");
    return DISPATCH_DONE;
  }

  // The server's side is known now: its answers get a PDN of their own.
  auto* spdn = static_cast<packet_dispatch_node*>(dgram_pool_get_zero(&pdn_pool));
  if (!spdn) {
    vc.reset();
    dispatch.unlock();
    drop(p, "insufficient memory for packet dispatch node");
    return DISPATCH_DONE;
  }
  spdn->src_addr = vc->answer_addr;
  spdn->src_port = vc->answer_port;
  spdn->dst_addr = vc->local_addr;
  spdn->dst_port = vc->local_port;
  // An equal node already there leaves things as they are, silently: the
  // connection keeps waiting on its SDN.
  at = rbtree_insert(spdn, &pdn_tree, pdn_compare);
  if (!at || at->element != spdn) {
    if (!at) log_message("401 Internal error: Could not add node to packet dispatch tree");
    dgram_pool_put(&pdn_pool, spdn);
    return DISPATCH_DONE;
  }
  spdn->vc = vc.get();
  vc->server_pdn = spdn;
  vconn_ref(vc.get());

  if (vc->answer_port != vc->server_port) {
    // The server answers from another port than the one asked: the client
    // sees the answers come from a port of the firewall's own, and its
    // further datagrams to that port reach the server's answering port.
    if (!vconn_take_to_client_port(vc.get())) {
      dispatch.unlock();
      drop(p,
           "Unable to allocate unnumbered port for client view responder. Closing the virtual connection.");
      vc.close();
      return DISPATCH_DONE;
    }
    if (packet_dispatch_node* c = vc->client_pdn) {
      pdn_remove(c);
      c->dst_port = vc->to_client_port;
      at = rbtree_insert(c, &pdn_tree, pdn_compare);
      if (!at || at->element != c) {
        log_message("401 Internal error: Could not add node to packet dispatch tree");
        dispatch.unlock();
        vc.close();
        return DISPATCH_DONE;
      }
    }
  }
  sdn_detach(vc.get());
  dispatch.unlock();

  m->send_src_addr = vc->to_client_addr;
  m->send_src_port = vc->to_client_port;
  m->send_dst_addr = vc->client_addr;
  m->send_dst_port = vc->client_port;
  vc->vc_state = VC_STATE_ESTABLISHED;
  vc->last_activity = dgram_global_tick.load(std::memory_order_relaxed);
  dgram_forward(std::move(vc), packet);
  return DISPATCH_DONE;
}

int pdn_add(vconn* vc, uint32_t src_addr, uint16_t src_port, uint32_t dst_addr, uint16_t dst_port, int client,
            int fixed_server_port, uint32_t client_addr) {
  auto* node = static_cast<packet_dispatch_node*>(dgram_pool_get_zero(&pdn_pool));
  if (!node) {
    log_message("522 Memory allocation failed for packet dispatch node");
    return -2;
  }
  node->src_addr = src_addr;
  node->src_port = src_port;
  node->dst_addr = dst_addr;
  node->dst_port = dst_port;
  if (fixed_server_port > 0) {
    node->dst_port = htons(static_cast<uint16_t>(fixed_server_port));
    node->dst_addr = client_addr;
  }
  node->flags = client ? PDN_CLIENT : 0;
  if ((vc->flags & VC_FLAG_CLOSED) || closing(vc)) {
    dgram_pool_put(&pdn_pool, node);
    return -1;
  }
  rbtree_node* at = rbtree_insert(node, &pdn_tree, pdn_compare);
  if (!at) {
    dgram_pool_put(&pdn_pool, node);
    log_message("401 Internal error: Unable to add node to packet dispatch tree");
    return -2;
  }
  if (at->element != node) {
    auto* existing = static_cast<packet_dispatch_node*>(at->element);
    dgram_pool_put(&pdn_pool, node);
    vconn* other = existing->vc;
    if (client || !(existing->flags & PDN_CLIENT) || !other || other == vc) {
      log_existing(existing);
      return -2;
    }
    // Both ends of one conversation started a connection.  The other one's
    // client node is this connection's server node: the other connection is
    // established, what it held goes out, and the node serves this
    // connection from now on.
    vconn_lock(other);
    char old_text[128], new_text[128];
    log_message(
        "343 %s Warning: Found existing server PDN when trying to add new PDN. Old VCONN=%s, New VCONN=%s",
        dgram_prefix(), vconn_addresses(other, old_text, sizeof old_text),
        vconn_addresses(vc, new_text, sizeof new_text));
    other->vc_state = VC_STATE_ESTABLISHED;
    existing->flags &= ~PDN_CLIENT;
    if (other->client_pdn == existing) other->client_pdn = nullptr;
    if (pending_drain(existing, other)) vconn_release(other, 1, 0);  // the node's reference
    existing->vc = vc;
    vc->server_pdn = existing;
    vconn_ref(vc);
    return 0;
  }
  node->vc = vc;
  if (client)
    vc->client_pdn = node;
  else
    vc->server_pdn = node;
  vconn_ref(vc);
  return 0;
}

int sdn_add(vconn* vc) {
  auto* node = static_cast<server_dispatch_node*>(dgram_pool_get_zero(&sdn_pool));
  if (!node) {
    log_message("522 Memory allocation failed for server dispatch node");
    return -2;
  }
  node->local_addr = vc->local_addr;
  node->local_port = vc->local_port;
  if ((vc->flags & VC_FLAG_CLOSED) || closing(vc)) {
    dgram_pool_put(&sdn_pool, node);
    return -1;
  }
  rbtree_node* at = rbtree_insert(node, &sdn_tree, sdn_compare);
  if (!at) {
    dgram_pool_put(&sdn_pool, node);
    log_message("401 Internal error: Could not add node to server dispatch tree");
    return -2;
  }
  if (at->element != node) {
    dgram_pool_put(&sdn_pool, node);
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &vc->local_addr, a, sizeof a);
    log_message(
        "238 %s Notice: The local ip/port combination (%s:%d) is already waiting for a response packet. "
        "Dropping new packet as it needs the same ip/port combination",
        dgram_prefix(), a, ntohs(vc->local_port));
    return -2;
  }
  node->vc = vc;
  vc->sdn = node;
  vconn_ref(vc);
  return 0;
}

int server_node_add(vconn* vc) {
  if (dgram_options.server_dispatch_mode) return sdn_add(vc);
  return pdn_add(vc, vc->server_addr, vc->server_port, vc->local_addr, vc->local_port, 0,
                 dgram_options.fixed_server_port, vc->client_addr);
}

namespace {

// The forwarding up to the write (connection locked): the program's hook,
// byte counts and TOS control.  Whether to write.
[[gnu::always_inline]] inline bool forward_prepare(vconn* vc, dgram_packet** packet) {
  int action = DGRAM_FORWARD_WRITE;
  if (const on_forward_fn hook = dgram_options.hooks.on_forward) action = hook(vc, packet);
  if (action == DGRAM_FORWARD_WRITE_CLOSE || action == DGRAM_FORWARD_DROP_CLOSE) vconn_mark_closed(vc);
  const bool write = action == DGRAM_FORWARD_WRITE || action == DGRAM_FORWARD_WRITE_CLOSE;
  dgram_packet* p = *packet;
  dgram_meta* m = dgram_meta_of(p);
  if (write && vc->stats)
    dgram_seam.stats.count(vc->stats,
                           (m->packet_flags & PACKET_FROM_CLIENT) ? VC_COUNT_SENT1 : VC_COUNT_RCVD2,
                           udp_length_field(p));
  if (vc->tos_control) m->tos_control = static_cast<uint16_t>(vc->tos_control);
  return write;
}

}  // namespace

int dgram_forward(vconn* vc, dgram_packet** packet) {
  const bool write = forward_prepare(vc, packet);
  vconn_unlock(vc);
  return write ? packet_write(packet) : 0;
}

int dgram_forward(vconn_hold&& held, dgram_packet** packet) {
  const bool write = forward_prepare(held.get(), packet);
  held.reset();
  return write ? packet_write(packet) : 0;
}

int pending_drain(const packet_dispatch_node* node, vconn* vc) {
  while (dgram_packet* p = vconn_take_pending(vc)) {
    dgram_meta* m = dgram_meta_of(p);
    m->send_src_addr = node->src_addr;
    m->send_src_port = node->src_port;
    m->send_dst_addr = node->dst_addr;
    m->send_dst_port = node->dst_port;
    vconn_ref(vc);  // keeps the record across the unlocked write
    dgram_forward(vc, &p);
    dgram_packet_free(p);
    if (!vconn_release(vc, 0, 1)) return 0;
  }
  return 1;
}
