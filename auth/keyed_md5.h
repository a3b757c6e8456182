// Keyed MD5: HMAC-MD5 (RFC 2104) for ticket tags, and the two older keyed
// forms of RFC 1828 (key prefix, and key-data-key envelope).
#pragma once

#include <cstdint>

#include "auth/md5.h"

// Mode bit 0: the inner and outer hashes start from contexts prepared by the
// matching *_prepare call, and the key is ignored.
constexpr int KEYED_MD5_PREPARED = 1;

// HMAC-MD5 of data under key into digest (16 bytes).  A null data or digest
// pointer makes it do nothing.
void hmac_md5(const uint8_t* data, uint32_t data_length, int mode, const uint8_t* key, uint32_t key_length,
              const md5_context* inner, const md5_context* outer, uint8_t* digest);

// The inner and outer contexts after hashing the key block (key, or its
// digest when longer than 64 bytes, zero-filled to 64 bytes, XORed with 0x36
// and 0x5C).
void hmac_md5_prepare(const uint8_t* key, uint32_t key_length, md5_context* inner, md5_context* outer);

// MD5(key || data).  Always 0.
int keyed_md5_prefix(const uint8_t* data, uint32_t data_length, int mode, const uint8_t* key,
                     uint32_t key_length, const md5_context* prepared, uint8_t* digest);
void keyed_md5_prefix_prepare(const uint8_t* key, uint32_t key_length, md5_context* out);

// MD5(key || MD5 padding and length of the key || data || key).  Always 0.
int keyed_md5_envelope(const uint8_t* data, uint32_t data_length, int mode, const uint8_t* key,
                       uint32_t key_length, const md5_context* prepared, uint8_t* digest);
void keyed_md5_envelope_prepare(const uint8_t* key, uint32_t key_length, md5_context* out);
