// NAT mappings and allocation: choosing a call's NAT action and source,
// reverse NAT of destinations, the statistics-daemon hooks of dynamic pools
// and their answer caches.
#include "policy/natmap.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "policy/endpoint.h"
#include "policy/natlocal.h"
#include "policy/natlock.h"
#include "policy/zprobe.h"
#include "runtime/conf/config.h"
#include "runtime/container/rbtree.h"
#include "runtime/host/hostinfo.h"
#include "runtime/host/hostlookup.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/net/dotted.h"
#include "runtime/stats/statsd.h"

namespace {

constexpr int kStatsdTries = 3;
// The width 63 in allocate's sscanf is this size less the terminator; change both together.
constexpr size_t kChoiceAnswer = 64;
// Likewise tied to the width 127 in reverse_allocated.
constexpr size_t kReverseAnswer = 128;
// Also the size of the arrays that callers pass to covering; entries beyond it are ignored.
constexpr int kMaxCovering = 64;  // radix entries that can cover one key, repeats included

// --- answer caches ---

struct choice_entry {
  // Source and destination together are the key; the fields after them are the stored answer and
  // do not take part in comparisons.
  nat_addr_info source;
  nat_addr_info destination;
  nat_choice choice;
  nat_pool* pool;  // holds a reference
  time_t expires;
};

struct reverse_entry {
  uint32_t address;
  nat_reverse_result result;
  nat_pool* pool;  // holds a reference
  time_t expires;
};

rbtree* choice_cache = nullptr;   // under nat_cache_lock
rbtree* reverse_cache = nullptr;  // under nat_cache_lock

// Compares instead of subtracting, because the difference of two unsigned words may not fit an
// int.
int compare_words(const uint32_t* a, const uint32_t* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// Writes five words, which fixes the 10-word arrays and the offset 5 in compare_choice. A field
// added to the key must be added here, or differing calls would share an answer.
void info_words(const nat_addr_info& i, uint32_t* w) {
  w[0] = i.address;
  w[1] = i.interface_address;
  w[2] = i.tunnel.kind_index;
  w[3] = i.tunnel.id;
  w[4] = i.tunnel.address;
}

// The tunnel id is compared with its top bit and kind_index with its lowest bit, unlike in
// tunnel_fields_match. At worst this stores an equivalent call twice.
int compare_choice(const void* node, const void* key) {
  const auto* a = static_cast<const choice_entry*>(node);
  const auto* b = static_cast<const choice_entry*>(key);
  uint32_t wa[10], wb[10];
  info_words(a->source, wa);
  info_words(a->destination, wa + 5);
  info_words(b->source, wb);
  info_words(b->destination, wb + 5);
  return compare_words(wa, wb, 10);
}

// Addresses are compared as stored, in network order. The resulting order is not numeric, but a
// lookup only needs it to be consistent.
int compare_reverse(const void* node, const void* key) {
  const uint32_t a = static_cast<const reverse_entry*>(node)->address;
  const uint32_t b = static_cast<const reverse_entry*>(key)->address;
  return a == b ? 0 : a < b ? -1 : 1;
}

// Collects the expired entries of a walk.
struct expired_list {
  time_t now;
  // Fixed room, so that purging needs no memory of its own.
  void* items[256];
  int count;
  bool more;  // more expired than room: walk again
};

template <typename T>
void collect_expired(const rbtree_node* node, int visit, int, void* arg) {
  // A walk meets an inner node more than once. Acting on one of those visits, or on the leaf
  // visit, lists an entry once, so purge does not free it twice.
  if (visit != RBTREE_BETWEEN && visit != RBTREE_LEAF) return;
  auto* list = static_cast<expired_list*>(arg);
  auto* e = static_cast<T*>(node->element);
  // An entry whose time equals now has expired, which agrees with the test in cache_find.
  if (!e || e->expires > list->now) return;
  if (list->count == static_cast<int>(sizeof list->items / sizeof list->items[0])) {
    list->more = true;
    return;
  }
  list->items[list->count++] = e;
}

// Removes every expired entry of a cache.  Under nat_cache_lock.
template <typename T>
void purge(rbtree* tree, rbtree_compare_fn compare, time_t now) {
  // Entries are gathered first and deleted after the walk, since deleting would change the tree
  // under it. With 600 expired entries the rounds remove 256, 256 and 88, and the third ends the
  // loop.
  for (;;) {
    expired_list list{now, {}, 0, false};
    rbtree_walk_arg(tree, collect_expired<T>, &list);
    for (int i = 0; i < list.count; i++) {
      auto* e = static_cast<T*>(list.items[i]);
      rbtree* t = tree;
      // The tree finds the node by comparing elements, so the entry has to stay allocated until it
      // has been removed.
      rbtree_delete(e, &t, compare);
      nat_pool_release(e->pool);
      free(e);
    }
    if (!list.more) return;
  }
}

// A live entry equal to the key, copied out; false on a miss (after a purge
// when an expired one was found).  Under nat_cache_lock.
template <typename T>
bool cache_find(rbtree* tree, rbtree_compare_fn compare, const T& key, T* out) {
  rbtree* t = tree;
  // Only the fields that compare reads need to be set in the key.
  const rbtree_node* n = rbtree_find(&key, &t, compare);
  if (!n) return false;
  const auto* e = static_cast<const T*>(n->element);
  const time_t now = clock_now();
  if (e->expires > now) {
    *out = *e;
    return true;
  }
  // Finding one stale entry clears out all stale ones, including those nobody asks for again. A
  // plain miss purges nothing.
  purge<T>(tree, compare, now);
  return false;
}

// Stores a copy of the entry (taking a reference on its pool), replacing an
// equal one.  Under nat_cache_lock.
template <typename T>
void cache_store(rbtree* tree, rbtree_compare_fn compare, const T& entry) {
  auto* e = static_cast<T*>(malloc(sizeof(T)));
  if (!e) return;  // not kept: the next call asks again
  *e = entry;
  // Held before an old entry is released below: when both name the same pool, its count cannot
  // reach zero in between.
  nat_pool_hold(e->pool);
  rbtree* t = tree;
  rbtree_node* n = rbtree_insert(e, &t, compare);
  // The insertion failed, so the reference and the copy are given back and the answer is simply
  // not cached.
  if (!n) {
    nat_pool_release(e->pool);
    free(e);
    return;
  }
  // A different element in the returned node means that an equal key was already stored; the new
  // entry takes over its node.
  if (n->element != e) {
    auto* old = static_cast<T*>(n->element);
    n->element = e;  // an equal key: the same place in the tree
    nat_pool_release(old->pool);
    free(old);
  }
}

// Creates the trees on first use and again after nat_cache_flush. If either is lacking, callers go
// on without caching. Under nat_cache_lock.
bool caches_ready() {
  if (!choice_cache) choice_cache = rbtree_create();
  if (!reverse_cache) reverse_cache = rbtree_create();
  return choice_cache && reverse_cache;
}

// --- the walks ---

// The covering entries of a key, most specific first, each entry once.
int covering(radix_tree* tree, uint32_t key, nat_link** out) {
  if (!tree) return 0;
  radix_node* node = nullptr;
  void* chain = nullptr;
  int n = 0;
  for (void* d = radix_tree_match_first(tree, &key, &node, &chain); d && n < kMaxCovering;
       d = radix_tree_match_next(tree, &key, &node, &chain)) {
    // The match walk can return the same entry again. Repeats are not counted in n, so they take
    // no room in out.
    bool seen = false;
    for (int i = 0; i < n && !seen; i++) seen = out[i] == d;
    if (!seen) out[n++] = static_cast<nat_link*>(d);
  }
  return n;
}

// A zero field in want accepts anything. The top bit of the id and the lowest bit of kind_index
// are ignored, so a wanted kind_index of 6 accepts 7, and a wanted 1 counts as zero.
bool tunnel_fields_match(const tunnel_handle& want, const tunnel_handle& have) {
  if (want.address && want.address != have.address) return false;
  if ((want.id & ~TUNNEL_ID_TOP_BIT) && (want.id & ~TUNNEL_ID_TOP_BIT) != (have.id & ~TUNNEL_ID_TOP_BIT))
    return false;
  if ((want.kind_index & ~1u) && (want.kind_index & ~1u) != (have.kind_index & ~1u)) return false;
  return true;
}

// The destination address is not tested here, because the radix lookup in best_mapping has already
// limited the candidates to entries covering it.
bool mapping_matches(const nat_mapping& m, const nat_addr_info& src, const nat_addr_info& dst) {
  const uint32_t client = ntohl(src.address);
  if (client < m.src_low || client > m.src_high) return false;
  if (m.constraints & NAT_SRC_INTERFACE) {
    // The constraint with a zero src_interface means any interface, but it must be known.
    if (src.interface_address == 0) return false;
    if (m.src_interface && m.src_interface != src.interface_address) return false;
  }
  if (m.constraints & NAT_SRC_TUNNEL) {
    // A source outside any tunnel fails even when the mapping leaves all tunnel fields zero.
    if (src.tunnel.id == 0 || !tunnel_fields_match(m.src_tunnel, src.tunnel)) return false;
  }
  const bool in_tunnel = dst.tunnel.id != 0;
  if (!in_tunnel) {
    if (m.constraints & NAT_DST_TUNNEL) return false;
    // A constraint without a particular interface passes here even if the destination has none
    // yet. nat_choose turns it into NAT_REQUIRE_INTERFACE, which satisfies checks against the
    // route found.
    if ((m.constraints & NAT_DST_INTERFACE) && m.dst_interface && m.dst_interface != dst.interface_address)
      return false;
  } else {
    // An interface constraint rules out tunnelled destinations, just as a tunnel constraint rules
    // out the others above.
    if (m.constraints & NAT_DST_INTERFACE) return false;
    if ((m.constraints & NAT_DST_TUNNEL) && !tunnel_fields_match(m.dst_tunnel, dst.tunnel)) return false;
  }
  return true;
}

// Whether a matching candidate takes the place of the best so far.
bool better_or_equal(const nat_mapping& c, const nat_mapping& b) {
  // The candidate must be at least as narrow at both ends. One covering 16 destinations but 512
  // sources does not replace one covering 256 of each.
  if (uint64_t{c.dst_high} - c.dst_low > uint64_t{b.dst_high} - b.dst_low) return false;
  if (uint64_t{c.src_high} - c.src_low > uint64_t{b.src_high} - b.src_low) return false;
  const uint32_t bv[] = {b.src_interface, b.src_tunnel.address, b.src_tunnel.id, b.src_tunnel.kind_index,
                         b.dst_interface, b.dst_tunnel.address, b.dst_tunnel.id, b.dst_tunnel.kind_index};
  const uint32_t cv[] = {c.src_interface, c.src_tunnel.address, c.src_tunnel.id, c.src_tunnel.kind_index,
                         c.dst_interface, c.dst_tunnel.address, c.dst_tunnel.id, c.dst_tunnel.kind_index};
  // The candidate must set every field that the best one sets, and may set more. Values need no
  // comparison, since both mappings have already matched this call.
  for (size_t i = 0; i < sizeof bv / sizeof bv[0]; i++)
    if (bv[i] && !cv[i]) return false;
  return true;
}

// The pointer is into the loaded tables, so the caller keeps nat_config_lock while using it.
const nat_mapping* best_mapping(const nat_addr_info& src, const nat_addr_info& dst) {
  nat_link* entries[kMaxCovering];
  const int n = covering(nat_mapping_tree(), dst.address, entries);
  const nat_mapping* best = nullptr;
  for (int i = 0; i < n; i++) {
    for (const nat_link* l = entries[i]; l; l = l->next) {
      const auto* m = static_cast<const nat_mapping*>(l->item);
      if (!mapping_matches(*m, src, dst)) continue;
      // A full tie goes to the later mapping. When each is narrower in a different respect,
      // neither replaces the other and the earlier one stays, so the order of the walk matters.
      if (!best || better_or_equal(*m, *best)) best = m;
    }
  }
  return best;
}

// --- the statistics-daemon hooks ---

void info_text(const nat_addr_info& i, char* buf, size_t size) {
  char tunnel[TUNHNDL_TEXT_SIZE];
  tunhndl_format(tunnel, &i.tunnel, sizeof tunnel);
  // Address, interface and tunnel, separated by blanks: the form both halves of an "F" request
  // take.
  snprintf(buf, size, "%s %s %s", dotted(i.address).text, dotted(i.interface_address).text, tunnel);
}

// "F": a dynamic pool's address for the call.  Under nat_config_lock.
int allocate(nat_pool* pool, nat_choice* choice, const nat_addr_info& src, const nat_addr_info& dst) {
  choice_entry key{};
  key.source = src;
  key.destination = dst;
  {
    // Another call may have asked for the same pair while this one waited.
    rmutex_guard g(nat_cache_lock);
    choice_entry hit;
    if (caches_ready() && cache_find(choice_cache, compare_choice, key, &hit)) {
      // Only the address is copied, because nat_choose has already filled in the route
      // requirements from the mapping.
      choice->nat_address = hit.choice.nat_address;
      return NAT_ACTION_NAT;
    }
  }
  char s[96], d[96], command[256], answer[kChoiceAnswer];
  info_text(src, s, sizeof s);
  info_text(dst, d, sizeof d);
  snprintf(command, sizeof command, "F %s %s", s, d);
  in_addr_t address;
  char word[kChoiceAnswer] = "";
  // No answer and an answer that is not an address end alike, so a caller cannot tell a full pool
  // from an unreachable daemon.
  if (statsd_request(answer, sizeof answer, command, kStatsdTries) != 1 ||
      sscanf(answer, "%63s", word) != 1 || !inet_addr_parse(word, &address)) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  choice->nat_address = address;
  // The whole choice is stored, route requirements included, so that a later hit in nat_choose
  // needs no walk of the mappings.
  key.choice = *choice;
  key.pool = pool;
  // Read after the exchange, so time spent waiting for the daemon does not shorten the entry's
  // life.
  key.expires = clock_now() + NAT_ANSWER_LIFETIME;
  // Taken only now: lookups in the caches are not held up while the daemon is asked.
  rmutex_guard g(nat_cache_lock);
  if (caches_ready()) cache_store(choice_cache, compare_choice, key);
  return NAT_ACTION_NAT;
}

// "B": the real host behind a dynamic pool's address.  Under
// nat_config_lock.
int reverse_allocated(nat_pool* pool, uint32_t address, nat_reverse_result* result) {
  char command[64], answer[kReverseAnswer];
  snprintf(command, sizeof command, "B %s", dotted(address).text);
  char real[kReverseAnswer], iface[kReverseAnswer], tunnel[kReverseAnswer];
  in_addr_t r, i;
  tunnel_handle t;
  // All three words must be present and parse before the result is written, so a failure leaves it
  // untouched.
  if (statsd_request(answer, sizeof answer, command, kStatsdTries) != 1 ||
      sscanf(answer, "%127s %127s %127s", real, iface, tunnel) != 3 || !inet_addr_parse(real, &r) ||
      !inet_addr_parse(iface, &i) || !tunhndl_parse(&t, tunnel)) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  *result = nat_reverse_result{r, i, t};
  reverse_entry e{address, *result, pool, clock_now() + NAT_ANSWER_LIFETIME};
  rmutex_guard g(nat_cache_lock);
  if (caches_ready()) cache_store(reverse_cache, compare_reverse, e);
  return 0;
}

// -1 until the setting is first read; the value is then kept, so later changes to the
// configuration have no effect. Two threads reading it at once merely do the work twice.
std::atomic<int> nat_debug{-1};

bool debug_on() {
  int d = nat_debug.load();
  if (d < 0) {
    d = config_get_bool("nat.debug", 0);
    nat_debug = d;
  }
  return d == 1;
}

}  // namespace

// Keeps the client's offset: with real_low 100 and nat_low 500, client 107 becomes 507. The client
// is in host order and the result in network order. nat_high is not consulted, so the NAT range
// must be at least as long as the real one.
int map_addr(const nat_pool* pool, uint32_t client, uint32_t* nat_address) {
  if (client < pool->real_low || client > pool->real_high) {
    log_message(
        "301 Internal warning: map_addr called with an address (0x%08x) not in the real address range "
        "(0x%08x-0x%08x).",
        client, pool->real_low, pool->real_high);
    errno = EADDRNOTAVAIL;
    return -1;
  }
  *nat_address = htonl(pool->nat_low + (client - pool->real_low));
  return 0;
}

int nat_choose(nat_choice* choice, const char** name, const nat_addr_info* source,
               const nat_addr_info* destination) {
  if (!choice || !name || !source || !destination) {
    errno = EFAULT;
    return -1;
  }
  // Without tables the call fails, whereas nat_reverse treats the same case as an unmapped
  // address.
  if (!nat_init()) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  *choice = nat_choice{};
  choice_entry key{};
  key.source = *source;
  key.destination = *destination;
  {
    // This guard ends before nat_config_lock is taken, which keeps the order of the two locks:
    // config first, cache inside it.
    rmutex_guard g(nat_cache_lock);
    choice_entry hit;
    // Only allocate stores entries here, so a hit always stands for NAT. Static pools are computed
    // anew, and the local allocator must see its calls to renew their leases.
    if (caches_ready() && cache_find(choice_cache, compare_choice, key, &hit)) {
      *choice = hit.choice;
      *name = hit.pool ? hit.pool->name : nullptr;
      return NAT_ACTION_NAT;
    }
  }

  rmutex_guard g(nat_config_lock);
  const nat_mapping* m = best_mapping(*source, *destination);
  // A call that no mapping covers goes out from the proxy's own address.
  if (!m) {
    *name = "default";
    return NAT_ACTION_FIREWALL;
  }
  // Copied before the action is looked at, because tr_do_nat_mappings checks the route against
  // these for the other actions too.
  choice->required_interface = m->dst_interface;
  choice->required_tunnel = m->dst_tunnel;
  if (m->constraints & NAT_DST_INTERFACE) choice->flags |= NAT_REQUIRE_INTERFACE;
  if (m->constraints & NAT_DST_TUNNEL) choice->flags |= NAT_REQUIRE_TUNNEL;
  *name = m->id;
  // The other actions need no pool; for NAT a missing one is an error.
  if (m->action != NAT_ACTION_NAT) return m->action;
  if (!m->pool) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  // The daemon is asked per pair of source and destination, the local allocator by source alone,
  // so there a client keeps one address for all destinations.
  if (m->pool->flags & NAT_POOL_DYNAMIC)
    return nat_local_installed() ? nat_local_allocate(m->pool, choice, *source)
                                 : allocate(m->pool, choice, *source, *destination);
  if (map_addr(m->pool, ntohl(source->address), &choice->nat_address) != 0) return -1;
  return NAT_ACTION_NAT;
}

int nat_reverse(nat_reverse_result* result, uint32_t address) {
  if (!result) {
    errno = EFAULT;
    return -1;
  }
  *result = nat_reverse_result{address, 0, {}};
  // Without NAT tables the address stands for itself, and that counts as success.
  if (!nat_init()) return 0;
  {
    rmutex_guard g(nat_cache_lock);
    reverse_entry key{address, {}, nullptr, 0}, hit;
    if (caches_ready() && cache_find(reverse_cache, compare_reverse, key, &hit)) {
      *result = hit.result;
      return 0;
    }
  }
  rmutex_guard g(nat_config_lock);
  nat_link* entries[kMaxCovering];
  // Pools are found by their NAT range, most specific first.
  const int n = covering(nat_pool_tree(), address, entries);
  const uint32_t a = ntohl(address);
  // Becomes -1 when a dynamic pool covers the address but has no client for it. The search goes
  // on, since another pool may still answer.
  int outcome = 0;
  for (int i = 0; i < n; i++) {
    for (const nat_link* l = entries[i]; l; l = l->next) {
      auto* p = static_cast<nat_pool*>(l->item);
      if (p->flags & NAT_POOL_DYNAMIC) {
        nat_reverse_result r;
        const int found =
            nat_local_installed() ? nat_local_reverse(p, address, &r) : reverse_allocated(p, address, &r);
        if (found == 0) {
          *result = r;
          return 0;
        }
        outcome = -1;
        continue;
      }
      // A static pool whose NAT range is larger than its real range holds
      // addresses that stand for no real host: those stay unmapped rather
      // than reaching whatever lies past the real range.
      const uint64_t real = uint64_t{p->real_low} + (a - p->nat_low);
      // With nat_low 500 and a real range of 100 to 109, address 505 gives 105, while 515 gives
      // 115 and is passed over. The 64-bit sum cannot wrap back into the range.
      if (real > p->real_high) continue;
      // A locked pool also dictates the interface and tunnel; otherwise both stay zero and routing
      // decides.
      const bool locked = !(p->flags & NAT_POOL_NOT_LOCKED);
      *result = nat_reverse_result{htonl(static_cast<uint32_t>(real)), locked ? p->locked_interface : 0,
                                   locked ? p->locked_tunnel : tunnel_handle{}};
      return 0;
    }
  }
  *result = nat_reverse_result{address, 0, {}};
  // Set at the end, so that the calls in between cannot change what the caller sees.
  if (outcome != 0) errno = EADDRNOTAVAIL;
  return outcome;
}

void nat_cache_flush() {
  rmutex_guard g(nat_cache_lock);
  // With the largest time as now every entry counts as expired, so purge releases the pool
  // references. Destroying the trees then has no elements left to free.
  purge<choice_entry>(choice_cache, compare_choice, static_cast<time_t>(INT64_MAX));
  purge<reverse_entry>(reverse_cache, compare_reverse, static_cast<time_t>(INT64_MAX));
  rbtree_destroy(&choice_cache, nullptr);
  rbtree_destroy(&reverse_cache, nullptr);
}

void nat_reset() {
  rmutex_guard config(nat_config_lock);
  // The cached answers hold references to pools, so they go before the tables do. Taking
  // nat_config_lock first keeps the lock order.
  nat_cache_flush();
  nat_tables_reset();
}

int tr_nat_select(tr_conn_info* record, nat_choice* choice) {
  record->nat_source = sockaddr_in{};
  record->nat_source.sin_family = AF_INET;
  record->arrival_interface = record->source.interface_address;
  // Connections to the proxy itself are not translated: nat_source stays empty and nat_action is
  // not set.
  if (record->flags & TR_CONN_TO_LOCAL) return 0;

  const nat_addr_info source{record->source.address.sin_addr.s_addr, record->arrival_interface,
                             record->source.tunnel.handle};
  // Mappings are matched against the address the client asked for, so the one from before reverse
  // NAT is preferred.
  const nat_addr_info destination{record->destination.prenat_address
                                      ? record->destination.prenat_address
                                      : record->destination.address.sin_addr.s_addr,
                                  record->destination.interface_address, record->destination.tunnel.handle};
  const int action = nat_choose(choice, &record->transform_name, &source, &destination);
  if (action < 0) {
    log_message(
        "343 NAT Warning: Unable to allocate NAT address for client on %s (maybe the NAT pool referenced by "
        "address transform '%s' is full) -- connection will be denied",
        dotted(source.address).text, record->transform_name ? record->transform_name : "??");
    return -1;
  }
  record->nat_action = action;
  if (action == NAT_ACTION_NAT) {
    // Keeps the real client, since nat_source now carries the translated address.
    record->client_address = source.address;
    record->nat_source.sin_addr.s_addr = choice->nat_address;
    record->nat_source.sin_port = record->source.address.sin_port;
  } else if (action != NAT_ACTION_FIREWALL &&
             record->destination.interface_address != record->arrival_interface) {
    // The client's address is kept only when the destination's interface differs from the arrival
    // interface. Otherwise nat_source stays zero, which fails the two strict client actions below
    // and makes NAT_ACTION_CLIENT_MAY fall back to the proxy's own route.
    record->nat_source.sin_addr.s_addr = source.address;
    record->nat_source.sin_port = record->source.address.sin_port;
  }
  const in_addr_t nat = record->nat_source.sin_addr.s_addr;
  // On an address of this host the client's port may already be taken, so port 0 lets the system
  // pick one.
  if (nat && is_local_address(&nat)) record->nat_source.sin_port = 0;
  if (!nat && (action == NAT_ACTION_CLIENT || action == NAT_ACTION_CLIENT_OVERRIDE)) return -1;
  return 0;
}

namespace {

// Whether the route the probe found is the one the choice demands.
bool satisfies(const nat_choice& c, const tr_route_result& r) {
  // A named interface must be matched exactly; with the flag alone, any nonzero interface will do.
  if (c.required_interface) {
    if (c.required_interface != r.interface_address) return false;
  } else if ((c.flags & NAT_REQUIRE_INTERFACE) && r.interface_address == 0) {
    return false;
  }
  // An all-zero requirement passes for every route, so the flag below is what demands some tunnel.
  if (!tunnel_fields_match(c.required_tunnel, r.tunnel.handle)) return false;
  if ((c.flags & NAT_REQUIRE_TUNNEL) && r.tunnel.handle.kind_index == 0) return false;
  return true;
}

// Undoes NAT on the destination.  0 or -1.
int reverse_destination(tr_conn_info* record) {
  tr_endpoint& d = record->destination;
  const uint32_t address = d.address.sin_addr.s_addr;
  nat_reverse_result r;
  // Cleared so that a value left from earlier does not bring up the notice below.
  errno = 0;
  if (nat_reverse(&r, address) != 0) {
    if (errno == EADDRNOTAVAIL)
      log_message(
          "238 nat Notice: The address %s is a member of a dynamic NAT pool, but is currently unassigned.",
          dotted(address).text);
    return -1;
  }
  // An address already saved is kept, so running this again does not replace the original with a
  // translated one.
  const uint32_t before = d.prenat_address ? d.prenat_address : address;
  // Covers an address that no pool translates, which comes back as itself.
  if (r.real == before) return 0;
  d.prenat_address = before;
  const bool renamed = r.real != address;
  if (renamed) {
    // The name belonged to the old address. It is owned by the endpoint, so it is freed, and
    // cleared to avoid a dangling pointer.
    free(d.host_name);
    d.host_name = nullptr;
  }
  d.address.sin_addr.s_addr = r.real;
  d.interface_address = r.interface_address;
  // An empty tunnel in the result leaves the endpoint's own tunnel in place.
  if (r.tunnel.id || r.tunnel.address) {
    d.tunnel.handle = r.tunnel;
    d.tunnel.flags |= 0x04;
  }
  if (renamed && tr_endpoint_complete(&d, TR_COMPLETE_DESTINATION_FLAGS) != 0) return -1;
  return 0;
}

}  // namespace

int tr_do_nat_mappings(tr_conn_info* record) {
  if (!record) return -1;
  const bool debug = debug_on();
  // Comes first because selection and the route probe both work on the real destination.
  if (!(record->flags & TR_CONN_TO_LOCAL) && reverse_destination(record) != 0) return -1;

  tr_route_result chosen{};
  bool done = false;
  // The choice depends on the outgoing interface and tunnel, which are known for certain only
  // after probing. Each round selects, probes and compares; on a mismatch the route found becomes
  // the destination's, and the next round selects again with it.
  for (int attempt = 0; attempt < NAT_ATTEMPTS && !done; attempt++) {
    nat_choice choice{};
    // A refusal ends the call at once, since it is not a matter of the route.
    if (const int r = tr_nat_select(record, &choice); r != 0) return r;
    if (record->flags & TR_CONN_TO_LOCAL) return 0;
    tr_route_result required{}, own{};
    if (tr_reflect_route(record, &required, &own) != 0) return -1;
    switch (record->nat_action) {
      case NAT_ACTION_FIREWALL:
        chosen = own;
        break;
      case NAT_ACTION_CLIENT_MAY:
        // A zero source means that the client's address could not be kept, and this action then
        // accepts the proxy's own route.
        chosen = record->nat_source.sin_addr.s_addr ? required : own;
        break;
      default:
        chosen = required;
        break;
    }
    if (chosen.source == 0) {
      if (debug) log_message("120 NAT Info: Failed to find suitable source address");
      continue;
    }
    if (satisfies(choice, chosen)) {
      done = true;
      break;
    }
    // These fields are what tr_nat_select reads, so a mapping bound to the route actually found
    // can match next time.
    record->destination.interface_address = chosen.interface_address;
    record->destination.tunnel = chosen.tunnel;
    // The name described the previous interface; it is filled in again once the route is settled.
    record->destination.interface_name[0] = '\0';
    if (debug) log_message("120 NAT Info: NAT Enforcement fails. Retrying.");
  }
  // The choice and the route never agreed within NAT_ATTEMPTS rounds, so the connection is
  // refused.
  if (!done) return -1;

  const uint32_t client = record->source.address.sin_addr.s_addr;
  // Both strict client actions promise the client's own address, which cannot work when the
  // traffic leaves by the interface it came in on. NAT_ACTION_CLIENT_MAY is not refused here.
  if ((record->nat_action == NAT_ACTION_CLIENT || record->nat_action == NAT_ACTION_CLIENT_OVERRIDE) &&
      chosen.interface_address == record->arrival_interface && chosen.source == client) {
    log_message(
        "343 NAT Warning: NAT rule %s was chosen, but client transparency is not possible as both the source "
        "(%s->if=%s) and destination interfaces (if=%s->%s) are the same. Please update your address mapping "
        "entry.",
        record->transform_name ? record->transform_name : "??", dotted(client).text,
        dotted(record->arrival_interface).text, dotted(chosen.interface_address).text,
        dotted(record->destination.address.sin_addr.s_addr).text);
    return -1;
  }
  // Other tunnels are not copied from the final route; the destination keeps what it had.
  if (tunnel_encrypted(chosen.tunnel)) record->destination.tunnel = chosen.tunnel;
  // The probe's source is final and may differ from the selected one, for example when the proxy's
  // own route was taken.
  record->nat_source.sin_addr.s_addr = chosen.source;
  record->destination.interface_address = chosen.interface_address;
  if (chosen.interface_address && tr_interface_name(&record->destination) != 0) return -1;
  // The proxy's own address has no need of the client's port, so the system picks one.
  if (record->nat_action == NAT_ACTION_FIREWALL) record->nat_source.sin_port = 0;
  return 0;
}
