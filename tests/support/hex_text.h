// Bytes as lower-case hex digits, for comparing digests and keys with
// published vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string hex_text(const void* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string s;
  for (size_t i = 0; i < length; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
