// Calls from the packet layer into services outside it: the packet event log
// and the trace file.  Each has a working default; the engine points them at
// its own services at start-up, tests at recorders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct dgram_packet;

// Logs a dropped or refused datagram: the packet bytes (IP header first), a
// coded message format, the descriptor that says what each "%s" shows, and
// the text the descriptor's argument 0 refers to.  The same call as the
// runtime's packet event log.
using dgram_event_fn = void (*)(const uint8_t* packet, int length, const char* format, const char* descriptor,
                                const char* text);

// The trace stream when a trace file is open and its verbosity reaches
// level, else null.
using dgram_trace_fn = FILE* (*)(int level);

// Writes one finished trace line (no newline at its end) to the stream.
using dgram_trace_line_fn = void (*)(FILE* stream, const char* line);

// The one-line text of a datagram (IP header first) for trace and log lines,
// cut to the buffer.
using dgram_packet_text_fn = void (*)(char* buf, size_t size, const uint8_t* packet, int length);

extern dgram_event_fn dgram_hook_event;
extern dgram_trace_fn dgram_hook_trace;
extern dgram_trace_line_fn dgram_hook_trace_line;
extern dgram_packet_text_fn dgram_hook_packet_text;

// The default event log: the runtime's packet event log.
void dgram_hook_event_default(const uint8_t* packet, int length, const char* format, const char* descriptor,
                              const char* text);

// The default trace: none.
FILE* dgram_hook_trace_none(int level);

// The default line writer: the line, a newline, a flush.
void dgram_hook_trace_line_default(FILE* stream, const char* line);

// The default packet text: the runtime's packet summary
// ("UDP: 192.0.2.2/40000->198.51.100.2/53").
void dgram_hook_packet_text_default(char* buf, size_t size, const uint8_t* packet, int length);

// A trace line of the given level, written only when the trace stream of
// that level is open: the formatted text, followed by " (Packet: <text>)"
// when a packet is given.  Nothing is formatted when no line is due.
void dgram_trace(int level, const dgram_packet* packet, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The packet's text (from its data) into buf; returns buf.
char* dgram_packet_text(char* buf, size_t size, const dgram_packet* packet);

// Descriptors and the drop format the packet layer logs with.
inline constexpr const char* DGRAM_DROP_FORMAT = "226 IP packet dropped (%s): %s";
inline constexpr const char* DGRAM_DROP_DESCRIPTOR = "P%s0";
