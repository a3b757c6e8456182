/*
 * Formats an IPv4 header into one log line, reading each field only after checking that it was
 * captured. packet_summary picks the protocol and ports, then endpoint_text writes both addresses
 * through ip_to_dotted.
 */
#include "runtime/packet/packet_text.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kIpHeader = 20;
constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17;

// Copies because the address may be unaligned in the packet; the bytes stay in network order.
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// "a.b.c.d" (with "/port" when the port is known), or "??" when the address
// lies beyond the captured bytes.
void endpoint_text(char* out, size_t size, const uint8_t* pkt, size_t caplen, size_t addr_at, long port) {
  if (addr_at + 4 > caplen) {
    snprintf(out, size, "??");
    return;
  }
  char dotted[IP_DOTTED_SIZE];
  ip_to_dotted(load32(pkt + addr_at), dotted);
  if (port >= 0)
    snprintf(out, size, "%s/%ld", dotted, port);
  else
    snprintf(out, size, "%s", dotted);
}

}  // namespace

// Written by hand: every event shows two to four addresses.
char* ip_to_dotted(uint32_t addr, char* buf) {
  // In network order the first byte in memory is the first number, whatever the host's byte order.
  const auto* b = reinterpret_cast<const uint8_t*>(&addr);
  char* p = buf;
  for (int i = 0; i < 4; i++) {
    const unsigned v = b[i];
    if (i) *p++ = '.';
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    // The "% 10" drops the hundreds: 105 writes '1', then 0 from 10 % 10, then '5', while 7 writes
    // one digit.
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  *p = '\0';
  return buf;
}

char* packet_summary(char* buf, size_t size, const void* packet, size_t caplen) {
  if (!buf || size == 0) return buf;
  const auto* pkt = static_cast<const uint8_t*>(packet);
  if (!pkt) caplen = 0;

  char proto[24];
  // -1 marks an unknown port, as 0 is a value to be shown.
  long sport = -1, dport = -1;
  // The protocol is byte 9, so ten bytes are needed.
  if (caplen < 10) {
    snprintf(proto, sizeof proto, "??");
  } else {
    const uint8_t p = pkt[9];
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20. A value below 20 cannot be a
    // valid header, so type and ports are then not read.
    const size_t hl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    if (p == kIcmp) {
      if (hl >= kIpHeader && hl < caplen)
        snprintf(proto, sizeof proto, "ICMP type %d", pkt[hl]);
      else
        snprintf(proto, sizeof proto, "ICMP type ??");
    } else if (p == kTcp || p == kUdp) {
      snprintf(proto, sizeof proto, "%s", p == kTcp ? "TCP" : "UDP");
      if (hl >= kIpHeader && hl + 4 <= caplen) {
        sport = pkt[hl] << 8 | pkt[hl + 1];
        dport = pkt[hl + 2] << 8 | pkt[hl + 3];
      }
    } else {
      snprintf(proto, sizeof proto, "Proto %d", p);
    }
  }
  char src[32], dst[32];
  endpoint_text(src, sizeof src, pkt, caplen, 12, sport);
  endpoint_text(dst, sizeof dst, pkt, caplen, 16, dport);
  snprintf(buf, size, "%s: %s->%s", proto, src, dst);
  return buf;
}
