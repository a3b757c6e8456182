// "securid" and "ace": a SecurID token checked by an ACE/Server, through
// the client of auth/mech/securid/ (ace.h).  The mechanism conducts the
// dialogue itself:
//
//   0 started         empty input asks for the user name, else it is one
//   1 user name       "Enter SecurID Username: "
//   2 passcode        "Enter SecurID Passcode: "
//   3 next tokencode  "Please enter the next code from your card: "
//   4 new PIN         the PIN rules, or only the offer to generate one
//   5 PIN again       "Please re-enter the new PIN: "
//   6 system PIN      shown once, then wiped from the screen
//   7 PIN set         back to 2: log in again with the new PIN
//   8 PIN refused     the dialogue fails
//
// While the server holds the card in new-PIN mode for this dialogue, a
// dialogue that ends early cancels that mode.  Passcodes are handed to the
// client as copies, which it overwrites; nothing logged carries them.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/mech/builtin.h"
#include "auth/mech/securid/ace.h"
#include "auth/mech/securid/ace_udp.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

enum securid_dialogue {
  kStarted,
  kUser,
  kPasscode,
  kNextCode,
  kNewPin,
  kPinAgain,
  kSystemPin,
  kPinSet,
  kPinRefused
};

struct securid_state {
  int state;
  ace_context ace;
  bool new_pin_mode;  // the server holds the card in new-PIN mode for us
  char user[64];
  char new_pin[32];
  const char* message;
  int flags;
};

// The client's state is one per process, shared by both names.
rmutex client_lock;

constexpr char kClearScreen[] = "\r\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\f\x1b[H\x1b[2J";
constexpr char kControlD = 0x04;

void append(char* prompt, int size, const char* text) {
  const size_t used = strlen(prompt);
  auth_copy_text(prompt + used, static_cast<size_t>(size) - used, text);
}

// Keeps the user name; false for a name the server's 31 characters cannot
// hold whole (it is never cut into another name).
bool keep_user(securid_state* st, const char* input) {
  if (strlen(input) >= sizeof st->ace.user) return false;
  auth_copy_text(st->user, sizeof st->user, input);
  auth_copy_text(st->ace.user, sizeof st->ace.user, input);
  return true;
}

// ace_check on a copy of the passcode (the client overwrites its input).
int check(securid_state* st, const char* passcode, size_t limit) {
  char copy[64];
  auth_copy_text(copy, limit < sizeof copy ? limit + 1 : sizeof copy, passcode);
  const int r = ace_check(copy, st->user, &st->ace);
  explicit_bzero(copy, sizeof copy);
  return r;
}

void warn_if_no_secret() {
  char path[4096];
  if (ace_secret_path(path, sizeof path) && access(path, R_OK) == 0) return;
  log_message(
      "343 ACE Warning: The node secret file has not been downloaded from the ACE server. This may be "
      "because "
      "the firewall is not a client of the ACE server (check ACE server logs) or because the 'sent node "
      "secret' checkbox is set on the ACE server. It may be due to the user entering an incorrect "
      "username/PIN/tokencode combination.");
}

void cancel_new_pin(securid_state* st) {
  ace_new_pin("", 1, &st->ace);
  st->new_pin_mode = false;
}

// Submits the new PIN that input confirms: the next state.
int confirm_pin(securid_state* st, const char* input) {
  st->new_pin_mode = false;
  if (strcmp(input, st->new_pin) != 0) {
    ace_new_pin("", 1, &st->ace);
    return -1;
  }
  return ace_new_pin(st->new_pin, 0, &st->ace) == ACE_PIN_SET ? kPinSet : kPinRefused;
}

// Moves the dialogue on: a result code when it ends here, else -1 with the
// new state set (and its prompt to follow).
int take_input(securid_state* st, const char* input, char* prompt, int size) {
  const bool empty = !*input;
  switch (st->state) {
    case kStarted:
      if (empty) {
        st->state = kUser;
        return -1;
      }
      [[fallthrough]];
    case kUser:
      if (empty || !keep_user(st, input)) return AUTH_FAILED;
      st->state = kPasscode;
      return -1;
    case kPasscode:
      if (empty) return AUTH_FAILED;
      switch (check(st, input, strlen(input))) {
        case ACE_CHECK_ACCEPTED:
          return AUTH_OK;
        case ACE_CHECK_REFUSED:
          warn_if_no_secret();
          return AUTH_FAILED;
        case ACE_CHECK_NEXT_CODE:
          st->state = kNextCode;
          return -1;
        case ACE_CHECK_NEW_PIN:
          st->new_pin_mode = true;
          st->state = kNewPin;
          return -1;
        default:
          return AUTH_FAILED;
      }
    case kNextCode:
      if (empty) return AUTH_FAILED;
      return ace_next_code(input, &st->ace) == 0 ? AUTH_OK : AUTH_FAILED;
    case kNewPin:
      if (input[0] == kControlD) {
        cancel_new_pin(st);
        return AUTH_FAILED;
      }
      if (st->ace.pin_user_may_choose && !empty) {
        auth_copy_text(st->new_pin, sizeof st->new_pin, input);
        st->state = kPinAgain;
      } else {
        auth_copy_text(st->new_pin, sizeof st->new_pin, st->ace.system_pin);
        st->state = kSystemPin;
      }
      return -1;
    case kPinAgain: {
      const int next = confirm_pin(st, input);
      if (next < 0) return AUTH_FAILED;
      st->state = next;
      return -1;
    }
    case kSystemPin: {
      // The shown PIN is submitted whatever was typed, and the screen that
      // showed it is cleared.
      const int next = confirm_pin(st, st->new_pin);
      if (next < 0) return AUTH_FAILED;
      append(prompt, size, kClearScreen);
      st->state = next;
      return -1;
    }
    default:
      return AUTH_FAILED;
  }
}

int show_prompt(securid_state* st, char* prompt, int size) {
  switch (st->state) {
    case kUser:
      append(prompt, size, "Enter SecurID Username: ");
      return AUTH_MORE_VISIBLE;
    case kPasscode:
      append(prompt, size, "Enter SecurID Passcode: ");
      return AUTH_MORE_CHALLENGE;
    case kNextCode:
      append(prompt, size, "Please enter the next code from your card: ");
      return AUTH_MORE_CHALLENGE;
    case kNewPin: {
      const ace_context& a = st->ace;
      char text[300];
      if (a.pin_user_may_choose) {
        char upto[16] = "";
        if (a.pin_max != a.pin_min) snprintf(upto, sizeof upto, " to %d", a.pin_max);
        snprintf(text, sizeof text,
                 "Enter     your new PIN containing %d%s %s,\r\nor        <RETURN> to generate a new PIN and "
                 "display it,\r\nor\t  <ctrl-d> to cancel the new PIN procedure: ",
                 a.pin_min, upto, a.pin_letters ? "characters" : "digits");
      } else {
        snprintf(
            text, sizeof text,
            "Press     <RETURN> to generate a new PIN and display it,\r\nor\t  <ctrl-d> to leave your card "
            "in the new PIN mode: ");
      }
      append(prompt, size, text);
      return AUTH_MORE_CHALLENGE;
    }
    case kPinAgain:
      append(prompt, size, "Please re-enter the new PIN: ");
      return AUTH_MORE_CHALLENGE;
    case kSystemPin: {
      char text[80];
      snprintf(text, sizeof text, "PIN:     %s\r\nPress <RETURN> to clear screen: ", st->new_pin);
      append(prompt, size, text);
      return AUTH_MORE_VISIBLE;
    }
    case kPinSet:
      append(prompt, size,
             "Wait for the code on your card to change, then log in with the new PIN\r\nEnter SecurID "
             "Passcode: ");
      st->state = kPasscode;
      return AUTH_MORE_CHALLENGE;
    case kPinRefused:
      append(prompt, size, "PIN rejected. Please try again.\r\n");
      return AUTH_FAILED;
    default:
      return AUTH_FAILED;
  }
}

void free_state(securid_state* st) { auth_wipe_state(st); }

int securid_start(const char*, int flags, void*, auth_session* session) {
  auto* st = auth_new_state<securid_state>();
  if (!st) return AUTH_FAILED;
  st->flags = flags;
  session->state = st;
  rmutex_guard g(client_lock);
  if (ace_read_sdconf() != 0 || ace_init(&st->ace) != 0) {
    // A refused start is never destroyed: the record goes here.
    free_state(st);
    session->state = nullptr;
    return AUTH_FAILED;
  }
  return 0;
}

void securid_destroy(auth_session* session) {
  auto* st = auth_state<securid_state>(session);
  if (!st) return;
  {
    rmutex_guard g(client_lock);
    if (st->new_pin_mode) cancel_new_pin(st);
  }
  free_state(st);
  session->state = nullptr;
}

int securid_interact(char* prompt, int size, const char* input, auth_session* session) {
  auto* st = auth_state<securid_state>(session);
  rmutex_guard g(client_lock);
  const int r = take_input(st, input, prompt, size);
  return r >= 0 ? r : show_prompt(st, prompt, size);
}

int securid_static_check(const char* user, const char* passcode, auth_session* session) {
  auto* st = auth_state<securid_state>(session);
  st->message = nullptr;
  if (!keep_user(st, user)) return AUTH_FAILED;
  rmutex_guard g(client_lock);
  switch (check(st, passcode, sizeof st->ace.user - 1)) {
    case ACE_CHECK_ACCEPTED:
      return AUTH_OK;
    case ACE_CHECK_REFUSED:
      warn_if_no_secret();
      break;
    case ACE_CHECK_NEXT_CODE:
      st->message = "Please retry with the next code from your card";
      break;
    case ACE_CHECK_NEW_PIN:
      st->message = "Your card is in NEW PIN mode. Please change your PIN and try again.";
      break;
  }
  return AUTH_FAILED;
}

int securid_user(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<securid_state>(session)->user);
}

int securid_message(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<securid_state>(session)->message);
}

// The groups: the run of characters after "ace.group_string" in the shell
// text, up to white space or the end of the 64-byte field.
int securid_groups(char* buf, size_t size, auth_session* session) {
  const ace_context& a = auth_state<securid_state>(session)->ace;
  ace_settings settings;
  ace_settings_read(&settings);
  const char* marker = settings.group_string;
  const size_t field = strnlen(a.shell, ace_at::shell_size);
  const size_t mlen = strlen(marker);
  const char* found = static_cast<const char*>(memmem(a.shell, field, marker, mlen));
  if (!found || size == 0) return 1;
  size_t n = 0;
  for (const char* p = found + mlen;
       p < a.shell + field && !isspace(static_cast<unsigned char>(*p)) && n + 1 < size; ++p)
    buf[n++] = *p;
  buf[n] = '\0';
  return n ? 0 : 1;
}

}  // namespace

const auth_module auth_mech_securid = {
    .init = nullptr,
    .ops =
        {
            .destroy = securid_destroy,
            .start = securid_start,
            .interact = securid_interact,
            .static_check = securid_static_check,
            .user_name = securid_user,
            .groups = securid_groups,
            .message = securid_message,
        },
};
