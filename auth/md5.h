// MD5 message digest (RFC 1321): the one digest of the system's own code.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t MD5_DIGEST_BYTES = 16;
constexpr size_t MD5_BLOCK_BYTES = 64;

struct md5_context {
  uint32_t state[4];   // A, B, C, D
  uint32_t count[2];   // bits hashed so far, low word first
  uint8_t buffer[64];  // the bytes of an incomplete block
};
static_assert(sizeof(md5_context) == 88);
static_assert(offsetof(md5_context, count) == 16 && offsetof(md5_context, buffer) == 24);

void md5_init(md5_context* ctx);
void md5_update(md5_context* ctx, const void* data, uint32_t length);
// Writes the 16-byte digest and clears the whole context; reusing it needs
// md5_init again.  Always 0.
int md5_final(uint8_t digest[16], md5_context* ctx);
