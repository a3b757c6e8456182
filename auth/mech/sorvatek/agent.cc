// Token server agent protocol.
//
// Records are read and written whole, however TCP splits them, and every
// connect, wait, read and write is bounded by the agent's wait time, so a
// server that is blackholed or stalls mid-record holds its caller for
// seconds, not minutes.  The handshake nonce comes from the random
// generator: a challenge the server must answer has to be unpredictable.
//
// A question record stays with its session until it is answered or the
// session ends, so every record the agent takes is released exactly once;
// a question whose prompt nobody took is released at once, since no caller
// can ever answer it.
#include "auth/mech/sorvatek/agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "auth/authnet.h"
#include "auth/mechanism.h"
#include "auth/random.h"

// Runs numbered sessions with a token server over an agent's single TCP connection, turning
// incoming records into callback calls and the caller's answers into outgoing records. A caller
// connects, which includes the handshake, starts a session, then alternates waiting and
// dispatching until a status callback reports the outcome. The buffer given to the question
// callback is the data area of a held record, so its address alone later tells which question is
// being answered. The agent owns its sessions and each session owns its held records; closing the
// agent releases them all. The reason for a failure stays in the agent's error field until a later
// call resets it.
struct sorvatek_held {
  sorvatek_held* next;
  sorvatek_record record;
};

// Linked into the agent's list only once its start record has been sent, and freed by
// sorvatek_session_end. Callbacks may end a session, so code that needs it after a callback looks
// it up again by number.
struct sorvatek_session {
  sorvatek_session* next;
  int number;
  // Handle and server id are -1 until the server's first record for the session, then follow the
  // latest record; later requests send them back.
  int handle;
  int32_t server_id;
  sockaddr_in server;
  sorvatek_callbacks callbacks;
  // Holds at most 10 characters and the terminator; the start record carries the name uncut.
  char user[11];
  sorvatek_held* held;  // question records not answered yet, newest first
  int finished;         // 0 open, 1 accepted, 2 ended otherwise
};

namespace {

constexpr int kProtocol = 2;
constexpr const char* kLibrary = "Sorvatek Agent Library";
constexpr const char* kVersion = "v1.30";

// Shared by all agents of the process, so that a number identifies a session across connections,
// as callbacks receive only the number. It has no lock of its own; callers must serialise.
int session_counter = 0;

// Returns -1 so that a caller can record the reason and leave in one statement.
int fail(sorvatek_agent* a, int code) {
  a->error = code;
  return -1;
}

// Can be repeated: the descriptor becomes -1, so a number the system has since reused is not
// closed a second time.
void close_socket(sorvatek_agent* a) {
  if (a->sock >= 0) close(a->sock);
  a->sock = -1;
}

// A wait time of zero or less means no limit, returned as -1. Larger values are capped before
// multiplying: 5 gives 5000, while anything above INT_MAX / 1000 gives INT_MAX instead of
// overflowing.
int wait_ms(const sorvatek_agent* a) {
  return a->wait_seconds > 0 ? (a->wait_seconds > INT_MAX / 1000 ? INT_MAX : a->wait_seconds * 1000) : -1;
}

// A deadline has no form for "forever", so an unlimited wait becomes INT_MAX milliseconds, about
// 24 days.
authnet_deadline io_deadline(const sorvatek_agent* a) {
  const int ms = wait_ms(a);
  return authnet_deadline_in(ms < 0 ? INT_MAX : ms);
}

void put_header(sorvatek_record* r, int handle, int session, int32_t server_id, int command) {
  r->handle.set(handle);
  r->session.set(session);
  r->server_id.set(static_cast<uint32_t>(server_id));
  r->command.set(command);
}

// Copies at most room - 1 characters of the text, NUL-padded to room.
void put_name(char* field, size_t room, const char* name) {
  memset(field, 0, room);
  // With a room of 11, a 14-character name keeps its first 10 characters; the zeroed last byte
  // ends it.
  memcpy(field, name, strnlen(name, room - 1));
}

// Encrypts in place, so after a successful or failed send the caller's record may hold ciphertext
// and must not be read as plain fields or sent again.
int send_record(sorvatek_agent* a, sorvatek_record* r) {
  if (a->sock < 0) return fail(a, SORVATEK_E_NOCONN);
  if (a->flags & SORVATEK_F_ENCRYPT) {
    uint8_t* span = reinterpret_cast<uint8_t*>(r) + SORVATEK_CIPHER_OFFSET;
    des_buffer_crypt(span, span, SORVATEK_CIPHER_LENGTH, &a->key);
  }
  if (authnet_send(a->sock, r, sizeof *r, io_deadline(a)) != 0) return fail(a, SORVATEK_E_WRITE);
  return 0;
}

int read_record(sorvatek_agent* a, sorvatek_record* r) {
  if (a->sock < 0) return fail(a, SORVATEK_E_NOCONN);
  if (authnet_recv_exact(a->sock, r, sizeof *r, io_deadline(a)) != 0) return fail(a, SORVATEK_E_READ);
  return 0;
}

// Waits for the next record and reads it whole.
int receive(sorvatek_agent* a, sorvatek_record* r) {
  // A timeout also counts as failure here, with the code left by the wait. The wait and the read
  // have separate limits: with 5 seconds configured, a record can take up to about 10.
  if (sorvatek_wait_ms(a, nullptr, wait_ms(a)) <= 0) return -1;
  return read_record(a, r);
}

sorvatek_session* find_number(const sorvatek_agent* a, int number) {
  for (sorvatek_session* s = a->sessions; s; s = s->next)
    if (s->number == number) return s;
  return nullptr;
}

// Held records may carry an answer (a passcode): wiped before they go.
void drop(sorvatek_held* h) {
  // Accepts null, so sorvatek_answer can call it whether or not it found a record. explicit_bzero
  // is used because a plain memset just before free may be optimised away.
  if (!h) return;
  explicit_bzero(h, sizeof *h);
  free(h);
}

void release_held(sorvatek_session* s) {
  while (sorvatek_held* h = s->held) {
    s->held = h->next;
    drop(h);
  }
}

size_t text_length(const sorvatek_record& r) { return strnlen(r.text, sizeof r.text); }

// Three steps prove knowledge of the shared key on both sides: the server enciphers our nonce, we
// encipher its nonce, and it confirms. The step field must run 1, 2, 3, and each failed check has
// its own error code. The same record and handshake structures are reused, so values must be taken
// from a reply before it is overwritten.
int handshake(sorvatek_agent* a) {
  sorvatek_record rec{};
  sorvatek_handshake hs{};
  put_header(&rec, -1, -1, -1, SORVATEK_CMD_HELLO);
  const uint32_t nonce = random_word(1023, 1);
  hs.protocol.set(kProtocol);
  hs.nonce.set(nonce);
  put_name(hs.agent, sizeof hs.agent, a->name);
  memcpy(rec.data, &hs, sizeof hs);
  if (send_record(a, &rec) != 0 || receive(a, &rec) != 0) return -1;

  memcpy(&hs, rec.data, sizeof hs);
  if (rec.kind.get() != SORVATEK_KIND_CHALLENGE || hs.step.get() != 1)
    return fail(a, SORVATEK_E_HS_CHALLENGE);
  // Compared with the local nonce, since hs.nonce now holds the server's challenge.
  if (static_cast<uint32_t>(hs.response.get()) != sorvatek_nonce_cipher(nonce, &a->key))
    return fail(a, SORVATEK_E_HS_RESPONSE);

  // The challenge goes back as our response, with the hello in its text.
  put_header(&rec, -1, -1, -1, SORVATEK_CMD_RESPONSE);
  hs.step.set(2);
  hs.protocol.set(kProtocol);
  hs.response.set(sorvatek_nonce_cipher(static_cast<uint32_t>(hs.nonce.get()), &a->key));
  put_name(hs.agent, sizeof hs.agent, a->name);
  memcpy(rec.data, &hs, sizeof hs);
  sorvatek_hello hello{};
  hello.session_limit.set(a->session_limit);
  hello.change = (a->flags & SORVATEK_F_CHANGE) ? 1 : 0;
  hello.primary = (a->flags & SORVATEK_F_PRIMARY) ? 1 : 0;
  put_name(hello.library, sizeof hello.library, kLibrary);
  put_name(hello.version, sizeof hello.version, kVersion);
  memset(rec.text, 0, sizeof rec.text);
  memcpy(rec.text, &hello, sizeof hello);
  if (send_record(a, &rec) != 0 || receive(a, &rec) != 0) return -1;

  memcpy(&hs, rec.data, sizeof hs);
  if (rec.kind.get() != SORVATEK_KIND_HANDSHAKE_DONE || hs.step.get() != 3)
    return fail(a, SORVATEK_E_HS_ACCEPT);
  memcpy(a->server_text, rec.text, sizeof a->server_text);
  return 0;
}

// A status callback returns nonzero to say it handled the record; zero becomes
// SORVATEK_E_CALLBACK.
int call_status(sorvatek_agent* a, const sorvatek_callbacks& cb, int session, int status, int32_t server_id,
                const sorvatek_record& r) {
  if (cb.status(session, status, server_id, r.data, r.text, static_cast<int>(text_length(r))) == 0)
    return fail(a, SORVATEK_E_CALLBACK);
  return 0;
}

// A final answer: the text, then the status.
int final_answer(sorvatek_agent* a, sorvatek_session* s, const sorvatek_record& r, bool accepted) {
  // Number and callbacks are copied first because the text callback may end the session and free
  // s.
  const int number = s->number;
  const sorvatek_callbacks cb = s->callbacks;
  if (cb.text(number, r.text, static_cast<int>(text_length(r)), r.value.get()) < 0)
    return fail(a, SORVATEK_E_CALLBACK);
  // Marked before the status callback runs, so sorvatek_authenticate sees the end of the session.
  // Unlike in question(), a text callback that takes zero characters is no obstacle here.
  if ((s = find_number(a, number))) s->finished = accepted ? 1 : 2;
  // A rejection is reported with server id -1, which is how a status callback tells it from an
  // acceptance.
  return accepted ? call_status(a, cb, number, 0, r.server_id.get(), r)
                  : call_status(a, cb, number, r.value.get(), -1, r);
}

int question(sorvatek_agent* a, sorvatek_session* s, const sorvatek_record& r) {
  const int number = s->number;
  const sorvatek_callbacks cb = s->callbacks;
  const int taken = cb.text(number, r.text, static_cast<int>(text_length(r)), r.value.get());
  if (taken < 0) return fail(a, SORVATEK_E_CALLBACK);
  // A prompt that was not shown cannot be answered.
  if (taken == 0 || !(s = find_number(a, number))) return 0;
  auto* h = static_cast<sorvatek_held*>(auth_alloc(sizeof(sorvatek_held)));
  if (!h) {
    // Without a failure callback this is a plain -1; with one, its return value decides whether
    // dispatching counts as failed.
    a->error = SORVATEK_E_NOMEM;
    return cb.failure ? cb.failure(number, SORVATEK_E_NOMEM) : -1;
  }
  // The record is linked before the question callback runs, so the callback may call
  // sorvatek_answer at once and the buffer has an owner even if the callback fails. After that
  // call h may be gone and is not touched again.
  h->record = r;
  h->next = s->held;
  s->held = h;
  const int answer = cb.question(number, reinterpret_cast<char*>(h->record.data), SORVATEK_ANSWER_SIZE,
                                 r.value.get(), r.flag.get());
  if (answer < 0) {
    a->error = SORVATEK_E_CALLBACK;
    return answer;
  }
  return 0;
}

int for_session(sorvatek_agent* a, sorvatek_session* s, const sorvatek_record& r) {
  // Updated before the kind is looked at, so even an ignored record refreshes what the next
  // request sends.
  s->handle = r.handle.get();
  s->server_id = r.server_id.get();
  switch (r.kind.get()) {
    case SORVATEK_KIND_ACCEPTED:
      return final_answer(a, s, r, true);
    case SORVATEK_KIND_REJECTED:
      return final_answer(a, s, r, false);
    case SORVATEK_KIND_FINAL:
      // A final record carries the verdict in its value field. One that is neither accepted nor
      // rejected ends the session without its text being passed to the text callback.
      if (r.value.get() == SORVATEK_KIND_ACCEPTED || r.value.get() == SORVATEK_KIND_REJECTED)
        return final_answer(a, s, r, r.value.get() == SORVATEK_KIND_ACCEPTED);
      s->finished = 2;
      return call_status(a, s->callbacks, s->number, r.value.get(), -1, r);
    case SORVATEK_KIND_QUESTION:
      return question(a, s, r);
    default:
      return 0;
  }
}

// Handles records whose session number matches no open session. Callbacks reached from here get
// session -1, since no particular session is addressed.
int unsolicited(sorvatek_agent* a, const sorvatek_record& r) {
  switch (r.kind.get()) {
    case SORVATEK_KIND_UNSOLICITED: {
      sorvatek_record reply{};
      put_header(&reply, -1, -1, -1, SORVATEK_CMD_UNSOLICITED_REPLY);
      reply.kind.set(SORVATEK_KIND_UNSOLICITED);
      if (send_record(a, &reply) == 0) return 0;
      // The newest session's status callback is told of the failed reply; its result is ignored,
      // and the error is set afterwards because call_status may have stored its own.
      if (a->sessions) call_status(a, a->sessions->callbacks, -1, SORVATEK_CMD_UNSOLICITED_REPLY, -1, r);
      a->error = SORVATEK_E_WRITE;
      return -1;
    }
    case SORVATEK_KIND_NOTICE_W:
    case SORVATEK_KIND_NOTICE_X:
      // Only the first session with the matching server id is told, so a notice is not delivered
      // twice when several sessions share a server.
      for (sorvatek_session* s = a->sessions; s; s = s->next)
        if (s->server_id == r.server_id.get())
          return call_status(a, s->callbacks, -1, r.kind.get(), r.server_id.get(), r);
      return 0;
    case SORVATEK_KIND_ENCRYPT_ON:
      // Takes effect from the next send_record on.
      a->flags |= SORVATEK_F_ENCRYPT;
      return 0;
    case SORVATEK_KIND_ENCRYPT_OFF:
      a->flags &= ~SORVATEK_F_ENCRYPT;
      return 0;
    default:
      return 0;
  }
}

// Finds the held record whose data area is the buffer (by address only).
sorvatek_held* take_held(sorvatek_agent* a, const char* buffer, sorvatek_session** owner) {
  // Unlinks the record as well as finding it, so ownership passes to the caller, which must drop
  // it. A second answer with the same buffer finds nothing. The buffer is compared but never read,
  // so a stale pointer does no harm here.
  for (sorvatek_session* s = a->sessions; s; s = s->next)
    for (sorvatek_held** p = &s->held; *p; p = &(*p)->next)
      if (reinterpret_cast<const char*>((*p)->record.data) == buffer) {
        sorvatek_held* h = *p;
        *p = h->next;
        *owner = s;
        return h;
      }
  return nullptr;
}

}  // namespace

// The number fills the first four bytes of a DES block, lowest byte first, and the other four stay
// zero: 0x01020304 becomes 04 03 02 01 00 00 00 00. The first four bytes of the result are read
// back in the same order, independent of the host's byte order.
uint32_t sorvatek_nonce_cipher(uint32_t x, const des_key_schedule* key) {
  uint8_t block[8] = {};
  for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(x >> (8 * i));
  des_block_crypt(block, block, key);
  return uint32_t(block[0]) | uint32_t(block[1]) << 8 | uint32_t(block[2]) << 16 | uint32_t(block[3]) << 24;
}

int sorvatek_next_session() {
  // Numbers run from 1 to 32767 and then restart at 1, so 0 and negative values stay free to mean
  // "no session".
  session_counter = session_counter >= 32767 ? 1 : session_counter + 1;
  return session_counter;
}

// Returns the socket, or -1. A non-null *agent is reused, which lets a caller try one server after
// another with the same agent. After a failed connect the agent stays allocated so its error can
// be read; the caller must still close it.
int sorvatek_agent_connect(const sockaddr_in* server, const sorvatek_agent_config* config,
                           sorvatek_agent** agent) {
  if (!agent || !server || !config) return -1;
  sorvatek_agent* a = *agent;
  if (!a) {
    a = static_cast<sorvatek_agent*>(auth_alloc(sizeof(sorvatek_agent)));
    if (!a) return -1;
    memset(a, 0, sizeof *a);
    // Must precede close_socket below: the zeroed field would otherwise name descriptor 0.
    a->sock = -1;
    *agent = a;
  }
  a->error = 0;
  close_socket(a);
  // The configuration cannot switch encryption on; each connection starts without it until the
  // server asks.
  a->flags = config->flags & ~SORVATEK_F_ENCRYPT;
  a->session_limit = config->session_limit;
  a->wait_seconds = config->wait_seconds;
  put_name(a->name, sizeof a->name, config->name);
  a->key = config->key;
  a->server = *server;
  memset(a->server_text, 0, sizeof a->server_text);

  a->sock = authnet_connect(SOCK_STREAM, server, io_deadline(a));
  if (a->sock < 0) return fail(a, errno == ETIMEDOUT ? SORVATEK_E_TIMEOUT : SORVATEK_E_NOCONN);
  if (handshake(a) != 0) {
    close_socket(a);
    return -1;
  }
  return a->sock;
}

// Returns the new session's number. On a failed allocation or send, a failure callback's return
// value is returned instead, so its sign matters to the caller. A null or empty user selects a
// nameless start, after which the server may ask for the name.
int sorvatek_session_start(sorvatek_agent* a, const char* user, const sorvatek_callbacks* callbacks,
                           int mode) {
  a->error = 0;
  if (!callbacks || !callbacks->question || !callbacks->text || !callbacks->status || a->sock < 0)
    return fail(a, SORVATEK_E_NOCONN);
  const size_t length = user ? strlen(user) : 0;
  if (length > SORVATEK_ANSWER_SIZE) return fail(a, SORVATEK_E_BADARG);
  // A limit of zero or less means none; with a limit of 2, a third open session is refused.
  if (a->session_limit > 0 && a->session_count >= a->session_limit) return fail(a, SORVATEK_E_LIMIT);
  auto* s = static_cast<sorvatek_session*>(auth_alloc(sizeof(sorvatek_session)));
  if (!s) {
    a->error = SORVATEK_E_NOMEM;
    return callbacks->failure ? callbacks->failure(-1, SORVATEK_E_NOMEM) : -1;
  }
  *s = sorvatek_session{};
  s->number = sorvatek_next_session();
  s->handle = -1;
  s->server_id = -1;
  s->server = a->server;
  s->callbacks = *callbacks;
  put_name(s->user, sizeof s->user, user ? user : "");

  sorvatek_record rec{};
  const int command = mode == 1 ? (length ? SORVATEK_CMD_START_ALT : SORVATEK_CMD_START_ALT_NAMELESS)
                                : (length ? SORVATEK_CMD_START : SORVATEK_CMD_START_NAMELESS);
  put_header(&rec, s->handle, s->number, s->server_id, command);
  if (length) memcpy(rec.data, user, length);
  // The session is not yet in the list, so a failed send needs only this free and leaves the count
  // alone.
  if (send_record(a, &rec) != 0) {
    const int number = s->number;
    free(s);
    return callbacks->failure ? callbacks->failure(number, SORVATEK_E_WRITE) : -1;
  }
  s->next = a->sessions;
  a->sessions = s;
  ++a->session_count;
  return s->number;
}

// Returns the number of ready descriptors, 0 on timeout or -1 on failure; a negative ms waits
// forever. With a set in also, a positive result may come from another descriptor alone, so the
// set must be checked before dispatching.
int sorvatek_wait_ms(sorvatek_agent* a, fd_set* also, int ms) {
  a->error = 0;
  if (a->sock < 0) return fail(a, SORVATEK_E_NOCONN);
  std::vector<pollfd> fds{{a->sock, POLLIN, 0}};
  if (also)
    for (int fd = 0; fd < FD_SETSIZE; ++fd)
      if (fd != a->sock && FD_ISSET(fd, also)) fds.push_back({fd, POLLIN, 0});
  const authnet_deadline deadline = authnet_deadline_in(ms < 0 ? 0 : ms);
  int n;
  // The remaining time is recomputed on each turn, so repeated signals cannot stretch the wait.
  do n = poll(fds.data(), fds.size(), ms < 0 ? -1 : authnet_remaining_ms(deadline));
  while (n < 0 && errno == EINTR);
  if (n < 0) return fail(a, SORVATEK_E_READ);
  if (n == 0) {
    a->error = SORVATEK_E_TIMEOUT;
    return 0;
  }
  // The set is rewritten only when something is ready; on timeout or failure it stays as passed.
  // The agent's socket appears in it only if the caller had put it there. Hangups and errors count
  // as ready too.
  if (also) {
    const bool agent_asked = FD_ISSET(a->sock, also);
    FD_ZERO(also);
    for (const pollfd& p : fds)
      if (p.revents && (p.fd != a->sock || agent_asked)) FD_SET(p.fd, also);
  }
  return n;
}

int sorvatek_wait(sorvatek_agent* a, fd_set* also, int seconds) {
  // Zero means the agent's own wait time, not an immediate poll; negative means no limit.
  if (seconds == 0) return sorvatek_wait_ms(a, also, wait_ms(a));
  if (seconds < 0) return sorvatek_wait_ms(a, also, -1);
  return sorvatek_wait_ms(a, also, seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000);
}

// Reads and handles one record, blocking up to the agent's wait time if it has not fully arrived,
// so callers wait for readiness first.
int sorvatek_dispatch(sorvatek_agent* a) {
  a->error = 0;
  sorvatek_record rec;
  if (read_record(a, &rec) != 0) return -1;
  if (sorvatek_session* s = find_number(a, rec.session.get())) return for_session(a, s, rec);
  return unsolicited(a, rec);
}

// The pointer must be the one given to the question callback, and it is invalid after this call
// whatever the result, since the held record is freed. A length out of range therefore also uses
// up the question.
int sorvatek_answer(sorvatek_agent* a, char* answer, int length) {
  a->error = 0;
  sorvatek_session* s = nullptr;
  sorvatek_held* h = take_held(a, answer, &s);
  if (!h || length < 0 || length > SORVATEK_ANSWER_SIZE) {
    drop(h);
    return fail(a, SORVATEK_E_BADARG);
  }
  sorvatek_record& r = h->record;
  if (r.value.get() == SORVATEK_QUESTION_USER) {
    memset(s->user, 0, sizeof s->user);
    memcpy(s->user, answer, strnlen(answer, std::min<size_t>(length, sizeof s->user - 1)));
  }
  // The length is not sent: the whole data area goes out as it stands, so the caller must clear
  // the bytes after the answer.
  put_header(&r, s->handle, s->number, s->server_id, SORVATEK_CMD_ANSWER);
  const int sent = send_record(a, &r);
  drop(h);
  if (sent == 0) return 0;
  return s->callbacks.failure ? s->callbacks.failure(s->number, a->error) : -1;
}

// Purely local: nothing is sent to the server. An unknown number is accepted and changes nothing.
int sorvatek_session_end(sorvatek_agent* a, int session) {
  a->error = 0;
  for (sorvatek_session** p = &a->sessions; *p; p = &(*p)->next) {
    if ((*p)->number != session) continue;
    sorvatek_session* s = *p;
    *p = s->next;
    release_held(s);
    free(s);
    --a->session_count;
    break;
  }
  return 0;
}

void sorvatek_agent_close(sorvatek_agent** agent) {
  if (!agent || !*agent) return;
  sorvatek_agent* a = *agent;
  while (a->sessions) sorvatek_session_end(a, a->sessions->number);
  // Sessions go first because ending them uses the agent; the key is wiped before its memory is
  // released.
  close_socket(a);
  explicit_bzero(&a->key, sizeof a->key);
  free(a);
  *agent = nullptr;
}

int sorvatek_session_cancel(sorvatek_agent* a, int session) {
  a->error = 0;
  const sorvatek_session* s = find_number(a, session);
  if (!s) return fail(a, SORVATEK_E_BADARG);
  sorvatek_record rec{};
  put_header(&rec, s->handle, s->number, s->server_id, SORVATEK_CMD_CANCEL);
  const int sent = send_record(a, &rec);
  // Saved because ending the session resets the error. The session ends even when the cancel
  // record could not be sent.
  const int error = a->error;
  sorvatek_session_end(a, session);
  a->error = error;
  return sent;
}

int sorvatek_ping(sorvatek_agent* a) {
  a->error = 0;
  sorvatek_record rec{};
  put_header(&rec, -1, -1, -1, SORVATEK_CMD_PING);
  // Success means only that the record was written; no reply is awaited. The specific send error
  // is replaced by SORVATEK_E_PING.
  return send_record(a, &rec) == 0 ? 0 : fail(a, SORVATEK_E_PING);
}

int sorvatek_change(sorvatek_agent* a, int32_t server_id, const char* text) {
  a->error = 0;
  // Needs an agent connected with SORVATEK_F_CHANGE and a text of 1 to 10 characters.
  if (!(a->flags & SORVATEK_F_CHANGE) || !text || !*text || strlen(text) > 10)
    return fail(a, SORVATEK_E_BADARG);
  const sorvatek_session* s = a->sessions;
  while (s && s->server_id != server_id) s = s->next;
  if (!s) return fail(a, SORVATEK_E_NOSERVERID);
  sorvatek_record rec{};
  put_header(&rec, s->handle, s->number, s->server_id, SORVATEK_CMD_CHANGE);
  memcpy(rec.data, text, strlen(text));
  return send_record(a, &rec);
}

// Runs a whole session and returns 1 if accepted, 0 if it ended otherwise, -1 on failure. The
// question callback must fill its buffer before returning, because the loop sends whatever it
// holds on the next turn.
int sorvatek_authenticate(sorvatek_agent* a, const char* user, const sorvatek_callbacks* callbacks) {
  const int number = sorvatek_session_start(a, user, callbacks, 0);
  // A failure callback may return a positive value, so the number is also checked against the
  // list.
  if (number <= 0 || !find_number(a, number)) return -1;
  int result = -1;
  for (;;) {
    // Looked up afresh each turn, since a callback may have ended the session.
    sorvatek_session* s = find_number(a, number);
    if (!s) break;
    if (s->finished) {
      result = s->finished == 1;
      break;
    }
    if (s->held) {
      char* answer = reinterpret_cast<char*>(s->held->record.data);
      if (sorvatek_answer(a, answer, static_cast<int>(strnlen(answer, SORVATEK_ANSWER_SIZE))) != 0) break;
      continue;
    }
    if (sorvatek_wait(a, nullptr, 0) <= 0 || sorvatek_dispatch(a) < 0) break;
  }
  const int error = a->error;
  sorvatek_session_end(a, number);
  a->error = error;
  return result;
}

int sorvatek_error(const sorvatek_agent* a) { return a ? a->error : SORVATEK_E_NOCONN; }
