// Port lists (configuration text) and listen cookies (a command-line
// argument of a renewed daemon): whatever parses stays within 128 entries of
// valid ports and types, and a parsed cookie made again reads back the same.
#include <syslog.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "policy/listen.h"

namespace {

bool same(const listen_port& a, const listen_port& b) {
  return a.flags == b.flags && a.type == b.type && a.port == b.port && a.fd == b.fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setlogmask(LOG_MASK(LOG_EMERG));  // refusals are logged at error level
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  listen_port e[LISTEN_MAX_PORTS];
  const int n = user_listen_parse_ports(e, text.c_str());
  if (n > LISTEN_MAX_PORTS) __builtin_trap();
  for (int i = 0; i < n; i++) {
    if (e[i].port == 0 || e[i].fd != -1) __builtin_trap();
    for (int j = 0; j < i; j++)
      if (e[j].port == e[i].port) __builtin_trap();
  }

  const int m = user_listen_parse_cookie(e, text.c_str(), 1);
  if (m < 0) return 0;
  if (m > LISTEN_MAX_PORTS) __builtin_trap();
  for (int i = 0; i < m; i++)
    if (e[i].flags != LISTEN_OPEN || e[i].port == 0 || (e[i].type != 0 && e[i].type != 1 && e[i].type != 2))
      __builtin_trap();
  char cookie[LISTEN_MAX_PORTS * 24 + 64];
  if (!user_listen_make_cookie(e, m, cookie, sizeof cookie)) __builtin_trap();
  listen_port back[LISTEN_MAX_PORTS];
  if (user_listen_parse_cookie(back, cookie, 1) != m) __builtin_trap();
  for (int i = 0; i < m; i++)
    if (!same(back[i], e[i])) __builtin_trap();
  return 0;
}
