// Interface classes and address transforms.
//
// interfaces.cf gives each interface its flags, packet filter numbers and
// classes of neighbouring addresses; addrmap.cf gives address transforms
// that send a destination to another address or network and port range.
// Both are read into tables of per-interface records; the builders of the
// connection-information record look endpoints up in them and apply the
// transforms.  The reload also reads the reverse-lookup switches of
// config.cf, which endpoint completion keeps (policy/endpoint.h).
//
// Records are never changed once installed and never freed while the
// process runs, so an endpoint may keep pointers to a record and its
// entries for as long as it likes.  A lookup reads the installed set of
// records through one atomic pointer and so never sees a half-installed
// table and never waits for a reload.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "policy/conninfo.h"
#include "runtime/conf/cfg.h"

constexpr int TR_MAX_RECORDS = 64;
constexpr int TR_INITIAL_ENTRIES = 16;

// Interface flags (first flag byte of a record).
constexpr uint8_t TR_IF_IAS = 1;
constexpr uint8_t TR_IF_INTERNAL = 2;
constexpr uint8_t TR_IF_PROTECT = 4;
constexpr uint8_t TR_IF_MULTICAST = 8;
constexpr uint8_t TR_IF_VPNXPARENT = 16;
constexpr uint8_t TR_IF_SYNPROTECT = 32;
constexpr uint8_t TR_IF_PORTSCAN = 64;
constexpr uint8_t TR_IF_NO_DF_VPN = 128;
// Second flag byte.
constexpr uint8_t TR_IF2_ALLOWRECENTHOSTS = 1;
constexpr uint8_t TR_IF2_NOPORTCONTROL = 2;

// Entry classes; "noclient" is TR_CLASS_CLIENT | TR_CLASS_NOCLIENT.
constexpr uint8_t TR_CLASS_SERVER = 1;  // destination transform
constexpr uint8_t TR_CLASS_CLIENT = 2;
constexpr uint8_t TR_CLASS_TRUST = 4;
constexpr uint8_t TR_CLASS_PROTECT = 8;
constexpr uint8_t TR_CLASS_NOCLIENT = 16;

// ".local." (any of this system's addresses) as a match range.
constexpr uint32_t TR_LOCAL_LOW = 0xffffffffu;
constexpr uint32_t TR_LOCAL_HIGH = 1;

// Sides of a lookup and of an address spec.
constexpr int TR_SIDE_DESTINATION = 0;
constexpr int TR_SIDE_SOURCE = 1;
constexpr int TR_SPEC_TRANSLATION = 0;
constexpr int TR_SPEC_MATCH = 1;

// A translation given as a host name, resolved when first used and again
// after an hour.  Changed only under the host mutex.
struct tr_host {
  char* name;           // owned
  time_t resolved;      // time of the last resolution; 0 never
  int16_t next;         // position of the next address to hand out
  int16_t count;        // addresses in the list
  uint32_t* addresses;  // owned, network order
};

struct tr_transform_entry {
  uint32_t low;  // matched range, host order
  uint32_t high;
  uint32_t translation;  // new address, network order; 0 keeps the address
  tr_host* host;         // translation host, or null
  uint16_t port_low;     // matched ports, network order; 0 any port
  uint16_t port_high;
  uint16_t new_port_low;  // translated ports, network order; 0 keeps the port
  uint16_t new_port_high;
  int16_t protocol;  // 6, 17, 1, or 0 for any
  uint8_t cls;       // TR_CLASS_* bits
};

// One record per interface address; address 0 holds the lines that name no
// interface.
struct tr_transform_table {
  uint32_t interface_address;  // network order
  uint8_t flags;               // TR_IF_*
  uint8_t more_flags;          // TR_IF2_*
  int32_t count;
  uint16_t input_filter;
  uint16_t output_filter;
  uint16_t forward_filter;
  int32_t room;
  tr_transform_entry* entries;
};

// The records of one table as installed.
struct tr_table_snapshot {
  int32_t count;
  const tr_transform_table* records[TR_MAX_RECORDS];
};

// One of the two tables.
struct tr_table_set {
  std::atomic<const tr_table_snapshot*> current;
};

// The interface-class table (interfaces.cf) and the address-map table
// (addrmap.cf).
tr_table_set* tr_class_table();
tr_table_set* tr_addrmap_table();

// Re-reads interfaces.cf, addrmap.cf and config.cf when one of them changed
// (tested at most every 30 seconds; not while the configuration directory
// is locked, once loaded), and the reverse-lookup switches at every test.
// 1 when a file was read, else 0.
int tr_reload_config();

// The two table readers; each installs the table it reads.
void tr_read_interfaces(cfg_file* f);
void tr_read_addrmap(cfg_file* f);

// Re-reads interfaces.cf at once (after an interface came up).
void tr_reread_interfaces();

// Parses one address spec, "a[-b][&bits][/port[-port]|/service][/proto]",
// ".local." or a host name, into the entry's match fields (TR_SPEC_MATCH)
// or its translation fields.  1 when valid, else 0.
int tr_parse_addr_spec(tr_transform_entry* entry, const char* text, int side);

// The entry of the table that applies to the endpoint on one side, or null;
// records the consulted record in the endpoint.
const tr_transform_entry* tr_find_transform(tr_endpoint* endpoint, int protocol, int side,
                                            tr_table_set* table);

// Copies the requested destination into the destination endpoint and
// applies the address-map transform that matches it; a hint (a host name)
// names the destination when the transform keeps its address.  0, or -1
// after a logged failure.
int tr_apply_transform(const sockaddr_in* requested, const char* hint, int protocol,
                       tr_endpoint* destination);

// Test seam: forgets every table, record, host and file state (no call may
// be using a record).
void tr_transform_reset();
