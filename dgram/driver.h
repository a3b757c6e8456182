// Packet driver input and output: the engine's side of the kernel module's
// raw-packet file.  Every datagram in either direction is preceded by the
// 44-byte ioctl_header; on arrival its fields are spread into the packet's
// metadata, on output they are gathered back from it.  Before a datagram
// goes out its addresses and type of service are rewritten with incremental
// checksum updates.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dgram/packet.h"
#include "policy/tunhndl.h"

// The header that frames every record of the raw-packet file.  Addresses are
// as on the wire, the flags in host order.
struct ioctl_header {
  uint32_t arrival_addr;  // address of the interface the datagram arrived on
  uint16_t flags;         // DRIVER_HDR_* bits
  uint16_t zero1;         // written as 0
  tunnel_words tunnel_a;  // the driver's tunnel words of the arrival side
  tunnel_words tunnel_b;  // those of the other side
  uint8_t carried;        // a byte the driver wants back unchanged
  uint8_t zero2[3];       // written as 0
};
static_assert(sizeof(ioctl_header) == 44);
static_assert(offsetof(ioctl_header, arrival_addr) == 0);
static_assert(offsetof(ioctl_header, flags) == 4);
static_assert(offsetof(ioctl_header, zero1) == 6);
static_assert(offsetof(ioctl_header, tunnel_a) == 8);
static_assert(offsetof(ioctl_header, tunnel_b) == 24);
static_assert(offsetof(ioctl_header, carried) == 40);
static_assert(offsetof(ioctl_header, zero2) == 41);

// Header flag bits.
enum driver_header_flag : uint16_t {
  DRIVER_HDR_TO_SELF = 1u << 0,           // addressed to this system
  DRIVER_HDR_TRANSPARENT = 1u << 1,       // diverted on its way to another host
  DRIVER_HDR_FIND_DESTINATION = 1u << 2,  // the module's hook may choose the destination
  DRIVER_HDR_MAC_BROADCAST = 1u << 5,
  DRIVER_HDR_MAC_MULTICAST = 1u << 6,
  DRIVER_HDR_TRANSLATE = 1u << 9,   // translate by FastPath rule (all-ports program)
  DRIVER_HDR_GIVE_BACK = 1u << 10,  // give it back unchanged when nothing takes it
};

// A datagram came through an encrypted tunnel when its tunnel record A says
// so (tunnel_encrypted: bits 1 and 2 of the flags word, header byte 20).

// Packet flag bits of the metadata.
enum packet_flag : uint16_t {
  PACKET_FROM_CLIENT = 1u << 0,
  PACKET_MAC_BROADCAST = 1u << 1,  // header bit 5
  PACKET_MAC_MULTICAST = 1u << 2,  // header bit 6
  PACKET_UNCHANGED = 1u << 3,      // write as it is, without a rewrite
  PACKET_GIVE_BACK = 1u << 4,      // header bit 10
};
// The carried byte sits in packet flag bits 6 to 13.
constexpr int PACKET_CARRIED_SHIFT = 6;

// The metadata area of every engine packet.
struct dgram_meta {
  uint32_t arrival_addr;     // header offset 0
  int32_t ip_offset;         // 0 after decoding
  int32_t transport_offset;  // 20: only option-less IP headers are taken
  int32_t payload_offset;    // set by the protocol check
  int32_t payload_length;
  uint32_t send_src_addr;  // network order: what the datagram gets on output
  uint16_t send_src_port;
  uint32_t send_dst_addr;
  uint16_t send_dst_port;
  tunnel_words tunnel_a;     // header offset 8
  tunnel_words tunnel_b;     // header offset 24
  uint16_t header_flags;     // the header's flags, written back on output
  uint16_t tos_control;      // 0: leave the type of service alone
  uint8_t arrival_bits;      // bit 0 = header bit 0, bit 1 = header bit 1
  int32_t find_destination;  // header bit 2, 0 or 1
  uint16_t packet_flags;     // PACKET_* bits, carried byte in bits 6-13
};
static_assert(sizeof(dgram_meta) == DGRAM_METADATA_SIZE);
static_assert(offsetof(dgram_meta, arrival_addr) == 0);
static_assert(offsetof(dgram_meta, ip_offset) == 4);
static_assert(offsetof(dgram_meta, transport_offset) == 8);
static_assert(offsetof(dgram_meta, payload_offset) == 12);
static_assert(offsetof(dgram_meta, payload_length) == 16);
static_assert(offsetof(dgram_meta, send_src_addr) == 20);
static_assert(offsetof(dgram_meta, send_src_port) == 24);
static_assert(offsetof(dgram_meta, send_dst_addr) == 28);
static_assert(offsetof(dgram_meta, send_dst_port) == 32);
static_assert(offsetof(dgram_meta, tunnel_a) == 36);
static_assert(offsetof(dgram_meta, tunnel_b) == 52);
static_assert(offsetof(dgram_meta, header_flags) == 68);
static_assert(offsetof(dgram_meta, tos_control) == 70);
static_assert(offsetof(dgram_meta, arrival_bits) == 72);
static_assert(offsetof(dgram_meta, find_destination) == 76);
static_assert(offsetof(dgram_meta, packet_flags) == 80);

inline dgram_meta* dgram_meta_of(dgram_packet* packet) { return static_cast<dgram_meta*>(packet->metadata); }
inline const dgram_meta* dgram_meta_of(const dgram_packet* packet) {
  return static_cast<const dgram_meta*>(packet->metadata);
}

// Spreads a header into the metadata, and gathers the header to write from
// it (the zero fields written as 0).
void driver_header_to_meta(const ioctl_header* header, dgram_meta* meta);
// The same from the header's 44 bytes at in (any alignment).
void driver_header_take(const uint8_t* in, dgram_meta* meta);
void driver_header_from_meta(const dgram_meta* meta, ioctl_header* header);
// The same header written as 44 bytes at out (any alignment).
void driver_header_put(const dgram_meta* meta, uint8_t* out);

// ---------------------------------------------------------------------------
// The descriptor and the calls on it

// The raw-packet descriptor, -1 while closed.  Written only by the main
// thread and fatal exits; read by every thread that writes a datagram.
extern std::atomic<int> driver_fd;

// When forced or closed: closes the current descriptor and opens the
// raw-packet file, once more after 1 second when that fails; a second
// failure ends the process ("701 FATAL: Could not open VPN driver;
// quitting", status 1).  Sets the descriptor non-blocking.  The descriptor.
int driver_open(int force);

// Closes the descriptor when open and marks it closed.
void driver_close();

// Ends the process with the status (proc_exit: the exit work first; the
// driver is closed with the process).
[[noreturn]] void driver_exit(int status);

// Waits up to wait_ms (when positive) for a record, then reads one behind
// the packet's data.  The bytes read (the length grows by them); 0 when
// nothing arrived or the read would block; -1 on an error or a record
// shorter than the header (both logged).
int read_packet_from_driver(dgram_packet* packet, int wait_ms);

// One write of the packet's data.  The count written, or -1 (logged).
int write_packet_to_driver(dgram_packet* packet);

// Takes the header off a record just read: the metadata gets its fields, the
// data starts at the IP header with the header's 44 bytes as headroom.  0,
// or -1 when the record is dropped: too short to hold the header and an IP
// header ("401 Internal error: insufficient number of bytes in data returned
// by driver"), or an IP header with options (logged as a drop).
int packet_decode(dgram_packet* packet);

// Rewrites the datagram (unless packet flag PACKET_UNCHANGED is set: the
// program's packet layer rewrite, packet_rewrite of dgram/udp.h for UDP), puts
// the header built from the metadata in front of it and writes it.  The
// header goes into the headroom when there is room, else it is prepended
// through the factory; the data is the datagram again afterwards.  The
// caller keeps the packet.  The count written, or -1 when nothing was
// written.
int packet_write(dgram_packet** packet);

// The type of service after a TOS control word: the low byte's bits set, the
// high byte's bits cleared (0xff: the TOS becomes the low byte); control 0
// leaves it.
inline uint8_t packet_tos(uint8_t tos, uint16_t control) {
  if (control == 0) return tos;
  return static_cast<uint8_t>((tos & ~(control >> 8)) | (control & 0xFF));
}
