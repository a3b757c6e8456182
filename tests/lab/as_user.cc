/*
 * Forks a child into a lab namespace, gives it another user's ids and has it open sockets and move
 * data at the test's word. Both ends talk over a SOCK_SEQPACKET pair: the first byte of a request
 * picks the action, the first byte of an answer tells the outcome, and the rest is payload.
 * Messages carry no number, so an answer is matched to its request by order alone, and the methods
 * of one object have to be called one after another. Closing the test's end makes the child's
 * receive loop return, which is how its life ends.
 */
#include "tests/lab/as_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

// Room for the largest IPv4 UDP payload, 65507 bytes, plus the longest request header, 8 bytes. A
// message longer than the receiver's buffer would lose its tail, since a SOCK_SEQPACKET read
// discards what does not fit.
constexpr size_t kMessageMax = 70000;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Kind and data go out in one send because one send is one message to the other side. A kind with
// no data still makes a message of one byte, so an empty datagram remains visible as a bare 'r'.
bool reply_to(int ctl, char kind, const char* data = nullptr, size_t len = 0) {
  std::string m(1, kind);
  if (data) m.append(data, len);
  return send(ctl, m.data(), m.size(), 0) == static_cast<ssize_t>(m.size());
}

// A socket of the type bound to the source address (network byte order;
// INADDR_ANY leaves it to connect or send); -1 when it cannot be had.
int socket_at(int type, in_addr_t source) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || source == htonl(INADDR_ANY)) return fd;
  sockaddr_in at{};
  // The port stays 0, so the kernel picks a free one at bind.
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = source;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) return fd;
  close(fd);
  return -1;
}

// TCP: connect, send, read until the peer closes (10 s at most).
void tcp_exchange_in_child(int ctl, int port, in_addr_t source, const char* text, size_t len) {
  const int fd = socket_at(SOCK_STREAM, source);
  const sockaddr_in to = loopback(port);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    reply_to(ctl, 'c');
    return;
  }
  // The text is all there is: the peer sees the end after it.
  (void)!send(fd, text, len, MSG_NOSIGNAL);
  // Only the sending half is closed; the answer can still be received.
  shutdown(fd, SHUT_WR);
  std::string got;
  // Fixed once for the whole exchange, so a peer that trickles bytes cannot stretch it: with 9 s
  // gone, the next poll gets about 1000 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    pollfd p{fd, POLLIN, 0};
    // The test for a spent deadline comes first because a negative timeout would make poll wait
    // without end.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      close(fd);
      reply_to(ctl, 'x');
      return;
    }
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A peer that closes with the command unread may reset the connection.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  reply_to(ctl, 't', got.data(), got.size());
}

// A datagram from a socket of its own at the source address: kept open
// (in kept) or closed at once.
bool send_from_in_child(int port, in_addr_t source, bool keep, const char* data, size_t len,
                        std::vector<int>* kept) {
  const int fd = socket_at(SOCK_DGRAM, source);
  if (fd < 0) return false;
  const sockaddr_in to = loopback(port);
  const bool sent = sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(len);
  // The descriptor is kept even if the send failed; the kept ones stay open until the child exits.
  if (keep)
    kept->push_back(fd);
  else
    close(fd);
  return sent;
}

// Returns 0 when the test closes its end, and otherwise a code for the step that failed: 3 taking
// on the user, 4 the UDP socket, 5 the first answer, 6 a request too short for its kind, 7 an
// unknown kind.
int child_main(int ctl, uid_t uid, gid_t gid) {
  // Groups and gid come before the uid: once the uid is an ordinary user's, the process may no
  // longer change the others. Setting real, effective and saved ids leaves no way back.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return 3;
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in here = loopback(0);
  if (udp < 0 || bind(udp, reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0) return 4;
  // Sent only once the socket is bound; the constructor waits for this message.
  if (!reply_to(ctl, 'o')) return 5;
  static char msg[kMessageMax];
  std::vector<int> kept;  // the sockets of send_from, for the child's life
  for (;;) {
    const ssize_t n = recv(ctl, msg, sizeof msg, 0);
    if (n <= 0) return 0;
    const size_t len = static_cast<size_t>(n);
    switch (msg[0]) {
      case 'U': {
        if (len < 3) return 6;
        // The casts stop a byte above 0x7f from being sign-extended. Port 5353 arrives as 0x14
        // 0xe9 and becomes 5120 + 233.
        const int port = static_cast<unsigned char>(msg[1]) << 8 | static_cast<unsigned char>(msg[2]);
        const sockaddr_in to = loopback(port);
        const bool sent = sendto(udp, msg + 3, len - 3, 0, reinterpret_cast<const sockaddr*>(&to),
                                 sizeof to) == static_cast<ssize_t>(len - 3);
        reply_to(ctl, sent ? 'k' : 'e');
        break;
      }
      case 'Q': {
        // One byte less than a message, which leaves room for the 'r' in front.
        char buf[kMessageMax - 1];
        for (;;) {
          const ssize_t got = recv(udp, buf, sizeof buf, MSG_DONTWAIT);
          // A length of 0 is a datagram too and is passed on; only an error, normally the empty
          // queue, ends the loop.
          if (got < 0) break;
          reply_to(ctl, 'r', buf, static_cast<size_t>(got));
        }
        // Ends the list, so that replies() knows when to stop reading.
        reply_to(ctl, 'q');
        break;
      }
      case 'W': {
        int ms = 0;
        // The milliseconds are an int in the machine's own byte order, as reply() copied them. A
        // request without them leaves 0, and poll then only looks.
        if (len >= 5) memcpy(&ms, msg + 1, sizeof ms);
        pollfd p{udp, POLLIN, 0};
        char buf[kMessageMax - 1];
        const ssize_t got = poll(&p, 1, ms) == 1 ? recv(udp, buf, sizeof buf, MSG_DONTWAIT) : -1;
        if (got >= 0)
          reply_to(ctl, 'r', buf, static_cast<size_t>(got));
        else
          reply_to(ctl, 'n');
        break;
      }
      case 'T': {
        // port (2 bytes), source address (4), text
        if (len < 7) return 6;
        const int port = static_cast<unsigned char>(msg[1]) << 8 | static_cast<unsigned char>(msg[2]);
        in_addr_t source;
        memcpy(&source, msg + 3, sizeof source);
        // No answer is sent here, because the exchange sends its own: 'c', 'x' or 't'.
        tcp_exchange_in_child(ctl, port, source, msg + 7, len - 7);
        break;
      }
      case 'F': {
        // port (2 bytes), source address (4), keep (1), datagram
        if (len < 8) return 6;
        const int port = static_cast<unsigned char>(msg[1]) << 8 | static_cast<unsigned char>(msg[2]);
        in_addr_t source;
        memcpy(&source, msg + 3, sizeof source);
        const bool sent = send_from_in_child(port, source, msg[7] == 'k', msg + 8, len - 8, &kept);
        reply_to(ctl, sent ? 'k' : 'e');
        break;
      }
      default:
        return 7;
    }
  }
}

// High byte first, as the child puts it together: 53 becomes 0x00 0x35. The braces give a string
// of two bytes even when one is zero.
std::string port_bytes(int port) {
  return std::string{static_cast<char>((port >> 8) & 0xff), static_cast<char>(port & 0xff)};
}

// A dotted address as the child takes it (4 bytes, network order); "" for
// an empty text (any address), "?" when it does not read.
std::string address_bytes(const std::string& dotted) {
  // An empty text skips the conversion and gives four zero bytes, which is INADDR_ANY. The "?" is
  // one byte long, so callers recognise a bad address by its size.
  in_addr a{};
  if (!dotted.empty() && inet_pton(AF_INET, dotted.c_str(), &a) != 1) return "?";
  return std::string(reinterpret_cast<const char*>(&a.s_addr), sizeof a.s_addr);
}

// The next message from the child, "" when none came in the time.
std::string next_message(int ctl, std::chrono::milliseconds wait) {
  pollfd p{ctl, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
  static char buf[kMessageMax];
  const ssize_t n = recv(ctl, buf, sizeof buf, 0);
  return n <= 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

lab_as_user::lab_as_user(const std::string& ns_name, uid_t uid, gid_t gid) {
  int pair[2];
  // On failure ctl_ stays -1 and ok_ false, and every later request gives its empty or failed
  // result.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  const int child_end = pair[1], parent_end = pair[0];
  const bool started = proc_.start_function([child_end, parent_end, uid, gid, ns_name] {
    // The child sees the end of the test's word when the test closes its
    // end: it must not hold that end itself.
    close(parent_end);
    if (!lab_netns_enter(ns_name)) return 2;
    return child_main(child_end, uid, gid);
  });
  // With this copy closed, the child's death shows as the end of the stream instead of a wait that
  // has to run out.
  close(pair[1]);
  ctl_ = pair[0];
  ok_ = started && next_message(ctl_, 10s) == "o";
}

lab_as_user::~lab_as_user() {
  if (ctl_ >= 0) close(ctl_);  // the child ends on the closed socket
  // Has to follow the close: until then the child sits in recv and would use up the wait.
  if (proc_.pid() > 0) proc_.wait(10s);
}

std::string lab_as_user::call(const std::string& request, std::chrono::milliseconds wait) {
  if (!ok_ || ::send(ctl_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
    return "";
  return next_message(ctl_, wait);
}

bool lab_as_user::send(int port, const std::string& datagram) {
  return call("U" + port_bytes(port) + datagram, 10s) == "k";
}

std::vector<std::string> lab_as_user::replies() {
  std::vector<std::string> out;
  // The first message answers the request; the following ones come unasked, one per datagram,
  // until 'q' or a timeout.
  for (std::string m = call("Q", 10s); m.size() >= 1 && m[0] == 'r'; m = next_message(ctl_, 10s))
    out.push_back(m.substr(1));
  return out;
}

std::string lab_as_user::reply(std::chrono::milliseconds wait) {
  int ms = static_cast<int>(wait.count());
  std::string request = "W";
  request.append(reinterpret_cast<const char*>(&ms), sizeof ms);
  // The child waits for the given time itself, so the test allows 10 s more: for 5 s it waits up
  // to 15 s, and the child's 'n' is still read in its place.
  const std::string m = call(request, wait + 10s);
  return m.size() >= 1 && m[0] == 'r' ? m.substr(1) : "";
}

// Takes the oldest datagram in the child's queue, so replies left over from earlier sends should
// be fetched first.
std::string lab_as_user::ask(int port, const std::string& datagram, std::chrono::milliseconds wait) {
  return send(port, datagram) ? reply(wait) : "";
}

bool lab_as_user::send_from(const std::string& source, int port, const std::string& datagram, bool keep) {
  const std::string from = address_bytes(source);
  return from.size() == 4 && call("F" + port_bytes(port) + from + (keep ? "k" : "c") + datagram, 10s) == "k";
}

std::string lab_as_user::tcp_exchange(int port, const std::string& text) {
  return tcp_exchange_from("", port, text);
}

std::string lab_as_user::tcp_exchange_from(const std::string& source, int port, const std::string& text) {
  const std::string from = address_bytes(source);
  if (from.size() != 4) return "<no connection>";
  // Twice the child's own limit of 10 s, so its 'x' arrives before this wait gives up.
  const std::string m = call("T" + port_bytes(port) + from + text, 20s);
  if (m.empty() || m[0] == 'c') return "<no connection>";
  if (m[0] == 'x') return "<timeout>";
  return m.substr(1);
}

// The ids are left untouched when the name is not found.
bool lab_user_ids(const char* name, uid_t* uid, gid_t* gid) {
  const passwd* pw = getpwnam(name);
  if (!pw) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}
