// The CRYPTOCard files: reading a card, storing its next state, and the
// DES-derived values of a card.
//
// The files are read and rewritten in place without a lock; a state is
// written only over the field as it was read (or over a cleared one), so
// of two checks that raced for one state only one moves it on.
// libcrypto's DES, through the one header that may include it.
#include "auth/ossl_des.h"
// Then the rest.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "auth/md5.h"
#include "auth/mech/cryptocard.h"
#include "auth/mech/keyfile.h"
#include "runtime/conf/paths.h"
#include "runtime/log/log.h"

namespace {

// Marks a cleared state, which cc_read_card takes as no state; its eight characters fill the field
// exactly, so the line keeps its length.
constexpr char kNoState[] = "00000000";

bool hex_digit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Closes a stream at the end of a scope.
struct file_closer {
  FILE* f;
  ~file_closer() {
    if (f) fclose(f);
  }
};

// Encrypts exactly eight bytes of in, which needs no terminator. The key is taken without a parity
// or weak-key check.
void des_block(uint8_t out[8], const uint8_t key[8], const char* in) {
  DES_cblock k;
  memcpy(k, key, 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&k, &schedule);
  DES_cblock block;
  memcpy(block, in, 8);
  DES_ecb_encrypt(&block, reinterpret_cast<DES_cblock*>(out), &schedule, DES_ENCRYPT);
  explicit_bzero(&schedule, sizeof schedule);
  explicit_bzero(k, sizeof k);
}

}  // namespace

// Returns true as soon as a user name is found. Missing fields keep the zeros of the memset, so
// callers must test key_ok and state_length first.
bool cc_parse_line(const char* text, cc_line* line) {
  memset(line, 0, sizeof *line);
  const char* p = text;
  const char* f;
  size_t n;
  if (!keyfile_field(p, &f, &n) || *f == '#') return false;
  memcpy(line->user, f, n);
  line->user[n] = '\0';
  if (!keyfile_field(p, &f, &n)) return true;
  if (n == 2 * CC_SCRAMBLED_BYTES) {
    line->key_ok = true;
    for (size_t i = 0; i < CC_SCRAMBLED_BYTES && line->key_ok; ++i) {
      line->key_ok = hex_digit(f[2 * i]) && hex_digit(f[2 * i + 1]);
      if (line->key_ok)
        line->scrambled[i] = static_cast<uint8_t>(hex_value(f[2 * i]) << 4 | hex_value(f[2 * i + 1]));
    }
  }
  if (!keyfile_field(p, &f, &n)) return true;
  // Stops after nine digits, so the largest value, 999999999, fits an int; "12x" gives 12 and a
  // field without leading digits gives 0.
  for (size_t i = 0; i < n && i < 9 && f[i] >= '0' && f[i] <= '9'; ++i)
    line->mode = line->mode * 10 + (f[i] - '0');
  if (!keyfile_field(p, &f, &n)) return true;
  line->state_at = static_cast<size_t>(f - text);
  line->state_length = n;
  return true;
}

// Undoes an XOR with two MD5 digests: the first 16 bytes use the digest of secret and user, the
// last 8 the start of the digest of secret and the first 16 scrambled bytes.
void cc_unscramble_key(uint8_t text[CC_KEY_TEXT_BYTES], const uint8_t scrambled[CC_SCRAMBLED_BYTES],
                       const char* secret, const char* user) {
  uint8_t digest[MD5_DIGEST_BYTES];
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, secret, static_cast<uint32_t>(strlen(secret)));
  md5_update(&ctx, user, static_cast<uint32_t>(strlen(user)));
  md5_final(digest, &ctx);
  for (int i = 0; i < 16; ++i) text[i] = scrambled[i] ^ digest[i];
  md5_init(&ctx);
  md5_update(&ctx, secret, static_cast<uint32_t>(strlen(secret)));
  md5_update(&ctx, scrambled, 16);
  md5_final(digest, &ctx);
  for (int i = 0; i < 8; ++i) text[16 + i] = scrambled[16 + i] ^ digest[i];
  explicit_bzero(digest, sizeof digest);
}

// Takes "0x" and 16 hex digits, ignoring the rest of the text, or 24 octal digits, three to a
// byte. Returns 0, or 1 for bad hex and 2 for bad octal; key may then be partly written.
int cc_key_from_text(uint8_t key[8], const uint8_t text[CC_KEY_TEXT_BYTES]) {
  const char* t = reinterpret_cast<const char*>(text);
  if (t[0] == '0' && t[1] == 'x') {
    for (int i = 0; i < 8; ++i) {
      const char hi = t[2 + 2 * i], lo = t[3 + 2 * i];
      if (!hex_digit(hi) || !hex_digit(lo)) return 1;
      key[i] = static_cast<uint8_t>(hex_value(hi) << 4 | hex_value(lo));
    }
    return 0;
  }
  for (int i = 0; i < 8; ++i) {
    int v = 0;
    for (int j = 0; j < 3; ++j) {
      const char c = t[3 * i + j];
      if (c < '0' || c > '7') return 2;
      v = v * 8 + (c - '0');
    }
    // Three octal digits reach 0777 = 511: "377" is 255 and passes, "400" is 256 and is refused.
    if (v > 0xff) return 2;
    key[i] = static_cast<uint8_t>(v);
  }
  return 0;
}

// The secret is the whole first line that is neither empty nor starts with '#', blanks included;
// one too long for out is refused, not cut.
int cc_read_secret(char* out, size_t size) {
  file_closer f{fopen(paths_ccsecret(), "re")};
  if (!f.f) return -1;
  keyfile_reader reader(f.f, paths_ccsecret(), "cryptocard", CC_LINE_MAX);
  while (const char* text = reader.next()) {
    if (!*text || *text == '#') continue;
    if (strlen(text) >= size) return -1;
    strcpy(out, text);
    return 0;
  }
  return -1;
}

int cc_read_card(const char* user, cc_card* card, int clear) {
  const char* path = paths_cryptocards();
  file_closer f{fopen(path, clear ? "r+e" : "re")};
  if (!f.f) return 0;
  keyfile_reader reader(f.f, path, "cryptocard", CC_LINE_MAX);
  cc_line line;
  const char* text;
  while ((text = reader.next()) && !(cc_parse_line(text, &line) && strcasecmp(line.user, user) == 0)) {
  }
  if (!text || strlen(line.user) > CC_USER_MAX) return 0;
  const long line_offset = reader.start();
  strcpy(card->user, line.user);
  char state[CC_STATE_LENGTH + 1] = "";
  if (line.state_length == CC_STATE_LENGTH) memcpy(state, text + line.state_at, CC_STATE_LENGTH);

  if (!line.key_ok) {
    log_message("343 cryptocard Warning: Invalid hex key found for user '%s' in cryptocards file", line.user);
    return 0;
  }
  char secret[CC_LINE_MAX + 1];
  if (cc_read_secret(secret, sizeof secret) != 0) return 0;
  uint8_t key_text[CC_KEY_TEXT_BYTES];
  // Uses the name as spelled in the file, not as passed in: the match above ignores case, but the
  // digest does not.
  cc_unscramble_key(key_text, line.scrambled, secret, line.user);
  const int bad = cc_key_from_text(card->key, key_text);
  explicit_bzero(secret, sizeof secret);
  explicit_bzero(key_text, sizeof key_text);
  if (bad == 1)
    log_message("343 cryptocard Warning: Invalid hex key found for user '%s' in cryptocards file", line.user);
  if (bad == 2)
    log_message("343 cryptocard Warning: Invalid octal key found for user '%s' in cryptocards file",
                line.user);
  if (bad) return 0;

  card->mode = line.mode;
  card->has_state = false;
  // A negative offset tells cc_store_state that there is no field to write; it stays so when the
  // line has no state of full length.
  card->line_offset = -1;
  card->state_offset = 0;
  card->file_state[0] = '\0';
  if (!*state) return 1;
  memcpy(card->file_state, state, sizeof state);
  // A cleared field leaves card->state as the caller set it, and next_state is then worked out
  // from that.
  if (strcmp(state, kNoState) != 0) {
    memcpy(card->state, state, sizeof state);
    card->has_state = true;
    // C requires a reposition between reading and writing one stream, and fflush brings a write
    // error out here, where it can be logged. The card is returned even so.
    if (clear && (fseek(f.f, line_offset + static_cast<long>(line.state_at), SEEK_SET) != 0 ||
                  fwrite(kNoState, 1, CC_STATE_LENGTH, f.f) != CC_STATE_LENGTH || fflush(f.f) != 0))
      log_message("457 cryptocard Error: The state of user '%s' could not be cleared in %s: %m", line.user,
                  path);
  }
  card->line_offset = line_offset;
  card->state_offset = static_cast<long>(line.state_at);
  cc_next_state(card->next_state, card->key, card->state);
  return 1;
}

// Returns 0 when written, 1 when there is no field to write or the line no longer matches the
// card, and -1 on a file error.
int cc_store_state(const cc_card* card) {
  if (card->line_offset < 0) return 1;
  const char* path = paths_cryptocards();
  file_closer f{fopen(path, "r+e")};
  if (!f.f) {
    log_message("457 cryptocard Error: The next state of user '%s' could not be stored in %s: %m", card->user,
                path);
    return -1;
  }
  keyfile_reader reader(f.f, path, "cryptocard", CC_LINE_MAX);
  // The file may have changed since the card was read, so the line must still hold the same user
  // and a full state at the same place.
  const char* text = reader.at(card->line_offset);
  cc_line line;
  if (!text || !cc_parse_line(text, &line) || strcasecmp(line.user, card->user) != 0 ||
      static_cast<long>(line.state_at) != card->state_offset || line.state_length != CC_STATE_LENGTH)
    return 1;
  const char* field = text + line.state_at;
  if (memcmp(field, kNoState, CC_STATE_LENGTH) != 0 && memcmp(field, card->file_state, CC_STATE_LENGTH) != 0)
    return 1;
  if (fseek(f.f, card->line_offset + card->state_offset, SEEK_SET) != 0 ||
      fwrite(card->next_state, 1, CC_STATE_LENGTH, f.f) != CC_STATE_LENGTH || fflush(f.f) != 0) {
    log_message("457 cryptocard Error: The next state of user '%s' could not be stored in %s: %m", card->user,
                path);
    return -1;
  }
  return 0;
}

void cc_next_state(char out[CC_STATE_LENGTH + 1], const uint8_t key[8], const char* state) {
  uint8_t block[8];
  des_block(block, key, state);
  for (int i = 0; i < 8; ++i) {
    const int v = block[i] & 0xf;
    // Values 0 to 9 stay and 10 to 15 become 0 to 5: a byte 0x3C has the low half 12 and gives
    // '2'.
    out[i] = static_cast<char>('0' + (v <= 9 ? v : v - 10));
  }
  out[CC_STATE_LENGTH] = '\0';
}

// Only the first four bytes of the block are used, each giving two characters, high half first:
// 0xAF gives "AF", or "05" in decimal mode.
void cc_response(char out[CC_STATE_LENGTH + 1], const uint8_t key[8], const char* challenge, int mode) {
  static const char kHex[] = "0123456789ABCDEF";
  static const char kDecimal[] = "0123456789012345";
  const char* digits = (mode & CC_MODE_DECIMAL) ? kDecimal : kHex;
  uint8_t block[8];
  des_block(block, key, challenge);
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = digits[block[i] >> 4];
    out[2 * i + 1] = digits[block[i] & 0xf];
  }
  // Replaces the fourth character instead of inserting one, so "12345678" becomes "123-5678" and
  // the length stays the same.
  if (mode & CC_MODE_DASH) out[3] = '-';
  out[CC_STATE_LENGTH] = '\0';
}
