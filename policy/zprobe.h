// ZurirazIvido probes: only the kernel module knows which interface, source
// address and VPN tunnel a packet to a destination would take.  A probe is a
// UDP datagram to the destination itself on the "velmar-rtglookup" port,
// which the module intercepts and answers in the destination's place.
// Type 2 asks for the whole route of a call, type 1 only for the outgoing
// interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "policy/conninfo.h"
#include "policy/tunhndl.h"

constexpr size_t ZPROBE_SIZE = 140;
constexpr uint16_t ZPROBE_DEFAULT_PORT = 416;

// The probe.  Type and sequence in host order; addresses as on the wire.
struct zprobe_message {
  uint32_t type;  // 1 or 2
  uint32_t seq;
  uint32_t reserved0;
  tunnel_words destination_tunnel;  // type 2
  uint8_t reserved1[36];
  uint32_t required_source;  // type 2: the call's NAT source address, or 0
  uint32_t no_required;      // type 2: 0 with a required source, else all ones
  uint8_t image[68];         // type 2: the packet the proxy would send
};
static_assert(sizeof(zprobe_message) == ZPROBE_SIZE);
static_assert(offsetof(zprobe_message, destination_tunnel) == 12);
static_assert(offsetof(zprobe_message, required_source) == 64);
static_assert(offsetof(zprobe_message, no_required) == 68);
static_assert(offsetof(zprobe_message, image) == 72);

// The answer, from the destination address with the probe's sequence.
struct zprobe_answer {
  uint32_t type;
  uint32_t seq;
  uint8_t reserved0[20];
  tunnel_words tunnel;      // the call from the required source, else as sent
  tunnel_words own_tunnel;  // the call from this system's own address
  uint32_t interface_address;
  uint32_t source;  // from the required source, else as sent
  uint32_t reserved1;
  uint32_t own_source;  // the call from this system's own address
  uint8_t reserved2[64];
};
static_assert(sizeof(zprobe_answer) == ZPROBE_SIZE);
static_assert(offsetof(zprobe_answer, tunnel) == 28);
static_assert(offsetof(zprobe_answer, own_tunnel) == 44);
static_assert(offsetof(zprobe_answer, interface_address) == 60);
static_assert(offsetof(zprobe_answer, source) == 64);
static_assert(offsetof(zprobe_answer, own_source) == 72);

// What a type-2 probe learns about one way of making the call.
struct tr_route_result {
  uint32_t source;             // source address, network order
  uint32_t interface_address;  // outgoing interface address, network order
  tunnel_words tunnel;
};

// Type-2 probe for the record's destination.  A required source (the NAT
// source address, when set) fills *required with the route from it and
// *own with the route from this system's own address; without one, *own
// gets the route of the call as sent.  A destination that is this system's
// own becomes its own interface address, and nothing is sent.  0, or -1
// after a logged failure.
int tr_reflect_route(tr_conn_info* record, tr_route_result* required, tr_route_result* own);

// Type-1 probe: sets the endpoint's interface address.  0 or -1.
int tr_reflect_route_if(tr_endpoint* endpoint);

// The probe's bytes: type 2 describes the record's call (its destination
// tunnel, the NAT source as required source, the packet image); type 1
// leaves everything but type and sequence 0.
void zprobe_build(zprobe_message* msg, int type, uint32_t seq, const tr_conn_info* record);

// Whether len received bytes are the answer to the probe with this
// sequence (140 bytes carrying it); when so, copies them to *answer.
bool zprobe_answer_decode(const void* data, size_t len, uint32_t seq, zprobe_answer* answer);

// Spreads a counting answer over the two results as tr_reflect_route does.
void zprobe_answer_results(const zprobe_answer* answer, bool has_required, tr_route_result* required,
                           tr_route_result* own);

// Test seam: the waits of the first attempt and of the later ones, in
// microseconds (100000 and 999999 unless changed).
void zprobe_set_waits(long first_usec, long later_usec);
