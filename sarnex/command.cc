#include "sarnex/command.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/log/log.h"
#include "sarnex/conntab.h"
#include "sarnex/csvr_client.h"
#include "sarnex/fddesc.h"
#include "sarnex/peer.h"

void (*command_reload_hook)() = nullptr;
void (*command_shutdown_hook)() = nullptr;
const char* (*command_reload)() = nullptr;

namespace {

// Sends of one writable pass before the loop serves the others.
constexpr int kSendsPerPass = 20;

struct span {
  char* text;
  size_t len;
};

// The separators are closures, so that each splitting has its test
// compiled in.
constexpr auto is_space = [](char c) {
  // One test for the common case: every white space character is at most ' '.
  return static_cast<unsigned char>(c) <= ' ' &&
         (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r');
};
constexpr auto is_blank = [](char c) { return c == ' ' || c == '\t'; };

// The first character from p on that is at most ' ' (every white space
// character and the NUL are), or end.  Eight characters at a time: a
// request is mostly long words.  The subtraction flags every byte below
// 0x21 whose top bit is clear; a borrow only runs upwards from a flagged
// byte, so the lowest flag is the first such character.
const char* next_low(const char* p, const char* end) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  while (end - p >= 8) {
    uint64_t x;
    memcpy(&x, p, sizeof x);
    const uint64_t low = (x - 0x21 * kOnes) & ~x & (0x80 * kOnes);
    if (low) return p + (std::countr_zero(low) >> 3);
    p += 8;
  }
  while (p<end&& static_cast<unsigned char>(*p)> ' ') ++p;
  return p;
}

// Finds up to max words of the text, separated by characters that sep
// accepts (white space only), without changing the text.  The number of words found, which
// is max + 1 when there are more.
template <class Sep>
size_t split(char* text, span* words, size_t max, Sep sep) {
  size_t n = 0;
  char* p = text;
  char* const end = text + strlen(text);
  for (;;) {
    while (p < end && sep(*p)) ++p;
    if (p == end) return n;
    if (n == max) return max + 1;
    char* start = p;
    // Every separator is at most ' ': a word goes on to the first one (a
    // control character that separates nothing is read on).
    for (;;) {
      p = const_cast<char*>(next_low(p, end));
      if (p == end || sep(*p)) break;
      ++p;
    }
    words[n++] = {start, static_cast<size_t>(p - start)};
  }
}

// Ends each word with a NUL in place (the separator after it).
void terminate(span* words, size_t n) {
  for (size_t i = 0; i < n; ++i) words[i].text[words[i].len] = '\0';
}

// An unsigned decimal number that fills the whole word and fits 32 bits.
bool parse_u32(const span& w, uint32_t* out) {
  if (w.len == 0 || w.len > 10) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < w.len; ++i) {
    const char c = w.text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// A decimal integer with an optional sign that fills the word.
bool parse_int(const span& w, int* out) {
  size_t i = 0;
  bool negative = false;
  if (w.len > 0 && (w.text[0] == '-' || w.text[0] == '+')) {
    negative = w.text[0] == '-';
    i = 1;
  }
  if (i == w.len || w.len - i > 10) return false;
  int64_t v = 0;
  for (; i < w.len; ++i) {
    const char c = w.text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Four decimal numbers of at most three digits each, none with a leading
// zero, each at most 255, separated by dots: the form every client sends.
// False for anything else (octal, hexadecimal, a short form), which the
// full parser reads.
bool plain_dotted(const char* p, const char* end, uint32_t* out) {
  // The value of the digit at q, or 10 and more for any other character
  // and for the end.
  auto digit = [end](const char* q) { return q < end ? static_cast<unsigned>(*q - '0') : 10u; };
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    uint32_t v = digit(p);
    if (v > 9) return false;
    ++p;
    if (const uint32_t d = digit(p); d <= 9) {
      if (v == 0) return false;
      v = v * 10 + d;
      ++p;
      if (const uint32_t e = digit(p); e <= 9) {
        v = v * 10 + e;
        ++p;
        if (v > 255) return false;
      }
    }
    address = (address << 8) | v;
  }
  if (p != end) return false;
  *out = address;
  return true;
}

// A dotted IPv4 address of a piece of endpoint text, in host byte order;
// all ones when it does not parse.
uint32_t piece_address(const char* start, const char* end) {
  uint32_t plain;
  if (plain_dotted(start, end, &plain)) return plain;
  char buf[64];
  const size_t len = static_cast<size_t>(end - start);
  if (len >= sizeof buf) return 0xffffffffu;
  memcpy(buf, start, len);
  buf[len] = '\0';
  return ntohl(inet_addr(buf));
}

uint32_t piece_number(const char* start, const char* end) {
  uint64_t v = 0;
  for (const char* p = start; p < end && *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(v);
}

// The endpoint of the text up to end (no NUL before it).
void endpoint_parse(const char* text, const char* end, req_endpoint* ep) {
  const size_t len = static_cast<size_t>(end - text);
  const char* colon = static_cast<const char*>(memchr(text, ':', len));
  const char* at = static_cast<const char*>(memchr(text, '@', len));
  const char* addr_end = end;
  if (colon && colon < addr_end) addr_end = colon;
  if (at && at < addr_end) addr_end = at;
  ep->address = piece_address(text, addr_end);
  ep->qualifier = 0;
  ep->tunnel_id = 0;
  ep->tunnel_gw = 0;
  // Each part ends where the other begins.
  const char* colon_end = (at && at > colon) ? at : end;
  const char* at_end = (colon && colon > at) ? colon : end;
  if (colon) {
    ep->qualifier = 1;
    ep->tunnel_id = piece_number(colon + 1, colon_end);
    if (at) ep->tunnel_gw = piece_address(at + 1, at_end);
  } else if (at) {
    ep->qualifier = piece_address(at + 1, at_end);
  }
}

// The words of a "V" or "Q" call, parsed and terminated.
void fill_call(span* w, req_call* call) {
  terminate(w, 6);
  call->service = w[0].text;
  endpoint_parse(w[1].text, w[1].text + w[1].len, &call->source);
  call->source.host = w[2].text;
  endpoint_parse(w[3].text, w[3].text + w[3].len, &call->destination);
  call->destination.host = w[4].text;
}

// A destination of "*" registers the connection without a decision ("*+"
// also logs its opening line).
bool register_only(const req_call& call, const char* destination_text, char* out, size_t size) {
  if (destination_text[0] != '*') return false;
  connection_add(call.service, call.source.host, call.destination.host, call.id, destination_text[1] == '+',
                 nullptr, nullptr, nullptr, "");
  snprintf(out, size, "OK");
  return true;
}

void cmd_verify(char* args, char* out, size_t size) {
  span w[8];
  const size_t n = split(args, w, 7, is_space);
  req_call call{};
  int flag = 0;
  bool ok = n == 6 || n == 7;
  for (size_t i = 0; ok && i < 5; ++i) ok = w[i].len <= SARNEX_WORD_MAX;
  ok = ok && parse_u32(w[5], &call.id) && (n == 6 || parse_int(w[6], &flag));
  if (!ok) {
    log_message("301 Internal warning: bad verify command (%s)", args);
    snprintf(out, size, "NO");
    return;
  }
  if (call.id < SARNEX_MIN_ID) {
    log_message("301 Internal warning: bad pid in verify (%u): %s", call.id, args);
    snprintf(out, size, "NO");
    return;
  }
  fill_call(w, &call);
  if (register_only(call, w[3].text, out, size)) return;
  sarnex_policy_get().verify(call, flag, out, size);
}

void cmd_query(char* args, char* out, size_t size) {
  span w[9];
  size_t n = split(args, w, 8, is_space);
  if (n > 8) n = 8;  // words after the user are not read
  req_call call{};
  int flag = 0;
  bool ok = n >= 6;
  for (size_t i = 0; ok && i < 5; ++i) ok = w[i].len <= SARNEX_WORD_MAX;
  ok = ok && parse_u32(w[5], &call.id) && (n < 7 || parse_int(w[6], &flag));
  // A longer user is refused, never cut into another user's name.
  ok = ok && (n < 8 || w[7].len <= SARNEX_QUSER_MAX);
  if (!ok) {
    log_message("301 Internal warning: bad query command (%s)", args);
    snprintf(out, size, "NO");
    return;
  }
  if (call.id < SARNEX_MIN_ID) {
    log_message("301 Internal warning: bad pid in query (%u): %s", call.id, args);
    snprintf(out, size, "NO");
    return;
  }
  if (n == 8) terminate(&w[7], 1);
  fill_call(w, &call);
  if (register_only(call, w[3].text, out, size)) return;
  const int record = n >= 7 && flag != 0;
  sarnex_policy_get().query(call, record, n == 8 ? w[7].text : "", out, size);
}

void cmd_authorize(char* args, char* out, size_t size) {
  span w[4];
  size_t n = split(args, w, 3, is_blank);
  if (n > 3) n = 3;
  uint32_t id = 0;
  if (n < 2 || !parse_u32(w[1], &id)) {
    log_message("301 Internal warning: bad authorize command (%s)", args);
    snprintf(out, size, "NO");
    return;
  }
  if (id < SARNEX_MIN_ID) {
    log_message("301 Internal warning: bad pid in authorize (%u): %s", id, args);
    snprintf(out, size, "NO");
    return;
  }
  sarnex_conn* conn = connection_find(id);
  if (!conn) {
    log_message("301 Internal warning: can't find connection in authorize (%u)", id);
    snprintf(out, size, "NO");
    return;
  }
  terminate(w, n);
  sarnex_policy_get().authorize(w[0].text, n == 3 ? w[2].text : nullptr, conn, out, size);
}

void cmd_epass(char* args, char* out, size_t size) {
  span w[5];
  size_t n = split(args, w, 4, is_blank);
  if (n > 4) n = 4;
  if (n < 3) {
    log_message("301 Internal warning: bad epass-find command (%s)", args);
    snprintf(out, size, "NO");
    return;
  }
  terminate(w, n);
  req_endpoint source{};
  req_endpoint_parse(w[0].text, &source);
  source.host = w[1].text;
  sarnex_policy_get().epass(source, w[2].text, n == 4 ? w[3].text : nullptr, out, size);
}

void cmd_kill(char* args, char* out, size_t size) {
  span w[2]{};
  uint32_t id = 0;
  // Only a plain number: a shutdown is never read into other text.
  if (split(args, w, 1, is_space) != 1 || !parse_u32(w[0], &id)) {
    log_message("301 Internal warning: bad kill command (%s)", args);
    snprintf(out, size, "NO");
    return;
  }
  if (id == 0 && command_shutdown_hook) command_shutdown_hook();
  if (id != 0) destroy_con(id, CONN_KILL_BY_OPERATOR);
  snprintf(out, size, "OK");
}

// Puts the command letter before the result text already in the record's
// line and the newline after it, and makes the whole reply pending.
void reply_ready(fddesc* d, char letter) {
  d->line[0] = letter;
  const size_t len = strnlen(d->line + 1, SARNEX_LINE_SIZE - 3);
  d->line[len + 1] = '\n';
  d->pending = len + 2;
}

// Characters of a line of len bytes that ends at end (exclusive): a
// carriage return at its end is not one.
size_t line_chars(const char* end, size_t len) { return len > 0 && end[-1] == '\r' ? len - 1 : len; }

// Serves the next whole request kept in the record, if there is one; the
// newline is looked for from the offset on (the bytes before it were
// looked at already).  A line longer than SARNEX_REQUEST_MAX characters,
// whole or still arriving, closes the connection.
int serve_next(fddesc* d, size_t from) {
  char* nl = static_cast<char*>(memchr(d->in + from, '\n', d->in_len - from));
  if (!nl) return line_chars(d->in + d->in_len, d->in_len) <= SARNEX_REQUEST_MAX ? CMD_READ : CMD_CLOSE;
  if (line_chars(nl, static_cast<size_t>(nl - d->in)) > SARNEX_REQUEST_MAX) return CMD_CLOSE;
  *nl = '\0';
  if (nl > d->in && nl[-1] == '\r') nl[-1] = '\0';
  const int rc = command_dispatch(d, d->in);
  // What followed the newline is the start of the next request.
  const size_t rest = d->in_len - static_cast<size_t>(nl + 1 - d->in);
  memmove(d->in, nl + 1, rest);
  d->in_len = rest;
  return rc;
}

}  // namespace

void req_endpoint_parse(const char* text, req_endpoint* ep) { endpoint_parse(text, text + strlen(text), ep); }

int command_dispatch(fddesc* d, char* request) {
  const char letter = request[0];
  char* args = letter ? request + 1 : request;
  if (!peer_may_send(d->rights, letter)) {
    // As for an unknown letter: closed without a reply.
    peer_log_refused_command(d->peer_uid, letter);
    return CMD_CLOSE;
  }
  char* out = d->line + 1;
  const size_t size = SARNEX_LINE_SIZE - 2;  // the letter and the newline
  out[0] = '\0';
  switch (letter) {
    case 'V':
      cmd_verify(args, out, size);
      break;
    case 'Q':
      cmd_query(args, out, size);
      break;
    case 'A':
      cmd_authorize(args, out, size);
      break;
    case 'E':
      cmd_epass(args, out, size);
      break;
    case 'G':
      sarnex_policy_get().groups(args, out, size);
      break;
    case 'D':
      d->cursor = 0;
      connection_list(&d->cursor, out, size);
      break;
    case 'R':
      snprintf(out, size, "%s", command_reload ? command_reload() : "NO");
      break;
    case 'S':
      cmd_kill(args, out, size);
      break;
    default: {
      const unsigned char c = static_cast<unsigned char>(letter);
      // A control character would break the log line it is shown in.
      log_message("301 Internal warning: unknown command received (%c) (%02X)",
                  c < 0x20 || c == 0x7f ? '?' : c, c);
      return CMD_CLOSE;
    }
  }
  reply_ready(d, letter);
  if (letter == 'R' && strncmp(out, "OK", 2) == 0 && command_reload_hook) command_reload_hook();
  return CMD_WRITE;
}

int readcommand(int fd) {
  fddesc* d = fddesc_find(fd);
  if (!d) {
    log_message("301 Internal warning: can't find fd in readcommand (%d)", fd);
    return CMD_CLOSE;
  }
  if (d->type == SARNFD_CLIENT) {
    char buf[SARNEX_LINE_SIZE];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return CMD_READ;
    if (n <= 0) {
      csvr_client_failed(d);
      return CMD_CLOSE;
    }
    return csvr_client_reply(d, buf, static_cast<size_t>(n));
  }
  if (d->type != SARNFD_SERVER) {
    log_message("301 Internal warning: readcommand called with fdd->type set to %d", d->type);
    return CMD_CLOSE;
  }
  const size_t before = d->in_len;
  const ssize_t n = recv(fd, d->in + before, sizeof d->in - before, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return CMD_READ;
  if (n <= 0) return CMD_CLOSE;
  d->in_len += static_cast<size_t>(n);
  return serve_next(d, before);
}

int writecommand(int fd) {
  fddesc* d = fddesc_find(fd);
  if (!d) {
    log_message("301 Internal warning: can't find fd in writecommand (%d)", fd);
    return CMD_CLOSE;
  }
  for (int i = 0; i < kSendsPerPass; ++i) {
    const ssize_t n = send(fd, d->line, d->pending, MSG_NOSIGNAL);
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return CMD_WRITE;
    if (n < 0) {
      if (d->type == SARNFD_CLIENT) csvr_client_failed(d);
      return CMD_CLOSE;
    }
    if (static_cast<size_t>(n) < d->pending) {
      memmove(d->line, d->line + n, d->pending - static_cast<size_t>(n));
      d->pending -= static_cast<size_t>(n);
      return CMD_WRITE;
    }
    d->pending = 0;
    if (d->type == SARNFD_CLIENT) return CMD_READ;
    if (d->cursor > 0) {
      connection_list(&d->cursor, d->line + 1, SARNEX_LINE_SIZE - 2);
      reply_ready(d, 'D');
      continue;
    }
    // A request that arrived behind the one just answered.
    const int rc = serve_next(d, 0);
    if (rc != CMD_WRITE) return rc;
  }
  return CMD_WRITE;
}
