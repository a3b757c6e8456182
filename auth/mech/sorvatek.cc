// "Sorvatek": a Sorvatek token server conducts the dialogue.  It sends the
// prompts (passcode, next tokencode, new PIN, ...) and decides; the
// mechanism carries the user's answers over the agent protocol
// (auth/mech/sorvatek/agent.h) and turns the server's records into result codes.
//
// Start data: comma-separated entries "host/key" or "host/key/agent", the
// first the primary server, the rest its backups, tried in order; each
// authentication opens its own connection to the first that completes the
// handshake.  The shared key (16 hex digits) is never logged.
//
// The protocol callbacks find their session record by the agent's session
// number on a process-wide list; the registry serialises the operations.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "auth/authnet.h"
#include "auth/mech/builtin.h"
#include "auth/mech/sorvatek/agent.h"
#include "runtime/conf/str_escape.h"
#include "runtime/host/hostname.h"
#include "runtime/host/netdb_cache.h"
#include "runtime/log/log.h"

namespace {

constexpr int kSessionLimit = 2;
constexpr int kWaitSeconds = 5;
constexpr size_t kHostMax = 255;
constexpr size_t kKeyDigits = 16;
constexpr size_t kUserSize = 64;    // 63 characters and the terminator
constexpr size_t kRecordSize = 70;  // kept from the accepting record
constexpr size_t kNameField = 10;
constexpr const char* kChangeHint = "[Use 'changepw' as a password to change your password]\r\n";

// The four text fields of the user record that may carry "g=" marks.
constexpr struct { size_t offset, length; } kGroupFields[] = {{10, 10}, {20, 10}, {30, 20}, {50, 20}};

struct sorvatek_state {
  sorvatek_state* next;
  uint16_t first_call;
  int result;   // -1 while pending
  int session;  // the agent's session number, -1 before one is open
  int flags;
  char* answer;  // the pending question's answer buffer, or null
  int answer_size;
  char* out;  // the caller's prompt buffer during an interaction
  int out_cap;
  int out_len;
  sorvatek_agent* agent;
  const char* message;  // never set: the mechanism has no message
  char user[kUserSize];
  uint8_t user_record[kRecordSize];
};

sorvatek_state* states;

sorvatek_state* find(int session) {
  if (session < 0) return nullptr;
  for (sorvatek_state* st = states; st; st = st->next)
    if (st->session == session) return st;
  return nullptr;
}

void free_state(sorvatek_state* st) {
  if (st->session >= 0) sorvatek_session_end(st->agent, st->session);
  sorvatek_agent_close(&st->agent);
  for (sorvatek_state** p = &states; *p; p = &(*p)->next)
    if (*p == st) {
      *p = st->next;
      break;
    }
  auth_wipe_state(st);
}

// Appends as much of the text as fits into the prompt output.
int append(sorvatek_state* st, const char* text, int length) {
  if (!st->out || length <= 0) return 0;
  const int n = std::min(length, st->out_cap - st->out_len);
  memcpy(st->out + st->out_len, text, static_cast<size_t>(n));
  st->out_len += n;
  return n;
}

int sorvatek_on_question(int session, char* answer, int size, int kind, int flag) {
  sorvatek_state* st = find(session);
  if (!st) return -1;
  if (kind == SORVATEK_QUESTION_USER && st->user[0]) {
    // The server asks for the name it was given: something is wrong.
    st->out_len = 0;
    return -1;
  }
  st->answer = answer;
  st->answer_size = size;
  st->result = flag > 0 ? AUTH_MORE_HIDDEN : flag < 0 ? AUTH_MORE_CHALLENGE : AUTH_MORE_VISIBLE;
  return 0;
}

int sorvatek_on_text(int session, const char* text, int length, int) {
  sorvatek_state* st = find(session);
  return st ? append(st, text, length) : -1;
}

int sorvatek_on_status(int session, int, int32_t server_id, const uint8_t* data, const char*, int) {
  sorvatek_state* st = find(session);
  if (!st) return -1;
  if (server_id == -1) {
    st->result = AUTH_FAILED;
    return 1;
  }
  memcpy(st->user_record, data, kRecordSize);
  size_t n = 0;
  while (n < kNameField && st->user_record[n] != ' ' && st->user_record[n] != '\0') ++n;
  char name[kNameField + 1] = {};
  memcpy(name, st->user_record, n);
  if (strncasecmp(name, st->user, kNameField) == 0) {
    st->result = AUTH_OK;
    return 1;
  }
  st->result = AUTH_FAILED;
  char started[kUserSize * 4 + 8], authenticated[kNameField * 4 + 8];
  log_message("301 Internal warning: Obrix Sorvatek: User started out as '%s', authenticated as '%s'",
              str_escape_cstr(started, st->user, sizeof started),
              str_escape(authenticated, st->user_record, sizeof authenticated, n));
  return 1;
}

const sorvatek_callbacks kCallbacks = {sorvatek_on_question, sorvatek_on_text, sorvatek_on_status, nullptr};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 16 hex digits, two to a byte.
bool read_key(std::string_view text, uint8_t key[8]) {
  if (text.size() != kKeyDigits) return false;
  for (size_t i = 0; i < 8; ++i) {
    const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

const char* escaped(char* buf, size_t size, std::string_view text) {
  return str_escape(buf, text.data(), size, text.size());
}

// Connects to the first server of the start data that completes the
// handshake: 0, or 1 after the warning that says why none did.
int connect_first(sorvatek_state* st, std::string_view data) {
  bool attempted = false;
  in_addr_t last_addr = 0;
  std::string_view last_host;
  size_t index = 0;
  for (size_t pos = 0; pos != std::string_view::npos; ++index) {
    const size_t comma = data.find(',', pos);
    const std::string_view entry = data.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    pos = comma == std::string_view::npos ? comma : comma + 1;
    const size_t slash = entry.find('/');
    last_host = entry.substr(0, slash);
    if (slash == std::string_view::npos || last_host.size() > kHostMax) continue;
    char host[kHostMax + 1];
    host[last_host.copy(host, kHostMax)] = '\0';
    in_addr_t addr;
    if (netdb_cache_byname(host, &addr, 1) != 1) continue;

    const std::string_view rest = entry.substr(slash + 1);
    const size_t agent_slash = rest.find('/');
    sorvatek_agent_config config{};
    uint8_t key[8];
    if (!read_key(rest.substr(0, agent_slash), key)) {
      char shown[(kHostMax + 1) * 4];
      log_message("343 sorvatek Warning: The shared key specified was not 16 hex digits: %s",
                  escaped(shown, sizeof shown, last_host));
      return AUTH_FAILED;
    }
    des_key_setup(key, &config.key);
    explicit_bzero(key, sizeof key);
    config.flags = index == 0 ? SORVATEK_F_PRIMARY : 0;
    config.session_limit = kSessionLimit;
    config.wait_seconds = kWaitSeconds;
    if (agent_slash != std::string_view::npos)
      rest.substr(agent_slash + 1, sizeof config.name - 1).copy(config.name, sizeof config.name - 1);
    else
      getmyhostname(config.name, sizeof config.name);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(SORVATEK_PORT);
    server.sin_addr.s_addr = addr;
    const int connected = sorvatek_agent_connect(&server, &config, &st->agent);
    explicit_bzero(&config.key, sizeof config.key);
    if (connected >= 0) return 0;
    attempted = true;
    last_addr = addr;
  }
  if (attempted) {
    char dotted[INET_ADDRSTRLEN];
    in_addr a{last_addr};
    log_message(
        "343 sorvatek Warning: Sorvatek server %s could not be contacted, any backup server also failed.",
        inet_ntop(AF_INET, &a, dotted, sizeof dotted));
  } else {
    char shown[(kHostMax + 1) * 4];
    log_message("343 sorvatek Warning: '%s' is not a valid hostname or address for a Sorvatek server.",
                escaped(shown, sizeof shown, last_host));
  }
  return AUTH_FAILED;
}

int sorvatek_start(const char* data, int flags, void*, auth_session* session) {
  auto* st = auth_new_state<sorvatek_state>();
  if (!st) return AUTH_FAILED;
  st->first_call = 1;
  st->result = -1;
  st->session = -1;
  st->flags = flags;
  st->next = states;
  states = st;
  // A refused start frees its record at once: nobody would end it.
  if (connect_first(st, data) != 0) {
    free_state(st);
    return AUTH_FAILED;
  }
  session->state = st;
  return 0;
}

void sorvatek_destroy(auth_session* session) {
  free_state(auth_state<sorvatek_state>(session));
  session->state = nullptr;
}

// Waits for the server and dispatches its records until one sets a result;
// the whole wait is bounded, however many records the server sends that
// set none.
void wait_for_result(sorvatek_state* st) {
  const authnet_deadline deadline = authnet_deadline_in(st->agent->wait_seconds * 1000);
  while (st->result < 0) {
    const int ms = authnet_remaining_ms(deadline);
    if (ms == 0 || sorvatek_wait_ms(st->agent, nullptr, ms) <= 0 || sorvatek_dispatch(st->agent) < 0)
      st->result = AUTH_FAILED;
  }
}

// One step of the dialogue.  Returns the result code with the prompt
// output written (not yet terminated).
int step(sorvatek_state* st, const char* input) {
  if (!st->first_call && st->session < 0) return AUTH_FAILED;
  bool has_input = *input != '\0';
  if (st->first_call) {
    // Only the first input is a name: after a failed start, a later input
    // (a passcode) must never open a session as one.
    st->first_call = 0;
    // A name too long to keep is refused, never cut into another name.
    if (strlen(input) >= kUserSize) return AUTH_FAILED;
    strcpy(st->user, input);
    const int session = sorvatek_session_start(st->agent, st->user[0] ? st->user : nullptr, &kCallbacks, 0);
    if (session < 0) return AUTH_FAILED;
    st->session = session;
    has_input = false;
    if (st->flags & AUTH_F_CHANGE_PASSWORD) append(st, kChangeHint, static_cast<int>(strlen(kChangeHint)));
  }
  if (has_input && !st->answer) {
    wait_for_result(st);
    st->result = -1;
    if (!st->answer) return AUTH_FAILED;
  }
  if (st->answer) {
    char* answer = st->answer;
    const int length = static_cast<int>(std::min(strlen(input), static_cast<size_t>(st->answer_size - 1)));
    memset(answer, 0, static_cast<size_t>(st->answer_size));
    memcpy(answer, input, static_cast<size_t>(length));
    st->answer = nullptr;
    if (sorvatek_answer(st->agent, answer, length) != 0) return AUTH_FAILED;
  }
  wait_for_result(st);
  return st->result;
}

int sorvatek_interact(char* prompt, int size, const char* input, auth_session* session) {
  auto* st = auth_state<sorvatek_state>(session);
  st->out = prompt;
  st->out_cap = size - 1;
  st->out_len = 0;
  st->result = -1;
  const int result = step(st, input);
  prompt[st->out_len] = '\0';
  st->out = nullptr;
  return result;
}

int sorvatek_static_check(const char* user, const char* password, auth_session* session) {
  char prompt[256];
  if (sorvatek_interact(prompt, sizeof prompt, user, session) == AUTH_FAILED) return AUTH_FAILED;
  return sorvatek_interact(prompt, sizeof prompt, password, session) == AUTH_OK ? AUTH_OK : AUTH_FAILED;
}

int sorvatek_user(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<sorvatek_state>(session)->user);
}

// The group after the first "g=" of each field, joined by ",": only
// letters, digits and "-" make a name, every scan stays inside its field,
// and a name goes in only whole.
int sorvatek_groups(char* buf, size_t size, auth_session* session) {
  const uint8_t* record = auth_state<sorvatek_state>(session)->user_record;
  size_t used = 0;
  for (const auto& field : kGroupFields) {
    const uint8_t* f = record + field.offset;
    size_t i = 0;
    while (i + 1 < field.length && !(f[i] == 'g' && f[i + 1] == '=')) ++i;
    if (i + 1 >= field.length) continue;
    const size_t start = i + 2;
    size_t end = start;
    while (end < field.length && (isalnum(f[end]) || f[end] == '-')) ++end;
    const size_t n = end - start;
    if (n == 0 || used + n + 1 >= size) continue;
    memcpy(buf + used, f + start, n);
    used += n;
    buf[used++] = ',';
  }
  if (used == 0) {
    if (size) buf[0] = '\0';
    return 1;
  }
  buf[used - 1] = '\0';
  return 0;
}

int sorvatek_message(char*, size_t, auth_session*) { return 1; }

}  // namespace

const auth_module auth_mech_sorvatek = {
    .init = nullptr,
    .ops =
        {
            .destroy = sorvatek_destroy,
            .start = sorvatek_start,
            .interact = sorvatek_interact,
            .static_check = sorvatek_static_check,
            .user_name = sorvatek_user,
            .groups = sorvatek_groups,
            .message = sorvatek_message,
        },
};
