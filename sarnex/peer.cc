#include "sarnex/peer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "runtime/conf/paths.h"
#include "runtime/log/log.h"
#include "runtime/log/refusal.h"
#include "runtime/net/localpeer.h"
#include "sarnex/fddesc.h"

namespace {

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

// The sender the refusal log counts a peer's refusals for: its user ("user
// 33"), whatever it was refused, so that one line a minute goes out for a
// user however many letters it tries, with the count of the rest after its
// next line.
static void sender_of(uid_t uid, char* buf, size_t size) { localpeer_sender_text(buf, size, 0, uid); }

bool peer_admit(int fd, uid_t* uid, uint8_t* rights) {
  peer_creds peer;
  if (!peer_read(fd, &peer)) {
    // Not a Unix socket peer the kernel can name: nobody to serve.
    log_message("301 Internal warning: can't read the credentials of a query connection (%m)");
    return false;
  }
  *uid = peer.uid;
  *rights = peer_rights(peer, geteuid(), peer_web_group());
  char sender[REFUSAL_SENDER_MAX + 1];
  sender_of(peer.uid, sender, sizeof sender);
  if (*rights == PEER_REFUSED) {
    refusal_log(sender, "512 Unauthorized sarnex connect attempt from user %u group %u",
                static_cast<unsigned>(peer.uid), static_cast<unsigned>(peer.gid));
    return false;
  }
  if (peer.uid != 0 && connections_of(peer.uid) >= PEER_MAX_CONNECTIONS) {
    refusal_log(sender,
                "301 Internal warning: user %u holds %zu query connections already; closing a new one",
                static_cast<unsigned>(peer.uid), PEER_MAX_CONNECTIONS);
    return false;
  }
  return true;
}

void peer_log_refused_command(uid_t uid, char letter) {
  const unsigned char c = static_cast<unsigned char>(letter);
  char sender[REFUSAL_SENDER_MAX + 1];
  sender_of(uid, sender, sizeof sender);
  // A control character would break the log line it is shown in.
  refusal_log(sender, "301 Internal warning: command from user %u not permitted (%c) (%02X)",
              static_cast<unsigned>(uid), c < 0x20 || c >= 0x7f ? '?' : c, c);
}
