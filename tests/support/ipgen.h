// IPv4 datagrams for packet-level tests, with checksums computed by a plain
// reference summation of big-endian words (independent of the engine's own
// checksum code), and reference checks of IP and UDP checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Dotted text to an address in network order (as it sits in a header).
uint32_t ipgen_addr(const char* dotted);
// An address in network order as dotted text.
std::string ipgen_text(uint32_t network_order);

// Reference Internet checksum (RFC 1071), host-order value.
uint16_t ipgen_sum(const uint8_t* data, size_t len, uint32_t initial = 0);

struct ipgen_udp {
  std::string src = "192.0.2.2";
  uint16_t sport = 40000;
  std::string dst = "198.51.100.2";
  uint16_t dport = 53;
  std::vector<uint8_t> payload = std::vector<uint8_t>(16, 0x5A);
  bool checksum = true;  // false: 0 in the field
  uint8_t tos = 0;
  uint8_t ttl = 64;
  uint16_t ident = 0x1234;
  int ihl = 5;  // header words; options are NOPs
};

// The datagram, IP header first.
std::vector<uint8_t> ipgen_build(const ipgen_udp& shape);

// A TCP segment: by default a client's SYN with the usual Linux options.
struct ipgen_tcp {
  std::string src = "192.0.2.2";
  uint16_t sport = 40000;
  std::string dst = "198.51.100.2";
  uint16_t dport = 8005;
  uint32_t seq = 1000;
  uint8_t flags = 0x02;
  // MSS, SACK permitted, timestamps, NOP, window scale; padded with zeros
  // (end of list) to whole words.
  std::vector<uint8_t> options = {2, 4, 0x05, 0xB4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
  std::vector<uint8_t> payload;
  uint8_t tos = 0;
};

// The segment, IP header first, both checksums made.
std::vector<uint8_t> ipgen_build_tcp(const ipgen_tcp& shape);
// Whether the TCP checksum of an option-less-IP segment is right.
bool ipgen_tcp_checksum_ok(const std::vector<uint8_t>& segment);

// Reference checks over a datagram with an option-less header: the IP
// header checksum and, unless the field is 0, the UDP checksum are right.
bool ipgen_ip_checksum_ok(const std::vector<uint8_t>& dgram);
bool ipgen_udp_checksum_ok(const std::vector<uint8_t>& dgram);

// The UDP checksum field's value after a full recomputation (0 mapped to
// 0xFFFF as sent), host order; and the IP header checksum's.
uint16_t ipgen_udp_checksum(const std::vector<uint8_t>& dgram);
uint16_t ipgen_ip_checksum(const std::vector<uint8_t>& dgram);

// A driver record: a 44-byte header (given fields, zero elsewhere) and the
// datagram.
std::vector<uint8_t> ipgen_record(const std::vector<uint8_t>& dgram, uint16_t flags = 0x0003,
                                  uint32_t arrival = 0, uint8_t carried = 0);
