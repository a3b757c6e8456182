// One connection of the TACACS+ stand-in: packets in, sessions, replies.
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "auth/auth.h"
#include "auth/mech/skey.h"
#include "runtime/conf/str_escape.h"
#include "standin/tacacs/tacacsd.h"

namespace tacacsd {

namespace {

// Values of the header's type byte that handle accepts; a packet of another type closes the
// connection.
constexpr uint8_t kAuthentication = 1, kAuthorization = 2;
constexpr uint8_t kUnencrypted = 0x01;
constexpr uint8_t kPass = 1, kFail = 2, kGetData = 3, kGetUser = 4, kGetPass = 5;
constexpr uint8_t kNoEcho = 0x01;
constexpr uint8_t kAuthorFail = 0x10;
constexpr uint8_t kContinueAbort = 0x01;
// The length in a client's header is a 32-bit claim, so run compares it with this limit before it
// allocates the body.
constexpr size_t kClientBodyMax = 65536;
constexpr size_t kOversize = 521;
constexpr size_t kOverclaim = 200;

// The S/Key dialogues share the key file and the concurrent-login guard.
std::mutex skey_lock;

// High byte first, and bits above the low 16 are dropped: 521 is stored as 0x02 0x09. The two
// bytes must already exist in the vector.
void put16(std::vector<uint8_t>& b, size_t at, size_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

size_t get16(const uint8_t* p) { return static_cast<size_t>(p[0]) << 8 | p[1]; }

// Does no bounds check of its own, so callers must first have proved that the body's length fields
// add up to its size.
std::string text_at(const std::vector<uint8_t>& b, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()) + at, n);
}

// State kept between the packets of one session id. The stage says how the next packet's text is
// to be read: as a name, a password, input of the S/Key dialogue, or not at all when replies are
// scripted.
struct session {
  enum stage_t { want_user, want_password, skey, scripted } stage = want_user;
  uint8_t next_seq = 1;  // of the client's next packet
  std::string user;
  std::unique_ptr<skey_dialogue> dialogue;

  // Runs when handle erases the session or when the connection goes away with sessions still open,
  // so a started dialogue is ended on either path. It takes skey_lock itself and must not run
  // while the same thread holds that lock.
  ~session() {
    if (dialogue) {
      std::lock_guard<std::mutex> g(skey_lock);
      skey_dialogue_end(dialogue.get());
    }
  }
};

// A reply to send: its status and flags (authentication) or status and
// arguments (authorization), with the server message.
struct reply {
  uint8_t status = 0, flags = 0;
  std::string message;
  std::vector<std::string> args;
  // True by default, so a path that sets nothing but a failing status also ends the session; a
  // path that expects another packet must clear it.
  bool ends = true;  // the session is over once it is sent
};

// Lives in a single thread, so sessions_ needs no lock. The options are held by reference and must
// outlive the connection.
class connection {
 public:
  connection(int fd, const options& opt) : fd_(fd), opt_(opt) {}
  void run();

 private:
  bool read_exact(void* buf, size_t n);
  bool send_all(const std::vector<uint8_t>& bytes);
  // Handles one packet: false when the connection is to close.
  bool handle(const header& h, std::vector<uint8_t>& body);
  bool authentication(const header& h, const std::vector<uint8_t>& body, session& s, bool first, reply* r);
  bool authorization(const std::vector<uint8_t>& body, reply* r);
  void skey_step(session& s, const std::string& input, reply* r);
  void send_reply(const header& request, const reply& r);
  // The fault mode played on replies to packets of the type.
  fault fault_of(uint8_t type) const {
    // An author-fault setting wins for authorization packets; without one they fall back to the
    // general fault, as authentication packets always do.
    return type == kAuthorization && opt_.author_fault != fault::none ? opt_.author_fault : opt_.fault;
  }

  int fd_;
  const options& opt_;
  std::map<uint32_t, session> sessions_;
};

// TCP may deliver a packet in pieces, so this loops until n bytes are in. It returns false on end
// of stream or an error, after logging which it was; for n of 0 it returns true without reading,
// as with an empty body.
bool connection::read_exact(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t got = 0; got < n;) {
    const ssize_t k = recv(fd_, p + got, n - got, 0);
    if (k > 0) {
      got += static_cast<size_t>(k);
    } else if (k == 0) {
      log_line(got ? "closed within a packet" : "closed");
      return false;
    } else if (errno != EINTR) {
      log_line(errno == ECONNRESET ? "reset" : std::string("error ") + strerror(errno));
      return false;
    }
  }
  return true;
}

bool connection::send_all(const std::vector<uint8_t>& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into an error return instead of a SIGPIPE.
    const ssize_t k = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    sent += static_cast<size_t>(k);
  }
  return true;
}

void connection::run() {
  log_line("connection");
  for (;;) {
    uint8_t head[kHeaderBytes];
    if (!read_exact(head, sizeof head)) return;
    const header h = unpack(head);
    char line[160];
    snprintf(line, sizeof line, "packet version=%02x type=%d seq=%d flags=%d session=%08x length=%u",
             h.version, h.type, h.seq, h.flags, h.session_id, h.length);
    log_line(line);
    if (h.length > kClientBodyMax) {
      log_line("fault body longer than 65536 bytes");
      return;
    }
    std::vector<uint8_t> body(h.length);
    if (!read_exact(body.data(), body.size()) || !handle(h, body)) return;
  }
}

bool connection::handle(const header& h, std::vector<uint8_t>& body) {
  // Only the high four bits, the major version, are checked: 0xC0 and 0xC1 both pass, 0xD0 does
  // not.
  if ((h.version & 0xF0) != 0xC0) {
    log_line("fault major version");
    return false;
  }
  // Under a key every body must be obfuscated.  Without one a client may
  // send bodies in the clear (with the flag) or obfuscated with the empty
  // key, as some clients do; the reply follows the client.
  if ((h.flags & kUnencrypted) && !opt_.key.empty()) {
    log_line("fault unencrypted packet under a key");
    return false;
  }
  // Has to be asked before the next line, because operator[] creates the session when the id is
  // new.
  const bool first = !sessions_.count(h.session_id);
  session& s = sessions_[h.session_id];
  if (h.seq != s.next_seq) {
    log_line("fault sequence number " + std::to_string(h.seq) + ", expected " + std::to_string(s.next_seq));
    return false;
  }
  // Client packets carry odd numbers and replies the even ones between: after 1 the reply is 2 and
  // the client's next must be 3. A new session starts at 1, so a conversation cannot be joined
  // midway.
  s.next_seq = static_cast<uint8_t>(h.seq + 2);
  // The pad depends on the version, sequence number and session id, so the header must be passed
  // just as it was received. The body is decoded in place, and the handlers below see plain bytes.
  if (!(h.flags & kUnencrypted)) obfuscate(body, h, opt_.key);

  reply r;
  bool ok;
  if (h.type == kAuthentication) {
    ok = authentication(h, body, s, first, &r);
  } else if (h.type == kAuthorization && first) {
    if (fault_of(kAuthorization) == fault::author_close) {
      log_line("closing on authorization");
      return false;
    }
    ok = authorization(body, &r);
  } else {
    log_line("fault packet type " + std::to_string(h.type));
    return false;
  }
  if (!ok) return false;
  send_reply(h, r);
  if (!r.ends) return true;
  // Destroys the session, which also ends its S/Key dialogue, and leaves s dangling; nothing after
  // this may use s. The id can then start a new session at sequence 1.
  sessions_.erase(h.session_id);
  // Without single-connection mode a session's end ends the connection;
  // a server playing a fault keeps it, to see how the client leaves.
  return opt_.keep_open || fault_of(h.type) != fault::none;
}

// Fills the reply for a START (first) or a CONTINUE. False means a malformed body and closes the
// connection without a reply; a refused login returns true with a FAIL status.
bool connection::authentication(const header& h, const std::vector<uint8_t>& body, session& s, bool first,
                                reply* r) {
  std::string input;
  if (first) {
    // A START has 8 fixed bytes, the last four being the lengths of user, port, remote address and
    // data. User "bob" and port "tty0" with the others empty need 8+3+4+0+0 = 15 bytes. The size
    // test comes first so that those length bytes can be read.
    if (body.size() < 8 || 8u + body[4] + body[5] + body[6] + body[7] != body.size()) {
      log_line("fault START lengths do not add up to the body");
      return false;
    }
    s.user = text_at(body, 8, body[4]);
    const std::string port = text_at(body, 8 + body[4], body[5]);
    log_line("start action=" + std::to_string(body[0]) + " priv=" + std::to_string(body[1]) +
             " type=" + std::to_string(body[2]) + " service=" + std::to_string(body[3]) +
             " user=" + escape(s.user) + " port=" + escape(port) + " rem=" + std::to_string(body[6]) +
             " data=" + std::to_string(body[7]) + " minor=" + std::to_string(h.version & 0x0F));
    // The START's user name, possibly empty, serves as the first input, so the S/Key dialogue is
    // stepped at once without waiting for a CONTINUE.
    input = s.user;
    if (opt_.scripted) {
      s.stage = session::scripted;
    } else if (port.rfind("skey:", 0) == 0) {
      s.stage = session::skey;
      s.dialogue = std::make_unique<skey_dialogue>();
      std::lock_guard<std::mutex> g(skey_lock);
      // Without a key file the start is not attempted. The 5 skips "skey:", so "skey:3" passes 3;
      // text that is not a number passes 0.
      if (opt_.skeykeys.empty() ||
          skey_dialogue_start(s.dialogue.get(), opt_.skeykeys.c_str(), atoi(port.c_str() + 5)) != 0) {
        // Drops the dialogue that did not start, so the session's destructor will not try to end
        // it.
        s.dialogue.reset();
        r->status = kFail;
        return true;
      }
    } else {
      s.stage = s.user.empty() ? session::want_user : session::want_password;
    }
  } else {
    // A CONTINUE has 5 fixed bytes: two 16-bit lengths, for the user's message and for data, then
    // the flags. The answer "secret" without data needs 5+6+0 = 11 bytes.
    if (body.size() < 5 || 5 + get16(body.data()) + get16(body.data() + 2) != body.size()) {
      log_line("fault CONTINUE lengths do not add up to the body");
      return false;
    }
    input = text_at(body, 5, get16(body.data()));
    log_line("continue length=" + std::to_string(input.size()) + " flags=" + std::to_string(body[4]));
    if (body[4] & kContinueAbort) {
      r->status = kFail;
      return true;
    }
  }

  // Placed after parsing, so malformed bodies and aborts are still handled as usual. The session
  // stays open, and the client is asked again for as long as it answers.
  if (opt_.fault == fault::getuser) {
    *r = {kGetUser, 0, "Username: ", {}, false};
    return true;
  }
  switch (s.stage) {
    case session::scripted:
      *r = {static_cast<uint8_t>(opt_.reply_status),
            static_cast<uint8_t>(opt_.reply_flags),
            opt_.reply_text,
            {},
            false};
      // Other statuses leave the session open, so the same scripted reply also answers the
      // CONTINUE that follows.
      r->ends = r->status == kPass || r->status == kFail;
      return true;
    case session::skey:
      skey_step(s, input, r);
      return true;
    case session::want_user:
      // This stage is entered only by a START without a user name, which is answered with GETUSER.
      // The CONTINUE then brings the name; an empty one fails the login.
      if (!first && !input.empty()) {
        s.user = input;
        s.stage = session::want_password;
        *r = {kGetPass, kNoEcho, "Password: ", {}, false};
      } else {
        *r = first ? reply{kGetUser, 0, "Username: ", {}, false} : reply{kFail, 0, "", {}, true};
      }
      return true;
    case session::want_password:
      // A START that already names the user goes straight to the password prompt. On later packets
      // the input is the password itself.
      if (first) {
        *r = {kGetPass, kNoEcho, "Password: ", {}, false};
      } else {
        const auto it = opt_.passwords.find(s.user);
        // An unknown user and a wrong password give the same reply.
        const bool good = it != opt_.passwords.end() && it->second == input;
        *r = {good ? kPass : kFail, 0, good ? "" : "Login incorrect", {}, true};
      }
      return true;
  }
  // Every stage returns inside the switch; this only covers a value outside the enumeration.
  return false;
}

// Passes one input to the dialogue and translates its result into a reply status. The lock is held
// for this step only, not while waiting for the client, so dialogues on other connections can run
// in between.
void connection::skey_step(session& s, const std::string& input, reply* r) {
  std::lock_guard<std::mutex> g(skey_lock);
  char prompt[1024];
  const int result = skey_dialogue_step(s.dialogue.get(), input.c_str(), prompt, sizeof prompt);
  r->message = prompt;
  r->ends = result == AUTH_OK || result == AUTH_FAILED;
  switch (result) {
    case AUTH_OK:
      r->status = kPass;
      break;
    case AUTH_MORE_VISIBLE:
      // The name prompt asks for the user; the others for data, shown.
      r->status = s.dialogue->state == 0 ? kGetUser : kGetData;
      break;
    case AUTH_MORE_HIDDEN:
      r->status = kGetPass;
      r->flags = kNoEcho;
      break;
    case AUTH_MORE_CHALLENGE:
      r->status = kGetData;
      break;
    default:
      r->status = kFail;
  }
}

bool connection::authorization(const std::vector<uint8_t>& body, reply* r) {
  // The sizes are checked in two rounds: the argument lengths are bytes of the body themselves, so
  // the body must be shown to contain them before the loop below adds them up.
  size_t need = body.size() >= 8 ? 8u + body[7] : 0;
  if (body.size() < 8 || need > body.size()) {
    log_line("fault REQUEST lengths do not add up to the body");
    return false;
  }
  need += body[4] + body[5] + body[6];
  for (size_t i = 0; i < body[7]; ++i) need += body[8 + i];
  // With user "bob", port "tty0", no remote address and one argument of 8 bytes, the sum is
  // 8+1+3+4+0+8 = 24. Both a shorter and a longer body are refused.
  if (need != body.size()) {
    log_line("fault REQUEST lengths do not add up to the body");
    return false;
  }
  size_t at = 8u + body[7];
  const std::string user = text_at(body, at, body[4]);
  // The offset moves past the user before the port is read. In the 24-byte example the user is at
  // 9, the port at 12 and the argument at 16.
  const std::string port = text_at(body, at += body[4], body[5]);
  at += body[5] + body[6];
  std::string args;
  // The offset must advance before i does, since it needs the length of the argument just read.
  for (size_t i = 0; i < body[7]; at += body[8 + i], ++i)
    args += (i ? "|" : "") + escape(text_at(body, at, body[8 + i]));
  log_line("author method=" + std::to_string(body[0]) + " priv=" + std::to_string(body[1]) +
           " type=" + std::to_string(body[2]) + " service=" + std::to_string(body[3]) +
           " user=" + escape(user) + " port=" + escape(port) + " args=" + args);
  const auto it = opt_.args.find(user);
  // A user is known through either an argument line or a password; one with only a password gets
  // the configured status and no arguments.
  if (it == opt_.args.end() && !opt_.passwords.count(user)) {
    r->status = kAuthorFail;
    return true;
  }
  r->status = static_cast<uint8_t>(opt_.author_status);
  if (it != opt_.args.end()) r->args = it->second;
  return true;
}

void connection::send_reply(const header& request, const reply& r) {
  const fault f = fault_of(request.type);
  // Nothing is sent or logged as a reply, yet handle still advances or ends the session as if it
  // had been.
  if (f == fault::silent) return;
  // Both reply kinds begin with six bytes: status, flags or argument count, message length and
  // data length. They start as zero, so the data length stays 0 unless the oversize fault sets it.
  std::vector<uint8_t> body(6);
  body[0] = r.status;
  if (request.type == kAuthentication) {
    body[1] = r.flags;
    put16(body, 2, r.message.size());
    body.insert(body.end(), r.message.begin(), r.message.end());
  } else {
    body[1] = static_cast<uint8_t>(r.args.size());
    put16(body, 2, r.message.size());
    // All argument lengths come before the message and the argument texts after it, in the same
    // order.
    for (const std::string& a : r.args) body.push_back(static_cast<uint8_t>(a.size()));
    body.insert(body.end(), r.message.begin(), r.message.end());
    for (const std::string& a : r.args) body.insert(body.end(), a.begin(), a.end());
  }
  std::vector<uint8_t> after;
  if (f == fault::oversize && body.size() < kOversize) {
    // Still a well-formed body: the padding is its data.
    put16(body, 4, kOversize - body.size());
    body.resize(kOversize, 'd');
  }
  if (f == fault::lengths) {
    // The message claims bytes past the body; they follow it on the wire.
    put16(body, 2, r.message.size() + kOverclaim);
    after.assign(kOverclaim, 'x');
  }
  // Copying the request keeps its type, session id and flags, so a request in the clear is
  // answered in the clear.
  header h = request;
  h.version = 0xC0;
  h.seq = static_cast<uint8_t>(request.seq + 1);
  h.length = static_cast<uint32_t>(body.size());
  // Must come before the header faults below. The pad is made from the correct version, sequence
  // number and session id, and only the header on the wire is then falsified.
  if (!(h.flags & kUnencrypted)) obfuscate(body, h, opt_.key);
  if (f == fault::version) h.version = 0xD0;
  if (f == fault::session) h.session_id ^= 0x5A5A5A5A;
  // A request numbered 1 should get 2 and gets 4; the log line below shows the altered number.
  if (f == fault::sequence) h.seq = static_cast<uint8_t>(h.seq + 2);
  if (f == fault::flag) h.flags ^= kUnencrypted;
  std::vector<uint8_t> bytes = pack(h);
  bytes.insert(bytes.end(), body.begin(), body.end());
  bytes.insert(bytes.end(), after.begin(), after.end());
  char line[96];
  snprintf(line, sizeof line, "reply type=%d seq=%d status=%d flags=%d", h.type, h.seq, r.status, r.flags);
  log_line(line);
  send_all(bytes);
}

}  // namespace

std::vector<uint8_t> pack(const header& h) {
  return {h.version,
          h.type,
          h.seq,
          h.flags,
          static_cast<uint8_t>(h.session_id >> 24),
          static_cast<uint8_t>(h.session_id >> 16),
          static_cast<uint8_t>(h.session_id >> 8),
          static_cast<uint8_t>(h.session_id),
          static_cast<uint8_t>(h.length >> 24),
          static_cast<uint8_t>(h.length >> 16),
          static_cast<uint8_t>(h.length >> 8),
          static_cast<uint8_t>(h.length)};
}

// Reads 12 bytes without a check, so the caller must supply them all. The casts keep a top byte of
// 0x80 or more from being shifted into the sign bit of an int.
header unpack(const uint8_t* b) {
  header h;
  h.version = b[0];
  h.type = b[1];
  h.seq = b[2];
  h.flags = b[3];
  h.session_id = static_cast<uint32_t>(b[4]) << 24 | static_cast<uint32_t>(b[5]) << 16 |
                 static_cast<uint32_t>(b[6]) << 8 | b[7];
  h.length = static_cast<uint32_t>(b[8]) << 24 | static_cast<uint32_t>(b[9]) << 16 |
             static_cast<uint32_t>(b[10]) << 8 | b[11];
  return h;
}

// XOR undoes itself, so the same call encodes and decodes. Each 16 bytes of pad are the MD5 of
// session id, key, version and sequence number, followed from the second block on by the previous
// digest. A 20-byte body takes two digests and uses 4 bytes of the second.
void obfuscate(std::vector<uint8_t>& body, const header& h, const std::string& key) {
  const std::vector<uint8_t> packed = pack(h);
  std::vector<uint8_t> text(packed.begin() + 4, packed.begin() + 8);  // the session id
  text.insert(text.end(), key.begin(), key.end());
  text.push_back(h.version);
  text.push_back(h.seq);
  const size_t fixed = text.size();
  uint8_t pad[EVP_MAX_MD_SIZE];
  for (size_t done = 0; done < body.size(); done += 16) {
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), pad, &n, EVP_md5(), nullptr);
    for (size_t i = 0; i < 16 && done + i < body.size(); ++i) body[done + i] ^= pad[i];
    // Cuts off the previous digest, so that each hash covers the fixed part and the latest digest
    // only.
    text.resize(fixed);
    text.insert(text.end(), pad, pad + 16);
  }
}

std::string escape(const std::string& bytes) {
  // Leaves room for four output characters per input byte and eight more. The result is read back
  // as a C string, up to the first NUL.
  std::vector<char> buf(bytes.size() * 4 + 8);
  str_escape(buf.data(), bytes.data(), buf.size(), bytes.size());
  return buf.data();
}

void serve(int fd, const options& opt) {
  // The temporary connection is destroyed at the end of this statement, so open sessions and their
  // dialogues end before the descriptor is closed. The descriptor belongs to this function.
  connection(fd, opt).run();
  close(fd);
}

}  // namespace tacacsd
