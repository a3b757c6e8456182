// Gateway password file "gwpasswd": one line per gateway user,
//   name:hash:uid:gid:comment:lastchange:min:max:warn:expire:schemes
// with day fields counted from 1970-01-01.  Lines are read, looked up
// (behind a one-record cache) and rewritten in place, each rewrite keeping
// the line's byte length so that every other line keeps its bytes and
// offsets.
#pragma once

#include <cstddef>
#include <cstdio>

// A line holds at most 255 characters; a longer line is no record at all.
constexpr size_t GWPASS_LINE_SIZE = 256;

// Bytes of a hash text, NUL included: 13 characters either form.
constexpr size_t GW_CRYPT_SIZE = 14;

// The fixed texts around the password in the long hash form (their NULs
// are hashed too).
extern const char GW_CRYPT_LONG_HEAD[35];
extern const char GW_CRYPT_LONG_TAIL[10];

// A parsed line.  The text fields point into line (null when missing); day
// fields are -1 when unset.
struct gwpass_record {
  char line[GWPASS_LINE_SIZE];
  char* name;
  char* hash;
  int uid;
  int gid;
  char* comment;
  int last_change;
  int minimum;
  int maximum;
  int warning;
  int expiry;
  char* schemes;
};

// Splits the record's line into the fields, in place.
void gwpass_parse(gwpass_record* record);

// Copies a record, its field pointers moved into the copy's line.
void gwpass_copy(gwpass_record* to, const gwpass_record* from);

// The first line in file order whose name is the user's or "+".  The record,
// or null (no such line, or no readable file).
gwpass_record* gwpass_read(const char* user, gwpass_record* record);

// gwpass_read behind a cache of the last record found, trusted for 10
// seconds.
gwpass_record* gwpass_lookup(const char* user, gwpass_record* record);

// 1 when gwpass_lookup finds a line for the user, else 0.
int gwpass_user_exists(const char* user);

// Empties the lookup cache.
void gwpass_cache_clear();

// The password's hash for the salt (a stored hash when checking): a salt
// beginning with "@" gives the long form ("@" and 12 characters), anything
// else the classic DES crypt with the salt's first two characters.  The text
// is valid until the thread's next call.  A salt that crypt cannot use gives
// ":", which no hash field of the file can equal.
const char* gw_crypt(const char* password, const char* salt);
// The same into the caller's buffer of at least GW_CRYPT_SIZE bytes.
const char* gw_crypt_r(const char* password, const char* salt, char* out);

// Writes the record as a line of exactly old_length bytes (newline
// included) at the file's position, padding with ":" and "x".  0, or -1 when
// the line does not fit (nothing written) or the write failed.
int gwpass_write_record(const gwpass_record* record, size_t old_length, FILE* file);

// Rewrites the line of the record's user.  0, or -1 (no file, no line, the
// new line does not fit).
int gwpass_update(const gwpass_record* record);

// Stores the hash of a new password in the user's line, with today as the
// last change.  0, or -1.
int gwpass_set_password(const char* user, const char* password);
