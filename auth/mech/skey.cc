// "skey": one-time passwords of S/Key and OTP.
//
// Ordinary S/Key logins belong to the firewall's local TACACS+ server at
// 127.0.0.1 (or the server set by skey_set_tacacs_server), reached through
// the "tacacs+" mechanism with the port text "skey:<start flags>", so that
// all S/Key state changes in one place; this mechanism runs the dialogue
// over the key file itself only for dummy password prompts (where an
// unknown user gets a challenge that can never verify), or for every login
// while the local-file switch is on (skey_set_local_file).
//
// Dialogue states: 0 user name, 1 response, 2 new count, 3 new response.
// The user name is registered with the concurrent-login guard, so a second
// login of the same user is refused while the first runs (and takes over
// after 60 seconds, timing the first out).
#include "auth/mech/skey.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/concurrent.h"
#include "auth/mech/builtin.h"
#include "auth/mech/otp.h"
#include "auth/mech/tacacs.h"
#include "auth/settings.h"
#include "runtime/conf/cfg.h"
#include "runtime/conf/paths.h"
#include "runtime/log/log.h"

namespace {

enum dialogue_state { kUser, kResponse, kNewCount, kNewResponse };

constexpr char kScheme[] = "skey";

void append(char* prompt, int size, const char* text) {
  const size_t used = strlen(prompt);
  auth_copy_text(prompt + used, static_cast<size_t>(size) - used, text);
}

void append_challenge(const skey_dialogue* d, char* prompt, int size, const char* ask) {
  char text[2 * SKEY_LINE_MAX + 64];
  snprintf(text, sizeof text, "[ %s %d %s ]\r\n%s", d->line.algorithm[0] ? d->line.algorithm : "S/Key",
           d->line.count - 1, d->line.seed, ask);
  append(prompt, size, text);
}

int show_prompt(const skey_dialogue* d, char* prompt, int size) {
  switch (d->state) {
    case kUser:
      append(prompt, size, "Enter S/Key Username: ");
      break;
    case kResponse:
      append_challenge(d, prompt, size, "Response: ");
      break;
    case kNewCount:
      append(prompt, size, "Enter new count (between 10 and 10000): ");
      break;
    default:
      append_challenge(d, prompt, size, "Enter new response: ");
      break;
  }
  return AUTH_MORE_VISIBLE;
}

// A challenge for a user without a key line, made from the name so that it
// stays the same on every attempt; it has no file and never verifies.
void fake_challenge(skey_dialogue* d) {
  const auto* u = reinterpret_cast<const unsigned char*>(d->user);
  const unsigned c0 = u[0], c1 = c0 ? u[1] : 0, c2 = c1 ? u[2] : 0;
  skey_line& line = d->line;
  memset(&line, 0, sizeof line);
  memcpy(line.user, d->user, sizeof d->user);
  line.count = 93;
  snprintf(line.seed, sizeof line.seed, "p%c%05u", static_cast<char>('a' + (c0 * 256 + c1) % 26),
           (c0 * 256 + c1 + c2 * 65536) % 100000);
}

// A new count: 10 to 9999 written in decimal digits, else -1.
int new_count(const char* text) {
  const size_t n = strlen(text);
  if (n == 0 || n > 4 || strspn(text, "0123456789") != n) return -1;
  const int count = atoi(text);
  return count >= 10 ? count : -1;
}

int take_user(skey_dialogue* d, const char* input, char* prompt, int size) {
  d->state = kResponse;
  if (strlen(input) > SKEY_USER_MAX) return AUTH_FAILED;  // never cut into another name
  strcpy(d->user, input);
  if (auth_concurrent_enter(d->user, kScheme, &d->registration) != 0) {
    append(prompt, size, "Username already in use for authentication\r\n");
    return AUTH_FAILED;
  }
  d->registered = true;
  if (skey_find(&d->line, d->path, d->user) != 0) {
    if (!(d->flags & AUTH_F_DUMMY)) return AUTH_FAILED;
    fake_challenge(d);
  }
  return show_prompt(d, prompt, size);
}

int take_input(skey_dialogue* d, const char* input, char* prompt, int size) {
  switch (d->state) {
    case kUser:
      return take_user(d, input, prompt, size);
    case kResponse:
      if (skey_verify(&d->line, input) != 0) return AUTH_FAILED;
      if (!(d->flags & AUTH_F_CHANGE_PASSWORD) && (d->line.count > 5 || (d->flags & AUTH_F_NO_FORCED_CHANGE)))
        return AUTH_OK;
      d->state = kNewCount;
      return show_prompt(d, prompt, size);
    case kNewCount: {
      if (skey_find(&d->line, d->path, d->user) != 0) return AUTH_FAILED;
      const int count = new_count(input);
      if (count < 0) {
        append(prompt, size, "The value must be between 10 and 10000\r\n");
        return show_prompt(d, prompt, size);
      }
      skey_advance_seed(d->line.seed);
      d->line.count = count + 1;
      d->state = kNewResponse;
      return show_prompt(d, prompt, size);
    }
    default: {
      uint8_t key[8];
      if (otp_read_response(key, input, skey_algorithm(&d->line), nullptr, false) == OTP_UNUSABLE) {
        append(prompt, size,
               d->line.algorithm[0] ? "You must enter the 6 English words from running OTP\r\n"
                                    : "You must enter the 6 English words from running S/Key\r\n");
        return show_prompt(d, prompt, size);
      }
      return skey_store(&d->line, key) == 0 ? AUTH_OK : AUTH_FAILED;
    }
  }
}

}  // namespace

int skey_dialogue_start(skey_dialogue* d, const char* path, int flags) {
  memset(d, 0, sizeof *d);
  FILE* f = fopen(path, "re");
  if (!f) return AUTH_FAILED;
  fclose(f);
  if (configdir_locked()) {
    log_message(
        "238 skey Notice: S/Key authentication temporarily unavailable during firewall reconfiguration");
    return AUTH_FAILED;
  }
  d->path = path;
  d->flags = flags;
  d->first_step = true;
  return 0;
}

int skey_dialogue_step(skey_dialogue* d, const char* input, char* prompt, int size) {
  if (!prompt || size < 1) return AUTH_FAILED;
  prompt[0] = '\0';
  if (!*input && d->state == kNewCount) input = "100";
  if (!*input) {
    if (!d->first_step) return AUTH_FAILED;
    d->first_step = false;
    return show_prompt(d, prompt, size);
  }
  d->first_step = false;
  if (d->state != kUser && (!d->registered || auth_concurrent_alive(d->registration) != 0)) {
    append(prompt, size, "Timed out during authentication\r\n");
    return AUTH_FAILED;
  }
  return take_input(d, input, prompt, size);
}

void skey_dialogue_end(skey_dialogue* d) {
  skey_close(&d->line);
  if (d->registered) auth_concurrent_leave(d->registration);
  d->registered = false;
}

namespace {

// "tacacsd": whether the local TACACS+ server is meant to run, which an
// S/Key login needs (a key of the whole configuration, not the mechanism's).
struct skey_settings {
  int32_t tacacsd;
};
const auth_setting kSettings[] = {AUTH_BOOL_SETTING(skey_settings, tacacsd, "tacacsd", 1)};

// The process-wide choices of where ordinary logins run.
tacacs_server_text tacacs_server;
std::atomic<bool> local_file{false};

// A session: the local TACACS+ server's (the normal case), or the file
// dialogue of a dummy prompt or of the local-file switch.
struct skey_state {
  auth_session* delegated;
  skey_dialogue file;
};

int start_delegated(skey_state* st, int flags, void* context) {
  char server[TACACS_SERVER_TEXT_MAX + 1];
  if (!tacacs_server_text_get(&tacacs_server, server)) auth_copy_text(server, sizeof server, "127.0.0.1/");
  char data[TACACS_SERVER_TEXT_MAX + 32];
  snprintf(data, sizeof data, "%s/skey:%d", server, flags);
  explicit_bzero(server, sizeof server);
  const int r = auth_start("tacacs+", data, flags | AUTH_F_DELEGATED | AUTH_F_STATIC_BY_INTERACTION, context,
                           &st->delegated);
  explicit_bzero(data, sizeof data);
  if (r == 0) return 0;
  skey_settings settings;
  auth_settings_read("", kSettings, &settings);
  if (!settings.tacacsd)
    log_message(
        "343 skey Warning: S/Key will not work unless the local tacacs+ server is running. This is needed to "
        "ensure synchronization to the skey control files, and to prevent certain attacks on the S/Key "
        "mechanism.");
  return AUTH_FAILED;
}

int skey_start(const char*, int flags, void* context, auth_session* session) {
  auto* st = auth_new_state<skey_state>();
  if (!st) return AUTH_FAILED;
  // Only a dummy prompt runs the file dialogue here, unless the local-file
  // switch says this process owns the key file: every other login is the
  // local TACACS+ server's, so that all S/Key state changes in one place.
  const bool file_mode = (flags & AUTH_F_DUMMY) || local_file.load(std::memory_order_acquire);
  const int r = file_mode ? skey_dialogue_start(&st->file, paths_skeykeys(), flags)
                          : start_delegated(st, flags, context);
  if (r != 0) {
    free(st);
    return AUTH_FAILED;
  }
  session->state = st;
  return 0;
}

void skey_destroy(auth_session* session) {
  auto* st = auth_state<skey_state>(session);
  auth_end(&st->delegated);
  skey_dialogue_end(&st->file);
  free(st);
}

int skey_interact(char* prompt, int size, const char* input, auth_session* session) {
  auto* st = auth_state<skey_state>(session);
  if (!st->delegated) return skey_dialogue_step(&st->file, input, prompt, size);
  std::string in = input;
  return auth_interact(prompt, size, in.data(), &st->delegated);
}

int skey_user(char* buf, size_t size, auth_session* session) {
  auto* st = auth_state<skey_state>(session);
  if (st->delegated) return auth_get_user(buf, size, &st->delegated);
  return auth_answer_text(buf, size, st->file.user);
}

// The file dialogue has no message of its own.
int skey_message(char* buf, size_t size, auth_session* session) {
  auto* st = auth_state<skey_state>(session);
  return st->delegated ? auth_get_message(buf, size, &st->delegated) : 1;
}

}  // namespace

int skey_set_tacacs_server(const char* text) { return tacacs_server_text_set(&tacacs_server, text); }

void skey_set_local_file(bool on) { local_file.store(on, std::memory_order_release); }

const auth_module auth_mech_skey = {
    .init = nullptr,
    .ops =
        {
            .destroy = skey_destroy,
            .start = skey_start,
            .interact = skey_interact,
            .user_name = skey_user,
            .message = skey_message,
            .flags = AUTH_OPS_STATIC_BY_INTERACTION,
        },
};
