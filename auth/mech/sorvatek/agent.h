// Token server agent: the firewall's side of a Sorvatek token server's
// agent protocol.  One TCP connection per agent, a handshake that proves
// both sides hold the same 8-byte shared key, and then authentication
// sessions multiplexed over the connection by a 16-bit session number.
// Every message either way is one 372-byte little-endian sorvatek_record.
//
// Event-driven: the caller starts a session, waits for the socket
// (sorvatek_wait), lets sorvatek_dispatch read one record and turn it into
// calls of the session's callbacks, and answers a question with
// sorvatek_answer.  Every connect, read and write is bounded by the agent's
// wait time.  No locks: an agent belongs to one caller at a time, and the
// process-wide session counter is used by one thread at a time.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>

#include <cstddef>
#include <cstdint>

#include "auth/des.h"

constexpr uint16_t SORVATEK_PORT = 2626;

// Little-endian wire integers, whatever the host's byte order.
struct sorvatek_le16 {
  uint8_t b[2];
  int16_t get() const { return static_cast<int16_t>(b[0] | b[1] << 8); }
  void set(int v) {
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
  }
};
struct sorvatek_le32 {
  uint8_t b[4];
  int32_t get() const {
    return static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                uint32_t(b[3]) << 24);
  }
  void set(uint32_t v) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  }
};

// One record as it goes over the wire.  Bytes 18 to 369 are enciphered
// while the server has encryption on.
struct sorvatek_record {
  sorvatek_le16 handle;     // the server's handle of the session; -1 before it named one
  sorvatek_le16 session;    // the agent's session number; -1 outside a session
  sorvatek_le32 server_id;  // the server's id of the session or request; -1 before it named one
  sorvatek_le16 command;    // agent to server: a letter
  sorvatek_le16 kind;       // server to agent: what the record says
  sorvatek_le16 value;      // question kind, or the sub-kind of a final answer
  sorvatek_le16 flag;       // question: >0 hidden answer, <0 after a challenge, 0 visible
  sorvatek_le16 spare;
  uint8_t reserved[10];
  char text[128];     // NUL-terminated text from the server, or the agent's hello
  uint8_t data[216];  // handshake fields, user name, answer or user record
};
static_assert(sizeof(sorvatek_record) == 372);
static_assert(offsetof(sorvatek_record, server_id) == 4 && offsetof(sorvatek_record, command) == 8);
static_assert(offsetof(sorvatek_record, kind) == 10 && offsetof(sorvatek_record, flag) == 14);
static_assert(offsetof(sorvatek_record, reserved) == 18 && offsetof(sorvatek_record, text) == 28);
static_assert(offsetof(sorvatek_record, data) == 156);

// The enciphered span.
constexpr size_t SORVATEK_CIPHER_OFFSET = 18;
constexpr size_t SORVATEK_CIPHER_LENGTH = 352;

// Handshake fields at the start of the data area.
struct sorvatek_handshake {
  sorvatek_le16 step;  // 0 agent's first, 1 server's challenge, 2 agent's response, 3 acceptance
  sorvatek_le16 protocol;
  sorvatek_le32 nonce;
  sorvatek_le32 response;  // the peer's nonce enciphered
  sorvatek_le32 unused[2];
  char agent[18];  // NUL-padded
};
static_assert(sizeof(sorvatek_handshake) == 38 && offsetof(sorvatek_handshake, agent) == 20);

// The agent's hello, in the text area of its handshake response.
struct sorvatek_hello {
  sorvatek_le16 session_limit;
  uint8_t change;  // 1 when configuration flag bit 1 is set
  uint8_t zero1;
  uint8_t primary;  // 1 when the connection is to the primary server
  uint8_t zero2;
  uint8_t pad[18];
  char library[34];
  char version[34];
};
static_assert(sizeof(sorvatek_hello) == 92 && offsetof(sorvatek_hello, library) == 24);
static_assert(offsetof(sorvatek_hello, version) == 58);

// Commands (agent to server).
constexpr int SORVATEK_CMD_HELLO = 'D';
constexpr int SORVATEK_CMD_RESPONSE = 'E';
constexpr int SORVATEK_CMD_START = 'A';
constexpr int SORVATEK_CMD_START_NAMELESS = '@';
constexpr int SORVATEK_CMD_START_ALT = 'I';
constexpr int SORVATEK_CMD_START_ALT_NAMELESS = 'H';
constexpr int SORVATEK_CMD_ANSWER = 'B';
constexpr int SORVATEK_CMD_UNSOLICITED_REPLY = 'S';
constexpr int SORVATEK_CMD_CANCEL = 'G';
constexpr int SORVATEK_CMD_PING = 'P';
constexpr int SORVATEK_CMD_CHANGE = 'C';

// Kinds (server to agent).
constexpr int SORVATEK_KIND_ACCEPTED = 7;
constexpr int SORVATEK_KIND_REJECTED = 8;
constexpr int SORVATEK_KIND_CHALLENGE = 'R';
constexpr int SORVATEK_KIND_HANDSHAKE_DONE = 'S';
constexpr int SORVATEK_KIND_FINAL = 'P';
constexpr int SORVATEK_KIND_QUESTION = 'Q';
constexpr int SORVATEK_KIND_UNSOLICITED = 'U';
constexpr int SORVATEK_KIND_NOTICE_W = 'W';
constexpr int SORVATEK_KIND_NOTICE_X = 'X';
constexpr int SORVATEK_KIND_ENCRYPT_ON = 0x60;
constexpr int SORVATEK_KIND_ENCRYPT_OFF = 'a';

// Question kind that asks for the user name.
constexpr int SORVATEK_QUESTION_USER = 3;
// Room of an answer (and of a user name) in the data area.
constexpr int SORVATEK_ANSWER_SIZE = 80;

// Error codes: the agent's last error.
constexpr int SORVATEK_E_NOMEM = 0x7001;
constexpr int SORVATEK_E_LIMIT = 0x7002;
constexpr int SORVATEK_E_NOCONN = 0x7003;  // no connection, closed socket or missing callback
constexpr int SORVATEK_E_BADARG = 0x7004;  // also an answer buffer not held from a question
constexpr int SORVATEK_E_NOSERVERID = 0x7005;
constexpr int SORVATEK_E_WRITE = 0x7020;
constexpr int SORVATEK_E_READ = 0x7021;          // a read or wait failed, or a record came short
constexpr int SORVATEK_E_TIMEOUT = 0x7022;       // the wait (or the connect) timed out
constexpr int SORVATEK_E_HS_CHALLENGE = 0x7030;  // reply not kind "R" with step 1
constexpr int SORVATEK_E_HS_RESPONSE = 0x7031;   // the server's response to our nonce is wrong
constexpr int SORVATEK_E_HS_ACCEPT = 0x7032;     // reply not kind "S" with step 3
constexpr int SORVATEK_E_CALLBACK = 0x7040;
constexpr int SORVATEK_E_PING = 0x7051;

// Configuration flags.
constexpr unsigned SORVATEK_F_PRIMARY = 0x1;  // this is the primary server
constexpr unsigned SORVATEK_F_CHANGE = 0x2;   // announced in the hello; needed by sorvatek_change
constexpr unsigned SORVATEK_F_ENCRYPT = 0x4;  // outgoing records enciphered (the server's switch)

struct sorvatek_agent_config {
  unsigned flags;
  int session_limit;  // 0: none
  int wait_seconds;   // 0: no limit
  char name[16];      // the agent name, NUL-terminated
  des_key_schedule key;
};

// A session's callbacks.  session is the agent's session number (-1 for
// records that name none); data is a record's 216-byte data area.
struct sorvatek_callbacks {
  // The answer buffer is the data area of the held question record: fill
  // it (at most size bytes) and pass it to sorvatek_answer.  Negative to
  // refuse the question.
  int (*question)(int session, char* answer, int size, int kind, int flag);
  // The number of characters taken, negative on error.
  int (*text)(int session, const char* text, int length, int value);
  // 0 means failure.
  int (*status)(int session, int status, int32_t server_id, const uint8_t* data, const char* text,
                int length);
  // Optional: answers instead of -1 when sending or allocating fails.
  int (*failure)(int session, int error);
};

struct sorvatek_session;

struct sorvatek_agent {
  int sock;  // -1 when closed
  unsigned flags;
  int session_limit;
  int wait_seconds;
  char name[16];
  des_key_schedule key;
  sockaddr_in server;
  char server_text[68];  // the start of the text area of the server's acceptance
  sorvatek_session* sessions;
  int session_count;
  int error;
};

// Connects to the server and runs the handshake: the socket (0 or more), or
// -1 with the error code set.  Allocates the agent when *agent is null;
// an existing one is reused (its socket closed first).  After a failure the
// agent stays allocated with its socket closed.
int sorvatek_agent_connect(const sockaddr_in* server, const sorvatek_agent_config* config,
                           sorvatek_agent** agent);

// Opens a session for the user (null or empty: a nameless start): the new
// session number, the failure callback's answer, or -1.  Mode 1 is the
// alternative start, any other the normal one.  A name longer than an
// answer's room is refused (bad argument), never cut.
int sorvatek_session_start(sorvatek_agent* agent, const char* user, const sorvatek_callbacks* callbacks,
                           int mode);

// Waits until the agent's socket (or a descriptor of the set, which then
// holds only the ready ones) can be read: 1 or more ready, 0 on timeout,
// -1 on failure.  0 seconds means the agent's wait time; a negative number
// (or a wait time of 0) means no limit.
int sorvatek_wait(sorvatek_agent* agent, fd_set* also, int seconds);
// The same with a limit in milliseconds (negative: none).
int sorvatek_wait_ms(sorvatek_agent* agent, fd_set* also, int ms);

// Reads one record and calls the callbacks it asks for: 0 handled, -1 on
// failure (error code set), or the question callback's negative answer when
// it refused a question.
int sorvatek_dispatch(sorvatek_agent* agent);

// Sends the answer in a buffer that sorvatek_dispatch handed to a question
// callback (length: the answer's length, at most its room): 0 sent, -1 for
// any other buffer (bad argument) or a send failure without failure
// callback.  The held record is released either way.
int sorvatek_answer(sorvatek_agent* agent, char* answer, int length);

// Forgets the session locally (its held records are released); nothing is
// sent.  0.
int sorvatek_session_end(sorvatek_agent* agent, int session);

// Forgets every session, closes the socket, frees the agent, clears the
// pointer.
void sorvatek_agent_close(sorvatek_agent** agent);

// Asks the server to end the session and forgets it: 0, or -1.
int sorvatek_session_cancel(sorvatek_agent* agent, int session);
// Sends a record whose header words are all -1: 0, or -1 (error 0x7051).
int sorvatek_ping(sorvatek_agent* agent);
// Sends a text of up to 10 characters for the session of that server id:
// 0, or -1 (no text, no such session, or configuration flag bit 1 unset).
int sorvatek_change(sorvatek_agent* agent, int32_t server_id, const char* text);
// Runs a whole session: starts it and dispatches until a final record has
// reached the status callback, sending each answer the question callback
// wrote (NUL-terminated).  1 when the server accepted, 0 when it did not,
// -1 on failure.
int sorvatek_authenticate(sorvatek_agent* agent, const char* user, const sorvatek_callbacks* callbacks);
// The last error code.
int sorvatek_error(const sorvatek_agent* agent);

// The next session number of the process: 1, 2, ... 32767, then 1 again.
int sorvatek_next_session();

// The response to a nonce: the block of x (little-endian) and four zero
// bytes enciphered under the key; its first four bytes, little-endian.
uint32_t sorvatek_nonce_cipher(uint32_t x, const des_key_schedule* key);
