// Connection-information record: one call as a proxy authorizes it, with its
// two ends.  The records live in their caller's storage; a record owns its
// two host-name texts and nothing else.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "policy/tunhndl.h"

// Address-transform tables and entries (owned by the transform
// configuration).
struct tr_transform_table;
struct tr_transform_entry;

// One end of a call.
struct tr_endpoint {
  sockaddr_in address;         // network order
  char* host_name;             // owned, or null
  char interface_name[16];     // local interface facing this end
  uint32_t interface_address;  // network order
  tunnel_words tunnel;         // the handle and a flags word
  uint32_t prenat_address;     // destination a NAT reverse lookup replaced; 0 none
  const tr_transform_table* transform_table;
  const tr_transform_entry* transform_entry;
};

// Flag bits of tr_conn_info.
constexpr uint8_t TR_CONN_TRANSPARENT = 0x01;   // the call goes to another host
constexpr uint8_t TR_CONN_TO_LOCAL = 0x02;      // destination is one of this system's addresses
constexpr uint8_t TR_CONN_UNSPECIFIED = 0x04;   // destination unspecified
constexpr uint8_t TR_CONN_QUERY = 0x08;         // ask "Q" instead of "V"
constexpr uint8_t TR_CONN_LOGLEVEL_LOW = 0x10;  // the rule said "loglevel.low"
constexpr uint8_t TR_CONN_DEBUGTRACE = 0x20;    // the rule said "debugtrace"
constexpr uint8_t TR_CONN_ORIGINATED = 0x40;    // the proxy itself originates the call
constexpr uint8_t TR_CONN_REMOTE_PROXY = 0x80;  // the call comes from a remote proxy

// One call.
struct tr_conn_info {
  uint8_t flags;
  tr_endpoint source;      // its interface address is the arrival interface's
  sockaddr_in nat_source;  // outgoing source; family AF_INET once chosen
  uint32_t arrival_interface;
  uint32_t client_address;  // kept when NAT action 4 replaced the source
  sockaddr_in requested_destination;
  uint32_t local_destination;  // the requested destination when it is this system's, else 0
  tr_endpoint destination;     // where the proxy really sends
  int32_t rule_id;
  int32_t nat_action;          // 1 to 5
  const char* transform_name;  // not owned
  int16_t protocol;
  uint32_t tos_control;
};

// Room for tr_endpoint_suffix: ":" and a tunnel id, "@" and a dotted
// address.
constexpr size_t TR_SUFFIX_SIZE = 32;

// Room for the text of one record in any mode.
constexpr size_t TR_CONN_TEXT_SIZE = 512;

// Describes a diverted datagram's call: the client and destination socket
// addresses, the address of the interface it arrived on, its protocol, the
// header's transparent and addressed-to-this-system flags and the header's
// tunnel records of each side (null: none).  The record is cleared first
// (it must hold no host names).  0, or non-zero to refuse the call; the
// record must be released with tr_free_conn_info either way.
int tr_get_conn_info_datagram(tr_conn_info* record, const sockaddr_in* client, const sockaddr_in* destination,
                              uint32_t arrival_interface, int protocol, int transparent, int to_local,
                              const tunnel_words* destination_tunnel, const tunnel_words* source_tunnel);

// Re-targets a built record to the host (dotted, or a name whose addresses
// are taken in turn) and service (a port number or a service name; null
// keeps the port).  A preferred address among a name's addresses is kept.
// 0, or non-zero to refuse the call.  The short forms use protocol 6.
int tr_set_destination(tr_conn_info* record, const char* host, const char* service, int protocol,
                       const in_addr_t* preferred);
int tr_set_destination(tr_conn_info* record, const char* host, const char* service);
int tr_set_destination(tr_conn_info* record, const char* host, const char* service,
                       const in_addr_t* preferred);
int tr_set_destination_proto(tr_conn_info* record, const char* host, const char* service, int protocol);

// The builder for an accepted TCP socket (no program of this system calls
// it): the peer is the source, the socket's local address the requested
// destination and the interface the call arrived on; the kernel module's
// record of the connection (getrealdest) gives the real destination and
// the tunnel words of both sides, which a non-zero address or port of the
// override replaces; then the transforms and the NAT step as for a
// datagram.  0; -2 when the socket's ends cannot be had ("343 getsockname
// Warning: ..." while "report_getsockname_failures" is on, default
// "report_startup_failures"); -1 for any other failure ("238 callStartup
// Notice: tr_do_nat_mappings call failed" while "report_startup_failures"
// is on).  The record must be released with tr_free_conn_info either way.
int tr_get_conn_info(int fd, tr_conn_info* record, const sockaddr_in* override);
int tr_get_conn_info(int fd, tr_conn_info* record);

// The kernel module's record of an accepted TCP connection: its real
// destination (the socket's local address when the module did not divert
// it) and, where not null, the tunnel words of the client's and the far
// side.  0, -1 when the module cannot answer, -2 when the socket's ends
// cannot be had.
int tr_get_real_dest(int fd, sockaddr_in* real, tunnel_words* client_tunnel, tunnel_words* far_tunnel);

// Takes the tunnel words of both ends of a record built for an accepted
// TCP connection from the kernel module's record again.  0, -1 or -2 as
// tr_get_real_dest.
int tr_finalize_conn(int fd, tr_conn_info* record);

// Frees both host names and clears the record.
void tr_free_conn_info(tr_conn_info* record);

// Copies the record with fresh copies of both host names.  0, or -1 when
// memory is short (the copy then has no host names).
int tr_copy_conn_info(tr_conn_info* to, const tr_conn_info* from);

// The record's addresses as text: mode 0 on lines ended by "\n", a negative
// mode by "\r\n", a positive mode on one line after the mode's number.  Cut
// at the buffer's size, always terminated.  The buffer.
char* tr_conn_info_text(const tr_conn_info* record, char* buf, size_t size, int mode);

// Logs the "129 Trace: " line of a connection (id 0: no id).
void tr_trace_conn(const tr_conn_info* record, uint32_t connection_id);

// The end's address suffix in query lines: ":id@tunnel address" for an
// encrypted end, else "@interface address", or "" when it has none.  Cut at
// the buffer's size.  The buffer.
char* tr_endpoint_suffix(char* buf, size_t size, const tr_endpoint* endpoint);

// Test seam: the turn counter of tr_set_destination.
void tr_set_destination_counter(uint32_t value);
