// Crafted IPv4 packets for tests of packet readers and formatters, and a
// writer of raw-IP capture files that tcpdump reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// Header fields beyond addresses and protocol.
struct ip_options {
  uint8_t ttl = 64;
  uint16_t frag = 0;  // flags and fragment offset, as the header word
  uint16_t id = 1;
};

// An IPv4 header (20 bytes, checksummed) followed by the payload; the
// total length covers both.
bytes craft_ipv4(const char* src, const char* dst, uint8_t protocol, const bytes& payload,
                 const ip_options& opt = {});

// UDP (length field set, checksum 0) and TCP (20-byte header) datagrams in
// IPv4 packets.
bytes craft_udp(const char* src, uint16_t sport, const char* dst, uint16_t dport, const bytes& data = {},
                const ip_options& opt = {});
bytes craft_tcp(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags,
                const ip_options& opt = {});

// ICMP with the 4 bytes after type, code and checksum (rest, as big-endian
// word) and the data (an inner packet for errors).
bytes craft_icmp(const char* src, const char* dst, uint8_t type, uint8_t code, uint32_t rest,
                 const bytes& data = {}, const ip_options& opt = {});

// Big-endian bytes of a value.
bytes be_bytes(uint32_t value, int width);

// One packet of a capture file: its bytes and how many of them count as
// captured (all when caplen is -1).
struct capture_packet {
  bytes data;
  int caplen = -1;
};

// Writes a pcap file of link type raw IP: packet i gets the time stamp
// i+1 seconds, which `tcpdump -tt` prints first on its line.
void write_raw_pcap(const std::string& path, const std::vector<capture_packet>& packets);
