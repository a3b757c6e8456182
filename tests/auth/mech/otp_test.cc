// One-time password hashes against the RFC 2289 Appendix C vectors (MD4 and
// MD5, counts 0, 1 and 99, hex and six-word forms), the S/Key seed rule, and
// the readers of a typed response: words with their checksum and the 1/L,
// 0/O, 5/S forms, hex with blanks, words run together, and the alternative
// dictionary, whose words are made here with libcrypto's MD5.
#include "auth/mech/otp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/support/hex_text.h"

namespace {

std::string hex(const uint8_t* p) { return hex_text(p, 8); }

std::string otp(int algorithm, const char* seed, const char* pass, int count) {
  uint8_t key[8];
  EXPECT_EQ(otp_hash_seed(key, seed, pass, algorithm), 0);
  for (int i = 0; i < count; ++i) otp_hash_step(key, algorithm);
  return hex(key);
}

struct rfc_vector {
  int algorithm;
  const char* pass;
  const char* seed;
  int count;
  const char* hex;
  const char* words;
};

const rfc_vector kAppendixC[] = {
    {OTP_ALG_MD4, "This is a test.", "TeSt", 0, "D185 4218 EBBB 0B51", "ROME MUG FRED SCAN LIVE LACE"},
    {OTP_ALG_MD4, "This is a test.", "TeSt", 1, "6347 3EF0 1CD0 B444", "CARD SAD MINI RYE COL KIN"},
    {OTP_ALG_MD4, "This is a test.", "TeSt", 99, "C5E6 1277 6E6C 237A", "NOTE OUT IBIS SINK NAVE MODE"},
    {OTP_ALG_MD4, "AbCdEfGhIjK", "alpha1", 0, "5007 6F47 EB1A DE4E", "AWAY SEN ROOK SALT LICE MAP"},
    {OTP_ALG_MD4, "AbCdEfGhIjK", "alpha1", 1, "65D2 0D19 49B5 F7AB", "CHEW GRIM WU HANG BUCK SAID"},
    {OTP_ALG_MD4, "AbCdEfGhIjK", "alpha1", 99, "D150 C82C CE6F 62D1", "ROIL FREE COG HUNK WAIT COCA"},
    {OTP_ALG_MD4, "OTP's are good", "correct", 0, "849C 79D4 F6F5 5388", "FOOL STEM DONE TOOL BECK NILE"},
    {OTP_ALG_MD4, "OTP's are good", "correct", 1, "8C09 92FB 2508 47B1", "GIST AMOS MOOT AIDS FOOD SEEM"},
    {OTP_ALG_MD4, "OTP's are good", "correct", 99, "3F3B F4B4 145F D74B", "TAG SLOW NOV MIN WOOL KENO"},
    {OTP_ALG_MD5, "This is a test.", "TeSt", 0, "9E87 6134 D904 99DD", "INCH SEA ANNE LONG AHEM TOUR"},
    {OTP_ALG_MD5, "This is a test.", "TeSt", 1, "7965 E054 36F5 029F", "EASE OIL FUM CURE AWRY AVIS"},
    {OTP_ALG_MD5, "This is a test.", "TeSt", 99, "50FE 1962 C496 5880", "BAIL TUFT BITS GANG CHEF THY"},
    {OTP_ALG_MD5, "AbCdEfGhIjK", "alpha1", 0, "8706 6DD9 644B F206", "FULL PEW DOWN ONCE MORT ARC"},
    {OTP_ALG_MD5, "AbCdEfGhIjK", "alpha1", 1, "7CD3 4C10 40AD D14B", "FACT HOOF AT FIST SITE KENT"},
    {OTP_ALG_MD5, "AbCdEfGhIjK", "alpha1", 99, "5AA3 7A81 F212 146C", "BODE HOP JAKE STOW JUT RAP"},
    {OTP_ALG_MD5, "OTP's are good", "correct", 0, "F205 7539 43DE 4CF9", "ULAN NEW ARMY FUSE SUIT EYED"},
    {OTP_ALG_MD5, "OTP's are good", "correct", 1, "DDCD AC95 6F23 4937", "SKIM CULT LOB SLAM POE HOWL"},
    {OTP_ALG_MD5, "OTP's are good", "correct", 99, "B203 E28F A525 BE47", "LONG IVY JULY AJAR BOND LEE"},
};

std::string plain_hex(const char* spaced) {
  std::string s;
  for (const char* p = spaced; *p; ++p)
    if (*p != ' ') s += static_cast<char>(tolower(*p));
  return s;
}

TEST(Otp, Rfc2289AppendixC) {
  for (const auto& v : kAppendixC) {
    SCOPED_TRACE(std::string(v.words));
    EXPECT_EQ(otp(v.algorithm, v.seed, v.pass, v.count), plain_hex(v.hex));
    uint8_t key[8];
    ASSERT_EQ(otp_read_words(key, v.words), 0);
    EXPECT_EQ(hex(key), plain_hex(v.hex));
    ASSERT_EQ(otp_read_hex(key, v.hex), 0);
    EXPECT_EQ(hex(key), plain_hex(v.hex));
  }
}

// S/Key hashes with MD4 but keeps the seed as written.
TEST(Otp, SKeyKeepsTheSeedsCase) {
  for (const auto& v : kAppendixC) {
    if (v.algorithm != OTP_ALG_MD4 || strcmp(v.seed, "TeSt") == 0) continue;
    EXPECT_EQ(otp(OTP_ALG_SKEY, v.seed, v.pass, v.count), plain_hex(v.hex)) << v.seed << " " << v.count;
  }
  // MD4 over "TeStThis is a test.", folded (computed with libcrypto's MD4).
  EXPECT_EQ(otp(OTP_ALG_SKEY, "TeSt", "This is a test.", 0), "fda8ffc8c9a5f2c4");
  EXPECT_EQ(otp(OTP_ALG_MD4, "TEST", "This is a test.", 0), "d1854218ebbb0b51");
  // Every byte's top bit is cleared before hashing.
  EXPECT_EQ(otp(OTP_ALG_MD5, "TeSt", "\xd4his is a test.", 0), "9e876134d90499dd");
}

TEST(OtpDictionary, ShortWordsThenLongWordsEachSorted) {
  auto less = [](const char* a, const char* b) { return strcmp(a, b) < 0; };
  const auto* mid = otp_dictionary + OTP_SHORT_WORDS;
  EXPECT_TRUE(std::is_sorted(otp_dictionary, mid, less));
  EXPECT_TRUE(std::is_sorted(mid, otp_dictionary + OTP_WORDS, less));
  EXPECT_TRUE(
      std::all_of(otp_dictionary, mid, [](const char* w) { return strlen(w) >= 1 && strlen(w) <= 3; }));
  EXPECT_TRUE(std::all_of(mid, otp_dictionary + OTP_WORDS, [](const char* w) { return strlen(w) == 4; }));
  EXPECT_STREQ(otp_dictionary[0], "A");
  EXPECT_STREQ(otp_dictionary[OTP_SHORT_WORDS - 1], "YOU");
  EXPECT_STREQ(otp_dictionary[OTP_SHORT_WORDS], "ABED");
  EXPECT_STREQ(otp_dictionary[OTP_WORDS - 1], "YOKE");
}

constexpr char kTeStMd5[] = "9e876134d90499dd";  // MD5, TeSt, count 0
constexpr char kTeStMd5Next[] = "7965e05436f5029f";

TEST(OtpReaders, ResponsesAsUsersTypeThem) {
  uint8_t next[8];
  ASSERT_EQ(otp_read_hex(next, kTeStMd5Next), 0);
  const struct {
    const char* text;
    const uint8_t* stored;
    bool alternative;
    otp_form form;
    const char* key;
  } cases[] = {
      {"INCH SEA ANNE LONG AHEM TOUR", nullptr, true, OTP_WORDS_FORM, kTeStMd5},
      {"inch sea anne long ahem tour", nullptr, true, OTP_WORDS_FORM, kTeStMd5},
      {"  Inch\tSea  Anne Long Ahem Tour ", nullptr, true, OTP_WORDS_FORM, kTeStMd5},
      {"inch 5ea anne 10ng ahem tour", nullptr, true, OTP_WORDS_FORM, kTeStMd5},  // 5/S, 1/L, 0/O
      {"9E87 6134 D904 99DD", nullptr, true, OTP_HEX_FORM, kTeStMd5},
      {"9e87\t6134d904 99dd", nullptr, true, OTP_HEX_FORM, kTeStMd5},
      {"9e876134d90499dd", nullptr, true, OTP_HEX_FORM, kTeStMd5},
      {"INCHSEAANNELONGAHEMTOUR", next, true, OTP_RUN_TOGETHER_FORM, kTeStMd5},
      {"inch5eaanne10ngahemtour", next, true, OTP_RUN_TOGETHER_FORM, kTeStMd5},
      // Run together, but without the stored key that tells the split.
      {"INCHSEAANNELONGAHEMTOUR", nullptr, true, OTP_UNUSABLE, nullptr},
      // Run together for another stored key.
      {"INCHSEAANNELONGAHEMTOUR", reinterpret_cast<const uint8_t*>("12345678"), true, OTP_UNUSABLE, nullptr},
      {"INCH SEA ANNE LONG AHEM", nullptr, true, OTP_UNUSABLE, nullptr},
      {"INCH SEA ANNE LONG AHEM TOUR TOUR", nullptr, true, OTP_UNUSABLE, nullptr},
      {"INCHES SEA ANNE LONG AHEM TOUR", nullptr, false, OTP_UNUSABLE, nullptr},
      {"9e876134d90499d", nullptr, true, OTP_UNUSABLE, nullptr},
      {"9e876134d90499ddd", nullptr, true, OTP_UNUSABLE, nullptr},
      {"9e876134d90499dg", nullptr, true, OTP_UNUSABLE, nullptr},
      {"", nullptr, true, OTP_UNUSABLE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t key[8];
    EXPECT_EQ(otp_read_response(key, c.text, OTP_ALG_MD5, c.stored, c.alternative), c.form);
    if (c.key) {
      EXPECT_EQ(hex(key), c.key);
    }
  }
}

TEST(OtpReaders, BadChecksumsAreRefused) {
  for (const auto& v : kAppendixC) {
    std::string words = v.words;
    const size_t last = words.rfind(' ') + 1;
    const std::string word = words.substr(last);
    const auto* it =
        std::find_if(otp_dictionary, otp_dictionary + OTP_WORDS, [&](const char* w) { return word == w; });
    ASSERT_NE(it, otp_dictionary + OTP_WORDS);
    // The neighbour differs in the low bit: the checksum's.
    words = words.substr(0, last) + otp_dictionary[(it - otp_dictionary) ^ 1];
    uint8_t key[8];
    EXPECT_EQ(otp_read_words(key, words.c_str()), -1) << words;
  }
}

// Six hex letters that also read as dictionary words with a good checksum:
// the words reading comes first.
TEST(OtpReaders, WordsThatAreAlsoHex) {
  uint8_t key[8];
  EXPECT_EQ(otp_read_response(key, "BEEF DEAD AD ED ABE A", OTP_ALG_MD5, nullptr, true), OTP_WORDS_FORM);
  EXPECT_EQ(hex(key), "554e140208500200");
  ASSERT_EQ(otp_read_hex(key, "BEEF DEAD AD ED ABE A"), 0);
  EXPECT_EQ(hex(key), "beefdeadadedabea");
}

// The 11 bits of an alternative word: the low 11 bits of MD5 over the word,
// folded to 8 bytes, as libcrypto computes it.
int alt_value(const std::string& word) {
  uint8_t d[16];
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(word.data(), word.size(), d, &n, EVP_md5(), nullptr), 1);
  return ((d[6] ^ d[14]) & 7) << 8 | (d[7] ^ d[15]);
}

// A word of lower-case letters, not all hex and not in the standard
// dictionary, whose value is v.
std::string alt_word(int v) {
  for (unsigned i = 0;; ++i) {
    std::string w = "q";
    for (unsigned x = i; x; x /= 26) w += static_cast<char>('a' + x % 26);
    if (alt_value(w) == v) return w;
  }
}

TEST(OtpReaders, AlternativeDictionary) {
  // The key and its checksum as six 11-bit groups.
  const uint64_t key = 0x9e876134d90499ddull;
  unsigned sum = 0;
  for (uint64_t k = key; k; k >>= 2) sum += k & 3;
  const unsigned __int128 bits = static_cast<unsigned __int128>(key) << 2 | (sum & 3);
  std::string text;
  for (int i = 0; i < 6; ++i)
    text += (i ? " " : "") + alt_word(static_cast<int>(bits >> (55 - 11 * i)) & 0x7ff);

  uint8_t out[8];
  EXPECT_EQ(otp_read_response(out, text.c_str(), OTP_ALG_MD5, nullptr, true), OTP_ALT_WORDS_FORM) << text;
  EXPECT_EQ(hex(out), kTeStMd5);
  EXPECT_EQ(otp_read_response(out, text.c_str(), OTP_ALG_MD5, nullptr, false), OTP_UNUSABLE);

  // A standard word or an all-hex word has no place in the alternative
  // dictionary.
  const std::string first = text.substr(0, text.find(' '));
  for (const char* intruder : {"tour", "cafe"}) {
    std::string spoiled = text;
    spoiled.replace(0, first.size(), intruder);
    EXPECT_EQ(otp_read_alt_words(out, spoiled.c_str(), OTP_ALG_MD5), -1) << spoiled;
  }
}

}  // namespace
