#include "runtime/event_tunnel.h"

#include <cstring>

#include "policy/tunhndl.h"
#include "runtime/tunname.h"

// The record's three tunnel words are a tunnel handle, word for word.
static_assert(sizeof(tunnel_handle) == 3 * sizeof(uint32_t));

bool event_tunnel_text(char* buf, size_t size, const uint32_t words[3]) {
  if (!buf || size == 0) return false;
  tunnel_handle h;
  memcpy(&h, words, sizeof h);
  tunhndl_format(buf, &h, size);
  return true;
}

bool event_tunnel_name(char* buf, size_t size, const uint32_t words[3]) {
  if (!buf || size == 0) return false;
  tunname_lookup(buf, words[1], size);
  return buf[0] != '\0';
}
