// Server texts, stored password values and search filters of the "ldap"
// mechanism.
#include "auth/mech/ldapauth.h"

#include <ldap.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "auth/gwpass.h"
#include "auth/md5.h"
#include "runtime/log/log.h"

namespace {

// Turns text from outside into checked fields, password verdicts and filter strings, keeping no
// state between calls. A server text is cut at its first slashes and colon, and each part is
// copied only if it fits its field. A stored password value is split at its braces; the method
// name picks a matcher, which hashes the supplied password again and compares the result with the
// stored one. The SHA and MD5 matchers go through the Base64 decoder first, while crypt values are
// compared as text.
constexpr size_t kSha1Bytes = 20;

// Copies a part of a text into a field; false when it does not fit whole.
template <size_t N>
bool keep(char (&field)[N], std::string_view part) {
  // The bound is strict because the terminator needs a byte: 63 characters fill a 64-byte field,
  // 64 are refused. Testing before the copy leaves the field untouched on refusal.
  if (part.size() >= N) return false;
  memcpy(field, part.data(), part.size());
  field[part.size()] = '\0';
  return true;
}

// 1 to 65535 in decimal digits only.
bool read_port(std::string_view text, int* port) {
  // Five digits at most keep value at or below 99999, so the sum below cannot overflow. Leading
  // zeros count as digits: "00389" reads as 389, "000389" is refused.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

// The six bits a character stands for, or -1, which the decoder takes as "skip this character".
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// SHA-1 of the password followed by the salt.
bool sha1(const char* password, const uint8_t* salt, size_t salt_length, uint8_t out[kSha1Bytes]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  unsigned int n = 0;
  // The chain stops at the first step that fails, and the context is freed below either way. An
  // unsalted hash passes a length of 0 and skips the salt step.
  const bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, password, strlen(password)) == 1 &&
                  (salt_length == 0 || EVP_DigestUpdate(ctx, salt, salt_length) == 1) &&
                  EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == kSha1Bytes;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool crypt_matches(std::string_view value, const char* password) {
  const std::string stored(value);
  if (stored.size() != strlen(stored.c_str())) return false;  // a NUL inside: no hash looks like that
  char hash[GW_CRYPT_SIZE];
  // The stored text serves twice: as the setting that tells crypt which salt to use, and as the
  // result to compare with.
  return stored == gw_crypt_r(password, stored.c_str(), hash);
}

bool sha_matches(std::string_view value, const char* password, bool salted) {
  uint8_t decoded[LDAPAUTH_BASE64_MAX];
  const size_t n = ldapauth_base64_decode(value.data(), value.size(), decoded);
  // The digest comes first and whatever follows is the salt. A plain SHA value must be exactly 20
  // bytes; a salted one may be 20 to 60, the decoder's limit, which leaves up to 40 bytes of salt.
  // This test also keeps the subtraction below from wrapping.
  if (salted ? n < kSha1Bytes : n != kSha1Bytes) return false;
  uint8_t digest[kSha1Bytes];
  return sha1(password, decoded + kSha1Bytes, n - kSha1Bytes, digest) &&
         CRYPTO_memcmp(digest, decoded, kSha1Bytes) == 0;
}

bool md5_matches(std::string_view value, const char* password) {
  uint8_t decoded[LDAPAUTH_BASE64_MAX];
  // Checking the length first means the comparison below never reads bytes that the decoder did
  // not write.
  if (ldapauth_base64_decode(value.data(), value.size(), decoded) != MD5_DIGEST_BYTES) return false;
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, password, static_cast<uint32_t>(strlen(password)));
  uint8_t digest[MD5_DIGEST_BYTES];
  md5_final(digest, &ctx);
  return CRYPTO_memcmp(digest, decoded, MD5_DIGEST_BYTES) == 0;
}

bool method_is(std::string_view method, const char* name) {
  // The name is a slice of the stored value with no terminator, so its length is compared first
  // and also bounds the case-blind comparison. Equal lengths keep "sha" from matching "ssha".
  return method.size() == strlen(name) && strncasecmp(method.data(), name, method.size()) == 0;
}

}  // namespace

const char* ldapauth_parse_server(const char* text, ldapauth_server* out) {
  memset(out, 0, sizeof *out);
  out->port = LDAPAUTH_DEFAULT_PORT;
  const std::string_view all(text);
  // Only the first two slashes separate parts. "h:636/cn=x/p/q" gives host "h", port 636, bind DN
  // "cn=x" and password "p/q", so a password may hold slashes but a bind DN may not. Parts left
  // out stay empty from the memset, and the port keeps its default.
  const size_t slash = all.find('/');
  const std::string_view address = all.substr(0, slash);
  const size_t colon = address.find(':');
  const std::string_view host = address.substr(0, colon);
  if (host.empty()) return "no host name";
  if (!keep(out->host, host)) return "the host name is too long";
  if (colon != std::string_view::npos && !read_port(address.substr(colon + 1), &out->port))
    return "the port is not a number from 1 to 65535";
  if (slash == std::string_view::npos) return nullptr;

  const std::string_view rest = all.substr(slash + 1);
  const size_t second = rest.find('/');
  if (!keep(out->bind_dn, rest.substr(0, second))) return "the bind DN is too long";
  if (second != std::string_view::npos && !keep(out->password, rest.substr(second + 1))) {
    explicit_bzero(out->password, sizeof out->password);
    return "the bind password is longer than 63 characters";
  }
  return nullptr;
}

size_t ldapauth_base64_decode(const char* text, size_t length, uint8_t out[LDAPAUTH_BASE64_MAX]) {
  size_t n = 0;
  uint32_t bits = 0;
  int have = 0;
  for (size_t i = 0; i < length && n < LDAPAUTH_BASE64_MAX; ++i) {
    const int v = base64_value(static_cast<unsigned char>(text[i]));
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    have += 6;
    // Each character adds 6 bits, and a byte leaves as soon as 8 are waiting. For "TWFu" the
    // values 19 and 22 make 1238 with 12 bits; shifting by 4 gives 77 ("M") and the low 4 bits
    // stay for the next round. Fewer than 8 bits left at the end are dropped, as happens with
    // "TQ==".
    if (have >= 8) {
      have -= 8;
      out[n++] = static_cast<uint8_t>(bits >> have);
      bits &= (1u << have) - 1;
    }
  }
  return n;
}

bool ldapauth_password_matches(const char* stored, size_t length, const char* password, const char* entry_dn,
                               bool debug) {
  const std::string_view value(stored, length);
  // Without a leading brace the whole value is the password itself, compared exactly and with
  // case.
  if (value.empty() || value[0] != '{') return value == password;

  const size_t close = value.find('}');
  if (close == std::string_view::npos) {
    log_message("343 ldap Warning: The password of entry '%s' does not contain the hash method at the start.",
                entry_dn);
    return false;
  }
  // For "{SSHA}abc" the closing brace is at 5, so the method is the 4 characters from 1 and the
  // hash starts at 6.
  const std::string_view method = value.substr(1, close - 1);
  const std::string_view hashed = value.substr(close + 1);
  bool match;
  if (method_is(method, "crypt"))
    match = crypt_matches(hashed, password);
  else if (method_is(method, "sha"))
    match = sha_matches(hashed, password, false);
  else if (method_is(method, "ssha"))
    match = sha_matches(hashed, password, true);
  else if (method_is(method, "md5"))
    match = md5_matches(hashed, password);
  else {
    // Only the method's name: a long one is cut, so that no value that
    // merely starts with "{" is ever written out whole.
    log_message("343 ldap Warning: The password hash method {%.*s} is unrecognized.",
                static_cast<int>(std::min<size_t>(method.size(), 16)), method.data());
    return false;
  }
  if (!match && debug)
    log_message(
        "120 ldap Info: The encrypted password {%.*s} of entry '%s' did not match the supplied user "
        "password.",
        static_cast<int>(method.size()), method.data(), entry_dn);
  return match;
}

bool ldapauth_filter(char* out, size_t max, const char* object_class, const char* attribute,
                     const char* value, size_t value_length) {
  // Set before anything can fail, so a caller that gets false finds an empty string and not a
  // partial filter.
  out[0] = '\0';
  berval raw{static_cast<ber_len_t>(value_length), const_cast<char*>(value)};
  berval escaped{0, nullptr};
  if (ldap_bv2escaped_filter_value(&raw, &escaped) != 0) return false;
  // max counts characters without the terminator, so out must have room for max + 1 bytes. Only
  // the value is escaped; the class and attribute go in as given and must already be valid filter
  // text.
  const int n = snprintf(out, max + 1, "(&(objectClass=%s)(%s=%s))", object_class, attribute,
                         escaped.bv_val ? escaped.bv_val : "");
  ldap_memfree(escaped.bv_val);
  // snprintf returns the length the full text needs, even when it had to cut it. With max 127, a
  // result of 127 is kept and 128 is cleared. Escaping lengthens a value ("*" becomes "\2a"), so a
  // short input can still go over.
  if (n < 0 || static_cast<size_t>(n) > max) {
    out[0] = '\0';
    return false;
  }
  return true;
}

// Two codes return fixed texts and leave buf unwritten; the others are formatted into buf with
// their number. Callers must therefore use the returned pointer, not buf, and keep buf alive as
// long as they use it.
const char* ldapauth_bind_reason(int code, char* buf, size_t size) {
  if (code == LDAP_NO_SUCH_OBJECT) return "unknown object name";
  if (code == LDAP_INVALID_CREDENTIALS) return "invalid password";
  snprintf(buf, size, "%s (%d)", ldap_err2string(code), code);
  return buf;
}
