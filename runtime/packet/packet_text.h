// One-line texts of an IPv4 address and of an IPv4 packet, for log lines and
// traces.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for the longest dotted address and its NUL.
constexpr size_t IP_DOTTED_SIZE = 16;

// Writes the address (network byte order) as "%d.%d.%d.%d" into buf, which
// holds at least IP_DOTTED_SIZE bytes, and returns buf.
char* ip_to_dotted(uint32_t addr, char* buf);

// Writes the packet's one-line text, "<protocol>: <source>-><destination>",
// cut to size-1 characters, and returns buf.  The protocol reads
// "ICMP type %d", "TCP", "UDP" or "Proto %d"; for TCP and UDP each address
// is followed by "/%d" and its port.  Only the first caplen bytes of the
// packet are read: a field that lies beyond them shows as "??" (a port that
// does, is left out).
char* packet_summary(char* buf, size_t size, const void* packet, size_t caplen);
