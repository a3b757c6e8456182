// "cache": asks the statistics daemon whether a user/password pair was
// accepted before for the same conversation, and tells it when a later
// scheme accepted one.  The pair travels only as a digest.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/keystore.h"
#include "auth/md5.h"
#include "auth/mech/builtin.h"
#include "runtime/log/log.h"
#include "runtime/stats/stats.h"
#include "runtime/stats/stats_shared.h"
#include "runtime/stats/statsd.h"

namespace {

constexpr int kTries = 2;

// Hashed ahead of the pair (its NUL too); the daemon compares digests only
// with digests made by the same text.
constexpr char kDigestHead[] = "morva credential cache, user and passwor";
static_assert(sizeof kDigestHead == 41);
constexpr char kDigestMiddle[] = " password=";
static_assert(sizeof kDigestMiddle == 11);

struct cache_state {
  char user[64];  // nothing fills it
  int flags;
  STATS_INFO* stats;
};

// 32 upper-case hex digits of the pair's digest.
void credential_digest(char out[33], const char* user, const char* password) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, kDigestHead, sizeof kDigestHead);
  md5_update(&ctx, user, static_cast<uint32_t>(strlen(user)));
  md5_update(&ctx, kDigestMiddle, sizeof kDigestMiddle);
  md5_update(&ctx, password, static_cast<uint32_t>(strlen(password)));
  uint8_t digest[MD5_DIGEST_BYTES];
  md5_final(digest, &ctx);
  key_bytes_to_hex(out, digest, MD5_DIGEST_BYTES);
}

// Sends the "V" or "A" request for the pair: 1 for a "Y", 0 for anything
// else, -1 when there is no conversation to ask about.
int ask_daemon(char letter, const char* user, const char* password, auth_session* session) {
  const STATS_INFO* stats = auth_state<cache_state>(session)->stats;
  if (!stats) {
    log_message("301 Internal warning: No stats block for op=%c for username=%s", letter, user);
    return -1;
  }
  char digest[33];
  credential_digest(digest, user, password);
  char command[128];
  snprintf(command, sizeof command, "%c %d_%d_%u %s", letter, static_cast<int>(getpid()),
           stats_shared_index(stats), stats->stats_id, digest);
  memset(digest, 0, sizeof digest);
  return statsd_command(command, kTries);
}

int cache_start(const char*, int flags, void* context, auth_session* session) {
  if (!stats_shared_enabled()) return AUTH_NOT_APPLICABLE;
  auto* st = static_cast<cache_state*>(auth_alloc(sizeof(cache_state)));
  if (!st) return AUTH_FAILED;
  *st = cache_state{{}, flags, static_cast<STATS_INFO*>(context)};
  session->state = st;
  return 0;
}

void cache_destroy(auth_session* session) { free(session->state); }

int cache_static_check(const char* user, const char* password, auth_session* session) {
  const int r = ask_daemon('V', user, password, session);
  return r < 0 ? AUTH_FAILED : r == 1 ? AUTH_OK : AUTH_NOT_CACHED;
}

int cache_remember(const char* user, const char* password, auth_session* session) {
  return ask_daemon('A', user, password, session) == 1 ? 0 : 1;
}

int cache_user(char*, size_t, auth_session*) { return 1; }

}  // namespace

const auth_module auth_mech_cache = {
    .init = nullptr,
    .ops =
        {
            .destroy = cache_destroy,
            .start = cache_start,
            .static_check = cache_static_check,
            .remember_success = cache_remember,
            .user_name = cache_user,
        },
};
