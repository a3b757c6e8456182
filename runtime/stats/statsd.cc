#include "runtime/stats/statsd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/log/log.h"
#include "runtime/net/udpclient.h"
#include "runtime/thread/thread.h"

namespace {

constexpr uint16_t kDefaultPort = 480;

// One lock over the whole exchange, so an answer always belongs to the
// request in flight; answers to earlier requests that timed out carry an
// older sequence number and are dropped.
rmutex exchange_lock{};
uint32_t sequence = 0;
// Answers are received here (under the lock), never into the caller's
// buffer, which stays untouched unless an answer comes.
char rx[65536];

// The daemon's life as the requests show it.  The counter and the silence
// are kept under the exchange lock; the marks are read by any thread.
uint64_t request_count = 0;
bool silent = false;
std::atomic<bool> silent_now{false};
std::atomic<uint64_t> returned_mark{0};
std::atomic<uint64_t> unknown_area_mark{0};
thread_local uint64_t last_request = 0;

bool is_separator(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// The request in flight, as the client's hooks see it.
struct exchange {
  const char* request;
  statsd_answer ans;
};

// The answer is the datagram with the request's sequence number; stale or
// malformed ones are dropped.
bool is_answer(void* ctx, char* data, size_t len) {
  auto* x = static_cast<exchange*>(ctx);
  return statsd_answer_parse(data, len, &x->ans) == 0 && x->ans.seq == static_cast<int32_t>(sequence);
}

// Every try is made: a send that fails goes again on the next try, a wait
// that cannot be made ends the try instead of spinning, a receive that
// fails leaves the try waiting.  A longer answer is cut to the room.
udpclient_then on_fault(void* ctx, udpclient_fault what, int try_index, ssize_t count) {
  switch (what) {
    case udpclient_fault::create:
      log_message_unchecked("401 Internal error: Unable to create datagram socket: %M");
      break;
    case udpclient_fault::connect:
      log_message_unchecked("401 Internal error: Unable to connect stats datagram socket: %M");
      break;
    case udpclient_fault::send:
      log_message_unchecked("401 Internal error: Unable to send '%s' to stats daemon try %d sent %d : %M",
                            static_cast<exchange*>(ctx)->request, try_index, static_cast<int>(count));
      break;
    case udpclient_fault::wait:
    case udpclient_fault::receive:
      log_message("301 Internal warning: recv of stats response failed: %m");
      break;
    case udpclient_fault::too_long:
      break;
  }
  return udpclient_then::go_on;
}

constexpr udpclient_ops kClientOps{"velmar-statsd", kDefaultPort, true, on_fault};
udpclient client{&kClientOps};

// Whether an answer's text is the daemon's word that it maps no area of
// the process named.
bool says_unknown_area(const char* text, size_t len) {
  const size_t n = strlen(STATSD_UNKNOWN_AREA);
  return len >= n && memcmp(text, STATSD_UNKNOWN_AREA, n) == 0 && (len == n || is_separator(text[n]));
}

// Notes what the request's fate says of the daemon (under the exchange
// lock).
void note_daemon(uint64_t number, bool answered, const statsd_answer& ans, size_t anslen) {
  if (answered) {
    if (silent) returned_mark.store(number);
    silent = false;
    if (!ans.yes && says_unknown_area(rx + ans.text_at, anslen - ans.text_at))
      unknown_area_mark.store(number);
  } else {
    silent = true;
  }
  silent_now.store(silent);
}

}  // namespace

uint64_t statsd_last_request() { return last_request; }
uint64_t statsd_returned_at() { return returned_mark.load(); }
bool statsd_silent() { return silent_now.load(); }
uint64_t statsd_unknown_area_at() { return unknown_area_mark.load(); }

void statsd_set_wait_hook(statsd_wait_fn fn) { udpclient_set_wait(client, fn); }

int statsd_answer_parse(const char* data, size_t len, statsd_answer* out) {
  if (!data || !out) return -1;
  size_t i = 0;
  while (i < len && is_separator(data[i])) ++i;
  // First word: the sequence number, an optionally signed decimal number
  // that fits 32 bits.
  bool negative = false;
  if (i < len && (data[i] == '-' || data[i] == '+')) negative = data[i++] == '-';
  const size_t digits_at = i;
  int64_t value = 0;
  while (i < len && data[i] >= '0' && data[i] <= '9') {
    value = value * 10 + (data[i] - '0');
    if (value > 0x80000000LL) return -1;
    ++i;
  }
  if (i == digits_at || (i < len && !is_separator(data[i]))) return -1;
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return -1;
  while (i < len && is_separator(data[i])) ++i;
  if (i >= len || (data[i] != 'Y' && data[i] != 'N')) return -1;
  out->seq = static_cast<int32_t>(value);
  out->yes = data[i] == 'Y';
  while (i < len && !is_separator(data[i])) ++i;
  if (i < len) ++i;  // the one separator before the text
  out->text_at = i;
  return 0;
}

int statsd_request(char* answer, size_t size, const char* command, int tries) {
  if (!command) return 0;
  if (strlen(command) > STATSD_MAX_COMMAND) {
    log_message("401 Internal error: command too long to statsd: %s", command);
    return 0;
  }

  rmutex_lock(&exchange_lock);
  ++sequence;
  const uint64_t number = ++request_count;
  last_request = number;
  char request[STATSD_MAX_COMMAND + 16];
  const int reqlen = snprintf(request, sizeof request, "%d %s", static_cast<int32_t>(sequence), command);

  // Room for the answer: the caller's size (a small one is read into a
  // 32-byte buffer, as the daemon may send a little more than "Y").
  size_t room = size >= 21 ? size - 1 : 31;
  if (room > sizeof rx - 1) room = sizeof rx - 1;

  exchange x{request, {}};
  const udpclient_request req{request, static_cast<size_t>(reqlen), rx, room, is_answer, &x};
  size_t anslen = 0;
  int timeouts = 0;
  const bool answered =
      udpclient_exchange(client, req, tries, &anslen, &timeouts) == udpclient_result::answered;
  const bool timed_out = timeouts > 0;
  const statsd_answer& ans = x.ans;

  if (tries > 0) note_daemon(number, answered, ans, anslen);
  if (answered && answer && size >= 1) {
    const size_t textlen = anslen - ans.text_at;
    const size_t n = textlen < size - 1 ? textlen : size - 1;
    memcpy(answer, rx + ans.text_at, n);
    answer[n] = '\0';
  }
  rmutex_unlock(&exchange_lock);

  if (!answered && timed_out)
    log_message("301 Internal warning: Timed out waiting for response from stats daemon");
  return answered && ans.yes ? 1 : 0;
}

int statsd_command(const char* command, int tries) { return statsd_request(nullptr, 0, command, tries); }
