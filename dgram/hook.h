// Calls from the packet layer into services outside it: the packet event log
// and the trace file.  Each has a working default; the engine points them at
// its own services at start-up, tests at recorders.
#pragma once

#include <cstdint>
#include <cstdio>

// Logs a dropped or refused datagram: the packet bytes (IP header first), a
// coded message format, the descriptor that says what each "%s" shows, and
// the text the descriptor's argument 0 refers to.  The same call as the
// runtime's packet event log.
using dgram_event_fn = void (*)(const uint8_t* packet, int length, const char* format, const char* descriptor,
                                const char* text);

// The trace stream when a trace file is open and its verbosity reaches
// level, else null.
using dgram_trace_fn = FILE* (*)(int level);

extern dgram_event_fn dgram_hook_event;
extern dgram_trace_fn dgram_hook_trace;

// The default event log: the format with the packet's one-line summary for
// its first "%s" and the text for the others, through log_message.
void dgram_hook_event_default(const uint8_t* packet, int length, const char* format, const char* descriptor,
                              const char* text);

// The default trace: none.
FILE* dgram_hook_trace_none(int level);

// Descriptors and the drop format the packet layer logs with.
inline constexpr const char* DGRAM_DROP_FORMAT = "226 IP packet dropped (%s): %s";
inline constexpr const char* DGRAM_DROP_DESCRIPTOR = "P%s0";
