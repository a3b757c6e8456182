// Tunnel texts for event messages: the seam between the event formatter and
// the tunnel-handle text and tunnel-name table.
#pragma once

#include <cstddef>
#include <cstdint>

// The text of the tunnel handle held in the three words (kind and index,
// tunnel id, tunnel address).  False when no text can be made.
bool event_tunnel_text(char* buf, size_t size, const uint32_t words[3]);

// The tunnel's name from the tunnel-name table; false when it has none.
bool event_tunnel_name(char* buf, size_t size, const uint32_t words[3]);
