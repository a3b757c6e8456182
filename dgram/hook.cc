/*
 * Supplies what the two hook pointers hold until they are set to something else: an event logger
 * that reduces a raw IP packet to one line of text, and a trace with no stream.
 */
#include "dgram/hook.h"

#include <cstdio>

#include "runtime/log.h"

dgram_event_fn dgram_hook_event = dgram_hook_event_default;
dgram_trace_fn dgram_hook_trace = dgram_hook_trace_none;

namespace {

// "src->dst: Protocol=UDP Port sp->dp" within the bytes given.
void summary(char* buf, size_t size, const uint8_t* p, int length) {
  if (!p || length < 20) {
    snprintf(buf, size, "??");
    return;
  }
  char src[16], dst[16];
  snprintf(src, sizeof src, "%u.%u.%u.%u", p[12], p[13], p[14], p[15]);
  snprintf(dst, sizeof dst, "%u.%u.%u.%u", p[16], p[17], p[18], p[19]);
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  const int hl = (p[0] & 0x0F) * 4;
  const int proto = p[9];
  const char* name = proto == 17 ? "UDP" : proto == 6 ? "TCP" : proto == 1 ? "ICMP" : nullptr;
  // Ports are read only when their four bytes lie within length; a 22-byte UDP packet is shown
  // without them.
  if ((proto == 17 || proto == 6) && hl >= 20 && length >= hl + 4) {
    const unsigned sport = (p[hl] << 8) | p[hl + 1];
    const unsigned dport = (p[hl + 2] << 8) | p[hl + 3];
    snprintf(buf, size, "%s->%s: Protocol=%s Port %u->%u", src, dst, name, sport, dport);
  } else if (name) {
    snprintf(buf, size, "%s->%s: Protocol=%s", src, dst, name);
  } else {
    snprintf(buf, size, "%s->%s: Protocol=%d", src, dst, proto);
  }
}

}  // namespace

void dgram_hook_event_default(const uint8_t* packet, int length, const char* format, const char*,
                              const char* text) {
  char line[160];
  summary(line, sizeof line, packet, length);
  const char* t = text ? text : "";
  // DGRAM_DROP_FORMAT takes line and one t; surplus arguments are ignored.
  log_message_unchecked(format, line, t, t, t);
}

FILE* dgram_hook_trace_none(int) { return nullptr; }
