// "cryptocard": challenge and response with CRYPTOCard tokens.
//
// The dialogue shows a challenge (the card's stored state when it has one,
// else a random one) and checks the card's response; the file's state is
// cleared when it is shown and the state after it is stored on success.
// The static check takes the token as event-synchronous: the response must
// answer one of the ten states from the stored one on, and the state after
// the one it answers is stored before the check succeeds, so no response
// is accepted twice.
//
// A dummy session never reads or changes the file: it shows a random
// challenge and fails whatever the answer.
//
// Dialogue states: 0 start, 1 user name expected, 2 response expected.
#include "auth/mech/cryptocard.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/mech/builtin.h"
#include "auth/random.h"
#include "runtime/conf/paths.h"

namespace {

enum dialogue_state { kStart, kUser, kResponse };

constexpr int kWindow = 10;

struct cryptocard_state {
  int state;
  int flags;
  char user[CC_USER_MAX + 1];
  char challenge[CC_STATE_LENGTH + 1];
  cc_card card;
  bool found;
  const char* message;
};

int ask_user(char* prompt, int size) {
  auth_copy_text(prompt, static_cast<size_t>(size), "Enter CRYPTOCard username: ");
  return AUTH_MORE_VISIBLE;
}

int take_user(cryptocard_state* st, const char* input, char* prompt, int size) {
  if (strlen(input) > CC_USER_MAX) return AUTH_FAILED;  // never cut into another name
  strcpy(st->user, input);
  snprintf(st->challenge, sizeof st->challenge, "%08lu",
           static_cast<unsigned long>(random_word(1023, 2) % 100000000u));
  memset(&st->card, 0, sizeof st->card);
  memcpy(st->card.state, st->challenge, sizeof st->challenge);
  const bool dummy = st->flags & AUTH_F_DUMMY;
  st->found = !dummy && cc_read_card(st->user, &st->card, 1) == 1;
  if (!st->found && !dummy) return AUTH_FAILED;
  // The name compares without regard to case; the card's own spelling is
  // the one that proves who logged in.
  if (st->found) strcpy(st->user, st->card.user);
  char text[80];
  snprintf(text, sizeof text, "CRYPTOCard challenge %s, response: ", st->card.state);
  auth_copy_text(prompt, static_cast<size_t>(size), text);
  st->state = kResponse;
  return AUTH_MORE_VISIBLE;
}

int cryptocard_start(const char*, int flags, void*, auth_session* session) {
  if (flags & AUTH_F_CHANGE_PASSWORD) return AUTH_FAILED;
  FILE* f = fopen(paths_cryptocards(), "re");
  if (!f) return AUTH_FAILED;
  fclose(f);
  auto* st = auth_new_state<cryptocard_state>();
  if (!st) return AUTH_FAILED;
  st->flags = flags;
  session->state = st;
  return 0;
}

void cryptocard_destroy(auth_session* session) {
  auto* st = auth_state<cryptocard_state>(session);
  auth_wipe_state(st);
}

int cryptocard_interact(char* prompt, int size, const char* input, auth_session* session) {
  auto* st = auth_state<cryptocard_state>(session);
  switch (st->state) {
    case kStart:
    case kUser:
      if (!*input) {
        st->state = kUser;
        return ask_user(prompt, size);
      }
      return take_user(st, input, prompt, size);
    case kResponse: {
      // Without a card (a dummy session) there is nothing to compare with.
      if (!st->found) return AUTH_FAILED;
      char expected[CC_STATE_LENGTH + 1];
      cc_response(expected, st->card.key, st->card.state, st->card.mode);
      if (strcasecmp(input, expected) != 0) return AUTH_FAILED;
      cc_store_state(&st->card);
      return AUTH_OK;
    }
    default:
      return AUTH_FAILED;
  }
}

int cryptocard_static_check(const char* user, const char* response, auth_session* session) {
  auto* st = auth_state<cryptocard_state>(session);
  if (strlen(response) != CC_STATE_LENGTH || strlen(user) > CC_USER_MAX) return AUTH_FAILED;
  strcpy(st->user, user);
  cc_card& card = st->card;
  memset(&card, 0, sizeof card);
  if (cc_read_card(user, &card, 0) != 1) return AUTH_FAILED;
  strcpy(st->user, card.user);
  if (!card.has_state) {
    st->message = "Your card is not synchronized with the firewall";
    return AUTH_FAILED;
  }
  for (int i = 0; i < kWindow; ++i) {
    char expected[CC_STATE_LENGTH + 1];
    cc_response(expected, card.key, card.state, card.mode);
    if (strcasecmp(response, expected) == 0) return cc_store_state(&card) == 0 ? AUTH_OK : AUTH_FAILED;
    memcpy(card.state, card.next_state, sizeof card.state);
    cc_next_state(card.next_state, card.key, card.state);
  }
  return AUTH_FAILED;
}

int cryptocard_user(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<cryptocard_state>(session)->user);
}

int cryptocard_message(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<cryptocard_state>(session)->message);
}

}  // namespace

const auth_module auth_mech_cryptocard = {
    .init = nullptr,
    .ops =
        {
            .destroy = cryptocard_destroy,
            .start = cryptocard_start,
            .interact = cryptocard_interact,
            .static_check = cryptocard_static_check,
            .user_name = cryptocard_user,
            .message = cryptocard_message,
        },
};
