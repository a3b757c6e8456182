// "radius": a user name and password checked by a RADIUS server over UDP,
// with the server's challenges followed and the user's groups taken from
// the accepting reply.
//
// Start data: "server/secret[,...]" (the secret ends at the first ",").
// Dialogue states: 0 user name, 1 password, 2 challenge response, 3 done.
// With challenge support the user name alone is sent first (with the
// server's auto-send text, else a fresh random one, as password), so that
// the server may answer with a challenge.
//
// Requests go out on a UDP socket connected to the server and are sent
// again, unchanged, while no reply comes; every wait is bounded, and a
// reply is read only within its checked length.  The secret and the
// passwords are never logged.
#include "auth/mech/radius.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/authnet.h"
#include "auth/md5.h"
#include "auth/mech/builtin.h"
#include "auth/random.h"
#include "auth/settings.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths_log.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/hostname.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"

namespace {

constexpr int kDefaultPort = 1645;
constexpr size_t kFieldSize = 64;        // 63 characters and the terminator
constexpr size_t kServerNameSize = 256;  // 255 characters and the terminator
constexpr size_t kMessageSize = 256;
constexpr size_t kRandomTextLength = 16;

struct radius_settings {
  int32_t limit;
  int32_t timeout;
  int32_t group_attribute;
};

const auth_setting kSettings[] = {
    AUTH_INT_SETTING(radius_settings, limit, "transmit.limit", 3),
    AUTH_INT_SETTING(radius_settings, timeout, "transmit.timeout", 2),
    AUTH_INT_SETTING(radius_settings, group_attribute, "group_attribute_id", 11),
};

radius_settings settings;

enum dialogue_state { kUser, kPassword, kChallenge, kDone };

struct radius_state {
  int sock;
  bool challenge;
  uint8_t counter;
  bool first_step;
  int state;
  char user[kFieldSize];
  char groups[RADIUS_GROUPS_SIZE];
  char server_name[kServerNameSize];
  char secret[kFieldSize];
  uint8_t request_auth[RADIUS_AUTH_BYTES];
  in_addr_t my_address;
  sockaddr_in server;
  uint8_t* saved_state;
  size_t saved_state_length;
  char message[kMessageSize];
  char auto_send[kFieldSize];
  char reply_text[RADIUS_REPLY_TEXT_SIZE];
};

// A checked reply.
struct radius_reply {
  uint8_t bytes[RADIUS_PACKET_MAX];
  size_t length;
};

void append(char* prompt, int size, const char* text) {
  const size_t used = strlen(prompt);
  auth_copy_text(prompt + used, static_cast<size_t>(size) - used, text);
}

bool keep(char (&field)[kFieldSize], const char* text, size_t length) {
  if (length >= kFieldSize) return false;
  memcpy(field, text, length);
  field[length] = '\0';
  return true;
}

in_addr_t my_address() {
  char name[256];
  if (getmyhostname(name, sizeof name) != 0) return 0;
  const hostent* h = gethostbyname(name);
  if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list[0]) return 0;
  in_addr_t a;
  memcpy(&a, h->h_addr_list[0], sizeof a);
  return a;
}

// A text nobody can guess, for a first request without an auto-send text.
void random_text(char (&out)[kFieldSize]) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (size_t i = 0; i < kRandomTextLength; ++i)
    out[i] = kAlphabet[random_word(1023, 1) % (sizeof kAlphabet - 1)];
  out[kRandomTextLength] = '\0';
}

// A new request authenticator: unpredictable (random words), and unique
// over time (the time of day, the log file's status, the one before).
void new_request_auth(radius_state* st) {
  md5_context ctx;
  md5_init(&ctx);
  for (int i = 0; i < 4; ++i) {
    const uint32_t w = random_word(1023, 1);
    md5_update(&ctx, &w, sizeof w);
  }
  const timeval tv = clock_now_tv();
  const int64_t times[2] = {tv.tv_sec, tv.tv_usec};
  md5_update(&ctx, times, sizeof times);
  struct stat sb;
  if (stat(paths_logfile(), &sb) == 0) {
    const int64_t status[5] = {static_cast<int64_t>(sb.st_dev), static_cast<int64_t>(sb.st_ino), sb.st_size,
                               sb.st_mtime, sb.st_atime};
    md5_update(&ctx, status, sizeof status);
  }
  md5_update(&ctx, st->request_auth, sizeof st->request_auth);
  md5_update(&ctx, &st->counter, sizeof st->counter);
  md5_final(st->request_auth, &ctx);
}

// Builds an Access-Request for the user with the password (and the saved
// State when with_state): false when something does not fit.
bool build_request(radius_state* st, const char* password, bool with_state, radius_request* req) {
  new_request_auth(st);
  ++st->counter;
  radius_request_init(req, st->counter, st->request_auth);
  uint8_t hidden[RADIUS_PASSWORD_MAX];
  const int n = radius_hide_password(hidden, password, strlen(password), st->secret, st->request_auth);
  bool ok = n >= 0 && radius_request_add(req, RADIUS_USER_NAME, st->user, strlen(st->user)) == 0 &&
            radius_request_add(req, RADIUS_USER_PASSWORD, hidden, static_cast<size_t>(n)) == 0 &&
            radius_request_add(req, RADIUS_NAS_IP_ADDRESS, &st->my_address, 4) == 0;
  if (ok && with_state && st->saved_state)
    ok = radius_request_add(req, RADIUS_STATE, st->saved_state, st->saved_state_length) == 0;
  explicit_bzero(hidden, sizeof hidden);
  return ok;
}

void log_receive_failure(const radius_state* st) {
  log_message(
      "343 radius Warning: Failed to receive response from radius server %s when trying to authenticate %s "
      "-- "
      "server down??",
      st->server_name, st->user);
}

// Sends the request until the reply to it comes, at most the transmission
// limit times, each followed by a wait of the transmission timeout: 0 with
// the checked reply, -1 when there is none.  A reply to another request is
// dropped and the wait goes on (its time is not extended).
int send_and_wait(radius_state* st, const radius_request& req, radius_reply* reply) {
  const int wait_ms = settings.timeout * 1000;
  for (int sent = 0; sent < settings.limit; ++sent) {
    const authnet_deadline deadline = authnet_deadline_in(wait_ms);
    if (authnet_send(st->sock, req.bytes, req.length, deadline) != 0) {
      log_receive_failure(st);
      return -1;
    }
    for (;;) {
      const ssize_t got = authnet_recv_datagram(st->sock, reply->bytes, sizeof reply->bytes, deadline);
      if (got < 0 && errno == ETIMEDOUT) break;
      const radius_reply_status status =
          got < 0 ? radius_reply_status::short_read
                  : radius_reply_check(reply->bytes, static_cast<size_t>(got), req.bytes[1], st->request_auth,
                                       st->secret, &reply->length);
      switch (status) {
        case radius_reply_status::ok:
          return 0;
        case radius_reply_status::other_id:
          continue;
        case radius_reply_status::short_read:
          log_receive_failure(st);
          return -1;
        case radius_reply_status::forged:
          log_message(
              "343 radius Warning: Response packet from radius server %s failed the authentication check. "
              "The "
              "shared key may be incorrect.",
              st->server_name);
          return -1;
        case radius_reply_status::truncated:
        case radius_reply_status::malformed:
          return -1;
      }
    }
  }
  log_message("343 radius Warning: No response received from radius server %s when trying to authenticate %s",
              st->server_name, st->user);
  return -1;
}

// One request and its reply: 0 with the reply, -1 when there is none.
int exchange(radius_state* st, const char* password, bool with_state, radius_reply* reply) {
  radius_request req;
  const bool built = build_request(st, password, with_state, &req);
  const int rc = built ? send_and_wait(st, req, reply) : -1;
  explicit_bzero(&req, sizeof req);
  return rc;
}

void take_groups(radius_state* st, const radius_reply& reply) {
  radius_reply_groups(reply.bytes, reply.length, settings.group_attribute, st->groups, sizeof st->groups);
}

// Keeps the State of a challenge for the next request.
void keep_state(radius_state* st, const radius_reply& reply) {
  free(st->saved_state);
  st->saved_state = nullptr;
  st->saved_state_length = 0;
  radius_attr a;
  if (!radius_reply_state(reply.bytes, reply.length, &a)) return;
  st->saved_state = static_cast<uint8_t*>(auth_alloc(a.length ? a.length : 1));
  if (!st->saved_state) auth_fatal_nomem("auth_radius_interact");
  memcpy(st->saved_state, a.value, a.length);
  st->saved_state_length = a.length;
}

// Sends the request of the state the dialogue is in and moves it on by the
// reply: a result code, or -1 when the dialogue goes on with the prompt of
// the new state.
int take_input(radius_state* st, const char* input) {
  const char* password = input;
  switch (st->state) {
    case kUser:
      if (!keep(st->user, input, strlen(input))) {
        st->state = kDone;  // never cut into another name
        return AUTH_FAILED;
      }
      if (!st->challenge) {
        st->state = kPassword;
        return -1;
      }
      if (!st->auto_send[0]) random_text(st->auto_send);
      password = st->auto_send;
      break;
    case kPassword:
    case kChallenge:
      break;
    default:
      return AUTH_FAILED;
  }
  radius_reply reply;
  const bool first = st->state == kUser;
  if (exchange(st, password, !first, &reply) != 0) return AUTH_FAILED;
  radius_reply_messages(reply.bytes, reply.length, st->reply_text, sizeof st->reply_text);
  switch (reply.bytes[0]) {
    case RADIUS_ACCESS_ACCEPT:
      st->state = kDone;
      take_groups(st, reply);
      return AUTH_OK;
    case RADIUS_ACCESS_REJECT:
      if (first) {
        st->state = kPassword;
        return -1;
      }
      st->state = kDone;
      return AUTH_FAILED;
    case RADIUS_ACCESS_CHALLENGE:
      keep_state(st, reply);
      st->state = kChallenge;
      return -1;
    default:
      log_message("343 radius Warning: Invalid response code (%d) received from radius server %s",
                  reply.bytes[0], st->server_name);
      st->state = kDone;
      return AUTH_FAILED;
  }
}

int show_prompt(const radius_state* st, char* prompt, int size, int result) {
  switch (st->state) {
    case kUser:
      append(prompt, size, "Enter Username: ");
      return AUTH_MORE_VISIBLE;
    case kPassword:
      append(prompt, size, "Enter Password: ");
      return AUTH_MORE_HIDDEN;
    case kChallenge:
      append(prompt, size, st->reply_text[0] ? st->reply_text : "Enter Passcode: ");
      return AUTH_MORE_CHALLENGE;
    default:
      append(prompt, size, st->reply_text);
      return result;
  }
}

int radius_init(auth_mechanism_ops*) {
  auth_settings_read("radius", kSettings, &settings);
  if (settings.limit < 1 || settings.limit > 100) settings.limit = 3;
  if (settings.timeout < 1 || settings.timeout > 60) settings.timeout = 2;
  return 0;
}

int valid_port(int32_t port, int32_t otherwise) { return port >= 1 && port <= 65535 ? port : otherwise; }

// Reads where the server is: false (with the 343 warning) when it cannot be
// found.
bool find_server(radius_state* st, const char* server) {
  in_addr_t address;
  const hostent* h = strlen(server) < kServerNameSize ? gethostbyname(server) : nullptr;
  if (h && h->h_addrtype == AF_INET && h->h_length == 4 && h->h_addr_list[0]) {
    memcpy(&address, h->h_addr_list[0], sizeof address);
    auth_copy_text(st->server_name, sizeof st->server_name, h->h_name ? h->h_name : server);
  } else if (strlen(server) < kServerNameSize && inet_addr_parse(server, &address)) {
    auth_copy_text(st->server_name, sizeof st->server_name, server);
  } else {
    log_message("343 radius Warning: The radius server '%s' cannot be resolved as a hostname", server);
    return false;
  }
  char key[kServerNameSize + 32];
  const int32_t port = valid_port(config_get_int("radius.port", kDefaultPort), kDefaultPort);
  snprintf(key, sizeof key, "radius.port.%s", server);
  st->server.sin_family = AF_INET;
  st->server.sin_addr.s_addr = address;
  st->server.sin_port = htons(static_cast<uint16_t>(valid_port(config_get_int(key, port), port)));
  return true;
}

void read_challenge_settings(radius_state* st, const char* server) {
  char key[kServerNameSize + 32];
  snprintf(key, sizeof key, "radius.support_challenge.%s", server);
  st->challenge = config_get_bool(key, 0) != 0;
  snprintf(key, sizeof key, "radius.auto_send.%s", server);
  config_get_string(key, "", st->auto_send, sizeof st->auto_send);
  if (st->auto_send[0]) st->challenge = true;
}

void free_state(radius_state* st) {
  if (st->sock >= 0 && close(st->sock) != 0) {
    char err[128];
    log_message("401 Internal error: Error closing socket %d (%s) at %s line %d", st->sock,
                strerror_r(errno, err, sizeof err), __FILE_NAME__, __LINE__);
  }
  free(st->saved_state);
  auth_wipe_state(st);
}

int radius_start(const char* data, int flags, void*, auth_session* session) {
  auto* st = auth_new_state<radius_state>();
  if (!st) return AUTH_FAILED;
  st->sock = -1;
  st->first_step = true;

  const std::string server(data, strcspn(data, "/"));
  if (data[server.size()] == '/') {
    const char* secret = data + server.size() + 1;
    if (!keep(st->secret, secret, strcspn(secret, ","))) {
      log_message(
          "343 radius Warning: The shared secret for radius server '%s' is longer than %zu characters",
          server.c_str(), kFieldSize - 1);
      free_state(st);
      return AUTH_FAILED;
    }
  }
  if (!find_server(st, server.c_str())) {
    free_state(st);
    return AUTH_FAILED;
  }
  if (!(flags & AUTH_F_DUMMY)) read_challenge_settings(st, server.c_str());
  st->sock = authnet_connect(SOCK_DGRAM, &st->server, authnet_deadline_in(settings.timeout * 1000));
  if (st->sock < 0) {
    free_state(st);
    return AUTH_FAILED;
  }
  st->my_address = my_address();
  const timeval tv = clock_now_tv();
  st->counter =
      static_cast<uint8_t>((static_cast<uint64_t>(tv.tv_sec) * 64 + static_cast<uint64_t>(tv.tv_usec)) % 253);
  session->state = st;
  return 0;
}

void radius_destroy(auth_session* session) { free_state(auth_state<radius_state>(session)); }

int radius_interact(char* prompt, int size, const char* input, auth_session* session) {
  auto* st = auth_state<radius_state>(session);
  if (!*input && !st->first_step) return AUTH_FAILED;
  st->first_step = false;
  int result = AUTH_FAILED;
  if (*input) {
    result = take_input(st, input);
    if (result >= 0 && st->state != kDone) return result;
  }
  return show_prompt(st, prompt, size, result);
}

int radius_static_check(const char* user, const char* password, auth_session* session) {
  auto* st = auth_state<radius_state>(session);
  st->message[0] = '\0';
  if (!*user || !keep(st->user, user, strlen(user))) return AUTH_FAILED;
  radius_reply reply;
  if (exchange(st, password, false, &reply) != 0) return AUTH_FAILED;
  if (reply.bytes[0] == RADIUS_ACCESS_ACCEPT) {
    take_groups(st, reply);
    return AUTH_OK;
  }
  radius_reply_messages(reply.bytes, reply.length, st->message, sizeof st->message);
  return AUTH_FAILED;
}

int radius_user(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<radius_state>(session)->user);
}

int radius_groups(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<radius_state>(session)->groups);
}

int radius_message(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<radius_state>(session)->message);
}

int radius_scheme(char* buf, size_t size, auth_session* session) {
  const auto* st = auth_state<radius_state>(session);
  char address[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &st->server.sin_addr, address, sizeof address);
  return auth_type_name(buf, size, "radius", address, st->server_name);
}

}  // namespace

const auth_module auth_mech_radius = {
    .init = radius_init,
    .ops =
        {
            .destroy = radius_destroy,
            .start = radius_start,
            .interact = radius_interact,
            .static_check = radius_static_check,
            .user_name = radius_user,
            .groups = radius_groups,
            .message = radius_message,
            .scheme = radius_scheme,
        },
};
