/*
 * Moves datagrams between the raw-packet descriptor and packet buffers, one framed record per read
 * or write. On the way in, read_packet_from_driver appends a record and packet_decode strips its
 * header into the metadata. On the way out, packet_write applies the program's rewrite, builds the
 * header from that same metadata and sends both in a single write. The descriptor is an atomic
 * shared by these calls, and driver_open must have set it before they are used.
 */
#include "dgram/driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dgram/cksum.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "runtime/conf/proc.h"
#include "runtime/log/log.h"

namespace {

constexpr int kHeader = static_cast<int>(sizeof(ioctl_header));
// A record must hold the header and a whole IP header before any field of
// the datagram is read.
constexpr int kMinRecord = kHeader + 20;

}  // namespace

std::atomic<int> driver_fd{-1};

// ---------------------------------------------------------------------------
// Header and metadata

void driver_header_take(const uint8_t* in, dgram_meta* m) {
  // Field by field straight from the record: a copy of the header on the
  // stack, read back at other offsets than it was written, stalls.
  uint16_t f;
  memcpy(&m->arrival_addr, in + offsetof(ioctl_header, arrival_addr), 4);
  memcpy(&f, in + offsetof(ioctl_header, flags), 2);
  // The whole flags word is kept besides the bits picked out below, so bits with no field of their
  // own, such as DRIVER_HDR_TRANSLATE, still go back to the driver on output.
  m->header_flags = f;
  m->arrival_bits = static_cast<uint8_t>(f & (DRIVER_HDR_TO_SELF | DRIVER_HDR_TRANSPARENT));
  m->find_destination = (f & DRIVER_HDR_FIND_DESTINATION) ? 1 : 0;
  uint16_t pf = 0;
  if (f & DRIVER_HDR_MAC_BROADCAST) pf |= PACKET_MAC_BROADCAST;
  if (f & DRIVER_HDR_MAC_MULTICAST) pf |= PACKET_MAC_MULTICAST;
  if (f & DRIVER_HDR_GIVE_BACK) pf |= PACKET_GIVE_BACK;
  // Shifted above the PACKET_* bits so that neither disturbs the other: a carried 0xA5 becomes
  // 0x2940, with PACKET_GIVE_BACK 0x2950, and shifting right by 6 on output yields 0xA5 again.
  pf |= static_cast<uint16_t>(in[offsetof(ioctl_header, carried)] << PACKET_CARRIED_SHIFT);
  m->packet_flags = pf;
  memcpy(&m->tunnel_a, in + offsetof(ioctl_header, tunnel_a), sizeof m->tunnel_a);
  memcpy(&m->tunnel_b, in + offsetof(ioctl_header, tunnel_b), sizeof m->tunnel_b);
}

void driver_header_to_meta(const ioctl_header* h, dgram_meta* m) {
  driver_header_take(reinterpret_cast<const uint8_t*>(h), m);
}

void driver_header_put(const dgram_meta* m, uint8_t* out) {
  // Field by field straight into the record: no header on the stack to be
  // copied again.
  const uint16_t zero = 0;
  memcpy(out + offsetof(ioctl_header, arrival_addr), &m->arrival_addr, 4);
  memcpy(out + offsetof(ioctl_header, flags), &m->header_flags, 2);
  memcpy(out + offsetof(ioctl_header, zero1), &zero, 2);
  memcpy(out + offsetof(ioctl_header, tunnel_a), &m->tunnel_a, sizeof m->tunnel_a);
  memcpy(out + offsetof(ioctl_header, tunnel_b), &m->tunnel_b, sizeof m->tunnel_b);
  out[offsetof(ioctl_header, carried)] = static_cast<uint8_t>(m->packet_flags >> PACKET_CARRIED_SHIFT);
  // With these three bytes all 44 are written, so nothing left in the headroom reaches the driver
  // as part of the header.
  memset(out + offsetof(ioctl_header, zero2), 0, 3);
}

void driver_header_from_meta(const dgram_meta* m, ioctl_header* h) {
  driver_header_put(m, reinterpret_cast<uint8_t*>(h));
}

// ---------------------------------------------------------------------------
// Descriptor

int driver_open(int force) {
  if (!force && driver_fd.load(std::memory_order_relaxed) >= 0) return driver_fd.load();
  driver_close();
  int fd = dgram_seam.driver.open();
  if (fd < 0) {
    dgram_seam.driver.pause(1);
    fd = dgram_seam.driver.open();
  }
  if (fd < 0) {
    log_message("701 FATAL: Could not open VPN driver; quitting");
    proc_exit(1);
  }
  dgram_seam.driver.nonblock(fd);
  // Published only once it is non-blocking, so another thread never picks up a descriptor that
  // could still block it.
  driver_fd.store(fd);
  return fd;
}

void driver_close() {
  // The exchange gives the old descriptor to one caller only, so two closers cannot both close it.
  const int fd = driver_fd.exchange(-1);
  if (fd >= 0) dgram_seam.driver.close(fd);
}

void driver_exit(int status) { proc_exit(status); }

int read_packet_from_driver(dgram_packet* packet, int wait_ms) {
  const int fd = driver_fd.load(std::memory_order_relaxed);
  if (wait_ms > 0) {
    const int ready = dgram_seam.driver.wait(fd, wait_ms);
    if (ready <= 0) return ready;
  }
  uint8_t* at = packet->data + packet->length;
  // Counts from the end of the data already there, so headroom and earlier bytes both reduce what
  // the read may fill.
  const long room = packet->size - (at - packet->buffer);
  const ssize_t n = dgram_seam.driver.read(fd, at, room > 0 ? static_cast<size_t>(room) : 0);
  if (n < 0) {
    // Nothing to read on the non-blocking descriptor, or an interrupted call, is reported as no
    // datagram rather than as an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    log_message("301 Internal warning: read failed in read_packet_from_driver (%m)");
    return -1;
  }
  if (n < kHeader) {
    log_message("301 Internal warning: read returned less than %d in read_packet_from_driver", kHeader);
    return -1;
  }
  packet->length += static_cast<int>(n);
  return static_cast<int>(n);
}

int write_packet_to_driver(dgram_packet* packet) {
  const ssize_t n = dgram_seam.driver.write(driver_fd.load(std::memory_order_relaxed), packet->data,
                                            static_cast<size_t>(packet->length));
  // Unlike in the read, a call that would block counts as a failure here and is logged.
  if (n < 0) {
    log_message("301 Internal warning: write fails in write_packet_to_driver (%m)");
    return -1;
  }
  return static_cast<int>(n);
}

int packet_decode(dgram_packet* packet) {
  if (packet->length < kMinRecord) {
    log_message("401 Internal error: insufficient number of bytes in data returned by driver");
    return -1;
  }
  dgram_meta* m = dgram_meta_of(packet);
  driver_header_take(packet->data, m);
  packet->data += kHeader;
  packet->length -= kHeader;
  const uint8_t* ip = packet->data;
  // The low four bits give the IP header length in 32-bit words: 0x45 means 5 words, the fixed 20
  // bytes, while 0x46 means 24 bytes and is dropped. The transport offset of 20 set below relies
  // on this.
  if ((ip[0] & 0x0F) != 5) {
    dgram_drop(ip, packet->length, "options present in IP header");
    return -1;
  }
  m->ip_offset = 0;
  m->transport_offset = 20;
  return 0;
}

// ---------------------------------------------------------------------------
// Output

int packet_write(dgram_packet** pp) {
  if (!(dgram_meta_of(*pp)->packet_flags & PACKET_UNCHANGED)) {
    if (dgram_prog->packet->rewrite(pp) != 0) return -1;
  }
  // Read again after the rewrite, which receives the pointer's address and may put another packet
  // in its place.
  dgram_packet* p = *pp;
  // A decoded packet whose data has not moved has at least the 44 bytes its own header left, so
  // the new one fits in place.
  if (p->data - p->buffer >= kHeader) {
    p->data -= kHeader;
    p->length += kHeader;
    driver_header_put(dgram_meta_of(p), p->data);
  } else {
    uint8_t h[kHeader];
    driver_header_put(dgram_meta_of(p), h);
    if (packet_prepend(p, h, kHeader) != 0) {
      log_message("401 Internal error: could not add ioctl header to packet (%m)");
      return -1;
    }
  }
  const int n = write_packet_to_driver(p);
  // Done after a failed write too, so the caller gets the bare datagram back either way. The
  // returned count still includes the header: a 100-byte datagram written whole gives 144.
  p->data += kHeader;
  p->length -= kHeader;
  return n;
}
