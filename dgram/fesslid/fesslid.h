// fesslid, the NetBIOS datagram proxy (UDP port 138): the datagram engine
// with a module that listens on port 138, learns at which address each
// NetBIOS source name was last seen, places datagrams addressed to the
// firewall by their destination name, writes the firewall's address and
// port into the NetBIOS header of every datagram it forwards, and can pass
// only SMB mailslot transactions whose mailslot is listed in fessli.cf.
#pragma once

#include <cstdint>
#include <ctime>

#include "dgram/engine.h"

// The program prefix.
constexpr const char* FESSLID_PREFIX = "fesslid";
// The NetBIOS datagram service's port, on both sides.
constexpr int FESSLID_PORT = 138;

// The program: UDP, unnumbered ports 11001-12000 by default, server port
// 138, a server-side dispatch node added at authorization, deny action
// "just_drop" unless "fesslid.deny_action" says otherwise, and the five
// hooks below.  Its authorization-thread limit ("fesslid.csvr.max_conns")
// is taken as read and tested just before a new connection is posted (one
// that meets it is closed), and no pause follows a new connection.
extern const dgram_program fesslid_program;

// ---------------------------------------------------------------------------
// NetBIOS names (RFC 1001 first-level encoding with scope labels)

// Results of netbios_name_decode.
enum netbios_name_result : int {
  NETBIOS_NAME_DECODED = 6000,
  NETBIOS_NAME_MALFORMED = 6001,
  NETBIOS_NAME_MISSING = 6002,  // no bytes or no position
  NETBIOS_NAME_EMPTY = 6003,    // a first label of length 0
};

// A decoded name: up to 256 characters and its NUL; a 16-byte name's 16th
// byte (the suffix) is kept apart at NETBIOS_SUFFIX_AT.
constexpr int NETBIOS_NAME_SIZE = 258;
constexpr int NETBIOS_SUFFIX_AT = 257;
constexpr int NETBIOS_NAME_MAX = 256;

// Decodes the encoded name at bytes[*position], reading nothing at or past
// bytes[limit].  The first label is a length below 64 and that many letters
// "A" to "P", two to a byte; the scope labels that follow are appended as
// ".label" until a zero length byte, past which *position is moved.  With
// an output (NETBIOS_NAME_SIZE bytes), a name of exactly 16 bytes is cut to
// its first 15, less trailing blanks (at least one character stays), and its
// 16th byte stored at NETBIOS_SUFFIX_AT.  A bad letter leaves *position at
// the pair it was found in.
int netbios_name_decode(const uint8_t* bytes, int* position, int limit, char* output);

// ---------------------------------------------------------------------------
// The name cache: where each source name was last seen

// The cache holds at most this many names.  A new name beyond it replaces a
// name that was not seen again since the replacement hand last passed it
// (clock replacement), so a flood of made-up names cannot grow the process
// and names in use tend to stay.
constexpr int NETBIOS_NAME_CACHE_SIZE = 4096;

// Records the name and its suffix as seen at the address (network order).
// 0, or -1 after a 401 message.
int netbios_name_cache_put(const char* name, uint8_t suffix, uint32_t addr);
// The dotted address the name was last seen at, written into addr_text
// (DGRAM_ADDR_TEXT_SIZE bytes): 1, or 0 when the name is not cached.
int netbios_name_cache_get(const char* name, char* addr_text);
// Names cached.
int netbios_name_cache_count();

// ---------------------------------------------------------------------------
// The mailslot list of fessli.cf

// Reads fessli.cf (pairs of a mailslot name and an integer, " %255s %d "):
// non-zero, the name must equal a datagram's mailslot name; 0, a datagram's
// mailslot name must begin with it; both without regard to case.  The new
// list replaces the current one only when the whole file was read; a file
// that cannot be opened keeps the current list.
void mailslot_list_load();
// 1 when some entry of the list admits the mailslot name.
int mailslot_allowed(const char* name);

// ---------------------------------------------------------------------------
// The hooks

// "fessli"; 0.
int fesslid_make_protocol_id(char* buf, const uint16_t* port, const char* service);
// When config.cf changed (tested at most every 9 seconds): netbios_apply_config.
void fesslid_on_reconfigure(int unused);
// At most once a minute: netbios_apply_config when config.cf changed, then
// mailslot_list_load when fessli.cf changed.
void fesslid_on_timer(time_t now, time_t previous);

// Ends the program ("118 daemon exiting -- fesslid has been disabled",
// status 0) when the key "fesslid" is not true; reads "fesslid.mailslot_filter"
// (default 1, non-zero on); the first time, installs the listener on port
// 138 (sources 0-65535, "fesslid.timeout" seconds, default 60, name
// "fessli").
void netbios_apply_config();

// on_forward: the firewall's send address and port into the NetBIOS
// header's source fields (UDP checksum adjusted), the source name of a
// direct or broadcast datagram cached, and with the mailslot filter on, the
// datagram passed only when it is an SMB transaction to an admitted
// mailslot ("238 fesslid Notice: denied packet associated with mail slot
// %s" otherwise, the name escaped).  DGRAM_FORWARD_WRITE or
// DGRAM_FORWARD_DROP_CLOSE.
int netbios_forward(vconn* vc, dgram_packet** packet);

// find_destination: port 138; the firewall's own name gives its address
// and 1 (the datagram goes back to the driver for the firewall's own
// NetBIOS service); a cached name gives its address and 0; else -1.
int netbios_find_destination(dgram_packet* packet, char* addr_text, int* port);

// The engine with fesslid_program; never returns.
[[noreturn]] void fesslid_main(int argc, char** argv);

// Test seam: forgets the change tests, the timer's last check, the listener
// installed, the host name, the name cache and the mailslot list, and sets
// the filter on.
void fesslid_reset();
