// Authentication sessions over an empty mechanism registry.
//
// A process that loads no mechanism can start none: each start looks for
// the mechanism, finds nothing and answers 1.  Sessions therefore never
// exist here, and every session operation answers 1 as it does for a null
// session.
#include "auth/auth.h"

#include <algorithm>
#include <cstring>

int auth_start(const char* name, const char* data, int flags, void* context, auth_session** out) {
  (void)data;
  (void)flags;
  (void)context;
  (void)name;
  (void)out;
  // The registry is empty: no mechanism of that name to start.
  return AUTH_FAILED;
}

int auth_start_sequence(const char* methods, int flags, void* context, auth_session** out) {
  char list[AUTH_METHOD_LIST_MAX + 1];
  const size_t n = methods ? strnlen(methods, AUTH_METHOD_LIST_MAX) : 0;
  if (n) memcpy(list, methods, n);
  list[n] = '\0';
  std::replace(list, list + n, ',', ' ');
  return auth_start("sequence", list, flags, context, out);
}

int auth_get_user(char* buf, size_t size, auth_session** session) {
  (void)buf;
  (void)size;
  (void)session;
  return AUTH_FAILED;
}

int auth_get_groups(char* buf, size_t size, auth_session** session) {
  (void)buf;
  (void)size;
  (void)session;
  return AUTH_FAILED;
}

int auth_get_method(char* buf, size_t size, auth_session** session) {
  (void)buf;
  (void)size;
  (void)session;
  return AUTH_FAILED;
}
