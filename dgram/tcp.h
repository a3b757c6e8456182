// TCP SYN layer of the all-ports program: the check of the only segment the
// driver diverts to it (a connection's first SYN), the mark that hands a
// written SYN back to the driver for translation by its FastPath rule, and
// the answer to a refused SYN (a reset, ICMP destination unreachable, or
// nothing).
#pragma once

#include <cstddef>
#include <cstdint>

struct dgram_packet;

// "<prefix>.skip_unknown_options" as start-up read it: an option of a kind
// the check does not know is skipped by its length byte instead of dropping
// the SYN.
extern int tcp_skip_unknown_options;

// The layer's settings at start-up: "<prefix>.skip_unknown_options"
// (default false) into tcp_skip_unknown_options.
void tcp_syn_configure(const char* prefix);

// 1 when the SYN may be dispatched, 0 when it is dropped (logged with the
// reason).  On success the metadata's payload offset is the transport
// offset + the TCP header length and the payload length the rest of the
// segment.
int tcp_syn_validate(dgram_packet* packet);

// Sets header flag bit 9: the driver translates the SYN with the FastPath
// rule of its connection.  Result 0.
int mark_translate(dgram_packet** packet);

// Internet checksum of a TCP segment of len bytes under its pseudo-header
// (addresses as on the wire): over a segment with its checksum in place, 0
// when the checksum is right.
uint16_t tcp_checksum(uint32_t src, uint32_t dst, const uint8_t* tcp, size_t len);

// Bytes of a reset.
constexpr int TCP_RESET_SIZE = 40;

// The reset that refuses a SYN (IP header first, as tcp_syn_validate
// passed it): from the SYN's destination to its source, sequence 0,
// acknowledging the SYN and its payload, RST and ACK set, checksums made.
void tcp_reset_build(const uint8_t* syn, uint8_t out[TCP_RESET_SIZE]);

// The answer to a refused SYN as the deny action says: a reset
// ("239 Sending TCP Reset for packet (%s)"), the ICMP forms of the
// datagram programs, or nothing.
void tcp_deny_send(const dgram_packet* refused);
