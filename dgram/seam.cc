#include "dgram/seam.h"

#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "dgram/driver.h"
#include "dgram/packet.h"
#include "dgram/trace.h"
#include "policy/kmod.h"
#include "policy/verify.h"
#include "runtime/log/log.h"
#include "runtime/packet/event.h"
#include "runtime/packet/packet_text.h"
#include "runtime/stats/stats_shared.h"

namespace {

// ---------------------------------------------------------------------------
// Statistics records

// The statistics daemon reads the counters while the conversation runs, so
// each is stored whole.  Only the engine writes them, always under the
// connection's lock: a load and a store suffice, without a locked add.
void stats_count(STATS_INFO* s, vconn_counter c, uint32_t bytes) {
  uint64_t* field = c == VC_COUNT_SENT1   ? &s->sent1
                    : c == VC_COUNT_RCVD1 ? &s->rcvd1
                    : c == VC_COUNT_RCVD2 ? &s->rcvd2
                                          : &s->sent2;
  std::atomic_ref<uint64_t> counter(*field);
  counter.store(counter.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}
void stats_interval_due(STATS_INFO* s) { stats_interval(s, 0); }
void stats_message(STATS_INFO* s, const char* text) { stats_set_string(s, STATS_MESSAGE, text); }
void stats_release(STATS_INFO* s) { stats_free(s); }
void stats_finish(STATS_INFO* s, int log) { stats_end(s, log); }

// ---------------------------------------------------------------------------
// The rule check as the engine asks it: through the cache when the program
// keeps one (caching answers and logging the decisions of hits), else
// straight to sarnex.  No authentication session: the proxies start none.

int policy_verify(tr_rule_cache* cache, rule_limits* limits, const char* protocol_id, tr_conn_info* record,
                  uint32_t connection_id, STATS_INFO* stats, int* cache_hit) {
  if (cache_hit) *cache_hit = 0;
  if (!cache) return tr_verify(limits, protocol_id, record, connection_id, nullptr, stats);
  rule_cache_call call{record, 0, stats, connection_id, 0, 0};
  const int result = tr_verify_cached(cache, limits, protocol_id, &call, nullptr, 1, 1);
  if (cache_hit) *cache_hit = call.cache_hit;
  return result;
}

int policy_dynamic_user(rule_limits* limits, tr_conn_info* record, uint32_t connection_id,
                        STATS_INFO* stats) {
  return tr_verify_dynamic_user(limits, record, connection_id, nullptr, stats);
}

int policy_set_destination(tr_conn_info* record, const char* host, const char* service, int protocol) {
  return tr_set_destination_proto(record, host, service, protocol);
}

// ---------------------------------------------------------------------------
// Logs and time

void event_log(const uint8_t* packet, int length, const char* format, const char* descriptor,
               const char* text) {
  log_packet_event(packet, length > 0 ? static_cast<size_t>(length) : 0, format, descriptor, text);
}

void packet_text(char* buf, size_t size, const uint8_t* p, int length) {
  packet_summary(buf, size, p, length > 0 ? static_cast<size_t>(length) : 0);
}

// ---------------------------------------------------------------------------
// The raw-packet file's own calls (the others are the kernel-module
// interface's and the C library's): FIONBIO on, and a wait of up to ms for
// the descriptor to be readable (1 readable, 0 on time-out or a signal, -1
// on an error).

int nonblock_on(int fd) {
  int on = 1;
  return ioctl(fd, FIONBIO, &on);
}

int wait_readable(int fd, int ms) {
  if (fd < 0 || fd >= FD_SETSIZE) {
    errno = EBADF;
    return -1;
  }
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  const int r = select(fd + 1, &readable, nullptr, nullptr, &tv);
  // A signal only cuts the wait short; it is not a driver error.
  if (r < 0 && errno == EINTR) return 0;
  return r;
}

void sleep_seconds(int seconds) {
  struct timespec ts {};
  ts.tv_sec = seconds;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void* buffer_realloc(void* ptr, size_t size) { return realloc(ptr, size); }

}  // namespace

// Where the raw-packet file is a stand-in's socket, read, write, select and
// FIONBIO work on it unchanged; opening, closing and requests go through the
// kernel-module interface, which knows the difference.  Constant, so that
// the record is in place before any code runs.
constexpr dgram_seams dgram_seams_default = {
    .driver = {kmod_open_rawpacket, kmod_close_rawpacket, nonblock_on, wait_readable, ::read, ::write,
               kmod_ioctl, sleep_seconds},
    .stats = {stats_alloc, stats_start, stats_finish, stats_count, stats_interval_due, stats_message,
              stats_release, stats_suppress_line, stats_shared_check},
    .policy = {tr_get_conn_info_datagram, policy_set_destination, tr_free_conn_info, policy_verify,
               policy_dynamic_user, tr_trace_conn},
    .event = event_log,
    .packet_text = packet_text,
    .trace = trace_stream,
    .trace_line = trace_line,
    .timer_sleep = sleep_seconds,
    .memory = {.pool_alloc = malloc,
               .packet_record_alloc = malloc,
               .packet_record_free = free,
               .packet_buffer_alloc = buffer_realloc,
               .packet_buffer_free = free},
};

constinit dgram_seams dgram_seam = dgram_seams_default;

char* dgram_packet_text(char* buf, size_t size, const dgram_packet* packet) {
  if (!packet) {
    snprintf(buf, size, "??");
    return buf;
  }
  dgram_seam.packet_text(buf, size, packet->data, packet->length);
  return buf;
}

void dgram_drop(const uint8_t* ip, int length, const char* reason) {
  dgram_seam.event(ip, length, DGRAM_DROP_FORMAT, DGRAM_DROP_DESCRIPTOR, reason);
}

void dgram_trace(int level, const dgram_packet* packet, const char* format, ...) {
  FILE* stream = dgram_seam.trace(level);
  if (!stream) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof text) n = sizeof text - 1;
  // A text that brings its own line end keeps it inside the line.
  if (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  if (!packet) {
    dgram_seam.trace_line(stream, text);
    return;
  }
  char summary[160];
  char line[1200];
  snprintf(line, sizeof line, "%s (Packet: %s)", text, dgram_packet_text(summary, sizeof summary, packet));
  dgram_seam.trace_line(stream, line);
}
