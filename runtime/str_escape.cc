#include "runtime/str_escape.h"

#include <cstdint>
#include <cstring>

namespace {

// The letter of a control character's short escape, or 0 when it has none.
char short_escape(uint8_t c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\v':
      return 'v';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

}  // namespace

char* str_escape(char* buf, const void* bytes, size_t size, size_t count) {
  if (!buf || size == 0) return buf;
  // Room for the longest escape (4 characters) and the NUL after the last
  // character written below the limit.
  const size_t limit = size > 5 ? size - 5 : 0;
  const auto* in = static_cast<const uint8_t*>(bytes);
  size_t n = 0;
  for (size_t i = 0; in && i < count && n < limit; i++) {
    const uint8_t c = in[i];
    if (const char e = short_escape(c)) {
      buf[n++] = '\\';
      buf[n++] = e;
    } else if (c >= ' ' && c <= '~') {
      buf[n++] = static_cast<char>(c);
    } else {
      buf[n++] = '\\';
      buf[n++] = static_cast<char>('0' + (c >> 6));
      buf[n++] = static_cast<char>('0' + ((c >> 3) & 7));
      buf[n++] = static_cast<char>('0' + (c & 7));
    }
  }
  buf[n] = '\0';
  return buf;
}

char* str_escape_cstr(char* buf, const char* str, size_t size) {
  return str_escape(buf, str, size, str ? strlen(str) : 0);
}
