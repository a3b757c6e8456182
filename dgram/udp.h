// UDP layer of the datagram programs: the check every arriving datagram
// passes before dispatch (lengths, checksum, broadcast and multicast policy)
// and the rewrite of its ports on output with an incremental checksum
// update.  It reads the switches of the engine's options (enable_checksum,
// the broadcast and multicast ones, troubleshoot) as they are installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dgram/driver.h"
#include "dgram/packet.h"

struct dgram_program;

// A UDP program without a prefix, hooks or unnumbered ports: what tests
// start a program record of their own from.
extern const dgram_program dgram_program_none;

// 1 when the datagram may be dispatched, 0 when it is dropped (the reason
// logged when a log is due).  On success the metadata's payload offset is
// the transport offset + 8 and the payload length the UDP length - 8.
int udp_validate(dgram_packet* packet);

// The UDP layer's rewrite before a datagram is written: sets the addresses
// of the metadata's send fields into the IP header and applies the TOS
// control, updating the header checksum incrementally, and has
// udp_ports_rewrite rewrite the ports while the old addresses are still in
// place.  0, or -1 from the port rewrite (or a datagram too short for its
// headers).
int packet_rewrite(dgram_packet** packet);

// Writes the metadata's send ports into the UDP header and updates a
// non-zero checksum for them and for the send addresses, which the IP header
// does not hold yet.  0, or -1 when troubleshoot mode found the result wrong
// (logged as a drop) or the datagram has no whole UDP header.
int udp_ports_rewrite(dgram_packet** packet);

// The datagram's UDP length field (header and payload), which the byte
// counts of the statistics record add up; 0 without a whole UDP header.
// Read twice for every datagram forwarded, so inline.
inline uint32_t udp_length_field(const dgram_packet* p) {
  const int to = dgram_meta_of(p)->transport_offset;
  if (to < 0 || p->length - to < 8) return 0;
  const uint8_t* at = p->data + to + 4;
  return static_cast<uint32_t>((at[0] << 8) | at[1]);
}

// The bytes a connection's statistics count for a datagram: the UDP length
// field, or for a TCP segment its header and payload (the IP total length
// less the IP header); 0 without a whole header.  A SYN holds its sequence
// number where a UDP header holds its length.
inline uint32_t transport_length(const dgram_packet* p) {
  const dgram_meta* m = dgram_meta_of(p);
  if (m->ip_offset >= 0 && p->length - m->ip_offset >= 20 && p->data[m->ip_offset + 9] == 6) {
    const uint8_t* ip = p->data + m->ip_offset;
    const uint32_t total = static_cast<uint32_t>((ip[2] << 8) | ip[3]);
    const uint32_t header = (ip[0] & 15u) * 4u;
    return total > header ? total - header : 0;
  }
  return udp_length_field(p);
}

// Internet checksum of a UDP datagram of len bytes under its pseudo-header
// (addresses as on the wire).  Over a datagram with its checksum in place:
// 0 when the checksum is right.  Over one with a zero checksum field: the
// value to store (before the RFC 768 mapping of 0 to all ones).
uint16_t udp_checksum(uint32_t src, uint32_t dst, const uint8_t* udp, size_t len);

// 1 when the destination address (host order) counts as a broadcast: 0.0.0.0,
// 255.255.255.255, or, with classful set, a classful directed broadcast
// (class A, B or C network with a host part of all zeros or all ones).
// Asked for every datagram, and by the deny answers, which the UDP layer
// itself uses: inline.
inline int udp_is_broadcast(uint32_t d, int classful) {
  if (d == 0 || d == 0xFFFFFFFFu) return 1;
  if (!classful) return 0;
  uint32_t host;
  if ((d >> 29) == 0x6) {  // 110: class C
    host = 0xFF;
  } else if ((d >> 30) == 0x2) {  // 10: class B
    host = 0xFFFF;
  } else if ((d >> 31) == 0) {  // 0: class A
    host = 0xFFFFFF;
  } else {  // classes D and E have no directed broadcasts
    return 0;
  }
  return (d & host) == 0 || (d & host) == host;
}
