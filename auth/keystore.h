// Key store: one 8-byte DES master key for the whole system, kept in
// keystore.cf enciphered under a host key derived from the machine's host id
// (and optionally under a pass-phrase key), with a check value.  Other
// subsystems encipher the secrets of their own files under it.  Also the
// converters between key text and key bytes, and string2key.
//
// keystore.cf lines, in this order:
//   rk=<IV><ciphertext>      32 upper-case hex digits, DES-CBC under the host key
//   rk_krk=<IV><ciphertext>  the same under the pass-phrase key (optional)
//   rkh=<check>              first 8 bytes of MD5(master key || check text)
#pragma once

#include <cstdint>

// Load statuses.
constexpr int KEYSTORE_LOADED = 0;
constexpr int KEYSTORE_MISSING = 2;
constexpr int KEYSTORE_MISMATCH = 3;

constexpr int KEYSTORE_MAX_SECRET = 256;

// 0 loaded and checked, 2 missing or unreadable, 3 the key does not match
// "rkh".  A null or empty pass phrase selects "rk" and the host key.  Once 0,
// the key is kept for the life of the process; 2 and 3 are retried.
int keystore_load(const char* phrase);
// Writes keystore.cf, atomically and mode 0600: a new master key when there
// is no usable store, else the loaded one under new initial vectors.  0, -1
// when the file cannot be written, 3 when an existing store fails its check
// (nothing is written).
int keystore_create(const char* phrase);

// Enciphers length (0 to 256) bytes: the ciphertext, padded to whole blocks,
// and a flag byte (1 unpadded, 0 padded).  out needs length + 8 bytes.
// Returns the output length, or -1 (too long, or no master key can be
// loaded or created).
int keystore_encrypt(uint8_t* out, const uint8_t* in, int length);
// The plain-text length, or -1 (the output is cleared): length over 257, a
// remainder mod 8 other than 0 or 1, no master key (decryption never creates
// a store) or bad padding.  A length that is a multiple of 8 is ciphertext
// without its flag byte, taken as padded.
int keystore_decrypt(uint8_t* out, const uint8_t* in, int length);
// length (up to 256) random bytes, enciphered as keystore_encrypt does.
int keystore_random_secret(uint8_t* out, int length);

// Key text to bytes: "0x" and hex pairs (either case) give the bytes, when
// the text ends after the last pair or size bytes were written; any other
// text gives its own bytes, up to size, unterminated.  out is cleared first.
int key_text_to_bytes(uint8_t* out, const char* text, int size);
// 2 x count upper-case hex digits and a NUL; returns out.
char* key_bytes_to_hex(char* out, const uint8_t* bytes, int count);
// Hex pairs after an optional "0x", while both characters are hex digits
// and fewer than size bytes are written; out is not cleared.
int key_hex_to_bytes(uint8_t* out, const char* text, int size);

// Inner steps.  out receives the deciphered blocks of hex_text under the key
// derived from the host id, and a NUL; without a host id it is left as it is.
void keystore_host_key(uint8_t* out, const char* hex_text);
void keystore_phrase_key(uint8_t out[8], const char* phrase);
// 1 when the candidate matches "rkh", else 0.
int keystore_check(const uint8_t candidate[8]);
// Always 0.
int string2key(const char* text, uint8_t key[8]);

// What the tests look at: the host key as loading forms it, the check text,
// and forgetting the loaded key (as a new process would).
void keystore_test_host_key(uint8_t out[8]);
const char* keystore_test_check_text();
void keystore_test_reset();
