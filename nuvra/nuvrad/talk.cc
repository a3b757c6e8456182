#include "nuvra/nuvrad/talk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/random.h"
#include "runtime/log/log.h"
#include "runtime/net/udpclient.h"

namespace {

// A tag as the daemon writes it: 1 to 8 hexadecimal digits.
bool read_tag(const char* text, uint32_t* out) {
  const size_t n = strlen(text);
  if (n == 0 || n > 8 || strspn(text, "0123456789abcdefABCDEF") != n) return false;
  *out = static_cast<uint32_t>(strtoul(text, nullptr, 16));
  return true;
}

// The request in flight, as the client's hooks see it.
struct exchange {
  const char* session;
  uint32_t tag;
  const char* command;
  size_t argument_len;
  nuvrad_message* out;
};

// The reply is the one carrying the request's tag; replies parse_message
// refuses are ignored.  Parsed aside: an ignored reply leaves the caller's
// record alone.
bool is_reply(void* ctx, char* data, size_t) {
  const auto* x = static_cast<const exchange*>(ctx);
  nuvrad_message reply;
  uint32_t got = 0;
  if (nuvrad_talk::parse_message(data, &reply) != 0 || !read_tag(reply.tag, &got) || got != x->tag)
    return false;
  *x->out = reply;
  return true;
}

// A failed send, wait or receive ends the request; a reply too long for
// the room is refused and the wait goes on.
udpclient_then on_fault(void* ctx, udpclient_fault what, int try_index, ssize_t count) {
  const auto* x = static_cast<const exchange*>(ctx);
  switch (what) {
    case udpclient_fault::create:
      log_message("401 Internal error: Unable to create datagram socket: %m");
      break;
    case udpclient_fault::connect:
      log_message("401 Internal error: Unable to connect nuvraui datagram socket: %m");
      break;
    case udpclient_fault::send:
      // Session, tag and command only: the argument may be a password.
      log_message(
          "401 Internal error: Unable to send '%s-%x %s' (argument of %d bytes) to nuvra daemon try %d "
          "sent %d : %m",
          x->session, x->tag, x->command, static_cast<int>(x->argument_len), try_index,
          static_cast<int>(count));
      break;
    case udpclient_fault::wait:
    case udpclient_fault::receive:
      log_message("301 Internal warning: recv of nuvrad response failed: %m");
      break;
    case udpclient_fault::too_long:
      log_message("301 Internal warning: nuvrad response of %d bytes too long, max %d",
                  static_cast<int>(count), static_cast<int>(NUVRAD_REPLY_ROOM - 1));
      break;
  }
  return udpclient_then::give_up;
}

constexpr udpclient_ops kClientOps{NUVRAD_SERVICE, NUVRAD_DEFAULT_PORT, false, on_fault};
// One socket per process, connected to the daemon.
udpclient client{&kClientOps};

// Sends the request and waits for its reply, try by try.
int exchange_with_daemon(const char* request, size_t len, exchange& x, int tries) {
  char rx[NUVRAD_REPLY_ROOM];
  const udpclient_request req{request, len, rx, sizeof rx - 1, is_reply, &x};
  size_t got = 0;
  switch (udpclient_exchange(client, req, tries, &got)) {
    case udpclient_result::answered:
      return 0;
    case udpclient_result::failed:
      return -1;
    case udpclient_result::no_answer:
      break;
  }
  log_message("301 Internal warning: Timed out waiting for response from nuvra daemon");
  return -1;
}

}  // namespace

namespace nuvrad_talk {

const char* next_token(const char* text, char* out, size_t room) {
  if (!text || !out || room == 0) return nullptr;
  const size_t n = strcspn(text, " ");
  if (n >= room) return nullptr;
  memcpy(out, text, n);
  out[n] = '\0';
  text += n;
  while (*text == ' ') ++text;
  return text;
}

int parse_message(const char* reply, nuvrad_message* out) {
  if (!out) return -1;
  out->id[0] = out->tag[0] = out->status[0] = out->text[0] = '\0';
  if (!reply) return -1;
  const char* rest = next_token(reply, out->id, sizeof out->id);
  if (rest) rest = next_token(rest, out->tag, sizeof out->tag);
  if (rest) rest = next_token(rest, out->status, sizeof out->status);
  if (!rest) return -1;
  const size_t len = strlen(rest);
  if (len > NUVRAD_TEXT_MAX) {
    log_message("301 Internal warning: parse_message args too large %d max %d", static_cast<int>(len),
                static_cast<int>(NUVRAD_TEXT_MAX));
    return -1;
  }
  memcpy(out->text, rest, len + 1);
  return 0;
}

}  // namespace nuvrad_talk

int talk_to_nuvrad(const char* session, const char* command, const char* argument, nuvrad_message* out,
                   int tries) {
  if (!session || !command || !out) return -1;
  if (!argument) argument = "";
  const uint32_t tag = random_word(1023, 2);
  char request[NUVRAD_REQUEST_MAX + 1];
  const int len = snprintf(request, sizeof request, "%s-%x %s %s", session, tag, command, argument);
  // The daemon would read only the first bytes of a longer datagram: a
  // password cut short, a method list cut mid-name.
  int result = -1;
  if (len < 0 || static_cast<size_t>(len) > NUVRAD_REQUEST_MAX)
    log_message("401 Internal error: Request for nuvra daemon too long (%d bytes, max %d)", len,
                static_cast<int>(NUVRAD_REQUEST_MAX));
  else {
    exchange x{session, tag, command, strlen(argument), out};
    result = exchange_with_daemon(request, static_cast<size_t>(len), x, tries);
  }
  explicit_bzero(request, sizeof request);  // it may hold a password
  return result;
}

void talk_set_wait_hook(talk_wait_fn fn) { udpclient_set_wait(client, fn); }

void talk_reset() { udpclient_reset(client); }
