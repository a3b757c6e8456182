// One-time passwords of S/Key (RFC 1760) and OTP (RFC 2289): the hash of a
// seed and pass phrase, the hash step between two counts, and the readers
// of a response as users type it (six dictionary words, 16 hex digits, the
// words run together, or six words of the alternative dictionary).
#pragma once

#include <cstddef>
#include <cstdint>

// Algorithm numbers of a key line: S/Key, "otp-md4", "otp-md5".  The hash
// of OTP_ALG_MD5 is MD5, of the others MD4.
constexpr int OTP_ALG_SKEY = 0;
constexpr int OTP_ALG_MD4 = 4;
constexpr int OTP_ALG_MD5 = 5;

// The RFC 1760 dictionary: the words of one to three letters first, then
// the four-letter words, each part in alphabetical order.
constexpr size_t OTP_WORDS = 2048;
constexpr size_t OTP_SHORT_WORDS = 571;
extern const char* const otp_dictionary[OTP_WORDS];

// The seed (lower-cased unless the algorithm is OTP_ALG_SKEY) followed by
// the pass phrase, the top bit of every byte cleared, hashed and folded to
// 8 bytes.  Always 0.
int otp_hash_seed(uint8_t result[8], const char* seed, const char* passphrase, int algorithm);

// One step of the chain: the 8 bytes hashed and folded, in place.
void otp_hash_step(uint8_t key[8], int algorithm);

// How a response was read.
enum otp_form {
  OTP_UNUSABLE = -1,
  OTP_WORDS_FORM = 1,
  OTP_HEX_FORM,
  OTP_ALT_WORDS_FORM,
  OTP_RUN_TOGETHER_FORM
};

// Six words of the standard dictionary separated by blanks or tabs, in any
// case, "1", "0" and "5" standing for "L", "O" and "S"; the 2-bit checksum
// must hold.  0, or -1.
int otp_read_words(uint8_t out[8], const char* text);

// 16 hex digits in either case, blanks and tabs allowed between them.  0, or
// -1.
int otp_read_hex(uint8_t out[8], const char* text);

// Six words of the alternative dictionary: each word's 11 bits come from its
// hash under the algorithm; a word that is all hex digits or a standard
// dictionary word is refused.  The checksum must hold.  0, or -1.
int otp_read_alt_words(uint8_t out[8], const char* text, int algorithm);

// Six standard words written together without blanks, split by trying word
// lengths of 1 to 4; a split counts when its checksum holds and one hash
// step of it gives the stored key.  0, or -1.
int otp_read_run_together(uint8_t out[8], const char* text, const uint8_t stored[8], int algorithm);

// A response as the dialogue reads it.  With a blank or tab in the text:
// words, else hex, else (when alternative is set) alternative words.
// Without: hex, else (when stored is given) words run together.  The form
// read, or OTP_UNUSABLE.
otp_form otp_read_response(uint8_t out[8], const char* text, int algorithm, const uint8_t* stored,
                           bool alternative);
