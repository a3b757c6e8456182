// One agent connection of the token server stand-in: the handshake, the
// sessions and their scripts, and the checks of every record the agent
// sends.  Everything it sees or finds wrong goes to the log, one line an
// event ("fault ..." for anything the agent got wrong).
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "standin/sorvatek/sorvatekd.h"

namespace sorvatekd {

namespace {

constexpr int kHandshakeProtocol = 2;
constexpr int kHandshakeSpare = 0x1234;  // the agent must send bytes 14 to 17 back as they were
// Differs from kHandshakeSpare, so an agent that echoes the handshake's value in an answer is
// noticed.
constexpr int kQuestionSpare = 0x5a5a;
// Bounds names and answers alike. In a question, the bytes after this room are filled with a
// pattern that must come back.
constexpr size_t kAnswerRoom = 80;
constexpr const char* kServerText =
    "Sorvatek stand-in token server, scripted sessions for tests; no real token is ever checked.";
// User record: the name field and the four text fields.
constexpr size_t kUserFields[][2] = {{0, 10}, {10, 10}, {20, 10}, {30, 20}, {50, 20}};

std::string hex32(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// Letters and "@" print as themselves, the rest as decimal numbers: 'P' gives "P", 7 gives "7" and
// 0x60 gives "96". The range test comes first because isalpha is undefined for most negative
// values.
std::string kind_name(int kind) {
  if (kind > 0 && kind < 128 && (isalpha(kind) || kind == '@'))
    return std::string(1, static_cast<char>(kind));
  return std::to_string(kind);
}

// One run of the script. It stays in the map after its end, until the agent sends "G" for its
// number.
struct session {
  int number = 0;
  int handle = 0;
  int32_t id = 0;
  std::string user;
  // Index of the current step. It stays on a question while the session waits, and answer() moves
  // it on.
  size_t pc = 0;
  std::string message, answer;
  bool waiting = false, over = false;
  // The question as it was sent, kept so that answer() can compare the returned bytes with it.
  record question{};
  // Kept apart from encrypt_, because another session's script may switch encryption before this
  // answer arrives.
  bool question_enciphered = false;
};

// Serves one agent on one thread, so its state needs no lock. Sessions can interleave: a record
// starts or resumes one session, play() runs that script until it waits or ends, and control
// returns to the read loop for the next record.
class connection {
 public:
  connection(int fd, const options& opt) : fd_(fd), opt_(opt), cipher_(opt.key) {}

  void run() {
    if (!handshake()) return;
    record r;
    while (open_ && read(r)) on_record(r);
  }

 private:
  int fd_;
  const options& opt_;
  cipher cipher_;
  // Holds for the whole connection, not for one session. Records from this side go out in clear
  // either way; the flag decides how questions' answers and replies to "U" are read.
  bool encrypt_ = false;
  bool open_ = true;
  std::map<int, session> sessions_;
  std::deque<bool> pending_u_;  // the encryption in force when each "U" went out
  // Handles and ids are counted across all sessions of the connection. The first session gets
  // handle 0x100 and id 0x5000, and its first question takes the next free id.
  int next_handle_ = 0x100;
  int32_t next_id_ = 0x5000;

  void fault(const std::string& what) { log_line("fault " + what); }

  // Fills the whole record, as TCP may deliver it in pieces. An end between records returns false
  // quietly; an end or error inside one is logged as a fault as well.
  bool read(record& r) {
    size_t got = 0;
    while (got < r.size()) {
      const ssize_t n = recv(fd_, r.data() + got, r.size() - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        if (got) fault("short record: " + std::to_string(got) + " bytes, then the connection ended");
        return false;
      }
    }
    return true;
  }

  // With split, the cuts give the pieces 0-5, 5-200 and 200 to the end. Without it they are 0,
  // size, size, size: one full piece and two empty ones. A failed send gives up without telling
  // the caller.
  void write(const record& r) {
    // Split records show that the agent reads them whole however they come.
    const size_t cuts[] = {0, opt_.split ? size_t(5) : r.size(), opt_.split ? size_t(200) : r.size(),
                           r.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
      if (cuts[i] == cuts[i + 1]) continue;
      // The pause gives the agent time to receive the piece before, so that its read comes up
      // short.
      if (i && opt_.split) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (size_t at = cuts[i]; at < cuts[i + 1];) {
        const ssize_t n = send(fd_, r.data() + at, cuts[i + 1] - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
    }
  }

  // Starts from a zeroed record, so fields the caller does not set go out as zero. A handle,
  // number or id of -1 means the record belongs to no session.
  static record header(int handle, int number, int32_t id, int kind) {
    record r{};
    put16(r, kHandle, handle);
    put16(r, kSession, number);
    put32(r, kServerId, static_cast<uint32_t>(id));
    put16(r, kKind, kind);
    return r;
  }

  // Logs before writing, so the line stands ahead of whatever the agent does in response.
  void send_kind(const record& r) {
    log_line("send " + kind_name(get16(r, kKind)) + " session=" + std::to_string(get16(r, kSession)));
    write(r);
  }

  // Waits until the agent goes away.
  void drain() {
    // Returning from run() would make serve() close the socket; reading on keeps the connection
    // open while nothing is answered.
    record r;
    while (read(r)) {
    }
  }

  // Exchanges steps 0 to 3: the agent's nonce, this side's response with a nonce of its own, the
  // agent's response to that, then the server text. A bad first record is only logged, but any
  // mismatch in the third record ends the connection.
  bool handshake() {
    record d;
    if (!read(d)) return false;
    if (get16(d, kCommand) != 'D' || get16(d, kHandle) != -1 || get16(d, kSession) != -1 ||
        get32(d, kServerId) != -1 || get16(d, kData + kStep) != 0 ||
        get16(d, kData + kProtocol) != kHandshakeProtocol || get32(d, kData + kResponse) != 0)
      fault("first record is not a handshake step 0");
    const uint32_t agent_nonce = static_cast<uint32_t>(get32(d, kData + kNonce));
    const std::string name = get_text(d, kData + kAgentName, kAgentNameSize);
    log_line("hello-start name=" + escape(name) + " nonce=" + hex32(agent_nonce));
    // Both faults leave the first record unanswered; "silent" keeps the connection open, "close"
    // drops it at once.
    if (opt_.fault == "silent" || opt_.fault == "close") {
      log_line("handshake fault=" + opt_.fault);
      if (opt_.fault == "silent") drain();
      return false;
    }

    uint32_t server_nonce = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&server_nonce), sizeof server_nonce);
    record c = header(-1, -1, -1, opt_.fault == "kind" ? 'X' : 'R');
    put16(c, kSpare, kHandshakeSpare);
    put16(c, kData + kStep, opt_.fault == "step1" ? 2 : 1);
    put16(c, kData + kProtocol, kHandshakeProtocol);
    put32(c, kData + kNonce, server_nonce);
    // The "response" fault flips only the lowest bit, so the record stays well formed and just the
    // agent's check of the response can catch it.
    put32(c, kData + kResponse, cipher_.nonce_response(agent_nonce) ^ (opt_.fault == "response" ? 1 : 0));
    // Two distinct values, so that an agent which clears or swaps these words is found out when
    // they come back.
    put32(c, kData + kUnused, 0x01020304);
    put32(c, kData + kUnused + 4, 0x05060708);
    put_text(c, kData + kAgentName, kAgentNameSize, name);
    write(c);
    if (opt_.fault == "kind" || opt_.fault == "step1" || opt_.fault == "response") {
      log_line("handshake fault=" + opt_.fault);
      drain();
      return false;
    }

    record e;
    if (!read(e)) return false;
    // Gathers every mismatch, so that one fault line names them all.
    std::string wrong;
    if (get16(e, kCommand) != 'E') wrong += " command";
    if (get16(e, kHandle) != -1 || get16(e, kSession) != -1 || get32(e, kServerId) != -1) wrong += " header";
    if (get16(e, kFlag) != 0 || get16(e, kSpare) != kHandshakeSpare) wrong += " bytes-14-17";
    if (get16(e, kData + kStep) != 2 || get16(e, kData + kProtocol) != kHandshakeProtocol) wrong += " step";
    if (static_cast<uint32_t>(get32(e, kData + kNonce)) != server_nonce) wrong += " nonce";
    // Shows that the agent holds the same key: only the key turns the nonce chosen above into the
    // expected response.
    if (static_cast<uint32_t>(get32(e, kData + kResponse)) != cipher_.nonce_response(server_nonce))
      wrong += " response";
    if (get32(e, kData + kUnused) != 0x01020304 || get32(e, kData + kUnused + 4) != 0x05060708)
      wrong += " unused-words";
    if (get_text(e, kData + kAgentName, kAgentNameSize) != name) wrong += " name";
    const std::string library = get_text(e, kText + kHelloLibrary, kHelloTextSize);
    const std::string version = get_text(e, kText + kHelloVersion, kHelloTextSize);
    if (e[kText + 3] != 0 || e[kText + 5] != 0) wrong += " hello-zero-bytes";
    // The field must be zero from the end of the text on. The word is added once for each stray
    // byte.
    for (size_t i = kText + kHelloLibrary + library.size(); i < kText + kHelloLibrary + kHelloTextSize; ++i)
      if (e[i]) wrong += " library-padding";
    // Logged before the verdict, so the agent's values can be read even when the handshake is
    // refused.
    log_line("hello limit=" + std::to_string(get16(e, kText + kHelloLimit)) +
             " change=" + std::to_string(e[kText + kHelloChange]) +
             " primary=" + std::to_string(e[kText + kHelloPrimary]) + " name=" + escape(name) +
             " library=" + escape(library) + " version=" + escape(version));
    if (!wrong.empty()) {
      fault("handshake response:" + wrong);
      return false;
    }

    record a = header(-1, -1, -1, 'S');
    put16(a, kData + kStep, opt_.fault == "step3" ? 4 : 3);
    put16(a, kData + kProtocol, kHandshakeProtocol);
    put_text(a, kText, kTextSize, kServerText);
    write(a);
    if (opt_.fault == "step3") {
      log_line("handshake fault=step3");
      drain();
      return false;
    }
    log_line("handshake ok");
    return true;
  }

  // A record the agent made new: nothing past the header but a text of at
  // most 80 bytes at the start of the data area.
  static bool fresh(const record& r) {
    // The handles, session number and server id lie before kFlag and are left to the callers.
    for (size_t i = kFlag; i < kData; ++i)
      if (r[i]) return false;
    const size_t n = get_text(r, kData, kDataSize).size();
    if (n > kAnswerRoom) return false;
    // For the text "bob", n is 3 and each byte from kData + 3 to the end of the record must be
    // zero.
    for (size_t i = kData + n; i < r.size(); ++i)
      if (r[i]) return false;
    return true;
  }

  // Takes a new record in whichever form it came: "clear", "enciphered",
  // or "" (neither) after a fault.
  std::string form_of(record& r) {
    // The form is found by trial: a clear record passes as it is, an enciphered one only after
    // deciphering. This works because a new record is nearly all zeros.
    if (fresh(r)) return "clear";
    record clear = r;
    cipher_.decipher_span(clear);
    if (!fresh(clear)) {
      fault("record " + kind_name(get16(r, kCommand)) + " is neither clear nor enciphered over bytes 18-369");
      return "";
    }
    // The caller's record is replaced, so later reads of its text work the same for both forms.
    // After a fault it stays as received.
    r = clear;
    return "enciphered";
  }

  // Only start() and answer() set a script going. "G", "P" and "C" are logged, and "G" also
  // forgets the session.
  void on_record(record& r) {
    const int command = get16(r, kCommand);
    switch (command) {
      case 'A':
      case '@':
      case 'I':
      case 'H':
        return start(r, command);
      case 'B':
        return answer(r);
      case 'S':
        return unsolicited_reply(r);
      case 'G':
      case 'P':
      case 'C': {
        const std::string form = form_of(r);
        log_line("recv " + kind_name(command) + " session=" + std::to_string(get16(r, kSession)) +
                 " handle=" + std::to_string(get16(r, kHandle)) +
                 " id=" + std::to_string(get32(r, kServerId)) + " form=" + form +
                 " text=" + escape(get_text(r, kData, kAnswerRoom)));
        // Frees the number, so a later start with it is not reported as a duplicate. Erasing an
        // unknown number does nothing.
        if (command == 'G') sessions_.erase(get16(r, kSession));
        return;
      }
      default:
        fault("unknown command " + std::to_string(command));
    }
  }

  // Mistakes are logged but do not stop the session, so one wrong field does not hide what the
  // agent does next. A number already in use has its old session overwritten.
  void start(record& r, int command) {
    const int number = get16(r, kSession);
    // Must come before the user name is read, as it may decipher r in place.
    const std::string form = form_of(r);
    if (get16(r, kHandle) != -1 || get32(r, kServerId) != -1) fault("session start with server handles set");
    if (number < 1 || sessions_.count(number)) fault("session start with number " + std::to_string(number));
    session s;
    s.number = number;
    s.handle = next_handle_++;
    s.id = next_id_++;
    s.user = get_text(r, kData, kAnswerRoom);
    const bool named = command == 'A' || command == 'I';
    // "A" and "I" must bring a name, "@" and "H" must not. Both sides equal means a fault: "A"
    // without a name is true == true, "H" with "bob" is false == false.
    if (named == s.user.empty())
      fault("command " + kind_name(command) + " with user '" + escape(s.user) + "'");
    log_line("recv " + kind_name(command) + " session=" + std::to_string(number) + " form=" + form);
    log_line("start session=" + std::to_string(number) + " user=" + (named ? escape(s.user) : "(none)"));
    // play() gets the element in the map, not the local copy, since its progress must still be
    // there when the answer arrives.
    play(sessions_[number] = s);
  }

  // The form cannot be found by trial as in form_of(), because an answer carries the question's
  // nonzero bytes. It is taken from the mode in force when the question went out. Mismatches are
  // logged and the script goes on.
  void answer(record& r) {
    const int number = get16(r, kSession);
    auto it = sessions_.find(number);
    if (it == sessions_.end() || !it->second.waiting) {
      fault("answer for session " + std::to_string(number) + ", which asked nothing");
      return;
    }
    session& s = it->second;
    record clear = r;
    if (s.question_enciphered) cipher_.decipher_span(clear);
    const record& q = s.question;
    std::string wrong;
    // s.id is the id of the latest question, so an agent that repeats the one from an earlier
    // question is caught.
    if (get16(clear, kHandle) != s.handle || get32(clear, kServerId) != s.id) wrong += " handles";
    if (get16(clear, kKind) != 'Q' || get16(clear, kValue) != get16(q, kValue)) wrong += " kind-or-value";
    // All but the answer comes back as it went out: the clear bytes 14-17
    // and 370-371 as well as the deciphered text.
    for (size_t i = kFlag; i < r.size(); ++i) {
      // Jumps over the room for the answer and compares the byte right after it in the same turn.
      // Only the first differing byte is reported.
      if (i == kData) i += kAnswerRoom;
      if (clear[i] != q[i]) {
        wrong += " byte-" + std::to_string(i);
        break;
      }
    }
    const std::string text = get_text(clear, kData, kAnswerRoom);
    log_line("recv B session=" + std::to_string(number) +
             " form=" + (s.question_enciphered ? "enciphered" : "clear"));
    if (!wrong.empty()) fault("answer of session " + std::to_string(number) + ":" + wrong);
    log_line("answer session=" + std::to_string(number) + " text=" + escape(text));
    // The answer to a question of kind 3 becomes the session's user name, which a later "=" puts
    // in the user record.
    if (get16(q, kValue) == 3) s.user = text;
    s.answer = text;
    // Has to be cleared before play(), whose loop does not run while a session waits.
    s.waiting = false;
    ++s.pc;
    play(s);
  }

  // Replies carry no number to match them by, so they are paired with the "U" records in the order
  // sent.
  void unsolicited_reply(record& r) {
    if (pending_u_.empty()) {
      fault("S record without a U outstanding");
      return;
    }
    const bool enciphered = pending_u_.front();
    pending_u_.pop_front();
    record clear = r;
    if (enciphered) cipher_.decipher_span(clear);
    // The right reply is the "U" record with only the command filled in, so the whole record can
    // be compared at once.
    record expected = header(-1, -1, -1, 'U');
    put16(expected, kCommand, 'S');
    log_line(std::string("recv S form=") + (enciphered ? "enciphered" : "clear"));
    if (clear != expected) fault("S record is not the reply to a U");
  }

  // Each field given is padded with blanks and cut to its size: "operator" in the 10 bytes of the
  // name gets two blanks, a name of 12 loses its last two. Fields not given stay zero. The
  // parser's limit of five keeps i inside kUserFields.
  void put_user_record(record& r, const session& s, const std::vector<std::string>& user) {
    for (size_t i = 0; i < user.size(); ++i) {
      const std::string text = i == 0 && user[0] == "=" ? s.user : user[i];
      const size_t at = kData + kUserFields[i][0], size = kUserFields[i][1];
      memset(r.data() + at, ' ', size);
      memcpy(r.data() + at, text.data(), std::min(text.size(), size));
    }
  }

  // The message is whatever the last text step set, or empty if there was none.
  record final_record(const session& s, int kind, int value, const std::vector<std::string>& user) {
    record f = header(s.handle, s.number, s.id, kind);
    put16(f, kValue, value);
    put_text(f, kText, kTextSize, s.message);
    put_user_record(f, s, user);
    return f;
  }

  // Every ending with a final record comes through here. Setting over keeps play() from running
  // further steps for this session.
  void finish(session& s, const record& f, const char* how) {
    send_kind(f);
    log_line("end session=" + std::to_string(s.number) + " " + how);
    s.over = true;
  }

  // Runs the session's script until it waits for an answer or ends.
  void play(session& s) {
    // A script that runs out without an ending sends nothing more; the session just stays in the
    // map.
    while (open_ && !s.over && !s.waiting && s.pc < opt_.script.size()) {
      const step& st = opt_.script[s.pc];
      switch (st.op) {
        case step::text:
          s.message = st.words;
          break;
        case step::question: {
          s.id = next_id_++;  // a new id a question: the agent must echo the latest
          record q = header(s.handle, s.number, s.id, 'Q');
          put16(q, kValue, st.number);
          put16(q, kFlag, st.flag);
          put16(q, kSpare, kQuestionSpare);
          // The filler depends on the position, so bytes that come back shifted or zeroed differ
          // from the question.
          for (size_t i = kSpare + 2; i < kText; ++i) q[i] = static_cast<uint8_t>(0x11 + i);
          put_text(q, kText, kTextSize, st.words);
          // The cast keeps the low eight bits: at i = 370 the sum is 2593, stored as 33.
          for (size_t i = kData + kAnswerRoom; i < q.size(); ++i) q[i] = static_cast<uint8_t>(i * 7 + 3);
          s.question = q;
          s.question_enciphered = encrypt_;
          s.waiting = true;
          send_kind(q);
          // Leaves pc on the question; the read loop takes over until answer() resumes the script.
          return;
        }
        case step::expect:
          // Compared exactly, case and blanks included. Before any question was answered, s.answer
          // is empty.
          if (s.answer != st.words) {
            s.message = "Access denied\r\n";
            return finish(s, final_record(s, 8, 1, {}), "rejected");
          }
          break;
        case step::accept:
          return finish(s, final_record(s, 7, 0, st.user), "accepted");
        case step::reject:
          return finish(s, final_record(s, 8, st.number, {}), "rejected");
        case step::final:
          return finish(s, final_record(s, 'P', st.number, st.user), "final");
        case step::send: {
          // "W" and "X" carry the id of the session whose script sends them, though handle and
          // number stay -1. Other kinds carry -1 in all three.
          const bool notice = st.number == 'W' || st.number == 'X';
          // Notes the mode now, since an encrypt step may change it before the reply comes.
          if (st.number == 'U') pending_u_.push_back(encrypt_);
          send_kind(header(-1, -1, notice ? s.id : -1, st.number));
          break;
        }
        case step::encrypt:
          // Affects questions sent from here on, in all sessions of the connection; those already
          // out keep the mode noted with them.
          encrypt_ = st.number != 0;
          send_kind(header(-1, -1, -1, encrypt_ ? 0x60 : 'a'));
          break;
        case step::silence:
          log_line("silence session=" + std::to_string(s.number));
          // Ends the session without a final record, while the connection goes on serving others.
          s.over = true;
          return;
        case step::close:
          log_line("close session=" + std::to_string(s.number));
          // Only shuts the socket down: serve() still owns the descriptor and closes it once run()
          // returns.
          shutdown(fd_, SHUT_RDWR);
          open_ = false;
          return;
      }
      // Reached only by steps that end in break; the others have returned.
      ++s.pc;
    }
  }
};

}  // namespace

// Owns fd and closes it however run() ends, whether by a failed handshake, a close step or the
// agent leaving.
void serve(int fd, const options& opt) {
  log_line("connect");
  connection(fd, opt).run();
  close(fd);
  log_line("closed");
}

}  // namespace sorvatekd
