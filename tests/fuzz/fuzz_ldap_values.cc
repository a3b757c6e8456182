// What a directory and a user hand the LDAP mechanism: stored password
// values of any form (checked against a password), and user names and
// user keys built into search filters.  The checks stay within the value,
// Base64 yields at most its 60 bytes, and no character of a value can
// change a filter's structure.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "auth/mech/ldapauth.h"
#include "runtime/log/morvalog.h"

namespace {

void quiet(int, const char*) {}

// The escaped value of a filter "(&(objectClass=c)(a=VALUE))" holds no
// "(", ")" or "*", and every "\" starts two hex digits.
void check_filter(const char* filter) {
  const char head[] = "(&(objectClass=c)(a=";
  const size_t len = strlen(filter);
  if (len < sizeof head + 1 || strncmp(filter, head, sizeof head - 1) != 0) __builtin_trap();
  if (strcmp(filter + len - 2, "))") != 0) __builtin_trap();
  for (size_t i = sizeof head - 1; i < len - 2; ++i) {
    const char c = filter[i];
    if (c == '(' || c == ')' || c == '*') __builtin_trap();
    if (c == '\\') {
      if (i + 2 >= len - 2 || !isxdigit(static_cast<unsigned char>(filter[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(filter[i + 2])))
        __builtin_trap();
      i += 2;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvalog_set_tap(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvalog_set_tap(quiet);
  // The stored value up to the first newline (not terminated: a copy of
  // exactly its bytes), the password after it.
  const char* text = reinterpret_cast<const char*>(data);
  const auto* nl = static_cast<const char*>(memchr(text, '\n', size));
  const size_t stored_length = nl ? static_cast<size_t>(nl - text) : size;
  const std::string stored(text, stored_length);
  const std::string password = nl ? std::string(nl + 1, size - stored_length - 1) : std::string();
  ldapauth_password_matches(stored.data(), stored.size(), password.c_str(), "uid=x,o=corp", true);

  uint8_t bytes[LDAPAUTH_BASE64_MAX];
  if (ldapauth_base64_decode(text, size, bytes) > LDAPAUTH_BASE64_MAX) __builtin_trap();

  char filter[LDAPAUTH_GROUP_FILTER_MAX + 1];
  for (const size_t max : {LDAPAUTH_USER_FILTER_MAX, LDAPAUTH_GROUP_FILTER_MAX}) {
    if (ldapauth_filter(filter, max, "c", "a", text, size)) {
      if (strlen(filter) > max) __builtin_trap();
      check_filter(filter);
    } else if (filter[0] != '\0') {
      __builtin_trap();
    }
  }
  return 0;
}
