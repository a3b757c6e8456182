#include "dgram/hook.h"

#include <cstdarg>
#include <cstdio>

#include "dgram/packet.h"
#include "runtime/event.h"
#include "runtime/log.h"
#include "runtime/packet_text.h"

dgram_event_fn dgram_hook_event = dgram_hook_event_default;
dgram_trace_fn dgram_hook_trace = dgram_hook_trace_none;
dgram_trace_line_fn dgram_hook_trace_line = dgram_hook_trace_line_default;
dgram_packet_text_fn dgram_hook_packet_text = dgram_hook_packet_text_default;

void dgram_hook_packet_text_default(char* buf, size_t size, const uint8_t* p, int length) {
  packet_summary(buf, size, p, length > 0 ? static_cast<size_t>(length) : 0);
}

void dgram_hook_event_default(const uint8_t* packet, int length, const char* format, const char* descriptor,
                              const char* text) {
  log_packet_event(packet, length > 0 ? static_cast<size_t>(length) : 0, format, descriptor, text);
}

FILE* dgram_hook_trace_none(int) { return nullptr; }

void dgram_hook_trace_line_default(FILE* stream, const char* line) {
  fprintf(stream, "%s\n", line);
  fflush(stream);
}

char* dgram_packet_text(char* buf, size_t size, const dgram_packet* packet) {
  if (!packet) {
    snprintf(buf, size, "??");
    return buf;
  }
  dgram_hook_packet_text(buf, size, packet->data, packet->length);
  return buf;
}

void dgram_trace(int level, const dgram_packet* packet, const char* format, ...) {
  FILE* stream = dgram_hook_trace(level);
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
    dgram_hook_trace_line(stream, text);
    return;
  }
  char summary[160];
  char line[1200];
  snprintf(line, sizeof line, "%s (Packet: %s)", text, dgram_packet_text(summary, sizeof summary, packet));
  dgram_hook_trace_line(stream, line);
}
