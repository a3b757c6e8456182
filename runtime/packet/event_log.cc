// Logging of packet events: the packet annotation, the message with its
// rate limit, and the ports whose events are not reported.
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/conf/cfg.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/packet/event.h"
#include "runtime/packet/packet_check.h"
#include "runtime/thread/thread.h"

namespace {

// ---------------------------------------------------------------------------
// Annotation

void append(char* buf, size_t size, size_t* len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void append(char* buf, size_t size, size_t* len, const char* fmt, ...) {
  if (*len + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf + *len, size - *len, fmt, ap);
  va_end(ap);
  if (n < 0) {
    buf[*len] = '\0';
    return;
  }
  *len += static_cast<size_t>(n) < size - *len ? static_cast<size_t>(n) : size - 1 - *len;
}

// Room the dump leaves at the buffer's end for its closing text.
constexpr size_t kDumpReserve = 20;

// ---------------------------------------------------------------------------
// No-report list

constexpr int kNoReportInterval = 10;
constexpr const char* kNoReportDefault = "445/tcp, 137/udp, 113/tcp";
constexpr uint8_t kTcp = 6, kUdp = 17;

struct port_entry {
  uint16_t port;
  uint8_t protocol;
};

struct no_report_state {
  rmutex lock{};
  filechange_state change{};
  bool built = false;
  time_t next_read = 0;
  std::string built_from;
  std::vector<port_entry> entries;
};

no_report_state& no_report() {
  static no_report_state* s = new no_report_state;
  return *s;
}

bool parse_number(const char* s, long* out) {
  if (!isdigit(static_cast<unsigned char>(*s))) return false;
  *out = strtol(s, nullptr, 10);
  return true;
}

// One "port/protocol" entry; false for an entry to skip.
bool parse_entry(const std::string& token, port_entry* e) {
  const size_t slash = token.find('/');
  if (slash == 0 || slash == std::string::npos || slash + 1 >= token.size()) return false;
  const std::string port = token.substr(0, slash), proto = token.substr(slash + 1);
  long number = 0;
  if (parse_number(proto.c_str(), &number))
    e->protocol = static_cast<uint8_t>(number);
  else
    e->protocol = strcasecmp(proto.c_str(), "udp") == 0 ? kUdp : kTcp;
  if (parse_number(port.c_str(), &number)) {
    if (number > 0xffff) return false;
    e->port = static_cast<uint16_t>(number);
    return true;
  }
  servent entry, *found = nullptr;
  char scratch[1024];
  if (getservbyname_r(port.c_str(), e->protocol == kUdp ? "udp" : "tcp", &entry, scratch, sizeof scratch,
                      &found) != 0 ||
      !found)
    return false;
  e->port = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}

void rebuild_locked(no_report_state& s, const char* value) {
  s.entries.clear();
  std::string token;
  for (const char* p = value;; p++) {
    if (*p && !strchr(" \t,", *p)) {
      token += *p;
      continue;
    }
    port_entry e{};
    if (!token.empty() && parse_entry(token, &e)) s.entries.push_back(e);
    token.clear();
    if (!*p) break;
  }
}

// The list follows config.cf: it is first built once the file exists, and
// after that the value is read again at most every 10 seconds, so that a
// change is seen even when the configuration cache took it in later than
// the change test here noticed the file.
void refresh_locked(no_report_state& s) {
  const bool changed = file_changed(paths_config_cf(), &s.change, kNoReportInterval);
  const time_t now = clock_now();
  const bool due = s.built && (now >= s.next_read || s.next_read - now > kNoReportInterval);
  if (!changed && !due) return;
  s.next_read = now + kNoReportInterval;
  char value[1024];
  config_get_string("quorlind.no_report_port", kNoReportDefault, value, sizeof value);
  if (s.built && s.built_from == value) return;
  rebuild_locked(s, value);
  s.built_from = value;
  s.built = true;
}

}  // namespace

char* packet_annotation(char* buf, size_t size, const event_record* rec) {
  if (!buf || size == 0) return buf;
  buf[0] = '\0';
  if (!rec) return buf;
  const event_settings s = event_settings_get();
  const uint32_t cap =
      rec->cap_len < EVENT_PACKET_MAX ? rec->cap_len : static_cast<uint32_t>(EVENT_PACKET_MAX);
  size_t len = 0;
  if (s.check_packet_data && cap > 0) {
    char text[PACKET_CHECK_LINE_MAX + 1];
    if (packet_check_match(text, sizeof text, rec->packet, cap, rec->wire_len))
      append(buf, size, &len, " (%s)", text);
  }
  if (s.log_packet_data) {
    append(buf, size, &len, " {");
    uint32_t shown = 0;
    while (shown < cap && len + kDumpReserve + 3 <= size) {
      append(buf, size, &len, shown && shown % 4 == 0 ? " %02X" : "%02X", rec->packet[shown]);
      shown++;
    }
    // Every byte of the packet not shown: those not captured, and those the
    // buffer had no room for.
    const uint32_t wire = rec->wire_len > shown ? rec->wire_len : shown;
    if (wire > shown) append(buf, size, &len, " ... (%u more)", wire - shown);
    append(buf, size, &len, "}");
  }
  return buf;
}

void log_packet_event(const void* packet, size_t len, const char* format, const char* descriptor,
                      const char* text) {
  if (!format) return;
  // The settings (and with them the rate limits) are read on the first event.
  event_settings_get();
  // A format that begins with its code digit gives the message its first
  // character: the limit can be tested before the record is built and
  // formatted, which a flood of suppressed events then never pays for.
  char note[256];
  const bool digit_first = format[0] >= '0' && format[0] <= '9';
  if (digit_first && !event_rate_limit(format, note, sizeof note, nullptr)) return;

  event_record rec;
  memset(&rec, 0, offsetof(event_record, packet));
  rec.sec = static_cast<uint32_t>(clock_now());
  rec.wire_len = len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(len);
  rec.cap_len = static_cast<uint32_t>(packet ? (len < EVENT_CAPTURE ? len : EVENT_CAPTURE) : 0);
  // Bytes past the capture are never read; they are cleared all the same.
  memset(rec.packet, 0, EVENT_CAPTURE);
  if (rec.cap_len) memcpy(rec.packet, packet, rec.cap_len);
  event_texts texts{};
  texts.arg[0] = text;

  char message[1024];
  event_format(message, sizeof message, &rec, &texts, format, descriptor);
  if (!digit_first && !event_rate_limit(message, note, sizeof note, nullptr)) return;
  char annotation[1024];
  packet_annotation(annotation, sizeof annotation, &rec);
  log_message("%s%s%s", message, annotation, note);
}

int no_report_port(const void* packet, size_t caplen) {
  const auto* b = static_cast<const uint8_t*>(packet);
  if (!b || caplen < 20) return 0;
  const size_t hl = static_cast<size_t>(b[0] & 0x0f) * 4;
  const uint8_t proto = b[9];
  if (hl < 20 || hl + 4 > caplen || (proto != kTcp && proto != kUdp)) return 0;
  const uint16_t dport = static_cast<uint16_t>(b[hl + 2] << 8 | b[hl + 3]);
  no_report_state& s = no_report();
  rmutex_guard g(s.lock);
  refresh_locked(s);
  for (const port_entry& e : s.entries)
    if (e.port == dport && e.protocol == proto) return 1;
  return 0;
}

void no_report_port_reset() {
  no_report_state& s = no_report();
  rmutex_guard g(s.lock);
  s.change = filechange_state{};
  s.built = false;
  s.next_read = 0;
  s.built_from.clear();
  s.entries.clear();
}
