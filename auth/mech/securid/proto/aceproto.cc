/*
 * Builds and reads the byte forms that client and server must agree on, using libcrypto's HMAC and
 * MD5. A single XOR keystream routine serves the datagram spans, the node secret and the
 * configuration record, which differ only in key, tweak and length. The mixer turns a PIN and
 * tokencode into either the request key, which in turn keys the proof, or an attempt slot. No
 * state is kept between calls, and results go into the caller's buffers, so a change to any byte
 * order, length or tweak here must be made on both sides at once.
 */
#include "auth/mech/securid/proto/aceproto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The key texts of the two files: fixed, because they are part of the
// files' format (the record is written by the server's administration, the
// secret file by every client).  The record's is the decimal text of a
// 32-bit constant, built at run time; the secret file's is 8 digits.
constexpr uint32_t kSdconfConstant = 0x9E3779B9;
constexpr char kSecretKeyText[] = "31415926";
constexpr uint8_t kSdconfTweak[] = {'s', 'd', 'c', 'o', 'n', 'f'};
constexpr uint8_t kSecretTweak[] = {'n', 'o', 'd', 'e'};

const EVP_MD* digest_of(uint32_t variant) { return variant == ACE_VARIANT_SHA256 ? EVP_sha256() : EVP_md5(); }

// The service name also names the node secret file in the client directory, so a "/" or ".." would
// lead the path out of that directory.
bool safe_file_name(const char* name) {
  return name[0] && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

// N is deduced from the field itself. A text that fills its field loses its last character:
// service[32] keeps at most 31.
template <size_t N>
void terminate(char (&text)[N]) {
  text[N - 1] = '\0';
}

}  // namespace

int aceproto_level(uint32_t version) { return version > 6 ? 3 : version >= 4 ? 2 : 1; }

uint32_t aceproto_get32(const uint8_t* p) {
  // The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24 does
  // not fit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void aceproto_put32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

uint8_t aceproto_sum(const uint8_t* data, size_t from, size_t to) {
  unsigned sum = 0;
  for (size_t i = from; i < to; ++i) sum += data[i];
  return static_cast<uint8_t>(sum);
}

bool aceproto_variant_known(uint32_t variant) {
  return variant == ACE_VARIANT_MD5 || variant == ACE_VARIANT_SHA256;
}

void aceproto_crypt(uint32_t variant, const uint8_t* key, size_t key_size, const uint8_t* tweak,
                    size_t tweak_size, uint8_t* data, size_t size) {
  const EVP_MD* md = digest_of(variant);
  uint8_t input[64];
  // Four bytes of input stay free for the block number; a tweak longer than 60 bytes is cut to 60.
  const size_t used = std::min(tweak_size, sizeof input - 4);
  if (used) memcpy(input, tweak, used);
  uint8_t block[EVP_MAX_MD_SIZE];
  uint32_t counter = 0;
  for (size_t done = 0; done < size; ++counter) {
    aceproto_put32(input + used, counter);
    unsigned int len = 0;
    HMAC(md, key, static_cast<int>(key_size), input, used + 4, block, &len);
    // The last block may be used in part: 116 bytes take seven whole HMAC-MD5 blocks and 4 bytes
    // of the eighth.
    for (size_t i = 0; i < len && done < size; ++i) data[done++] ^= block[i];
  }
  OPENSSL_cleanse(block, sizeof block);
}

void aceproto_seal(uint32_t variant, const uint8_t* key, size_t key_size, uint8_t direction,
                   const uint8_t* request, uint8_t* data, size_t size) {
  // A request and its reply share the nonce and can share the key; the direction byte keeps their
  // streams apart.
  uint8_t tweak[1 + ace_at::nonce_size] = {direction};
  // The nonce is read from the request even when opening a reply, whose own nonce is still
  // enciphered. Sealed request spans start at byte 8 or later, so sealing leaves bytes 4 to 6
  // readable.
  memcpy(tweak + 1, request + ace_at::nonce, ace_at::nonce_size);
  aceproto_crypt(variant, key, key_size, tweak, sizeof tweak, data, size);
}

void aceproto_mix(const aceproto_part* parts, size_t count, uint8_t* out, size_t out_size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t block[16];
  for (uint32_t i = 0, done = 0; done < out_size; ++i) {
    uint8_t head[4];
    aceproto_put32(head, i);
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, head, sizeof head);
    for (size_t p = 0; p < count; ++p) {
      // The length in front of each part fixes the boundaries: "12" with "345" and "123" with "45"
      // would otherwise hash alike.
      const uint8_t len[2] = {static_cast<uint8_t>(parts[p].size >> 8), static_cast<uint8_t>(parts[p].size)};
      EVP_DigestUpdate(ctx, len, sizeof len);
      EVP_DigestUpdate(ctx, parts[p].data, parts[p].size);
    }
    EVP_DigestFinal_ex(ctx, block, nullptr);
    // A 24-byte slot takes all of block 0 and the first 8 bytes of block 1.
    const size_t n = std::min(sizeof block, out_size - done);
    memcpy(out + done, block, n);
    done += static_cast<uint32_t>(n);
  }
  OPENSSL_cleanse(block, sizeof block);
  EVP_MD_CTX_free(ctx);
}

void aceproto_request_key(const char* pin, const char* tokencode, uint32_t step, in_addr_t client,
                          uint8_t out[ACE_REQUEST_KEY_SIZE]) {
  uint8_t step_bytes[4];
  aceproto_put32(step_bytes, step);
  const aceproto_part parts[] = {
      {pin, strlen(pin)}, {tokencode, strlen(tokencode)}, {step_bytes, 4}, {&client, sizeof client}};
  aceproto_mix(parts, std::size(parts), out, ACE_REQUEST_KEY_SIZE);
  // Done after mixing, so it replaces two mixed bits: with step 7, a first byte of 0xA4 becomes
  // 0xA7.
  out[0] = static_cast<uint8_t>((out[0] & ~3u) | (step & 3u));
}

void aceproto_proof(const uint8_t key[ACE_REQUEST_KEY_SIZE], const uint8_t* request,
                    uint8_t out[ACE_PROOF_SIZE]) {
  unsigned int len = 0;
  // Bytes 0 to 83 must be final, and still clear, when this runs: sealing starts at byte 76 and
  // would change the time stamp under the proof.
  HMAC(EVP_md5(), key, ACE_REQUEST_KEY_SIZE, request, ace_at::e_proof, out, &len);
}

void aceproto_attempt_slot(const char* pin, const char* tokencode, uint32_t server_value,
                           uint8_t out[ACE_ATTEMPT_SLOT_SIZE]) {
  uint8_t value[4];
  aceproto_put32(value, server_value);
  const aceproto_part parts[] = {{pin, strlen(pin)}, {tokencode, strlen(tokencode)}, {value, 4}};
  aceproto_mix(parts, std::size(parts), out, ACE_ATTEMPT_SLOT_SIZE);
}

void aceproto_check_code(const uint8_t* reply, const uint8_t secret[ACE_NODE_SECRET_SIZE],
                         uint8_t out[ACE_CHECK_CODE_SIZE]) {
  // The MAC is 16 bytes but out holds 8, so it is made here and then cut.
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_md5(), secret, ACE_NODE_SECRET_SIZE, reply, ace_at::check_code, mac, &len);
  memcpy(out, mac, ACE_CHECK_CODE_SIZE);
}

void aceproto_scramble_secret(uint32_t variant, uint8_t secret[ACE_NODE_SECRET_SIZE]) {
  aceproto_crypt(variant, reinterpret_cast<const uint8_t*>(kSecretKeyText), sizeof kSecretKeyText - 1,
                 kSecretTweak, sizeof kSecretTweak, secret, ACE_NODE_SECRET_SIZE);
}

namespace {

void sdconf_crypt(uint8_t* data, size_t size) {
  char key[16];
  // Ten digits hold any 32-bit value, so the key has a constant length and fits with its
  // terminator.
  snprintf(key, sizeof key, "%010u", kSdconfConstant);
  aceproto_crypt(ACE_VARIANT_MD5, reinterpret_cast<const uint8_t*>(key), strlen(key), kSdconfTweak,
                 sizeof kSdconfTweak, data, size);
}

// The eleven words at offsets 0 to 43.
constexpr size_t kWords = 11;
// Decoding and encoding convert exactly these leading words; a field added before service without
// raising kWords would stop the build here.
static_assert(offsetof(ace_sdconf, service) == kWords * 4);

}  // namespace

int aceproto_sdconf_decode(const uint8_t* bytes, size_t size, ace_sdconf* out) {
  uint8_t area[ACE_SDCONF_SIZE] = {};
  const size_t used = std::min(size, sizeof area);
  memcpy(area, bytes, used);
  // Only the bytes read are descrambled; running over the whole area would fill the missing tail
  // with keystream instead of zeros. An empty file thus gives variant 0, which is known, but an
  // empty service name, and is refused as corrupt.
  sdconf_crypt(area, used);
  uint32_t words[kWords];
  for (size_t i = 0; i < kWords; ++i) words[i] = aceproto_get32(area + 4 * i);
  memcpy(out, area, sizeof area);
  // Must follow the copy of the whole area, which puts the words in file order. The addresses lie
  // outside the words and stay in network order.
  memcpy(out, words, sizeof words);

  // Termination comes before the service name check below, which reads the field as a C string.
  terminate(out->service);
  terminate(out->protocol);
  for (auto& name : out->names) terminate(name);
  // Keeps the count within the names and addrs arrays. Zero servers stays zero, while zero rounds
  // or a zero time-out becomes 1.
  out->servers = std::min<uint32_t>(out->servers, ACE_MAX_SERVERS);
  out->rounds = std::clamp<uint32_t>(out->rounds, 1, ACE_MAX_ROUNDS);
  out->timeout = std::clamp<uint32_t>(out->timeout, 1, ACE_MAX_TIMEOUT);
  if (!aceproto_variant_known(out->variant) || !safe_file_name(out->service)) return ACE_SDCONF_CORRUPT;
  return ACE_SDCONF_OK;
}

void aceproto_sdconf_encode(const ace_sdconf* record, uint8_t out[ACE_SDCONF_SIZE]) {
  memcpy(out, record, ACE_SDCONF_SIZE);
  uint32_t words[kWords];
  memcpy(words, record, sizeof words);
  // The values are written as given, without the bounds applied on reading: a record encoded with
  // 50 rounds decodes with 10.
  for (size_t i = 0; i < kWords; ++i) aceproto_put32(out + 4 * i, words[i]);
  sdconf_crypt(out, ACE_SDCONF_SIZE);
}
