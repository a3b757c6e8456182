#include "auth/mech/securid/ace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth/mech/securid/ace_udp.h"
#include "auth/random.h"
#include "runtime/conf/atomic_file.h"
#include "runtime/log/clock.h"

namespace {

constexpr char kPasscodeMark[] = "SecurID PASSCODE";
constexpr char kSeparators[] = " \t\\/;:,";
constexpr uint8_t kMark[2] = {0x00, 0x10};
constexpr size_t kUserMax = 48;

ace_client& client = ace_client_state;

int level() { return aceproto_level(ace_config.version); }

// The secret's holder: wiped when it goes.
struct node_secret {
  uint8_t bytes[ACE_NODE_SECRET_SIZE];
  bool present;
  node_secret() : present(ace_read_node_secret(bytes) == 0) {}
  ~node_secret() { explicit_bzero(bytes, sizeof bytes); }
};

// A time of day that has just changed: the client's time stamps never
// repeat.  A clock that stands still (a test's) is given up on.
timeval fresh_stamp() {
  const timeval first = clock_now_tv();
  timeval t = first;
  for (int spins = 0; spins < 100000 && t.tv_sec == first.tv_sec && t.tv_usec == first.tv_usec; ++spins)
    t = clock_now_tv();
  return t;
}

void put_stamp(uint8_t* at, const timeval& t) {
  aceproto_put32(at, static_cast<uint32_t>(t.tv_sec));
  aceproto_put32(at + 4, static_cast<uint32_t>(t.tv_usec));
}

// A new request: the letter, the fixed bytes, a fresh nonce, the context
// byte; everything else zero.
void begin_request(uint8_t letter, uint8_t context) {
  uint8_t* r = client.request;
  memset(r, 0, ACE_DATAGRAM_SIZE);
  r[ace_at::letter] = letter;
  r[ace_at::protocol] = 2;
  memcpy(r + ace_at::mark, kMark, sizeof kMark);
  const uint32_t nonce = random_word(1023, 1);
  for (size_t i = 0; i < ace_at::nonce_size; ++i)
    r[ace_at::nonce + i] = static_cast<uint8_t>(nonce >> (8 * i));
  r[ace_at::context] = context;
}

// The user name in its field: at most 48 characters, each outside " " to
// "~" written as "0x%02x", never more than the field holds.
void put_user(const char* user) {
  char* field = reinterpret_cast<char*>(client.request + ace_at::user);
  size_t used = 0;
  for (size_t i = 0; user && user[i] && i < kUserMax; ++i) {
    const unsigned char ch = static_cast<unsigned char>(user[i]);
    char piece[8];
    const int n = ch >= ' ' && ch <= '~' ? snprintf(piece, sizeof piece, "%c", ch)
                                         : snprintf(piece, sizeof piece, "0x%02x", ch);
    if (used + static_cast<size_t>(n) > ace_at::user_size) break;
    memcpy(field + used, piece, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
  }
}

uint32_t answer_code() { return aceproto_get32(client.reply + ace_at::code); }

uint32_t no_answer() {
  aceproto_put32(client.reply + ace_at::code, ACE_NO_ANSWER);
  return ACE_NO_ANSWER;
}

// A clear exchange: the answer code, 1 when no reply came.
uint32_t ace_exchange(bool any_server) {
  client.any_server = any_server;
  return ace_udp_exchange(&client) ? answer_code() : no_answer();
}

// A sealed exchange: the request from seal_from on (check byte included) is
// enciphered under seal_key when there is one; the reply is opened under
// open_key.  The answer code, 1 when no reply came or it did not check.
uint32_t ace_exchange_sealed(bool any_server, const uint8_t* seal_key, size_t seal_key_size, size_t seal_from,
                             const uint8_t* open_key, size_t open_key_size) {
  uint8_t* r = client.request;
  if (seal_key) {
    r[ace_at::check] = aceproto_sum(r, seal_from, ace_at::check);
    aceproto_seal(ace_config.variant, seal_key, seal_key_size, ACE_SEAL_REQUEST, r, r + seal_from,
                  ACE_DATAGRAM_SIZE - seal_from);
  }
  client.any_server = any_server;
  if (!ace_udp_exchange(&client)) return no_answer();
  return ace_open_reply(open_key, open_key_size);
}

// The reply check of an accepting answer: the level-3 check code, or at
// level 2 the node secret echoed.  Level 1 has none.
bool reply_checks(const uint8_t* secret) {
  const uint8_t* reply = client.reply;
  switch (level()) {
    case 3: {
      if (!secret) return false;
      uint8_t code[ACE_CHECK_CODE_SIZE];
      aceproto_check_code(reply, secret, code);
      return memcmp(code, reply + ace_at::check_code, sizeof code) == 0;
    }
    case 2:
      return secret && memcmp(reply + ace_at::secret_echo, secret, ACE_NODE_SECRET_SIZE) == 0;
    default:
      return true;
  }
}

// The secret a reply brought to a client that had none, or null.
const uint8_t* sent_secret(const uint8_t* held) {
  if (held || !(client.reply[ace_at::flags] & ACE_REPLY_SECRET_SENT)) return nullptr;
  return client.reply + ace_at::secret;
}

void copy_shell(ace_context* ctx) {
  memcpy(ctx->shell, client.reply + ace_at::shell, ace_at::shell_size);
  ctx->shell[ace_at::shell_size] = '\0';
}

void report_attempts() {
  begin_request('h', 0);
  memcpy(client.request + ace_at::h_slots, client.attempt_slots, sizeof client.attempt_slots);
  ace_exchange(true);
  explicit_bzero(client.attempt_slots, sizeof client.attempt_slots);
  client.attempts = 0;
}

void record_attempt(const char* pin, const char* tokencode) {
  aceproto_attempt_slot(pin, tokencode, aceproto_get32(client.reply + ace_at::server_value),
                        client.attempt_slots[client.attempts]);
  if (++client.attempts == 3) report_attempts();
}

// Splits the lower-cased passcode: PIN (4 to 8 characters) before the first
// separator and tokencode (4 to 16) after it, or the whole text as the
// tokencode.  False when a part has the wrong length.
bool split_passcode(const char* text, char (&pin)[9], char (&tokencode)[17]) {
  const size_t length = strlen(text);
  const size_t sep = strcspn(text, kSeparators);
  size_t pin_length = 0;
  const char* token = text;
  if (sep < length) {
    pin_length = sep;
    token = text + sep + 1;
    if (pin_length < 4 || pin_length > 8) return false;
  }
  const size_t token_length = strlen(token);
  if (token_length < 4 || token_length > 16) return false;
  memcpy(pin, text, pin_length);
  pin[pin_length] = '\0';
  memcpy(tokencode, token, token_length + 1);
  return true;
}

// The key that seals the next-code and new-PIN requests, and the context
// byte that names it; null when there is none (level 3 needs the secret).
const uint8_t* followup_key(const node_secret& held, const ace_context* ctx, size_t* size, uint8_t* context) {
  *context = 0;
  if (held.present) {
    *size = ACE_NODE_SECRET_SIZE;
    return held.bytes;
  }
  if (level() == 3 || !ctx->have_request_key) return nullptr;
  *size = ACE_REQUEST_KEY_SIZE;
  *context = ACE_BA_REQUEST_KEY;
  return ctx->request_key;
}

// The next-code or new-PIN request from its letter: the user, and at level
// 3 a fresh time stamp.
void begin_followup(uint8_t letter, uint8_t context, const ace_context* ctx) {
  begin_request(letter, context);
  put_user(ctx->user);
  if (level() == 3) put_stamp(client.request + ace_at::stamp, fresh_stamp());
}

}  // namespace

int64_t ace_server_time(ace_context* ctx) {
  const int64_t now = clock_now();
  if (ctx->time_offset != 0) return now + ctx->time_offset + 100000;
  begin_request('g', 0);
  if (ace_exchange(true) != ACE_SERVER_TIME) return -1;
  const int64_t server = aceproto_get32(client.reply + ace_at::server_time);
  ctx->time_offset = static_cast<int32_t>(server - now - 100000);
  return server;
}

int ace_init(ace_context* ctx) {
  if (ace_udp_open(&client) != 0) return 1;
  return ace_server_time(ctx) < 0 ? 1 : 0;
}

uint32_t ace_report_error(uint32_t code) {
  begin_request('i', 0);
  aceproto_put32(client.request + ace_at::i_code, code);
  client.request[ace_at::i_random] = static_cast<uint8_t>(random_word(1023, 1));
  return ace_exchange(true);
}

int ace_check(char* text, const char* user, ace_context* ctx) {
  const timeval stamp = fresh_stamp();
  const size_t length = strlen(text);
  for (size_t i = 0; i < length; ++i)
    text[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
  const bool retry = length && text[length - 1] == 'r';
  if (retry) text[length - 1] = '\0';
  char pin[9] = "", tokencode[17] = "";
  const bool well_formed = split_passcode(text, pin, tokencode);
  // The caller's text never keeps the passcode, whatever follows.
  const size_t shown = length < sizeof kPasscodeMark - 1 ? length : sizeof kPasscodeMark - 1;
  memcpy(text, kPasscodeMark, shown);
  explicit_bzero(text + shown, length - shown);
  if (!well_formed) {
    ace_report_error(ACE_ERROR_FORMAT);
    return ACE_CHECK_REFUSED;
  }
  snprintf(ctx->passcode, sizeof ctx->passcode, "%s%s", pin, tokencode);
  if (user != ctx->user) snprintf(ctx->user, sizeof ctx->user, "%s", user ? user : "");

  int result = ACE_CHECK_REFUSED;
  const int64_t server_time = ace_server_time(ctx);
  if (server_time >= 0) {
    const uint32_t step = static_cast<uint32_t>(server_time / 60);
    aceproto_request_key(pin, tokencode, step, client.local.sin_addr.s_addr, ctx->request_key);
    ctx->have_request_key = true;

    const node_secret held;
    uint8_t context = held.present ? 0 : ACE_E_NO_SECRET;
    if (retry && level() < 3) context |= ACE_E_RETRY;
    begin_request(level() == 3 ? 0x60 : 'e', context);
    put_user(user);
    put_stamp(client.request + ace_at::e_stamp, stamp);
    aceproto_proof(ctx->request_key, client.request, client.request + ace_at::e_proof);
    const uint32_t code =
        ace_exchange_sealed(held.present, held.present ? held.bytes : nullptr, ACE_NODE_SECRET_SIZE,
                            ace_at::e_sealed, ctx->request_key, ACE_REQUEST_KEY_SIZE);
    result = ace_check_answer(code, held.present ? held.bytes : nullptr, pin, tokencode, ctx);
  }
  explicit_bzero(pin, sizeof pin);
  explicit_bzero(tokencode, sizeof tokencode);
  return result;
}

int ace_next_code(const char* tokencode, ace_context* ctx) {
  const node_secret held;
  size_t key_size = 0;
  uint8_t context = 0;
  const uint8_t* key = followup_key(held, ctx, &key_size, &context);
  if (!key || strlen(tokencode) > ace_at::tokencode_size) return 1;
  begin_followup(level() == 3 ? 'b' : 2, context, ctx);
  for (int i = 0; i < 3; ++i) aceproto_put32(client.request + ace_at::b_values + 4 * i, ctx->next_values[i]);
  memcpy(client.request + ace_at::b_tokencode, tokencode, strlen(tokencode));
  const uint32_t code = ace_exchange_sealed(false, key, key_size, ace_at::body, key, key_size);
  return ace_next_code_answer(code, held.present ? held.bytes : nullptr, ctx);
}

int ace_new_pin(const char* pin, int cancel, ace_context* ctx) {
  const node_secret held;
  size_t key_size = 0;
  uint8_t context = 0;
  const uint8_t* key = followup_key(held, ctx, &key_size, &context);
  // A PIN is never cut into another one.
  if (!key || strlen(pin) > ace_at::pin_size) return ACE_PIN_FAILED;
  begin_followup(level() == 3 ? 'a' : 5, context, ctx);
  memcpy(client.request + ace_at::a_pin, pin, strlen(pin));
  client.request[ace_at::a_cancel] = cancel ? 1 : 0;
  const uint32_t code = ace_exchange_sealed(false, key, key_size, ace_at::body, key, key_size);
  return ace_new_pin_answer(code, held.present ? held.bytes : nullptr);
}

uint32_t ace_open_reply(const uint8_t* key, size_t key_size) {
  aceproto_seal(ace_config.variant, key, key_size, ACE_SEAL_REPLY, client.request, client.reply,
                ACE_DATAGRAM_SIZE);
  if (client.reply[ace_at::check] != aceproto_sum(client.reply, 0, ace_at::check)) return no_answer();
  return answer_code();
}

int ace_check_answer(uint32_t code, const uint8_t* held, const char* pin, const char* tokencode,
                     ace_context* ctx) {
  const uint8_t* fresh = sent_secret(held);
  switch (code) {
    case ACE_ACCEPTED:
    case ACE_NEXT_CODE:
    case ACE_NEW_PIN:
      // The secret that came with the answer is kept only once the answer
      // has proved itself with it.
      if (!reply_checks(fresh ? fresh : held)) return ACE_CHECK_REFUSED;
      if (fresh) put_node_secret(fresh);
      if (code == ACE_ACCEPTED) {
        copy_shell(ctx);
        return ACE_CHECK_ACCEPTED;
      }
      if (code == ACE_NEXT_CODE) {
        for (int i = 0; i < 3; ++i)
          ctx->next_values[i] = aceproto_get32(client.reply + ace_at::next_values + 4 * i);
        return ACE_CHECK_NEXT_CODE;
      }
      memcpy(ctx->system_pin, client.reply + ace_at::system_pin, ace_at::system_pin_size);
      ctx->system_pin[ace_at::system_pin_size] = '\0';
      ctx->pin_min = client.reply[ace_at::pin_min];
      ctx->pin_max = client.reply[ace_at::pin_max];
      ctx->pin_user_may_choose = client.reply[ace_at::pin_user_may_choose];
      ctx->pin_letters = client.reply[ace_at::pin_letters];
      return ACE_CHECK_NEW_PIN;
    case ACE_ACCEPTED_BARE:
      if (fresh) put_node_secret(fresh);
      return ACE_CHECK_ACCEPTED;
    default:
      record_attempt(pin, tokencode);
      return ACE_CHECK_REFUSED;
  }
}

int ace_next_code_answer(uint32_t code, const uint8_t* held, ace_context* ctx) {
  if (code == ACE_ACCEPTED_BARE) return 0;
  if (code != ACE_ACCEPTED || (level() == 3 && !reply_checks(held))) return 1;
  copy_shell(ctx);
  return 0;
}

int ace_new_pin_answer(uint32_t code, const uint8_t* held) {
  if (code != ACE_PIN_ACCEPTED) return ACE_PIN_FAILED;
  return level() == 3 && !reply_checks(held) ? 1 : ACE_PIN_SET;
}

int ace_read_node_secret(uint8_t out[ACE_NODE_SECRET_SIZE]) {
  char path[4096];
  if (!ace_secret_path(path, sizeof path)) return 1;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  // One byte more than the file should hold, so that a longer file shows.
  uint8_t image[ACE_SECRET_FILE_SIZE + 1];
  size_t got = 0;
  while (got < sizeof image) {
    const ssize_t n = read(fd, image + got, sizeof image - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  int result = 1;
  if (got == ACE_SECRET_FILE_SIZE) {
    memcpy(out, image + ACE_SECRET_FILE_OFFSET, ACE_NODE_SECRET_SIZE);
    aceproto_scramble_secret(ace_config.variant, out);
    result = 0;
  }
  explicit_bzero(image, sizeof image);
  return result;
}

int put_node_secret(const uint8_t secret[ACE_NODE_SECRET_SIZE]) {
  char path[4096];
  if (!ace_secret_path(path, sizeof path)) return 1;
  uint8_t image[ACE_SECRET_FILE_SIZE];
  for (size_t i = 0; i < sizeof image; i += 4) {
    const uint32_t w = random_word(1023, 1);
    memcpy(image + i, &w, 4);
  }
  // The caller's secret stays as it is: the reply check still needs it.
  memcpy(image + ACE_SECRET_FILE_OFFSET, secret, ACE_NODE_SECRET_SIZE);
  aceproto_scramble_secret(ace_config.variant, image + ACE_SECRET_FILE_OFFSET);
  // Only a missing or unusable file is ever replaced.
  atomic_file_result r = atomic_file_create(path, image, sizeof image, 0400);
  if (r == atomic_file_result::exists && unlink(path) == 0)
    r = atomic_file_create(path, image, sizeof image, 0400);
  explicit_bzero(image, sizeof image);
  if (r == atomic_file_result::created) return 0;
  char text[4200];
  snprintf(text, sizeof text,
           r == atomic_file_result::open_failed ? "put_node_secret() cannot create service file %s"
                                                : "put_node_secret() cannot write to  service file %s",
           path);
  ace_warning(text);
  return 1;
}

int ace_pin_check(const char* pin, const ace_context* ctx) {
  const size_t length = strlen(pin);
  for (const char* p = pin; *p; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (ctx->pin_letters && !isalnum(ch)) {
      printf("\n\nPIN must contain only alphanumeric characters\n");
      return 0;
    }
    if (!ctx->pin_letters && !isdigit(ch)) {
      printf("\n\nPIN must contain only numeric characters\n");
      return 0;
    }
  }
  if (length < ctx->pin_min || length > ctx->pin_max) {
    printf("\n\nPIN must have between %d and %d %s\n", ctx->pin_min, ctx->pin_max,
           ctx->pin_letters ? "characters" : "digits");
    return 0;
  }
  return 1;
}
