#include "auth/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/hostid.h"
#include "auth/md5.h"
#include "auth/ossl_des.h"
#include "auth/random.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

// Built into the program; writer and reader of keystore.cf must agree.
constexpr char kCheckText[] = "morva key store: master key check txt";
static_assert(sizeof kCheckText - 1 == 37);
// string2key's digest path hashes both texts with their NULs.
constexpr char kS2kLead[] = "morva string-to-key: leading text, v1.0";
constexpr char kS2kTrail[] = "morva string-to-key: trailing text.";
static_assert(sizeof kS2kLead == 40 && sizeof kS2kTrail == 36);
// The host key is the deciphering of this block under the host-id key.
constexpr char kHostBlock[] = "5A3C96E1F00D4B27";
// What the host key buffer holds before the host key is formed into it,
// and so the key itself on a machine without a host id.
constexpr uint8_t kFiller = 0xa5;

constexpr int kValueSize = 65;  // "rk" and "rk_krk" values are shorter than 64
constexpr int kCheckSize = 33;  // "rkh" values are shorter than 32

struct keystore_state {
  rmutex lock;
  std::atomic<bool> loaded;
  int status;
  uint8_t master[8];
  DES_key_schedule schedule;
};
keystore_state ks{};

void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex pairs from p while both characters are digits and fewer than size
// bytes are written; *end is where conversion stopped.
int hex_pairs(uint8_t* out, const char* p, int size, const char** end) {
  int n = 0;
  while (n < size && hex_value(p[0]) >= 0 && hex_value(p[1]) >= 0) {
    out[n++] = uint8_t(hex_value(p[0]) << 4 | hex_value(p[1]));
    p += 2;
  }
  *end = p;
  return n;
}

void set_schedule(DES_key_schedule* schedule, const uint8_t key[8]) {
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_set_key_unchecked(&k, schedule);
  wipe(k, sizeof k);
}

void cbc(const uint8_t* in, uint8_t* out, long length, DES_key_schedule* schedule, const uint8_t iv[8],
         int direction) {
  DES_cblock v;
  std::memcpy(v, iv, 8);
  DES_ncbc_encrypt(in, out, length, schedule, &v, direction);
}

// The key under which "rk" (no pass phrase) or "rk_krk" is enciphered.
void wrapping_key(const char* phrase, uint8_t key[16]) {
  if (phrase != nullptr && *phrase != '\0') {
    keystore_phrase_key(key, phrase);
    return;
  }
  std::memset(key, kFiller, 16);
  keystore_host_key(key, kHostBlock);
}

void check_value(const uint8_t key[8], uint8_t out[8]) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, key, 8);
  md5_update(&ctx, kCheckText, sizeof kCheckText - 1);
  uint8_t digest[16];
  md5_final(digest, &ctx);
  std::memcpy(out, digest, 8);
}

int load_locked(const char* phrase) {
  const bool with_phrase = phrase != nullptr && *phrase != '\0';
  char value[kValueSize];
  const int n = config_get_raw(paths_keystore_cf(), with_phrase ? "rk_krk" : "rk", value, sizeof value);
  // The result counts the NUL: a usable value has at least 16 characters.
  if (n < 17) return KEYSTORE_MISSING;
  uint8_t stored[32];
  if (key_hex_to_bytes(stored, value, sizeof stored) != 16) return KEYSTORE_MISSING;

  uint8_t key[16];
  wrapping_key(phrase, key);
  DES_key_schedule wrap;
  set_schedule(&wrap, key);
  uint8_t candidate[8];
  cbc(stored + 8, candidate, 8, &wrap, stored, DES_DECRYPT);
  wipe(key, sizeof key);
  wipe(&wrap, sizeof wrap);
  wipe(stored, sizeof stored);

  int status = KEYSTORE_MISMATCH;
  if (keystore_check(candidate)) {
    std::memcpy(ks.master, candidate, 8);
    set_schedule(&ks.schedule, ks.master);
    status = KEYSTORE_LOADED;
  }
  wipe(candidate, sizeof candidate);
  return status;
}

// One "name=IV‖ciphertext" line: the key enciphered under the wrapping key
// with a fresh initial vector.
std::string wrapped_line(const char* name, const uint8_t master[8], const char* phrase) {
  uint8_t iv_and_cipher[16];
  for (int i = 0; i < 2; ++i) {
    const uint32_t w = random_word(1023, 2);
    std::memcpy(iv_and_cipher + 4 * i, &w, 4);
  }
  uint8_t key[16];
  wrapping_key(phrase, key);
  DES_key_schedule wrap;
  set_schedule(&wrap, key);
  cbc(master, iv_and_cipher + 8, 8, &wrap, iv_and_cipher, DES_ENCRYPT);
  char hex[33];
  key_bytes_to_hex(hex, iv_and_cipher, 16);
  std::string line = std::string(name) + "=" + hex + "\n";
  wipe(key, sizeof key);
  wipe(&wrap, sizeof wrap);
  return line;
}

// The store's text for a master key.
std::string store_text(const uint8_t master[8], const char* phrase) {
  std::string text = wrapped_line("rk", master, nullptr);
  if (phrase != nullptr && *phrase != '\0') text += wrapped_line("rk_krk", master, phrase);
  uint8_t check[8];
  check_value(master, check);
  char hex[17];
  key_bytes_to_hex(hex, check, 8);
  text += std::string("rkh=") + hex + "\n";
  return text;
}

// Writes the text to a new file beside keystore.cf, mode 0600, flushed to
// disk.  The temporary file's name, or "" when it cannot be written.
std::string write_temporary(const std::string& text) {
  std::string tmp = std::string(paths_keystore_cf()) + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return "";
  bool ok = fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(tmp.c_str());
    return "";
  }
  return tmp;
}

enum class place_result { placed, exists, failed };

// Puts the temporary file in place: link(2) when there must be no store yet,
// so that of two processes creating one only the first wins; rename(2) to
// replace a store, never leaving keystore.cf truncated or half-written.
place_result place(const std::string& tmp, bool replace) {
  const char* path = paths_keystore_cf();
  int rc = replace ? rename(tmp.c_str(), path) : link(tmp.c_str(), path);
  const int err = errno;
  if (!replace || rc != 0) unlink(tmp.c_str());
  if (rc == 0) return place_result::placed;
  return err == EEXIST ? place_result::exists : place_result::failed;
}

}  // namespace

int key_hex_to_bytes(uint8_t* out, const char* text, int size) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  const char* end;
  return hex_pairs(out, text, size, &end);
}

int key_text_to_bytes(uint8_t* out, const char* text, int size) {
  if (size <= 0) return 0;
  std::memset(out, 0, size_t(size));
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const char* end;
    const int n = hex_pairs(out, text + 2, size, &end);
    if (*end == '\0' || n == size) return n;
    std::memset(out, 0, size_t(size));
  }
  const int n = int(strnlen(text, size_t(size)));
  std::memcpy(out, text, size_t(n));
  return n;
}

char* key_bytes_to_hex(char* out, const uint8_t* bytes, int count) {
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < count; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * (count > 0 ? count : 0)] = '\0';
  return out;
}

int string2key(const char* text, uint8_t key[8]) {
  const size_t len = strlen(text);
  if (len > 8) {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, kS2kLead, sizeof kS2kLead);
    md5_update(&ctx, text, uint32_t(len));
    md5_update(&ctx, kS2kTrail, sizeof kS2kTrail);
    uint8_t digest[16];
    md5_final(digest, &ctx);
    DES_cblock k;
    std::memcpy(k, digest, 8);
    DES_set_odd_parity(&k);
    std::memcpy(key, k, 8);
    wipe(digest, sizeof digest);
    wipe(k, sizeof k);
    return 0;
  }
  DES_cblock k;
  DES_string_to_key(text, &k);
  std::memcpy(key, k, 8);
  wipe(k, sizeof k);
  return 0;
}

void keystore_host_key(uint8_t* out, const char* hex_text) {
  const int32_t id = hostid_read();
  if (id == -1) return;
  char text[9];
  snprintf(text, sizeof text, "%08X", uint32_t(id));
  uint32_t h = 0;
  for (const char* p = text; *p; ++p) h = h * 31 + uint8_t(*p);
  snprintf(text, sizeof text, "%08X", h);

  uint8_t key[8];
  string2key(text, key);
  DES_key_schedule schedule;
  set_schedule(&schedule, key);

  uint8_t blocks[64];
  const char* end;
  const int n = hex_pairs(blocks, hex_text, sizeof blocks, &end);
  if (n % 8 != 0) {
    log_message("401 Internal error: stored key not 16*n hex digits long");
  } else {
    for (int i = 0; i < n; i += 8) {
      DES_cblock in, plain;
      std::memcpy(in, blocks + i, 8);
      DES_ecb_encrypt(&in, &plain, &schedule, DES_DECRYPT);
      std::memcpy(out + i, plain, 8);
      wipe(plain, sizeof plain);
    }
    out[n] = 0;
  }
  wipe(blocks, sizeof blocks);
  wipe(key, sizeof key);
  wipe(&schedule, sizeof schedule);
  wipe(text, sizeof text);
}

void keystore_phrase_key(uint8_t out[8], const char* phrase) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, phrase, uint32_t(strlen(phrase)));
  md5_update(&ctx, kCheckText, sizeof kCheckText - 1);
  uint8_t digest[16];
  md5_final(digest, &ctx);
  std::memcpy(out, digest, 8);
  wipe(digest, sizeof digest);
}

int keystore_check(const uint8_t candidate[8]) {
  char value[kCheckSize];
  if (config_get_raw(paths_keystore_cf(), "rkh", value, sizeof value) < 17) return 0;
  uint8_t stored[16];
  if (key_hex_to_bytes(stored, value, sizeof stored) != 8) return 0;
  uint8_t expect[8];
  check_value(candidate, expect);
  return std::memcmp(stored, expect, 8) == 0 ? 1 : 0;
}

int keystore_load(const char* phrase) {
  if (ks.loaded.load(std::memory_order_acquire)) return KEYSTORE_LOADED;
  rmutex_guard guard(ks.lock);
  if (ks.loaded.load(std::memory_order_acquire)) return ks.status;
  ks.status = load_locked(phrase);
  // Published only once the key, its schedule and the status are in place:
  // readers that see the mark read the schedule without the lock.
  if (ks.status == KEYSTORE_LOADED) ks.loaded.store(true, std::memory_order_release);
  return ks.status;
}

namespace {

// Writes the store for the loaded key, or for a new key when there is no
// usable store.  replace_broken: a file is there but unusable, so a new
// store replaces it instead of being linked in beside nothing.
int create_store(const char* phrase, bool replace_broken) {
  int status = keystore_load(nullptr);
  if (status != KEYSTORE_LOADED && status != KEYSTORE_MISSING) return status;

  uint8_t master[8];
  const bool fresh = status == KEYSTORE_MISSING;
  if (fresh) {
    for (int i = 0; i < 2; ++i) {
      const uint32_t w = random_word(1023, 2);
      std::memcpy(master + 4 * i, &w, 4);
    }
  } else {
    std::memcpy(master, ks.master, 8);
  }

  const std::string tmp = write_temporary(store_text(master, phrase));
  const place_result placed = tmp.empty() ? place_result::failed : place(tmp, !fresh || replace_broken);
  if (placed != place_result::placed) {
    wipe(master, sizeof master);
    if (placed == place_result::failed) return -1;
    // Another process created the store first: use its key.  A file that
    // is there but unusable is replaced.
    status = keystore_load(nullptr);
    return status == KEYSTORE_MISSING && !replace_broken ? create_store(phrase, true) : status;
  }
  if (fresh) {
    // The loaded mark stays clear: the next load reads the new file back
    // and checks it.
    rmutex_guard guard(ks.lock);
    if (!ks.loaded.load(std::memory_order_acquire)) {
      std::memcpy(ks.master, master, 8);
      set_schedule(&ks.schedule, ks.master);
    }
  }
  wipe(master, sizeof master);
  return 0;
}

}  // namespace

int keystore_create(const char* phrase) { return create_store(phrase, false); }

int keystore_encrypt(uint8_t* out, const uint8_t* in, int length) {
  if (length < 0 || length > KEYSTORE_MAX_SECRET) return -1;
  uint8_t buf[KEYSTORE_MAX_SECRET];
  if (length > 0) std::memcpy(buf, in, size_t(length));
  int padded = length;
  uint8_t flag = 1;
  if (length % 8 != 0) {
    const int k = 8 - length % 8;
    std::memset(buf + length, k, size_t(k));
    padded += k;
    flag = 0;
  }

  int status = keystore_load(nullptr);
  if (status == KEYSTORE_MISSING) status = keystore_create(nullptr);
  if (status != 0) {
    wipe(buf, sizeof buf);
    return -1;
  }
  static const uint8_t zero_iv[8] = {};
  if (padded > 0) cbc(buf, out, padded, &ks.schedule, zero_iv, DES_ENCRYPT);
  out[padded] = flag;
  wipe(buf, sizeof buf);
  return padded + 1;
}

int keystore_decrypt(uint8_t* out, const uint8_t* in, int length) {
  if (length < 0) return -1;
  int n = length;
  uint8_t flag = 0;
  if (n % 8 == 1) {
    flag = in[n - 1];
    --n;
  } else if (n % 8 != 0) {
    return -1;
  }
  // The limit applies to the ciphertext, so that everything encrypt gives
  // out (up to 256 bytes and the flag) comes back.
  if (n > KEYSTORE_MAX_SECRET) return -1;
  if (keystore_load(nullptr) != KEYSTORE_LOADED) return -1;

  static const uint8_t zero_iv[8] = {};
  uint8_t buf[KEYSTORE_MAX_SECRET];
  if (n > 0) cbc(in, buf, n, &ks.schedule, zero_iv, DES_DECRYPT);
  int result = n;
  if (!(flag & 1)) {
    const int k = n > 0 ? buf[n - 1] : 0;
    bool ok = n > 0 && k >= 1 && k <= 8;
    for (int i = 1; ok && i <= k; ++i) ok = buf[n - i] == k;
    result = ok ? n - k : -1;
  }
  if (result < 0) {
    if (n > 0) std::memset(out, 0, size_t(n));
  } else if (result > 0) {
    std::memcpy(out, buf, size_t(result));
  }
  wipe(buf, sizeof buf);
  return result;
}

int keystore_random_secret(uint8_t* out, int length) {
  if (length < 0 || length > KEYSTORE_MAX_SECRET) return -1;
  uint8_t buf[KEYSTORE_MAX_SECRET];
  for (int i = 0; i < (length + 3) / 4; ++i) {
    const uint32_t w = random_word(1023, 2);
    std::memcpy(buf + 4 * i, &w, 4);
  }
  const int rc = keystore_encrypt(out, buf, length);
  wipe(buf, sizeof buf);
  return rc;
}

void keystore_test_host_key(uint8_t out[8]) {
  uint8_t key[16];
  wrapping_key(nullptr, key);
  std::memcpy(out, key, 8);
  wipe(key, sizeof key);
}

const char* keystore_test_check_text() { return kCheckText; }

void keystore_test_reset() {
  rmutex_guard guard(ks.lock);
  ks.loaded.store(false, std::memory_order_release);
  ks.status = KEYSTORE_MISSING;
  wipe(ks.master, sizeof ks.master);
  wipe(&ks.schedule, sizeof ks.schedule);
}
