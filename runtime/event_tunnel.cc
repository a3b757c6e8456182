#include "runtime/event_tunnel.h"

// The tunnel-handle text and the tunnel-name table are not part of this
// build yet: events show "??" for a tunnel and no names.
bool event_tunnel_text(char* buf, size_t size, const uint32_t*) {
  if (buf && size) buf[0] = '\0';
  return false;
}

bool event_tunnel_name(char* buf, size_t size, const uint32_t*) {
  if (buf && size) buf[0] = '\0';
  return false;
}
