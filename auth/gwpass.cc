// Gateway password file.
//
// Readers take no lock on the file: a rewrite replaces one line with a line
// of the same length in one write, so a reader sees the old line or the new
// one, and every other line where it was.
#include "auth/gwpass.h"

// libcrypto's DES crypt, through the one header that may include it.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/md5.h"
#include "auth/ossl_des.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/log/clock.h"
#include "runtime/thread/thread.h"

const char GW_CRYPT_LONG_HEAD[35] = "gateway password file, long hashes";
const char GW_CRYPT_LONG_TAIL[10] = "morva-gw!";

namespace {

constexpr time_t kCacheSeconds = 10;
constexpr size_t kLineMax = GWPASS_LINE_SIZE - 1;

struct lookup_cache {
  rmutex lock;
  bool valid;
  time_t read_at;
  gwpass_record record;
};

lookup_cache cache{};

// A decimal number as far as it goes, 0 when there is none; saturates to
// the int range.
int decimal(const char* s) {
  const long v = strtol(s, nullptr, 10);
  return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// A day field counts only when it begins with a digit.
int day_field(const char* s) { return isdigit(static_cast<unsigned char>(*s)) ? decimal(s) : -1; }

// One line of the file: its text (newline removed), where it starts and
// the bytes it takes in the file, newline included.  A line over kLineMax
// characters is read to its end and marked, so that no piece of it can pass
// for a line of its own: the tail of a long comment must never be taken for
// another user.
struct file_line {
  char text[GWPASS_LINE_SIZE];
  long start;
  size_t bytes;
  bool too_long;
};

// Reads a file from its beginning line by line, in blocks.
class line_scanner {
 public:
  explicit line_scanner(FILE* f) : f_(f) {}

  bool next(file_line& l) {
    l.start = offset_;
    l.bytes = 0;
    l.too_long = false;
    size_t n = 0;
    for (;;) {
      if (pos_ == len_) {
        len_ = fread(buf_, 1, sizeof buf_, f_);
        pos_ = 0;
        if (len_ == 0) break;
      }
      const char* p = buf_ + pos_;
      const size_t avail = len_ - pos_;
      const char* nl = static_cast<const char*>(memchr(p, '\n', avail));
      const size_t take = nl ? static_cast<size_t>(nl - p) : avail;
      const size_t copy = std::min(take, kLineMax - n);
      memcpy(l.text + n, p, copy);
      n += copy;
      if (copy < take) l.too_long = true;
      const size_t used = take + (nl ? 1 : 0);
      l.bytes += used;
      pos_ += used;
      offset_ += static_cast<long>(used);
      if (nl) break;
    }
    l.text[n] = '\0';
    return l.bytes != 0;
  }

 private:
  FILE* f_;
  char buf_[16384];
  size_t pos_ = 0, len_ = 0;
  long offset_ = 0;
};

// The line's name, the text before its first ":"; false for a line that
// has none (no record).
bool line_name(const file_line& l, const char** name, size_t* length) {
  if (l.too_long) return false;
  const char* colon = strchr(l.text, ':');
  if (!colon) return false;
  *name = l.text;
  *length = static_cast<size_t>(colon - l.text);
  return true;
}

bool name_is(const char* name, size_t length, const char* want) {
  return strlen(want) == length && memcmp(name, want, length) == 0;
}

// Finds the line whose name is exactly the user's ("+" lines only for the
// user "+") in a file just opened.
bool find_exact(FILE* f, const char* user, file_line& l) {
  line_scanner scan(f);
  while (scan.next(l)) {
    const char* name;
    size_t length;
    if (line_name(l, &name, &length) && name_is(name, length, user)) return true;
  }
  return false;
}

void record_from_line(gwpass_record* record, const file_line& l) {
  memcpy(record->line, l.text, strlen(l.text) + 1);
  gwpass_parse(record);
}

// A field that holds a separator or a newline would turn the line into
// other fields or other lines.
bool field_ok(const char* s) { return !s || (!strchr(s, ':') && !strchr(s, '\n')); }

char* moved(char* p, const gwpass_record* from, gwpass_record* to) {
  if (!p || p < from->line || p >= from->line + GWPASS_LINE_SIZE) return p;
  return to->line + (p - from->line);
}

void long_form(const char* password, char* out) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, GW_CRYPT_LONG_HEAD, sizeof GW_CRYPT_LONG_HEAD);
  md5_update(&ctx, password, static_cast<uint32_t>(strlen(password)));
  md5_update(&ctx, GW_CRYPT_LONG_TAIL, sizeof GW_CRYPT_LONG_TAIL);
  uint8_t digest[MD5_DIGEST_BYTES];
  md5_final(digest, &ctx);
  out[0] = '@';
  for (int i = 1; i <= 12; ++i) {
    const int v = digest[i] & 0x3f;
    out[i] = static_cast<char>(v < 12 ? v + 46 : v < 38 ? v + 53 : v + 59);
  }
  out[13] = '\0';
  memset(digest, 0, sizeof digest);
}

}  // namespace

void gwpass_parse(gwpass_record* record) {
  char* line = record->line;
  line[GWPASS_LINE_SIZE - 1] = '\0';
  record->hash = record->comment = record->schemes = nullptr;
  record->uid = record->gid = 0;
  record->last_change = record->minimum = record->maximum = record->warning = record->expiry = -1;
  if (char* nl = strchr(line, '\n')) *nl = '\0';
  for (size_t n = strlen(line); n > 0 && isspace(static_cast<unsigned char>(line[n - 1])); --n)
    line[n - 1] = '\0';
  record->name = line;

  char* field[11] = {line};
  int count = 1;
  for (char* p = line; *p && count < 11; ++p) {
    if (*p != ':') continue;
    *p = '\0';
    field[count++] = p + 1;
  }
  if (count == 11)
    if (char* end = strchr(field[10], ':')) *end = '\0';  // the rest of the line is padding

  if (count > 1) record->hash = field[1];
  if (count > 2) record->uid = decimal(field[2]);
  if (count > 3) record->gid = decimal(field[3]);
  if (count > 4) record->comment = field[4];
  int* days[5] = {&record->last_change, &record->minimum, &record->maximum, &record->warning,
                  &record->expiry};
  for (int i = 0; i < 5; ++i)
    if (count > 5 + i) *days[i] = day_field(field[5 + i]);
  if (count > 10) record->schemes = field[10];
}

void gwpass_copy(gwpass_record* to, const gwpass_record* from) {
  if (to == from) return;
  *to = *from;
  to->name = moved(from->name, from, to);
  to->hash = moved(from->hash, from, to);
  to->comment = moved(from->comment, from, to);
  to->schemes = moved(from->schemes, from, to);
}

gwpass_record* gwpass_read(const char* user, gwpass_record* record) {
  if (!user) return nullptr;
  FILE* f = fopen(paths_gwpasswd(), "re");
  if (!f) return nullptr;
  file_line l;
  line_scanner scan(f);
  gwpass_record* found = nullptr;
  while (!found && scan.next(l)) {
    const char* name;
    size_t length;
    if (!line_name(l, &name, &length)) continue;
    if (name_is(name, length, user) || name_is(name, length, "+")) {
      record_from_line(record, l);
      found = record;
    }
  }
  fclose(f);
  return found;
}

gwpass_record* gwpass_lookup(const char* user, gwpass_record* record) {
  if (!user) return nullptr;
  rmutex_guard g(cache.lock);
  const time_t now = clock_now();
  if (cache.valid && strcmp(cache.record.name, user) == 0 && now - cache.read_at < kCacheSeconds) {
    gwpass_copy(record, &cache.record);
    return record;
  }
  if (!gwpass_read(user, record)) return nullptr;
  gwpass_copy(&cache.record, record);
  cache.read_at = now;
  cache.valid = true;
  return record;
}

int gwpass_user_exists(const char* user) {
  gwpass_record r;
  return gwpass_lookup(user, &r) ? 1 : 0;
}

void gwpass_cache_clear() {
  rmutex_guard g(cache.lock);
  cache.valid = false;
  memset(&cache.record, 0, sizeof cache.record);
}

const char* gw_crypt_r(const char* password, const char* salt, char* out) {
  if (!password) password = "";
  if (salt && salt[0] == '@') {
    long_form(password, out);
    return out;
  }
  char two[3] = {0, 0, 0};
  if (salt && salt[0]) {
    two[0] = salt[0];
    two[1] = salt[1];
  }
  if (!DES_fcrypt(password, two, out)) strcpy(out, ":");
  return out;
}

const char* gw_crypt(const char* password, const char* salt) {
  thread_local char buf[GW_CRYPT_SIZE];
  return gw_crypt_r(password, salt, buf);
}

int gwpass_write_record(const gwpass_record* record, size_t old_length, FILE* file) {
  gwpass_cache_clear();
  const gwpass_record& r = *record;
  if (!r.name || !field_ok(r.name) || !field_ok(r.hash) || !field_ok(r.comment) || !field_ok(r.schemes))
    return -1;

  std::string text = std::string(r.name) + ":" + (r.hash ? r.hash : "") + ":" + std::to_string(r.uid) + ":" +
                     std::to_string(r.gid) + ":" + (r.comment ? r.comment : "");
  const int days[5] = {r.last_change, r.minimum, r.maximum, r.warning, r.expiry};
  const bool no_schemes = !r.schemes || !*r.schemes;
  // The warning days count too: a line that has only them keeps them.
  const bool aging = !no_schemes || std::any_of(days, days + 5, [](int d) { return d > 0; });
  if (aging) {
    text += ':';
    for (const int d : days) {
      if (d > 0) text += std::to_string(d);
      text += ':';
    }
    if (r.schemes) text += r.schemes;
  }
  if (text.size() + 1 > old_length) return -1;

  size_t room = old_length - text.size() - 1;
  if (!aging) {
    // Empty fields up to the schemes, so that the padding after them can
    // never be read as allowed schemes.
    const size_t colons = std::min<size_t>(6, room);
    text.append(colons, ':');
    room -= colons;
  }
  if (room > 0) {
    text += ':';
    text.append(room - 1, 'x');
  }
  text += '\n';
  if (fwrite(text.data(), 1, text.size(), file) != text.size()) return -1;
  return fflush(file) == 0 ? 0 : -1;
}

int gwpass_update(const gwpass_record* record) {
  if (!record || !record->name) return -1;
  FILE* f = fopen(paths_gwpasswd(), "r+e");
  if (!f) return -1;
  file_line l;
  int result = -1;
  if (find_exact(f, record->name, l) && fseek(f, l.start, SEEK_SET) == 0)
    result = gwpass_write_record(record, l.bytes, f);
  fclose(f);
  return result;
}

int gwpass_set_password(const char* user, const char* password) {
  if (!user || !password) return -1;
  FILE* f = fopen(paths_gwpasswd(), "r+e");
  if (!f) return -1;
  file_line l;
  if (!find_exact(f, user, l)) {
    fclose(f);
    return -1;
  }
  gwpass_record r;
  record_from_line(&r, l);

  const uint32_t x = static_cast<uint32_t>(getpid()) + static_cast<uint32_t>(r.uid) * 1024u;
  char salt[3] = {static_cast<char>('a' + x % 26), static_cast<char>('a' + (x >> 5) % 26), '\0'};
  if (strlen(password) > 8 && config_get_bool("auth.allow_long_passwords", 1)) salt[0] = '@';
  char hash[GW_CRYPT_SIZE];
  r.hash = const_cast<char*>(gw_crypt_r(password, salt, hash));
  r.last_change = static_cast<int>(clock_now() / 86400);

  int result = fseek(f, l.start, SEEK_SET) == 0 ? gwpass_write_record(&r, l.bytes, f) : -1;
  if (result != 0 && r.minimum == -1 && r.maximum == -1) {
    r.last_change = -1;
    result = fseek(f, l.start, SEEK_SET) == 0 ? gwpass_write_record(&r, l.bytes, f) : -1;
  }
  fclose(f);
  memset(hash, 0, sizeof hash);
  return result;
}
