// TACACS+ packets as the "Tacacs+" mechanism speaks them (RFC 8907): the
// 12-byte header, the body obfuscation with the MD5 pad, the requests it
// builds (authentication START and CONTINUE, authorization REQUEST) and the
// readers of a server's replies.  A reply body is read only within the
// length its header gives, and its readers only within that body: a
// length field inside it that runs past the body makes the whole reply
// unreadable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/thread/thread.h"

constexpr uint16_t TACACS_PORT = 49;
constexpr size_t TACACS_HEADER_BYTES = 12;
constexpr size_t TACACS_REPLY_BODY_MAX = 520;     // longer reply bodies are refused
constexpr size_t TACACS_REQUEST_BODY_MAX = 1024;  // longest request body built
constexpr size_t TACACS_TEXT_MAX = 63;            // user name, key, port text
constexpr size_t TACACS_SERVER_NAME_MAX = 255;    // host name or dotted address

constexpr uint8_t TACACS_VERSION = 0xC0;  // major 12, minor 0
constexpr uint8_t TACACS_MAJOR_MASK = 0xF0;
constexpr uint8_t TACACS_AUTHENTICATION = 1;
constexpr uint8_t TACACS_AUTHORIZATION = 2;
constexpr uint8_t TACACS_UNENCRYPTED = 0x01;  // header flag

// Authentication START actions.
constexpr uint8_t TACACS_LOGIN = 1;
constexpr uint8_t TACACS_CHANGE_PASSWORD = 2;

// Authentication reply statuses and the reply flag.
constexpr uint8_t TACACS_AUTHEN_PASS = 1;
constexpr uint8_t TACACS_AUTHEN_FAIL = 2;
constexpr uint8_t TACACS_AUTHEN_GETDATA = 3;
constexpr uint8_t TACACS_AUTHEN_GETUSER = 4;
constexpr uint8_t TACACS_AUTHEN_GETPASS = 5;
constexpr uint8_t TACACS_REPLY_NOECHO = 0x01;

// Authorization reply statuses that pass.
constexpr uint8_t TACACS_AUTHOR_PASS_ADD = 1;
constexpr uint8_t TACACS_AUTHOR_PASS_REPL = 2;

struct tacacs_header {
  uint8_t version;
  uint8_t type;
  uint8_t seq;
  uint8_t flags;
  uint32_t session_id;
  uint32_t length;  // of the body
};

// The header in its 12 bytes (session id and length big-endian), and back.
void tacacs_header_put(uint8_t out[TACACS_HEADER_BYTES], const tacacs_header& h);
tacacs_header tacacs_header_get(const uint8_t in[TACACS_HEADER_BYTES]);

// A reply header against what the session expects of it: true when its
// body is no longer than TACACS_REPLY_BODY_MAX, its major version is 12 (any
// minor), and its type, sequence number, session id and unencrypted flag
// are the expected ones.
bool tacacs_reply_header_ok(const tacacs_header& h, uint8_t type, uint8_t seq, uint32_t session_id,
                            bool unencrypted);

// XORs the body with the pad of the header's session id, version and
// sequence number under the key: MD5 over session id, key, version and
// sequence number, each further 16 bytes MD5 over the same followed by the
// 16 bytes before.  The same call obfuscates and reads back; an empty key
// leaves the body as it is.
void tacacs_crypt(uint8_t* body, size_t length, const tacacs_header& h, const char* key);

// A request: header and body, ready to send.
struct tacacs_request {
  uint8_t bytes[TACACS_HEADER_BYTES + TACACS_REQUEST_BODY_MAX];
  size_t length;
};

// Each builder writes the header h (its length set to the body's) and the
// body, obfuscated with the key unless h has the unencrypted flag: true, or
// false when a field is longer than its length byte allows or the body
// does not fit (nothing is built then).
//
// START: action, privilege level 1, ASCII, service login, the user name and
// port text, no remote address or data.
bool tacacs_build_start(tacacs_request* req, tacacs_header h, uint8_t action, const char* user,
                        const char* port, const char* key);
// CONTINUE: the user's input as the user message, no data, flags 0.
bool tacacs_build_continue(tacacs_request* req, tacacs_header h, const char* input, const char* key);
// Authorization REQUEST: method TACACS+, privilege level 1, ASCII, service
// login, the user name and port text, and one argument.
bool tacacs_build_author(tacacs_request* req, tacacs_header h, const char* user, const char* port,
                         const char* argument, const char* key);

// An authentication REPLY body (read back from the key's obfuscation).
struct tacacs_authen_reply {
  uint8_t status;
  uint8_t flags;
  const uint8_t* message;  // server message, not terminated
  size_t message_length;
};

// Reads the body: false when it is shorter than its fixed part or its
// message and data lengths run past it.
bool tacacs_authen_reply_read(const uint8_t* body, size_t length, tacacs_authen_reply* out);

// An authorization REPLY body.
struct tacacs_author_reply {
  uint8_t status;
  size_t arg_count;
  const uint8_t* arg_lengths;  // one byte per argument
  const uint8_t* args;         // the arguments, one after the other
};

// Reads the body: false when it is shorter than its fixed part and the
// argument length bytes, or the message, data and arguments run past it.
bool tacacs_author_reply_read(const uint8_t* body, size_t length, tacacs_author_reply* out);

// The groups of a read authorization reply: of every argument whose text
// begins with the attribute name (any case) and "=" or "*", the value
// without its white space; the values joined by "," (empty ones left
// out).  The list ends before the first value that does not fit whole
// (size at least 1): a group is never cut into another.
void tacacs_author_groups(const tacacs_author_reply& reply, const char* attribute, char* out, size_t size);

// A server that other mechanisms hand their logins to, as "server/key":
// the start data of "Tacacs+" without its port text (the key may be empty:
// bodies then go unencrypted).  A mechanism keeps one such text for the
// whole process, set by one call and read at every start.
constexpr size_t TACACS_SERVER_TEXT_MAX = TACACS_SERVER_NAME_MAX + 1 + TACACS_TEXT_MAX;
struct tacacs_server_text {
  rmutex lock;                            // ready in zeroed storage
  char text[TACACS_SERVER_TEXT_MAX + 1];  // empty: none set
};

// true when the text has that form: a server name of 1 to 255 characters,
// one "/", a key of at most 63 characters, and no further "/" (a key cut
// or read as a port text would be another key).
bool tacacs_server_text_ok(const char* text);

// Sets the process-wide text: 0, or -1 when the text has not the form
// above (the text set before stays).  Null or empty sets none.  The text
// it replaces is wiped: it holds a shared key.
int tacacs_server_text_set(tacacs_server_text* slot, const char* text);

// Copies the text into out: false (out empty) when none is set.
bool tacacs_server_text_get(tacacs_server_text* slot, char (&out)[TACACS_SERVER_TEXT_MAX + 1]);
