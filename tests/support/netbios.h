// NetBIOS datagrams (RFC 1002 4.4) as Windows browsers and Samba send them:
// a direct or broadcast datagram whose user data is an SMB Transaction to
// a mailslot, with names in the RFC 1001 first-level encoding.  Built here
// independently of the proxy's own decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The encoded name: the name padded with blanks to 15 bytes and the suffix
// as the 16th, two letters "A"-"P" a byte, then the scope labels (split at
// the dots) and the zero byte.
std::vector<uint8_t> netbios_encoded_name(const std::string& name, uint8_t suffix,
                                          const std::string& scope = "");

struct nbds_shape {
  uint8_t type = 0x11;  // direct group
  uint8_t flags = 0x02;
  uint16_t id = 0x4242;
  std::string src_addr = "192.0.2.2";
  uint16_t src_port = 138;
  std::string source = "WORKSTATION1";
  uint8_t source_suffix = 0x00;
  std::string destination = "LABGROUP";
  uint8_t destination_suffix = 0x1d;
  // The SMB Transaction's name; the user data is not an SMB message when
  // smb is false (then data is the whole user data).
  bool smb = true;
  std::string mailslot = "\\MAILSLOT\\BROWSE";
  // The mailslot's data: by default a browser's host announcement.
  std::vector<uint8_t> data = nbds_host_announcement("WORKSTATION1");

  static std::vector<uint8_t> nbds_host_announcement(const std::string& server);
};

// The NetBIOS datagram (the UDP payload).
std::vector<uint8_t> nbds_build(const nbds_shape& shape);

// Offsets of the fields a proxy rewrites.
constexpr size_t NBDS_SOURCE_ADDR_AT = 4;
constexpr size_t NBDS_SOURCE_PORT_AT = 8;
