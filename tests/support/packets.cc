/*
 * Builds packets from the inside out: each protocol function fills its own header and data, then
 * passes the result to craft_ipv4, which puts the IP header in front. Plain numbers go through
 * put_be, while addresses and checksums are copied in the byte order they arrive in. The capture
 * writer stands apart and takes finished packet bytes.
 */
#include "tests/support/packets.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "runtime/net/ipcksum.h"

namespace {

// Returns the address in network byte order, ready to copy into a header; text that is not a
// dotted IPv4 address throws.
uint32_t addr_of(const char* dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted, &a) != 1) throw std::invalid_argument(dotted);
  return a.s_addr;
}

// Fills from the last byte backwards: 0x1234 in width 2 stores 0x34, then 0x12 before it. Higher
// bits are dropped, and b must already hold at + width bytes.
void put_be(bytes& b, size_t at, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; i--, value >>= 8) b[at + i] = static_cast<uint8_t>(value);
}

}  // namespace

bytes be_bytes(uint32_t value, int width) {
  bytes b(width);
  put_be(b, 0, value, width);
  return b;
}

bytes craft_ipv4(const char* src, const char* dst, uint8_t protocol, const bytes& payload,
                 const ip_options& opt) {
  bytes p(20);
  // Version 4 and a header of 5 words, 20 bytes.
  p[0] = 0x45;
  put_be(p, 2, static_cast<uint32_t>(20 + payload.size()), 2);
  put_be(p, 4, opt.id, 2);
  put_be(p, 6, opt.frag, 2);
  p[8] = opt.ttl;
  p[9] = protocol;
  const uint32_t s = addr_of(src), d = addr_of(dst);
  memcpy(&p[12], &s, 4);
  memcpy(&p[16], &d, 4);
  // Summed last, with every other field filled in and the checksum bytes themselves still zero.
  const uint16_t sum = ip_checksum(p.data(), 20);
  memcpy(&p[10], &sum, 2);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

bytes craft_udp(const char* src, uint16_t sport, const char* dst, uint16_t dport, const bytes& data,
                const ip_options& opt) {
  bytes u(8);
  put_be(u, 0, sport, 2);
  put_be(u, 2, dport, 2);
  put_be(u, 4, static_cast<uint32_t>(8 + data.size()), 2);
  u.insert(u.end(), data.begin(), data.end());
  return craft_ipv4(src, dst, 17, u, opt);
}

bytes craft_tcp(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags,
                const ip_options& opt) {
  bytes t(20);
  put_be(t, 0, sport, 2);
  put_be(t, 2, dport, 2);
  put_be(t, 4, 1000, 4);
  // The high four bits give the header length in words: 5, so 20 bytes with no options.
  t[12] = 0x50;
  t[13] = flags;
  put_be(t, 14, 8192, 2);
  return craft_ipv4(src, dst, 6, t, opt);
}

bytes craft_icmp(const char* src, const char* dst, uint8_t type, uint8_t code, uint32_t rest,
                 const bytes& data, const ip_options& opt) {
  bytes m(8);
  m[0] = type;
  m[1] = code;
  put_be(m, 4, rest, 4);
  m.insert(m.end(), data.begin(), data.end());
  // The ICMP checksum covers the data too, so it follows the insert.
  const uint16_t sum = ip_checksum(m.data(), m.size());
  memcpy(&m[2], &sum, 2);
  return craft_ipv4(src, dst, 1, m, opt);
}

void write_raw_pcap(const std::string& path, const std::vector<capture_packet>& packets) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  // Host byte order, with the magic that tells readers which it is.
  struct {
    uint32_t magic = 0xa1b2c3d4;
    uint16_t major = 2, minor = 4;
    int32_t zone = 0;
    uint32_t sigfigs = 0, snaplen = 65535, linktype = 101;  // LINKTYPE_RAW
  } head;
  // The struct is written to the file as it lies in memory, so padding would break the format.
  static_assert(sizeof head == 24);
  fwrite(&head, sizeof head, 1, f);
  uint32_t stamp = 0;
  for (const capture_packet& p : packets) {
    const uint32_t len = static_cast<uint32_t>(p.data.size());
    // A smaller caplen makes a truncated record; it must not exceed the data size, since that many
    // bytes are read from it.
    const uint32_t cap = p.caplen < 0 ? len : static_cast<uint32_t>(p.caplen);
    const uint32_t rec[4] = {++stamp, 0, cap, len};
    fwrite(rec, sizeof rec, 1, f);
    fwrite(p.data.data(), 1, cap, f);
  }
  fclose(f);
}
