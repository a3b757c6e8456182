// Packet-check rules of packet_check.cf: capture-filter expressions, each
// with the explanation that a logged packet matching it gets.
//
// A rule line is "<expression>;<text>" (leading ";" skipped, "#" starts a
// comment).  The expressions are compiled with libpcap for raw IPv4 packets
// and run with libpcap's filter interpreter.  The list is loaded once per
// process, on first use, and kept.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>

// Longest line of packet_check.cf (newline aside).
constexpr int PACKET_CHECK_LINE_MAX = 511;

// Loads the rules of packet_check.cf unless they are loaded.  A missing file
// gives no rules.
void packet_check_load();

// The buffer holding the text of the first rule whose filter accepts the
// packet (caplen bytes captured of wirelen on the wire), cut to size-1
// characters; null when no rule does.  Loads the rules first if needed.
char* packet_check_match(char* buf, size_t size, const void* packet, uint32_t caplen, uint32_t wirelen);

// Test and fuzz seams.
//
// Forgets the loaded rules, so that the next use loads again.  Not for use
// while another thread matches.
void packet_check_reset();
// Replaces the loaded rules with those of the file at path.  The number of
// rules loaded.
int packet_check_load_file(const char* path);
// The allocator of the rule records and their texts (malloc by default).
extern void* (*packet_check_malloc)(size_t size);
