/*
 * Turns header fields and payload bytes of a packet into short texts for event messages. Tables
 * and switches pick most texts, and no state is kept between calls. The UDP note does the most
 * work: it deciphers the start of the payload and compares it with a fixed magic, first under the
 * default seed and then, if asked, under all other keys, before it looks at the port. That test
 * and the exported key byte function share one generator step.
 */
#include "runtime/packet/event_notes.h"

#include <cstdio>
#include <cstring>

#include "runtime/packet/packet_text.h"

namespace {

// ICMP types by number, null where the number has no name here.
const char* const kIcmpNames[] = {
    "Echo reply",
    nullptr,
    nullptr,
    "Unreachable",
    "Source quench",
    "Redirect",
    nullptr,
    nullptr,
    "Echo request",
    "Router advertisment",
    "Router selection",
    "Time exceeded",
    "Parameter problem",
    "Timestamp request",
    "Timestamp reply",
    "Information request",
    "Information reply",
    "Mask request",
    "Mask reply",
};
// The index is the ICMP type, so unnamed types need their null entries; types from 19 up are shown
// as numbers.
constexpr uint8_t kIcmpNamed = sizeof kIcmpNames / sizeof kIcmpNames[0];

// Codes of "Unreachable" (type 3) that have a text of their own.
const char* const kUnreachable[] = {
    "Unreachable (network)",
    "Unreachable (host)",
    "Unreachable (protocol)",
    "Unreachable (port)",
    "Unreachable (need to fragment and DF set)",
    "Unreachable (source routing failure)",
    "Unreachable (unknown network)",
    "Unreachable (unknown host)",
    nullptr,
    "Unreachable (network prohibited)",
    "Unreachable (host prohibited)",
    nullptr,
    nullptr,
    "Unreachable (dropped by filter)",
};
// Indexed by code; event_icmp_text tests the code against a literal 2, which must grow with this
// table.
const char* const kTimeExceeded[] = {"Time exceeded (in transit)", "Time exceeded (in reassembly)"};

constexpr uint8_t kEchoReply = 0, kUnreach = 3, kRedirect = 5, kEchoRequest = 8, kTimeExceed = 11;

// Back Orifice's packet magic, and its generator's constants.
constexpr uint8_t kBoMagic[8] = {'*', '!', '*', 'Q', 'W', 'T', 'Y', '?'};
constexpr uint32_t kBoMultiplier = 214013, kBoIncrement = 2531011;
constexpr size_t kBoTypeAt = 16;  // message type byte in the payload
// Longer than kBoTypeAt, so a payload of this length contains the type byte.
constexpr size_t kBoMinPayload = 18;

uint8_t key_byte_of(uint32_t state) { return static_cast<uint8_t>(state >> 16); }
// Unsigned arithmetic wraps, and the low 24 bits of the result depend only on the low 24 bits of
// the state, which lets the search ignore the top byte.
uint32_t bo_step(uint32_t state) { return state * kBoMultiplier + kBoIncrement; }

// The deciphered type byte for a generator state after the first step.
uint8_t bo_type_from(uint32_t after_first, uint8_t enciphered) {
  // The given state already yields key byte 0, so 16 more steps reach the key byte for
  // payload[16].
  uint32_t s = after_first;
  for (size_t i = 1; i <= kBoTypeAt; i++) s = bo_step(s);
  return enciphered ^ key_byte_of(s);
}

void bo_note(char* buf, size_t size, uint8_t type, const char* suffix) {
  snprintf(buf, size, " (Back Orifice message type %d%s%s)", type, type == 1 ? "=probe" : "", suffix);
}

// True when the payload is Back Orifice's, enciphered under the default key
// or (search) any key; the note is written.
bool back_orifice(char* buf, size_t size, const uint8_t* payload, bool search) {
  // Seed 31337 gives 0xe4 as its first key byte, so an enciphered '*' (0x2a) arrives as 0xce. The
  // caller guarantees at least 17 readable bytes.
  uint32_t s = EVENT_BO_DEFAULT_SEED;
  bool match = true;
  uint32_t first = 0;
  for (size_t i = 0; i < sizeof kBoMagic && match; i++) {
    const uint8_t k = event_bo_key_byte(&s);
    // Kept because s runs on through the magic, while bo_type_from counts from the first step.
    if (i == 0) first = s;
    match = (payload[i] ^ k) == kBoMagic[i];
  }
  if (match) {
    bo_note(buf, size, bo_type_from(first, payload[kBoTypeAt]), "");
    return true;
  }
  if (!search) return false;
  // Only bits 0 to 23 of the state reach a key byte, and the first key byte
  // fixes bits 16 to 23 of the state after the first step: the other 65536
  // states of those bits are every key there is.
  const uint32_t high = static_cast<uint32_t>(payload[0] ^ kBoMagic[0]) << 16;
  for (uint32_t low = 0; low <= 0xffff; low++) {
    uint32_t t = high | low;
    // Byte 0 fits by the choice of high, so comparison starts at byte 1; most wrong states drop
    // out there.
    size_t i = 1;
    for (; i < sizeof kBoMagic; i++) {
      t = bo_step(t);
      if ((payload[i] ^ key_byte_of(t)) != kBoMagic[i]) break;
    }
    if (i == sizeof kBoMagic) {
      // t has moved on by now; high | low is still the state after the first step.
      bo_note(buf, size, bo_type_from(high | low, payload[kBoTypeAt]), " -- using non-standard password");
      return true;
    }
  }
  return false;
}

}  // namespace

uint8_t event_bo_key_byte(uint32_t* state) {
  *state = bo_step(*state);
  return key_byte_of(*state);
}

char* event_tcp_flags_text(char* buf, size_t size, uint8_t flags) {
  static const struct {
    uint8_t bit;
    const char* name;
  } kFlags[] = {{0x02, "SYN"}, {0x08, "PUSH"}, {0x20, "URG"}, {0x01, "FIN"}, {0x04, "RST"}, {0x10, "ACK"}};
  if (!buf || size == 0) return buf;
  buf[0] = '\0';
  size_t n = 0;
  // n adds up the lengths snprintf wanted, so after a truncation it reaches size or more and later
  // words are dropped.
  auto add = [&](const char* word) {
    if (n >= size) return;
    const int w = snprintf(buf + n, size - n, "%s%s", n ? " " : "", word);
    if (w > 0) n += static_cast<size_t>(w);
  };
  for (const auto& f : kFlags)
    if (flags & f.bit) add(f.name);
  if (flags & 0xc0) {
    char top[8];
    snprintf(top, sizeof top, "0x%02x", flags & 0xc0);
    add(top);
  }
  return buf;
}

bool event_icmp_text(char* buf, size_t size, const uint8_t* icmp, size_t len) {
  if (!icmp || len < 2 || !buf || size == 0) return false;
  const uint8_t type = icmp[0], code = icmp[1];
  // Texts for single codes come first; a null entry falls through to the general form, type name
  // plus "/code".
  if (type == kUnreach && code < sizeof kUnreachable / sizeof kUnreachable[0] && kUnreachable[code]) {
    snprintf(buf, size, "%s", kUnreachable[code]);
    return true;
  }
  if (type == kTimeExceed && code < 2) {
    snprintf(buf, size, "%s", kTimeExceeded[code]);
    return true;
  }
  if (type >= kIcmpNamed || !kIcmpNames[type]) {
    snprintf(buf, size, "%d", type);
    return true;
  }
  char code_text[8] = "";
  if (code != 0) snprintf(code_text, sizeof code_text, "/%d", code);
  char extra[32] = "";
  if ((type == kEchoReply || type == kEchoRequest) && len >= 6) {
    // Bytes 4 and 5 in network order: 0x01 0x02 gives id=258. An id of zero is not shown.
    const int id = icmp[4] << 8 | icmp[5];
    if (id != 0) snprintf(extra, sizeof extra, " id=%d", id);
  } else if (type == kRedirect && len >= 8) {
    uint32_t gw;
    // The header may be unaligned, so the address is copied, its bytes kept in packet order.
    memcpy(&gw, icmp + 4, sizeof gw);
    char dotted[IP_DOTTED_SIZE];
    snprintf(extra, sizeof extra, " gw=%s", ip_to_dotted(gw, dotted));
  }
  snprintf(buf, size, "%s%s%s", kIcmpNames[type], code_text, extra);
  return true;
}

// The whole flag byte must match: 0x42 gets a note, a plain SYN (0x02) does not. Without a match
// buf stays untouched, so callers must use the returned pointer.
const char* event_tcp_probe_note(char* buf, size_t size, uint8_t flags) {
  const char* tool = nullptr;
  switch (flags) {
    case 0x00:
    case 0x29:
    case 0x2b:
    case 0x42:
      tool = "nmap";
      break;
    case 0x01:
    case 0x03:
    case 0x08:
    case 0xc2:
      tool = "QueSO";
      break;
    default:
      return "";
  }
  snprintf(buf, size, " (probable %s probe as flags=0x%02x)", tool, flags);
  return buf;
}

// The port is in host byte order, and the result is a constant string that must not be freed.
const char* event_tcp_trojan_note(uint16_t dport) {
  switch (dport) {
    case 20034:
    case 12345:
      return " (possible probe for Netbus)";
    case 21554:
      return " (possible probe for Girlfriend)";
    case 30100:
      return " (possible probe for Netsphere)";
    case 6969:
      return " (possible probe for Gatecrasher)";
    default:
      return "";
  }
}

char* event_udp_trojan_note(char* buf, size_t size, uint16_t dport, const uint8_t* payload, size_t captured,
                            size_t payload_len, bool check_all) {
  if (!buf || size == 0) return buf;
  buf[0] = '\0';
  // This tests the full payload length, while captured limits what may be read. A datagram
  // captured too short skips deciphering but still gets the port test.
  if (payload_len < kBoMinPayload) return buf;
  if (payload && captured > kBoTypeAt) {
    // A search can try 65536 states per datagram, so other lengths get it only on request.
    const bool search = check_all || payload_len == 18 || payload_len == 19;
    if (back_orifice(buf, size, payload, search)) return buf;
  }
  if (dport == 2140)
    snprintf(buf, size, " (possible probe for DeepThroat)");
  else if (dport == 10167)
    snprintf(buf, size, " (possible probe for Portal of Doom)");
  return buf;
}
