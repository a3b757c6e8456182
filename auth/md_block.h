// The block buffering and padding that MD4 and MD5 share: bytes gathered
// into 64-byte blocks for the digest's transform, a 64-bit bit count kept
// as two words (low word first), and the final padding (0x80, zeros up to
// 56 mod 64, the bit count little-endian).  The transform is a template
// argument so that each digest's loop calls its own inline.
#pragma once

#include <cstdint>
#include <cstring>

using md_block_transform = void (*)(uint32_t state[4], const uint8_t* block);

template <md_block_transform Transform>
void md_block_update(uint32_t state[4], uint32_t count[2], uint8_t buffer[64], const void* data,
                     uint32_t length) {
  if (length == 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  const uint32_t used = (count[0] >> 3) & 63;

  const uint32_t bits_low = length << 3;
  count[0] += bits_low;
  if (count[0] < bits_low) ++count[1];
  count[1] += length >> 29;

  if (used != 0) {
    const uint32_t room = 64 - used;
    if (length < room) {
      std::memcpy(buffer + used, in, length);
      return;
    }
    std::memcpy(buffer + used, in, room);
    Transform(state, buffer);
    in += room;
    length -= room;
  }
  // Whole blocks straight from the caller's bytes.
  for (; length >= 64; in += 64, length -= 64) Transform(state, in);
  if (length != 0) std::memcpy(buffer, in, length);
}

// Appends the padding and the bit count; the digest is then the state.
template <md_block_transform Transform>
void md_block_finish(uint32_t state[4], uint32_t count[2], uint8_t buffer[64]) {
  uint8_t bits[8];
  for (int i = 0; i < 8; ++i) bits[i] = static_cast<uint8_t>(count[i / 4] >> (8 * (i % 4)));
  static const uint8_t padding[64] = {0x80};
  const uint32_t used = (count[0] >> 3) & 63;
  md_block_update<Transform>(state, count, buffer, padding, used < 56 ? 56 - used : 120 - used);
  md_block_update<Transform>(state, count, buffer, bits, 8);
}
