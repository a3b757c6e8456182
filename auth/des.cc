#include "auth/des.h"

#include <endian.h>

#include <array>
#include <cstring>

namespace {

// The standard tables, bit positions counted from 1 at the most significant
// bit of the first byte.
constexpr uint8_t kInitialPermutation[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kFinalPermutation[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                           38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                           36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                           34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

constexpr uint8_t kPermutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                          10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                          63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                          14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPermutedChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kPermutationP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                       2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kSBox[8][4][16] = {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
                                      {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
                                      {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
                                      {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
                                     {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
                                      {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
                                      {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
                                      {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
                                     {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
                                      {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
                                      {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
                                      {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
                                     {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
                                      {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
                                      {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
                                      {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
                                     {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
                                      {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
                                      {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
                                      {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
                                     {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
                                      {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
                                      {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
                                      {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
                                     {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
                                      {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
                                      {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
                                      {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
                                     {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
                                      {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
                                      {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
                                      {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Every row of every S-box is a permutation of 0 to 15.
constexpr bool sbox_rows_are_permutations() {
  for (const auto& box : kSBox)
    for (const auto& row : box) {
      unsigned seen = 0;
      for (uint8_t v : row) seen |= 1u << v;
      if (seen != 0xffff) return false;
    }
  return true;
}
static_assert(sbox_rows_are_permutations());

// Each S-box followed by P, indexed by the 6 bits that enter the box.
using sp_tables = std::array<std::array<uint32_t, 64>, 8>;

constexpr uint32_t permute_p(uint32_t s) {
  uint32_t out = 0;
  for (int i = 0; i < 32; ++i)
    if (s & (0x80000000u >> (kPermutationP[i] - 1))) out |= 0x80000000u >> i;
  return out;
}

constexpr sp_tables make_sp_tables() {
  sp_tables t{};
  for (int box = 0; box < 8; ++box)
    for (int in = 0; in < 64; ++in) {
      const int row = ((in >> 4) & 2) | (in & 1);
      const int col = (in >> 1) & 15;
      const uint32_t s = uint32_t(kSBox[box][row][col]) << (28 - 4 * box);
      t[box][in] = permute_p(s);
    }
  return t;
}

constexpr sp_tables kSP = make_sp_tables();

uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return be64toh(v);
}

void store_be64(uint8_t* p, uint64_t v) {
  v = htobe64(v);
  memcpy(p, &v, sizeof v);
}

// Bit by bit: bit i of the result (from 1 at the top of a width-bit value)
// is bit table[i] of the input (from 1 at the top of a 64-bit value).  Only
// the key schedule, built once per key, permutes this way.
constexpr uint64_t permute(uint64_t in, const uint8_t* table, int width) {
  uint64_t out = 0;
  for (int i = 0; i < width; ++i) out = out << 1 | ((in >> (64 - table[i])) & 1);
  return out;
}

uint32_t rotl28(uint32_t v, int n) { return ((v << n) | (v >> (28 - n))) & 0x0fffffff; }
uint32_t rotl32(uint32_t v, int n) { return (v << n) | (v >> ((32 - n) & 31)); }
uint32_t rotr32(uint32_t v, int n) { return (v >> n) | (v << ((32 - n) & 31)); }

// Exchanges the bits of b selected by mask with those of a n places higher.
// The initial and final permutations are five such exchanges each on the
// block's two halves.
constexpr void swap_move(uint32_t& a, uint32_t& b, int n, uint32_t mask) {
  const uint32_t t = ((a >> n) ^ b) & mask;
  b ^= t;
  a ^= t << n;
}

constexpr void initial_permutation(uint32_t& l, uint32_t& r) {
  swap_move(l, r, 4, 0x0f0f0f0f);
  swap_move(l, r, 16, 0x0000ffff);
  swap_move(r, l, 2, 0x33333333);
  swap_move(r, l, 8, 0x00ff00ff);
  swap_move(l, r, 1, 0x55555555);
}

constexpr void final_permutation(uint32_t& l, uint32_t& r) {
  swap_move(l, r, 1, 0x55555555);
  swap_move(r, l, 8, 0x00ff00ff);
  swap_move(r, l, 2, 0x33333333);
  swap_move(l, r, 16, 0x0000ffff);
  swap_move(l, r, 4, 0x0f0f0f0f);
}

// Both permutations move single bits, so checking every one-bit block
// proves the exchanges equal to the tables.
template <typename Exchanges>
constexpr bool same_as_table(Exchanges exchanges, const uint8_t* table) {
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t in = uint64_t(1) << bit;
    uint32_t hi = uint32_t(in >> 32), lo = uint32_t(in);
    exchanges(hi, lo);
    if ((uint64_t(hi) << 32 | lo) != permute(in, table, 64)) return false;
  }
  return true;
}
static_assert(same_as_table(initial_permutation, kInitialPermutation));
static_assert(same_as_table(final_permutation, kFinalPermutation));

// Expansion group g (from 0) is R's bits 4g to 4g+5 counted from 1 at the
// top with wrap-around (bit 0 is bit 32).  Rotated right by 3, R holds the
// even groups in the low six bits of its bytes (group 0 in the top byte);
// rotated left by 1, the odd ones: the subkey words hold their groups in the
// same places, so each round needs two rotations and two exclusive ors.
uint32_t feistel(uint32_t r, const uint32_t k[2]) {
  const uint32_t even = rotr32(r, 3) ^ k[0];
  const uint32_t odd = rotl32(r, 1) ^ k[1];
  return kSP[0][(even >> 24) & 0x3f] | kSP[2][(even >> 16) & 0x3f] | kSP[4][(even >> 8) & 0x3f] |
         kSP[6][even & 0x3f] | kSP[1][(odd >> 24) & 0x3f] | kSP[3][(odd >> 16) & 0x3f] |
         kSP[5][(odd >> 8) & 0x3f] | kSP[7][odd & 0x3f];
}

}  // namespace

void des_key_setup(const uint8_t key[8], des_key_schedule* schedule) {
  const uint64_t cd = permute(load_be64(key), kPermutedChoice1, 56);
  uint32_t c = uint32_t(cd >> 28) & 0x0fffffff;
  uint32_t d = uint32_t(cd) & 0x0fffffff;
  for (int round = 0; round < 16; ++round) {
    c = rotl28(c, kRotations[round]);
    d = rotl28(d, kRotations[round]);
    // PC-2 picks 48 of the 56 bits; place the 56 bits at the top of a
    // 64-bit value so the table's positions apply as they stand.
    const uint64_t merged = (uint64_t(c) << 28 | d) << 8;
    const uint64_t k48 = permute(merged, kPermutedChoice2, 48);
    uint32_t words[2] = {0, 0};
    for (int g = 0; g < 8; ++g) {
      const uint32_t group = uint32_t(k48 >> (42 - 6 * g)) & 0x3f;
      words[g & 1] |= group << (24 - 8 * (g >> 1));
    }
    schedule->subkey[round][0] = words[0];
    schedule->subkey[round][1] = words[1];
  }
}

void des_block_crypt(uint8_t out[8], const uint8_t in[8], const des_key_schedule* schedule) {
  const uint64_t block = load_be64(in);
  uint32_t l = uint32_t(block >> 32);
  uint32_t r = uint32_t(block);
  initial_permutation(l, r);
  for (int round = 0; round < 16; round += 2) {
    l ^= feistel(r, schedule->subkey[round]);
    r ^= feistel(l, schedule->subkey[round + 1]);
  }
  // The halves swap before the final permutation.
  final_permutation(r, l);
  store_be64(out, uint64_t(r) << 32 | l);
}

void des_buffer_crypt(uint8_t* out, const uint8_t* in, uint32_t length, const des_key_schedule* schedule) {
  for (uint32_t done = 0; length - done >= 8; done += 8) des_block_crypt(out + done, in + done, schedule);
}
