// Name lookup cache.
//
// One lock guards both indexes, the purge schedule and the entries; it is
// held only for index and entry work, never during a lookup, so two threads
// may resolve the same name at once and the second to finish updates the
// entry the first inserted.
//
// The entries are kept in two red-black trees, by name (ignoring case) and
// by address.
#include "runtime/host/netdb_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/conf/config.h"
#include "runtime/container/rbtree.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/resolver.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

constexpr time_t kBadListLifetime = 43200;
// Reverse verification compares at most 32 addresses. Up to 24 of them go into the message, so its
// list is at most 24 * 15 + 23 commas = 383 characters.
constexpr int kVerifyRoom = 32;
constexpr int kVerifyListed = 24;

// All values are seconds; a warning time of 0 turns that warning off.
struct cache_settings {
  int ok = 600;
  int name_fail = 60;
  int addr_fail = 600;
  int name_time_warn = 0;
  int addr_time_warn = 0;
  int purge_every = 600;
  int purge_older_than = 600;
};

std::atomic<bool> settings_read{false};
cache_settings cfg;  // written once before settings_read is set

rmutex cache_lock;
rbtree* forward = nullptr;  // by name, ignoring case
rbtree* reverse = nullptr;  // by address
time_t next_purge = 0;

int compare_names(const void* node, const void* key) {
  return strcasecmp(static_cast<const netdb_cache_entry*>(node)->name,
                    static_cast<const netdb_cache_entry*>(key)->name);
}

// The addresses are compared, not subtracted: the difference of two 32-bit values need not fit an
// int, and a wrong sign would break the tree's order.
int compare_addrs(const void* node, const void* key) {
  const uint32_t a = ntohl(static_cast<const netdb_reverse_entry*>(node)->addr);
  const uint32_t b = ntohl(static_cast<const netdb_reverse_entry*>(key)->addr);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// --- indexes (under cache_lock) ---

// The trees are made before the first insertion, under the cache lock, so
// no insertion creates one.
bool trees_ready() {
  if (!forward) forward = rbtree_create();
  if (!reverse) reverse = rbtree_create();
  return forward && reverse;
}

netdb_cache_entry* index_find(const char* name) {
  // The comparison takes two entries, so a throwaway one carries the key. It only borrows the name
  // and must not reach free_entry.
  netdb_cache_entry key{};
  key.name = const_cast<char*>(name);
  rbtree_node* n = rbtree_find(&key, &forward, compare_names);
  return n ? static_cast<netdb_cache_entry*>(n->element) : nullptr;
}

bool index_insert(netdb_cache_entry* e) {
  if (!trees_ready()) return false;
  rbtree_node* n = rbtree_insert(e, &forward, compare_names);
  // Only a node that holds this very entry counts as inserted. On false the caller still owns e
  // and frees it.
  return n && n->element == e;
}

void index_remove(netdb_cache_entry* e) { rbtree_delete(e, &forward, compare_names); }

netdb_reverse_entry* index_find(in_addr_t addr) {
  netdb_reverse_entry key{};
  key.addr = addr;
  rbtree_node* n = rbtree_find(&key, &reverse, compare_addrs);
  return n ? static_cast<netdb_reverse_entry*>(n->element) : nullptr;
}

bool index_insert(netdb_reverse_entry* e) {
  if (!trees_ready()) return false;
  rbtree_node* n = rbtree_insert(e, &reverse, compare_addrs);
  return n && n->element == e;
}

void index_remove(netdb_reverse_entry* e) { rbtree_delete(e, &reverse, compare_addrs); }

// --- entries ---

void free_entry(netdb_cache_entry* e) {
  // Unless the whole tree is being torn down, the entry must be out of its tree first, or a node
  // would point at freed memory. Half-built entries from calloc are fine, since free() accepts
  // null.
  if (!e) return;
  free(e->name);
  free(e->addrs);
  free(e->bad);
  free(e);
}

void free_entry(netdb_reverse_entry* e) {
  if (!e) return;
  free(e->name);
  free(e);
}

// A negative setting falls back to the default, so -5 for resolver.cache_ok gives 600. Zero is
// kept: a lifetime of 0 makes an entry stale as soon as it is stored.
int read_int(const char* key, int def) {
  const int v = config_get_int(key, def);
  return v < 0 ? def : v;
}

// While this thread loads config.cf (resolving the names of its host
// sections) the defaults serve until a later lookup reads the keys.
void ensure_settings() {
  if (!settings_read.load(std::memory_order_acquire) && !config_loading_here()) netdb_cache_config();
}

// Moves the address behind the good part of the entry's array.  True when
// it was in the good part.
bool move_behind(netdb_cache_entry* e, in_addr_t addr) {
  for (int i = 0; i < e->good_count; ++i) {
    if (e->addrs[i] != addr) continue;
    // The last good address takes the freed place, so the good part stays in one piece but may
    // change order: A B C with A marked becomes C B A with good_count 2.
    std::swap(e->addrs[i], e->addrs[e->good_count - 1]);
    --e->good_count;
    return true;
  }
  return false;
}

// Re-applies the live bad list to a fresh address array (or forgets it when
// its time is up).
void apply_bad_list(netdb_cache_entry* e, time_t now) {
  if (e->bad_count == 0) return;
  if (now >= e->bad_expires) {
    free(e->bad);
    e->bad = nullptr;
    e->bad_count = 0;
    return;
  }
  // A listed address that the new answer no longer holds is just not found, so the list can
  // outlive a change of answer.
  for (int i = 0; i < e->bad_count; ++i) move_behind(e, e->bad[i]);
  // When every address is listed, all count as good again, because a good_count of 0 would read as
  // a name that does not resolve. The list itself stays.
  if (e->good_count == 0) e->good_count = e->addr_count;
}

bool is_bad(const netdb_cache_entry* e, in_addr_t a) {
  for (int i = 0; i < e->bad_count; ++i)
    if (e->bad[i] == a) return true;
  return false;
}

// Replaces the entry's addresses; false when memory is short.
bool set_addresses(netdb_cache_entry* e, const std::vector<in_addr_t>& all) {
  in_addr_t* fresh = nullptr;
  if (!all.empty()) {
    // The new array is made before the old one is freed, so a failure leaves the entry as it was.
    fresh = static_cast<in_addr_t*>(malloc(all.size() * sizeof(in_addr_t)));
    if (!fresh) return false;
    memcpy(fresh, all.data(), all.size() * sizeof(in_addr_t));
  }
  free(e->addrs);
  e->addrs = fresh;
  // The lookup stops collecting at UINT16_MAX addresses, so this cast loses nothing. The bad list
  // is not touched here; a refreshed entry needs apply_bad_list afterwards.
  e->addr_count = static_cast<uint16_t>(all.size());
  e->good_count = e->addr_count;
  return true;
}

// Entries whose expiry lies before the limit, chained through purge_next
// by a walk of the tree (which must not change while it is walked).
template <typename Entry>
struct purge_walk {
  time_t limit;
  Entry* list;

  static void visit(const rbtree_node* node, int code, int, void* arg) {
    // Acting on one visit of an inner node and on leaves chains an entry once. Chained twice, it
    // would corrupt the list and be freed twice.
    if (code != RBTREE_BETWEEN && code != RBTREE_LEAF) return;
    auto* w = static_cast<purge_walk*>(arg);
    auto* e = static_cast<Entry*>(node->element);
    if (e->expires < w->limit) {
      e->purge_next = w->list;
      w->list = e;
    }
  }
};

void purge_locked(time_t now) {
  if (now < next_purge) return;
  // Stale entries stay for a while after expiry. With the defaults, a name stored at 1000 expires
  // at 1600 and can be purged only after 2200. An entry just inserted expires no earlier than now,
  // so it survives this purge.
  const time_t limit = now - cfg.purge_older_than;
  purge_walk<netdb_cache_entry> names{limit, nullptr};
  purge_walk<netdb_reverse_entry> addrs{limit, nullptr};
  // Both trees exist here, since a purge follows a successful insertion and trees_ready makes the
  // two together.
  rbtree_walk_arg(forward, purge_walk<netdb_cache_entry>::visit, &names);
  rbtree_walk_arg(reverse, purge_walk<netdb_reverse_entry>::visit, &addrs);
  while (names.list) {
    netdb_cache_entry* next = names.list->purge_next;
    index_remove(names.list);
    free_entry(names.list);
    names.list = next;
  }
  while (addrs.list) {
    netdb_reverse_entry* next = addrs.list->purge_next;
    index_remove(addrs.list);
    free_entry(addrs.list);
    addrs.list = next;
  }
  next_purge = now + cfg.purge_every;
}

void dotted(in_addr_t a, char* buf, size_t size) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&a);
  snprintf(buf, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void copy_cut(char* dst, size_t size, const char* src) {
  // With no buffer nothing is copied, so a caller of the address lookup can pass null and size 0
  // to learn only whether a name exists.
  if (!dst || size == 0) return;
  const size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

void netdb_cache_config() {
  cache_settings s;
  // The keys are read into a local copy before the lock is taken, because loading the
  // configuration can itself resolve names and come back into this cache.
  s.ok = read_int("resolver.cache_ok", 600);
  s.name_fail = read_int("resolver.cache_name_fail", 60);
  s.addr_fail = read_int("resolver.cache_addr_fail", 600);
  s.name_time_warn = read_int("resolver.cache_name_time_warn", 0);
  s.addr_time_warn = read_int("resolver.cache_addr_time_warn", 0);
  s.purge_every = read_int("resolver.cache_purge_every", 600);
  s.purge_older_than = read_int("resolver.cache_purge_older_than", 600);
  rmutex_guard g(cache_lock);
  cfg = s;
  // The release store pairs with the acquire load in ensure_settings: a thread that sees true also
  // sees the settings written before it.
  settings_read.store(true, std::memory_order_release);
}

int netdb_cache_byname(const char* name, in_addr_t* addrs, int room) {
  if (!name || !*name || !addrs || room <= 0) return 0;
  in_addr_t a;
  if (inet_addr_parse(name, &a)) {
    addrs[0] = a;
    return 1;
  }
  ensure_settings();
  {
    rmutex_guard g(cache_lock);
    const netdb_cache_entry* e = index_find(name);
    // An entry is stale from the second it expires: stored at 1000 for 600 seconds, it is served
    // up to 1599. A cached failure has good_count 0 and so returns 0 without a new lookup.
    if (e && e->expires > clock_now()) {
      const int n = std::min<int>(e->good_count, room);
      if (n > 0) memcpy(addrs, e->addrs, n * sizeof(in_addr_t));
      return n;
    }
  }

  const time_t started = clock_now();
  const struct hostent* h = gethostbyname(name);
  // Taken at once, because a further lookup on this thread would overwrite it.
  const int herr = res_h_errno;
  std::vector<in_addr_t> all;
  if (h && h->h_length == 4 && h->h_addr_list) {
    try {
      // The addresses are copied out of the thread's lookup area, which the next lookup reuses.
      // The limit matches the 16-bit counts of the entry.
      for (char** p = h->h_addr_list; *p && all.size() < UINT16_MAX; ++p) {
        in_addr_t v;
        memcpy(&v, *p, 4);
        all.push_back(v);
      }
    } catch (...) {
      all.clear();
    }
  }
  // The caller's answer is complete before the cache is touched, so a shortage of memory below
  // costs only the caching.
  const int copied = std::min<int>(static_cast<int>(all.size()), room);
  if (copied > 0) memcpy(addrs, all.data(), copied * sizeof(in_addr_t));
  const time_t now = clock_now();
  if (cfg.name_time_warn > 0 && now - started >= cfg.name_time_warn)
    log_message(
        "343 resolver Warning: The name->address lookup for '%s' took %d seconds and returned %d results",
        name, static_cast<int>(now - started), static_cast<int>(all.size()));

  rmutex_guard g(cache_lock);
  // The entry is searched again, since the lock was released during the lookup: another thread may
  // have inserted it or a purge freed it. An expired entry is also found here and renewed in
  // place.
  if (netdb_cache_entry* e = index_find(name)) {
    if (!set_addresses(e, all)) {
      // Without room for the new addresses the entry is dropped, so the outdated ones are not
      // kept.
      index_remove(e);
      free_entry(e);
      return copied;
    }
    e->expires = now + (all.empty() ? cfg.name_fail : cfg.ok);
    apply_bad_list(e, now);
    // The caller's copy: good addresses first, in their order.
    std::stable_partition(addrs, addrs + copied, [&](in_addr_t v) { return !is_bad(e, v); });
    int good = 0;
    while (good < copied && !is_bad(e, addrs[good])) ++good;
    // Only the good addresses at the front are counted. If all are bad, the whole list is
    // returned.
    return good > 0 ? good : copied;
  }
  auto* e = static_cast<netdb_cache_entry*>(calloc(1, sizeof(netdb_cache_entry)));
  if (!e) return copied;
  e->name = strdup(name);
  if (!e->name || !set_addresses(e, all)) {
    free_entry(e);
    return copied;
  }
  // A first lookup that failed for a server's reasons is kept a tenth as long as a missing name: 6
  // seconds instead of 60 by default. Below 10 the integer division gives 0, and the next call
  // asks again.
  if (!all.empty())
    e->expires = now + cfg.ok;
  else if (herr == TRY_AGAIN || herr == NO_RECOVERY)
    e->expires = now + cfg.name_fail / 10;
  else
    e->expires = now + cfg.name_fail;
  if (!index_insert(e)) {
    free_entry(e);
    return copied;
  }
  purge_locked(now);
  return copied;
}

int netdb_cache_byaddr(const in_addr_t* addr, char* name, size_t size) {
  if (!addr) return 0;
  ensure_settings();
  {
    rmutex_guard g(cache_lock);
    const netdb_reverse_entry* e = index_find(*addr);
    if (e && e->expires > clock_now()) {
      // A null name records a failed lookup, which is answered without asking again until it
      // expires.
      if (!e->name) return 0;
      copy_cut(name, size, e->name);
      return 1;
    }
  }

  const time_t started = clock_now();
  const struct hostent* h = gethostbyaddr(addr, 4, AF_INET);
  std::string found;
  bool have = false;
  if (h && h->h_name) {
    try {
      found = h->h_name;
      have = true;
    } catch (...) {
    }
  }
  const time_t now = clock_now();
  if (cfg.addr_time_warn > 0 && now - started >= cfg.addr_time_warn) {
    char text[16];
    dotted(*addr, text, sizeof text);
    log_message("343 resolver Warning: The address->name lookup for '%s' took %d seconds and returned %s",
                text, static_cast<int>(now - started), have ? "a result" : "nothing");
  }

  {
    rmutex_guard g(cache_lock);
    netdb_reverse_entry* e = index_find(*addr);
    const bool fresh = e == nullptr;
    if (fresh) {
      e = static_cast<netdb_reverse_entry*>(calloc(1, sizeof(netdb_reverse_entry)));
      if (e) e->addr = *addr;
    }
    if (e) {
      char* copy = have ? strdup(found.c_str()) : nullptr;
      // With no memory for the name the entry goes away, because a null name would be taken for a
      // failed lookup. A fresh entry is not in the tree yet, so only an old one is removed from
      // it.
      if (have && !copy) {
        if (!fresh) index_remove(e);
        free_entry(e);
      } else {
        // A failed refresh also replaces the old name, leaving null and the failure lifetime.
        free(e->name);
        e->name = copy;
        e->expires = now + (have ? cfg.ok : cfg.addr_fail);
        if (fresh) {
          if (index_insert(e))
            purge_locked(now);
          else
            free_entry(e);
        }
      }
    }
  }
  if (!have) return 0;
  copy_cut(name, size, found.c_str());
  return 1;
}

int netdb_verify_reverse(const in_addr_t* addr, char* name, size_t size) {
  if (!addr) return 0;
  char host[256];
  if (!netdb_cache_byaddr(addr, host, sizeof host)) return 0;
  char text[16];
  dotted(*addr, text, sizeof text);
  in_addr_t list[kVerifyRoom];
  const int n = netdb_cache_byname(host, list, kVerifyRoom);
  if (n <= 0) {
    log_message("310 %s %s: can't verify reverse address - hostname not found", host, text);
    return 0;
  }
  // The name reaches the caller's buffer only when the address is found among the results; on
  // failure the buffer is left as it was.
  for (int i = 0; i < n; ++i) {
    if (list[i] == *addr) {
      copy_cut(name, size, host);
      return 1;
    }
  }
  std::string listed;
  for (int i = 0; i < n && i < kVerifyListed; ++i) {
    char one[16];
    dotted(list[i], one, sizeof one);
    if (i > 0) listed += ",";
    listed += one;
  }
  log_message("310 %s %s: can't verify reverse address - lookup does not include original address: %s", host,
              text, listed.c_str());
  return 0;
}

int netdb_cache_mark_bad(const char* name, in_addr_t addr) {
  if (!name) return 0;
  rmutex_guard g(cache_lock);
  netdb_cache_entry* e = index_find(name);
  if (!e || !e->addrs) return 0;
  if (is_bad(e, addr)) {
    // Being listed is not enough: apply_bad_list may have made all addresses good again while
    // keeping the list. Only one that lies behind the good part counts as already marked.
    for (int i = e->good_count; i < e->addr_count; ++i)
      if (e->addrs[i] == addr) return 1;
  }
  if (!move_behind(e, addr)) return 0;
  // A name with a single address therefore cannot be marked: the move leaves 0 good, the count
  // goes back to 1 and the result is 0.
  if (e->good_count == 0) {
    // Nothing good would be left: all are good again.
    e->good_count = e->addr_count;
    free(e->bad);
    e->bad = nullptr;
    e->bad_count = 0;
    return 0;
  }
  auto* grown = static_cast<in_addr_t*>(realloc(e->bad, (e->bad_count + 1) * sizeof(in_addr_t)));
  // The address stays behind the good ones but is not listed, so the next refresh of the entry
  // treats it as good.
  if (!grown) return 1;
  // The first mark sets the time for the whole list, and later marks do not extend it. An address
  // added 11 hours later is due to be forgotten after one more hour.
  if (e->bad_count == 0) e->bad_expires = clock_now() + kBadListLifetime;
  e->bad = grown;
  e->bad[e->bad_count++] = addr;
  return 1;
}

void netdb_cache_reset() {
  rmutex_guard g(cache_lock);
  rbtree_destroy(&forward, [](void* e) { free_entry(static_cast<netdb_cache_entry*>(e)); });
  rbtree_destroy(&reverse, [](void* e) { free_entry(static_cast<netdb_reverse_entry*>(e)); });
  // Zero makes the next insertion run a purge and start the schedule anew; clearing settings_read
  // makes a later lookup read the keys again.
  next_purge = 0;
  settings_read.store(false);
}
