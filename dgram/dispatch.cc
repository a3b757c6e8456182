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
#include "runtime/host/hostlookup.h"
#include "runtime/log/log.h"

namespace {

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

// "client/port->destination/port": a connection's addresses for log lines.
const char* vconn_addresses(const vconn* vc, char* buf, size_t size) {
  char c[48], d[48];
  snprintf(buf, size, "%s->%s", dispatch_key_text(vc->client_addr, vc->client_port, c, sizeof c),
           dispatch_key_text(vc->req_addr, vc->req_port, d, sizeof d));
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

dispatch_result pdn_lookup(dgram_packet** packet, const packet_dispatch_node* key, padlock_guard& dispatch,
                           bool remember);
struct flow_note;
dispatch_result pdn_deliver(dgram_packet** packet, vconn_hold&& vc, bool client, bool is_stale,
                            padlock_guard* dispatch, const flow_note* note);

// The trees a datagram goes through, the server dispatch tree only where
// the program has one.  remember: the key is the datagram's own and the
// calling thread owns the established-flow table, so that an established
// connection found by the key goes into the table.
dispatch_result dispatch_trees(dgram_packet** packet, const packet_dispatch_node* key,
                               padlock_guard& dispatch, bool remember) {
  if (pdn_lookup(packet, key, dispatch, remember) == DISPATCH_DONE) return DISPATCH_DONE;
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

// ---- The established-flow table (see dispatch.h).

constexpr int kClientSide = 0;
constexpr int kServerSide = 1;

size_t flow_index(const packet_dispatch_node* k) {
  const uint64_t addrs = (uint64_t{k->src_addr} << 32 | k->dst_addr) * 0x9E3779B97F4A7C15ull;
  const uint64_t ports = (uint64_t{k->src_port} << 16 | k->dst_port) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<size_t>((addrs ^ ports) >> (64 - DISPATCH_FLOW_BITS));
}

bool same_key(const packet_dispatch_node* a, const packet_dispatch_node* b) {
  return a->src_addr == b->src_addr && a->dst_addr == b->dst_addr && a->src_port == b->src_port &&
         a->dst_port == b->dst_port;
}

// The connection's entry for a side (connection locked; the calling thread
// owns the table): made when there is none and its slot is free, each
// holding a reference; the pass-port knowledge is renewed either way.
void flow_remember(vconn* vc, const packet_dispatch_node* key, int side, bool pass, uint32_t pass_version) {
  vc->flow_pass[side] = pass ? 1 : 0;
  vc->flow_pass_version[side] = pass_version;
  if (vc->flow_slot[side] != 0) return;
  const size_t at = flow_index(key);
  if (dispatch_flows[at] != 0) return;
  dispatch_flows[at] = reinterpret_cast<uintptr_t>(vc) | static_cast<uintptr_t>(side);
  vconn_ref(vc);
  vc->flow_slot[side] = static_cast<uint32_t>(at + 1);
}

// The connection the table names for the datagram's key, locked and held,
// when the entry is still good (see dispatch.h); its side in *client.
// Otherwise the entry (if any) is dropped, and nothing is held.  The
// calling thread owns the table: the entry's reference keeps the
// connection while it is locked.  pass_applies: the datagram is one the
// pass-ports list applies to.
vconn_hold flow_find(const packet_dispatch_node* key, bool pass_applies, bool* client) {
  uintptr_t& slot = dispatch_flows[flow_index(key)];
  const uintptr_t entry = slot;
  if (entry == 0) return {};
  vconn* vc = reinterpret_cast<vconn*>(entry & ~uintptr_t{1});
  const int side = static_cast<int>(entry & 1);
  vconn_lock(vc);
  const packet_dispatch_node* node = side == kClientSide ? vc->client_pdn : vc->server_pdn;
  const bool good = node && node->vc == vc && same_key(node, key) &&
                    ((node->flags & PDN_CLIENT) != 0) == (side == kClientSide) &&
                    vc->vc_state == VC_STATE_ESTABLISHED && !(vc->flags & VC_FLAG_CLOSED) && !stale(vc) &&
                    (!pass_applies || (!vc->flow_pass[side] &&
                                       vc->flow_pass_version[side] ==
                                           dispatch_pass_ports_version.load(std::memory_order_relaxed)));
  if (!good) {
    slot = 0;
    vc->flow_slot[side] = 0;
    vconn_release(vc, 1, 0);
    return {};
  }
  *client = side == kClientSide;
  return vconn_hold(vc, vconn_hold::adopt_lock_t{});
}

}  // namespace

void dispatch_flows_reclaim() {
  // Tested here, where the datagram path sees it without a call.
  if (!dispatch_flows_retired_pending.load(std::memory_order_relaxed)) return;
  vconn* chain = dispatch_flows_take_retired();
  while (vconn* vc = chain) {
    vconn_lock(vc);
    chain = vc->flow_retired_next;
    vc->flow_retired_next = nullptr;
    vc->flow_retired = 0;
    for (int side : {kClientSide, kServerSide}) {
      const uint32_t slot = vc->flow_slot[side];
      if (slot == 0) continue;
      vc->flow_slot[side] = 0;
      // The slot names this connection: only the owner changes slots, and
      // it keeps flow_slot in step with them under the connection's lock.
      dispatch_flows[slot - 1] = 0;
      vc->refcount--;  // the entry's; the list's is still held
    }
    vconn_release(vc, 1, 0);  // the list's
  }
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

void dgram_packet_arrived(dgram_packet** packet) {
  dgram_packet* p = *packet;
  if (packet_decode(p) != 0) return;
  const dgram_program& prog = *dgram_prog;
  if (!prog.packet->validate(p)) return;
  if (dgram_trace_due(TRACE_DATAGRAMS)) dgram_trace(TRACE_DATAGRAMS, p, "Validated packet");
  const dgram_meta* m = dgram_meta_of(p);
  const uint8_t* transport = p->data + m->transport_offset;
  uint16_t dport, sport;
  memcpy(&dport, transport + 2, 2);
  memcpy(&sport, transport, 2);
  const bool to_self = m->arrival_bits & DRIVER_HDR_TO_SELF;

  packet_dispatch_node key;
  prog.packet->key(&key, p->data + m->ip_offset, transport);
  // Services of the firewall itself that reach it unproxied: addressed to
  // it, and not diverted on their way elsewhere (or come through a tunnel),
  // when the destination port is a pass port.
  const bool pass_applies =
      to_self && (tunnel_encrypted(m->tunnel_a) || !(m->arrival_bits & DRIVER_HDR_TRANSPARENT));

  // An established flow: neither the dispatch padlock nor the trees.  Only
  // the table's owner (the main loop) uses the table; it first lets go of
  // the connections closed since its last datagram.
  const bool owner = dispatch_flows_owned();
  if (owner) {
    dispatch_flows_reclaim();
    bool client = false;
    if (vconn_hold vc = flow_find(&key, pass_applies, &client)) {
      if (dgram_trace_due(TRACE_DATAGRAMS)) dgram_trace(TRACE_DATAGRAMS, p, "Found PDN node");
      pdn_deliver(packet, std::move(vc), client, false, nullptr, nullptr);
      return;
    }
  }

  // One hold of the dispatch padlock covers the pass-ports check and the
  // tree lookups; it is given up as soon as a connection is found.
  padlock_guard dispatch(dispatch_lock);
  if (pass_applies && pass_port(dport)) {
    dispatch.unlock();
    give_back(packet);
    return;
  }

  if (dispatch_trees(packet, &key, dispatch, owner) == DISPATCH_DONE) return;

  if (to_self && m->find_destination && dgram_options.hooks.find_destination) {
    dispatch.unlock();
    if (dispatch_key_from_packet(&key, p) == 1) {
      give_back(packet);
      return;
    }
    dispatch.lock();
    if (dispatch_trees(packet, &key, dispatch, false) == DISPATCH_DONE) return;
  }

  int port_matched = 0;
  if (dgram_listener* l = listener_find(dport, sport, 0, &port_matched)) {
    create_connection(packet, l, &key, dispatch);
    if (dispatch.owns_lock()) dispatch.unlock();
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

namespace {

// What the look-up in the packet dispatch tree noted, under the dispatch
// padlock, for the established-flow table.
struct flow_note {
  const packet_dispatch_node* key;
  bool pass;  // the key's destination port is a pass port
  uint32_t version;
};

// A datagram of a connection found by its key (held, the dispatch padlock
// given up): the datagram's side, the connection's state, the forwarding.
// is_stale as found under the connection's lock.  dispatch: the caller's
// padlock guard, taken again when a stale established connection sends the
// datagram on to the listeners (the established-flow table has none: it
// never finds a stale connection).  note: an established connection goes
// into the established-flow table.
dispatch_result pdn_deliver(dgram_packet** packet, vconn_hold&& vc, bool client, bool is_stale,
                            padlock_guard* dispatch, const flow_note* note) {
  dgram_packet* p = *packet;
  dgram_meta* m = dgram_meta_of(p);
  if (client)
    m->packet_flags |= PACKET_FROM_CLIENT;
  else
    m->packet_flags &= static_cast<uint16_t>(~PACKET_FROM_CLIENT);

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
    dgram_seam.stats.count(vc->stats, client ? VC_COUNT_SENT2 : VC_COUNT_RCVD1, transport_length(p));

  switch (vc->vc_state) {
    case VC_STATE_ESTABLISHED:
      if (is_stale) {
        // Authorized under settings that have changed: the datagram starts
        // a new connection, authorized afresh.
        vc.close();
        dispatch->lock();
        return DISPATCH_UNMATCHED;
      }
      if (note)
        flow_remember(vc.get(), note->key, client ? kClientSide : kServerSide, note->pass, note->version);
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

dispatch_result pdn_lookup(dgram_packet** packet, const packet_dispatch_node* key, padlock_guard& dispatch,
                           bool remember) {
  rbtree_node* at = rbtree_find(key, &pdn_tree, pdn_compare);
  if (!at) return DISPATCH_UNMATCHED;
  auto* node = static_cast<packet_dispatch_node*>(at->element);
  if (dgram_trace_due(TRACE_DATAGRAMS)) dgram_trace(TRACE_DATAGRAMS, *packet, "Found PDN node");
  if (!node->vc) {
    pdn_discard(node);
    return DISPATCH_DONE;
  }
  vconn_hold vc(node->vc);
  const bool client = node->flags & PDN_CLIENT;
  // Whether the key's destination port is a pass port is read here, under
  // the dispatch padlock, for the established-flow table.
  flow_note note{key, false, 0};
  const bool noted = remember && vc->vc_state == VC_STATE_ESTABLISHED;
  if (noted) {
    note.pass = pass_port(key->dst_port);
    note.version = dispatch_pass_ports_version.load(std::memory_order_relaxed);
  }
  dispatch.unlock();
  const bool is_stale = stale(vc.get());
  return pdn_deliver(packet, std::move(vc), client, is_stale, &dispatch, noted ? &note : nullptr);
}

}  // namespace

dispatch_result dispatch_by_pdn(dgram_packet** packet, const packet_dispatch_node* key,
                                padlock_guard& dispatch) {
  return pdn_lookup(packet, key, dispatch, false);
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
  if (vc->stats) dgram_seam.stats.count(vc->stats, VC_COUNT_RCVD1, transport_length(p));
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
      pdn_log_existing(existing);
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
                           transport_length(p));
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
