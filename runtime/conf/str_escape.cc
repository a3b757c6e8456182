/*
 * Rewrites arbitrary bytes as printable ASCII in one forward pass over the caller's buffer; the
 * string form only measures its text and hands it on.
 */
#include "runtime/conf/str_escape.h"

#include <cstring>

char* str_escape(char* buf, const void* bytes, size_t size, size_t count) {
  if (!buf || size < 1) return buf;
  const auto* in = static_cast<const unsigned char*>(bytes);
  // Below six bytes nothing fits with room for a whole escape.
  const size_t limit = size > 5 ? size - 5 : 0;
  size_t n = 0;
  // The limit is checked once per byte, before writing: with size 10 it is 5, so a last octal
  // escape may start at n = 4 and end at 8, leaving room for the NUL.
  for (size_t i = 0; in && i < count && n < limit; ++i) {
    const unsigned char c = in[i];
    char esc = 0;
    switch (c) {
      case '\b':
        esc = 'b';
        break;
      case '\t':
        esc = 't';
        break;
      case '\n':
        esc = 'n';
        break;
      case '\v':
        esc = 'v';
        break;
      case '\f':
        esc = 'f';
        break;
      case '\r':
        esc = 'r';
        break;
      case '"':
        esc = '"';
        break;
      case '\\':
        esc = '\\';
        break;
      default:
        break;
    }
    if (esc) {
      buf[n++] = '\\';
      buf[n++] = esc;
    } else if (c >= ' ' && c <= '~') {
      buf[n++] = static_cast<char>(c);
    } else {
      // Always three digits, so a digit that follows can't be read as part of the escape: byte 233
      // gives 3, 5, 1.
      buf[n++] = '\\';
      buf[n++] = static_cast<char>('0' + (c >> 6));
      buf[n++] = static_cast<char>('0' + ((c >> 3) & 7));
      buf[n++] = static_cast<char>('0' + (c & 7));
    }
  }
  buf[n] = '\0';
  return buf;
}

char* str_escape_cstr(char* buf, const char* text, size_t size) {
  return str_escape(buf, text, size, text ? strlen(text) : 0);
}
