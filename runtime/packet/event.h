// Event messages: packets that a proxy drops or refuses are logged as coded
// messages built from a small descriptor language that names what to show of
// the packet, followed by the explanation of the first matching packet-check
// rule and, on request, a hex dump; rate limits per severity digit hold back
// floods.
//
// Descriptor language: a sequence of items, optionally separated by blanks,
// one for each "%s" of the message format (up to 16).  An item may start
// with "=" (no name lookups for it or the items it nests) and then with a
// printf conversion ("%" up to the first letter) applied to the item's number
// when the item has no text of its own.  Items:
//   0-5  argument word N as an address; with "%s" the text it stands for
//        (6 to 9 name no word of this record and show "??")
//   a    interface address          b    the packet's protocol row
//   c    event code                 D S  destination / source port
//   d s  destination / source IPv4 address
//   f    the IP fragment word       F1   traceroute note (TTL at most 2)
//   F2   TCP probe note             F3   UDP trojan note (Back Orifice, ...)
//   F4   TCP trojan note            h    ARP sender hardware address
//   I    inner packet of an ICMP error
//   i    tunnel text and name       o    "(interface ..., tunnelid ...) "
//   P    the packet's text ("src->dst: row", or "Non-IPV4: ...")
//   p    protocol name              R r  ARP target / sender address
//   T    the event's text           t    TCP flags, or the ICMP type text
//   [a,b,f] {a,b,f}  b bytes at offset a from the packet start ("[") or the
//        IP payload ("{"), printed with format f (default "%d")
// An item whose data lies beyond the captured bytes, or that does not apply,
// shows "??"; the notes (F, I, o) are empty when they do not apply.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of packet a record can hold, and what log_packet_event keeps.
constexpr size_t EVENT_PACKET_MAX = 512;
constexpr size_t EVENT_CAPTURE = 128;
constexpr int EVENT_ARG_WORDS = 6;
constexpr int EVENT_TEXT_MAX = 24;
constexpr int EVENT_ITEMS_MAX = 16;

// What the descriptor language reads; 576 bytes, the layout the firewall's
// own event records have.  Addresses are in network byte order, everything
// else in host order.
struct event_record {
  uint16_t code;       // event code
  uint16_t text_len;   // length of a kernel text
  uint32_t seq;        // kernel sequence number
  uint32_t sec;        // time: seconds
  uint32_t usec;       //       microseconds
  uint32_t ifaddr;     // interface address
  uint32_t tunnel[3];  // tunnel handle: kind and index, tunnel id, tunnel address
  union {
    char text[EVENT_TEXT_MAX];
    uint32_t args[EVENT_ARG_WORDS];
  } arg;
  uint32_t wire_len;                 // packet length on the wire
  uint32_t cap_len;                  // bytes captured in packet
  uint8_t packet[EVENT_PACKET_MAX];  // IPv4 header first
};
static_assert(sizeof(event_record) == 576);
static_assert(offsetof(event_record, text_len) == 2);
static_assert(offsetof(event_record, seq) == 4);
static_assert(offsetof(event_record, sec) == 8);
static_assert(offsetof(event_record, ifaddr) == 16);
static_assert(offsetof(event_record, tunnel) == 20);
static_assert(offsetof(event_record, arg) == 32);
static_assert(offsetof(event_record, wire_len) == 56);
static_assert(offsetof(event_record, cap_len) == 60);
static_assert(offsetof(event_record, packet) == 64);

// An argument word that stands for a text cannot hold a pointer on this
// platform: the word stays 0 and the text travels beside the record.
struct event_texts {
  const char* arg[EVENT_ARG_WORDS];
};

// Settings read once per process, on the first event.
struct event_settings {
  bool log_packet_data;       // quorlind.log_packet_data: append a hex dump
  bool check_packet_data;     // quorlind.check_packet_data: append the rule text
  bool log_names;             // stats.log_names (default: reverse_lookup)
  bool check_all_udp_for_bo;  // quorlind.check_all_udp_for_bo
};

// The settings, read on the first call.
event_settings event_settings_get();

// Builds an event record from the packet (its first EVENT_CAPTURE bytes,
// the length on the wire, argument 0 = text), formats the message, applies
// the rate limits and logs the message with the packet-check text, the dump
// and the rate-limit note.
void log_packet_event(const void* packet, size_t len, const char* format, const char* descriptor,
                      const char* text);

// 1 when the packet (caplen bytes captured) is TCP or UDP and its
// destination port and protocol are on the no-report list
// ("quorlind.no_report_port"), else 0.
int no_report_port(const void* packet, size_t caplen);

// The descriptor interpreter: writes the format with each "%s" replaced by
// its item into out (size bytes, always terminated) and returns out.  texts
// may be null.  Reads no packet byte at or beyond rec->cap_len.
char* event_format(char* out, size_t size, const event_record* rec, const event_texts* texts,
                   const char* format, const char* descriptor);

// Rate limits per severity digit (the message's first character; other
// first characters always pass): 1 to log, 0 to suppress.  May write a note
// into note (note_size bytes): the limit just reached, or the count
// suppressed in a window that has ended.  name (or null) names the source in
// the notes.
int event_rate_limit(const char* message, char* note, size_t note_size, const char* name);

// The packet-check text (" (text)") and, when asked for, the hex dump
// (" {...}") of the record's packet, into buf; returns buf.
char* packet_annotation(char* buf, size_t size, const event_record* rec);

// Seams for programs and tests.
//
// Sets the limits of a severity digit (1 to 8; 0 or less: no limit) and
// starts its windows afresh.
void event_rate_limit_set(int digit, int per_second, int per_minute, int per_hour);
// Built-in limits, windows empty.
void event_rate_limit_reset();
// The built-in limit of a digit's window (0 second, 1 minute, 2 hour).
int event_rate_limit_builtin(int digit, int window);
// Reads the settings again (and sets the rate limits from them).
void event_settings_load();
// Forgets the no-report list and its change test, as in a new process.
void no_report_port_reset();
// The name of an address for events (1 with the name, 0 without):
// netdb_cache_byaddr unless replaced.
extern int (*event_name_lookup)(const uint32_t* addr, char* name, size_t size);
