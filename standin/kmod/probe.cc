// kmodsim's route-probe responder.  It listens on the probe port of every
// address; a test makes the probed destinations reach it (a "local" route
// for their range in a network namespace) and answers come back from the
// destination address itself, as the kernel module's would.  On the wires
// the probes are read from the inner devices instead (wire.cc).
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "policy/zprobe.h"
#include "standin/kmod/kmodsim.h"

namespace kmodsim {

namespace {

// The most specific route for the destination; one that names the probe's
// required source wins over one that does not.
const route* find_route(uint32_t destination, bool has_required, uint32_t required) {
  // Stays null when nothing matches; probe_answers then tries the wires.
  const route* best = nullptr;
  for (const route& r : sim().routes) {
    if ((destination & r.mask) != r.net) continue;
    // A route that names a required source serves only probes asking for that same source. A route
    // without one stays eligible for every probe, as a fallback.
    if (r.has_required && (!has_required || r.required != required)) continue;
    // In host order a longer prefix is the larger number: /24 (0xffffff00) beats /16 (0xffff0000).
    // With equal masks a route naming the required source displaces one that does not; on a full
    // tie the earlier entry stays.
    if (!best || ntohl(r.mask) > ntohl(best->mask) ||
        (r.mask == best->mask && r.has_required && !best->has_required))
      best = &r;
  }
  return best;
}

// The probe socket is bound to the wildcard address, so the source of each reply is set per
// datagram through an IP_PKTINFO control message.
void send_from(int fd, uint32_t source, const sockaddr_in& to, const void* data, size_t len) {
  iovec iov{const_cast<void*>(data), len};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to);
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  // On sending, ipi_spec_dst is the field that gives the source address; the interface index left
  // at 0 leaves the choice of interface to routing.
  info.ipi_spec_dst.s_addr = source;
  memcpy(CMSG_DATA(c), &info, sizeof info);
  if (sendmsg(fd, &msg, 0) < 0) record(std::string("probe-send-failed errno=") + std::to_string(errno));
}

}  // namespace

// Builds the replies without sending them. The result is empty for a datagram of another size, in
// silent mode or when no route fits, and holds two entries in wrong_seq mode.
std::vector<probe_reply> probe_answers(uint32_t destination, const std::string& from, const uint8_t* data,
                                       size_t len) {
  std::vector<probe_reply> out;
  const char* what = "none";
  if (len == ZPROBE_SIZE && sim().mode != probe_mode::silent) {
    zprobe_message probe;
    memcpy(&probe, data, sizeof probe);
    const bool has_required = probe.type == 2 && probe.no_required == 0;
    // Declared out here because r may point to it until the answer is filled in.
    route wired;
    const route* r = find_route(destination, has_required, probe.required_source);
    if (!r && wire_route(destination, &wired)) r = &wired;
    if (r) {
      zprobe_answer a{};
      a.type = probe.type;
      a.seq = probe.seq;
      a.tunnel = r->tunnel;
      a.own_tunnel = r->own_tunnel;
      a.interface_address = r->interface_address;
      // The route's configured source comes first, then the one the probe requires, then the
      // route's own source.
      a.source = r->has_source ? r->source : has_required ? probe.required_source : r->own_source;
      a.own_source = r->own_source;
      auto add = [&out](const void* bytes, size_t n) {
        const auto* b = static_cast<const uint8_t*>(bytes);
        out.push_back({std::vector<uint8_t>(b, b + n)});
      };
      switch (sim().mode) {
        // The wrong reply goes first, so a client must pass over it to find the right one: for seq
        // 7 it gets 8, then 7.
        case probe_mode::wrong_seq: {
          zprobe_answer wrong = a;
          wrong.seq = a.seq + 1;
          add(&wrong, sizeof wrong);
          add(&a, sizeof a);
          what = "wrongseq";
          break;
        }
        case probe_mode::wrong_size: {
          uint8_t buf[2 * ZPROBE_SIZE] = {};
          memcpy(buf, &a, sizeof a);
          // A size below the answer's cuts it short, a larger one pads it with zeros, and the
          // buffer caps it at twice ZPROBE_SIZE.
          add(buf, std::min(sim().wrong_size, sizeof buf));
          what = "wrongsize";
          break;
        }
        default:
          add(&a, sizeof a);
          what = "normal";
          break;
      }
    }
  }
  // Probes that get no answer are counted and recorded too.
  sim().counters["probes"]++;
  record("probe from=" + from + " to=" + dotted(destination) + " size=" + std::to_string(len) +
         " answer=" + what + " bytes=" + hex(data, len));
  return out;
}

int probe_open(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Makes the kernel report each probe's destination, which probe_pump needs for the route lookup
  // and as the reply's source.
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

void probe_pump(int fd) {
  // Bounded so that the server's other descriptors get their turn; what is left makes the next
  // poll return at once.
  for (int i = 0; i < 1000; i++) {
    uint8_t buf[4096];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) uint8_t control[256];
    sockaddr_in from{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    // An empty queue ends the loop here. An empty datagram gives 0 and is still recorded, as a
    // probe of size 0.
    if (n < 0) return;
    uint32_t destination = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof info);
      destination = info.ipi_addr.s_addr;
    }
    const std::string who = dotted(from.sin_addr.s_addr) + ":" + std::to_string(ntohs(from.sin_port));
    for (const probe_reply& r : probe_answers(destination, who, buf, static_cast<size_t>(n)))
      send_from(fd, destination, from, r.bytes.data(), r.bytes.size());
  }
}

}  // namespace kmodsim
