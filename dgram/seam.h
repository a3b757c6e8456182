// What the engine calls outside itself, gathered in one record: the
// raw-packet file, the statistics records, the call description and rule
// check of the policy layer, the packet event log, the trace file, the
// timer's sleep and the memory of its pooled records and packets.  The engine runs on dgram_seams_default; a
// test puts a whole record of its own in place (starting from the one in use) and puts the old one back when
// it ends.  Nothing else in the engine is swapped.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dgram/packet.h"
#include "dgram/trace.h"
#include "policy/conninfo.h"
#include "policy/rule_cache.h"
#include "runtime/stats/stats.h"

struct dgram_packet;

// The calls the driver module makes on the raw-packet file.
struct driver_ops {
  int (*open)();  // the raw-packet file, read-write; -1 with errno
  int (*close)(int fd);
  int (*nonblock)(int fd);      // FIONBIO on
  int (*wait)(int fd, int ms);  // readable within ms: 1, 0 on time-out, -1
  ssize_t (*read)(int fd, void* buf, size_t size);
  ssize_t (*write)(int fd, const void* buf, size_t size);
  // A driver request: its record and any data that travels behind it, in
  // one buffer of size bytes.  0, or -1 after logging "401 Internal error:
  // %s ioctl fails (%M)" with text.
  int (*request)(int fd, unsigned long code, void* record, size_t size, const char* text);
  void (*pause)(int seconds);  // the wait before a second open
};

// The four byte counters of a statistics record.
enum vconn_counter : int {
  VC_COUNT_SENT1 = 0,  // first bytes-sent: client datagrams written
  VC_COUNT_RCVD1,      // first bytes-received: server datagrams arrived
  VC_COUNT_RCVD2,      // second bytes-received: server datagrams written
  VC_COUNT_SENT2,      // second bytes-sent: client datagrams arrived
};

// What connections do to their statistics records.
struct dgram_stats_ops {
  // A new record for a connection being authorized (never null: out of
  // memory ends the process).
  STATS_INFO* (*alloc)();
  // Registers the record (the connection unlocked meanwhile), and ends it,
  // writing the "121 Statistics:" line when log is set.
  void (*start)(STATS_INFO* stats);
  void (*end)(STATS_INFO* stats, int log);
  void (*count)(STATS_INFO* stats, vconn_counter counter, uint32_t bytes);
  // An interval line when one is due.
  void (*interval)(STATS_INFO* stats);
  // The text shown at the end of the statistics line.
  void (*message)(STATS_INFO* stats, const char* text);
  // Releases the record when the connection is destroyed.
  void (*release)(STATS_INFO* stats);
  // The conversation ends without a line of its own, also when the
  // process ends first.
  void (*suppress_line)(STATS_INFO* stats);
  // Every tick of the global timer: whether the statistics daemon still
  // maps the shared areas (it may have started again).
  void (*check)();
};

// What the authorization worker needs of the call-description and
// rule-check layer.
struct dgram_policy_ops {
  // Describes a diverted datagram's call (see the connection-information
  // layer): 0, or non-zero to refuse the call.  The record is released with
  // free_conn_info either way.
  int (*conn_info)(tr_conn_info* record, const sockaddr_in* client, const sockaddr_in* destination,
                   uint32_t arrival_interface, int protocol, int transparent, int to_local,
                   const tunnel_words* destination_tunnel, const tunnel_words* source_tunnel);
  // Re-targets the record to the host and service with the protocol.  0, or
  // non-zero to refuse.
  int (*set_destination)(tr_conn_info* record, const char* host, const char* service, int protocol);
  void (*free_conn_info)(tr_conn_info* record);
  // The rule check: through the rule cache when cache is not null, else the
  // full check.  0 allowed, 1 user authentication not possible, anything
  // else refused.  *limits gets the answer's words (freed with free()).
  // *cache_hit (may be null) says whether the cache answered.
  int (*verify)(tr_rule_cache* cache, rule_limits* limits, const char* protocol_id, tr_conn_info* record,
                uint32_t connection_id, STATS_INFO* stats, int* cache_hit);
  // After an allowed check: the final word on a dynamic user.  0 or -1.
  int (*verify_dynamic_user)(rule_limits* limits, tr_conn_info* record, uint32_t connection_id,
                             STATS_INFO* stats);
  // The "129 Trace: " line of a call.
  void (*trace_conn)(const tr_conn_info* record, uint32_t connection_id);
};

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

// Where the engine's memory comes from: new records of its pools
// (dispatch nodes, listeners, connections), and the records and buffers of
// the engine's packet factory (released through the record in use when
// they are freed).
struct dgram_memory_ops {
  void* (*pool_alloc)(size_t size);
  packet_record_alloc_fn packet_record_alloc;
  packet_record_free_fn packet_record_free;
  packet_buffer_alloc_fn packet_buffer_alloc;  // realloc semantics
  packet_buffer_free_fn packet_buffer_free;
};

struct dgram_seams {
  driver_ops driver;
  dgram_stats_ops stats;
  dgram_policy_ops policy;
  dgram_event_fn event;
  dgram_packet_text_fn packet_text;
  dgram_trace_fn trace;
  dgram_trace_line_fn trace_line;
  void (*timer_sleep)(int seconds);  // between two ticks of the global timer
  dgram_memory_ops memory;
};

// The record in use, and the engine's own: the kernel module's raw-packet
// file, the runtime's statistics records, the policy layer's
// tr_get_conn_info_datagram, tr_set_destination_proto, tr_free_conn_info,
// tr_verify_cached or tr_verify, tr_verify_dynamic_user and tr_trace_conn,
// the runtime's packet event log and packet summary, the trace file, and
// malloc, free and realloc.
extern dgram_seams dgram_seam;
extern const dgram_seams dgram_seams_default;

// A trace line of the given level, written only when the trace stream of
// that level is open: the formatted text, followed by " (Packet: <text>)"
// when a packet is given.  Nothing is formatted when no line is due.
void dgram_trace(int level, const dgram_packet* packet, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Whether a trace line of the level is due, as dgram_trace finds it: the
// engine's own trace file answers from its verbosity without a call, any
// other trace seam is asked.  What the per-datagram path tests first.
inline bool dgram_trace_due(int level) {
  const dgram_trace_fn trace = dgram_seam.trace;
  return trace == trace_stream ? trace_due(level) : trace(level) != nullptr;
}

// The packet's text (from its data) into buf; returns buf.
char* dgram_packet_text(char* buf, size_t size, const dgram_packet* packet);

// Descriptors and the drop format the packet layer logs with.
inline constexpr const char* DGRAM_DROP_FORMAT = "226 IP packet dropped (%s): %s";
inline constexpr const char* DGRAM_DROP_DESCRIPTOR = "P%s0";

// Logs the drop of a datagram (IP header first) with the reason.
void dgram_drop(const uint8_t* ip, int length, const char* reason);
