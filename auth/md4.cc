/*
 * Computes MD4 digests of input given in pieces. A caller runs md4_init, then md4_update as often
 * as it likes, then md4_final, which pads, writes the digest and wipes the context. The shared
 * helpers in md_block.h buffer the bytes and run md4_transform on each full 64-byte block, while
 * the context carries the chaining state and bit count between calls.
 */
#include "auth/md4.h"

#include <cstring>

#include "auth/md_block.h"

namespace {

// n must stay within 1 to 31, as a shift by 32 is undefined; the shift tables hold 3 to 19.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t md4_f(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t md4_g(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline uint32_t md4_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

void md4_transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  uint32_t v[4] = {state[0], state[1], state[2], state[3]};

  // Each round works on a, b, c, d as a rotating window over v: step i
  // updates v[(4 - i % 4) % 4] from the three words after it.
  static const int kShift1[4] = {3, 7, 11, 19};
  static const int kShift2[4] = {3, 5, 9, 13};
  static const int kShift3[4] = {3, 9, 11, 15};
  static const int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  // Entry i is i with its four bits reversed: 1 (0001) gives 8 (1000), 3 gives 12.
  static const int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {
    // At i = 1 this is v[3], mixed from v[0], v[1] and v[2]. Being a reference, it makes the new
    // word visible to the next step.
    uint32_t& a = v[(4 - i % 4) % 4];
    a = rotl(a + md4_f(v[(5 - i % 4) % 4], v[(6 - i % 4) % 4], v[(7 - i % 4) % 4]) + x[i], kShift1[i % 4]);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t& a = v[(4 - i % 4) % 4];
    a = rotl(
        a + md4_g(v[(5 - i % 4) % 4], v[(6 - i % 4) % 4], v[(7 - i % 4) % 4]) + x[kOrder2[i]] + 0x5a827999u,
        kShift2[i % 4]);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t& a = v[(4 - i % 4) % 4];
    a = rotl(
        a + md4_h(v[(5 - i % 4) % 4], v[(6 - i % 4) % 4], v[(7 - i % 4) % 4]) + x[kOrder3[i]] + 0x6ed9eba1u,
        kShift3[i % 4]);
  }
  // Without adding the old state, the steps could be run backwards from the result.
  for (int i = 0; i < 4; ++i) state[i] += v[i];
}

}  // namespace

void md4_encode(uint8_t* out, const uint32_t* in, size_t length) {
  for (size_t i = 0, j = 0; j + 4 <= length; ++i, j += 4) {
    out[j] = uint8_t(in[i]);
    out[j + 1] = uint8_t(in[i] >> 8);
    out[j + 2] = uint8_t(in[i] >> 16);
    out[j + 3] = uint8_t(in[i] >> 24);
  }
}

void md4_init(md4_context* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  // The count also tells how full buffer is, so zero makes its old bytes irrelevant.
  ctx->count[0] = ctx->count[1] = 0;
}

void md4_update(md4_context* ctx, const void* data, uint32_t length) {
  md_block_update<md4_transform>(ctx->state, ctx->count, ctx->buffer, data, length);
}

void md4_final(uint8_t digest[16], md4_context* ctx) {
  md_block_finish<md4_transform>(ctx->state, ctx->count, ctx->buffer);
  md4_encode(digest, ctx->state, 16);
  // The context held a one-time password's secret pass phrase.
  volatile uint8_t* wipe = reinterpret_cast<volatile uint8_t*>(ctx);
  // Volatile keeps these stores although nothing reads the context afterwards.
  for (size_t i = 0; i < sizeof *ctx; ++i) wipe[i] = 0;
}
