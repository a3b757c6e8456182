// The texts of the "ldap" mechanism that come from outside: the server text
// of its start data, the stored password values a directory returns, and
// the search filters built around a user's input.  Each is read here,
// bounded, apart from the LDAP connection (auth/mech/ldap.cc), so that every
// one can be checked and fuzzed without a server.
//
// Server text:  host[:port][/bind DN[/bind password]]
// Stored value: {method}value, or a plain password
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int LDAPAUTH_DEFAULT_PORT = 389;
constexpr size_t LDAPAUTH_HOST_SIZE = 256;     // 255 characters
constexpr size_t LDAPAUTH_DN_SIZE = 512;       // 511 characters
constexpr size_t LDAPAUTH_PASSWORD_SIZE = 64;  // 63 characters
constexpr size_t LDAPAUTH_USER_FILTER_MAX = 127;
constexpr size_t LDAPAUTH_GROUP_FILTER_MAX = 1023;
constexpr size_t LDAPAUTH_BASE64_MAX = 60;  // bytes a stored value decodes to

struct ldapauth_server {
  char host[LDAPAUTH_HOST_SIZE];
  int port;
  char bind_dn[LDAPAUTH_DN_SIZE];  // as written, before the bind base is added
  char password[LDAPAUTH_PASSWORD_SIZE];
};

// Reads a server text.  nullptr with the server filled, else why the text
// cannot be used (a phrase for a log line; it never quotes the password).
// A part that does not fit its field is refused, never cut.
const char* ldapauth_parse_server(const char* text, ldapauth_server* out);

// The stored value's bytes decoded from Base64 as a directory writes them:
// the standard alphabet, every other character (padding included) skipped,
// at most LDAPAUTH_BASE64_MAX bytes.  The number of bytes written.
size_t ldapauth_base64_decode(const char* text, size_t length, uint8_t out[LDAPAUTH_BASE64_MAX]);

// Whether the password matches one stored value (length bytes, not
// terminated) of the entry whose DN is given (for log lines only).  A value
// of an unknown form, or one whose method has no closing "}", is warned
// about and does not match; with debug on, a method's mismatch is noted.
// No log line ever holds the stored value.
bool ldapauth_password_matches(const char* stored, size_t length, const char* password, const char* entry_dn,
                               bool debug);

// "(&(objectClass=<object_class>)(<attribute>=<value>))" with the value
// escaped, so that no character of it can change the filter.  false when
// the whole filter would not fit in max characters (it is never cut) or
// the value holds a NUL.
bool ldapauth_filter(char* out, size_t max, const char* object_class, const char* attribute,
                     const char* value, size_t value_length);

// The reason of a failed bind as the bind warning words it.
const char* ldapauth_bind_reason(int code, char* buf, size_t size);
