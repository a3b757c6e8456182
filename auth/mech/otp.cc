// One-time password hashes and response readers.
#include "auth/mech/otp.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "auth/md4.h"
#include "auth/md5.h"

namespace {

// Brings every kind of typed response down to the same 8-byte key that the hash chain works on.
// Seeds and pass phrases are hashed and folded to 8 bytes, and a step hashes such a key again.
// Word readers turn six words into six 11-bit numbers, which are joined and checked against a
// 2-bit checksum; the hex reader fills the bytes directly. The response reader tries these in a
// fixed order and reports the first that succeeds. Readers write the caller's buffer only on
// success, so a failed attempt leaves nothing behind for the next.
constexpr int kWordsPerKey = 6;
constexpr int kMaxWordLength = 4;

// The algorithm's hash over bytes fed in pieces, folded to 8 bytes.
class otp_digest {
 public:
  // The algorithm is fixed here and only the matching context is set up. Nothing starts a context
  // again after fold, so each hash needs an object of its own.
  explicit otp_digest(int algorithm) : md5_(algorithm == OTP_ALG_MD5) {
    if (md5_)
      md5_init(&md5_ctx_);
    else
      md4_init(&md4_ctx_);
  }
  void update(const void* data, uint32_t length) {
    if (md5_)
      md5_update(&md5_ctx_, data, length);
    else
      md4_update(&md4_ctx_, data, length);
  }
  // Bytes 0-3 with 8-11 and 4-7 with 12-15.
  void fold(uint8_t out[8]) {
    uint8_t digest[16];
    if (md5_)
      md5_final(digest, &md5_ctx_);
    else
      md4_final(digest, &md4_ctx_);
    for (int i = 0; i < 8; ++i) out[i] = digest[i] ^ digest[i + 8];
    explicit_bzero(digest, sizeof digest);
  }

 private:
  bool md5_;
  md5_context md5_ctx_;
  md4_context md4_ctx_;
};

// Feeds a text through a small buffer, each byte's top bit cleared (and
// upper-case letters lowered when asked).
void feed(otp_digest& h, const char* text, bool lower) {
  uint8_t buf[64];
  size_t n = 0;
  // A null text counts as empty.
  for (const char* p = text ? text : ""; *p; ++p) {
    uint8_t c = static_cast<uint8_t>(*p);
    if (lower && c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    buf[n++] = c & 0x7f;
    if (n == sizeof buf) {
      h.update(buf, sizeof buf);
      n = 0;
    }
  }
  // Sends the 0 to 63 bytes still waiting. Pieces do not affect the digest, so seed and pass
  // phrase fed one after the other hash as one joined text.
  h.update(buf, static_cast<uint32_t>(n));
  explicit_bzero(buf, sizeof buf);
}

bool blank(char c) { return c == ' ' || c == '\t'; }

bool hex_digit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Valid only for characters that hex_digit accepts. Setting bit 0x20 turns "F" into "f", which
// gives 15.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The sum of the 32 two-bit groups of the key, modulo 4.
unsigned checksum(uint64_t key) {
  // A key of 0x1B ends in the groups 00, 01, 10 and 11, which sum to 6, so the result is 2.
  unsigned sum = 0;
  for (int i = 0; i < 32; ++i, key >>= 2) sum += key & 3;
  return sum & 3;
}

// Six 11-bit values to the 8 key bytes; false when the last two bits are
// not the key's checksum.
bool key_from_indices(const int (&index)[kWordsPerKey], uint8_t out[8]) {
  // Six times 11 is 66 bits, two more than a 64-bit integer holds. The upper 64 are the key and
  // the lowest two its checksum. With five zero indices and a last one of 5 (binary 101), the key
  // is 1 and the check bits are 01, which agree. Indices must lie in 0 to 2047, so callers turn
  // away -1 beforehand.
  unsigned __int128 bits = 0;
  for (const int i : index) bits = bits << 11 | static_cast<unsigned>(i);
  const uint64_t key = static_cast<uint64_t>(bits >> 2);
  if (checksum(key) != static_cast<unsigned>(bits & 3)) return false;
  // Highest byte first, so out[0] comes from the first word's bits.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
  return true;
}

// The dictionary index of a word of length 1 to 4 as typed, or -1.
int word_index(const char* word, size_t length) {
  // Also keeps the copy within w, which has room for 4 letters and the terminator.
  if (length < 1 || length > kMaxWordLength) return -1;
  char w[kMaxWordLength + 1];
  for (size_t i = 0; i < length; ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '1') c = 'L';
    if (c == '0') c = 'O';
    if (c == '5') c = 'S';
    w[i] = c;
  }
  w[length] = '\0';
  // The dictionary is two sorted runs, so a binary search works only inside the run that fits the
  // word's length. The index returned still counts from the start of the whole table: four-letter
  // words begin at 571.
  const char* const* first = otp_dictionary + (length < 4 ? 0 : OTP_SHORT_WORDS);
  const char* const* last = otp_dictionary + (length < 4 ? OTP_SHORT_WORDS : OTP_WORDS);
  const char* const* it =
      std::lower_bound(first, last, w, [](const char* a, const char* b) { return strcmp(a, b) < 0; });
  return it != last && strcmp(*it, w) == 0 ? static_cast<int>(it - otp_dictionary) : -1;
}

// The blank-separated words of a text.
std::vector<std::string> split_words(const char* text) {
  std::vector<std::string> words;
  for (const char* p = text; *p;) {
    while (blank(*p)) ++p;
    const char* start = p;
    while (*p && !blank(*p)) ++p;
    // Blanks at the end of the text leave p at start, and no empty word is added.
    if (p > start) words.emplace_back(start, p);
  }
  return words;
}

// The 11 bits of a word of the alternative dictionary, or -1 for a word
// that belongs to the standard dictionary or to a hex response.
int alt_word_value(const std::string& word, int algorithm) {
  if (std::all_of(word.begin(), word.end(), hex_digit)) return -1;
  if (word_index(word.data(), word.size()) >= 0) return -1;
  uint8_t r[8];
  // The word is hashed as the pass phrase with an empty seed, so its case matters, unlike that of
  // a standard word.
  otp_hash_seed(r, "", word.c_str(), algorithm);
  // The low 11 bits of the folded hash: 0xAD and 0x10 in the last two bytes give 5 * 256 + 16 =
  // 1296.
  return (r[6] & 7) << 8 | r[7];
}

// Shared by all levels of one search. Each level owns index[depth] and simply overwrites it on its
// next try; key holds the last split whose checksum held.
struct run_split {
  const uint8_t* stored;
  int algorithm;
  int index[kWordsPerKey];
  uint8_t key[8];
};

// Tries every split of the rest of the text into words, depth words already
// taken.
bool try_splits(const char* rest, int depth, run_split& s) {
  if (depth == kWordsPerKey) {
    if (*rest || !key_from_indices(s.index, s.key)) return false;
    uint8_t next[8];
    // The step works in place, so it runs on a copy and s.key stays the response itself.
    memcpy(next, s.key, 8);
    otp_hash_step(next, s.algorithm);
    return memcmp(next, s.stored, 8) == 0;
  }
  const size_t left = strlen(rest);
  // Shorter words are tried first. When the deeper levels fail, the loop goes on with a longer
  // word at this place, so a wrong early cut is undone.
  for (size_t length = 1; length <= kMaxWordLength && length <= left; ++length) {
    const int i = word_index(rest, length);
    if (i < 0) continue;
    s.index[depth] = i;
    if (try_splits(rest + length, depth + 1, s)) return true;
  }
  return false;
}

}  // namespace

int otp_hash_seed(uint8_t result[8], const char* seed, const char* passphrase, int algorithm) {
  otp_digest h(algorithm);
  feed(h, seed, algorithm != OTP_ALG_SKEY);
  feed(h, passphrase, false);
  h.fold(result);
  return 0;
}

void otp_hash_step(uint8_t key[8], int algorithm) {
  otp_digest h(algorithm);
  h.update(key, 8);
  // Writing over key is fine here because update has already taken in its bytes.
  h.fold(key);
}

int otp_read_words(uint8_t out[8], const char* text) {
  const std::vector<std::string> words = split_words(text);
  if (words.size() != kWordsPerKey) return -1;
  int index[kWordsPerKey];
  for (int i = 0; i < kWordsPerKey; ++i)
    if ((index[i] = word_index(words[i].data(), words[i].size())) < 0) return -1;
  return key_from_indices(index, out) ? 0 : -1;
}

int otp_read_hex(uint8_t out[8], const char* text) {
  uint8_t key[8] = {};
  int digits = 0;
  for (const char* p = text; *p; ++p) {
    if (blank(*p)) continue;
    // Refusing a 17th digit here keeps the write below inside key.
    if (!hex_digit(*p) || digits == 16) return -1;
    // The first digit of a pair moves up when the second arrives: "3" then "A" gives 0x03, then
    // 0x3A.
    key[digits / 2] = static_cast<uint8_t>(key[digits / 2] << 4 | hex_value(*p));
    ++digits;
  }
  if (digits != 16) return -1;
  memcpy(out, key, 8);
  return 0;
}

int otp_read_alt_words(uint8_t out[8], const char* text, int algorithm) {
  const std::vector<std::string> words = split_words(text);
  if (words.size() != kWordsPerKey) return -1;
  int index[kWordsPerKey];
  for (int i = 0; i < kWordsPerKey; ++i)
    if ((index[i] = alt_word_value(words[i], algorithm)) < 0) return -1;
  return key_from_indices(index, out) ? 0 : -1;
}

int otp_read_run_together(uint8_t out[8], const char* text, const uint8_t stored[8], int algorithm) {
  const size_t length = strlen(text);
  // Six words of 1 to 4 letters make 6 to 24 characters; other lengths are refused without a
  // search.
  if (length < kWordsPerKey || length > kWordsPerKey * kMaxWordLength) return -1;
  run_split s{stored, algorithm, {}, {}};
  if (!try_splits(text, 0, s)) return -1;
  memcpy(out, s.key, 8);
  return 0;
}

otp_form otp_read_response(uint8_t out[8], const char* text, int algorithm, const uint8_t* stored,
                           bool alternative) {
  // Order decides between readings: six valid standard words win even if their letters would also
  // pass as hex. Without blanks, 16 hex digits are taken as hex before any search for words.
  if (strpbrk(text, " \t")) {
    if (otp_read_words(out, text) == 0) return OTP_WORDS_FORM;
    if (otp_read_hex(out, text) == 0) return OTP_HEX_FORM;
    if (alternative && otp_read_alt_words(out, text, algorithm) == 0) return OTP_ALT_WORDS_FORM;
    return OTP_UNUSABLE;
  }
  if (otp_read_hex(out, text) == 0) return OTP_HEX_FORM;
  if (stored && otp_read_run_together(out, text, stored, algorithm) == 0) return OTP_RUN_TOGETHER_FORM;
  return OTP_UNUSABLE;
}
