/*
 * Keeps the host name in one process-wide buffer under name_lock: the first request asks
 * gethostname(), and later ones copy the buffer until a refresh or a change of the test name
 * clears have_hostname.
 */
#include "runtime/host/hostname.h"

#include <unistd.h>

#include <cstring>

#include "runtime/thread/thread.h"

namespace {

constexpr size_t kNameMax = 256;

rmutex name_lock;
char cached_hostname[kNameMax + 1];
bool have_hostname = false;
bool hostname_overridden = false;

void copy_name(char* dst, size_t size, const char* src) {
  if (!dst || size == 0) return;
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

int getmyhostname(char* buf, size_t size) {
  rmutex_guard g(name_lock);
  if (!have_hostname) {
    char host[kNameMax + 1] = {};
    // The zeroed buffer has one byte more than is offered, so the text stays terminated. A failure
    // stores nothing, and the next call asks again.
    if (gethostname(host, kNameMax) != 0) return -1;
    copy_name(cached_hostname, sizeof cached_hostname, host);
    have_hostname = true;
  }
  copy_name(buf, size, cached_hostname);
  return 0;
}

void hostname_refresh() {
  rmutex_guard g(name_lock);
  if (!hostname_overridden) have_hostname = false;
}

void hostname_set(const char* name) {
  rmutex_guard g(name_lock);
  hostname_overridden = name != nullptr;
  copy_name(cached_hostname, sizeof cached_hostname, name ? name : "");
  have_hostname = hostname_overridden;
}
