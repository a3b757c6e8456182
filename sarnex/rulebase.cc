#include "sarnex/rulebase.h"

#include <strings.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "runtime/conf/config.h"
#include "runtime/log/log.h"
#include "sarnex/location.h"
#include "sarnex/memstat.h"
#include "sarnex/timeauth.h"

// --- The index ---

namespace {

struct addr_key {
  uint32_t low, high, qualifier, tunnel_id, tunnel_gw;
  auto operator<=>(const addr_key&) const = default;
};

struct name_less {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return gwname_compare(a, b) < 0; }
};

using name_map = std::map<std::string, std::vector<gwr_tree*>, name_less>;

// The flat forms a question reads, built on the first question after a
// change (the ordered maps stay the index's record, in the order the rule
// base is walked and dumped):
// - nodes of one address (hosts) in a table by address, so that finding
//   them is one probe;
// - nodes of a range by low address as an implicit balanced tree: the node
//   of a range [lo, hi) of positions is its middle, and beside its low and
//   high address is the highest high address in the range, so that a
//   descent reads one small array and touches a node only when its range
//   holds the address;
// - names, once there are more than a few, in hash tables by their folded
//   text (a domain without its "."), so that each name a question tries is
//   one probe.
struct stab_entry {
  uint32_t low, high, maxhigh;
};

// A slot of the host table: an address, its first node and where its run
// of nodes (one per set of qualifiers) starts among the host nodes.  An
// address of 0 marks a free slot (an address node of address 0 is a range:
// AD_ALL).
struct host_slot {
  uint32_t address;
  uint32_t run;
  const gwr_tree* first;
};

// A slot of a name table: the hash of the folded name (0 never stands for
// a name: see name_hash_of), the name as the map keeps it and its nodes.
struct name_slot {
  uint64_t hash;
  const std::string* name;
  const std::vector<gwr_tree*>* nodes;
};

// Indexes of at most this many hosts keep their table inline, in the
// record a question reads first: most indexes below a source hold one.
constexpr size_t kInlineHosts = 2;

}  // namespace

struct rule_index {
  // What a question reads, first.
  bool stale = false;
  uint32_t host_mask = 0;                 // table size - 1; 0: no host nodes
  uint32_t host_shift = 0;                // 64 - log2(table size): the hash's top bits
  const host_slot* host_table = nullptr;  // inline_hosts or hosts_table's
  host_slot inline_hosts[2 * kInlineHosts]{};
  std::vector<stab_entry> stab;
  std::vector<gwr_tree*> ranges;  // in the map's order
  // The nodes of every address (0 to all ones), among the ranges from
  // every_begin to every_end: they hold every question's address, so they
  // are read directly, and the interval index has one part before them and
  // one after them: a node of every address in the index would make every
  // descent go down to its leaf.
  size_t every_begin = 0, every_end = 0;
  std::vector<gwr_tree*> host_nodes;  // in the map's order
  std::vector<host_slot> hosts_table;
  std::vector<name_slot> host_names, domain_names;  // empty while the maps are small
  // The record.
  std::map<addr_key, gwr_tree*> by_address;
  name_map hosts;    // names that do not begin with "."
  name_map domains;  // names that begin with ".", keyed without it
};

namespace {

gwr_tree* node_new(const gwloc* l, bool by_name) {
  memstat_add(MEMSTAT_GWR_TREE);
  gwr_tree* n = new gwr_tree{};
  n->qualifier = l->qualifier;
  n->tunnel_id = l->tunnel_id;
  n->tunnel_gw = l->tunnel_gw;
  if (by_name)
    n->name = l->name;
  else {
    n->low = l->low;
    n->high = l->high;
  }
  return n;
}

void index_free(rule_index* ix);

void node_free(gwr_tree* n) {
  memstat_sub(MEMSTAT_GWR_TREE);
  memstat_sub(MEMSTAT_GWR_TREE_LIST, static_cast<int>(n->rules.size()));
  for (gwr* r : n->rules) rule_release(r);
  index_free(n->below);
  delete n;
}

void index_free(rule_index* ix) {
  if (!ix) return;
  for (auto& [key, node] : ix->by_address) node_free(node);
  for (name_map* m : {&ix->hosts, &ix->domains})
    for (auto& [key, nodes] : *m)
      for (gwr_tree* node : nodes) node_free(node);
  delete ix;
}

bool same_qualifiers(const gwr_tree* n, const gwloc* l) {
  return n->qualifier == l->qualifier && n->tunnel_id == l->tunnel_id && n->tunnel_gw == l->tunnel_gw;
}

gwr_tree* address_node(rule_index& ix, const gwloc* l) {
  const addr_key key{l->low, l->high, l->qualifier, l->tunnel_id, l->tunnel_gw};
  auto [it, added] = ix.by_address.try_emplace(key, nullptr);
  if (added) {
    it->second = node_new(l, false);
    ix.stale = true;
  }
  return it->second;
}

gwr_tree* name_node(rule_index& ix, const gwloc* l) {
  const bool domain = l->name[0] == '.';
  name_map& m = domain ? ix.domains : ix.hosts;
  const std::string_view key = domain ? std::string_view(l->name).substr(1) : std::string_view(l->name);
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), std::vector<gwr_tree*>{}).first;
  for (gwr_tree* n : it->second)
    if (same_qualifiers(n, l)) return n;
  gwr_tree* n = node_new(l, true);
  it->second.push_back(n);
  ix.stale = true;
  return n;
}

// The nodes a location is entered under: by address when it has one (or
// stands for every address), by name when it has one.
template <class Visit>
void location_nodes(rule_index& ix, const gwloc* l, Visit visit) {
  if (l->low != 0 || l->kind == AD_ALL) visit(address_node(ix, l));
  if (!l->name.empty()) visit(name_node(ix, l));
}

uint32_t build_maxhigh(rule_index& ix, size_t lo, size_t hi) {
  if (lo >= hi) return 0;
  const size_t mid = lo + (hi - lo) / 2;
  const uint32_t m =
      std::max({ix.ranges[mid]->high, build_maxhigh(ix, lo, mid), build_maxhigh(ix, mid + 1, hi)});
  ix.stab[mid].maxhigh = m;
  return m;
}

// Below this many names a lookup in the ordered map costs no more than a
// hash probe, and most indexes below a source hold one or two.
constexpr size_t kHashedNames = 16;

// Open addressing with linear probing, at most half full.
size_t table_size(size_t entries) {
  size_t size = 4;
  while (size < 2 * entries) size *= 2;
  return size;
}

uint64_t name_hash_of(std::string_view folded) {
  const uint64_t h = std::hash<std::string_view>()(folded);
  return h ? h : 1;
}

void hash_names(const name_map& m, std::vector<name_slot>& table) {
  table.clear();
  if (m.size() <= kHashedNames) return;
  table.assign(table_size(m.size()), name_slot{0, nullptr, nullptr});
  const size_t mask = table.size() - 1;
  for (const auto& [name, nodes] : m) {
    const uint64_t h = name_hash_of(gwname_key(name));
    size_t at = h & mask;
    while (table[at].name) at = (at + 1) & mask;
    table[at] = {h, &name, &nodes};
  }
}

// The top bits of a multiplicative hash: addresses of a rule base are
// often runs of neighbours, and the low and middle bits of the product of
// neighbours fall into clusters that linear probing would walk through.
size_t host_hash_of(uint32_t address, uint32_t shift) {
  return static_cast<size_t>((static_cast<uint64_t>(address) * 0x9E3779B97F4A7C15ull) >> shift);
}

uint32_t shift_for(size_t size) { return static_cast<uint32_t>(64 - std::countr_zero(size)); }

void hash_hosts(rule_index& ix) {
  const size_t n = ix.host_nodes.size();
  ix.hosts_table.clear();
  ix.host_mask = 0;
  ix.host_shift = 0;
  ix.host_table = nullptr;
  if (n == 0) return;
  host_slot* table = ix.inline_hosts;
  size_t size = 2 * kInlineHosts;
  if (n > kInlineHosts) {
    ix.hosts_table.assign(table_size(n), host_slot{0, 0, nullptr});
    table = ix.hosts_table.data();
    size = ix.hosts_table.size();
  } else {
    std::fill(std::begin(ix.inline_hosts), std::end(ix.inline_hosts), host_slot{0, 0, nullptr});
  }
  const uint32_t shift = shift_for(size);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = ix.host_nodes[i]->low;
    if (i > 0 && ix.host_nodes[i - 1]->low == a) continue;  // the run's first is in the table
    size_t at = host_hash_of(a, shift);
    while (table[at].address != 0) at = (at + 1) & (size - 1);
    table[at] = {a, static_cast<uint32_t>(i), ix.host_nodes[i]};
  }
  ix.host_table = table;
  ix.host_mask = static_cast<uint32_t>(size - 1);
  ix.host_shift = shift;
}

void index_freeze(rule_index& ix) {
  if (!ix.stale) return;
  ix.host_nodes.clear();
  ix.ranges.clear();
  for (const auto& [key, node] : ix.by_address)
    (key.low == key.high ? ix.host_nodes : ix.ranges).push_back(node);
  hash_hosts(ix);
  ix.stab.resize(ix.ranges.size());
  for (size_t i = 0; i < ix.ranges.size(); ++i) ix.stab[i] = {ix.ranges[i]->low, ix.ranges[i]->high, 0};
  // In key order the nodes of every address follow the other ranges that
  // start at 0 and come before every range that starts above it.
  ix.every_begin = 0;
  while (ix.every_begin < ix.ranges.size() && ix.ranges[ix.every_begin]->low == 0 &&
         ix.ranges[ix.every_begin]->high != ~0u)
    ++ix.every_begin;
  ix.every_end = ix.every_begin;
  while (ix.every_end < ix.ranges.size() && ix.ranges[ix.every_end]->low == 0 &&
         ix.ranges[ix.every_end]->high == ~0u)
    ++ix.every_end;
  build_maxhigh(ix, 0, ix.every_begin);
  build_maxhigh(ix, ix.every_end, ix.ranges.size());
  hash_names(ix.hosts, ix.host_names);
  hash_names(ix.domains, ix.domain_names);
  ix.stale = false;
}

bool qualifiers_hold(const gwr_tree* n, const query_endpoint& e) {
  return (n->qualifier == 0 || n->qualifier == e.qualifier) &&
         (n->tunnel_id == 0 || n->tunnel_id == e.tunnel_id) &&
         (n->tunnel_gw == 0 || n->tunnel_gw == e.tunnel_gw);
}

// Every range node in [lo, hi) that holds the address.
void stab(const rule_index& ix, size_t lo, size_t hi, const query_endpoint& e,
          std::vector<const gwr_tree*>& out) {
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const stab_entry& k = ix.stab[mid];
    if (k.maxhigh < e.address) return;
    stab(ix, lo, mid, e, out);
    if (k.low > e.address) return;  // so is every node after it
    if (k.high >= e.address && qualifiers_hold(ix.ranges[mid], e)) out.push_back(ix.ranges[mid]);
    lo = mid + 1;
  }
}

// Every address node that holds the address, in the map's order: ranges
// that start below it, the nodes of that very address, ranges that start
// at it.
void address_matches(const rule_index& ix, const query_endpoint& e, std::vector<const gwr_tree*>& out) {
  const size_t start = out.size();
  stab(ix, 0, ix.every_begin, e, out);
  for (size_t i = ix.every_begin; i < ix.every_end; ++i)
    if (qualifiers_hold(ix.ranges[i], e)) out.push_back(ix.ranges[i]);
  stab(ix, ix.every_end, ix.ranges.size(), e, out);
  if (!ix.host_table || e.address == 0) return;
  size_t at = host_hash_of(e.address, ix.host_shift);
  while (ix.host_table[at].address != 0 && ix.host_table[at].address != e.address)
    at = (at + 1) & ix.host_mask;
  const host_slot& slot = ix.host_table[at];
  if (slot.address == 0) return;
  size_t here = start;
  while (here < out.size() && out[here]->low < e.address) ++here;
  const size_t ranges_after = out.size() - here;
  if (qualifiers_hold(slot.first, e)) out.push_back(slot.first);
  for (size_t i = slot.run + 1; i < ix.host_nodes.size() && ix.host_nodes[i]->low == e.address; ++i)
    if (qualifiers_hold(ix.host_nodes[i], e)) out.push_back(ix.host_nodes[i]);
  std::rotate(out.begin() + static_cast<std::ptrdiff_t>(here),
              out.end() - static_cast<std::ptrdiff_t>(out.size() - here - ranges_after), out.end());
}

void nodes_holding(const std::vector<gwr_tree*>& nodes, const query_endpoint& e,
                   std::vector<const gwr_tree*>& out) {
  for (const gwr_tree* n : nodes)
    if (qualifiers_hold(n, e)) out.push_back(n);
}

// The nodes of one name: folded is the name in lower case, as the tables
// are hashed; names compare in any case.
void name_matches(const name_map& m, const std::vector<name_slot>& table, std::string_view folded,
                  const query_endpoint& e, std::vector<const gwr_tree*>& out) {
  if (table.empty()) {
    const auto it = m.find(folded);
    if (it != m.end()) nodes_holding(it->second, e, out);
    return;
  }
  const uint64_t h = name_hash_of(folded);
  const size_t mask = table.size() - 1;
  for (size_t at = h & mask; table[at].name; at = (at + 1) & mask) {
    if (table[at].hash == h && gwname_compare(*table[at].name, folded) == 0) {
      nodes_holding(*table[at].nodes, e, out);
      return;
    }
  }
}

// Every node of the index that holds the endpoint.  Each node is found at
// most once: the keys looked up are all different.
void index_matches(rule_index& ix, const query_endpoint& e, std::vector<const gwr_tree*>& out) {
  index_freeze(ix);
  address_matches(ix, e, out);
  if (e.host.empty() || (ix.hosts.empty() && ix.domains.empty())) return;
  char buf[256];
  std::string longer;
  std::string_view host;
  if (e.host.size() <= sizeof buf) {
    for (size_t i = 0; i < e.host.size(); ++i) buf[i] = gwname_lower(e.host[i]);
    host = std::string_view(buf, e.host.size());
  } else {
    longer = gwname_key(e.host);
    host = longer;
  }
  if (!ix.hosts.empty()) name_matches(ix.hosts, ix.host_names, host, e, out);
  if (ix.domains.empty()) return;
  name_matches(ix.domains, ix.domain_names, host, e, out);
  for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1))
    name_matches(ix.domains, ix.domain_names, host.substr(dot + 1), e, out);
}

rule_base* current_base = nullptr;

void base_release(rule_base* b) {
  gwr_list_release(&b->rules);
  index_free(b->sources);
  b->sources = nullptr;
  b->added = 0;
}

// --- Services ---

struct service_query {
  std::string_view text;
  bool port_form;
  uint32_t port;
  std::string_view protocol;
};

service_query service_parse(std::string_view s) {
  service_query q{s, false, 0, {}};
  size_t i = 0;
  uint64_t port = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    port = std::min<uint64_t>(port * 10 + static_cast<uint64_t>(s[i] - '0'), UINT32_MAX);
    ++i;
  }
  if (i > 0 && i < s.size() && s[i] == '/') {
    q.port_form = true;
    q.port = static_cast<uint32_t>(port);
    q.protocol = s.substr(i + 1);
  }
  return q;
}

bool equal_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool service_matches(const gwr* r, const service_query& q) {
  const gwlim* lim = gwr_limits(r);
  if (!lim || lim->services.empty()) return r->perm == GWR_DENY;
  for (const gwservice& s : lim->services) {
    if (s.all_protocols) return true;
    if (q.port_form) {
      if (s.port_range && s.has_protocol && q.port >= s.port_low && q.port <= s.port_high &&
          equal_any_case(s.protocol, q.protocol))
        return true;
    } else if (equal_any_case(s.word, q.text)) {
      return true;
    }
  }
  return false;
}

// --- Settings read once ---

int display_rule_order = -1;  // "sarnex.display_rule_order"; -1 not read yet

int display_order() {
  if (display_rule_order < 0) {
    const int32_t v = config_get_int("sarnex.display_rule_order", 0);
    display_rule_order = v > 0 ? 1 : 0;
  }
  return display_rule_order;
}

// --- Sorting ---

struct sort_entry {
  gwr* rule;
  int time;
  uint32_t pos;  // order before sorting: equal rules keep it
};

// Grown with realloc so that a failure can be answered instead of ending
// the daemon.
sort_entry* sort_room = nullptr;
size_t sort_capacity = 0;

bool sort_reserve(size_t n) {
  if (n <= sort_capacity) return true;
  size_t want = sort_capacity ? sort_capacity : 64;
  while (want < n) want *= 2;
  void* p = std::realloc(sort_room, want * sizeof(sort_entry));
  if (!p) return false;
  sort_room = static_cast<sort_entry*>(p);
  sort_capacity = want;
  return true;
}

const char* rank_tag(int c) {
  switch (c) {
    case -1:
      return "(time invalid)";
    case -2:
      return "(source)";
    case -3:
      return "(destination)";
    case -4:
      return "(no time range)";
    case -5:
      return "(allow)";
    case -6:
      return "(no user/group)";
    case -7:
      return "(no auth)";
    case 0:
      return "(same)";
    default:
      return "(out of order)";
  }
}

// The display text stops before it would pass this many characters.
constexpr size_t kDisplayMax = 1430;

void display_order_line(const sort_entry* e, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    char piece[64];
    const char* tag =
        i == 0 ? "" : rank_tag(rule_compare_states(e[i - 1].rule, e[i - 1].time, e[i].rule, e[i].time));
    std::snprintf(piece, sizeof piece, "%d%s ", gwr_printed_id(e[i].rule), tag);
    if (text.size() + std::strlen(piece) > kDisplayMax) {
      text += "...";
      break;
    }
    text += piece;
  }
  log_message("120 sarnex Info: Rule ids sorted by priority: %s", text.c_str());
}

int location_compare(const gwloc* a, const gwloc* b) {
  const uint32_t sa = location_specificity(a), sb = location_specificity(b);
  if (sa != sb) return sa > sb ? -1 : 1;
  const bool qa = a->qualifier != 0, qb = b->qualifier != 0;
  if (qa != qb) return qa ? -1 : 1;
  return 0;
}

// Candidates gathered per question; kept between questions so that a
// question does not reach the heap once they have grown.
std::vector<const gwr_tree*> scratch_sources;
std::vector<const gwr_tree*> scratch_destinations;
std::vector<gwr*> scratch_candidates;

}  // namespace

// --- The rule base in force ---

rule_base& rule_base_current() {
  if (!current_base) current_base = new rule_base;
  return *current_base;
}

rule_base* rule_base_detach() {
  rule_base* old = &rule_base_current();
  current_base = new rule_base;
  return old;
}

void rule_base_restore(rule_base* old) {
  rule_base_free(current_base);
  current_base = old;
}

void rule_base_free(rule_base* base) {
  if (!base) return;
  base_release(base);
  delete base;
}

void rule_base_clear() { base_release(&rule_base_current()); }

size_t rule_base_size() { return gwr_list_length(rule_base_current().rules); }

void rule_base_add(gwr* rule) {
  rule_base& b = rule_base_current();
  rule->serial = ++b.added;
  gwr_list_append(&b.rules, rule);
  if (!b.sources) b.sources = new rule_index;
  location_nodes(*b.sources, rule->src, [&](gwr_tree* s) {
    if (!s->below) s->below = new rule_index;
    location_nodes(*s->below, rule->dst->loc, [&](gwr_tree* d) {
      d->rules.push_back(rule_hold(rule));
      memstat_add(MEMSTAT_GWR_TREE_LIST);
    });
  });
}

// --- Lookup ---

bool rule_service_matches(const gwr* rule, std::string_view service) {
  return service_matches(rule, service_parse(service));
}

gwr_list* rule_lookup(const query_endpoint& source, const query_endpoint& destination,
                      std::string_view service, int* time_state) {
  rule_base& b = rule_base_current();
  if (!b.sources) return nullptr;
  scratch_sources.clear();
  index_matches(*b.sources, source, scratch_sources);
  if (scratch_sources.empty()) return nullptr;

  const service_query q = service_parse(service);
  scratch_candidates.clear();
  for (const gwr_tree* s : scratch_sources) {
    if (!s->below) continue;
    scratch_destinations.clear();
    index_matches(*s->below, destination, scratch_destinations);
    for (const gwr_tree* d : scratch_destinations)
      for (gwr* r : d->rules)
        if (service_matches(r, q)) scratch_candidates.push_back(r);
  }
  if (scratch_candidates.empty()) return nullptr;

  // Ascending rule numbers (in the order added among equal numbers), each
  // rule once.
  std::sort(scratch_candidates.begin(), scratch_candidates.end(), [](const gwr* a, const gwr* b) {
    return a->number != b->number ? a->number < b->number : a->serial < b->serial;
  });
  scratch_candidates.erase(std::unique(scratch_candidates.begin(), scratch_candidates.end()),
                           scratch_candidates.end());
  gwr_list* list = nullptr;
  for (gwr* r : scratch_candidates) gwr_list_append(&list, r);
  return rule_sort(list, time_state);
}

void rule_source_entries(const query_endpoint& source, std::vector<const gwr_tree*>& out) {
  rule_base& b = rule_base_current();
  if (b.sources) index_matches(*b.sources, source, out);
}

void rule_walk_destinations(const gwr_tree* source, const std::function<void(const gwr_tree*, gwr*)>& visit) {
  const rule_index* ix = source->below;
  if (!ix) return;
  auto each = [&](const gwr_tree* d) {
    for (gwr* r : d->rules) visit(d, r);
  };
  for (const auto& [key, node] : ix->by_address) each(node);
  for (const name_map* m : {&ix->hosts, &ix->domains})
    for (const auto& [key, nodes] : *m)
      for (const gwr_tree* node : nodes) each(node);
}

// --- Priority ---

uint32_t location_specificity(const gwloc* l) {
  switch (l->kind) {
    case AD_HOST:
      return ~0u;
    case AD_NET: {
      const uint32_t s = l->low - l->high - 1;
      return s != 0 ? s : static_cast<uint32_t>(l->name.size() + 1);
    }
    default:
      return 0;
  }
}

int rule_time_state(const gwr* rule) {
  const char* t = gwr_time(rule);
  if (!t) return -1;
  return time_authorize_now(t) > 0 ? 1 : 0;
}

int rule_compare_states(const gwr* a, int a_time, const gwr* b, int b_time) {
  const bool a_invalid = a_time == 0, b_invalid = b_time == 0;
  if (a_invalid != b_invalid) return a_invalid ? 1 : -1;
  int c = location_compare(a->src, b->src);
  if (c != 0) return 2 * c;
  c = location_compare(a->dst->loc, b->dst->loc);
  if (c != 0) return 3 * c;
  const bool a_timed = a_time >= 0, b_timed = b_time >= 0;
  if (a_timed != b_timed) return a_timed ? -4 : 4;
  if (a->perm != b->perm) return a->perm == GWR_DENY ? -5 : 5;
  const bool a_ug = gwr_user_group_limited(a), b_ug = gwr_user_group_limited(b);
  if (a_ug != b_ug) return a_ug ? -6 : 6;
  const bool a_open = gwr_without_auth(a), b_open = gwr_without_auth(b);
  if (a_open != b_open) return a_open ? 7 : -7;
  return 0;
}

int rule_compare(const gwr* a, const gwr* b) {
  return rule_compare_states(a, rule_time_state(a), b, rule_time_state(b));
}

gwr_list* rule_sort(gwr_list* list, int* time_state) {
  if (!list) return nullptr;
  if (list->next == list) {
    if (time_state) *time_state = rule_time_state(list->rule);
    return list;
  }
  const size_t n = gwr_list_length(list);
  if (!sort_reserve(n)) {
    log_message("401 Internal error: Failed to get memory to sort rules");
    gwr_list_release(&list);
    return nullptr;
  }
  sort_entry* e = sort_room;
  gwr_list* c = list;
  for (size_t i = 0; i < n; ++i, c = c->next)
    e[i] = {c->rule, rule_time_state(c->rule), static_cast<uint32_t>(i)};
  std::sort(e, e + n, [](const sort_entry& x, const sort_entry& y) {
    const int r = rule_compare_states(x.rule, x.time, y.rule, y.time);
    return r != 0 ? r < 0 : x.pos < y.pos;
  });

  // The cells take the sorted order (each still holds one reference to the
  // rule it now names, as the rules only change places); then each cell
  // whose number equals the one before it goes.
  c = list;
  for (size_t i = 0; i < n; ++i, c = c->next) c->rule = e[i].rule;
  size_t kept = 1;
  c = list->next;
  for (size_t i = 1; i < n; ++i) {
    gwr_list* next = c->next;
    if (e[i].rule->number == e[kept - 1].rule->number) {
      gwr_list_remove(&list, c);
    } else {
      e[kept++] = e[i];
    }
    c = next;
  }

  if (kept >= 2 && e[0].time != 0 && gwr_without_auth(e[0].rule) &&
      rule_compare_states(e[0].rule, e[0].time, e[1].rule, e[1].time) == 0)
    log_message(
        "343 sarnex Warning: Rule matching has found two equally good rules: id %d and id %d -- using rule "
        "id %d",
        gwr_printed_id(e[0].rule), gwr_printed_id(e[1].rule), gwr_printed_id(e[0].rule));
  if (display_order() > 0) display_order_line(e, kept);
  if (time_state) *time_state = e[0].time;
  return list;
}

void rule_base_settings_reset() {
  display_rule_order = -1;
  location_settings_reset();
}
