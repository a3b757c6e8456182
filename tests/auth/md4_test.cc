// MD4 against the RFC 1320 test suite and against libcrypto's MD4 (from
// OpenSSL's legacy provider) over messages of every length around the
// block and padding boundaries, fed whole and in pieces.
#include "auth/md4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <string>

#include "tests/support/hex_text.h"

namespace {

// Feeds the text in a single update, which makes this the whole-message result that the split runs
// are compared with.
std::string md4_hex_text(const std::string& text) {
  md4_context ctx;
  md4_init(&ctx);
  md4_update(&ctx, text.data(), uint32_t(text.size()));
  uint8_t d[16];
  md4_final(d, &ctx);
  return hex_text(d, 16);
}

TEST(Md4, Rfc1320Suite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) EXPECT_EQ(md4_hex_text(c.text), c.digest) << '"' << c.text << '"';
}

// libcrypto 3 keeps MD4 in its legacy provider.
class Md4Libcrypto : public ::testing::Test {
 protected:
  void SetUp() override {
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly stops the default one from loading by itself, so it is loaded
    // here too.
    default_ = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(legacy_, nullptr) << "OpenSSL's legacy provider is not installed";
    md_ = EVP_MD_fetch(nullptr, "MD4", nullptr);
    ASSERT_NE(md_, nullptr);
  }
  void TearDown() override {
    // This runs even when SetUp stopped early, so the pointers may be null: EVP_MD_free accepts
    // that, and the providers are tested first. The digest is freed before the provider it came
    // from.
    EVP_MD_free(md_);
    if (default_) OSSL_PROVIDER_unload(default_);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
  }
  std::string digest(const std::string& text) {
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), d, &n, md_, nullptr), 1);
    return hex_text(d, n);
  }

  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  EVP_MD* md_ = nullptr;
};

TEST_F(Md4Libcrypto, EveryLengthWholeAndInPieces) {
  std::string msg;
  // The odd multiplier gives 256 different byte values before the pattern repeats, so misplaced
  // bytes change the digest.
  for (int i = 0; i < 300; ++i) msg += char((i * 131 + 7) & 0xff);
  for (size_t len = 0; len <= msg.size(); ++len) {
    const std::string part = msg.substr(0, len);
    const std::string want = digest(part);
    ASSERT_EQ(md4_hex_text(part), want) << "length " << len;
    // A tail of 55 bytes still leaves room in its 64-byte block for the 0x80 byte and the 8-byte
    // length, while 56 needs another block. 63, 64 and 65 lie around a full block.
    for (size_t at : {size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65), len / 2}) {
      // A split at the very end is kept, which makes the second update empty.
      if (at > len) continue;
      md4_context ctx;
      md4_init(&ctx);
      md4_update(&ctx, part.data(), uint32_t(at));
      md4_update(&ctx, part.data() + at, uint32_t(len - at));
      uint8_t d[16];
      md4_final(d, &ctx);
      ASSERT_EQ(hex_text(d, 16), want) << "length " << len << " split at " << at;
    }
  }
}

TEST(Md4, FinalClearsTheWholeContext) {
  md4_context ctx;
  md4_init(&ctx);
  // Eleven bytes do not fill a block, so they wait in the context until md4_final, which must not
  // leave them there.
  md4_update(&ctx, "pass phrase", 11);
  uint8_t d[16];
  md4_final(d, &ctx);
  const md4_context zero{};
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(Md4, EncodeWritesLittleEndianWords) {
  // The eight bytes all differ, so any wrong order shows: 0x04030201 must come out as 01 02 03 04.
  const uint32_t words[2] = {0x04030201, 0x08070605};
  uint8_t out[8];
  md4_encode(out, words, sizeof out);
  EXPECT_EQ(hex_text(out, 8), "0102030405060708");
}

}  // namespace
