#include "dgram/listener.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dgram/ports.h"
#include "dgram/state.h"
#include "runtime/log/log.h"

listener_list dgram_listeners;
dgram_pool listener_pool;

namespace {

constexpr int kPoolLimit = 128;
// Longest "122" line before the list goes on in a new one.
constexpr size_t kLineLimit = 1024;

listener_list& L = dgram_listeners;

// The list lock for a scope, unless the caller holds it.
class list_hold {
 public:
  explicit list_hold(int locked) : take_(!locked) {
    if (take_) rmutex_lock(&L.lock);
  }
  ~list_hold() {
    if (take_) rmutex_unlock(&L.lock);
  }
  list_hold(const list_hold&) = delete;
  list_hold& operator=(const list_hold&) = delete;

 private:
  bool take_;
};

void grab(dgram_listener* l) { padlock_grab(&l->lock, __FILE__, __LINE__); }
void drop(dgram_listener* l) { padlock_release(&l->lock, __FILE__, __LINE__); }

bool in_range(uint16_t value, uint16_t low, uint16_t high) { return value >= low && value <= high; }

// List lock held.
void link_tail(dgram_listener* l) {
  l->prev = L.tail;
  l->next = nullptr;
  if (L.tail)
    L.tail->next = l;
  else
    L.head = l;
  L.tail = l;
  L.count++;
}

void unlink_node(dgram_listener* l) {
  if (l->prev)
    l->prev->next = l->next;
  else
    L.head = l->next;
  if (l->next)
    l->next->prev = l->prev;
  else
    L.tail = l->prev;
  l->prev = l->next = nullptr;
  L.count--;
}

void destroy(dgram_listener* l) {
  padlock_destroy(&l->lock);
  dgram_pool_put(&listener_pool, l);
}

// "122 Daemon listening on port(s): " with every range of the list, going
// on in a new line with the same beginning whenever the next range would
// take the line past its limit.  List lock held.
void log_listening() {
  // The code leads the format: it sets the message's priority.
  static const char kHead[] = "122 Daemon listening on port(s): ";
  const size_t room = kLineLimit - (sizeof kHead - 1);
  std::string ranges;
  for (dgram_listener* l = L.head; l; l = l->next) {
    char range[32];
    const unsigned low = ntohs(l->entry.low_port), high = ntohs(l->entry.high_port);
    if (low == high)
      snprintf(range, sizeof range, "%u/%s", low, dgram_prog->protocol);
    else
      snprintf(range, sizeof range, "%u-%u/%s", low, high, dgram_prog->protocol);
    if (!ranges.empty() && ranges.size() + 2 + strlen(range) > room) {
      log_message("122 Daemon listening on port(s): %s", ranges.c_str());
      ranges.clear();
    }
    if (!ranges.empty()) ranges += ", ";
    ranges += range;
  }
  log_message("122 Daemon listening on port(s): %s", ranges.c_str());
}

}  // namespace

void listeners_init() {
  dgram_listener* rest = nullptr;
  {
    rmutex_guard hold(L.lock);
    rest = L.head;
    L.head = L.tail = nullptr;
    L.count = 0;
    L.generation = 0;
  }
  // What a previous use left is dropped whole: nothing else refers to it.
  while (rest) {
    dgram_listener* next = rest->next;
    padlock_destroy(&rest->lock);
    free(rest);
    rest = next;
  }
  dgram_pool_init(&listener_pool, sizeof(dgram_listener), kPoolLimit);
}

dgram_listener* listener_find(uint16_t dport, uint16_t sport, int list_locked, int* port_matched) {
  const uint16_t d = ntohs(dport), s = ntohs(sport);
  list_hold hold(list_locked);
  for (dgram_listener* l = L.head; l; l = l->next) {
    grab(l);
    const service_entry& e = l->entry;
    if ((l->flags & LISTENER_ACTIVE) && in_range(d, ntohs(e.low_port), ntohs(e.high_port))) {
      if (in_range(s, e.low_src_port, e.high_src_port)) {
        l->refcount++;
        return l;
      }
      if (port_matched) *port_matched = 1;
    }
    drop(l);
  }
  return nullptr;
}

dgram_listener* listener_find_exact(uint16_t low, uint16_t high, int list_locked) {
  list_hold hold(list_locked);
  for (dgram_listener* l = L.head; l; l = l->next) {
    grab(l);
    if (l->entry.low_port == low && l->entry.high_port == high) {
      l->refcount++;
      return l;
    }
    drop(l);
  }
  return nullptr;
}

int listener_release(dgram_listener* l, int already_locked, int keep_locked) {
  if (!already_locked) grab(l);
  if (--l->refcount <= 0) {
    drop(l);
    destroy(l);
    return 0;
  }
  if (!keep_locked) drop(l);
  return 1;
}

void listener_link(dgram_listener* l, int keep_locked) {
  rmutex_guard hold(L.lock);
  grab(l);
  l->refcount++;
  link_tail(l);
  if (!keep_locked) drop(l);
}

void listener_unlink(dgram_listener* l) {
  {
    rmutex_guard hold(L.lock);
    unlink_node(l);
  }
  listener_release(l, 0, 0);
}

int listeners_replace(const service_entry* entries, int count) {
  rmutex_lock(&L.lock);
  L.generation ^= 1;
  const int generation = L.generation;
  bool changed = false;

  for (int i = 0; i < count; i++) {
    const service_entry& e = entries[i];
    dgram_listener* l = listener_find_exact(e.low_port, e.high_port, 1);
    const bool found = l != nullptr;
    if (!found) {
      l = static_cast<dgram_listener*>(dgram_pool_get_zero(&listener_pool));
      if (!l) {
        log_message("522 Memory allocation failed. Will not listen on port %d", ntohs(e.low_port));
        continue;
      }
      // A leaf lock: nothing is taken while a listener is held, and lookups
      // run under the dispatch lock, so precedence checks would report the
      // lookup order on every new connection without a fault behind it.
      padlock_init(&l->lock, PADLOCK_LISTENER, 0);
      l->refcount = 1;  // the installer's, for as long as the listener is listed
      grab(l);
    }
    l->entry = e;
    l->flags |= LISTENER_ACTIVE;
    l->generation = generation;
    if (found) {
      listener_release(l, 1, 0);
    } else {
      l->refcount++;  // the list's
      link_tail(l);
      drop(l);
      changed = true;
    }
  }

  // Sweep: what this pass did not confirm goes, with its ports.
  for (dgram_listener* l = L.head; l;) {
    dgram_listener* next = l->next;
    if (l->generation == generation && (l->flags & LISTENER_ACTIVE)) {
      portlist_add(l->entry.low_port, l->entry.high_port, 0);
    } else {
      grab(l);
      l->flags &= ~LISTENER_ACTIVE;
      const uint16_t low = l->entry.low_port, high = l->entry.high_port;
      unlink_node(l);
      l->refcount--;  // the list's; the installer's still holds it
      listener_release(l, 1, 0);
      portlist_remove(low, high, 0);
      changed = true;
    }
    l = next;
  }
  rmutex_unlock(&L.lock);
  return changed ? 1 : 0;
}

void listeners_log() {
  rmutex_guard hold(L.lock);
  log_listening();
}
