// Tunnel handles: the identity of a VPN tunnel as packet headers, endpoints
// and statistics answers carry it, and its short text form, written in logs,
// trace texts and statistics requests and read back from natpool.cf and from
// statistics-daemon answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/packet/tunname.h"

// Tunnel kinds, in the top byte of the kind word.
constexpr uint32_t TUNNEL_KIND_ISAKMP = 2;
constexpr uint32_t TUNNEL_KIND_MOBILE = 4;
constexpr uint32_t TUNNEL_KIND_STATIC = 5;

// Set in the tunnel id of every handle that has a kind.
constexpr uint32_t TUNNEL_ID_TOP_BIT = 0x80000000u;

// Three 32-bit words in host order, but the far end's address.
struct tunnel_handle {
  uint32_t kind_index;  // kind in the top byte, index in the low 24 bits
  uint32_t id;          // tunnel number; top bit set for a tunnel
  uint32_t address;     // IPv4 address of the far end, network order; 0 unknown
};
static_assert(sizeof(tunnel_handle) == 12);

// The four tunnel words of an endpoint or a packet header: the handle and a
// flags word.  The end is encrypted when bits 1 and 2 of the flags word's
// low byte are both set.
struct tunnel_words {
  tunnel_handle handle;
  uint32_t flags;
};
static_assert(sizeof(tunnel_words) == 16);
static_assert(offsetof(tunnel_words, flags) == 12);

inline bool tunnel_encrypted(const tunnel_words& t) { return (t.flags & 0x06) == 0x06; }

// Room for the longest text, "2147483647.isakmp.16777214@255.255.255.255"
// (42 characters), and its terminator.
constexpr size_t TUNHNDL_TEXT_SIZE = TUNNAME_HANDLE_TEXT_SIZE;

// Longest text tunhndl_parse accepts.
constexpr size_t TUNHNDL_PARSE_MAX = 50;

// Writes the handle's text into buf, cut to size - 1 characters and always
// terminated (nothing is written when size is 0): the tunnel id without its
// top bit; for a tunnel (top bit set, or id 0 with a kind) ".<kind>.<index>"
// with the kind "isakmp", "mobile", "static" or "??????" and the index's
// bits 1 to 23; "@a.b.c.d" when the address is known.  Returns buf.
char* tunhndl_format(char* buf, const tunnel_handle* handle, size_t size);

// tunhndl_format, followed, when more than 10 bytes of the buffer remain,
// by " <", the tunnel's name from tunname.cf (cut to what fits) and ">";
// nothing more when the tunnel has no name.  Returns buf.
char* tunhndl_format_named(char* buf, const tunnel_handle* handle, size_t size);

// Reads a handle's text into *out.  Returns out, or null (out untouched)
// when the text is not a valid handle: longer than 50 characters; an id or
// index without digits (decimal, "0x" hexadecimal or leading-0 octal, 32-bit
// values, larger ones saturate); a kind other than isakmp, mobile or static
// (any case); an index above 0xffffff, which would overwrite the kind; an
// invalid dotted address after "@"; anything else after the handle.  An
// empty text is the zero handle.
tunnel_handle* tunhndl_parse(tunnel_handle* out, const char* text);

// tunhndl_format of the handle's three words (kind and index, tunnel id,
// tunnel address), the form in which the runtime hands a handle over: a
// program that logs packets or statistics gives it to runtime_start as
// the tunnel-handle text.
char* tunhndl_format_words(char* buf, const uint32_t words[3], size_t size);
