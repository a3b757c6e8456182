/*
 * Passes the tunnel words of an event to tunname: all three for the text, words[1] alone for the
 * name, whose empty result gives false.
 */
#include "runtime/packet/event_tunnel.h"

#include "runtime/packet/tunname.h"

bool event_tunnel_text(char* buf, size_t size, const uint32_t words[3]) {
  if (!buf || size == 0) return false;
  tunname_handle_text(buf, words, size);
  return true;
}

bool event_tunnel_name(char* buf, size_t size, const uint32_t words[3]) {
  if (!buf || size == 0) return false;
  tunname_lookup(buf, words[1], size);
  return buf[0] != '\0';
}
