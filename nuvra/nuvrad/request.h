// nuvrad's requests: one datagram "<session>-<tag> <command> <argument>"
// in, at most one reply out, to the sender.
//
//   N <list> [<client>]
//              starts a dialogue with the "sequence" mechanism and the list;
//              the web front end adds the web client's address, and one
//              address holds at most SESSION_PER_CLIENT live dialogues (a
//              further "N" from it ends its oldest); when the table holds
//              all the live dialogues it allows, an "N" that names its
//              address ends the oldest dialogue of the address that holds
//              the most, and one that names none is refused
//   I <input>  one step; the input is the rest of the datagram, blanks kept
//   G          the groups of a successful dialogue: "<id> <tag> S[ groups]"
//   U          its user: "<id> <tag> S <user>", or "<id> <tag> F" when no
//              dialogue of the session has succeeded
//   C          closes the session: "done S Session closed"
//
// A step reply is "<id> <tag> <letter> <prompt>", the letter by the step's
// result: S, F, E, N, P, or A for anything else.  Malformed requests get
// no reply.
//
// Only the daemon's own side is served: root, its own user and the web
// server's group (see runtime/net/localpeer.h).  Any other sender gets no
// reply; it is logged at most once a minute, with the count of the
// refusals in between.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

struct oob_session;

// Where the replies to one request go: the daemon's socket and the sender.
struct nuvrad_reply_target {
  int fd = -1;
  sockaddr_in to{};
};

// A request as read from its datagram.  The views point into the text.
struct nuvrad_request {
  bool is_new = false;  // session "new": id is to be made
  uint32_t id[2] = {0, 0};
  uint32_t tag = 0;
  std::string_view command;  // second word; empty when there is none
  std::string_view list;     // third word (the method list of "N")
  std::string_view client;   // fourth word (the web client's address, of "N")
  std::string_view input;    // everything after the one separator that ends the command
};

// Reads the text of a datagram (words separated by blanks, CR, LF or
// tabs).  0, or -1 when the request is to be dropped unanswered: no first
// word, or one that is neither "new[-<tag>]" nor three hexadecimal numbers
// joined by "-".  A missing command is left for the caller, which makes
// the session of a "new" request first.
int nuvrad_parse_request(std::string_view text, nuvrad_request* out);

// Receives one datagram on the daemon's socket and acts on it.  A
// datagram over NUVRAD_REQUEST_MAX bytes is dropped unanswered: read in
// part, it would run a step with a password or method list cut short.  So
// is a datagram from outside the daemon's own side (with a 512 line at most
// once a minute per sender).
void handle_request(int fd);

// Acts on one datagram (data need not be terminated) from the sender;
// replies go out on fd.  The bytes are wiped afterwards: an "I" carries a
// password.
void handle_datagram(int fd, char* data, size_t len, const sockaddr_in& from);

// One dialogue step with the input (edited in place), answered to the
// target with the step reply under the session's current id and the tag.
// After "S" the session keeps the groups and the user and ends the
// dialogue; after "F" it ends the dialogue.
void run_interaction(const nuvrad_reply_target& target, oob_session* s, char* input, uint32_t tag);

// A reply to the target (none when it has no socket).
// send_and_cache_reply also keeps the reply for a retransmission and marks
// the session active now.
void send_reply(const nuvrad_reply_target& target, std::string_view text);
void send_and_cache_reply(const nuvrad_reply_target& target, oob_session* s, std::string_view text);
