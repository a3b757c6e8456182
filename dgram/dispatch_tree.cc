#include "dgram/dispatch_tree.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "dgram/driver.h"
#include "dgram/packet.h"
#include "dgram/state.h"
#include "dgram/vconn.h"
#include "runtime/conf/log.h"

padlock dispatch_lock;
rbtree* pdn_tree;
rbtree* sdn_tree;
dgram_pool pdn_pool;
dgram_pool sdn_pool;
std::atomic<uint32_t> dispatch_pass_ports_version{0};
std::atomic<uintptr_t> dispatch_flows[DISPATCH_FLOW_SLOTS];

namespace {

constexpr int kSdnPoolLimit = 128;
constexpr int kPdnPoolLimit = 256;

template <typename T>
int order(T a, T b) {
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
      dispatch_key_text(n->src_addr, n->src_port, s, sizeof s), dispatch_key_text(n->dst_addr, n->dst_port, d, sizeof d));
}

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
  for (std::atomic<uintptr_t>& slot : dispatch_flows) slot.store(0, std::memory_order_relaxed);
  dgram_pool_init(&sdn_pool, sizeof(server_dispatch_node), kSdnPoolLimit);
  dgram_pool_init(&pdn_pool, sizeof(packet_dispatch_node), kPdnPoolLimit);
  pdn_tree = rbtree_create();
  sdn_tree = rbtree_create();
  padlock_init(&dispatch_lock, PADLOCK_DISPATCH, dgram_options.troubleshoot);
  if (dgram_packet_factory_init() != 0 ||
      !pdn_tree || !sdn_tree) {
    log_message("401 Internal error: Could not initialize packet factory (%m)");
    driver_exit(1);
  }
}

void pdn_remove(packet_dispatch_node* node) {
  const rbtree_node* at = rbtree_find(node, &pdn_tree, pdn_compare);
  if (at && at->element == node) rbtree_delete(node, &pdn_tree, pdn_compare);
}

int dispatch_flows_forget(vconn* vc) {
  int dropped = 0;
  for (int side : {0, 1}) {
    const uint32_t slot = vc->flow_slot[side];
    if (slot == 0) continue;
    vc->flow_slot[side] = 0;
    // An entry a look-up has taken out is dropped by that look-up, which
    // finds the connection's nodes gone.
    uintptr_t entry = reinterpret_cast<uintptr_t>(vc) | static_cast<uintptr_t>(side);
    if (dispatch_flows[slot - 1].compare_exchange_strong(entry, 0)) dropped++;
  }
  return dropped;
}

bool pdn_insert(packet_dispatch_node* node) {
  const rbtree_node* at = rbtree_insert(node, &pdn_tree, pdn_compare);
  if (at && at->element == node) return true;
  if (!at)
    log_message("401 Internal error: Could not add node to packet dispatch tree");
  else
    pdn_log_existing(node);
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

