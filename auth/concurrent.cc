// The concurrent-login guard.  Names are kept whole, so that two users
// whose names share a long beginning never stand for each other.
#include "auth/concurrent.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "auth/mechanism.h"
#include "runtime/log/clock.h"
#include "runtime/thread/thread.h"

namespace {

constexpr time_t kHoldSeconds = 60;

// The list owns each node and its two strings, which are heap copies freed together on leave.
struct registration {
  registration* next;
  char* user;
  char* scheme;
  time_t at;
  int id;
};

// Guards both the list and the counter.
rmutex lock;
registration* head = nullptr;
int counter = 0;

}  // namespace

int auth_concurrent_enter(const char* user, const char* scheme, int* id) {
  if (!user || !scheme || !id) return 1;
  rmutex_guard g(lock);
  const time_t now = clock_now();
  const int next_id = ++counter;
  for (registration* r = head; r; r = r->next) {
    if (strcasecmp(r->user, user) != 0 || strcmp(r->scheme, scheme) != 0) continue;
    // An age of exactly 60 seconds still refuses; at 61 the entry is taken over.
    if (now - r->at <= kHoldSeconds) return 1;
    // The new id cuts off the earlier holder: its alive check now answers 1, and its late leave
    // finds nothing, so it cannot remove the newer login.
    r->id = next_id;
    r->at = now;
    *id = next_id;
    return 0;
  }
  auto* r = static_cast<registration*>(auth_alloc(sizeof(registration)));
  char* u = auth_strdup(user);
  char* s = auth_strdup(scheme);
  // Frees whichever allocations succeeded; the list has not been touched yet.
  if (!r || !u || !s) {
    free(r);
    free(u);
    free(s);
    return 1;
  }
  *r = registration{head, u, s, now, next_id};
  head = r;
  *id = next_id;
  return 0;
}

int auth_concurrent_alive(int id) {
  rmutex_guard g(lock);
  // Age plays no part here: an old entry counts until it is taken over or removed.
  for (registration* r = head; r; r = r->next)
    if (r->id == id) return 0;
  return 1;
}

int auth_concurrent_leave(int id) {
  rmutex_guard g(lock);
  // Walks the links rather than the nodes, so removing the head needs no special case.
  for (registration** p = &head; *p; p = &(*p)->next) {
    registration* r = *p;
    if (r->id != id) continue;
    *p = r->next;
    free(r->user);
    free(r->scheme);
    free(r);
    return 0;
  }
  return 1;
}
