// The S/Key key file: reading, finding, verifying and rewriting a line.
//
// The file is rewritten in place under no lock; the process runs at a raised
// priority while it re-reads and rewrites a line, so that the window between
// the two stays short.  A rewrite never changes a line's length: a record
// that would outgrow its line is refused, never written over the next one.
#include <locale.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "auth/mech/keyfile.h"
#include "auth/mech/otp.h"
#include "auth/mech/skey.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"

namespace {

// Letters and digits are ASCII ones, whatever the process's locale.
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool hex_digit(char c) { return digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

bool all_of(const char* p, size_t n, bool (*test)(char)) {
  for (size_t i = 0; i < n; ++i)
    if (!test(p[i])) return false;
  return true;
}

void copy_field(char* to, const char* from, size_t length) {
  memcpy(to, from, length);
  to[length] = '\0';
}

bool key_bytes(const char* text, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) {
    unsigned v;
    if (sscanf(text + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Nice -4 while a line is re-read and rewritten; the old priority after.
class priority_boost {
 public:
  priority_boost() {
    errno = 0;
    old_ = getpriority(PRIO_PROCESS, 0);
    raised_ = errno == 0 && setpriority(PRIO_PROCESS, 0, -4) == 0;
  }
  ~priority_boost() {
    if (raised_) setpriority(PRIO_PROCESS, 0, old_);
  }
  priority_boost(const priority_boost&) = delete;
  priority_boost& operator=(const priority_boost&) = delete;

 private:
  int old_;
  bool raised_;
};

// The time of now as the key file writes it, whatever the process's locale.
void date_text(char* out, size_t size) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const time_t now = clock_now();
  struct tm tm;
  localtime_r(&now, &tm);
  if (!c_locale || strftime_l(out, size, " %b %d,%Y %T", &tm, c_locale) == 0) snprintf(out, size, " ");
}

// The user's line as the file holds it now, re-read at its offset: false
// when the file is gone, the line is no record, or no longer the user's.
bool reread(const skey_line* line, skey_line* now) {
  if (!line->file) return false;
  keyfile_reader reader(line->file, line->path, "skey", SKEY_LINE_MAX);
  const char* text = reader.at(line->offset);
  return text && skey_parse_line(text, now) && strcmp(now->user, line->user) == 0;
}

// Writes the line's record with the key over the line, padded to the room
// that the line as re-read (now) leaves.
int rewrite(skey_line* line, const skey_line& now, const uint8_t key[8]) {
  if (line->count < 1) return -1;
  char key_text[17];
  for (int i = 0; i < 8; ++i) snprintf(key_text + 2 * i, 3, "%02x", key[i]);
  char date[32];
  date_text(date, sizeof date);
  char record[2 * SKEY_LINE_MAX + 128];
  const int n = snprintf(record, sizeof record, "%s %04d %-16s %s %-21s", line->user, line->count - 1,
                         line->seed, key_text, date);
  if (n < 0 || static_cast<size_t>(n) > now.room) {
    log_message("457 skey Error: The new record of user '%s' does not fit its line in %s and was not stored",
                line->user, line->path);
    return -1;
  }
  memset(record + n, ' ', now.room - static_cast<size_t>(n));
  if (fseek(line->file, line->offset, SEEK_SET) != 0 || fwrite(record, 1, now.room, line->file) != now.room ||
      fflush(line->file) != 0) {
    log_message("457 skey Error: The new record of user '%s' could not be written to %s: %m", line->user,
                line->path);
    return -1;
  }
  line->count -= 1;
  memcpy(line->key, key_text, sizeof key_text);
  return 0;
}

}  // namespace

bool skey_parse_line(const char* text, skey_line* line) {
  if (text[0] == '#' || strlen(text) > SKEY_LINE_MAX) return false;
  const char* p = text;
  const char* f;
  size_t n;
  if (!keyfile_field(p, &f, &n)) return false;
  copy_field(line->user, f, n);
  if (!keyfile_field(p, &f, &n) || n > 9 || !all_of(f, n, digit)) return false;
  line->count = atoi(f);
  if (!keyfile_field(p, &f, &n)) return false;
  copy_field(line->seed, f, n);
  if (!keyfile_field(p, &f, &n) || n != 16 || !all_of(f, n, hex_digit)) return false;
  copy_field(line->key, f, n);

  // The algorithm word may stand anywhere after the key; the record may
  // take everything before the blank that precedes it.
  line->algorithm[0] = '\0';
  line->room = strlen(text);
  while (keyfile_field(p, &f, &n)) {
    if (strncmp(f, "otp-", 4) != 0) continue;
    copy_field(line->algorithm, f, n < SKEY_ALGORITHM_MAX ? n : SKEY_ALGORITHM_MAX);
    line->room = static_cast<size_t>(f - text) - 1;
    break;
  }
  return true;
}

int skey_algorithm(const skey_line* line) {
  if (strcmp(line->algorithm, "otp-md5") == 0) return OTP_ALG_MD5;
  if (strcmp(line->algorithm, "otp-md4") == 0) return OTP_ALG_MD4;
  return OTP_ALG_SKEY;
}

int skey_find(skey_line* line, const char* path, const char* user) {
  skey_close(line);
  FILE* f = fopen(path, "r+e");
  if (!f) return -1;
  keyfile_reader reader(f, path, "skey", SKEY_LINE_MAX);
  skey_line candidate;
  while (const char* text = reader.next()) {
    if (!skey_parse_line(text, &candidate) || strcmp(candidate.user, user) != 0) continue;
    *line = candidate;
    line->file = f;
    line->path = path;
    line->offset = reader.start();
    return 0;
  }
  fclose(f);
  return 1;
}

int skey_verify(skey_line* line, const char* response) {
  priority_boost boost;
  skey_line now;
  uint8_t stored[8];
  int result = -1;
  if (reread(line, &now) && key_bytes(now.key, stored)) {
    const int algorithm = skey_algorithm(&now);
    uint8_t key[8], expected[8];
    const otp_form form = otp_read_response(key, response, algorithm, stored, true);
    bool match = false;
    if (form != OTP_UNUSABLE) {
      memcpy(expected, key, 8);
      otp_hash_step(expected, algorithm);
      match = memcmp(expected, stored, 8) == 0;
      // Six words of hex letters read as words first; they may be meant as
      // hex.
      if (!match && form != OTP_HEX_FORM && otp_read_hex(key, response) == 0) {
        memcpy(expected, key, 8);
        otp_hash_step(expected, algorithm);
        match = memcmp(expected, stored, 8) == 0;
      }
    }
    if (match) {
      // The file's values are the ones that count from here on.
      now.file = line->file;
      now.path = line->path;
      now.offset = line->offset;
      *line = now;
      result = rewrite(line, now, key);
    } else if (form != OTP_UNUSABLE) {
      result = 1;
    }
  }
  skey_close(line);
  return result;
}

int skey_store(skey_line* line, const uint8_t key[8]) {
  priority_boost boost;
  skey_line now;
  const int result = reread(line, &now) ? rewrite(line, now, key) : -1;
  skey_close(line);
  return result;
}

void skey_close(skey_line* line) {
  if (line->file) fclose(line->file);
  line->file = nullptr;
}

void skey_advance_seed(char* seed) {
  for (size_t i = strlen(seed); i-- > 0;) {
    char& c = seed[i];
    if (c == '9') {
      c = '0';
    } else if (c == 'z') {
      c = 'a';
    } else if (c == 'Z') {
      c = 'A';
    } else if (!digit(c) && !letter(c)) {
      if (i == 0) c = 'a';
    } else {
      ++c;
      return;
    }
  }
}
