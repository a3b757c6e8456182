#include "nuvra/nuvrad/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "auth/auth.h"
#include "auth/random.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"

namespace {

// Fallback sweeps of a full table: each limit two thirds of the one before,
// starting from the periodic sweep's, as long as the one before was above
// this.
constexpr int kFallbackFloor = 44;

struct session_table_state {
  oob_session** slots = nullptr;
  uint32_t size = 0;
  uint32_t last_slot = 0;  // 0 at start, so the first session takes slot 1
  int active = 0;
  int32_t max_auth = 0;
  uint64_t starts = 0;  // dialogues started, for their order
  // The live dialogues that name a client, gathered by
  // session_busiest_client; kept so that its room is made once.
  std::vector<oob_session*> named;
};
session_table_state session_table;

}  // namespace

int session_table_init(int32_t max_sessions, int32_t max_auth) {
  session_table_free();
  const uint32_t size = max_sessions < 1 ? 1 : static_cast<uint32_t>(max_sessions);
  auto** slots = static_cast<oob_session**>(calloc(size, sizeof(oob_session*)));
  if (!slots) {
    errno = ENOMEM;
    return -1;
  }
  session_table.slots = slots;
  session_table.size = size;
  session_table.max_auth = max_auth;
  return 0;
}

void session_table_free() {
  for (uint32_t i = 0; i < session_table.size; ++i)
    if (oob_session* s = session_table.slots[i]) {
      session_table.slots[i] = nullptr;
      session_free(s);
    }
  free(session_table.slots);
  session_table = session_table_state{};
}

uint32_t session_table_size() { return session_table.size; }
int session_active_count() { return session_table.active; }
bool session_may_start() { return session_table.active < session_table.max_auth; }
void session_count_started(oob_session* s, const in6_addr* client) {
  ++session_table.active;
  s->started = ++session_table.starts;
  s->has_client = client != nullptr;
  s->client = client ? *client : in6_addr{};
}

int session_client_dialogues(const in6_addr& client, oob_session** oldest) {
  int live = 0;
  oob_session* first = nullptr;
  for (uint32_t i = 0; i < session_table.size; ++i) {
    oob_session* s = session_table.slots[i];
    if (!s || !s->context || !s->has_client || memcmp(&s->client, &client, sizeof client) != 0) continue;
    ++live;
    if (!first || s->started < first->started) first = s;
  }
  if (oldest) *oldest = first;
  return live;
}

int session_busiest_client(in6_addr* client, oob_session** oldest) {
  std::vector<oob_session*>& named = session_table.named;
  named.clear();
  for (uint32_t i = 0; i < session_table.size; ++i) {
    oob_session* s = session_table.slots[i];
    if (s && s->context && s->has_client) named.push_back(s);
  }
  const auto order = [](const oob_session* a, const oob_session* b) {
    return memcmp(&a->client, &b->client, sizeof a->client);
  };
  // By address, and within one address by start: each run of one address
  // begins with its first dialogue.
  std::sort(named.begin(), named.end(), [&](const oob_session* a, const oob_session* b) {
    const int c = order(a, b);
    return c != 0 ? c < 0 : a->started < b->started;
  });
  int most = 0;
  oob_session* first = nullptr;
  for (size_t at = 0; at < named.size();) {
    size_t end = at + 1;
    while (end < named.size() && order(named[end], named[at]) == 0) ++end;
    const int held = static_cast<int>(end - at);
    // A tie goes to the address whose first dialogue is the oldest: the
    // one that has held its places longest gives one up.
    if (held > most || (held == most && named[at]->started < first->started)) {
      most = held;
      first = named[at];
    }
    at = end;
  }
  if (first && client) *client = first->client;
  if (oldest) *oldest = first;
  return most;
}

oob_session* session_alloc() {
  if (session_table.size == 0) return nullptr;
  uint32_t slot = session_table.last_slot + 1;
  for (uint32_t n = 0; n < session_table.size; ++n, ++slot) {
    if (slot >= session_table.size) slot = 0;
    if (session_table.slots[slot]) continue;
    auto* s = new oob_session;
    s->id[1] = slot;
    s->last_activity = clock_now();
    session_table.slots[slot] = s;
    session_table.last_slot = slot;
    return s;
  }
  return nullptr;
}

oob_session* session_new() {
  if (oob_session* s = session_alloc()) return s;
  for (int idle = SESSION_IDLE_LIMIT; idle > kFallbackFloor;) {
    idle = idle * 2 / 3;  // 80, 53, 35
    if (session_expire(idle) == 0) continue;
    if (oob_session* s = session_alloc()) return s;
  }
  return nullptr;
}

oob_session* session_find(uint32_t word0, uint32_t word1) {
  if (session_table.size == 0) return nullptr;
  oob_session* s = session_table.slots[word1 % session_table.size];
  return s && s->id[0] == word0 ? s : nullptr;
}

oob_session* session_find_previous(uint32_t word0, uint32_t word1) {
  if (session_table.size == 0 || word0 == 0) return nullptr;
  oob_session* s = session_table.slots[word1 % session_table.size];
  return s && s->previous_id[0] == word0 ? s : nullptr;
}

void session_rotate_id(oob_session* s) {
  s->cached_reply.clear();
  s->previous_id[0] = s->id[0];
  s->previous_id[1] = s->id[1];
  // Never 0: a reply never carries the word every new session starts with.
  uint32_t word;
  do word = random_word(1023, 2);
  while (word == 0);
  s->id[0] = word;
  s->id[1] += session_table.size;
}

void session_end_context(oob_session* s) {
  if (!s->context) return;
  auth_end(&s->context);
  --session_table.active;
}

void session_free(oob_session* s) {
  if (!s) return;
  session_end_context(s);
  delete s;
}

void session_close(oob_session* s) {
  if (!s) return;
  if (session_table.size != 0) {
    oob_session*& slot = session_table.slots[s->id[1] % session_table.size];
    if (slot == s) slot = nullptr;
  }
  session_free(s);
}

int session_expire(int idle_seconds) {
  const time_t now = clock_now();
  int freed = 0;
  for (uint32_t i = 0; i < session_table.size; ++i) {
    oob_session* s = session_table.slots[i];
    if (!s || s->last_activity + idle_seconds >= now) continue;
    char user[64];
    if (s->context && auth_get_user(user, sizeof user, &s->context) == 0 && user[0])
      log_message("238 nuvrad Notice: Authentication session for user '%s' timed out.", user);
    session_table.slots[i] = nullptr;
    session_free(s);
    ++freed;
  }
  return freed;
}
