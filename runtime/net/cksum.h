// The words and folds of one's complement sums: what the Internet checksum
// (ipcksum.h) and the datagram engine's checksum updates are made of.
//
// Words are taken as they sit in memory, loaded and stored through memcpy:
// no alignment or aliasing assumptions about the buffer, and a single move
// instruction once compiled.  The one's complement sum does not depend on
// the byte order as long as every word is read and written the same way.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t cksum_load16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t cksum_load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t cksum_load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline void cksum_store16(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof v); }
inline void cksum_store32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }

// Folds a 32-bit sum to 16 bits with end-around carries; a non-zero sum
// stays non-zero.
inline uint16_t cksum_fold(uint32_t sum) {
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Folds a 64-bit sum the same way.  Adding a value to itself rotated by
// half its width leaves the end-around sum of its halves in the upper half.
// A non-zero sum stays non-zero, so this gives the same one of one's
// complement's two zeros as the 32-bit fold and a word-by-word fold.
inline uint16_t cksum_fold64(uint64_t s) {
  s += (s >> 32) | (s << 32);
  auto h = static_cast<uint32_t>(s >> 32);
  h += (h >> 16) | (h << 16);
  return static_cast<uint16_t>(h >> 16);
}
