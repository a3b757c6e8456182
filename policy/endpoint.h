// Endpoints: completing one end of a call before its rule check (a host
// name from a reverse lookup verified as config.cf's reverse-lookup
// switches ask, the local interface that faces it) and the type-of-service
// arithmetic of rewritten packets.
#pragma once

#include <cstdint>

#include "policy/conninfo.h"

// Completion flags.
constexpr int TR_COMPLETE_SOURCE = 1;   // the source side (else destination)
constexpr int TR_COMPLETE_REVERSE = 4;  // reverse lookup and its checks
constexpr int TR_COMPLETE_IFNAME = 8;   // make sure the interface has a name
constexpr int TR_COMPLETE_ROUTE = 16;   // ask the kernel module for the interface

// What the builders pass for the two sides.
constexpr int TR_COMPLETE_SOURCE_FLAGS = 5;
constexpr int TR_COMPLETE_DESTINATION_FLAGS = 6;

// Longest name a reverse lookup keeps, and most addresses a forward lookup
// returns for the check.
constexpr int TR_HOST_NAME_SIZE = 257;
constexpr int TR_FORWARD_ADDRESSES = 32;
// Addresses listed in the mismatch message.
constexpr int TR_MISMATCH_LISTED = 24;

// 0, or -1 when a step failed (later steps still run).
int tr_endpoint_complete(tr_endpoint* endpoint, int flags);

// The reverse-lookup switches of config.cf, as last read.
struct tr_reverse_switches {
  bool allow_mismatch;  // "reverse_lookup_allow_mismatch", default false
  bool required_src;    // "reverse_lookup_required_src", false
  bool required_dst;    // "reverse_lookup_required_dst", false
  bool lookup_src;      // "reverse_lookup_src", default "reverse_lookup" (true)
  bool lookup_dst;      // "reverse_lookup_dst", likewise
};
tr_reverse_switches tr_reverse_lookup_switches();

// Reads the switches from the configuration again; tr_reload_config
// (policy/transform.h) calls it at every test of its files.
void tr_read_options();

// Fills the interface name from the interface address; an alias ("eth0:1")
// gives its base name and the base interface's address.  0, or -1 after the
// 401 message.
int tr_interface_name(tr_endpoint* endpoint);

// The type-of-service byte after a control word: low byte the bits to set,
// high byte the bits to clear (0xff: all, so the TOS becomes the low byte);
// 0 leaves the TOS alone.
uint8_t tr_compute_tos(uint8_t tos, uint32_t control);

// The same on a socket's IP_TOS; the current value is read only when asked
// to and when the high byte is not 0xff.  0, or -1 with errno.
int tr_set_tos(int sock, uint32_t control, int read_current);
