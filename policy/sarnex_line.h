// Request lines for sarnex that name a user, with or without groups: "A"
// for a connection, "E" for the services an out-of-band user may enable.
// A line never grows beyond the longest line sarnex reads: groups that would
// not fit are left out whole, with a warning that says how many were used,
// so that sarnex never sees a group name cut into another one.  A user name
// that does not fit its field, or that holds blanks or control characters,
// is refused rather than cut into another user's name.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest user name an "A" line carries.
constexpr size_t SARNEX_USER_MAX = 32;

// "A<user> <connection id>\n".  Result 0, or -1 (logged) for a user name
// sarnex cannot be given, or a buffer too small for the line.
int sarnex_line_user(char* line, size_t size, const char* user, uint32_t connection_id);

// "A<user> <connection id> " and one "<scheme>-<group>" entry per non-empty
// group of the comma-separated list ("none" when it names none), separated
// by ",", then the newline.  The scheme is the method up to its first ":".
// Result: the number of groups written, or -1 as for sarnex_line_user.
int sarnex_line_dynamic_user(char* line, size_t size, const char* user, uint32_t connection_id,
                             const char* method, const char* groups);

// "A<user> <connection id> " and the comma-separated groups of an
// out-of-band user as given, then the newline.  Result: the number of
// groups written, or -1 as for sarnex_line_user.
int sarnex_line_preauth_user(char* line, size_t size, const char* user, uint32_t connection_id,
                             const char* groups);

// Longest user name an "E" line carries: any name a login can yield.
constexpr size_t SARNEX_EPASS_USER_MAX = 63;

// "E<source> <host> <user>\n", or with groups "E<source> <host> <user>
// <groups>\n" (the comma-separated list as given).  source is the client's
// endpoint text ("<address>@<interface address>"), host its name.  Result:
// the number of groups written (0 without groups), or -1 (logged) for a user
// name sarnex cannot be given, a source or host with blanks or control
// characters, or a buffer too small for the line.
int sarnex_line_epass(char* line, size_t size, const char* source, const char* host, const char* user,
                      const char* groups);
