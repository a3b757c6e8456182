#include "dgram/dispatch.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dgram/driver.h"
#include "dgram/hook.h"
#include "dgram/listener.h"
#include "dgram/packet.h"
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
int (*dgram_packet_validate)(dgram_packet* packet) = udp_validate;

namespace {

constexpr int kSdnPoolLimit = 128;
constexpr int kPdnPoolLimit = 256;

void grab() { padlock_grab(&dispatch_lock, __FILE__, __LINE__); }
void release() { padlock_release(&dispatch_lock, __FILE__, __LINE__); }

template <typename T>
int order(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

void drop(const dgram_packet* p, const char* reason) {
  dgram_hook_event(p->data, p->length, DGRAM_DROP_FORMAT, DGRAM_DROP_DESCRIPTOR, reason);
}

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

// Forwards a datagram of an established connection (both padlocks held;
// both released).
int forward_established(vconn* vc, dgram_packet** packet, bool client) {
  vc->last_activity = dgram_global_tick.load(std::memory_order_relaxed);
  if (client) {
    dgram_meta* m = dgram_meta_of(*packet);
    m->send_dst_addr = vc->answer_addr;
    m->send_dst_port = vc->answer_port;
  }
  release();
  dgram_forward(vc, packet);
  return 1;
}

// Takes a node out of the packet dispatch tree when the tree holds that
// very node (an equal key may belong to another connection).
void pdn_remove(packet_dispatch_node* node) {
  const rbtree_node* at = rbtree_find(node, &pdn_tree, pdn_compare);
  if (at && at->element == node) rbtree_delete(node, &pdn_tree, pdn_compare);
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

int dispatch_key_from_packet(packet_dispatch_node* key, const uint8_t* ip, const uint8_t* udp,
                             dgram_packet* packet) {
  dispatch_key_fill(key, ip, udp);
  const dgram_meta* m = dgram_meta_of(packet);
  if (!(m->arrival_bits & DRIVER_HDR_TO_SELF) || !m->find_destination || !dgram_options.find_destination)
    return -1;
  char text[DGRAM_ADDR_TEXT_SIZE] = "";
  int port = 0;
  const int r = dgram_options.find_destination(packet, text, &port);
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
  if (!dgram_packet_validate(p)) return;
  dgram_trace(600, p, "Validated packet");
  const dgram_meta* m = dgram_meta_of(p);
  const uint8_t* ip = p->data + m->ip_offset;
  const uint8_t* udp = p->data + m->transport_offset;
  uint16_t dport, sport;
  memcpy(&dport, udp + 2, 2);
  memcpy(&sport, udp, 2);
  const bool to_self = m->arrival_bits & DRIVER_HDR_TO_SELF;

  packet_dispatch_node key;
  dispatch_key_fill(&key, ip, udp);
  // One hold of the dispatch padlock covers the pass-ports check and the
  // tree lookups.
  grab();

  // Services of the firewall itself that reach it unproxied: addressed to
  // it, and not diverted on their way elsewhere (or come through a tunnel).
  if (to_self && (tunnel_encrypted(m->tunnel_a) || !(m->arrival_bits & DRIVER_HDR_TRANSPARENT)) &&
      pass_port(dport)) {
    release();
    give_back(packet);
    return;
  }

  if (dispatch_by_pdn(packet, &key) || dispatch_by_sdn(packet)) return;

  if (to_self && m->find_destination && dgram_options.find_destination) {
    release();
    if (dispatch_key_from_packet(&key, ip, udp, p) == 1) {
      give_back(packet);
      return;
    }
    grab();
    if (dispatch_by_pdn(packet, &key) || dispatch_by_sdn(packet)) return;
  }

  int port_matched = 0;
  if (dgram_listener* l = listener_find(dport, sport, 0, &port_matched)) {
    create_connection(packet, l, &key);
    release();
    listener_release(l, 0, 0);
    time_wait();
    return;
  }
  release();

  if (m->packet_flags & PACKET_GIVE_BACK) {
    give_back(packet);
    return;
  }
  drop(p, port_matched ? "packet matches listening port but not source port constraints"
                       : "packet does not match any connection");
}

int dispatch_by_pdn(dgram_packet** packet, const packet_dispatch_node* key) {
  rbtree_node* at = rbtree_find(key, &pdn_tree, pdn_compare);
  if (!at) return 0;
  auto* node = static_cast<packet_dispatch_node*>(at->element);
  dgram_trace(600, *packet, "Found PDN node");
  vconn* vc = node->vc;
  if (!vc) {
    pdn_discard(node);
    release();
    return 1;
  }
  dgram_packet* p = *packet;
  dgram_meta* m = dgram_meta_of(p);
  // The node's reference keeps the connection while the dispatch padlock
  // is held, and its own lock from then on.
  vconn_lock(vc);
  const bool client = node->flags & PDN_CLIENT;
  if (client)
    m->packet_flags |= PACKET_FROM_CLIENT;
  else
    m->packet_flags &= static_cast<uint16_t>(~PACKET_FROM_CLIENT);
  const bool is_stale = stale(vc);

  if ((vc->flags & VC_FLAG_CLOSED) || closing(vc)) {
    dgram_trace(600, p, "Connection in closed state. Dropping packet");
    vconn_unlock(vc);
    release();
    return 1;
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
    vconn_unlock(vc);
    release();
    drop(p, "packet should have arrived through a VPN tunnel but did not");
    return 1;
  }

  if (vc->stats && !(vc->vc_state == VC_STATE_ESTABLISHED && is_stale))
    vconn_svc.stats_count(vc->stats, client ? VC_COUNT_SENT2 : VC_COUNT_RCVD1, udp_length_field(p));

  switch (vc->vc_state) {
    case VC_STATE_ESTABLISHED:
      if (is_stale) {
        // Authorized under settings that have changed: the datagram starts
        // a new connection, authorized afresh.
        release();
        vconn_close(vc);
        grab();
        return 0;
      }
      return forward_established(vc, packet, client);

    case VC_STATE_RULE_CHECK: {
      bool dropped = false;
      if (client) {
        dgram_trace(600, p, "Placing packet on pending queue awaiting sarnex response");
        dropped = vconn_hold_packet(vc, packet) != 0;
      }
      vconn_unlock(vc);
      release();
      if (dropped) drop(p, "insufficient memory to copy packet");
      return 1;
    }

    case VC_STATE_CONNECTING:
      if (!client) {
        if (dgram_options.server_dispatch_mode) {
          vconn_unlock(vc);
          release();
          char text[160];
          log_message("401 Internal error: unexpected server response (%s) received",
                      dgram_packet_text(text, sizeof text, p));
          return 1;
        }
        vc->vc_state = VC_STATE_ESTABLISHED;
        vc->last_activity = dgram_global_tick.load(std::memory_order_relaxed);
      }
      if (is_stale) {
        release();
        vconn_close(vc);
        return 1;
      }
      return forward_established(vc, packet, client);

    default:
      dgram_trace(600, p, "Invalid connection state %d", vc->vc_state);
      vconn_unlock(vc);
      release();
      return 1;
  }
}

int dispatch_by_sdn(dgram_packet** packet) {
  dgram_packet* p = *packet;
  dgram_meta* m = dgram_meta_of(p);
  const uint8_t* ip = p->data + m->ip_offset;
  const uint8_t* udp = p->data + m->transport_offset;
  server_dispatch_node key{};
  memcpy(&key.local_addr, ip + 16, 4);
  memcpy(&key.local_port, udp + 2, 2);
  rbtree_node* at = rbtree_find(&key, &sdn_tree, sdn_compare);
  if (!at) return 0;
  auto* node = static_cast<server_dispatch_node*>(at->element);
  dgram_trace(600, p, "Found SDN node");
  vconn* vc = node->vc;
  if (!vc) {
    sdn_discard(node);
    release();
    drop(p, "virtual connection has been closed");
    return 1;
  }

  vconn_lock(vc);
  if (tunnel_encrypted(vc->server_tunnel) && !tunnel_encrypted(m->tunnel_a)) {
    vconn_unlock(vc);
    release();
    drop(p, "server response should have arrived through a VPN tunnel but did not");
    return 1;
  }
  memcpy(&vc->answer_addr, ip + 12, 4);
  memcpy(&vc->answer_port, udp, 2);
  if (vc->answer_addr != vc->server_addr) {
    vconn_unlock(vc);
    return 0;
  }
  m->packet_flags &= static_cast<uint16_t>(~PACKET_FROM_CLIENT);
  if (vc->stats) vconn_svc.stats_count(vc->stats, VC_COUNT_RCVD1, udp_length_field(p));
  if (vc->flags & VC_FLAG_CLOSED) {
    dgram_trace(600, p, "Connection in closed state. Dropping packet");
    vconn_unlock(vc);
    release();
    return 1;
  }
  if (vc->vc_state != VC_STATE_CONNECTING && vc->vc_state != VC_STATE_ESTABLISHED) {
    vc->sdn = nullptr;
    node->vc = nullptr;
    sdn_discard(node);
    vc->refcount--;  // the node's; the connection is still listed
    vconn_unlock(vc);
    release();
    drop(p, "virtual connection not in the CONNECTING state");
    return 1;
  }

  // The server's side is known now: its answers get a PDN of their own.
  auto* spdn = static_cast<packet_dispatch_node*>(dgram_pool_get_zero(&pdn_pool));
  if (!spdn) {
    vconn_unlock(vc);
    release();
    drop(p, "insufficient memory for packet dispatch node");
    return 1;
  }
  spdn->src_addr = vc->answer_addr;
  spdn->src_port = vc->answer_port;
  spdn->dst_addr = vc->local_addr;
  spdn->dst_port = vc->local_port;
  if (!pdn_insert(spdn)) {
    dgram_pool_put(&pdn_pool, spdn);
    vconn_unlock(vc);
    release();
    return 1;
  }
  spdn->vc = vc;
  vc->server_pdn = spdn;
  vc->refcount++;

  if (vc->answer_port != vc->server_port) {
    // The server answers from another port than the one asked: the client
    // sees the answers come from a port of the firewall's own, and its
    // further datagrams to that port reach the server's answering port.
    if (!vconn_take_to_client_port(vc)) {
      release();
      drop(p,
           "Unable to allocate unnumbered port for client view responder. Closing the virtual connection.");
      vconn_close(vc);
      return 1;
    }
    if (packet_dispatch_node* c = vc->client_pdn) {
      pdn_remove(c);
      c->dst_port = vc->to_client_port;
      at = rbtree_insert(c, &pdn_tree, pdn_compare);
      if (!at || at->element != c) {
        log_message("401 Internal error: Could not add node to packet dispatch tree");
        release();
        vconn_close(vc);
        return 1;
      }
    }
  }

  vc->sdn = nullptr;
  node->vc = nullptr;
  sdn_discard(node);
  vc->refcount--;  // the SDN's; the new PDN holds one

  m->send_src_addr = vc->to_client_addr;
  m->send_src_port = vc->to_client_port;
  m->send_dst_addr = vc->client_addr;
  m->send_dst_port = vc->client_port;
  vc->vc_state = VC_STATE_ESTABLISHED;
  vc->last_activity = dgram_global_tick.load(std::memory_order_relaxed);
  release();
  dgram_forward(vc, packet);
  return 1;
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
        dgram_prefix, vconn_addresses(other, old_text, sizeof old_text),
        vconn_addresses(vc, new_text, sizeof new_text));
    other->vc_state = VC_STATE_ESTABLISHED;
    existing->flags &= ~PDN_CLIENT;
    if (other->client_pdn == existing) other->client_pdn = nullptr;
    if (pending_drain(existing, other)) vconn_release(other, 1, 0);  // the node's reference
    existing->vc = vc;
    vc->server_pdn = existing;
    vc->refcount++;
    return 0;
  }
  node->vc = vc;
  if (client)
    vc->client_pdn = node;
  else
    vc->server_pdn = node;
  vc->refcount++;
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
        dgram_prefix, a, ntohs(vc->local_port));
    return -2;
  }
  node->vc = vc;
  vc->sdn = node;
  vc->refcount++;
  return 0;
}

int server_node_add(vconn* vc) {
  if (dgram_options.server_dispatch_mode) return sdn_add(vc);
  return pdn_add(vc, vc->server_addr, vc->server_port, vc->local_addr, vc->local_port, 0,
                 dgram_options.fixed_server_port, vc->client_addr);
}

int dgram_forward(vconn* vc, dgram_packet** packet) {
  int action = DGRAM_FORWARD_WRITE;
  if (dgram_options.on_forward) action = dgram_options.on_forward(vc, packet);
  if (action == DGRAM_FORWARD_WRITE_CLOSE || action == DGRAM_FORWARD_DROP_CLOSE) vconn_mark_closed(vc);
  const bool write = action == DGRAM_FORWARD_WRITE || action == DGRAM_FORWARD_WRITE_CLOSE;
  dgram_packet* p = *packet;
  dgram_meta* m = dgram_meta_of(p);
  if (write && vc->stats)
    vconn_svc.stats_count(vc->stats, (m->packet_flags & PACKET_FROM_CLIENT) ? VC_COUNT_SENT1 : VC_COUNT_RCVD2,
                          udp_length_field(p));
  if (vc->tos_control) m->tos_control = static_cast<uint16_t>(vc->tos_control);
  vconn_unlock(vc);
  if (!write) return 0;
  return packet_write(packet);
}

int pending_drain(const packet_dispatch_node* node, vconn* vc) {
  while (dgram_packet* p = vconn_take_pending(vc)) {
    dgram_meta* m = dgram_meta_of(p);
    m->send_src_addr = node->src_addr;
    m->send_src_port = node->src_port;
    m->send_dst_addr = node->dst_addr;
    m->send_dst_port = node->dst_port;
    vc->refcount++;
    dgram_forward(vc, &p);
    dgram_packet_free(p);
    if (!vconn_release(vc, 0, 1)) return 0;
  }
  return 1;
}
