#include "nuvra/nuvraui/ticket.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "auth/keyed_md5.h"
#include "auth/keystore.h"
#include "auth/random.h"
#include "runtime/conf/atomic_file.h"
#include "runtime/conf/cfg.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/stats/statsd.h"

namespace {

// Symbol to index: the alphabet, upper-case letters as their lower-case
// forms, NUL as 0 (the end of a last short group), anything else -1.
constexpr std::array<int8_t, 256> make_index() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 41; ++i) {
    const auto c = static_cast<unsigned char>(TICKET_ALPHABET[i]);
    t[c] = static_cast<int8_t>(i);
    if (c >= 'a' && c <= 'z') t[c - 'a' + 'A'] = static_cast<int8_t>(i);
  }
  t[0] = 0;
  return t;
}
constexpr std::array<int8_t, 256> kIndex = make_index();

constexpr int kKeyLineSize = 80;  // a key line holds at most 79 characters
constexpr int kKeyTextBytes = 40;
constexpr int kDaemonTries = 3;
constexpr int kInfoAnswerSize = 128;

struct ticket_state {
  int sharing = -1;  // -1: not read yet
  bool loaded = false;
  uint8_t key[kKeyTextBytes];
  int key_length = 0;
};
ticket_state st;

void sharing_off() {
  st.sharing = 0;
  explicit_bzero(st.key, sizeof st.key);
  st.key_length = 0;
}

int index_of(char c) { return kIndex[static_cast<unsigned char>(c)]; }

uint32_t get_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void tag_of(const ticket& t, int length, uint8_t tag[TICKET_TAG_BYTES]) {
  uint8_t digest[16];
  const auto* bytes = reinterpret_cast<const uint8_t*>(&t);
  hmac_md5(bytes + TICKET_TAG_BYTES, uint32_t(length - TICKET_TAG_BYTES), 0, st.key, uint32_t(st.key_length),
           nullptr, nullptr, digest);
  memcpy(tag, digest, TICKET_TAG_BYTES);
}

// The key line of ticket.cf: read, or made and written when the file is
// missing.  Empty (with its warning, sharing off) when there is none.
std::string key_line() {
  char line[kKeyLineSize];
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (cfg_file* f = cfg_open(paths_ticket_cf(), "r")) {
      const char* got = cfg_gets(line, sizeof line, f);
      cfg_close(f);
      if (!got) break;
      std::string text = got;
      explicit_bzero(line, sizeof line);
      return text;
    }
    if (errno != ENOENT) break;

    uint8_t secret[KEYSTORE_MAX_SECRET + 1];
    const int n = keystore_random_secret(secret, TICKET_KEY_SECRET);
    if (n < 0) {
      log_message("301 Internal warning: Unable to make a ticket key -- ticket sharing disabled");
      sharing_off();
      return "";
    }
    char hex[2 * (KEYSTORE_MAX_SECRET + 1) + 1];
    std::string text = std::string("0x") + key_bytes_to_hex(hex, secret, n) + "\n";
    explicit_bzero(secret, sizeof secret);
    explicit_bzero(hex, sizeof hex);
    switch (atomic_file_create(paths_ticket_cf(), text.data(), text.size(), 0600)) {
      case atomic_file_result::created:
        return text;
      case atomic_file_result::exists:
        continue;  // another process made it first: use its key
      case atomic_file_result::open_failed:
        log_message("301 Internal warning: Unable to open ticket file for write: %m");
        break;
      case atomic_file_result::write_failed:
        log_message("301 Internal warning: Unable to write to ticket file: %m");
        break;
    }
    // A key no later process can read would make tickets that fail on the
    // next request: the daemon's registry serves instead.
    sharing_off();
    return "";
  }
  log_message("301 Internal warning: Unable to read from ticket file -- ticket sharing disabled");
  sharing_off();
  return "";
}

// The record behind a text, when the text is exactly what ticket_encode
// writes for a whole ticket (upper-case letters allowed): nothing outside
// the alphabet, no extra or missing symbol, both names ended within it.
// The canonical (lower-case) text goes to canonical.
bool parse(const char* text, ticket& t, int& length, char canonical[TICKET_MAX_TEXT + 1]) {
  const size_t n = strlen(text);
  if (n * 2 / 3 > size_t(TICKET_MAX_BYTES)) return false;
  for (size_t i = 0; i < n; ++i)
    if (index_of(text[i]) < 0) return false;
  uint8_t raw[TICKET_MAX_BYTES + 2] = {};
  length = ticket_decode(raw, sizeof raw, text);
  if (length < TICKET_HEAD_BYTES + 2 || length > TICKET_MAX_BYTES) return false;
  if (ticket_encode(canonical, TICKET_MAX_TEXT + 1, raw, length) != int(n) ||
      strcasecmp(canonical, text) != 0)
    return false;
  memcpy(&t, raw, sizeof t);
  const int names = length - TICKET_HEAD_BYTES;
  const char* end = static_cast<const char*>(memchr(t.names, '\0', size_t(names)));
  if (!end) return false;
  const size_t protocol_length = size_t(end - t.names);
  // The user name ends with the ticket's last byte.
  return memchr(end + 1, '\0', size_t(names) - protocol_length - 1) == t.names + names - 1;
}

const char* protocol_of(const ticket& t) { return t.names; }
const char* user_of(const ticket& t) { return t.names + strlen(t.names) + 1; }

bool address_matches(const ticket& t, uint32_t address) {
  uint32_t bound;
  memcpy(&bound, t.address, 4);
  return address == 0 || bound == 0 || bound == address;
}

// With sharing: the tag (compared in constant time) and the expiry, which
// must lie between now and seven days ahead.  The seconds left, or -1.
long shared_seconds_left(const ticket& t, int length) {
  uint8_t expect[TICKET_TAG_BYTES];
  tag_of(t, length, expect);
  if (CRYPTO_memcmp(expect, t.tag, TICKET_TAG_BYTES) != 0) return -1;
  const int64_t left = int64_t{get_be32(t.expiry)} - int64_t{clock_now()};
  return left >= 0 && left <= TICKET_WINDOW ? long(left) : -1;
}

// A command to the statistics daemon about a ticket text.
std::string daemon_command(const char* verb, const char* text, const char* tail) {
  return std::string(verb) + " " + text + tail;
}

}  // namespace

int ticket_sharing() {
  if (st.sharing < 0) st.sharing = config_get_bool("ticket.enable_sharing", 0) ? 1 : 0;
  return st.sharing;
}

void ticket_load_key() {
  if (ticket_sharing() != 1 || st.loaded) return;
  std::string line = key_line();
  if (line.empty()) return;
  while (!line.empty() &&
         (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  uint8_t bytes[kKeyTextBytes];
  const int n = key_text_to_bytes(bytes, line.c_str(), sizeof bytes);
  explicit_bzero(line.data(), line.size());
  uint8_t key[KEYSTORE_MAX_SECRET];
  const int length = n > 0 ? keystore_decrypt(key, bytes, n) : -1;
  explicit_bzero(bytes, sizeof bytes);
  // Only a key of the length this module makes is taken: a file cut short
  // or damaged can decipher to a few bytes that would make a weak key.
  if (length != TICKET_KEY_SECRET) {
    explicit_bzero(key, sizeof key);
    log_message("301 Internal warning: Unable to decrypt ticket file -- ticket sharing disabled");
    sharing_off();
    return;
  }
  memcpy(st.key, key, size_t(length));
  st.key_length = length;
  explicit_bzero(key, sizeof key);
  st.loaded = true;
}

int ticket_max_time(const char* setting, const char* protocol, int def) {
  const std::string general = std::string("auth.") + setting;
  int value = config_get_int(general.c_str(), def);
  if (protocol && *protocol) {
    const std::string specific = std::string("auth.") + protocol + "." + setting;
    value = config_get_int(specific.c_str(), value);
  }
  return value;
}

uint32_t ticket_client_address(const char* client) {
  if (!config_get_bool("nuvrad.ip_in_ticket", 1)) return 0;
  return client ? inet_addr(client) : INADDR_NONE;
}

int ticket_create(char* out, int room, const char* user, uint32_t address, const char* protocol) {
  if (!user) user = "";
  if (!protocol) protocol = "";
  const size_t user_length = strlen(user), protocol_length = strlen(protocol);
  if (user_length + protocol_length > size_t(TICKET_MAX_NAMES)) return 0;
  const int length = TICKET_HEAD_BYTES + int(protocol_length + user_length) + 2;
  if ((3 * length + 1) / 2 >= room) return 0;

  ticket t{};
  const uint32_t word = random_word(1023, 1);
  memcpy(t.random, &word, 4);
  long lifetime = ticket_max_time("max_time", protocol, TICKET_DEFAULT_MAX_TIME);
  if (lifetime < 0) lifetime = 0;
  if (lifetime > TICKET_WINDOW) lifetime = TICKET_WINDOW;
  put_be32(t.expiry, uint32_t(clock_now() + lifetime));
  memcpy(t.address, &address, 4);
  memcpy(t.names, protocol, protocol_length + 1);
  memcpy(t.names + protocol_length + 1, user, user_length + 1);

  ticket_load_key();
  if (ticket_sharing()) {
    tag_of(t, length, t.tag);
  } else {
    for (int i = 0; i < 2; ++i) {
      const uint32_t w = random_word(1023, 1);
      memcpy(t.tag + 4 * i, &w, 4);
    }
  }
  const int written = ticket_encode(out, room, reinterpret_cast<const uint8_t*>(&t), length);
  explicit_bzero(&t, sizeof t);
  if (!ticket_sharing()) {
    // A ticket the daemon has not registered would never be found valid.
    const std::string registration = std::string("D ") + (protocol_length ? protocol : "*") + " " + out;
    if (statsd_command(registration.c_str(), kDaemonTries) != 1) {
      out[0] = '\0';
      return 0;
    }
  }
  return written;
}

int ticket_verify(char* user, int room, const char* text, uint32_t address, const char* protocol) {
  if (user && room > 0) user[0] = '\0';
  ticket t;
  int length = 0;
  char canonical[TICKET_MAX_TEXT + 1];
  if (!text || !parse(text, t, length, canonical)) return 0;
  ticket_load_key();
  if (protocol && *protocol && *protocol_of(t) && strcasecmp(protocol, protocol_of(t)) != 0) return 0;
  if (!address_matches(t, address)) return 0;
  const char* name = user_of(t);
  if (!user || strlen(name) + 1 > size_t(room)) return 0;
  const bool valid = ticket_sharing()
                         ? shared_seconds_left(t, length) >= 0
                         : statsd_command(daemon_command("E", canonical, "").c_str(), kDaemonTries) == 1;
  if (valid) strcpy(user, name);
  return valid ? 1 : 0;
}

int ticket_info(char* out, int room, const char* text, uint32_t address) {
  if (out && room > 0) out[0] = '\0';
  ticket t;
  int length = 0;
  char canonical[TICKET_MAX_TEXT + 1];
  if (!out || !text || !parse(text, t, length, canonical)) return 0;
  ticket_load_key();
  if (!address_matches(t, address)) return 0;
  int n;
  if (ticket_sharing()) {
    const long left = shared_seconds_left(t, length);
    if (left < 0) return 0;
    n = snprintf(out, size_t(room), "%s %s -1 -1 %ld", user_of(t), protocol_of(t), left);
  } else {
    char answer[kInfoAnswerSize];
    if (statsd_request(answer, sizeof answer, daemon_command("E", canonical, " 1").c_str(), kDaemonTries) !=
        1)
      return 0;
    n = snprintf(out, size_t(room), "%s %s %s", user_of(t), protocol_of(t), answer);
  }
  if (n < 0 || n >= room) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

int ticket_destroy(const char* text) {
  ticket t;
  int length = 0;
  char canonical[TICKET_MAX_TEXT + 1];
  // Only a ticket text reaches the daemon: nothing else can add words to
  // the command.
  if (!text || !parse(text, t, length, canonical)) return 0;
  if (!ticket_sharing()) statsd_command(daemon_command("S", canonical, "").c_str(), kDaemonTries);
  return 0;
}

int ticket_encode(char* out, int room, const uint8_t* bytes, int count) {
  if (!out || room <= 0) return 0;
  int used = 0;
  for (int i = 0; i < count && room - used > 3; i += 2) {
    if (i + 1 < count) {
      const unsigned v = unsigned(bytes[i]) | unsigned(bytes[i + 1]) << 8;
      out[used++] = TICKET_ALPHABET[v % 41];
      out[used++] = TICKET_ALPHABET[v / 41 % 41];
      out[used++] = TICKET_ALPHABET[v / 1681];
    } else {
      out[used++] = TICKET_ALPHABET[bytes[i] % 41];
      out[used++] = TICKET_ALPHABET[bytes[i] / 41];
    }
  }
  out[used] = '\0';
  return used;
}

int ticket_decode(uint8_t* out, int room, const char* text) {
  int n = 0;
  for (const char* p = text; p && p[0] != '\0' && p[1] != '\0' && room - n >= 2; p += 3) {
    const int v = index_of(p[0]) + 41 * index_of(p[1]) + 1681 * index_of(p[2]);
    out[n++] = uint8_t(v & 0xFF);
    if (p[2] == '\0') break;
    out[n++] = uint8_t((v >> 8) & 0xFF);
  }
  return n;
}

void ticket_test_reset() {
  explicit_bzero(st.key, sizeof st.key);
  st = ticket_state{};
}
