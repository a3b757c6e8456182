// The SecurID client: asks an ACE/Server whether a passcode is right, sends
// the next tokencode, sets or cancels a new PIN, and keeps the node secret
// (the 16 bytes the server hands a client on its first accepted passcode)
// in the node secret file of the client directory.
//
// Requests are 124-byte datagrams (layout in
// auth/mech/securid/proto/aceproto.h), sealed with the client cipher under
// the node secret or the passcode's request key, sent through the transport
// of auth/mech/securid/ace_udp.h.  The protocol level comes from the
// record's version word: level 3 adds time stamps to the requests and checks
// an 8-byte check code on replies; level 2 compares the node secret echoed
// in replies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "auth/mech/securid/proto/aceproto.h"

// One dialogue's client state.
struct ace_context {
  char user[32];        // up to 31 characters
  char passcode[25];    // PIN and tokencode as last entered (8 + 16)
  char shell[65];       // the user's shell text from the server (64 bytes)
  int32_t time_offset;  // 0 until the server's time has been fetched
  uint32_t next_values[3];
  // After a new-PIN answer (5): the system-generated PIN and the PIN rules.
  char system_pin[17];
  uint8_t pin_min;
  uint8_t pin_max;
  uint8_t pin_user_may_choose;
  uint8_t pin_letters;
  // The key of the last passcode check, for the next-code and new-PIN
  // requests of a client without a node secret (levels 1 and 2).
  uint8_t request_key[ACE_REQUEST_KEY_SIZE];
  bool have_request_key;
};

// Results of ace_check.
constexpr int ACE_CHECK_ACCEPTED = 0;
constexpr int ACE_CHECK_REFUSED = 1;
constexpr int ACE_CHECK_NEXT_CODE = 2;
constexpr int ACE_CHECK_NEW_PIN = 5;

// Results of ace_new_pin.
constexpr int ACE_PIN_SET = 6;
constexpr int ACE_PIN_FAILED = 7;

// The error code of a malformed passcode, reported with "i".
constexpr uint32_t ACE_ERROR_FORMAT = 4;

// Opens the transport and fetches the server's time: 0, or 1.
int ace_init(ace_context* ctx);

// Checks the passcode for the user: 0 accepted, 1 refused or failed, 2 the
// next tokencode is needed, 5 a new PIN is needed.  The text is lower-cased
// and then overwritten with "SecurID PASSCODE", as many characters as it
// had (the rest wiped when it is longer).
int ace_check(char* passcode, const char* user, ace_context* ctx);

// Sends the next tokencode: 0 accepted, else 1.
int ace_next_code(const char* tokencode, ace_context* ctx);

// Sets the PIN (cancel 0) or cancels the new-PIN mode (cancel 1, empty PIN):
// 6 accepted; 7 when the exchange fails, the answer is another one, the node
// secret is missing at level 3 or the PIN is longer than 16 characters; 1
// when the level-3 check code of an accepting answer is wrong.
int ace_new_pin(const char* pin, int cancel, ace_context* ctx);

// The server's time in seconds (from the offset kept in the context, else
// asked with "g"), or -1.
int64_t ace_server_time(ace_context* ctx);

// Reports a local error code with "i": the answer code (1 without one).
uint32_t ace_report_error(uint32_t code);

// 0 with the node secret, 1 when the file is missing or not exactly 512
// bytes.
int ace_read_node_secret(uint8_t out[ACE_NODE_SECRET_SIZE]);
// Writes the node secret file (created whole, mode 0400): 0, or 1 after a
// warning.
int put_node_secret(const uint8_t secret[ACE_NODE_SECRET_SIZE]);

// Inner steps, over the reply area of the client state
// (auth/mech/securid/ace_udp.h) and the request that led to it.  A node secret held is passed as held
// (null when there is none).
//
// Deciphers the reply under the key: the answer code, 1 when the reply
// does not carry its check byte.
uint32_t ace_open_reply(const uint8_t* key, size_t key_size);
// The result of ace_check for this answer code to a check of that PIN and
// tokencode; stores a node secret that came with it, records a refusal.
int ace_check_answer(uint32_t code, const uint8_t* held, const char* pin, const char* tokencode,
                     ace_context* ctx);
// The results of ace_next_code and ace_new_pin for the answer code.
int ace_next_code_answer(uint32_t code, const uint8_t* held, ace_context* ctx);
int ace_new_pin_answer(uint32_t code, const uint8_t* held);

// 1 when the PIN keeps the context's PIN rules, else 0 after printing why.
int ace_pin_check(const char* pin, const ace_context* ctx);
