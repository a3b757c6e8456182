#include "nuvra/nuvrad/request.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "auth/auth.h"
#include "nuvra/nuvrad/session.h"
#include "nuvra/nuvrad/talk.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/log/refusal.h"
#include "runtime/net/localpeer.h"

namespace {

constexpr char kSeparators[] = " \r\n\t";
constexpr size_t kPromptSize = 512;
// The group text must leave a reply within what the client accepts.
constexpr size_t kGroupsSize = NUVRAD_TEXT_MAX + 1;
constexpr size_t kUserSize = 64;

// The word starting at or after pos; pos moves past it.  Empty at the end.
std::string_view next_word(std::string_view text, size_t& pos) {
  const size_t start = text.find_first_not_of(kSeparators, pos);
  if (start == std::string_view::npos) {
    pos = text.size();
    return {};
  }
  size_t end = text.find_first_of(kSeparators, start);
  if (end == std::string_view::npos) end = text.size();
  pos = end;
  return text.substr(start, end - start);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 8 hexadecimal digits, the whole text.
bool read_hex(std::string_view text, uint32_t* out) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (const char c : text) {
    const int d = hex_value(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// The leading hexadecimal digits, 0 when there are none; only the low 32
// bits of a longer number count.
uint32_t leading_hex(std::string_view text) {
  uint32_t v = 0;
  for (const char c : text) {
    const int d = hex_value(c);
    if (d < 0) break;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

bool read_id_word(std::string_view word, nuvrad_request* out) {
  const size_t a = word.find('-');
  if (a == std::string_view::npos) return false;
  const size_t b = word.find('-', a + 1);
  if (b == std::string_view::npos) return false;
  return read_hex(word.substr(0, a), &out->id[0]) && read_hex(word.substr(a + 1, b - a - 1), &out->id[1]) &&
         read_hex(word.substr(b + 1), &out->tag);
}

char status_letter(int result) {
  switch (result) {
    case AUTH_OK:
      return 'S';
    case AUTH_FAILED:
      return 'F';
    case AUTH_MORE_VISIBLE:
      return 'E';
    case AUTH_MORE_HIDDEN:
      return 'N';
    case AUTH_MORE_CHALLENGE:
      return 'P';
    default:
      return 'A';
  }
}

// "<id> <tag> <letter>", then a blank and the text when there is one (or
// always, for a step reply, whose prompt may be empty).
std::string reply_head(const oob_session* s, uint32_t tag, char letter) {
  char head[48];
  const int n = snprintf(head, sizeof head, "%x-%x %x %c", s->id[0], s->id[1], tag, letter);
  return std::string(head, static_cast<size_t>(n));
}

void reply_with_text(const nuvrad_reply_target& target, oob_session* s, uint32_t tag, char letter,
                     const std::string& text) {
  std::string reply = reply_head(s, tag, letter);
  if (!text.empty()) reply.append(" ").append(text);
  send_and_cache_reply(target, s, reply);
}

void close_with(const nuvrad_reply_target& target, oob_session* s, std::string_view reply) {
  session_close(s);
  send_reply(target, reply);
}

// The web client's address named by an "N": an IPv4 address in its
// IPv6-mapped form, or an IPv6 address.  False for anything else.
bool read_client(std::string_view word, in6_addr* out) {
  char text[INET6_ADDRSTRLEN];
  if (word.empty() || word.size() >= sizeof text) return false;
  memcpy(text, word.data(), word.size());
  text[word.size()] = '\0';
  in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    *out = in6_addr{};
    out->s6_addr[10] = out->s6_addr[11] = 0xff;
    memcpy(&out->s6_addr[12], &v4, sizeof v4);
    return true;
  }
  return inet_pton(AF_INET6, text, out) == 1;
}

// An address as a notice names it: dotted for an IPv4 one.
std::string client_text(const in6_addr& client) {
  char text[INET6_ADDRSTRLEN] = "??";
  if (IN6_IS_ADDR_V4MAPPED(&client))
    inet_ntop(AF_INET, &client.s6_addr[12], text, sizeof text);
  else
    inet_ntop(AF_INET6, &client, text, sizeof text);
  return text;
}

// The oldest dialogue of the address ended to make room, with a notice at
// most once a minute for that address.
void end_oldest_of(const in6_addr& client, oob_session* oldest, int held) {
  session_close(oldest);
  const std::string address = client_text(client);
  char sender[64];
  snprintf(sender, sizeof sender, "address %s", address.c_str());
  refusal_log(sender, "238 nuvrad Notice: Address %s holds %d login dialogues: its oldest one was ended",
              address.c_str(), held);
}

// One client address cannot take the whole table: when it holds its share
// of live dialogues already, its oldest one ends to make room.
void make_room_for(const in6_addr& client) {
  oob_session* oldest = nullptr;
  const int held = session_client_dialogues(client, &oldest);
  if (held < SESSION_PER_CLIENT || !oldest) return;
  end_oldest_of(client, oldest, held);
}

// Nor can many addresses together: when every dialogue the table allows is
// live, the address holding the most gives up its oldest to a newcomer
// that names its address (nothing ends when no live dialogue names one).
void make_room_in_full_table() {
  in6_addr busiest{};
  oob_session* oldest = nullptr;
  const int held = session_busiest_client(&busiest, &oldest);
  if (held == 0 || !oldest) return;
  end_oldest_of(busiest, oldest, held);
}

void start_dialogue(const nuvrad_reply_target& target, oob_session* s, std::string_view list,
                    std::string_view client_word, uint32_t tag) {
  // A new dialogue on a session with a live one ends that one first, so
  // its context is neither leaked nor counted twice; whatever the session
  // proved before no longer stands.
  session_end_context(s);
  s->result_text.clear();
  s->user.clear();
  in6_addr client;
  const bool named = read_client(client_word, &client);
  if (named) make_room_for(client);
  // An "N" that names no address cannot be weighed against the others: a
  // full table refuses it.
  if (named && !session_may_start()) make_room_in_full_table();
  if (!session_may_start()) {
    log_message("301 Internal warning: Too many auth sessions to start a new one");
    close_with(target, s, "fatal F Insufficient resources to start new session");
    return;
  }
  const std::string methods(list);
  if (auth_start_sequence(methods.c_str(), 0, nullptr, &s->context) != 0) {
    s->context = nullptr;
    close_with(target, s, "fatal F Failed to start authentication session");
    return;
  }
  session_count_started(s, named ? &client : nullptr);
  char none[1] = "";
  run_interaction(target, s, none, tag);
}

void act_on(const nuvrad_reply_target& target, oob_session* s, const nuvrad_request& req) {
  session_rotate_id(s);
  switch (req.command[0]) {
    case 'C':
      close_with(target, s, "done S Session closed");
      return;
    case 'G':
      reply_with_text(target, s, req.tag, 'S', s->result_text);
      return;
    case 'U':
      if (s->user.empty())
        reply_with_text(target, s, req.tag, 'F', "");
      else
        reply_with_text(target, s, req.tag, 'S', s->user);
      return;
    case 'I': {
      char input[NUVRAD_REQUEST_MAX + 1];
      const size_t n = req.input.size() < sizeof input ? req.input.size() : sizeof input - 1;
      // An "I" that ends the datagram leaves an empty view without a data
      // pointer, which copy() takes and memcpy() does not.
      req.input.copy(input, n);
      input[n] = '\0';
      run_interaction(target, s, input, req.tag);
      explicit_bzero(input, sizeof input);
      return;
    }
    case 'N':
      if (req.list.empty()) return;
      start_dialogue(target, s, req.list, req.client, req.tag);
      return;
    default: {
      const std::string command(req.command);
      log_message("301 Internal warning: Unrecognized nuvrad request received: %s", command.c_str());
      close_with(target, s, "fatal A Unrecognised command received");
    }
  }
}

// Every local user can send to 127.0.0.1: only the daemon's own side,
// the web front end among it, may run dialogues (a password guess is a
// dialogue step).
bool sender_served(int fd, const sockaddr_in& from) {
  uid_t uid = 0;
  const int verdict = localpeer_datagram_ok(fd, from, LOCALPEER_WEB, &uid);
  if (verdict == 1) return true;
  char sender[48];
  localpeer_sender_text(sender, sizeof sender, verdict, uid);
  char host[INET_ADDRSTRLEN] = "??";
  inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
  const unsigned port = ntohs(from.sin_port);
  if (verdict == 0)
    refusal_log(sender, "512 Unauthorized nuvrad request from user %u (%s port %u)",
                static_cast<unsigned>(uid), host, port);
  else
    refusal_log(sender, "512 Unauthorized nuvrad request from %s port %u (no owner found)", host, port);
  return false;
}

}  // namespace

int nuvrad_parse_request(std::string_view text, nuvrad_request* out) {
  *out = nuvrad_request{};
  size_t pos = 0;
  const std::string_view first = next_word(text, pos);
  if (first.empty()) return -1;
  if (first.substr(0, 3) == "new") {
    out->is_new = true;
    if (first.size() > 4 && first[3] == '-') out->tag = leading_hex(first.substr(4));
  } else if (!read_id_word(first, out)) {
    return -1;
  }
  out->command = next_word(text, pos);
  if (out->command.empty()) return 0;
  // The input starts after the one separator that ended the command.
  if (pos < text.size()) out->input = text.substr(pos + 1);
  out->list = next_word(text, pos);
  out->client = next_word(text, pos);
  return 0;
}

void handle_request(int fd) {
  char buf[NUVRAD_REQUEST_MAX + 1];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = recvfrom(fd, buf, NUVRAD_REQUEST_MAX, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n <= 0) return;
  if (static_cast<size_t>(n) > NUVRAD_REQUEST_MAX || from.sin_family != AF_INET || !sender_served(fd, from)) {
    explicit_bzero(buf, sizeof buf);
    return;
  }
  handle_datagram(fd, buf, static_cast<size_t>(n), from);
}

void handle_datagram(int fd, char* data, size_t len, const sockaddr_in& from) {
  const nuvrad_reply_target target{fd, from};
  // The text ends at the first NUL, as the words of a C string would.
  const std::string_view text(data, strnlen(data, len));
  nuvrad_request req;
  if (nuvrad_parse_request(text, &req) == 0) {
    oob_session* s = nullptr;
    if (req.is_new) {
      s = session_new();
      if (!s) {
        send_reply(target, "fatal A Unable to start new authentication session");
        log_message("301 Internal warning: Out of resources to start new authentication session");
      }
    } else if (!req.command.empty()) {
      s = session_find(req.id[0], req.id[1]);
      if (!s) {
        const oob_session* p = session_find_previous(req.id[0], req.id[1]);
        if (p && !p->cached_reply.empty())
          send_reply(target, p->cached_reply);
        else if (req.command[0] == 'C')
          send_reply(target, "done S Session closed");
        else
          send_reply(target, "fatal A Unable to find authentication session");
      }
    }
    // A "new" without a command keeps its session until the sweep.
    if (s && !req.command.empty()) act_on(target, s, req);
  }
  explicit_bzero(data, len);
}

void run_interaction(const nuvrad_reply_target& target, oob_session* s, char* input, uint32_t tag) {
  char prompt[kPromptSize];
  prompt[0] = '\0';
  const int result = auth_interact(prompt, sizeof prompt, input, &s->context);
  const char letter = status_letter(result);
  send_and_cache_reply(target, s, reply_head(s, tag, letter) + " " + prompt);
  if (letter == 'S') {
    s->result_text.clear();
    s->user.clear();
    char groups[kGroupsSize];
    if (auth_dynamic_groups(groups, sizeof groups, &s->context) == 0) s->result_text = groups;
    char user[kUserSize];
    if (auth_get_user(user, sizeof user, &s->context) == 0) s->user = user;
  }
  if (letter == 'S' || letter == 'F') session_end_context(s);
}

void send_reply(const nuvrad_reply_target& target, std::string_view text) {
  if (target.fd < 0) return;
  sendto(target.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
         reinterpret_cast<const sockaddr*>(&target.to), sizeof target.to);
}

void send_and_cache_reply(const nuvrad_reply_target& target, oob_session* s, std::string_view text) {
  send_reply(target, text);
  s->cached_reply.assign(text);
  s->last_activity = clock_now();
}
