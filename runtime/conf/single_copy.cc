#include "runtime/conf/single_copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/conf/paths_log.h"
#include "runtime/log/log.h"
#include "runtime/log/morvalog.h"

single_copy_result single_copy_lock(const char* name, const char** path) {
  // Kept for messages, and the process's whole life.
  static std::string file;
  file = std::string(paths_log_dir()) + "/" + name + ".lock";
  if (path) *path = file.c_str();
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SINGLE_COPY_ERROR;
  // Whoever can open the file can hold its lock and keep every later copy
  // from starting.  A file that became readable to others (a chmod, a
  // restored backup) is made this process's own again before it is
  // locked; when that fails the daemon does not start.
  if (fchown(fd, geteuid(), getegid()) != 0 || fchmod(fd, 0600) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return SINGLE_COPY_ERROR;
  }
  for (int tries = 0; tries < 100; ++tries) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return SINGLE_COPY_HELD;
    if (errno == EINTR) continue;
    const int saved = errno;
    close(fd);
    errno = saved;
    return saved == EWOULDBLOCK ? SINGLE_COPY_RUNNING : SINGLE_COPY_ERROR;
  }
  close(fd);
  return SINGLE_COPY_ERROR;
}

bool single_copy_start(const char* name, int log_options) {
  const char* lock = nullptr;
  const single_copy_result r = single_copy_lock(name, &lock);
  if (r == SINGLE_COPY_HELD) return true;
  const int saved = errno;
  morvalog_openlog(name, log_options, LOG_LOCAL0);
  errno = saved;
  if (r == SINGLE_COPY_RUNNING)
    log_startup_failure("303 %s is already running", name);
  else
    log_startup_failure("701 FATAL: can't lock %s: %m", lock);
  return false;
}
