// ZurirazIvido probes.  All probes of a process share one UDP socket and one
// sequence under the probe mutex.  The socket is pointed (connected) at the
// responder of each probe and only its datagrams count: whoever else finds
// the socket's port can make it read nothing and costs it no attempt.  A
// probe whose first short wait passes without an answer gives the shared
// socket up and finishes on a socket of its own, so that one destination
// the module does not answer for delays the others by one short wait at
// most; a late answer that reaches the shared socket afterwards is dropped
// when the socket is pointed at the next responder.
#include "policy/zprobe.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "runtime/conf/config.h"
#include "runtime/host/hostinfo.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/net/dotted.h"
#include "runtime/net/sockutil.h"
#include "runtime/thread/thread.h"

namespace {

constexpr int kAttempts = 6;

rmutex probe_lock;
int probe_fd = -1;   // the shared socket
uint32_t probe_seq;  // next sequence; starts at time + process id

std::atomic<long> first_wait_usec{100000};
std::atomic<long> later_wait_usec{999999};

std::atomic<int> interface_debug{-1};

// Port of the "velmar-rtglookup" service, looked up once (under the probe
// mutex).
uint16_t rtglookup_port() {
  static uint16_t cached = 0;
  return service_port("velmar-rtglookup", ZPROBE_DEFAULT_PORT, &cached);
}

bool address_is_local(uint32_t address) {
  const in_addr_t a = address;
  return is_local_address(&a) == 1;
}

struct tunnel_text {
  explicit tunnel_text(const tunnel_words& t) { tunhndl_format(text, &t.handle, sizeof text); }
  char text[TUNHNDL_TEXT_SIZE];
};

void close_logged(int fd, int line) {
  if (close(fd) == 0) return;
  char err[128];
  log_message("401 Internal error: Error closing socket %d (%s) at %s line %d", fd,
              strerror_r(errno, err, sizeof err), __FILE_NAME__, line);
}

long elapsed_usec(const timespec& since) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000000L + (now.tv_nsec - since.tv_nsec) / 1000;
}

// Waits up to usec for the socket to become readable: 1, 0 on time-out, -1
// on failure.  A signal does not end the wait early.
int wait_readable(int fd, long usec) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const long left = usec - elapsed_usec(start);
    if (left <= 0) return 0;
    timespec ts{left / 1000000L, (left % 1000000L) * 1000L};
    pollfd p{fd, POLLIN, 0};
    const int r = ppoll(&p, 1, &ts, nullptr);
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

// The failure messages of the two probe types.
struct probe_texts {
  const char* failed;    // a wait or receive failed
  const char* mismatch;  // the last datagram had another size
  const char* silent;    // no answer at all
};

constexpr probe_texts kTunnelTexts = {
    "301 Internal warning: Unable to determine tunnel information for destination address %s: %m",
    "301 Internal warning: Unable to determine tunnel information for destination address %s - message size "
    "mismatch %d != %d",
    "343 Interfaces Warning: Unable to determine tunnel information for destination address %s - is the "
    "system "
    "local and down? -- test connectivity with ping",
};

constexpr probe_texts kInterfaceTexts = {
    "301 Internal warning: Unable to determine interface for destination address %s: %m",
    "301 Internal warning: Unable to determine interface for destination address %s - message size mismatch "
    "%d "
    "!= %d",
    "343 Interfaces Warning: Unable to determine interface for destination address %s - is the system local "
    "and "
    "down? -- test connectivity with ping",
};

// Points the socket at the responder asked: the kernel then takes
// datagrams only from there, so nobody else can fill the socket with junk.
// Datagrams queued before (late answers of an earlier probe, anything sent
// while the shared socket was not pointed anywhere) are dropped.
int aim(int fd, const sockaddr_in& to, bool drain) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return -1;
  uint8_t junk[ZPROBE_SIZE];
  for (int i = 0; drain && i < 4096 && recv(fd, junk, sizeof junk, MSG_DONTWAIT) >= 0; i++) {
  }
  return 0;
}

// One wait of up to usec for a datagram from the responder asked (its
// address and port); anything else is dropped and the wait goes on for the
// time left.  The datagram's size, 0 on time-out, -1 on failure.
long receive_from(int fd, const sockaddr_in& responder, long usec, uint8_t* buf) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const long left = usec - elapsed_usec(start);
    const int r = left > 0 ? wait_readable(fd, left) : 0;
    if (r <= 0) return r;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, ZPROBE_SIZE, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // A port-unreachable report about the probe is no answer either.
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return -1;
    }
    if (from.sin_family == AF_INET && from.sin_addr.s_addr == responder.sin_addr.s_addr &&
        from.sin_port == responder.sin_port)
      return n;
  }
}

// Sends the probe and waits for its answer: 0 with the answer, or -1 after
// one of the texts was logged.
int run_probe(uint32_t destination, zprobe_message* msg, const probe_texts& texts, zprobe_answer* answer) {
  rmutex_lock(&probe_lock);
  if (probe_fd < 0) {
    probe_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (probe_fd < 0) {
      log_message("301 Internal warning: Unable to get UDP socket (%m)");
      rmutex_unlock(&probe_lock);
      return -1;
    }
    probe_seq = static_cast<uint32_t>(clock_now()) + static_cast<uint32_t>(getpid());
  }
  msg->seq = probe_seq++;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(rtglookup_port());
  to.sin_addr.s_addr = destination;
  const dotted dest(destination);

  int fd = probe_fd;
  bool own_socket = false;
  bool aimed = false;
  bool sent = false;
  long wait = first_wait_usec.load();
  bool failed = false;
  int failure = 0;
  long last_size = -1;
  bool answered = false;
  for (int attempt = 0; attempt < kAttempts && !answered && !failed; attempt++) {
    if (!sent) {
      if (!aimed) aimed = aim(fd, to, !own_socket) == 0;
      if (aimed && send(fd, msg, sizeof *msg, 0) >= 0)
        sent = true;
      else
        log_message("301 Internal warning: Failed to send ZurirazIvido message to %s: %m", dest.text);
    }
    uint8_t buf[ZPROBE_SIZE];
    const long n = receive_from(fd, to, wait, buf);
    if (n == 0) {
      sent = false;
      if (!own_socket) {
        rmutex_unlock(&probe_lock);
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
          log_message("301 Internal warning: Unable to get UDP socket (not using cached socket) (%m)");
          return -1;
        }
        own_socket = true;
        aimed = false;
        wait = later_wait_usec.load();
      }
      continue;
    }
    if (n < 0) {
      failed = true;
      failure = errno;
      break;
    }
    last_size = n;
    if (zprobe_answer_decode(buf, static_cast<size_t>(n), msg->seq, answer)) answered = true;
  }
  if (own_socket)
    close_logged(fd, __LINE__);
  else
    rmutex_unlock(&probe_lock);

  if (answered) return 0;
  if (failed) {
    errno = failure;
    log_message_unchecked(texts.failed, dest.text);
  } else if (last_size >= 0 && last_size != static_cast<long>(ZPROBE_SIZE)) {
    log_message_unchecked(texts.mismatch, dest.text, static_cast<int>(last_size),
                          static_cast<int>(ZPROBE_SIZE));
  } else {
    log_message_unchecked(texts.silent, dest.text);
  }
  return -1;
}

}  // namespace

void zprobe_set_waits(long first_usec, long later_usec) {
  first_wait_usec = first_usec;
  later_wait_usec = later_usec;
}

void zprobe_build(zprobe_message* msg, int type, uint32_t seq, const tr_conn_info* record) {
  memset(msg, 0, sizeof *msg);
  msg->type = static_cast<uint32_t>(type);
  msg->seq = seq;
  if (type != 2 || !record) return;
  msg->destination_tunnel = record->destination.tunnel;
  const uint32_t nat_source = record->nat_source.sin_addr.s_addr;
  msg->required_source = nat_source;
  msg->no_required = nat_source ? 0 : 0xffffffffu;

  // The packet the proxy would send: IPv4 header, then the transport header.
  uint8_t* ip = msg->image;
  uint8_t* l4 = ip + 20;
  const uint8_t protocol = static_cast<uint8_t>(record->protocol);
  uint16_t total = 28;
  switch (protocol) {
    case IPPROTO_TCP:
      total = 40;
      memcpy(l4, &record->nat_source.sin_port, 2);
      memcpy(l4 + 2, &record->destination.address.sin_port, 2);
      l4[13] = 0x02;  // SYN
      break;
    case IPPROTO_UDP:
      memcpy(l4, &record->nat_source.sin_port, 2);
      memcpy(l4 + 2, &record->destination.address.sin_port, 2);
      break;
    case IPPROTO_ICMP:
      total = 48;
      l4[0] = 8;  // echo request
      break;
    default:
      break;
  }
  ip[0] = 0x45;
  const uint16_t total_net = htons(total);
  memcpy(ip + 2, &total_net, 2);
  ip[9] = protocol;
  memcpy(ip + 12, &nat_source, 4);
  memcpy(ip + 16, &record->destination.address.sin_addr.s_addr, 4);
}

bool zprobe_answer_decode(const void* data, size_t len, uint32_t seq, zprobe_answer* answer) {
  if (len != ZPROBE_SIZE) return false;
  zprobe_answer a;
  memcpy(&a, data, sizeof a);
  if (a.seq != seq) return false;
  *answer = a;
  return true;
}

void zprobe_answer_results(const zprobe_answer* answer, bool has_required, tr_route_result* required,
                           tr_route_result* own) {
  if (has_required) {
    required->tunnel = answer->tunnel;
    required->interface_address = answer->interface_address;
    required->source = answer->source;
    own->tunnel = answer->own_tunnel;
    own->interface_address = answer->interface_address;
    own->source = answer->own_source;
    return;
  }
  own->tunnel = answer->tunnel;
  own->interface_address = answer->interface_address;
  own->source = answer->source;
}

int tr_reflect_route(tr_conn_info* record, tr_route_result* required, tr_route_result* own) {
  const uint32_t destination = record->destination.address.sin_addr.s_addr;
  if (address_is_local(destination)) {
    record->destination.interface_address = destination;
    return 0;
  }
  int debug = interface_debug.load();
  if (debug < 0) {
    debug = config_get_bool("interface.debug", 0);
    interface_debug = debug;
  }

  zprobe_message msg;
  zprobe_build(&msg, 2, 0, record);
  zprobe_answer answer;
  if (run_probe(destination, &msg, kTunnelTexts, &answer) != 0) return -1;
  const bool has_required = msg.required_source != 0;
  zprobe_answer_results(&answer, has_required, required, own);
  if (!debug) return 0;

  const dotted from(record->source.address.sin_addr.s_addr), to(destination);
  const dotted own_if(own->interface_address), own_src(own->source);
  const tunnel_text own_tun(own->tunnel);
  if (has_required) {
    const dotted req(msg.required_source), req_if(required->interface_address), req_src(required->source);
    const tunnel_text req_tun(required->tunnel);
    log_message(
        "120 interface Info: Looking up %s->%s proto %d, required_src=%s: got (nontrans) ifaddr=%s, "
        "source=%s, "
        "tun=%s & (trans) ifaddr=%s, source=%s, tun=%s",
        from.text, to.text, record->protocol, req.text, own_if.text, own_src.text, own_tun.text, req_if.text,
        req_src.text, req_tun.text);
  } else {
    log_message(
        "120 interface Info: Looking up %s->%s proto %d, no required_src: got ifaddr=%s, source=%s, tun=%s",
        from.text, to.text, record->protocol, own_if.text, own_src.text, own_tun.text);
  }
  return 0;
}

int tr_reflect_route_if(tr_endpoint* endpoint) {
  const uint32_t destination = endpoint->address.sin_addr.s_addr;
  if (address_is_local(destination)) {
    endpoint->interface_address = destination;
    return 0;
  }
  zprobe_message msg;
  zprobe_build(&msg, 1, 0, nullptr);
  zprobe_answer answer;
  if (run_probe(destination, &msg, kInterfaceTexts, &answer) != 0) return -1;
  endpoint->interface_address = answer.interface_address;
  return 0;
}
