/*
 * Builds NetBIOS datagrams byte by byte for tests. nbds_build first makes the user data, either
 * the plain payload or an SMB mailslot write around it, then encodes the two names, and last puts
 * the header in front, because its length field needs the sizes of all three. The datagram header
 * is big-endian, while the SMB part and the host announcement are little-endian, hence the two
 * put16 helpers.
 */
#include "tests/support/netbios.h"

#include <arpa/inet.h>

namespace {

void put16be(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put16le(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

// Cuts or pads the name to 15 characters, adds the suffix as the 16th byte and writes each byte as
// two letters, one per half. 'F' is 0x46 and becomes "EG"; a padding space is 0x20 and becomes
// "CA". Without a scope the result is 34 bytes: length, 32 letters and the closing zero.
std::vector<uint8_t> netbios_encoded_name(const std::string& name, uint8_t suffix, const std::string& scope) {
  std::string raw = name.substr(0, 15);
  raw.resize(15, ' ');
  raw.push_back(static_cast<char>(suffix));
  std::vector<uint8_t> out{32};
  for (unsigned char c : raw) {
    out.push_back(static_cast<uint8_t>('A' + (c >> 4)));
    out.push_back(static_cast<uint8_t>('A' + (c & 0x0F)));
  }
  size_t from = 0;
  // Each part of the scope becomes a length byte and its characters, so "a.bc" gives 1 a 2 b c.
  while (from < scope.size()) {
    size_t dot = scope.find('.', from);
    if (dot == std::string::npos) dot = scope.size();
    out.push_back(static_cast<uint8_t>(dot - from));
    out.insert(out.end(), scope.begin() + static_cast<long>(from), scope.begin() + static_cast<long>(dot));
    from = dot + 1;
  }
  out.push_back(0);
  return out;
}

std::vector<uint8_t> nbds_shape::nbds_host_announcement(const std::string& server) {
  std::vector<uint8_t> d = {0x01, 0x00};  // HostAnnouncement, update count
  // The 32-bit value goes out low half first: 300000 is 0x000493E0.
  put16le(d, 0x93e0);                     // periodicity 300000 ms
  put16le(d, 0x0004);
  // Cut to 15 so that the 16-byte field ends in at least one NUL.
  std::string name = server.substr(0, 15);
  name.resize(16, '\0');
  d.insert(d.end(), name.begin(), name.end());
  d.push_back(6);  // OS version 6.1
  d.push_back(1);
  put16le(d, 0x1003);  // workstation, server, NT workstation
  put16le(d, 0x0000);
  d.push_back(15);  // browser protocol 15.1
  d.push_back(1);
  put16le(d, 0xaa55);
  d.push_back(0);  // comment ""
  return d;
}

std::vector<uint8_t> nbds_build(const nbds_shape& s) {
  std::vector<uint8_t> user;
  if (s.smb) {
    // SMB header: signature, Transaction, the rest zero.
    user = {0xFF, 'S', 'M', 'B', 0x25};
    user.resize(32, 0);
    // Counts the closing NUL that is written after the mailslot name.
    const uint16_t name_len = static_cast<uint16_t>(s.mailslot.size() + 1);
    const uint16_t data_len = static_cast<uint16_t>(s.data.size());
    // Offset of the data from the start of the SMB header: 32 header bytes, the word count, 17
    // words, the 2-byte byte count and the name. A 16-character mailslot gives 69 + 17 = 86.
    const uint16_t data_at = static_cast<uint16_t>(32 + 1 + 34 + 2 + name_len);
    user.push_back(17);       // words: 14 and 3 setup words
    put16le(user, 0);         // total parameters
    put16le(user, data_len);  // total data
    put16le(user, 0);         // max parameters
    put16le(user, 0);         // max data
    user.push_back(0);        // max setup
    user.push_back(0);
    put16le(user, 0);  // flags
    put16le(user, 0);  // timeout
    put16le(user, 0);
    put16le(user, 0);  // reserved
    put16le(user, 0);  // parameters
    // There are no parameters, so their offset is simply that of the data.
    put16le(user, data_at);
    put16le(user, data_len);
    put16le(user, data_at);
    user.push_back(3);  // setup words
    user.push_back(0);
    put16le(user, 1);  // mailslot write
    put16le(user, 1);  // priority
    put16le(user, 2);  // unreliable
    // The byte count covers all that follows it: the name with its NUL, and the data.
    put16le(user, static_cast<uint16_t>(name_len + data_len));
    user.insert(user.end(), s.mailslot.begin(), s.mailslot.end());
    user.push_back(0);
  }
  user.insert(user.end(), s.data.begin(), s.data.end());

  const std::vector<uint8_t> src = netbios_encoded_name(s.source, s.source_suffix);
  const std::vector<uint8_t> dst = netbios_encoded_name(s.destination, s.destination_suffix);
  std::vector<uint8_t> out = {s.type, s.flags};
  put16be(out, s.id);
  in_addr a{};
  inet_pton(AF_INET, s.src_addr.c_str(), &a);
  // The address is already in network order, so its bytes are copied as they lie in memory.
  const auto* ab = reinterpret_cast<const uint8_t*>(&a.s_addr);
  out.insert(out.end(), ab, ab + 4);
  put16be(out, s.src_port);
  // Counts both names and the user data but not the 14 header bytes before them.
  put16be(out, static_cast<uint16_t>(src.size() + dst.size() + user.size()));
  put16be(out, 0);  // packet offset
  out.insert(out.end(), src.begin(), src.end());
  out.insert(out.end(), dst.begin(), dst.end());
  out.insert(out.end(), user.begin(), user.end());
  return out;
}
