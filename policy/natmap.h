// NAT mappings and allocation: the NAT step of a call.  A destination that
// is a public NAT address is replaced by the real host behind it; the
// mappings of natpool.cf choose the action and source address of the
// outgoing side; the kernel module's route probes check that the chosen
// source leaves by the interface and tunnel the mapping demands.  Dynamic
// pools are allocated by the statistics daemon ("F" and "B" requests),
// whose answers are kept for 120 seconds.
#pragma once

#include <cstdint>

#include "policy/conninfo.h"
#include "policy/natpool.h"
#include "policy/tunhndl.h"

// One end of a call as the NAT tables see it; equal only when all five
// words are.
struct nat_addr_info {
  uint32_t address;            // network order
  uint32_t interface_address;  // network order
  tunnel_handle tunnel;
};

// Choice flags.
constexpr uint32_t NAT_REQUIRE_INTERFACE = 1;
constexpr uint32_t NAT_REQUIRE_TUNNEL = 2;

struct nat_choice {
  uint32_t nat_address;         // network order
  uint32_t required_interface;  // network order
  tunnel_handle required_tunnel;
  uint32_t flags;  // NAT_REQUIRE_*
};

struct nat_reverse_result {
  uint32_t real;               // network order
  uint32_t interface_address;  // network order
  tunnel_handle tunnel;
};

// Seconds an answer of the statistics daemon is kept.
constexpr int NAT_ANSWER_LIFETIME = 120;
// Attempts of the NAT step before it gives up.
constexpr int NAT_ATTEMPTS = 5;

// The NAT step of a call's record: 0, or non-zero to refuse the call.
int tr_do_nat_mappings(tr_conn_info* record);

// Chooses the action and the NAT source of the record.  0 or -1.
int tr_nat_select(tr_conn_info* record, nat_choice* choice);

// The action (1 to 5) of the mapping that fits the call, its choice and
// its name; -1 with errno EADDRNOTAVAIL when no address can be had (EFAULT
// for a missing argument).
int nat_choose(nat_choice* choice, const char** name, const nat_addr_info* source,
               const nat_addr_info* destination);

// The real host behind a NAT address: 0 (the address itself when no pool
// holds it), or -1 (errno EADDRNOTAVAIL for an unassigned address of a
// dynamic pool).
int nat_reverse(nat_reverse_result* result, uint32_t address);

// A static pool's NAT address for a client (host order in, network order
// out): 0, or -1 after the 301 message when the client is outside the real
// range.
int map_addr(const nat_pool* pool, uint32_t client, uint32_t* nat_address);

// Forgets every cached answer (releasing their pools).
void nat_cache_flush();

// Test seam: forgets every cached answer, mapping and pool, the file
// states and the address-list hook (no call may be in the NAT code).
void nat_reset();
