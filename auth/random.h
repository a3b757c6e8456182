// Random generator: the one source of unpredictable numbers of every
// program.  A 48-byte pool mixed with MD5, seeded lazily from what the host
// offers, hands out 32-bit words from MD5 blocks of the pool and a counter;
// at strength 2 a present CryptoSwift card supplies the words.
#pragma once

#include <cstdint>

// Strength 1 for ordinary use, 2 for key material.  The pool is stirred with
// the time of day before each block whose counter has no bit of mask set
// (callers use 1023; the resolver 8191).  Never fails; the first strength-2
// call of a process may take up to about 1.5 s (disk timing).
uint32_t random_word(uint32_t mask, int strength);

// Mixes one word into the pool.
void random_add(uint32_t word);

// Inner steps; they run under the generator's lock, taken by the caller.
void random_seed(int strength);
void random_stir(const void* data, int length);
void random_read_file(const char* path, int size);
void random_disk_timing(uint32_t* words, int byte_count);

// What the tests look at.
struct random_state_view {
  uint8_t pool[48];
  uint8_t block[16];
  int position;
  bool accel_block;
  uint32_t counter;
  int seeded_strength;
  int disk_timings;  // runs of random_disk_timing so far
};
void random_test_snapshot(random_state_view* out);
// Back to the state of a new process (the accelerator context is closed).
void random_test_reset();
