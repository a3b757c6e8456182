// MD4 message digest (RFC 1320): the hash of S/Key and of "otp-md4"
// one-time passwords.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t MD4_DIGEST_BYTES = 16;

struct md4_context {
  uint32_t state[4];   // A, B, C, D
  uint32_t count[2];   // bits hashed so far, low word first
  uint8_t buffer[64];  // the bytes of an incomplete block
};
static_assert(sizeof(md4_context) == 88);
static_assert(offsetof(md4_context, count) == 16 && offsetof(md4_context, buffer) == 24);

void md4_init(md4_context* ctx);
void md4_update(md4_context* ctx, const void* data, uint32_t length);
// Writes the 16-byte digest and clears the whole context; reusing it needs
// md4_init again.
void md4_final(uint8_t digest[16], md4_context* ctx);

// Writes length / 4 words as little-endian bytes (length a multiple of 4).
void md4_encode(uint8_t* out, const uint32_t* in, size_t length);
