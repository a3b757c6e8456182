// "Tacacs+" (also "Tacacsp"): a user checked by a TACACS+ server over TCP
// port 49.  The server leads an ASCII login with prompts of its own; the
// user's groups come from an authorization request.  The same client carries
// the S/Key dialogue to the firewall's local TACACS+ server.
//
// Start data: "server/key/port text".  The key (at most 63 characters;
// empty: packets go unencrypted) obfuscates every body; the port text (at
// most 63 characters) is sent as the packets' port field ("skey:<flags>"
// for S/Key).
//
// Every connect, send and receive is bounded in time; a reply is read only
// within the length its header gives (at most 520 bytes) and only after
// the header proved to belong to the session.  The key and the user's
// input are never logged.
#include "auth/mech/tacacs.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
#include "runtime/host/netdb_cache.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"

namespace {

constexpr size_t kFieldSize = TACACS_TEXT_MAX + 1;
constexpr size_t kServerNameSize = TACACS_SERVER_NAME_MAX + 1;
constexpr size_t kStaticPromptSize = 128;
constexpr int kDelegatedConnectSeconds = 5;
constexpr int kMinConnectSeconds = 3;

struct tacacs_settings {
  int32_t connect_timeout;
  int32_t timeout;
  int32_t static_check;
};

const auth_setting kSettings[] = {
    AUTH_INT_SETTING(tacacs_settings, connect_timeout, "connect_timeout", 10),
    AUTH_INT_SETTING(tacacs_settings, timeout, "timeout", 20),
    AUTH_BOOL_SETTING(tacacs_settings, static_check, "static", 1),
};

tacacs_settings settings;

struct tacacs_state {
  int sock;
  int flags;
  sockaddr_in server;
  uint32_t session_id;
  uint8_t seq;          // of the last packet sent or received
  uint8_t last_status;  // of the last authentication reply
  char user[kFieldSize];
  char key[kFieldSize];
  char port[kFieldSize];
  bool first;
  char message[2 * kStaticPromptSize];
  char server_name[kServerNameSize];
};

int ms_of(int32_t seconds) { return std::clamp(seconds, 0, INT_MAX / 1000) * 1000; }

bool keep(char (&field)[kFieldSize], const char* text, size_t length) {
  if (length >= kFieldSize) return false;
  memcpy(field, text, length);
  field[length] = '\0';
  return true;
}

// A session id nobody can foresee: MD5 over the time of day, the process,
// the shared log file's status and random words.
uint32_t new_session_id() {
  md5_context ctx;
  md5_init(&ctx);
  const timeval tv = clock_now_tv();
  const int64_t times[2] = {tv.tv_sec, tv.tv_usec};
  md5_update(&ctx, times, sizeof times);
  const int32_t pid = getpid();
  md5_update(&ctx, &pid, sizeof pid);
  char path[PATH_MAX];
  struct stat sb;
  if (logfile_path_copy(path, sizeof path) && stat(path, &sb) == 0) {
    const int64_t status[5] = {static_cast<int64_t>(sb.st_dev), static_cast<int64_t>(sb.st_ino), sb.st_size,
                               sb.st_mtime, sb.st_atime};
    md5_update(&ctx, status, sizeof status);
  }
  for (int i = 0; i < 4; ++i) {
    const uint32_t w = random_word(1023, 1);
    md5_update(&ctx, &w, sizeof w);
  }
  uint8_t digest[MD5_DIGEST_BYTES];
  md5_final(digest, &ctx);
  return static_cast<uint32_t>(digest[0]) << 24 | static_cast<uint32_t>(digest[1]) << 16 |
         static_cast<uint32_t>(digest[2]) << 8 | digest[3];
}

bool unencrypted(const tacacs_state* st) { return st->key[0] == '\0'; }

// The header of the session's next packet: a new session id when it is
// the first of an exchange.  false when the sequence numbers are used up.
bool next_header(tacacs_state* st, uint8_t type, tacacs_header* h) {
  if (st->seq >= 254) return false;
  if (st->seq == 0) st->session_id = new_session_id();
  *h = {TACACS_VERSION, type, ++st->seq, static_cast<uint8_t>(unencrypted(st) ? TACACS_UNENCRYPTED : 0),
        st->session_id, 0};
  return true;
}

bool connect_server(tacacs_state* st) {
  const int seconds = st->flags & AUTH_F_DELEGATED ? kDelegatedConnectSeconds
                                                   : std::max(settings.connect_timeout, kMinConnectSeconds);
  bool in_progress = false;
  st->sock = authnet_connect(SOCK_STREAM, &st->server, authnet_deadline_in(ms_of(seconds)), &in_progress);
  if (st->sock >= 0) return true;
  if (in_progress)
    log_message("343 tacacs+ Warning: Failed to connect to server %s -- server down??", st->server_name);
  else
    log_message("343 tacacs+ Warning: Unable to connect to server %s: %m", st->server_name);
  return false;
}

void close_socket(tacacs_state* st) {
  if (st->sock >= 0 && close(st->sock) != 0) {
    char err[128];
    log_message("401 Internal error: Error closing socket %d (%s) at %s line %d", st->sock,
                strerror_r(errno, err, sizeof err), __FILE_NAME__, __LINE__);
  }
  st->sock = -1;
}

void warn_timed_out(const tacacs_state* st) {
  log_message("343 tacacs+ Warning: timed out waiting for response from tacacs+ daemon at %s.",
              st->server_name);
}

// A reply's body, read back from the key's obfuscation.
struct reply_body {
  uint8_t bytes[TACACS_REPLY_BODY_MAX];
  size_t length;
};

// Reads the 12-byte header of a reply: 0, or -1 (a time-out logged).
int read_header(tacacs_state* st, uint8_t head[TACACS_HEADER_BYTES], authnet_deadline deadline) {
  if (authnet_recv_exact(st->sock, head, TACACS_HEADER_BYTES, deadline) == 0) return 0;
  if (errno == ETIMEDOUT) warn_timed_out(st);
  return -1;
}

// Reads the body the header announces, once the header proved to be the
// reply the session waits for: 0, or -1 (the sequence number is then
// taken; a time-out logged).
int read_body(tacacs_state* st, const uint8_t head[TACACS_HEADER_BYTES], uint8_t type,
              authnet_deadline deadline, reply_body* body) {
  const tacacs_header h = tacacs_header_get(head);
  if (!tacacs_reply_header_ok(h, type, static_cast<uint8_t>(st->seq + 1), st->session_id, unencrypted(st)))
    return -1;
  ++st->seq;
  if (authnet_recv_exact(st->sock, body->bytes, h.length, deadline) != 0) {
    if (errno == ETIMEDOUT) warn_timed_out(st);
    return -1;
  }
  body->length = h.length;
  tacacs_crypt(body->bytes, body->length, h, st->key);
  return 0;
}

// Sends an authentication packet and reads its reply: 0, or -1.
int authen_exchange(tacacs_state* st, tacacs_request* req, reply_body* body) {
  const authnet_deadline deadline = authnet_deadline_in(ms_of(settings.timeout));
  if (st->sock < 0 || authnet_send(st->sock, req->bytes, req->length, deadline) != 0) return -1;
  uint8_t head[TACACS_HEADER_BYTES];
  if (read_header(st, head, deadline) != 0) return -1;
  return read_body(st, head, TACACS_AUTHENTICATION, deadline, body);
}

int result_of(const tacacs_state* st, const tacacs_authen_reply& reply) {
  switch (reply.status) {
    case TACACS_AUTHEN_PASS:
      return AUTH_OK;
    case TACACS_AUTHEN_GETUSER:
      // Asked for the name once more: the server did not take the one given.
      if (st->user[0]) return AUTH_FAILED;
      [[fallthrough]];
    case TACACS_AUTHEN_GETDATA:
    case TACACS_AUTHEN_GETPASS:
      return reply.flags ? AUTH_MORE_HIDDEN : AUTH_MORE_VISIBLE;
    default:
      return AUTH_FAILED;
  }
}

int tacacs_interact(char* prompt, int size, const char* input, auth_session* session) {
  auto* st = auth_state<tacacs_state>(session);
  tacacs_header h;
  tacacs_request req;
  bool built;
  if (st->first) {
    st->first = false;
    st->seq = 0;
    // A name too long to keep is refused, never cut into another.
    if (!keep(st->user, input, strlen(input)) || !next_header(st, TACACS_AUTHENTICATION, &h))
      return AUTH_FAILED;
    built = tacacs_build_start(&req, h,
                               st->flags & AUTH_F_CHANGE_PASSWORD ? TACACS_CHANGE_PASSWORD : TACACS_LOGIN,
                               st->user, st->port, st->key);
  } else {
    if (st->last_status == TACACS_AUTHEN_GETUSER && !keep(st->user, input, strlen(input))) return AUTH_FAILED;
    if (!next_header(st, TACACS_AUTHENTICATION, &h)) return AUTH_FAILED;
    built = tacacs_build_continue(&req, h, input, st->key);
  }
  reply_body body;
  const int rc = built ? authen_exchange(st, &req, &body) : -1;
  explicit_bzero(&req, sizeof req);
  tacacs_authen_reply reply;
  if (rc != 0 || !tacacs_authen_reply_read(body.bytes, body.length, &reply)) {
    // What is left of a reply not taken would be read as the next one.
    close_socket(st);
    return AUTH_FAILED;
  }
  const int result = result_of(st, reply);
  st->last_status = reply.status;
  const size_t n = std::min(reply.message_length, static_cast<size_t>(size) - 1);
  memcpy(prompt, reply.message, n);
  prompt[n] = '\0';
  return result;
}

int tacacs_static_check(const char* user, const char* password, auth_session* session) {
  auto* st = auth_state<tacacs_state>(session);
  st->message[0] = '\0';
  char first[kStaticPromptSize] = "", second[kStaticPromptSize] = "";
  int r = tacacs_interact(first, sizeof first, user, session);
  if (r == AUTH_MORE_VISIBLE || r == AUTH_MORE_HIDDEN)
    r = tacacs_interact(second, sizeof second, password, session);
  if (r == AUTH_OK) return AUTH_OK;
  snprintf(st->message, sizeof st->message, "%s%s%s", first, second[0] ? "\n" : "", second);
  // A server that wants still more has not accepted the pair.
  return AUTH_FAILED;
}

// The authorization request and the header of its reply, on the session's
// connection and, when that fails, once more on a new one: 0 with the
// header, or -1.
int author_request(tacacs_state* st, const tacacs_request& req, uint8_t head[TACACS_HEADER_BYTES],
                   authnet_deadline* deadline) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt) {
      close_socket(st);
      if (!connect_server(st)) return -1;
    }
    *deadline = authnet_deadline_in(ms_of(settings.timeout));
    if (st->sock >= 0 && authnet_send(st->sock, req.bytes, req.length, *deadline) == 0 &&
        read_header(st, head, *deadline) == 0)
      return 0;
  }
  return -1;
}

int tacacs_groups(char* buf, size_t size, auth_session* session) {
  auto* st = auth_state<tacacs_state>(session);
  char service[kFieldSize], attribute[kFieldSize];
  config_get_string("tacacs.service", "firewall", service, sizeof service);
  config_get_string("tacacs.morvagroup_attr", "morvagroup", attribute, sizeof attribute);
  buf[0] = '\0';
  const std::string argument = std::string("service=") + service;
  st->seq = 0;
  tacacs_header h;
  tacacs_request req;
  if (!next_header(st, TACACS_AUTHORIZATION, &h) ||
      !tacacs_build_author(&req, h, st->user, st->port, argument.c_str(), st->key))
    return 1;
  uint8_t head[TACACS_HEADER_BYTES];
  authnet_deadline deadline;
  reply_body body;
  tacacs_author_reply reply;
  if (author_request(st, req, head, &deadline) != 0 ||
      read_body(st, head, TACACS_AUTHORIZATION, deadline, &body) != 0 ||
      !tacacs_author_reply_read(body.bytes, body.length, &reply)) {
    close_socket(st);
    return 1;
  }
  if (reply.status != TACACS_AUTHOR_PASS_ADD && reply.status != TACACS_AUTHOR_PASS_REPL) return 1;
  tacacs_author_groups(reply, attribute, buf, size);
  return buf[0] ? 0 : 1;
}

int tacacs_init(auth_mechanism_ops* ops) {
  auth_settings_read("auth.tacacs", kSettings, &settings);
  if (!settings.static_check) ops->static_check = nullptr;
  return 0;
}

void free_state(tacacs_state* st) {
  close_socket(st);
  auth_wipe_state(st);
}

// Where the server is: false when its name does not resolve.
bool find_server(tacacs_state* st, const std::string& server) {
  in_addr_t address;
  if (server.size() >= kServerNameSize || netdb_cache_byname(server.c_str(), &address, 1) != 1) return false;
  auth_copy_text(st->server_name, sizeof st->server_name, server.c_str());
  st->server.sin_family = AF_INET;
  st->server.sin_addr.s_addr = address;
  st->server.sin_port = htons(TACACS_PORT);
  return true;
}

int tacacs_start(const char* data, int flags, void*, auth_session* session) {
  auto* st = auth_new_state<tacacs_state>();
  if (!st) return AUTH_FAILED;
  st->sock = -1;
  st->flags = flags;
  st->first = true;

  const std::string server(data, strcspn(data, "/"));
  const char* key = data + server.size() + (data[server.size()] == '/');
  const size_t key_length = strcspn(key, "/");
  const char* port = key + key_length + (key[key_length] == '/');
  if (!keep(st->key, key, key_length) || !keep(st->port, port, strlen(port))) {
    // Never cut: a shortened key or port text would be another one.
    log_message(
        "343 tacacs+ Warning: The key or port text for tacacs+ server '%s' is longer than %zu characters",
        server.c_str(), TACACS_TEXT_MAX);
    free_state(st);
    return AUTH_FAILED;
  }
  if (!find_server(st, server) || !connect_server(st)) {
    free_state(st);
    return AUTH_FAILED;
  }
  session->state = st;
  return 0;
}

void tacacs_destroy(auth_session* session) { free_state(auth_state<tacacs_state>(session)); }

int tacacs_user(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<tacacs_state>(session)->user);
}

int tacacs_message(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<tacacs_state>(session)->message);
}

int tacacs_scheme(char* buf, size_t size, auth_session* session) {
  const auto* st = auth_state<tacacs_state>(session);
  char address[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &st->server.sin_addr, address, sizeof address);
  return auth_type_name(buf, size, "tacacsp", address, st->server_name);
}

}  // namespace

bool tacacs_server_text_ok(const char* text) {
  if (!text) return false;
  const char* slash = strchr(text, '/');
  if (!slash || slash == text || size_t(slash - text) > TACACS_SERVER_NAME_MAX) return false;
  const char* key = slash + 1;
  return !strchr(key, '/') && strlen(key) <= TACACS_TEXT_MAX;
}

int tacacs_server_text_set(tacacs_server_text* slot, const char* text) {
  const bool none = !text || !*text;
  if (!none && !tacacs_server_text_ok(text)) return -1;
  rmutex_guard g(slot->lock);
  explicit_bzero(slot->text, sizeof slot->text);
  if (!none) auth_copy_text(slot->text, sizeof slot->text, text);
  return 0;
}

bool tacacs_server_text_get(tacacs_server_text* slot, char (&out)[TACACS_SERVER_TEXT_MAX + 1]) {
  rmutex_guard g(slot->lock);
  auth_copy_text(out, sizeof out, slot->text);
  return out[0] != '\0';
}

const auth_module auth_mech_tacacs = {
    .init = tacacs_init,
    .ops =
        {
            .destroy = tacacs_destroy,
            .start = tacacs_start,
            .interact = tacacs_interact,
            .static_check = tacacs_static_check,
            .user_name = tacacs_user,
            .groups = tacacs_groups,
            .message = tacacs_message,
            .scheme = tacacs_scheme,
        },
};
