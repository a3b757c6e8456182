/*
 * Reads a four-byte id from a file on each call, choosing the path in order: a non-empty override,
 * a non-empty environment setting, then the default.
 */
#include "auth/hostid.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/thread/thread.h"

namespace {

rmutex path_lock;
std::string path_override;
thread_local std::string path_copy;

}  // namespace

const char* hostid_path() {
  {
    rmutex_guard g(path_lock);
    if (!path_override.empty()) {
      // The per-thread copy keeps the returned pointer valid after the lock is released, even if
      // another thread changes the override; this thread's next call may replace it.
      path_copy = path_override;
      return path_copy.c_str();
    }
  }
  const char* env = getenv("MORVA_HOSTID_FILE");
  return env != nullptr && *env != '\0' ? env : "/proc/hostid";
}

void hostid_set_path(const char* path) {
  rmutex_guard g(path_lock);
  path_override = path != nullptr ? path : "";
}

int32_t hostid_read() {
  const int fd = open(hostid_path(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t buf[4];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  if (got != sizeof buf) return -1;
  int32_t id;
  std::memcpy(&id, buf, sizeof id);
  return id;
}
