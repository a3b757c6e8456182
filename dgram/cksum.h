// One's complement checksum updates (RFC 1624) for fields rewritten in a
// datagram, and the UDP layer's adjustment of its checksum for one changed
// field.
//
// Values are taken as they sit in the datagram (network order, loaded with
// the runtime's cksum_load16 and cksum_load32): the one's complement sum
// does not depend on the byte order as long as every word is read and
// written the same way.
#pragma once

#include <cstdint>

#include "runtime/net/cksum.h"

struct dgram_packet;

// Adds to a running sum the change of a 16-bit or 32-bit field: the
// complemented old words and the new ones (HC' = ~(~HC + ~m + m')).
inline uint32_t cksum_delta16(uint32_t sum, uint16_t old_value, uint16_t new_value) {
  return sum + static_cast<uint16_t>(~old_value) + new_value;
}

inline uint32_t cksum_delta32(uint32_t sum, uint32_t old_value, uint32_t new_value) {
  const uint32_t inv = ~old_value;
  return sum + (inv & 0xFFFF) + (inv >> 16) + (new_value & 0xFFFF) + (new_value >> 16);
}

// A UDP checksum that comes out as 0 is sent as all ones: 0 in the field
// means that the sender computed none.
inline uint16_t cksum_udp_wire(uint16_t check) { return check ? check : 0xFFFF; }

// Adjust the UDP checksum of the datagram for one changed 16-bit or 32-bit
// field (old and new as they sit in the datagram).  A checksum of 0 (none
// computed) stays 0 and the result is 0; otherwise the result is the folded
// intermediate sum (never 0), and -1 when the datagram has no whole UDP
// header.
int cksum_adjust16(dgram_packet* packet, uint16_t old_value, uint16_t new_value);
int cksum_adjust32(dgram_packet* packet, uint32_t old_value, uint32_t new_value);
