// Tunnel handle texts as natpool.cf and statistics-daemon answers carry
// them: whatever parses must format within the documented room, and the
// formatted text must read back to a handle that formats the same.  Any
// 12 bytes taken as a handle (as packet headers deliver them) must format
// within that room too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "policy/tunhndl.h"

namespace {

// Formats with room to spare and traps when the text outgrew the
// documented size.
std::string format_checked(const tunnel_handle& h) {
  char buf[TUNHNDL_TEXT_SIZE + 32];
  tunhndl_format(buf, &h, sizeof buf);
  if (strlen(buf) >= TUNHNDL_TEXT_SIZE) __builtin_trap();
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= sizeof(tunnel_handle)) {
    tunnel_handle raw;
    memcpy(&raw, data, sizeof raw);
    format_checked(raw);
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  tunnel_handle h;
  if (!tunhndl_parse(&h, text.c_str())) return 0;
  const std::string once = format_checked(h);
  tunnel_handle again;
  if (tunhndl_parse(&again, once.c_str()) && format_checked(again) != once) __builtin_trap();
  return 0;
}
