// DES (FIPS 46), encryption only: the token server agent's cipher.  Parity
// bits of the key are ignored and no weak-key check is made.
#pragma once

#include <cstdint>

// 16 subkeys in round order; each holds its 48 bits as eight 6-bit groups,
// four per word, one in the low 6 bits of each byte: word 0 holds groups 0,
// 2, 4 and 6 and word 1 groups 1, 3, 5 and 7, each from its top byte down,
// where a round's two rotations of R put the expansion groups they meet.
struct des_key_schedule {
  uint32_t subkey[16][2];
};
static_assert(sizeof(des_key_schedule) == 128);

void des_key_setup(const uint8_t key[8], des_key_schedule* schedule);
// Enciphers one block; out and in may be the same buffer.
void des_block_crypt(uint8_t out[8], const uint8_t in[8], const des_key_schedule* schedule);
// ECB over the length / 8 whole blocks; a shorter tail is neither read nor
// written.
void des_buffer_crypt(uint8_t* out, const uint8_t* in, uint32_t length, const des_key_schedule* schedule);
