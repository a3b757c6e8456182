// MAC address checks of rule locations: a location written with "=" and an
// Ethernet address allows a call only while the system's ARP table does
// not map the location's address to another address.
//
// The ARP requests name the interface whose network holds the address, as
// the kernel needs for SIOCGARP to find an entry at all.  The table is
// never changed but for the one short-lived entry the check may add for an
// address that has none, which it removes again: an entry it did not add,
// permanent anti-spoofing entries among them, is never deleted.
#pragma once

#include <net/if.h>
#include <netinet/ether.h>

#include <cstddef>
#include <cstdint>

struct gwloc;

// 1 when the ARP table maps the location's low address to a MAC address
// other than mac ("502 ethernet address mismatch for %s: ARP returns %s"),
// 0 otherwise, also when the address cannot be verified ("311 Warning:
// can't verify ethernet address for %s"), is not on an attached network or
// is this system's own.  An all-zero mac never mismatches.
int mac_mismatch(const uint8_t mac[6], const gwloc* loc);

// The MAC address of an address (host byte order): 1 found, 0 not found,
// -1 error, -2 not on an attached network or this system's own address.
int arp_resolve(uint32_t address, uint8_t mac[6]);

// Where an address (host byte order) is: 0 on a directly attached network
// and not this system's (the interface's name goes to device, which holds
// IFNAMSIZ bytes, when not null), -2 this system's own address, -3 on no
// attached network ("309 Warning in config file (line %d: %s is not on
// the local ethernet)" with the rule file's line counter), -1 on error.
int check_if(uint32_t address, char* device = nullptr);

// 1 when the ARP table of the device has a complete entry for the address
// (host byte order), with its 6 bytes copied; else 0.
int getarp(uint8_t mac[6], uint32_t address, const char* device);

// Has the kernel resolve an address afresh: when the device's ARP table
// has no entry for it at all, sets one with an all-zero hardware address
// and deletes that same entry again.  1 when both worked, else 0 (nothing
// is done to an address that has an entry).
int fake_arp(uint32_t address, const char* device);

// The MAC texts, exported under the C library's own names (with its
// declarations from <netinet/ether.h>), so that they stand for the whole
// program; the C library's other calls and libpcap (whose own reader is
// pcap_ether_aton) do not use them.
//
// ether_ntoa: "%1.2x:%1.2x:%1.2x:%1.2x:%1.2x:%1.2x" (always two digits a
// byte, where the C library's writes one) in a static buffer.
// ether_aton: six hexadecimal numbers of one or two digits separated by
// single ":" or "-" characters (the C library's takes ":" only), into a
// static buffer; null for any other text.
