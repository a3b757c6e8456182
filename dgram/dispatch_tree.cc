/*
 * Keeps the two ordered trees of dispatch nodes and the chain of connections waiting to leave the
 * established-flow table. dispatch_init must run before the rest, since it creates the trees and
 * the padlock. The trees compare keys alone, so insertion and removal also compare node addresses
 * to tell a node from another with an equal key. A retired connection is pushed on the chain,
 * which the table's owner later takes whole.
 */
#include "dgram/dispatch_tree.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "dgram/driver.h"
#include "dgram/packet.h"
#include "dgram/state.h"
#include "dgram/vconn.h"
#include "runtime/log/log.h"

padlock dispatch_lock;
rbtree* pdn_tree;
rbtree* sdn_tree;
dgram_pool pdn_pool;
dgram_pool sdn_pool;
std::atomic<uint32_t> dispatch_pass_ports_version{0};
uintptr_t dispatch_flows[DISPATCH_FLOW_SLOTS];
std::atomic<bool> dispatch_flows_retired_pending{false};
std::atomic<const char*> dispatch_flows_owner{nullptr};

namespace {

constexpr int kSdnPoolLimit = 128;
constexpr int kPdnPoolLimit = 256;

// The connections retired from the flow table, chained through their
// flow_retired_next (dispatch padlock).
vconn* flows_retired = nullptr;

template <typename T>
int order(T a, T b) {
  // Compares instead of subtracting, because a difference would wrap: 1 minus 0xFFFFFFFF is 2 in
  // 32 bits, which would sort the smaller value last.
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

const char* dispatch_key_text(uint32_t addr, uint16_t port, char* buf, size_t size) {
  char a[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, a, sizeof a);
  snprintf(buf, size, "%s/%u", a, ntohs(port));
  return buf;
}

void pdn_log_existing(const packet_dispatch_node* n) {
  char s[48], d[48];
  log_message(
      "401 Internal error: Existing node (%s->%s) found in packet dispatch tree while adding new node",
      dispatch_key_text(n->src_addr, n->src_port, s, sizeof s),
      dispatch_key_text(n->dst_addr, n->dst_port, d, sizeof d));
}

// The connection and the flags take no part, so nodes of two connections with the same four parts
// compare equal.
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
  for (uintptr_t& slot : dispatch_flows) slot = 0;
  flows_retired = nullptr;
  dispatch_flows_retired_pending.store(false, std::memory_order_relaxed);
  dispatch_flows_claim();
  dgram_pool_init(&sdn_pool, sizeof(server_dispatch_node), kSdnPoolLimit);
  dgram_pool_init(&pdn_pool, sizeof(packet_dispatch_node), kPdnPoolLimit);
  pdn_tree = rbtree_create();
  sdn_tree = rbtree_create();
  padlock_init(&dispatch_lock, PADLOCK_DISPATCH, dgram_options.troubleshoot);
  if (dgram_packet_factory_init() != 0 || !pdn_tree || !sdn_tree) {
    log_message("401 Internal error: Could not initialize packet factory (%m)");
    driver_exit(1);
  }
}

void pdn_remove(packet_dispatch_node* node) {
  const rbtree_node* at = rbtree_find(node, &pdn_tree, pdn_compare);
  // Deletion goes by key, so without the address check it could unlink another connection's node
  // that has the same key.
  if (at && at->element == node) rbtree_delete(node, &pdn_tree, pdn_compare);
}

void dispatch_flows_retire(vconn* vc) {
  // A connection already on the chain must not be linked again: that would overwrite its link and
  // take a second reference. With both slots 0 it has no entry to empty.
  if (vc->flow_retired || (vc->flow_slot[0] == 0 && vc->flow_slot[1] == 0)) return;
  vc->flow_retired = 1;
  vconn_ref(vc);
  vc->flow_retired_next = flows_retired;
  flows_retired = vc;
  dispatch_flows_retired_pending.store(true, std::memory_order_relaxed);
}

void dispatch_flows_claim() {
  dispatch_flows_owner.store(&dispatch_flows_thread_mark, std::memory_order_relaxed);
}

vconn* dispatch_flows_take_retired() {
  padlock_grab(&dispatch_lock, __FILE__, __LINE__);
  vconn* chain = flows_retired;
  flows_retired = nullptr;
  // Cleared while the padlock is still held; after the release it could wipe out the hint of a
  // connection retired in between.
  dispatch_flows_retired_pending.store(false, std::memory_order_relaxed);
  padlock_release(&dispatch_lock, __FILE__, __LINE__);
  return chain;
}

bool pdn_insert(packet_dispatch_node* node) {
  const rbtree_node* at = rbtree_insert(node, &pdn_tree, pdn_compare);
  // The insert hands back the node that now holds the key: this one on success, an earlier one for
  // a duplicate, null on failure.
  if (at && at->element == node) return true;
  if (!at)
    log_message("401 Internal error: Could not add node to packet dispatch tree");
  else
    pdn_log_existing(node);
  return false;
}

void pdn_discard(packet_dispatch_node* node) {
  // Unlinked before it goes to the pool, or the tree would keep pointing at a record that can be
  // handed out again.
  pdn_remove(node);
  dgram_pool_put(&pdn_pool, node);
}

void sdn_discard(server_dispatch_node* node) {
  rbtree_node* at = rbtree_find(node, &sdn_tree, sdn_compare);
  if (at && at->element == node) rbtree_delete(node, &sdn_tree, sdn_compare);
  dgram_pool_put(&sdn_pool, node);
}
