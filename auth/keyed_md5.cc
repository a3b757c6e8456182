/*
 * Computes three keyed MD5 digests, each split into a key step that leaves an MD5 context and a
 * data step that continues from it. With KEYED_MD5_PREPARED the data step starts from a copy of
 * the caller's context, so one preparation serves many messages; otherwise it runs the key step
 * itself. Calls share no state beyond those contexts.
 */
#include "auth/keyed_md5.h"

#include <cstring>

namespace {

// Clears bytes that held key material; the compiler may not drop it.
void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace

void hmac_md5_prepare(const uint8_t* key, uint32_t key_length, md5_context* inner, md5_context* outer) {
  uint8_t block[MD5_BLOCK_BYTES] = {};
  // A 100-byte key becomes its 16-byte digest and 48 zeros; a 64-byte key fills the block as it
  // is.
  if (key_length > MD5_BLOCK_BYTES) {
    md5_context k;
    md5_init(&k);
    md5_update(&k, key, key_length);
    md5_final(block, &k);
  } else if (key_length != 0) {
    std::memcpy(block, key, key_length);
  }

  uint8_t pad[MD5_BLOCK_BYTES];
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
  md5_init(inner);
  md5_update(inner, pad, sizeof pad);
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
  md5_init(outer);
  md5_update(outer, pad, sizeof pad);
  wipe(pad, sizeof pad);
  wipe(block, sizeof block);
}

void hmac_md5(const uint8_t* data, uint32_t data_length, int mode, const uint8_t* key, uint32_t key_length,
              const md5_context* inner, const md5_context* outer, uint8_t* digest) {
  if (data == nullptr || digest == nullptr) return;
  md5_context in_ctx, out_ctx;
  if (mode & KEYED_MD5_PREPARED) {
    // Work on copies, since hashing the data would change the prepared contexts.
    in_ctx = *inner;
    out_ctx = *outer;
  } else {
    hmac_md5_prepare(key, key_length, &in_ctx, &out_ctx);
  }
  uint8_t inner_digest[MD5_DIGEST_BYTES];
  md5_update(&in_ctx, data, data_length);
  md5_final(inner_digest, &in_ctx);
  md5_update(&out_ctx, inner_digest, sizeof inner_digest);
  md5_final(digest, &out_ctx);
  wipe(inner_digest, sizeof inner_digest);
}

void keyed_md5_prefix_prepare(const uint8_t* key, uint32_t key_length, md5_context* out) {
  md5_init(out);
  md5_update(out, key, key_length);
}

int keyed_md5_prefix(const uint8_t* data, uint32_t data_length, int mode, const uint8_t* key,
                     uint32_t key_length, const md5_context* prepared, uint8_t* digest) {
  md5_context ctx;
  if (mode & KEYED_MD5_PREPARED)
    ctx = *prepared;
  else
    keyed_md5_prefix_prepare(key, key_length, &ctx);
  md5_update(&ctx, data, data_length);
  md5_final(digest, &ctx);
  return 0;
}

void keyed_md5_envelope_prepare(const uint8_t* key, uint32_t key_length, md5_context* out) {
  md5_init(out);
  md5_update(out, key, key_length);
  // Pad the key as if it were a whole message, so the data starts on a
  // block boundary: 0x80, zeros to 56 mod 64, the key's bit count.
  static const uint8_t padding[MD5_BLOCK_BYTES] = {0x80};
  // The 0x80 byte must fit before offset 56, else padding runs into another block: 16 key bytes
  // take 40 of padding, 60 take 60, and the count then ends at 64 or 128.
  const uint32_t used = key_length & 63;
  md5_update(out, padding, used < 56 ? 56 - used : 120 - used);
  const uint64_t bits = uint64_t(key_length) << 3;
  uint8_t count[8];
  // Low byte first, as MD5 stores its length: a 16-byte key is 128 bits, giving 0x80 and seven
  // zeros.
  for (int i = 0; i < 8; ++i) count[i] = uint8_t(bits >> (8 * i));
  md5_update(out, count, sizeof count);
}

int keyed_md5_envelope(const uint8_t* data, uint32_t data_length, int mode, const uint8_t* key,
                       uint32_t key_length, const md5_context* prepared, uint8_t* digest) {
  md5_context ctx;
  if (mode & KEYED_MD5_PREPARED)
    ctx = *prepared;
  else
    keyed_md5_envelope_prepare(key, key_length, &ctx);
  md5_update(&ctx, data, data_length);
  // The prepared context covers just the leading key, so key and key_length must be valid in
  // prepared mode too.
  md5_update(&ctx, key, key_length);
  md5_final(digest, &ctx);
  return 0;
}
