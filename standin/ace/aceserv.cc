// aceserv: stand-in for an RSA ACE/Server, for the SecurID client's tests.
//
//   aceserv --listen ADDR [--listen ADDR ...] [--port N] --port-file PATH
//           [--version V] [--variant N] [--user NAME:PIN:TOKENCODE[:MODE[:NEXT]]]...
//           [--shell NAME:TEXT]... [--system-pin PIN] [--pin-rules MIN:MAX:CHOOSE:LETTERS]
//
// Each --listen address (up to four) is one server, all on one UDP port
// (--port, or a free one); the port file receives "PORT CONTROLPORT".  It
// speaks the protocol of auth/mech/securid/proto/aceproto.h at the level
// of the record's version V (default 7) with cipher variant N (default 0),
// and keeps a token model per user: the PIN and tokencode that it accepts
// (with or without a separator), and a mode:
//   normal  accepted (0) with the user's shell text
//   next    first asks for the next tokencode (2); "b" with NEXT accepts
//   newpin  asks for a new PIN (5) with the system PIN and the PIN rules;
//           "a" with a PIN that keeps the rules sets it (6) and the user
//           goes back to normal; a cancel answers 6 and changes nothing
//   bare    accepted without further data (17)
//   deny    refused (3), in a reply the client can read
// A wrong passcode is refused in a reply sealed under a key the client
// does not hold.  A node secret is issued per client address at its first
// accepted passcode; after that its passcode checks must come sealed.
//
// Control datagrams on 127.0.0.1:CONTROLPORT, answered "!ok ..." or "!err":
//   !ping
//   !count                 datagrams received per server: "s0=N s1=N s2=N s3=N"
//   !log                   one event a line: "<server> <letter> ...", the
//                          letters of every level named e, b, a, g, i, h
//   !secrets               how many clients hold a node secret
//   !forget                forgets every node secret
//   !reset                 counts, events, fault modes and users back to start
//   !mode silent N         ignore the next N requests (-1: all)
//   !mode mute I           server I never answers (-1: none)
//   !mode foreign 0|1      a decoy reply from another port before each reply
//   !mode dup 0|1          the previous reply again before each reply
//   !mode size N           a decoy of N bytes before each reply (0: off)
//   !mode late MS          server 1 answers MS milliseconds late, with the decoy
//   !mode corrupt 0|1      replies with a wrong check byte
//   !mode badcheck 0|1     accepting replies with a wrong level-3 check code
//                          (level 2: a wrong node secret echo)
//   !mode skew S           the server's clock S seconds ahead
// Decoys carry another answer than the real reply (another time, or a
// refusal), so a client that took one would show it.  Requests are always
// handled before control datagrams that arrived with them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "auth/mech/securid/proto/aceproto.h"
#include "runtime/net/localport.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr uint32_t kRefused = 3;
constexpr uint32_t kPinRefused = 4;
constexpr uint32_t kNextValues[3] = {11, 22, 33};

struct user_model {
  std::string pin, tokencode, mode = "normal", next, shell;
  bool next_pending = false;
  bool pin_pending = false;
};

struct client_model {
  bool has_secret = false;
  uint8_t secret[ACE_NODE_SECRET_SIZE] = {};
  bool has_pending_key = false;  // the key of the check that asked for more
  uint8_t pending_key[ACE_REQUEST_KEY_SIZE] = {};
};

struct late_reply {
  steady::time_point due;
  int server;
  sockaddr_in to;
  std::vector<uint8_t> bytes;
};

struct faults {
  long silent = 0;
  int mute = -1;
  bool foreign = false;
  bool dup = false;
  int size = 0;
  int late_ms = 0;
  bool corrupt = false;
  bool badcheck = false;
  long skew = 0;
};

struct server_state {
  int level = 3;
  uint32_t variant = 0;
  std::vector<int> socks;
  std::vector<sockaddr_in> addrs;
  int foreign_sock = -1;
  int control = -1;
  std::map<std::string, user_model> users, initial_users;
  std::map<in_addr_t, client_model> clients;
  std::map<std::pair<int, in_addr_t>, std::vector<uint8_t>> last_sent;
  std::string system_pin = "8642";
  uint8_t pin_min = 4, pin_max = 8, pin_choose = 1, pin_letters = 1;
  uint32_t counts[ACE_MAX_SERVERS] = {};
  std::vector<std::string> events;
  std::deque<late_reply> late;
  faults f;
};

server_state st;
volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

void event(int server, const char* format, ...) __attribute__((format(printf, 2, 3)));
void event(int server, const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  st.events.push_back(std::to_string(server) + " " + text);
  if (st.events.size() > 500) st.events.erase(st.events.begin());
}

std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

uint32_t server_time() { return static_cast<uint32_t>(time(nullptr) + st.f.skew); }

// The request letters of every level by one name: "e" for 0x60, "b" for 2,
// "a" for 5.
const char* letter_name(uint8_t letter) {
  static char other[8];
  switch (letter) {
    case 0x60:
    case 'e':
      return "e";
    case 2:
    case 'b':
      return "b";
    case 5:
    case 'a':
      return "a";
    default:
      snprintf(other, sizeof other, letter > ' ' && letter < 127 ? "%c" : "0x%02x", letter);
      return other;
  }
}

std::string field_text(const uint8_t* p, size_t size) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size));
}

// ---- replies ---------------------------------------------------------------

struct reply {
  uint8_t b[ACE_DATAGRAM_SIZE] = {};
};

// What a request gets: nothing, or a reply and the decoy that the fault
// modes send instead of it or before it.
struct outcome {
  bool send = false;
  reply real;
  reply decoy;
};

reply begin_reply(const uint8_t* request, uint32_t code) {
  reply r;
  r.b[ace_at::letter] = request[ace_at::letter];
  r.b[ace_at::protocol] = 2;
  r.b[ace_at::mark] = 0x00;
  r.b[ace_at::mark + 1] = 0x10;
  memcpy(r.b + ace_at::nonce, request + ace_at::nonce, ace_at::nonce_size);
  aceproto_put32(r.b + ace_at::code, code);
  return r;
}

// The level's reply check over an accepting reply.
void add_check(reply& r, const client_model& c) {
  if (!c.has_secret) return;
  if (st.level == 2) memcpy(r.b + ace_at::secret_echo, c.secret, ACE_NODE_SECRET_SIZE);
  if (st.level == 3) aceproto_check_code(r.b, c.secret, r.b + ace_at::check_code);
  if (st.f.badcheck) r.b[st.level == 2 ? ace_at::secret_echo : ace_at::check_code] ^= 0x01;
}

// The check byte, then the whole reply sealed (when a key is given).
void finish(reply& r, const uint8_t* request, const uint8_t* key, size_t key_size) {
  r.b[ace_at::check] = aceproto_sum(r.b, 0, ace_at::check);
  if (st.f.corrupt) r.b[ace_at::check] ^= 0x55;
  if (key) aceproto_seal(st.variant, key, key_size, ACE_SEAL_REPLY, request, r.b, ACE_DATAGRAM_SIZE);
}

void send_bytes(int sock, const sockaddr_in& to, const uint8_t* bytes, size_t size) {
  sendto(sock, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Sends the reply, after what the fault modes ask for: the previous reply
// again, or the decoy from another port or with another size.  A late
// server sends the decoy instead, after the delay.
void answer(int server, const sockaddr_in& to, const outcome& o) {
  if (!o.send) return;
  const int sock = st.socks[server];
  auto& last = st.last_sent[{server, to.sin_addr.s_addr}];
  if (st.f.dup && !last.empty()) {
    send_bytes(sock, to, last.data(), last.size());
    event(server, "sent-duplicate");
  }
  if (st.f.foreign) {
    send_bytes(st.foreign_sock, to, o.decoy.b, ACE_DATAGRAM_SIZE);
    event(server, "sent-foreign");
  }
  if (st.f.size) {
    uint8_t odd[ACE_DATAGRAM_SIZE + 1];
    memcpy(odd, o.decoy.b, ACE_DATAGRAM_SIZE);
    odd[ACE_DATAGRAM_SIZE] = 0;
    send_bytes(sock, to, odd, static_cast<size_t>(st.f.size));
    event(server, "sent-size %d", st.f.size);
  }
  if (server == 1 && st.f.late_ms > 0) {
    st.late.push_back({steady::now() + std::chrono::milliseconds(st.f.late_ms), server, to,
                       std::vector<uint8_t>(o.decoy.b, o.decoy.b + ACE_DATAGRAM_SIZE)});
    return;
  }
  last.assign(o.real.b, o.real.b + ACE_DATAGRAM_SIZE);
  send_bytes(sock, to, o.real.b, ACE_DATAGRAM_SIZE);
}

// ---- requests --------------------------------------------------------------

bool candidate_matches(const uint8_t* request, const std::string& pin, const std::string& tokencode,
                       uint32_t step, in_addr_t from, uint8_t (&key)[ACE_REQUEST_KEY_SIZE]) {
  aceproto_request_key(pin.c_str(), tokencode.c_str(), step, from, key);
  uint8_t proof[ACE_PROOF_SIZE];
  aceproto_proof(key, request, proof);
  return memcmp(proof, request + ace_at::e_proof, sizeof proof) == 0;
}

// Finds the PIN and tokencode the request's key was made of, at the steps
// around the server's own: true with the key.
bool passcode_matches(const uint8_t* request, const user_model& u, in_addr_t from,
                      uint8_t (&key)[ACE_REQUEST_KEY_SIZE]) {
  std::vector<std::pair<std::string, std::string>> pairs = {{u.pin, u.tokencode}, {"", u.pin + u.tokencode}};
  if (u.mode == "newpin") pairs.push_back({"", u.tokencode});
  const uint32_t step = server_time() / 60;
  for (uint32_t s = step - 1; s <= step + 1; ++s)
    for (const auto& [pin, tokencode] : pairs)
      if (candidate_matches(request, pin, tokencode, s, from, key)) return true;
  return false;
}

outcome handle_check(int server, const sockaddr_in& from, uint8_t* req) {
  outcome o;
  client_model& c = st.clients[from.sin_addr.s_addr];
  const bool sealed = !(req[ace_at::context] & ACE_E_NO_SECRET);
  if (sealed) {
    if (!c.has_secret) {
      event(server, "e refused: sealed without a node secret");
      return o;
    }
    aceproto_seal(st.variant, c.secret, ACE_NODE_SECRET_SIZE, ACE_SEAL_REQUEST, req, req + ace_at::e_sealed,
                  ACE_DATAGRAM_SIZE - ace_at::e_sealed);
    if (req[ace_at::check] != aceproto_sum(req, ace_at::e_sealed, ace_at::check)) {
      event(server, "e refused: bad check byte");
      return o;
    }
  }
  const std::string name = field_text(req + ace_at::user, ace_at::user_size);
  const bool retry = req[ace_at::context] & ACE_E_RETRY;
  const bool stamped = aceproto_get32(req + ace_at::e_stamp) != 0;
  auto it = st.users.find(name);
  uint8_t key[ACE_REQUEST_KEY_SIZE];
  o.send = true;
  if (it == st.users.end() || !passcode_matches(req, it->second, from.sin_addr.s_addr, key)) {
    // Sealed under a key the client does not hold: it cannot open the
    // refusal, as it could not with a real server.
    event(server, "e user=%s sealed=%d retry=%d stamped=%d result=wrong", name.c_str(), sealed, retry,
          stamped);
    o.real = begin_reply(req, kRefused);
    o.decoy = o.real;
    const uint8_t other[ACE_REQUEST_KEY_SIZE] = {1};
    finish(o.real, req, other, sizeof other);
    finish(o.decoy, req, other, sizeof other);
    return o;
  }
  user_model& u = it->second;
  // A client that lost the secret it was sent is refused until the server
  // forgets it.
  const uint32_t code = !sealed && c.has_secret ? kRefused
                        : u.mode == "next"      ? ACE_NEXT_CODE
                        : u.mode == "newpin"    ? ACE_NEW_PIN
                        : u.mode == "bare"      ? ACE_ACCEPTED_BARE
                        : u.mode == "deny"      ? kRefused
                                                : ACE_ACCEPTED;
  reply& r = o.real;
  r = begin_reply(req, code);
  o.decoy = begin_reply(req, kRefused);
  bool issued = false;
  if (code != kRefused && !c.has_secret) {
    for (auto& byte : c.secret) byte = static_cast<uint8_t>(random());
    c.has_secret = issued = true;
    r.b[ace_at::flags] |= ACE_REPLY_SECRET_SENT;
    memcpy(r.b + ace_at::secret, c.secret, ACE_NODE_SECRET_SIZE);
  }
  switch (code) {
    case ACE_ACCEPTED:
      strncpy(reinterpret_cast<char*>(r.b + ace_at::shell), u.shell.c_str(), ace_at::shell_size);
      break;
    case ACE_NEXT_CODE:
      for (int i = 0; i < 3; ++i) aceproto_put32(r.b + ace_at::next_values + 4 * i, kNextValues[i]);
      u.next_pending = true;
      break;
    case ACE_NEW_PIN:
      strncpy(reinterpret_cast<char*>(r.b + ace_at::system_pin), st.system_pin.c_str(),
              ace_at::system_pin_size);
      r.b[ace_at::pin_min] = st.pin_min;
      r.b[ace_at::pin_max] = st.pin_max;
      r.b[ace_at::pin_user_may_choose] = st.pin_choose;
      r.b[ace_at::pin_letters] = st.pin_letters;
      u.pin_pending = true;
      break;
    case kRefused:
      aceproto_put32(r.b + ace_at::server_value, static_cast<uint32_t>(random()));
      break;
  }
  if (code == ACE_NEXT_CODE || code == ACE_NEW_PIN) {
    c.has_pending_key = true;
    memcpy(c.pending_key, key, sizeof key);
  }
  if (code != kRefused && code != ACE_ACCEPTED_BARE) add_check(r, c);
  event(server, "e user=%s sealed=%d retry=%d stamped=%d result=%u issued=%d", name.c_str(), sealed, retry,
        stamped, code, issued);
  finish(r, req, key, sizeof key);
  finish(o.decoy, req, key, sizeof key);
  return o;
}

// Opens a next-code or new-PIN request: the key it was sealed under, or
// null when it cannot be opened.
const uint8_t* open_followup(client_model& c, uint8_t* req, size_t* key_size) {
  const uint8_t* key;
  if (req[ace_at::context] & ACE_BA_REQUEST_KEY) {
    if (!c.has_pending_key || st.level == 3) return nullptr;
    key = c.pending_key;
    *key_size = ACE_REQUEST_KEY_SIZE;
  } else {
    if (!c.has_secret) return nullptr;
    key = c.secret;
    *key_size = ACE_NODE_SECRET_SIZE;
  }
  aceproto_seal(st.variant, key, *key_size, ACE_SEAL_REQUEST, req, req + ace_at::body,
                ACE_DATAGRAM_SIZE - ace_at::body);
  return req[ace_at::check] == aceproto_sum(req, ace_at::body, ace_at::check) ? key : nullptr;
}

uint32_t next_code_answer(user_model& u, const uint8_t* req) {
  const std::string tokencode = field_text(req + ace_at::b_tokencode, ace_at::tokencode_size);
  bool values = true;
  for (int i = 0; i < 3; ++i) values &= aceproto_get32(req + ace_at::b_values + 4 * i) == kNextValues[i];
  if (!u.next_pending || !values || tokencode != u.next) return kRefused;
  u.next_pending = false;
  return ACE_ACCEPTED;
}

uint32_t new_pin_answer(user_model& u, const uint8_t* req, std::string* what) {
  const std::string pin = field_text(req + ace_at::a_pin, ace_at::pin_size);
  const bool cancel = req[ace_at::a_cancel] != 0;
  bool keeps_rules = pin.size() >= st.pin_min && pin.size() <= st.pin_max;
  for (char ch : pin)
    keeps_rules &= st.pin_letters ? isalnum(static_cast<unsigned char>(ch)) != 0
                                  : isdigit(static_cast<unsigned char>(ch)) != 0;
  *what = cancel ? " cancel=1" : " pin=" + pin;
  if (!u.pin_pending || (!cancel && !keeps_rules)) return kPinRefused;
  u.pin_pending = false;
  if (!cancel) {
    u.pin = pin;
    u.mode = "normal";
  }
  return ACE_PIN_ACCEPTED;
}

outcome handle_followup(int server, const sockaddr_in& from, uint8_t* req, bool next) {
  outcome o;
  client_model& c = st.clients[from.sin_addr.s_addr];
  size_t key_size = 0;
  const uint8_t* key = open_followup(c, req, &key_size);
  if (!key) {
    event(server, "%s refused: cannot open", next ? "b" : "a");
    return o;
  }
  const std::string name = field_text(req + ace_at::user, ace_at::user_size);
  const bool stamped = aceproto_get32(req + ace_at::stamp) != 0;
  auto it = st.users.find(name);
  std::string what;
  const uint32_t code = it == st.users.end() ? kRefused
                        : next               ? next_code_answer(it->second, req)
                                             : new_pin_answer(it->second, req, &what);
  event(server, "%s user=%s stamped=%d%s result=%u", next ? "b" : "a", name.c_str(), stamped, what.c_str(),
        code);
  o.send = true;
  o.real = begin_reply(req, code);
  if (code == ACE_ACCEPTED)
    strncpy(reinterpret_cast<char*>(o.real.b + ace_at::shell), it->second.shell.c_str(), ace_at::shell_size);
  if (code == ACE_ACCEPTED || code == ACE_PIN_ACCEPTED) add_check(o.real, c);
  o.decoy = begin_reply(req, kRefused);
  finish(o.real, req, key, key_size);
  finish(o.decoy, req, key, key_size);
  return o;
}

outcome handle_clear(int server, const uint8_t* req) {
  outcome o;
  o.send = true;
  switch (req[ace_at::letter]) {
    case 'g':
      event(server, "g");
      o.real = begin_reply(req, ACE_SERVER_TIME);
      aceproto_put32(o.real.b + ace_at::server_time, server_time());
      o.decoy = begin_reply(req, ACE_SERVER_TIME);
      aceproto_put32(o.decoy.b + ace_at::server_time, server_time() + 1000000);
      break;
    case 'i':
      event(server, "i code=%u", aceproto_get32(req + ace_at::i_code));
      o.real = begin_reply(req, ACE_REPORTED);
      o.decoy = begin_reply(req, kRefused);
      break;
    default:
      event(server, "h slots=%s", hex(req + ace_at::h_slots, 3 * ACE_ATTEMPT_SLOT_SIZE).c_str());
      o.real = begin_reply(req, ACE_REPORTED);
      o.decoy = begin_reply(req, kRefused);
      break;
  }
  finish(o.real, req, nullptr, 0);
  finish(o.decoy, req, nullptr, 0);
  return o;
}

// Replicated servers answer one request alike: a request seen before (the
// copy a client sends to the second server) gets the reply it got then,
// and changes nothing again.
struct cached {
  std::string request;
  outcome o;
};
std::deque<cached> cache;

outcome handle(int server, const sockaddr_in& from, uint8_t* req) {
  const std::string raw(reinterpret_cast<const char*>(req), ACE_DATAGRAM_SIZE);
  for (const cached& c : cache)
    if (c.request == raw) {
      event(server, "%s again", letter_name(req[ace_at::letter]));
      return c.o;
    }
  const uint8_t letter = req[ace_at::letter];
  const bool level3 = st.level == 3;
  outcome o;
  if (letter == (level3 ? 0x60 : 'e'))
    o = handle_check(server, from, req);
  else if (letter == (level3 ? 'b' : 2))
    o = handle_followup(server, from, req, true);
  else if (letter == (level3 ? 'a' : 5))
    o = handle_followup(server, from, req, false);
  else if (letter == 'g' || letter == 'i' || letter == 'h')
    o = handle_clear(server, req);
  else
    event(server, "unknown letter 0x%02x", letter);
  cache.push_back({raw, o});
  if (cache.size() > 16) cache.pop_front();
  return o;
}

void handle_request(int server, const sockaddr_in& from, uint8_t* req, ssize_t n) {
  ++st.counts[server];
  if (st.f.silent != 0) {
    if (st.f.silent > 0) --st.f.silent;
    event(server, "silent");
    return;
  }
  if (n != static_cast<ssize_t>(ACE_DATAGRAM_SIZE) || req[ace_at::protocol] != 2 ||
      req[ace_at::mark] != 0x00 || req[ace_at::mark + 1] != 0x10) {
    event(server, "malformed size=%zd", n);
    return;
  }
  if (server == st.f.mute) {
    event(server, "muted");
    return;
  }
  answer(server, from, handle(server, from, req));
}

// ---- control ---------------------------------------------------------------

std::string control(const std::string& text) {
  char word[32] = "", key[32] = "";
  long value = 0;
  const int n = sscanf(text.c_str(), "!%31s %31s %ld", word, key, &value);
  const std::string w = word;
  if (w == "ping") return "!ok";
  if (w == "count") {
    char out[128];
    snprintf(out, sizeof out, "!ok s0=%u s1=%u s2=%u s3=%u", st.counts[0], st.counts[1], st.counts[2],
             st.counts[3]);
    return out;
  }
  if (w == "log") {
    std::string out = "!ok";
    for (const std::string& e : st.events) out += "\n" + e;
    return out;
  }
  if (w == "secrets") {
    int held = 0;
    for (const auto& [addr, c] : st.clients) held += c.has_secret;
    return "!ok " + std::to_string(held);
  }
  if (w == "forget") {
    st.clients.clear();
    return "!ok";
  }
  if (w == "reset") {
    st.f = faults{};
    memset(st.counts, 0, sizeof st.counts);
    st.events.clear();
    st.late.clear();
    st.last_sent.clear();
    // The replies kept for copies stay: a copy that comes after the reset
    // still gets the answer its first came with.
    st.users = st.initial_users;
    return "!ok";
  }
  if (w == "mode" && n == 3) {
    const std::string k = key;
    if (k == "silent")
      st.f.silent = value;
    else if (k == "mute")
      st.f.mute = static_cast<int>(value);
    else if (k == "foreign")
      st.f.foreign = value != 0;
    else if (k == "dup")
      st.f.dup = value != 0;
    else if (k == "size")
      st.f.size = value == 123 || value == 125 ? static_cast<int>(value) : 0;
    else if (k == "late")
      st.f.late_ms = static_cast<int>(value);
    else if (k == "corrupt")
      st.f.corrupt = value != 0;
    else if (k == "badcheck")
      st.f.badcheck = value != 0;
    else if (k == "skew")
      st.f.skew = value;
    else
      return "!err unknown mode";
    return "!ok";
  }
  return "!err unknown";
}

// ---- start-up ----------------------------------------------------------------

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: aceserv --listen ADDR [--listen ADDR...] [--port N] --port-file PATH [--version V] "
          "[--variant N] [--user NAME:PIN:TOKENCODE[:MODE[:NEXT]]]... [--shell NAME:TEXT]... "
          "[--system-pin PIN] [--pin-rules MIN:MAX:CHOOSE:LETTERS]\n");
  exit(2);
}

std::vector<std::string> split(const std::string& text, char sep, size_t max_parts) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    const size_t at = text.find(sep, start);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

int bind_udp(in_addr_t addr, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Binds every server address to one port: the given one, or the first
// address's free port when the others have it free too.
bool bind_servers(int port) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    for (int fd : st.socks) close(fd);
    st.socks.clear();
    uint16_t p = static_cast<uint16_t>(port);
    bool ok = true;
    for (const sockaddr_in& a : st.addrs) {
      const int fd = bind_udp(a.sin_addr.s_addr, p);
      if (fd < 0) {
        ok = false;
        break;
      }
      if (p == 0) p = localport_of(fd);
      st.socks.push_back(fd);
    }
    if (ok) return true;
    if (port != 0) return false;
  }
  return false;
}

void read_socket(int server) {
  for (;;) {
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(st.socks[server], buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    handle_request(server, from, buf, n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  const char* port_file = nullptr;
  uint32_t version = 7;
  std::vector<std::string> shells;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const std::string v = argv[++i];
    if (a == "--listen") {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      if (inet_pton(AF_INET, v.c_str(), &s.sin_addr) != 1 || st.addrs.size() == ACE_MAX_SERVERS) usage();
      st.addrs.push_back(s);
    } else if (a == "--port") {
      port = atoi(v.c_str());
    } else if (a == "--port-file") {
      port_file = argv[i];
    } else if (a == "--version") {
      version = static_cast<uint32_t>(atoi(v.c_str()));
    } else if (a == "--variant") {
      st.variant = static_cast<uint32_t>(atoi(v.c_str()));
    } else if (a == "--user") {
      const auto p = split(v, ':', 5);
      if (p.size() < 3) usage();
      user_model& u = st.users[p[0]];
      u.pin = p[1];
      u.tokencode = p[2];
      if (p.size() > 3) u.mode = p[3];
      if (p.size() > 4) u.next = p[4];
    } else if (a == "--shell") {
      shells.push_back(v);
    } else if (a == "--system-pin") {
      st.system_pin = v;
    } else if (a == "--pin-rules") {
      int lo, hi, choose, letters;
      if (sscanf(v.c_str(), "%d:%d:%d:%d", &lo, &hi, &choose, &letters) != 4) usage();
      st.pin_min = static_cast<uint8_t>(lo);
      st.pin_max = static_cast<uint8_t>(hi);
      st.pin_choose = static_cast<uint8_t>(choose);
      st.pin_letters = static_cast<uint8_t>(letters);
    } else {
      usage();
    }
  }
  for (const std::string& s : shells) {
    const auto p = split(s, ':', 2);
    if (p.size() != 2) usage();
    st.users[p[0]].shell = p[1];
  }
  st.initial_users = st.users;
  st.level = aceproto_level(version);
  if (st.addrs.empty() || !port_file || !aceproto_variant_known(st.variant)) usage();
  if (!bind_servers(port)) {
    fprintf(stderr, "aceserv: cannot bind the server addresses: %s\n", strerror(errno));
    return 1;
  }
  st.foreign_sock = bind_udp(st.addrs[0].sin_addr.s_addr, 0);
  st.control = bind_udp(htonl(INADDR_LOOPBACK), 0);
  if (st.foreign_sock < 0 || st.control < 0) {
    fprintf(stderr, "aceserv: cannot bind: %s\n", strerror(errno));
    return 1;
  }
  const std::string tmp = std::string(port_file) + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f || fprintf(f, "%u %u\n", localport_of(st.socks[0]), localport_of(st.control)) < 0 ||
      fclose(f) != 0 || rename(tmp.c_str(), port_file) != 0) {
    fprintf(stderr, "aceserv: cannot write %s\n", port_file);
    return 1;
  }
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  srandom(static_cast<unsigned>(getpid()));

  while (!stop_requested) {
    const auto now = steady::now();
    while (!st.late.empty() && st.late.front().due <= now) {
      const late_reply& l = st.late.front();
      send_bytes(st.socks[l.server], l.to, l.bytes.data(), l.bytes.size());
      event(l.server, "sent-late");
      st.late.pop_front();
    }
    int wait_ms = 1000;
    if (!st.late.empty())
      wait_ms =
          static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(st.late.front().due - now).count()) +
          1;
    std::vector<pollfd> fds;
    for (int fd : st.socks) fds.push_back({fd, POLLIN, 0});
    fds.push_back({st.control, POLLIN, 0});
    if (poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
    // Every request that waits is handled before a control datagram.
    for (size_t s = 0; s < st.socks.size(); ++s) read_socket(static_cast<int>(s));
    if (fds.back().revents & POLLIN) {
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          recvfrom(st.control, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      for (size_t s = 0; s < st.socks.size(); ++s) read_socket(static_cast<int>(s));
      const std::string out = control(std::string(buf, static_cast<size_t>(n)));
      sendto(st.control, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  return 0;
}
