// NAT pools: the natpool.cf reader, the two trees and the pool lifetimes.
#include "policy/natpool.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "policy/natlocal.h"
#include "runtime/conf/cfg.h"
#include "runtime/conf/paths.h"
#include "runtime/host/hostinfo.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/netdb_cache.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

constexpr int kChangeInterval = 15;  // seconds between tests of natpool.cf
constexpr int kLineSize = 1024;
constexpr size_t kRangeMax = 39;  // longest address range text

std::atomic<bool> initialised{false};
// Both trees hold only nat_link entries that point at items. The mappings list owns the mappings,
// and the pools list holds one counted reference to each pool, so links must go before the items
// they point to.
radix_tree* mapping_tree = nullptr;
radix_tree* pool_tree = nullptr;
nat_mapping* mappings = nullptr;
nat_pool* pools = nullptr;
filechange_state natpool_state;
// arp.cf publishes NAT addresses for the firewall to answer for; a change
// there is a reason to hand the address list out again.
filechange_state arp_state;
std::atomic<nat_address_list_hook> address_list_hook{nullptr};

// The set of names, never emptied while calls may point into it.
rmutex names_lock;
std::unordered_set<std::string>* names = nullptr;

// --- blocks and trees ---

uint32_t mask_of(int length) { return length == 0 ? 0 : ~uint32_t{0} << (32 - length); }

// Adds the item to the entry of one block (newest first).
bool add_block(radix_tree* tree, const nat_block& b, void* item) {
  // Blocks are kept in host order and the tree's keys in network order, hence the conversions here
  // and in remove_block. A null mask stands for a single address, and both functions must pass it
  // the same way to reach the same entry.
  const uint32_t key = htonl(b.prefix);
  const uint32_t mask = htonl(mask_of(b.length));
  radix_node* leaf = radix_tree_insert(tree, &key, b.length == 32 ? nullptr : &mask);
  auto* link = static_cast<nat_link*>(malloc(sizeof(nat_link)));
  if (!leaf || !link) {
    free(link);
    log_message("301 Internal warning: Failed to add item to radix_tree");
    return false;
  }
  // One block can serve several items, for instance two mappings with the same destination, so the
  // entry's data is the head of a list.
  link->item = item;
  link->next = static_cast<nat_link*>(leaf->data);
  leaf->data = link;
  return true;
}

// Takes the item out of the entry of one block; the entry goes with its
// last item.
void remove_block(radix_tree* tree, const nat_block& b, const void* item) {
  const uint32_t key = htonl(b.prefix);
  const uint32_t mask = htonl(mask_of(b.length));
  radix_node* leaf = radix_tree_lookup_exact(tree, &key, b.length == 32 ? nullptr : &mask);
  if (!leaf) return;
  // Walks the address of each link pointer, so unlinking the head also updates leaf->data without
  // a separate case.
  for (nat_link** p = reinterpret_cast<nat_link**>(&leaf->data); *p; p = &(*p)->next) {
    if ((*p)->item != item) continue;
    nat_link* gone = *p;
    *p = gone->next;
    free(gone);
    break;
  }
  if (!leaf->data) radix_tree_delete(tree, leaf);
}

// All or nothing: when block i cannot be added, blocks 0 to i-1 are taken out again, so the caller
// may free the item. An inclusive IPv4 range needs at most 62 blocks, so 64 places are enough.
bool add_range(radix_tree* tree, uint32_t low, uint32_t high, void* item) {
  nat_block blocks[64];
  const int n = nat_range_blocks(low, high, blocks, 64);
  for (int i = 0; i < n; i++) {
    if (add_block(tree, blocks[i], item)) continue;
    for (int j = 0; j < i; j++) remove_block(tree, blocks[j], item);
    return false;
  }
  return true;
}

// Splits the range afresh and relies on getting the same blocks as add_range did, so an item's low
// and high must not change while it is in a tree.
void remove_range(radix_tree* tree, uint32_t low, uint32_t high, const void* item) {
  nat_block blocks[64];
  const int n = nat_range_blocks(low, high, blocks, 64);
  for (int i = 0; i < n; i++) remove_block(tree, blocks[i], item);
}

// Handed to radix_tree_flush for each entry's data. It frees the links only; the items stay with
// their lists.
void free_links(void* data) {
  for (auto* l = static_cast<nat_link*>(data); l;) {
    nat_link* next = l->next;
    free(l);
    l = next;
  }
}

// Gives back the mapping's reference to its pool, which may be null. The id is not freed, because
// it points into the shared set of names.
void mapping_free(nat_mapping* m) {
  if (!m) return;
  nat_pool_release(m->pool);
  free(m);
}

// The pool was built by placement new in calloc memory, so it needs an explicit destructor call
// and then free, not delete. Its local allocations go first, while the pool is still whole.
void pool_free(nat_pool* p) {
  nat_local_pool_free(p);
  p->~nat_pool();
  free(p);
}

// --- the mapping under construction ---

struct parse_state {
  // This state outlives a line of natpool.cf, so one mapping may be spread over several lines
  // until its "end".
  nat_mapping* mapping = nullptr;
  nat_pool* pool = nullptr;  // the mapping's own pool record, not yet shared
  int line = 0;
};

// The low ends are 0 from calloc and the high ends all ones, so a mapping that gives no src or dst
// covers every address.
nat_mapping* mapping_new() {
  auto* m = static_cast<nat_mapping*>(calloc(1, sizeof(nat_mapping)));
  if (!m) return nullptr;
  m->src_high = 0xffffffffu;
  m->dst_high = 0xffffffffu;
  return m;
}

// Starts with one reference, which belongs to the parser and later passes to the mapping. With
// real_high all ones, a pool that gives no real range takes every client.
nat_pool* pool_new() {
  void* mem = calloc(1, sizeof(nat_pool));
  if (!mem) return nullptr;
  auto* p = new (mem) nat_pool{};
  p->flags = NAT_POOL_QUAL_IF | NAT_POOL_QUAL_GW;
  p->real_high = 0xffffffffu;
  p->refs.store(1);
  return p;
}

// Plain free is enough for the mapping: its pool field stays null until finish_mapping has taken
// the pool over from st.pool, so the pool is released once, here or through the mapping.
void drop_pending(parse_state& st) {
  free(st.mapping);
  st.mapping = nullptr;
  if (st.pool) nat_pool_release(st.pool);
  st.pool = nullptr;
}

// Outcome of one directive: 0 done, or the reason of a refusal.
const char* const kTunnel = "Cannot parse string as a tunnel identifier";
const char* const kConvert = "Unable to convert to an address";
const char* const kResolve = "Hostname cannot be resolved";
const char* const kParse = "Address cannot be parsed";
const char* const kRange = "Invalid address range";
const char* const kNatType = "Unrecognized nat type";
const char* const kQualType = "Unrecognized qual type";
const char* const kNoSource = "No source address specification";
const char* const kNoDestination = "No destination address specification";
const char* const kCreate = "Unable to create mapping entry";
// read_file recognises this reason by comparing pointers, not text, so directive has to return
// this very constant.
const char* const kUnknown = "";  // an unknown directive

// An address range: one dotted address, two joined by "-", or a host name.
const char* parse_range(const char* value, uint32_t* low, uint32_t* high) {
  if (!value || !*value) return kParse;
  bool name = false;
  for (const char* p = value; *p; p++)
    if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == '-')) name = true;
  // A character other than a digit, dot or dash makes the whole value a host name, so "web-1" is
  // looked up and not split at its dash. Only one address of the host is asked for, and it becomes
  // both ends.
  if (name) {
    in_addr_t a[1];
    if (netdb_cache_byname(value, a, 1) < 1) return kResolve;
    *low = *high = ntohl(a[0]);
    return nullptr;
  }
  if (strlen(value) > kRangeMax) return kParse;
  const char* dash = strchr(value, '-');
  // A second dash is refused here, so the text after the first dash is a single address.
  if (dash && strchr(dash + 1, '-')) return kParse;
  std::string first = dash ? std::string(value, static_cast<size_t>(dash - value)) : std::string(value);
  in_addr_t a, b;
  if (!inet_addr_parse(first.c_str(), &a)) return kConvert;
  if (dash && !inet_addr_parse(dash + 1, &b)) return kConvert;
  if (!dash) b = a;
  if (ntohl(b) < ntohl(a)) return kRange;
  *low = ntohl(a);
  *high = ntohl(b);
  return nullptr;
}

// An interface value: a dotted address, an interface name or "*" (0).
const char* parse_interface(const char* value, uint32_t* out) {
  if (!value || !*value) return kConvert;
  if (strcmp(value, "*") == 0) {
    *out = 0;
    return nullptr;
  }
  // The result stays in network order, unlike that of parse_range.
  in_addr_t a;
  if (inet_addr_parse(value, &a)) {
    *out = a;
    return nullptr;
  }
  // Cleared first so that an EINVAL left by an earlier call cannot turn this lookup into a
  // refusal. An interface whose address comes back as 0 is stored as
  // NAT_INTERFACE_WITHOUT_ADDRESS, since 0 already means "*".
  errno = 0;
  a = ifaddr(value);
  if (a == static_cast<in_addr_t>(-1) && errno == EINVAL) return kConvert;
  *out = a ? a : NAT_INTERFACE_WITHOUT_ADDRESS;
  return nullptr;
}

const char* parse_tunnel(const char* value, tunnel_handle* out) {
  if (value && strcmp(value, "*") == 0) {
    *out = tunnel_handle{};
    return nullptr;
  }
  if (!value || !tunhndl_parse(out, value)) return kTunnel;
  return nullptr;
}

// One less than the number of addresses, which does for comparing two ranges and keeps the full
// range free of overflow.
uint64_t width(uint32_t low, uint32_t high) { return uint64_t{high} - low; }

// Both ends are inclusive, so ranges that share a single address overlap.
bool pools_overlap(const nat_pool* a, const nat_pool* b) {
  return a->nat_low <= b->nat_high && b->nat_low <= a->nat_high;
}

// Names are compared by pointer, which works because nat_name returns one pointer per text. Flags
// are not compared: when a later definition matches, the pool already in the list keeps its own.
bool pools_identical(const nat_pool* a, const nat_pool* b) {
  const bool same_name = (!a->name || !b->name) ? a->name == b->name : a->name == b->name;
  return a->real_low == b->real_low && a->real_high == b->real_high && a->nat_low == b->nat_low &&
         a->nat_high == b->nat_high && same_name;
}

bool same_tunnel(const tunnel_handle& a, const tunnel_handle& b) {
  return a.kind_index == b.kind_index && a.id == b.id && a.address == b.address;
}

// Writes into and returns the caller's buffer of at least INET_ADDRSTRLEN bytes, so two addresses
// in one message need two buffers.
char* dotted_host(uint32_t host_order, char* buf) {
  const in_addr a{htonl(host_order)};
  inet_ntop(AF_INET, &a, buf, INET_ADDRSTRLEN);
  return buf;
}

// "end": checks, pool sharing and insertion.
const char* finish_mapping(parse_state& st) {
  nat_mapping* m = st.mapping;
  if (m->src_high == 0) return kNoSource;
  // A mapping that names no action gets the default one, never an action
  // the NAT step does not know.
  if (m->action == 0) m->action = NAT_ACTION_FIREWALL;
  if (m->dst_high == 0) return kNoDestination;
  if (nat_pool* p = st.pool) {
    // With fewer NAT addresses than clients a fixed one-to-one mapping is impossible. A real range
    // of 256 addresses (width 255) over 16 NAT addresses (width 15) becomes dynamic even without
    // the "dynamic" directive.
    if (width(p->nat_low, p->nat_high) < width(p->real_low, p->real_high)) p->flags |= NAT_POOL_DYNAMIC;
    // A pool whose NAT range meets a current pool's is the same pool or an
    // overlap; every current pool is compared, not only those that hold
    // the new range's first address.
    nat_pool* same = nullptr;
    for (nat_pool* q = pools; q; q = q->next) {
      // During a reload the previous pools are still in the list, marked old. They are passed
      // over, or an unchanged file would clash with its own earlier pools.
      if ((q->flags & NAT_POOL_OLD) || !pools_overlap(p, q)) continue;
      if (pools_identical(p, q)) {
        same = q;
        continue;
      }
      char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN], c[INET_ADDRSTRLEN], d[INET_ADDRSTRLEN];
      log_message(
          "343 nat Warning: two NAT pools have overlapping NAT address ranges: pool %s: %s-%s and pool %s: "
          "%s-%s",
          q->name ? q->name : "<unnamed>", dotted_host(q->nat_low, a), dotted_host(q->nat_high, b),
          p->name ? p->name : "<unnamed>", dotted_host(p->nat_low, c), dotted_host(p->nat_high, d));
      // Must follow the message, which still reads p. Returning null lets read_file go on with the
      // rest of the line, whereas a reason would end it.
      drop_pending(st);
      return nullptr;  // refused; the warning was the message
    }
    if (same) {
      // A pool is locked to the source interface and tunnel of the first mapping that uses it.
      // When a second mapping shares the pool from another interface or tunnel, the lock is
      // removed and later mappings do not restore it.
      if (!(same->flags & NAT_POOL_NOT_LOCKED) &&
          !(same->locked_interface == m->src_interface && same_tunnel(same->locked_tunnel, m->src_tunnel))) {
        same->locked_interface = 0;
        same->locked_tunnel = tunnel_handle{};
        same->flags |= NAT_POOL_NOT_LOCKED;
      }
      // The parser's own record holds its only reference here, so this frees it; the mapping then
      // takes a reference to the shared pool instead.
      nat_pool_release(p);
      nat_pool_hold(same);
      p = same;
    } else {
      p->locked_interface = m->src_interface;
      p->locked_tunnel = m->src_tunnel;
      // On failure st.pool is still set and the pool is not yet in the list, so drop_pending in
      // read_file frees it.
      if (!add_range(pool_tree, p->nat_low, p->nat_high, p)) return kCreate;
      p->next = pools;
      pools = p;
      nat_pool_hold(p);  // the list's reference
      // The mapping keeps the reference it was built with.
    }
    // The reference moves from the parser to the mapping. Leaving st.pool set would let
    // drop_pending release it a second time.
    st.pool = nullptr;
    m->pool = p;
    // Only clients the pool can map use the mapping.
    if (m->src_low < p->real_low) m->src_low = p->real_low;
    if (m->src_high > p->real_high) m->src_high = p->real_high;
  }
  // The mapping tree is keyed by destination; the source range and the constraints are only stored
  // in the mapping.
  if (!add_range(mapping_tree, m->dst_low, m->dst_high, m)) {
    // Cleared before the mapping is freed, or drop_pending would free it again after the refusal.
    // A pool added above stays in the list, held by the list's own reference.
    st.mapping = nullptr;
    mapping_free(m);
    return kCreate;
  }
  m->next = mappings;
  mappings = m;
  st.mapping = nullptr;
  return nullptr;
}

// Applies one token to the mapping under construction: 0 or a reason.
const char* directive(parse_state& st, const char* token) {
  const char* name = token;
  // A leading "*" marks a directive that may be unknown: "*foo=1" is skipped without harm to the
  // mapping, while "foo=1" discards it. A known name works the same with or without the star.
  const bool optional = *name == '*';
  if (optional) name++;
  const char* eq = strchr(name, '=');
  const std::string key = eq ? std::string(name, static_cast<size_t>(eq - name)) : std::string(name);
  // Null when the token has no "=", which is normal for "end", "duplicate" and "dynamic"; the
  // parsers of the other values have to cope with it.
  const char* value = eq ? eq + 1 : nullptr;

  enum kind {
    ID,
    PID,
    END,
    REAL,
    NAT,
    SRC,
    DST,
    SRCTUN,
    SRCIF,
    DSTTUN,
    DSTIF,
    DUPLICATE,
    DYNAMIC,
    QUAL,
    ACTION
  };
  static const struct {
    const char* name;
    kind k;
    // True for directives that write to the pool record, which is created at the first of them. A
    // mapping that uses none ends with a null pool.
    bool pool;
  } table[] = {
      {"id", ID, false},          {"pid", PID, true},        {"end", END, false},
      {"real", REAL, true},       {"nat", NAT, true},        {"src", SRC, false},
      {"dst", DST, false},        {"srctun", SRCTUN, false}, {"srcif", SRCIF, false},
      {"dsttun", DSTTUN, false},  {"dstif", DSTIF, false},   {"duplicate", DUPLICATE, true},
      {"dynamic", DYNAMIC, true}, {"qual", QUAL, true},      {"action", ACTION, false},
  };
  const auto* d =
      std::find_if(std::begin(table), std::end(table), [&](const auto& e) { return key == e.name; });
  if (d == std::end(table)) return optional ? nullptr : kUnknown;

  // The first known directive opens a mapping, whichever it is, and so after "end" the next one
  // starts afresh.
  if (!st.mapping && !(st.mapping = mapping_new())) return kCreate;
  if (d->pool && !st.pool && !(st.pool = pool_new())) return kCreate;
  nat_mapping* m = st.mapping;
  nat_pool* p = st.pool;
  switch (d->k) {
    case ID:
      m->id = nat_name(value ? value : "");
      return m->id ? nullptr : kCreate;
    case PID:
      p->name = nat_name(value ? value : "");
      return p->name ? nullptr : kCreate;
    case END:
      return finish_mapping(st);
    case REAL:
      return parse_range(value, &p->real_low, &p->real_high);
    case NAT:
      return parse_range(value, &p->nat_low, &p->nat_high);
    case SRC:
      return parse_range(value, &m->src_low, &m->src_high);
    case DST:
      return parse_range(value, &m->dst_low, &m->dst_high);
    case SRCTUN:
      m->constraints |= NAT_SRC_TUNNEL;
      return parse_tunnel(value, &m->src_tunnel);
    case DSTTUN:
      m->constraints |= NAT_DST_TUNNEL;
      return parse_tunnel(value, &m->dst_tunnel);
    case SRCIF:
      m->constraints |= NAT_SRC_INTERFACE;
      return parse_interface(value, &m->src_interface);
    case DSTIF:
      m->constraints |= NAT_DST_INTERFACE;
      return parse_interface(value, &m->dst_interface);
    case DUPLICATE:
      p->flags |= NAT_POOL_DUPLICATE;
      return nullptr;
    case DYNAMIC:
      p->flags |= NAT_POOL_DYNAMIC;
      return nullptr;
    // A leading "!" clears the qualifier. Since pool_new sets "if" and "gw", the tokens qual=!gw
    // qual=hndl leave "if" and "hndl" set.
    case QUAL: {
      const char* q = value ? value : "";
      const bool clear = *q == '!';
      if (clear) q++;
      uint32_t bit = 0;
      if (strcmp(q, "if") == 0) bit = NAT_POOL_QUAL_IF;
      if (strcmp(q, "gw") == 0) bit = NAT_POOL_QUAL_GW;
      if (strcmp(q, "hndl") == 0) bit = NAT_POOL_QUAL_HNDL;
      if (!bit) return kQualType;
      p->flags = clear ? p->flags & ~bit : p->flags | bit;
      return nullptr;
    }
    case ACTION: {
      static const struct {
        const char* name;
        int action;
      } actions[] = {{"nat", NAT_ACTION_NAT},
                     {"client_may", NAT_ACTION_CLIENT_MAY},
                     {"client", NAT_ACTION_CLIENT},
                     {"client_override", NAT_ACTION_CLIENT_OVERRIDE},
                     {"firewall", NAT_ACTION_FIREWALL}};
      for (const auto& a : actions) {
        if (value && strcmp(value, a.name) == 0) {
          m->action = a.action;
          return nullptr;
        }
      }
      return kNatType;
    }
  }
  return nullptr;
}

void read_file(const char* path) {
  cfg_file* f = cfg_open(path, "r");
  // A file that cannot be opened adds nothing, so a reload then ends with no mappings and the old
  // pools leave the list.
  if (!f) return;
  parse_state st;
  char line[kLineSize + 1];
  while (cfg_gets(line, sizeof line, f)) {
    // A comment line needs "#" as its very first character; after leading blanks it is read as a
    // directive.
    if (line[0] == '#') continue;
    char* save = nullptr;
    for (char* token = strtok_r(line, " \t\r\n", &save); token; token = strtok_r(nullptr, " \t\r\n", &save)) {
      const bool had_mapping = st.mapping != nullptr;
      const char* reason = directive(st, token);
      if (!reason) {
        if (had_mapping && !st.mapping) continue;  // finished, or refused with its own message
        continue;
      }
      if (reason == kUnknown)
        log_message("343 NAT Warning: Invalid item found (%s) on line %d of %s", token, cfg_lineno(f), path);
      else
        log_message("343 NAT Warning: Unable to process item (%s) on line %d of %s%s%s", token, cfg_lineno(f),
                    path, " -- ", reason);
      // Discards all that was gathered for this mapping, from earlier lines as well, and skips the
      // rest of the line. Mappings already finished stay in force.
      drop_pending(st);
      break;
    }
  }
  cfg_close(f);
  if (st.mapping) {
    log_message("343 NAT Warning: Found extra directives at end of nat configuration -- missing end?");
    drop_pending(st);
  }
}

}  // namespace

int nat_range_blocks(uint32_t low, uint32_t high, nat_block* out, int room) {
  if (high < low || room < 1) return 0;
  if (low == high) {
    out[0] = nat_block{low, 32};
    return 1;
  }
  if (low == 0 && high == 0xffffffffu) {
    out[0] = nat_block{0, 0};
    return 1;
  }
  // From the low end, the largest aligned block that fits each time; the
  // last one must end at the high end.
  int n = 0;
  uint64_t at = low;
  // One past the high end, in 64 bits because 0xffffffff + 1 does not fit in 32.
  const uint64_t end = uint64_t{high} + 1;
  while (at < end && n < room) {
    int length = 32;
    while (length > 0) {
      const uint64_t size = uint64_t{1} << (32 - (length - 1));
      if ((at & (size - 1)) != 0 || at + size > end) break;
      length--;
    }
    out[n++] = nat_block{static_cast<uint32_t>(at), length};
    at += uint64_t{1} << (32 - length);
  }
  // Happens when out has too little room; the blocks returned then cover only the lower part of
  // the range.
  if (at != end)
    log_message("301 Internal warning: In add_to_tree, upper (0x%08lx) != lower (0x%08lx) - 1",
                static_cast<unsigned long>(high), static_cast<unsigned long>(at));
  return n;
}

const char* nat_name(const char* text) {
  if (!text) return nullptr;
  rmutex_guard g(names_lock);
  try {
    if (!names) names = new std::unordered_set<std::string>;
    // Elements of an unordered_set do not move when it grows, so the pointer stays good until
    // nat_tables_reset. Equal texts give the same pointer, which pools_identical depends on.
    return names->emplace(text).first->c_str();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void nat_pool_hold(nat_pool* pool) {
  // Relaxed order is enough for taking a reference, as the caller must already have the pool kept
  // alive by another one.
  if (pool) pool->refs.fetch_add(1, std::memory_order_relaxed);
}

void nat_pool_release(nat_pool* pool) {
  // The acquire-release order makes what other threads wrote before giving up their references
  // visible to the one that frees the pool.
  if (pool && pool->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) pool_free(pool);
}

// These four accessors take no lock, and reload frees mappings and links, so a caller must keep a
// reload from running while it follows the pointers.
radix_tree* nat_mapping_tree() { return mapping_tree; }
radix_tree* nat_pool_tree() { return pool_tree; }
nat_mapping* nat_mapping_list() { return mappings; }
nat_pool* nat_pool_list() { return pools; }

void nat_set_address_list_hook(nat_address_list_hook hook) {
  // Pairs with the acquire load in report_address_list. A null hook turns the reports off.
  address_list_hook.store(hook, std::memory_order_release);
}

namespace {

// A report is one start call, one call per pool and one end call, so an empty list still gives
// start and end. nat_init and nat_refresh hold nat_config_lock throughout, so the hook runs under
// it.
void report_address_list() {
  const nat_address_list_hook hook = address_list_hook.load(std::memory_order_acquire);
  if (!hook) return;
  hook(NAT_ADDRESS_LIST_START, 0, 0);
  for (const nat_pool* p = pools; p; p = p->next) hook(NAT_ADDRESS_LIST_POOL, p->nat_low, p->nat_high);
  hook(NAT_ADDRESS_LIST_END, 0, 0);
}

void reload() {
  // Marked before the file is read, so that finish_mapping can tell these pools from the ones it
  // adds.
  for (nat_pool* p = pools; p; p = p->next) p->flags |= NAT_POOL_OLD;
  // The links go before the mappings they point to are freed. The pools survive the loop below
  // because the list still holds a reference to each.
  radix_tree_flush(mapping_tree, free_links);
  while (mappings) {
    nat_mapping* next = mappings->next;
    mapping_free(mappings);
    mappings = next;
  }
  read_file(paths_natpool_cf());
  // Allocations the proxy made itself move to the new pools.
  nat_local_carry(pools);
  // Old pools leave the tree and the list; each goes when the last cached
  // answer that refers to it goes.
  for (nat_pool** pp = &pools; *pp;) {
    nat_pool* p = *pp;
    if (!(p->flags & NAT_POOL_OLD)) {
      pp = &p->next;
      continue;
    }
    *pp = p->next;
    // Done before the release, which may free the pool whose range is read here. Its links are
    // found by item, so a new pool on the same addresses keeps its entries.
    remove_range(pool_tree, p->nat_low, p->nat_high, p);
    nat_pool_release(p);
  }
}

}  // namespace

// Takes no lock itself; nat_init and nat_refresh call it with nat_config_lock held. A change of
// arp.cf alone repeats the report without rereading the pools.
void nat_load() {
  // Both files are tested at every call, so a change of either is seen
  // within its interval whatever the other does.
  const bool arp_changed = file_changed(paths_arp_cf(), &arp_state, kChangeInterval) != 0;
  const bool reread = file_changed(paths_natpool_cf(), &natpool_state, kChangeInterval) != 0;
  if (reread) reload();
  if (reread || arp_changed) report_address_list();
}

// Returns 1 when the tables are ready and 0 when a tree could not be made. In that case
// initialised stays false, so the next call tries again and keeps a tree that was already created.
int nat_init() {
  if (initialised.load(std::memory_order_acquire)) return 1;
  rmutex_guard config(nat_config_lock);
  // Tested again under the lock, since another thread may have finished the set-up while this one
  // waited.
  if (initialised.load(std::memory_order_relaxed)) return 1;
  {
    rmutex_guard cache(nat_cache_lock);
    if ((!mapping_tree && radix_tree_create(&mapping_tree, 4) != 0) ||
        (!pool_tree && radix_tree_create(&pool_tree, 4) != 0)) {
      log_message("301 Internal warning: Unable to initialize NAT trees");
      return 0;
    }
  }
  nat_load();
  // Set only after the load, so a thread that passes the unlocked test at the top finds the tables
  // filled.
  initialised.store(true, std::memory_order_release);
  return 1;
}

void nat_refresh() {
  if (!nat_init()) return;
  rmutex_guard g(nat_config_lock);
  nat_load();
}

void nat_dump(FILE* out) {
  if (!out || !nat_init()) return;
  rmutex_guard g(nat_config_lock);
  char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
  char tunnel[TUNHNDL_TEXT_SIZE];
  for (const nat_pool* p = pools; p; p = p->next) {
    fprintf(out, "NAT pool id: %s (%d mappings)\n", p->name ? p->name : "<unnamed>", nat_local_count(p));
    fprintf(out, "    Flags: %s\n", (p->flags & NAT_POOL_OLD) ? "old " : "");
    fprintf(out, "    Real address: %s-%s\n", dotted_host(p->real_low, a), dotted_host(p->real_high, b));
    // Without NAT_POOL_NOT_LOCKED, a zero interface or an all-zero tunnel means that the first
    // mapping named none, so nothing is printed for it.
    if (!(p->flags & NAT_POOL_NOT_LOCKED)) {
      if (p->locked_interface)
        fprintf(out, "    Locked to interface: %s\n", dotted_host(ntohl(p->locked_interface), a));
      if (p->locked_tunnel.id || p->locked_tunnel.address || p->locked_tunnel.kind_index)
        fprintf(out, "    Locked to tunnel: %s\n", tunhndl_format(tunnel, &p->locked_tunnel, sizeof tunnel));
    }
    fprintf(out, "    NAT address: %s-%s\n", dotted_host(p->nat_low, a), dotted_host(p->nat_high, b));
    nat_local_dump(out, p);
    fprintf(out, "\n");
  }
  for (const nat_mapping* m = mappings; m; m = m->next) {
    fprintf(out, "Mapping id: %s\n", m->id ? m->id : "<unnamed>");
    fprintf(out, "    Source address: %s-%s\n", dotted_host(m->src_low, a), dotted_host(m->src_high, b));
    if (m->constraints & NAT_SRC_INTERFACE)
      fprintf(out, "    On interface: %s\n", dotted_host(ntohl(m->src_interface), a));
    if (m->constraints & NAT_SRC_TUNNEL)
      fprintf(out, "    Via tunnel: %s\n", tunhndl_format(tunnel, &m->src_tunnel, sizeof tunnel));
    fprintf(out, "    Destination address: %s-%s\n", dotted_host(m->dst_low, a), dotted_host(m->dst_high, b));
    fprintf(out, "    Action: %d", m->action);
    if (m->action == NAT_ACTION_NAT && m->pool)
      fprintf(out, " (pool %s)", m->pool->name ? m->pool->name : "<unnamed>");
    fprintf(out, "\n\n");
  }
}

// Links go first, then mappings with their pool references, then the list's references. A pool
// that something else still holds outlives this call. Only names_lock is taken, so no other thread
// may be using the tables.
void nat_tables_reset() {
  radix_tree_flush(mapping_tree, free_links);
  radix_tree_flush(pool_tree, free_links);
  radix_tree_destroy(&mapping_tree);
  radix_tree_destroy(&pool_tree);
  while (mappings) {
    nat_mapping* next = mappings->next;
    mapping_free(mappings);
    mappings = next;
  }
  while (pools) {
    nat_pool* next = pools->next;
    nat_pool_release(pools);
    pools = next;
  }
  natpool_state = filechange_state{};
  arp_state = filechange_state{};
  address_list_hook.store(nullptr);
  initialised.store(false);
  rmutex_guard g(names_lock);
  // Ends the life of every pointer nat_name gave out, including the name in a pool that is still
  // held elsewhere, so this comes after the mappings and the list are gone.
  delete names;
  names = nullptr;
}
