/*
 * Checks and rewrites UDP datagrams for the engine, which reaches these functions through the
 * dgram_udp_packet table. udp_validate tests the headers found at the metadata's offsets and, on
 * success, records where the payload lies. packet_rewrite puts the metadata's send addresses and
 * ports into the packet, with udp_ports_rewrite doing the UDP part, and corrects both checksums by
 * the differences instead of summing the data again. Addresses, ports and checksums stay in
 * network order, while lengths are converted for arithmetic.
 */
#include "dgram/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "dgram/cksum.h"
#include "dgram/deny.h"
#include "dgram/dispatch.h"
#include "dgram/driver.h"
#include "dgram/engine.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "runtime/log/log.h"
#include "runtime/net/ipcksum.h"

namespace {

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoUdp = 17;

uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

uint16_t udp_checksum(uint32_t src, uint32_t dst, const uint8_t* udp, size_t len) {
  // ip_checksum gives the complement of the datagram's folded sum; the
  // pseudo-header's words are added to that sum.
  uint32_t sum = static_cast<uint16_t>(~ip_checksum(udp, len));
  // Each address goes in as two 16-bit words; carries collect in the upper half of sum until the
  // fold.
  sum += (src & 0xFFFF) + (src >> 16) + (dst & 0xFFFF) + (dst >> 16);
  sum += htons(kProtoUdp) + htons(static_cast<uint16_t>(len));
  return static_cast<uint16_t>(~cksum_fold(sum));
}

int udp_validate(dgram_packet* p) {
  dgram_meta* m = dgram_meta_of(p);
  const int ipo = m->ip_offset;
  const int to = m->transport_offset;
  // Proves that the fixed 20-byte IP header is present and that the transport header starts behind
  // it; the reads through ip below rely on this.
  if (ipo < 0 || to < ipo + 20 || p->length - ipo < 20) {
    dgram_drop(p->data, p->length, "too few bytes in UDP packet");
    return 0;
  }
  const uint8_t* ip = p->data + ipo;
  const int ip_bytes = p->length - ipo;
  const uint8_t proto = ip[9];
  if (proto != kProtoUdp) {
    // ICMP is refused without a log line; other protocols are reported.
    if (proto != kProtoIcmp)
      log_message("401 Internal error: received non-UDP packet (IP protocol=%d) from driver", proto);
    return 0;
  }
  const int captured = p->length - to;
  const uint8_t* udp = p->data + to;
  // The length field is read only when the 8 header bytes are there. An offset past the packet's
  // end makes captured negative, which fails the same test.
  const int udp_len = captured >= 8 ? load_be16(udp + 4) : 0;
  // A UDP length below its own header's 8 bytes leaves no datagram to check.
  if (captured < 8 || captured < udp_len || udp_len < 8) {
    dgram_drop(ip, ip_bytes, "too few bytes in UDP packet");
    return 0;
  }
  // The IP total length must be header plus datagram exactly: a 20-byte header and UDP length 40
  // need 60. Captured bytes beyond that are tolerated.
  if (load_be16(ip + 2) != (to - ipo) + udp_len) {
    dgram_drop(ip, ip_bytes, "length in IP header does not match length in UDP header");
    return 0;
  }
  // Nothing can answer port 0: such a datagram could only end up in a
  // conversation that cannot be completed.
  if (cksum_load16(udp) == 0) {
    dgram_drop(ip, ip_bytes, "UDP source port 0 not permitted");
    return 0;
  }
  // A checksum field of 0 means that the sender made none, so there is nothing to verify.
  if (dgram_options.enable_checksum && cksum_load16(udp + 6) != 0 &&
      udp_checksum(cksum_load32(ip + 12), cksum_load32(ip + 16), udp, static_cast<size_t>(udp_len)) != 0) {
    dgram_drop(ip, ip_bytes, "UDP checksum error");
    return 0;
  }
  // Host order is for udp_is_broadcast. Either a broadcast address or the link-layer flag is
  // enough to refuse the datagram, and log_broadcasts decides only whether that is reported.
  const uint32_t dst = ntohl(cksum_load32(ip + 16));
  if ((udp_is_broadcast(dst, dgram_options.class_broadcasts_are_broadcasts) ||
       (m->packet_flags & PACKET_MAC_BROADCAST)) &&
      !dgram_options.allow_broadcasts) {
    if (dgram_options.log_broadcasts)
      dgram_seam.event(ip, ip_bytes,
                       "226 IP packet dropped (%s): broadcast packets not permitted. To disable this log "
                       "message, set the %s.log_broadcasts variable in config.cf to 0. To allow broadcast "
                       "packets, set the %s.allow_broadcasts variable to 1",
                       "P%s0%s0", dgram_prefix());
    return 0;
  }
  if ((m->packet_flags & PACKET_MAC_MULTICAST) && !dgram_options.allow_multicasts) {
    if (dgram_options.log_multicasts) dgram_drop(ip, ip_bytes, "MAC multicast packets not permitted");
    return 0;
  }
  // With the transport header at offset 34 and a UDP length of 40, the payload starts at 42 and
  // has 32 bytes.
  m->payload_offset = to + 8;
  m->payload_length = udp_len - 8;
  return 1;
}

// Must run while the IP header still holds the old addresses, since the checksum correction takes
// them out of the sum.
int udp_ports_rewrite(dgram_packet** pp) {
  dgram_packet* p = *pp;
  dgram_meta* m = dgram_meta_of(p);
  const int ipo = m->ip_offset;
  const int to = m->transport_offset;
  if (ipo < 0 || to < ipo + 20 || p->length - to < 8) return -1;
  const uint8_t* ip = p->data + ipo;
  uint8_t* udp = p->data + to;
  // Kept before the overwrite, because the correction below needs the old ports as well as the new
  // ones.
  const uint16_t old_sport = cksum_load16(udp);
  const uint16_t old_dport = cksum_load16(udp + 2);
  cksum_store16(udp, m->send_src_port);
  cksum_store16(udp + 2, m->send_dst_port);
  const uint16_t check = cksum_load16(udp + 6);
  // No checksum stays no checksum; correcting a 0 would turn it into a wrong one.
  if (check == 0) return 0;

  // The field holds the sum's complement, so it is inverted first, each old value is exchanged for
  // its new one, and the result is inverted again.
  uint32_t sum = static_cast<uint16_t>(~check);
  sum = cksum_delta32(sum, cksum_load32(ip + 12), m->send_src_addr);
  sum = cksum_delta32(sum, cksum_load32(ip + 16), m->send_dst_addr);
  sum = cksum_delta16(sum, old_sport, m->send_src_port);
  sum = cksum_delta16(sum, old_dport, m->send_dst_port);
  cksum_store16(udp + 6, cksum_udp_wire(static_cast<uint16_t>(~cksum_fold(sum))));

  if (dgram_options.troubleshoot) {
    int udp_len = load_be16(udp + 4);
    // An implausible length field falls back to the bytes present, so the full sum cannot read
    // past the packet.
    if (udp_len < 8 || udp_len > p->length - to) udp_len = p->length - to;
    // The new addresses are passed in explicitly, as the IP header does not have them yet.
    if (udp_checksum(m->send_src_addr, m->send_dst_addr, udp, static_cast<size_t>(udp_len)) != 0) {
      dgram_drop(ip, p->length - ipo,
                 "UDP checksum error - incremental cksum does not match full computation");
      return -1;
    }
  }
  return 0;
}

// Corrects the IP checksum first, then the UDP part, and writes the addresses last. A -1 from the
// UDP part is returned only after the IP header has been updated.
int packet_rewrite(dgram_packet** pp) {
  dgram_packet* p = *pp;
  dgram_meta* m = dgram_meta_of(p);
  if (m->ip_offset < 0 || p->length - m->ip_offset < 20) return -1;
  uint8_t* ip = p->data + m->ip_offset;
  const uint32_t old_src = cksum_load32(ip + 12);
  const uint32_t old_dst = cksum_load32(ip + 16);
  uint32_t sum = static_cast<uint16_t>(~cksum_load16(ip + 10));
  sum = cksum_delta32(sum, old_src, m->send_src_addr);
  sum = cksum_delta32(sum, old_dst, m->send_dst_addr);
  if (m->tos_control != 0) {
    // The first word before and after, built in registers.
    const uint8_t before[2] = {ip[0], ip[1]};
    // The type-of-service byte shares its 16-bit checksum word with the version byte, so the
    // difference is taken over both bytes.
    const uint8_t after[2] = {ip[0], packet_tos(ip[1], m->tos_control)};
    sum = cksum_delta16(sum, cksum_load16(before), cksum_load16(after));
    ip[1] = after[1];
  }
  cksum_store16(ip + 10, static_cast<uint16_t>(~cksum_fold(sum)));
  // The transport layer's pseudo-header update needs the old addresses.
  const int r = udp_ports_rewrite(pp);
  cksum_store32(ip + 12, m->send_src_addr);
  cksum_store32(ip + 16, m->send_dst_addr);
  return r;
}

const dgram_packet_ops dgram_udp_packet = {
    .validate = udp_validate,
    .key = dispatch_key_fill,
    .rewrite = packet_rewrite,
    .deny = deny_response_send,
    .configure = nullptr,
};

// Layout and hooks are empty, but the packet table is the real UDP one, so the packet pointer is
// not null.
constexpr dgram_program dgram_program_none = {
    .prefix = "",
    .protocol = "udp",
    .ip_protocol = IPPROTO_UDP,
    .default_timeout = 60,
    .layout = {},
    .packet = &dgram_udp_packet,
    .hooks = {},
    .single_ports = nullptr,
};
