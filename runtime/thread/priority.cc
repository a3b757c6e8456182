// Priority classes of the process, shared by both thread back ends: the
// single-threaded programs change their nice value just as the proxies do.
#include <sys/resource.h>

#include <cerrno>

#include "runtime/thread/thread.h"

namespace {

constexpr int kNiceOfClass[] = {0, -10, 10};  // normal, high, low

}  // namespace

int set_priority_class(int cls) {
  if (cls < 0 || cls > 2) return -1;
  return setpriority(PRIO_PROCESS, 0, kNiceOfClass[cls]);
}

int get_priority_class() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (nice < -1) return 1;
  if (nice > 0) return 2;
  return 0;
}
