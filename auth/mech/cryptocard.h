// CRYPTOCard tokens: the card file "cryptocards" and the site secret
// "ccsecret" of the configuration directory, and the DES-derived responses
// and states of a card.
//
// A cryptocards line (at most 127 characters) holds the user name (compared
// without regard to case), the card's key scrambled with the site secret
// (50 hex digits, 25 bytes), the mode and the card's state (8 characters;
// "00000000" means none).  The state is rewritten in place, 8 characters
// over 8, so every line keeps its bytes and offsets.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t CC_LINE_MAX = 127;
constexpr size_t CC_SCRAMBLED_BYTES = 25;
constexpr size_t CC_KEY_TEXT_BYTES = 24;
constexpr size_t CC_USER_MAX = 63;
constexpr size_t CC_STATE_LENGTH = 8;

// Mode bits: the response's fourth character is "-"; response digits
// from the decimal table (0-9, then 0-5) instead of upper-case hex.
constexpr int CC_MODE_DASH = 0x1;
constexpr int CC_MODE_DECIMAL = 0x2;

// The fields of one cryptocards line.
struct cc_line {
  char user[CC_LINE_MAX + 1];
  bool key_ok;  // the key field is 50 hex digits
  uint8_t scrambled[CC_SCRAMBLED_BYTES];
  int mode;
  size_t state_at;  // offset of the state field in the line; 0 when there is none
  size_t state_length;
};

// Splits a line (without its newline): false for an empty line or a
// comment.
bool cc_parse_line(const char* text, cc_line* line);

struct cc_card {
  char user[CC_USER_MAX + 1];  // as the file writes it
  uint8_t key[8];
  int mode;
  bool has_state;
  char state[CC_STATE_LENGTH + 1];       // the challenge the card answers next
  char next_state[CC_STATE_LENGTH + 1];  // what the state becomes after it
  char file_state[CC_STATE_LENGTH + 1];  // the state field as read
  long line_offset;                      // -1 when the line has no state field
  long state_offset;                     // of the state field within the line
};

// The 24 bytes of key text from the 25 scrambled bytes: bytes 0-15 XORed
// with MD5(secret, user), 16-23 with the first 8 bytes of MD5(secret,
// scrambled bytes 0-15); the 25th byte is not used.
void cc_unscramble_key(uint8_t text[CC_KEY_TEXT_BYTES], const uint8_t scrambled[CC_SCRAMBLED_BYTES],
                       const char* secret, const char* user);

// The key from its text: "0x" and 16 hex digits, else 8 groups of 3 octal
// digits.  0, 1 for a bad hex text, 2 for a bad octal text.
int cc_key_from_text(uint8_t key[8], const uint8_t text[CC_KEY_TEXT_BYTES]);

// The site secret: the first line of ccsecret that is neither empty nor a
// comment.  0, or -1 when there is none.
int cc_read_secret(char* out, size_t size);

// Reads the user's card.  The caller may put a challenge in card->state
// first: a stored state replaces it.  With clear, the file's state is set to
// "00000000".  1 found, 0 not found or unusable (a bad key is logged).
int cc_read_card(const char* user, cc_card* card, int clear);

// Writes the card's next state over its state field when the line still
// belongs to the user and the field holds "00000000" or the state read.  0
// stored, 1 not (the line changed), -1 the file could not be written
// (logged).
int cc_store_state(const cc_card* card);

// The state after a state, and the response to a challenge (8 characters
// each, terminated).
void cc_next_state(char out[CC_STATE_LENGTH + 1], const uint8_t key[8], const char* state);
void cc_response(char out[CC_STATE_LENGTH + 1], const uint8_t key[8], const char* challenge, int mode);
