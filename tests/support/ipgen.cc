/*
 * Builds IPv4 packets that carry UDP or TCP as byte vectors, and works out or checks their
 * checksums with one plain summation. The builders fill in the bytes a checksum covers, sum them
 * while its own field is still zero, and then store the result. Transport sums start from the
 * pseudo-header, which is read back out of the datagram, so the addresses must be in place first.
 * The separate checks and recomputations take the transport header to start at byte 20.
 */
#include "tests/support/ipgen.h"

#include <arpa/inet.h>

#include <cstring>

uint32_t ipgen_addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

std::string ipgen_text(uint32_t network_order) {
  char buf[INET_ADDRSTRLEN];
  const in_addr a{network_order};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Adds big-endian 16-bit words to initial, folds the carries back in and complements the result.
// For example, bytes 45 00 01 give 0x4500 + 0x0100 = 0x4600, so the result is 0xB9FF. Data that
// already holds its right checksum folds to 0xFFFF and gives 0, which is what the checks test for.
uint16_t ipgen_sum(const uint8_t* data, size_t len, uint32_t initial) {
  uint64_t sum = initial;
  // Written as i + 1 < len because len - 1 would wrap around for an empty buffer.
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Source and destination addresses, protocol and transport length.
uint32_t pseudo_sum(const std::vector<uint8_t>& d, size_t len, uint32_t protocol = 17) {
  uint32_t s = 0;
  // Bytes 12 to 19 hold both addresses. The sum is left unfolded, as ipgen_sum folds it together
  // with the rest.
  for (size_t i = 12; i < 20; i += 2) s += get16(d, i);
  return s + protocol + static_cast<uint32_t>(len);
}

}  // namespace

std::vector<uint8_t> ipgen_build(const ipgen_udp& shape) {
  // With ihl 5 and 16 payload bytes, hl is 20, ulen 24 and the datagram 44 bytes. ihl must be 5 to
  // 15: the fixed fields need 20 bytes and the header length has four bits.
  const size_t hl = static_cast<size_t>(shape.ihl) * 4;
  const size_t ulen = 8 + shape.payload.size();
  std::vector<uint8_t> d(hl + ulen, 0);
  d[0] = static_cast<uint8_t>(0x40 | shape.ihl);
  d[1] = shape.tos;
  put16(d, 2, static_cast<uint16_t>(d.size()));
  put16(d, 4, shape.ident);
  d[8] = shape.ttl;
  d[9] = 17;
  const uint32_t s = ipgen_addr(shape.src.c_str()), t = ipgen_addr(shape.dst.c_str());
  memcpy(&d[12], &s, 4);
  memcpy(&d[16], &t, 4);
  for (size_t i = 20; i < hl; i++) d[i] = 1;
  // Must follow the option bytes, since the sum covers all hl bytes of the header.
  put16(d, 10, ipgen_sum(d.data(), hl));
  put16(d, hl, shape.sport);
  put16(d, hl + 2, shape.dport);
  put16(d, hl + 4, static_cast<uint16_t>(ulen));
  memcpy(&d[hl + 8], shape.payload.data(), shape.payload.size());
  if (shape.checksum) {
    uint16_t c = ipgen_sum(&d[hl], ulen, pseudo_sum(d, ulen));
    // In UDP over IPv4 a field of 0 means no checksum, so a computed 0 is sent as 0xFFFF.
    put16(d, hl + 6, c ? c : 0xFFFF);
  }
  return d;
}

std::vector<uint8_t> ipgen_build_tcp(const ipgen_tcp& shape) {
  // Rounds up to whole words: 5 option bytes take 8, and 20 stay 20.
  const size_t opts = (shape.options.size() + 3) / 4 * 4;
  const size_t header = 20 + opts;
  const size_t tlen = header + shape.payload.size();
  std::vector<uint8_t> d(20 + tlen, 0);
  d[0] = 0x45;
  d[1] = shape.tos;
  put16(d, 2, static_cast<uint16_t>(d.size()));
  d[8] = 64;
  d[9] = 6;
  const uint32_t s = ipgen_addr(shape.src.c_str()), t = ipgen_addr(shape.dst.c_str());
  memcpy(&d[12], &s, 4);
  memcpy(&d[16], &t, 4);
  put16(d, 10, ipgen_sum(d.data(), 20));
  put16(d, 20, shape.sport);
  put16(d, 22, shape.dport);
  const uint32_t seq = htonl(shape.seq);
  memcpy(&d[24], &seq, 4);
  // The header length in words goes in the high four bits: 40 bytes are 10 words, giving 0xA0.
  // Options may therefore take at most 40 bytes.
  d[32] = static_cast<uint8_t>((header / 4) << 4);
  d[33] = shape.flags;
  put16(d, 34, 64240);
  if (!shape.options.empty()) memcpy(&d[40], shape.options.data(), shape.options.size());
  if (!shape.payload.empty()) memcpy(&d[20 + header], shape.payload.data(), shape.payload.size());
  // TCP has no value meaning "no checksum", so a 0 is stored as it is.
  put16(d, 36, ipgen_sum(&d[20], tlen, pseudo_sum(d, tlen, 6)));
  return d;
}

bool ipgen_tcp_checksum_ok(const std::vector<uint8_t>& d) {
  return d.size() >= 40 && ipgen_sum(&d[20], d.size() - 20, pseudo_sum(d, d.size() - 20, 6)) == 0;
}

bool ipgen_ip_checksum_ok(const std::vector<uint8_t>& d) {
  return d.size() >= 20 && ipgen_sum(d.data(), 20) == 0;
}

bool ipgen_udp_checksum_ok(const std::vector<uint8_t>& d) {
  if (d.size() < 28) return false;
  if (get16(d, 26) == 0) return true;
  // The length comes from the UDP header, so bytes after the UDP datagram are not summed.
  const size_t ulen = get16(d, 24);
  if (ulen < 8 || 20 + ulen > d.size()) return false;
  return ipgen_sum(&d[20], ulen, pseudo_sum(d, ulen)) == 0;
}

// Clears the field in a copy and sums again. The datagram must have a 20-byte IP header and a UDP
// length that fits inside it.
uint16_t ipgen_udp_checksum(const std::vector<uint8_t>& d) {
  std::vector<uint8_t> c = d;
  c[26] = c[27] = 0;
  const size_t ulen = get16(c, 24);
  const uint16_t v = ipgen_sum(&c[20], ulen, pseudo_sum(c, ulen));
  return v ? v : 0xFFFF;
}

uint16_t ipgen_ip_checksum(const std::vector<uint8_t>& d) {
  std::vector<uint8_t> c(d.begin(), d.begin() + 20);
  c[10] = c[11] = 0;
  return ipgen_sum(c.data(), 20);
}

std::vector<uint8_t> ipgen_record(const std::vector<uint8_t>& dgram, uint16_t flags, uint32_t arrival,
                                  uint8_t carried) {
  std::vector<uint8_t> r(44 + dgram.size(), 0);
  // Arrival and flags are copied in the host's byte order, unlike the datagram's own fields.
  memcpy(&r[0], &arrival, 4);
  memcpy(&r[4], &flags, 2);
  r[40] = carried;
  if (!dgram.empty()) memcpy(&r[44], dgram.data(), dgram.size());
  return r;
}
