// Dotted IPv4 text: inet_addr_parse and the C library's inet_addr over it
// (declared in hostlookup.h).  A module of its own below the lookups and
// the resolver, which reads resolv.conf's addresses with it.
#include <arpa/inet.h>

#include <cctype>
#include <cstdint>

#include "runtime/host/hostlookup.h"

int inet_addr_parse(const char* text, in_addr_t* out) {
  if (!text) return 0;
  uint32_t parts[4];
  const unsigned char* cp = reinterpret_cast<const unsigned char*>(text);
  for (int i = 0; i < 4; ++i) {
    uint32_t v = 0;
    unsigned base = 10;
    if (*cp == '0') {
      if (cp[1] == 'x' || cp[1] == 'X') {
        base = 16;
        cp += 2;
      } else {
        base = 8;
      }
    }
    for (;; ++cp) {
      const unsigned c = *cp;
      unsigned d;
      if (c >= '0' && c <= '9')
        d = c - '0';  // 8 and 9 are taken at their value in octal parts too
      else if (base == 16 && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        break;
      v = v * base + d;
      if (v > 255) return 0;
    }
    parts[i] = v;
    if (i < 3) {
      if (*cp != '.') return 0;
      ++cp;
    }
  }
  if (*cp != '\0' && !(*cp < 128 && isspace(*cp))) return 0;
  if (out) {
    const uint32_t host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    *out = htonl(host);
  }
  return 1;
}

in_addr_t inet_addr(const char* text) noexcept {
  in_addr_t a;
  return inet_addr_parse(text, &a) ? a : INADDR_NONE;
}
