// Reply datagrams from nuvrad's port as the front end's client splits
// them: whatever parse_message takes must have fields within their limits,
// taken from the reply in order; next_token never writes past its room.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "nuvra/nuvrad/talk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * NUVRAD_REPLY_ROOM) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);  // ends at the first NUL
  nuvrad_message m;
  if (nuvrad_talk::parse_message(text.c_str(), &m) == 0) {
    if (strlen(m.id) > NUVRAD_ID_MAX || strlen(m.tag) > NUVRAD_TAG_MAX || strlen(m.status) > 1 ||
        strlen(m.text) > NUVRAD_TEXT_MAX)
      __builtin_trap();
    // The text is the reply's own tail.
    const size_t len = strlen(m.text);
    const size_t whole = strlen(text.c_str());
    if (len > whole || memcmp(text.c_str() + whole - len, m.text, len) != 0) __builtin_trap();
    if (strncmp(text.c_str(), m.id, strlen(m.id)) != 0) __builtin_trap();
  }
  // A token into a room as small as the first byte says.
  char room[256];
  const size_t n = size ? data[0] % sizeof room : 0;
  memset(room, 0x5a, sizeof room);
  const char* rest = nuvrad_talk::next_token(text.c_str(), room, n);
  if (n > 0 && rest && strlen(room) >= n) __builtin_trap();
  for (size_t i = n; i < sizeof room; ++i)
    if (room[i] != 0x5a) __builtin_trap();
  return 0;
}
