#include "sarnex/peer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "runtime/conf/clock.h"
#include "runtime/conf/log.h"
#include "runtime/conf/paths.h"
#include "sarnex/fddesc.h"

namespace {

constexpr time_t kLogWindow = 60;
// Users a refusal is remembered for; more (an unusual machine) only makes
// the oldest windows start again.
constexpr size_t kLogUsers = 1024;

enum : int { kRefusedPeer = 256, kTooMany = 257 };

struct log_window {
  time_t start = 0;
  unsigned held_back = 0;
};

std::map<std::pair<uid_t, int>, log_window>& log_windows() {
  static std::map<std::pair<uid_t, int>, log_window> m;
  return m;
}

bool in_group(const peer_creds& peer, gid_t group) {
  if (group == PEER_NO_GROUP) return false;
  return peer.gid == group || std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

size_t connections_of(uid_t uid) {
  size_t n = 0;
  fddesc_each([&](fddesc* d) {
    if (d->type == SARNFD_SERVER && d->peer_uid == uid) ++n;
  });
  return n;
}

// " (N more held back)" after a line that follows held-back ones.
void held_back_text(unsigned held_back, char* out, size_t size) {
  if (held_back == 0)
    out[0] = '\0';
  else
    snprintf(out, size, " (%u more held back)", held_back);
}

}  // namespace

uint8_t peer_rights(const peer_creds& peer, uid_t self, gid_t web_group) {
  if (peer.uid == 0 || peer.uid == self) return PEER_ALL;
  if (in_group(peer, web_group)) return PEER_EPASS;
  return PEER_REFUSED;
}

bool peer_may_send(uint8_t rights, char letter) {
  if (rights == PEER_ALL) return true;
  return rights == PEER_EPASS && letter == 'E';
}

gid_t peer_web_group() {
  struct stat st;
  if (stat(paths_sarnsock(), &st) != 0) return PEER_NO_GROUP;
  return st.st_gid;
}

bool peer_read(int fd, peer_creds* out) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  out->uid = cred.uid;
  out->gid = cred.gid;
  out->groups.assign(16, 0);
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t glen = static_cast<socklen_t>(out->groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, out->groups.data(), &glen) == 0) {
      out->groups.resize(glen / sizeof(gid_t));
      return true;
    }
    if (errno != ERANGE) break;
    out->groups.resize(glen / sizeof(gid_t) + 1);
  }
  // Without the supplementary groups only the effective group counts.
  out->groups.clear();
  return true;
}

bool peer_admit(int fd, uid_t* uid, uint8_t* rights) {
  peer_creds peer;
  char held[48];
  unsigned held_back = 0;
  if (!peer_read(fd, &peer)) {
    // Not a Unix socket peer the kernel can name: nobody to serve.
    log_message("301 Internal warning: can't read the credentials of a query connection (%m)");
    return false;
  }
  *uid = peer.uid;
  *rights = peer_rights(peer, geteuid(), peer_web_group());
  if (*rights == PEER_REFUSED) {
    if (peer_log_allowed(peer.uid, kRefusedPeer, clock_now(), &held_back)) {
      held_back_text(held_back, held, sizeof held);
      log_message("512 Unauthorized sarnex connect attempt from user %u group %u%s",
                  static_cast<unsigned>(peer.uid), static_cast<unsigned>(peer.gid), held);
    }
    return false;
  }
  if (peer.uid != 0 && connections_of(peer.uid) >= PEER_MAX_CONNECTIONS) {
    if (peer_log_allowed(peer.uid, kTooMany, clock_now(), &held_back)) {
      held_back_text(held_back, held, sizeof held);
      log_message("301 Internal warning: user %u holds %zu query connections already; closing a new one%s",
                  static_cast<unsigned>(peer.uid), PEER_MAX_CONNECTIONS, held);
    }
    return false;
  }
  return true;
}

void peer_log_refused_command(uid_t uid, char letter) {
  const unsigned char c = static_cast<unsigned char>(letter);
  unsigned held_back = 0;
  if (!peer_log_allowed(uid, c, clock_now(), &held_back)) return;
  char held[48];
  held_back_text(held_back, held, sizeof held);
  // A control character would break the log line it is shown in.
  log_message("301 Internal warning: command from user %u not permitted (%c) (%02X)%s",
              static_cast<unsigned>(uid), c < 0x20 || c >= 0x7f ? '?' : c, c, held);
}

bool peer_log_allowed(uid_t uid, int kind, time_t now, unsigned* held_back) {
  auto& windows = log_windows();
  const auto key = std::make_pair(uid, kind);
  auto it = windows.find(key);
  if (it != windows.end() && now >= it->second.start && now - it->second.start < kLogWindow) {
    ++it->second.held_back;
    return false;
  }
  if (it == windows.end()) {
    if (windows.size() >= kLogUsers) {
      // Quiet windows first; then anything, so the table stays bounded.
      std::erase_if(windows, [now](const auto& w) { return now - w.second.start >= kLogWindow; });
      if (windows.size() >= kLogUsers) windows.erase(windows.begin());
    }
    it = windows.emplace(key, log_window{}).first;
  }
  *held_back = it->second.held_back;
  it->second = log_window{now, 0};
  return true;
}

void peer_log_reset() { log_windows().clear(); }
