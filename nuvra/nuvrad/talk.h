// The out-of-band login datagram protocol, client side: one text datagram
// each way between the web front end and nuvrad on 127.0.0.1 (service
// "velmar-nuvrad", default port 427).
//
//   request  "<session>-<tag> <command> <argument>"   session "new" or an id
//   reply    "<id> <tag> <status> <text>"             id "%x-%x", tag "%x"
//
// The front end links this module (library nuvrad_client) without the
// daemon or the mechanisms; the daemon takes the protocol's limits from
// here.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char NUVRAD_SERVICE[] = "velmar-nuvrad";
inline constexpr uint16_t NUVRAD_DEFAULT_PORT = 427;

// Longest request the daemon takes, in bytes.
inline constexpr size_t NUVRAD_REQUEST_MAX = 2047;
// The room a reply is read into (the datagram may fill it but for the
// terminating NUL); a longer datagram is refused.
inline constexpr size_t NUVRAD_REPLY_ROOM = 4131;
// Longest id, tag and text of a reply the client accepts.
inline constexpr size_t NUVRAD_ID_MAX = 31;
inline constexpr size_t NUVRAD_TAG_MAX = 31;
inline constexpr size_t NUVRAD_TEXT_MAX = 4096;

// A reply, split into its fields; each terminated.  status holds at most
// one letter: "S" success, "F" failure, "E" more input shown as typed, "N"
// more input hidden, "P" more input after a server challenge, "A" abort.
struct nuvrad_message {
  char id[NUVRAD_ID_MAX + 1];
  char tag[NUVRAD_TAG_MAX + 1];
  char status[2];
  char text[NUVRAD_TEXT_MAX + 1];
};

namespace nuvrad_talk {

// Copies the token at the start of text (up to the first blank or the end)
// into out, which has room bytes.  The rest of the text after the token and
// the blanks that follow it, or null when the token does not fit.
const char* next_token(const char* text, char* out, size_t room);

// Splits a reply: id, tag, status (at most one character) and the rest as
// text, blanks between fields skipped, any field possibly empty.  0, or -1
// when a field does not fit (a text over NUVRAD_TEXT_MAX bytes is also
// logged: "301 Internal warning: parse_message args too large ...").
int parse_message(const char* reply, nuvrad_message* out);

}  // namespace nuvrad_talk

// Sends "<session>-<tag> <command> <argument>" with a fresh random tag and
// waits for the reply that carries that tag: try i (from 0) waits i + 1
// seconds, then the request goes again.  Replies with another tag, replies
// parse_message refuses and datagrams too long for the reply room are
// ignored; none of them lengthens a try.  0 with out filled, or -1 (no
// reply in the tries, a request over NUVRAD_REQUEST_MAX bytes, a socket or
// receive failure).  The argument (a password, for "I") is never logged.
int talk_to_nuvrad(const char* session, const char* command, const char* argument, nuvrad_message* out,
                   int tries);

// Test seams: the wait of one try (called with the socket and the
// milliseconds left; the result is poll()'s), null for the real wait; and
// forgetting the process's socket and the daemon's port.
using talk_wait_fn = int (*)(int fd, int timeout_ms);
void talk_set_wait_hook(talk_wait_fn fn);
void talk_reset();
