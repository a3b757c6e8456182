/*
 * Checks MD5, HMAC-MD5 and the two keyed MD5 forms, partly against published digests and partly
 * against digests the tests build by another route. Plain digests go through init, one or more
 * updates and final, and the results are compared as lowercase hex so that a failure prints
 * readable text. The keyed functions are run from the raw key and again from contexts prepared
 * beforehand, and both routes must agree. The remaining tests cover how input is divided between
 * updates, keys around the 64-byte block, null arguments and the clearing of a finished context.
 */
#include "auth/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/keyed_md5.h"

namespace {

// Writes the high four bits first and keeps leading zeros, so the byte 0x0b becomes "0b" and 16
// bytes give 32 characters, the same form as the expected digests.
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Takes two digits at a time. The bound i + 1 < size drops an odd last digit, so "01020" would
// give the bytes 01 and 02.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Hashes the whole text in a single update, which makes it the reference the split-update test
// compares with. EXPECT_EQ rather than ASSERT_EQ is needed on the final call because the function
// returns a value.
std::string md5_hex(const std::string& text) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, text.data(), uint32_t(text.size()));
  uint8_t d[16];
  EXPECT_EQ(md5_final(d, &ctx), 0);
  return hex(d, 16);
}

struct md5_case {
  const char* text;
  const char* digest;
};

// The lengths matter as well as the texts: 62 bytes leave no room for the 8-byte length in the
// first 64-byte block, so the padding runs into a second one, and 80 bytes fill a block with
// message data alone.
const md5_case kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321Suite) {
  for (const auto& c : kRfc1321Suite) EXPECT_EQ(md5_hex(c.text), c.digest) << '"' << c.text << '"';
}

// Messages whose lengths straddle the padding boundaries, each fed in two
// updates split at every point around 55, 56, 63, 64 and 65 bytes: the
// digest must not depend on how the bytes arrive.
TEST(Md5, SplitUpdatesGiveTheSameDigest) {
  std::string msg;
  // The pattern repeats every 53 bytes, which does not divide 64, so the blocks differ: offset 0
  // holds 'A' and offset 64 holds 'L' (64 % 53 = 11). A block that was repeated or taken out of
  // order would change the digest.
  for (int i = 0; i < 200; ++i) msg += char('A' + i % 53);
  const size_t lengths[] = {55, 56, 57, 63, 64, 65, 119, 120, 128, 130, 200};
  const size_t splits[] = {0, 1, 54, 55, 56, 57, 62, 63, 64, 65, 66, 127, 128, 129};
  for (size_t len : lengths) {
    const std::string whole = md5_hex(msg.substr(0, len));
    for (size_t at : splits) {
      // Skips split points beyond the message; without this, len - at would wrap around. For
      // length 55 the splits 0, 1, 54 and 55 remain, and those at 0 and 55 make one of the two
      // updates empty.
      if (at > len) continue;
      md5_context ctx;
      md5_init(&ctx);
      md5_update(&ctx, msg.data(), uint32_t(at));
      md5_update(&ctx, msg.data() + at, uint32_t(len - at));
      uint8_t d[16];
      md5_final(d, &ctx);
      EXPECT_EQ(hex(d, 16), whole) << "length " << len << " split at " << at;
    }
    // And one byte at a time.
    md5_context ctx;
    md5_init(&ctx);
    for (size_t i = 0; i < len; ++i) md5_update(&ctx, msg.data() + i, 1);
    uint8_t d[16];
    md5_final(d, &ctx);
    EXPECT_EQ(hex(d, 16), whole) << "length " << len << " byte by byte";
  }
}

TEST(Md5, MillionAs) {
  md5_context ctx;
  md5_init(&ctx);
  const std::string block(1000, 'a');
  // 1000 is 15 * 64 + 40, so the updates do not line up with the blocks and the number of bytes
  // carried over keeps changing.
  for (int i = 0; i < 1000; ++i) md5_update(&ctx, block.data(), uint32_t(block.size()));
  uint8_t d[16];
  md5_final(d, &ctx);
  EXPECT_EQ(hex(d, 16), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, FinalClearsTheWholeContext) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, "secret material", 15);
  uint8_t d[16];
  md5_final(d, &ctx);
  const md5_context zero{};
  // Compares every byte of the structure, so message bytes or chaining state left anywhere in it
  // fail the test. The 15-byte message is shorter than a block and is therefore still buffered
  // when final is called.
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

// The number only labels failure messages. Key and data are byte vectors because several cases use
// values that are not text.
struct hmac_case {
  int number;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  const char* digest;
};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Cases 6 and 7 have 80-byte keys, longer than the 64-byte block, and so take the path that hashes
// the key first; the other keys are 4 to 25 bytes long.
std::vector<hmac_case> rfc2202_cases() {
  return {
      {1, std::vector<uint8_t>(16, 0x0b), bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {2, bytes("Jefe"), bytes("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
      {3, std::vector<uint8_t>(16, 0xaa), std::vector<uint8_t>(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
      {4, unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xcd),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {5, std::vector<uint8_t>(16, 0x0c), bytes("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
      {6, std::vector<uint8_t>(80, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {7, std::vector<uint8_t>(80, 0xaa),
       bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
}

TEST(HmacMd5, Rfc2202Cases) {
  for (const auto& c : rfc2202_cases()) {
    uint8_t d[16];
    hmac_md5(c.data.data(), uint32_t(c.data.size()), 0, c.key.data(), uint32_t(c.key.size()), nullptr,
             nullptr, d);
    EXPECT_EQ(hex(d, 16), c.digest) << "case " << c.number;

    // The same through prepared contexts, with the key argument ignored.
    md5_context inner, outer;
    // The contexts take over the key's role, so the call below can pass a null key of length 0 and
    // must still reach the same digest.
    hmac_md5_prepare(c.key.data(), uint32_t(c.key.size()), &inner, &outer);
    uint8_t p[16];
    hmac_md5(c.data.data(), uint32_t(c.data.size()), KEYED_MD5_PREPARED, nullptr, 0, &inner, &outer, p);
    EXPECT_EQ(hex(p, 16), c.digest) << "prepared, case " << c.number;
  }
}

// A key of exactly one block is used as it stands; one byte more and it is
// hashed first, so the 65-byte key equals its own digest as a key.
TEST(HmacMd5, KeysAroundTheBlockSize) {
  const std::vector<uint8_t> data = bytes("block boundary");
  std::vector<uint8_t> key64(64, 0x5a), key65(65, 0x5a);
  uint8_t d64[16], d65[16], via_digest[16], key65_digest[16];
  hmac_md5(data.data(), uint32_t(data.size()), 0, key64.data(), 64, nullptr, nullptr, d64);
  hmac_md5(data.data(), uint32_t(data.size()), 0, key65.data(), 65, nullptr, nullptr, d65);
  md5_context k;
  md5_init(&k);
  md5_update(&k, key65.data(), 65);
  md5_final(key65_digest, &k);
  hmac_md5(data.data(), uint32_t(data.size()), 0, key65_digest, 16, nullptr, nullptr, via_digest);
  EXPECT_EQ(hex(d65, 16), hex(via_digest, 16));
  EXPECT_NE(hex(d64, 16), hex(d65, 16));
  // A 64-byte key is not hashed: it equals the 64-byte key zero-padded.
  std::vector<uint8_t> key63(63, 0x5a);
  uint8_t d63[16];
  hmac_md5(data.data(), uint32_t(data.size()), 0, key63.data(), 63, nullptr, nullptr, d63);
  // HMAC fills a short key with zeros up to the block size. The 63-byte key and this one with an
  // explicit zero appended therefore fill the same 64-byte block and must give equal results.
  key63.push_back(0);
  uint8_t d63z[16];
  hmac_md5(data.data(), uint32_t(data.size()), 0, key63.data(), 64, nullptr, nullptr, d63z);
  EXPECT_EQ(hex(d63, 16), hex(d63z, 16));
}

TEST(HmacMd5, NullDataOrDigestDoesNothing) {
  uint8_t d[16];
  // The 0xee fill makes a write to the digest visible. The second call has no output to inspect;
  // it only has to return.
  std::memset(d, 0xee, sizeof d);
  hmac_md5(nullptr, 4, 0, reinterpret_cast<const uint8_t*>("k"), 1, nullptr, nullptr, d);
  for (uint8_t b : d) EXPECT_EQ(b, 0xee);
  hmac_md5(reinterpret_cast<const uint8_t*>("data"), 4, 0, reinterpret_cast<const uint8_t*>("k"), 1, nullptr,
           nullptr, nullptr);
}

// Reference digest for the keyed forms: the tests lay out the hashed bytes by hand and pass them
// through plain MD5.
std::string md5_of(const std::vector<uint8_t>& v) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, v.data(), uint32_t(v.size()));
  uint8_t d[16];
  md5_final(d, &ctx);
  return hex(d, 16);
}

TEST(KeyedMd5, PrefixAndEnvelopeForms) {
  const std::vector<uint8_t> key = bytes("a key of 20 bytes!!!"), data = bytes("payload bytes");
  uint8_t d[16];

  // Prefix: MD5(key || data), direct and prepared.
  std::vector<uint8_t> joined = key;
  joined.insert(joined.end(), data.begin(), data.end());
  EXPECT_EQ(
      keyed_md5_prefix(data.data(), uint32_t(data.size()), 0, key.data(), uint32_t(key.size()), nullptr, d),
      0);
  EXPECT_EQ(hex(d, 16), md5_of(joined));
  md5_context prep;
  keyed_md5_prefix_prepare(key.data(), uint32_t(key.size()), &prep);
  keyed_md5_prefix(data.data(), uint32_t(data.size()), KEYED_MD5_PREPARED, nullptr, 0, &prep, d);
  EXPECT_EQ(hex(d, 16), md5_of(joined));

  // Envelope: key, the key's own MD5 padding (0x80, zeros to 56 mod 64,
  // 64-bit little-endian bit count), data, key.
  std::vector<uint8_t> env = key;
  // The key has 20 bytes, so 0x80 brings it to 21, 35 zeros to 56 and the length field to 64,
  // which makes the data start on a block boundary. The count is 160 bits, stored as a0 followed
  // by seven zero bytes.
  env.push_back(0x80);
  while (env.size() % 64 != 56) env.push_back(0);
  const uint64_t bits = key.size() * 8;
  for (int i = 0; i < 8; ++i) env.push_back(uint8_t(bits >> (8 * i)));
  env.insert(env.end(), data.begin(), data.end());
  env.insert(env.end(), key.begin(), key.end());
  EXPECT_EQ(
      keyed_md5_envelope(data.data(), uint32_t(data.size()), 0, key.data(), uint32_t(key.size()), nullptr, d),
      0);
  EXPECT_EQ(hex(d, 16), md5_of(env));
  keyed_md5_envelope_prepare(key.data(), uint32_t(key.size()), &prep);
  // Unlike the prefix form, the prepared envelope is still given the key, because the key is
  // hashed a second time after the data and the context covers only the leading, padded copy.
  keyed_md5_envelope(data.data(), uint32_t(data.size()), KEYED_MD5_PREPARED, key.data(), uint32_t(key.size()),
                     &prep, d);
  EXPECT_EQ(hex(d, 16), md5_of(env));
}

}  // namespace
