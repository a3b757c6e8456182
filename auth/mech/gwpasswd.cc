// "gwpasswd": a user name and password checked against the user's line in
// the gateway password file, with the line's password-aging rules, and a
// dialogue to change the password, which rewrites the line in place.
//
// Dialogue states: 0 user name, 1 password, 2-5 new password (2 first
// asked, 3 after a mismatch, 4 too close to the old one, 5 too weak),
// 6 new password again, 7 stored (the dialogue ends, not authenticated).
//
// The password typed and the new one are held apart, so that every new
// password is compared with the current one, however often the user
// retries.  Logs name the user, never a password.
//
// With a delegation server set (auth/mech/gwpasswd.h) the dialogue runs at
// that TACACS+ server instead, and the file is the fallback when the
// server cannot be reached.
#include "auth/mech/gwpasswd.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "auth/auth.h"
#include "auth/gwpass.h"
#include "auth/mech/builtin.h"
#include "auth/mech/tacacs.h"
#include "auth/settings.h"
#include "runtime/conf/cfg.h"
#include "runtime/conf/paths.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"

namespace {

struct gwpasswd_settings {
  int32_t minlen;
  int32_t minnonalpha;
};

const auth_setting kSettings[] = {
    AUTH_INT_SETTING(gwpasswd_settings, minlen, "minlen", 5),
    AUTH_INT_SETTING(gwpasswd_settings, minnonalpha, "minnonalpha", 1),
};

gwpasswd_settings settings;

tacacs_server_text delegation_server;

constexpr size_t kFieldSize = 64;  // 63 characters and the terminator

enum dialogue_state { kUser, kPassword, kNew, kMismatch, kTooClose, kTooWeak, kVerify, kStored };

struct gwpasswd_state {
  int state;
  bool first_step;
  char user[kFieldSize];
  char password[kFieldSize];
  char new_password[kFieldSize];
  int flags;
  const char* message;
  auth_session* delegated;  // the delegation server's session, or null
};

int today() { return static_cast<int>(clock_now() / 86400); }

void append(char* prompt, int size, const char* text) {
  const size_t used = strlen(prompt);
  auth_copy_text(prompt + used, static_cast<size_t>(size) - used, text);
}

// Keeps the text in a field; false when it does not fit whole.
bool keep(char (&field)[kFieldSize], const char* text) {
  if (strlen(text) >= kFieldSize) return false;
  strcpy(field, text);
  return true;
}

bool weak(const char* password) {
  int others = 0;
  for (const char* p = password; *p; ++p)
    if (!isalpha(static_cast<unsigned char>(*p))) ++others;
  return static_cast<long>(strlen(password)) < settings.minlen || others < settings.minnonalpha;
}

// Refuses a change while the configuration is being rewritten.
bool change_locked(const gwpasswd_state* st, char* prompt, int size) {
  if (!configdir_locked()) return false;
  log_message(
      "238 gwpasswd Notice: User '%s' tried to change their password during a firewall reconfiguration",
      st->user);
  append(prompt, size, "Password changing is temporarily unavailable -- sorry.\r\n");
  return true;
}

// The password step.  A result code, or -1 when the dialogue goes on with
// the prompt of the state it moved to.
int check_password(gwpasswd_state* st, const char* input, char* prompt, int size) {
  gwpass_record rec;
  if (!gwpass_lookup(st->user, &rec) || !rec.hash) return AUTH_FAILED;
  const int now = today();
  if (rec.expiry > 0 && rec.expiry < now) {
    append(prompt, size, "Your account has expired. Please contact the administrator.\r\n");
    st->message = "Account has expired";
    return AUTH_FAILED;
  }
  char hash[GW_CRYPT_SIZE];
  if (!keep(st->password, input) || strcmp(gw_crypt_r(input, rec.hash, hash), rec.hash) != 0)
    return AUTH_FAILED;

  if (st->flags & AUTH_F_CHANGE_PASSWORD) {
    if (now < rec.last_change + rec.minimum) {
      char text[160];
      snprintf(text, sizeof text,
               "Your last password change is too recent to allow another change now.\r\nTry again after %d "
               "days.\r\n",
               rec.last_change + rec.minimum - now);
      append(prompt, size, text);
      st->message = "Last password was too recent to permit another change";
      return AUTH_FAILED;
    }
    st->state = kNew;
    return -1;
  }
  const char* forced = nullptr;
  if (rec.last_change == -1 && rec.maximum > 0) {
    forced = "You must change your assigned password now.\r\n";
    st->message = "Password must be changed now";
  } else if (rec.last_change > 0 && rec.maximum > 0 && rec.last_change + rec.maximum < now) {
    forced = "Your password has expired. You must change it immediately.\r\n";
    st->message = "Password has expired and must be changed";
  }
  if (forced) {
    append(prompt, size, forced);
    if (st->flags & AUTH_F_NO_FORCED_CHANGE) return AUTH_FAILED;
    st->state = kNew;
    return -1;
  }
  if (rec.maximum > 0 && rec.warning > 0 && now >= rec.last_change + rec.maximum - rec.warning) {
    char text[96];
    snprintf(text, sizeof text, "Warning: you have %d days left to change your password\r\n",
             rec.last_change + rec.maximum - now);
    append(prompt, size, text);
  }
  return AUTH_OK;
}

// Moves the dialogue on with a non-empty input: a result code, or -1 when
// it goes on with the prompt of the new state.
int take_input(gwpasswd_state* st, const char* input, char* prompt, int size) {
  switch (st->state) {
    case kUser:
      if (!keep(st->user, input)) return AUTH_FAILED;
      st->state = kPassword;
      if (!(st->flags & AUTH_F_DUMMY) && !gwpass_user_exists(st->user)) return AUTH_FAILED;
      return -1;
    case kPassword:
      return check_password(st, input, prompt, size);
    case kNew:
    case kMismatch:
    case kTooClose:
    case kTooWeak:
      if (strlen(input) >= kFieldSize || weak(input))
        st->state = kTooWeak;
      else if (strcasecmp(input, st->password) == 0)
        st->state = kTooClose;
      else {
        strcpy(st->new_password, input);
        st->state = kVerify;
      }
      return -1;
    case kVerify:
      if (strcmp(input, st->new_password) != 0) {
        st->state = kMismatch;
        return -1;
      }
      if (change_locked(st, prompt, size)) return AUTH_FAILED;
      if (gwpass_set_password(st->user, st->new_password) != 0)
        log_message("457 gwpasswd Error: The new password of user '%s' could not be stored in %s", st->user,
                    paths_gwpasswd());
      st->state = kStored;
      return -1;
    default:
      return AUTH_FAILED;
  }
}

int show_prompt(const gwpasswd_state* st, char* prompt, int size) {
  switch (st->state) {
    case kUser:
      append(prompt, size, "Enter Gateway Username: ");
      return AUTH_MORE_VISIBLE;
    case kPassword:
      append(prompt, size, "Enter Gateway Password: ");
      return AUTH_MORE_HIDDEN;
    case kNew:
      if (change_locked(st, prompt, size)) return AUTH_FAILED;
      append(prompt, size, "Enter New Password: ");
      return AUTH_MORE_HIDDEN;
    case kMismatch:
      append(prompt, size, "The passwords do not match. Please try again.\r\nEnter New Password: ");
      return AUTH_MORE_HIDDEN;
    case kTooClose:
      append(prompt, size,
             "The new password is not different enough. Please try again.\r\nEnter New Password: ");
      return AUTH_MORE_HIDDEN;
    case kTooWeak: {
      char text[200];
      snprintf(
          text, sizeof text,
          "The new password does not meet difficulty requirements. It should\r\nbe at least %d characters "
          "including %d non-alphabetic characters.\r\nEnter New Password: ",
          settings.minlen, settings.minnonalpha);
      append(prompt, size, text);
      return AUTH_MORE_HIDDEN;
    }
    case kVerify:
      append(prompt, size, "Re-enter New Password (for verification): ");
      return AUTH_MORE_HIDDEN;
    default:
      return AUTH_FAILED;
  }
}

int gwpasswd_init(auth_mechanism_ops*) {
  auth_settings_read("gwpasswd", kSettings, &settings);
  return 0;
}

// Hands the session to the delegation server when one is set.  When that
// server cannot be reached the file takes over, but a password that must
// be changed then fails: the server owns it, and a change written only to
// the file would be one the server never learns.
void start_delegated(gwpasswd_state* st, int flags, void* context) {
  char server[TACACS_SERVER_TEXT_MAX + 1];
  if (!tacacs_server_text_get(&delegation_server, server)) return;
  char data[TACACS_SERVER_TEXT_MAX + sizeof "/gwpasswd"];
  snprintf(data, sizeof data, "%s/gwpasswd", server);
  explicit_bzero(server, sizeof server);
  if (auth_start("tacacs+", data, flags | AUTH_F_DELEGATED, context, &st->delegated) != 0) {
    auth_end(&st->delegated);
    st->flags |= AUTH_F_NO_FORCED_CHANGE;
  }
  explicit_bzero(data, sizeof data);
}

int gwpasswd_start(const char*, int flags, void* context, auth_session* session) {
  FILE* f = fopen(paths_gwpasswd(), "re");
  if (!f) return AUTH_FAILED;
  fclose(f);
  auto* st = auth_new_state<gwpasswd_state>();
  if (!st) return AUTH_FAILED;
  st->first_step = true;
  st->flags = flags;
  // A dummy prompt must fail whatever the user answers: it stays here.
  if (!(flags & AUTH_F_DUMMY)) start_delegated(st, flags, context);
  session->state = st;
  return 0;
}

void gwpasswd_destroy(auth_session* session) {
  auto* st = auth_state<gwpasswd_state>(session);
  auth_end(&st->delegated);
  auth_wipe_state(st);
}

// The input goes on to the delegated session, whose interaction edits it
// in place: a copy, wiped afterwards (it may be a password).
int delegated_interact(gwpasswd_state* st, char* prompt, int size, const char* input) {
  std::vector<char> copy(input, input + strlen(input) + 1);
  const int r = auth_interact(prompt, size, copy.data(), &st->delegated);
  explicit_bzero(copy.data(), copy.size());
  return r;
}

int gwpasswd_interact(char* prompt, int size, const char* input, auth_session* session) {
  auto* st = auth_state<gwpasswd_state>(session);
  if (st->delegated) return delegated_interact(st, prompt, size, input);
  if (!*input && !st->first_step) return AUTH_FAILED;
  st->first_step = false;
  if (*input) {
    const int r = take_input(st, input, prompt, size);
    if (r >= 0) return r;
  }
  return show_prompt(st, prompt, size);
}

int gwpasswd_static_check(const char* user, const char* password, auth_session* session) {
  auto* st = auth_state<gwpasswd_state>(session);
  gwpass_record rec;
  if (!gwpass_lookup(user, &rec) || !rec.hash) return AUTH_FAILED;
  char hash[GW_CRYPT_SIZE];
  if (strcmp(gw_crypt_r(password, rec.hash, hash), rec.hash) != 0) return AUTH_FAILED;
  const int now = today();
  if (rec.last_change == -1 && rec.maximum > 0) {
    st->message = "Password must be changed now";
    return AUTH_FAILED;
  }
  if (rec.expiry > 0 && rec.expiry < now) {
    st->message = "Account has expired";
    return AUTH_FAILED;
  }
  if (rec.maximum <= 0) return AUTH_OK;
  if (rec.last_change + rec.maximum < now) {
    st->message = "Password has expired and must be changed";
    return AUTH_FAILED;
  }
  if (rec.warning > 0 && now >= rec.last_change + rec.maximum - rec.warning)
    st->message = "Password will expire soon and should be changed";
  return AUTH_OK;
}

int gwpasswd_user(char* buf, size_t size, auth_session* session) {
  auto* st = auth_state<gwpasswd_state>(session);
  if (st->delegated) return auth_get_user(buf, size, &st->delegated);
  return auth_answer_text(buf, size, st->user);
}

// A delegated dialogue leaves the file's message unset; a static check,
// which always reads the file, sets it and is answered from it.
int gwpasswd_message(char* buf, size_t size, auth_session* session) {
  auto* st = auth_state<gwpasswd_state>(session);
  if (st->delegated && !st->message) return auth_get_message(buf, size, &st->delegated);
  return auth_answer_text(buf, size, st->message);
}

}  // namespace

int gwpasswd_set_delegation_server(const char* text) {
  return tacacs_server_text_set(&delegation_server, text);
}

const auth_module auth_mech_gwpasswd = {
    .init = gwpasswd_init,
    .ops =
        {
            .destroy = gwpasswd_destroy,
            .start = gwpasswd_start,
            .interact = gwpasswd_interact,
            .static_check = gwpasswd_static_check,
            .user_name = gwpasswd_user,
            .message = gwpasswd_message,
        },
};
