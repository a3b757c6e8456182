// Record packing, DES and text escapes of the token server stand-in.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "auth/ossl_des.h"
#include "standin/sorvatek/sorvatekd.h"

namespace sorvatekd {

// Converts between 372-byte records and plain values, and does the DES work on them. Integers are
// assembled byte by byte, lowest first, so the result doesn't depend on the host's byte order or
// alignment. One key schedule, built when a cipher is constructed, serves both the nonce response
// and the enciphered span. The offsets aren't checked, so callers must keep each field inside the
// record.
static_assert(sizeof(DES_key_schedule) <= sizeof(cipher::schedule));

// The cast restores the sign: bytes ff ff read as -1, not 65535.
int get16(const record& r, size_t at) { return static_cast<int16_t>(r[at] | r[at + 1] << 8); }

int32_t get32(const record& r, size_t at) {
  return static_cast<int32_t>(uint32_t(r[at]) | uint32_t(r[at + 1]) << 8 | uint32_t(r[at + 2]) << 16 |
                              uint32_t(r[at + 3]) << 24);
}

void put16(record& r, size_t at, int v) {
  r[at] = static_cast<uint8_t>(v);
  r[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(record& r, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string get_text(const record& r, size_t at, size_t size) {
  const char* p = reinterpret_cast<const char*>(r.data() + at);
  return std::string(p, strnlen(p, size));
}

// Clearing first keeps an earlier, longer text from showing behind a shorter one. A text that
// fills the field gets no NUL, which get_text allows for.
void put_text(record& r, size_t at, size_t size, const std::string& text) {
  memset(r.data() + at, 0, size);
  memcpy(r.data() + at, text.data(), std::min(text.size(), size));
}

cipher::cipher(const uint8_t key[8]) {
  DES_cblock block;
  memcpy(block, key, 8);
  // The unchecked call accepts any eight bytes, without testing parity or weak keys.
  DES_set_key_unchecked(&block, reinterpret_cast<DES_key_schedule*>(schedule));
}

uint32_t cipher::nonce_response(uint32_t nonce) const {
  // The nonce fills the first four bytes, lowest first; the other four are zero.
  DES_cblock in = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8),
                   static_cast<uint8_t>(nonce >> 16), static_cast<uint8_t>(nonce >> 24)};
  DES_cblock out;
  DES_ecb_encrypt(&in, &out, reinterpret_cast<DES_key_schedule*>(const_cast<uint8_t*>(schedule)),
                  DES_ENCRYPT);
  // Only the first half of the enciphered block is the response.
  return uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24;
}

namespace {
void crypt_span(const uint8_t* schedule, record& r, int direction) {
  auto* ks = reinterpret_cast<DES_key_schedule*>(const_cast<uint8_t*>(schedule));
  // The span is 352 bytes, exactly 44 blocks, each enciphered on its own with no padding.
  for (size_t at = kCipherFrom; at < kCipherTo; at += 8) {
    DES_cblock block;
    memcpy(block, r.data() + at, 8);
    DES_ecb_encrypt(&block, &block, ks, direction);
    memcpy(r.data() + at, block, 8);
  }
}
}  // namespace

void cipher::decipher_span(record& r) const { crypt_span(schedule, r, DES_DECRYPT); }
void cipher::encipher_span(record& r) const { crypt_span(schedule, r, DES_ENCRYPT); }

std::string escape(const std::string& bytes) {
  std::string out;
  // Unsigned, so that byte ff prints as \xff without sign extension.
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the end stays as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      // Without two hex digits the x is taken literally: \x41 gives A, but \x4 gives x4.
      out += '\t';
    } else if (c == 'x' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace sorvatekd
