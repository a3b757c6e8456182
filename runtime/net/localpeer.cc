// Who may talk to a local daemon.
#include "runtime/net/localpeer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "runtime/conf/paths.h"
#include "runtime/host/hostinfo.h"
#include "runtime/log/refusal.h"
#include "runtime/net/sockutil.h"

namespace {

// Whether the user is a member of the group, by its primary group or a
// supplementary one, as the user database lists them.  The database, not
// the groups of some process of the user's: a user listed in the group may
// act in it whenever it likes (newgrp), and the answer does not depend on
// a process that may have ended, or whose id another process holds now,
// by the time it is asked.
bool user_in_group(uid_t uid, gid_t gid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  if (pw.pw_gid == gid) return true;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    // n now holds the number needed; a second try with that room.
    if (n <= 0 || n > 65536) return false;
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
  }
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

// sarnsock as it is now; false when it is missing or not a socket.
bool sarnsock_now(struct stat* st) {
  // Not followed: only the socket sarnex made names the sides.
  return lstat(paths_sarnsock(), st) == 0 && S_ISSOCK(st->st_mode);
}

// The group is the web server's only when sarnsock is given to it.
bool web_group_of(const struct stat& st) { return (st.st_mode & S_IWGRP) != 0; }

}  // namespace

bool localpeer_uid_ok(uid_t uid, unsigned sides) {
  if (uid == 0 || uid == geteuid()) return true;
  if (!(sides & (LOCALPEER_PROXIES | LOCALPEER_WEB))) return false;
  struct stat st;
  if (!sarnsock_now(&st)) return false;
  if ((sides & LOCALPEER_PROXIES) && uid == st.st_uid) return true;
  return (sides & LOCALPEER_WEB) && web_group_of(st) && user_in_group(uid, st.st_gid);
}

bool localpeer_web_group(gid_t* gid) {
  struct stat st;
  if (!sarnsock_now(&st) || !web_group_of(st)) return false;
  *gid = st.st_gid;
  return true;
}

bool localpeer_in_web_group(uid_t uid, gid_t gid) {
  gid_t web = 0;
  if (!localpeer_web_group(&web)) return false;
  return gid == web || user_in_group(uid, web);
}

int localpeer_datagram_ok(int fd, const sockaddr_in& from, unsigned sides, uid_t* uid) {
  uid_t owner = 0;
  if (udp_sender_uid(fd, from, &owner) != 0) return -1;
  if (uid) *uid = owner;
  return localpeer_uid_ok(owner, sides) ? 1 : 0;
}

void localpeer_sender_text(char* buf, size_t size, int verdict, uid_t uid) {
  if (verdict == 0)
    snprintf(buf, size, "user %u", static_cast<unsigned>(uid));
  else
    snprintf(buf, size, "%s", LOCALPEER_NO_OWNER);
}

void localpeer_tcp_sender_text(int fd, char* buf, size_t size) {
  uid_t uid = 0;
  const int verdict = tcp_peer_uid(fd, &uid) == 0 ? 0 : -1;
  localpeer_sender_text(buf, size, verdict, uid);
}

int control_peer_ok(int sock) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return 0;
  if (peer.ss_family == AF_UNIX) return 1;
  char text[INET_ADDRSTRLEN] = "??";
  if (peer.ss_family == AF_INET) {
    const in_addr_t a = reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr;
    if (is_local_address(&a)) return 1;
    inet_ntop(AF_INET, &a, text, sizeof text);
  }
  // Counted by the peer's owner, not by its address: every local user can
  // connect from any of 127.0.0.0/8, and a flood from one would otherwise
  // take every place of the refusal table.
  char sender[REFUSAL_SENDER_MAX + 1];
  localpeer_tcp_sender_text(sock, sender, sizeof sender);
  refusal_log(sender, "512 Unauthorized remote connect attempt from host %s", text);
  return 0;
}
