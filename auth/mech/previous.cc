// "*previous*": a session that only carries the user and method of an
// earlier authentication.  Its data is the method, a blank and the user.
#include <cstdlib>
#include <cstring>

#include "auth/mech/builtin.h"

namespace {

struct previous_state {
  char user[32];
  char method[32];
};

// Copies n characters of text into a field; false when they do not fit
// whole (a name is never cut into another).
template <size_t N>
bool take(char (&field)[N], const char* text, size_t n) {
  if (n >= N) return false;
  memcpy(field, text, n);
  field[n] = '\0';
  return true;
}

int previous_start(const char* data, int, void*, auth_session* session) {
  while (*data == ' ') ++data;
  const size_t word = strcspn(data, " ");
  const char* user = data[word] ? data + word + 1 : data + word;
  auto* st = static_cast<previous_state*>(auth_alloc(sizeof(previous_state)));
  if (!st) return AUTH_FAILED;
  if (!take(st->method, data, word) || !take(st->user, user, strlen(user))) {
    free(st);
    return AUTH_FAILED;
  }
  session->state = st;
  return 0;
}

void previous_destroy(auth_session* session) { free(session->state); }

int previous_user(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<previous_state>(session)->user);
}

int previous_method(char* buf, size_t size, auth_session* session) {
  auth_copy_text(buf, size, auth_state<previous_state>(session)->method);
  return 0;
}

}  // namespace

const auth_module auth_mech_previous = {
    .init = nullptr,
    .ops =
        {
            .destroy = previous_destroy,
            .start = previous_start,
            .user_name = previous_user,
            .method = previous_method,
            .scheme = previous_method,
        },
};
