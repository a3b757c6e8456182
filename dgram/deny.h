// The answers to a refused datagram, which both packet layers give: the
// deny action read at start-up, the ICMP destination unreachable of the
// datagram programs, and the pieces a layer builds an answer of its own
// from (the TCP layer's reset).
#pragma once

#include <cstdint>

struct dgram_packet;

// "<prefix>.deny_action" (the words compared without regard to case) with
// the default def: a dgram_deny_action; an unknown word logs "343 <prefix>
// Warning: Unrecognized value found for <prefix>.deny_action: <value>" and
// gives the default's action.
int deny_action(const char* prefix, const char* def);

// Answers a refused datagram as the deny action says: ICMP destination
// unreachable (port or host) or nothing.
void deny_response_send(const dgram_packet* refused);

// Whether a refused datagram (IP header at ip) may be answered: not sent
// to a broadcast or multicast address and from a single host, else the
// answer would go to many hosts, or to none.
bool deny_answerable(const dgram_packet* refused, const uint8_t* ip);

// A packet for the answer to a refused datagram: length bytes of data
// behind room for the driver header, the refused one's metadata with
// header bit 9 clear and written unchanged, the IP header at 0 and the
// transport header at 20.  Null after a 401 line when none can be had.
dgram_packet* deny_packet_new(const dgram_packet* refused, int length);

// Clears the answer's length bytes and writes its IP header: version 4,
// 20 bytes, the refused datagram's TOS, TTL 32, the protocol, the refused
// one's addresses swapped, the checksum.
void deny_ip_header(uint8_t* ip, const uint8_t* refused_ip, int length, uint8_t protocol);
