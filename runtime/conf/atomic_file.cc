/*
 * Writes the data under a temporary name, then links it to the target, carrying the first failed
 * step's errno past the cleanup because it decides the result.
 */
#include "runtime/conf/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

atomic_file_result atomic_file_create(const char* path, const void* data, size_t size, mode_t mode) {
  std::string tmp = std::string(path) + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return atomic_file_result::open_failed;
  // Unlike a mode given at creation, this one is not cut by the umask.
  bool ok = fchmod(fd, mode) == 0;
  const auto* p = static_cast<const char*>(data);
  for (size_t done = 0; ok && done < size;) {
    const ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write sets no errno, so the caller gets one here.
    if (n == 0) errno = EIO;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ok = ok && fsync(fd) == 0;
  int err = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // link(2), unlike rename(2), never replaces a file another process put
  // there meanwhile.
  if (ok && link(tmp.c_str(), path) != 0) {
    ok = false;
    err = errno;
  }
  // After a successful link the data stays reachable under path; only the temporary name goes.
  unlink(tmp.c_str());
  errno = err;
  if (ok) return atomic_file_result::created;
  return err == EEXIST ? atomic_file_result::exists : atomic_file_result::write_failed;
}
