// The baseline of the datagram programs' per-datagram benchmarks: a minimal
// relay's translation of one driver record in place, the addresses and
// ports of a fixed translation put in with the engine's incremental
// checksum routines and the header's zero fields cleared.
#pragma once

#include <cstdint>
#include <cstring>

#include "dgram/cksum.h"

inline void relay_translate(uint8_t* rec, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport) {
  uint8_t* ip = rec + 44;
  uint8_t* udp = ip + 20;
  const uint32_t old_src = cksum_load32(ip + 12), old_dst = cksum_load32(ip + 16);
  const uint16_t old_sport = cksum_load16(udp), old_dport = cksum_load16(udp + 2);
  uint32_t sum = static_cast<uint16_t>(~cksum_load16(ip + 10));
  sum = cksum_delta32(cksum_delta32(sum, old_src, src), old_dst, dst);
  cksum_store16(ip + 10, static_cast<uint16_t>(~cksum_fold(sum)));
  const uint16_t check = cksum_load16(udp + 6);
  if (check != 0) {
    uint32_t u = static_cast<uint16_t>(~check);
    u = cksum_delta32(cksum_delta32(u, old_src, src), old_dst, dst);
    u = cksum_delta16(cksum_delta16(u, old_sport, sport), old_dport, dport);
    cksum_store16(udp + 6, cksum_udp_wire(static_cast<uint16_t>(~cksum_fold(u))));
  }
  cksum_store32(ip + 12, src);
  cksum_store32(ip + 16, dst);
  cksum_store16(udp, sport);
  cksum_store16(udp + 2, dport);
  memset(rec + 6, 0, 2);
  memset(rec + 41, 0, 3);
}
