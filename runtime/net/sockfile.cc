#include "runtime/net/sockfile.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr mode_t kGroupBits = S_IRWXG;

// Closes the descriptor, removes the file it was bound to, keeps errno.
int give_up(int fd, const char* path, sockfile_bound* out, const char* step) {
  const int saved = errno;
  if (path && out->id.valid) sockfile_remove_own(path, out->id);
  close(fd);
  out->failed = step;
  errno = saved;
  return -1;
}

// The file at path when it is a socket (not followed).
bool socket_at(const char* path, struct stat* st) { return lstat(path, st) == 0 && S_ISSOCK(st->st_mode); }

}  // namespace

sockfile_heritage sockfile_heritage_of(const char* path) {
  sockfile_heritage h;
  struct stat st;
  if (!socket_at(path, &st)) return h;
  h.kept = true;
  h.gid = st.st_gid;
  h.group_bits = st.st_mode & kGroupBits;
  return h;
}

sockfile_id sockfile_identify(const char* path) {
  sockfile_id id;
  struct stat st;
  if (!socket_at(path, &st)) return id;
  id.valid = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return id;
}

bool sockfile_remove_own(const char* path, const sockfile_id& id) {
  if (!id.valid) return false;
  const sockfile_id now = sockfile_identify(path);
  if (!now.valid || now.dev != id.dev || now.ino != id.ino) return false;
  return unlink(path) == 0;
}

int sockfile_bind(const char* path, int type, mode_t mode, sockfile_bound* out) {
  *out = sockfile_bound{};
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    out->failed = "bind";
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(addr.sun_path, path);

  out->heritage = sockfile_heritage_of(path);
  // What cannot be removed (a directory, say) would make the bind fail as
  // if another socket held the path.
  if (unlink(path) != 0 && errno != ENOENT) {
    out->failed = "remove";
    return -1;
  }
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out->failed = "socket";
    return -1;
  }
  // Owner only from the first moment, until its own group and mode are set.
  const mode_t old_mask = umask(077);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  umask(old_mask);
  if (bound != 0) return give_up(fd, nullptr, out, "bind");
  out->id = sockfile_identify(path);
  if (!out->id.valid) {
    errno = ENOTSOCK;
    return give_up(fd, nullptr, out, "bind");
  }

  const mode_t want = (mode & ~(kGroupBits | S_IRWXO)) | (out->heritage.kept ? out->heritage.group_bits : 0);
  struct stat st;
  if (lstat(path, &st) != 0) return give_up(fd, path, out, "chmod");
  if (out->heritage.kept && st.st_gid != out->heritage.gid &&
      lchown(path, static_cast<uid_t>(-1), out->heritage.gid) != 0)
    return give_up(fd, path, out, "chgrp");
  if (chmod(path, want) != 0) return give_up(fd, path, out, "chmod");
  return fd;
}
