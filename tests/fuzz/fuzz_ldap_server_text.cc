// An LDAP server text comes from start data (a rule's "auth=" word or an
// authrule.cf definition): it is read into fixed fields, each whole or
// refused, and never read past its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "auth/mech/ldapauth.h"

namespace {

template <size_t N>
size_t field_length(const char (&field)[N]) {
  const size_t n = strnlen(field, N);
  if (n == N) __builtin_trap();  // unterminated
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ldapauth_server s;
  const char* why = ldapauth_parse_server(text.c_str(), &s);
  const size_t host = field_length(s.host), dn = field_length(s.bind_dn), password = field_length(s.password);
  if (why) {
    if (password != 0) __builtin_trap();  // a refused text keeps no password
    return 0;
  }
  // The parts are the text's own, in order.
  const std::string all = text.c_str();
  if (host == 0 || all.compare(0, host, s.host) != 0) __builtin_trap();
  if (s.port < 1 || s.port > 65535) __builtin_trap();
  const size_t slash = all.find('/');
  if (slash == std::string::npos) {
    if (dn != 0 || password != 0) __builtin_trap();
    return 0;
  }
  if (all.compare(slash + 1, dn, s.bind_dn) != 0) __builtin_trap();
  if (password != 0 && all.substr(all.size() - password) != s.password) __builtin_trap();
  return 0;
}
