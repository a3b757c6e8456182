/*
 * Converts tunnel handles between their three-word form and a short text such as "5.mobile.12".
 * Formatting appends the id, then kind and index, then the address, each part while the buffer
 * still has room, and the named form adds its suffix to the plain text. Parsing takes the parts in
 * the same order, collects them in a local handle and copies that out at the very end, so a
 * rejected text leaves the caller's handle as it was.
 */
#include "policy/tunhndl.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* kind_text(uint32_t kind_word) {
  switch (kind_word >> 24) {
    case TUNNEL_KIND_ISAKMP:
      return "isakmp";
    case TUNNEL_KIND_MOBILE:
      return "mobile";
    case TUNNEL_KIND_STATIC:
      return "static";
    default:
      return "??????";
  }
}

// A C integer (decimal, 0x hexadecimal, leading-0 octal) at *p with the
// 32-bit meaning the rest of the system gives numbers: values beyond 32 bits
// saturate.  Advances *p past it; false when no digit starts there (a sign
// or white space is not a number here).
bool read_c_integer(const char** p, uint32_t* value) {
  if (!isdigit(static_cast<unsigned char>(**p))) return false;
  char* end = nullptr;
  // With base 0 the prefix picks the radix: "12" is 12, "0x12" is 18 and "012" is 10.
  const unsigned long long v = strtoull(*p, &end, 0);
  *value = v > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(v);
  *p = end;
  return true;
}

}  // namespace

char* tunhndl_format(char* buf, const tunnel_handle* handle, size_t size) {
  if (size == 0) return buf;
  const uint32_t id = handle->id;
  const uint32_t kind = handle->kind_index;
  int n = snprintf(buf, size, "%u", id & ~TUNNEL_ID_TOP_BIT);
  if ((id & TUNNEL_ID_TOP_BIT) || (id == 0 && kind != 0)) {
    // snprintf returns the length it wanted, so n >= size means the text was cut already and size
    // - n would wrap around.
    if (n >= 0 && static_cast<size_t>(n) < size)
      n += snprintf(buf + n, size - n, ".%s.%ld", kind_text(kind), static_cast<long>(kind & 0xfffffe));
  }
  if (handle->address != 0 && n >= 0 && static_cast<size_t>(n) < size) {
    const auto* b = reinterpret_cast<const uint8_t*>(&handle->address);
    snprintf(buf + n, size - n, "@%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  }
  return buf;
}

char* tunhndl_format_named(char* buf, const tunnel_handle* handle, size_t size) {
  tunhndl_format(buf, handle, size);
  if (size == 0) return buf;
  const size_t used = strlen(buf);
  const size_t room = size - used;
  if (room <= 10) return buf;
  // " <", the name, ">" and the terminator.
  char* name = buf + used + 2;
  // With room 11 the lookup gets 8 bytes, so at most 7 characters; ">" then lands at offset 9 and
  // the terminator at 10, the last byte.
  tunname_lookup(name, handle->id, room - 3);
  const size_t len = strlen(name);
  if (len == 0) {
    buf[used] = '\0';
    return buf;
  }
  buf[used] = ' ';
  buf[used + 1] = '<';
  name[len] = '>';
  name[len + 1] = '\0';
  return buf;
}

tunnel_handle* tunhndl_parse(tunnel_handle* out, const char* text) {
  if (strnlen(text, TUNHNDL_PARSE_MAX + 1) > TUNHNDL_PARSE_MAX) return nullptr;
  tunnel_handle h{0, 0, 0};
  const char* p = text;
  // A text may start at "@", which leaves id and kind 0 and sets just the address.
  if (isdigit(static_cast<unsigned char>(*p))) {
    if (!read_c_integer(&p, &h.id)) return nullptr;
    if (*p == '.') {
      ++p;
      if (strncasecmp(p, "isakmp.", 7) == 0) {
        h.kind_index = TUNNEL_KIND_ISAKMP << 24;
      } else if (strncasecmp(p, "mobile.", 7) == 0) {
        h.kind_index = TUNNEL_KIND_MOBILE << 24;
      } else if (strncasecmp(p, "static.", 7) == 0) {
        h.kind_index = TUNNEL_KIND_STATIC << 24;
      } else {
        return nullptr;
      }
      p += 7;
      uint32_t index = 0;
      if (!read_c_integer(&p, &index)) return nullptr;
      // A larger index would spill into the kind byte and name another kind.
      if (index > 0xffffff) return nullptr;
      h.kind_index |= index;
    }
  }
  if (*p == '@') {
    in_addr a{};
    if (inet_pton(AF_INET, p + 1, &a) != 1) return nullptr;
    h.address = a.s_addr;
  } else if (*p != '\0') {
    return nullptr;
  }
  // The text shows the id without its top bit, so it is put back here: "7.static.4" gives id
  // 0x80000007 and kind word 0x05000004.
  if (h.kind_index != 0) h.id |= TUNNEL_ID_TOP_BIT;
  *out = h;
  return out;
}

char* tunhndl_format_words(char* buf, const uint32_t words[3], size_t size) {
  const tunnel_handle handle{words[0], words[1], words[2]};
  return tunhndl_format(buf, &handle, size);
}
