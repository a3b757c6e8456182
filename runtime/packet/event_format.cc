// The descriptor interpreter of event messages.
//
// The format is copied to the output with each "%s" replaced by the text of
// the next descriptor item, rendered straight into the output; items that
// nest (P, b, I) run the interpreter again on a format and descriptor of
// their own.  Every packet byte is read through a view bounded by the
// captured length.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/host/netdb_cache.h"
#include "runtime/packet/event.h"
#include "runtime/packet/event_notes.h"
#include "runtime/packet/event_tunnel.h"
#include "runtime/packet/packet_text.h"

// Setting it to null turns name lookups off; put_address tests for that before the call.
int (*event_name_lookup)(const uint32_t* addr, char* name, size_t size) = netdb_cache_byaddr;

namespace {

// An ICMP error may quote another ICMP error. For item P the levels run packet, row, inner, row
// and so on, so the limit of 8 shows up to three inner packets and then stops the recursion.
constexpr int kMaxDepth = 8;  // nested interpreter runs (P, b, I)
constexpr size_t kIpHeader = 20;
constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17;
constexpr size_t kUdpHeader = 8;
constexpr size_t kIcmpErrorHeader = 8;

// Output buffer: appends cut at the end, always terminated.
struct out_buf {
  char* p;
  size_t size;
  // Bytes written, without the terminator; stays below size unless size is 0.
  size_t len;

  void put(const char* s, size_t n) {
    if (len + 1 >= size) return;
    const size_t room = size - 1 - len;
    if (n > room) n = room;
    memcpy(p + len, s, n);
    len += n;
    p[len] = '\0';
  }
  void puts(const char* s) { put(s, strlen(s)); }
  // The format comes from a checked conversion or a literal of this file.
  void vprint(const char* fmt, va_list ap) {
    if (len + 1 >= size) return;
    const int n = vsnprintf(p + len, size - len, fmt, ap);
    if (n < 0) {
      p[len] = '\0';
      return;
    }
    // vsnprintf returns the length it wanted, not what it wrote. With 10 bytes left and a result
    // of 25, len grows by 9, to size - 1.
    len += static_cast<size_t>(n) < size - len ? static_cast<size_t>(n) : size - 1 - len;
  }
  void print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint(fmt, ap);
    va_end(ap);
  }
  // Takes output back to a length noted earlier, so that a half-written item can be replaced; at
  // must not exceed len.
  void cut(size_t at) {
    len = at;
    if (size) p[len] = '\0';
  }
};

// Bytes of a packet, of which cap are captured.
struct pkt_view {
  const uint8_t* b;
  uint32_t cap;
  uint32_t wire;

  // Written with a subtraction so that a huge off or n cannot wrap round. The readers below do no
  // check of their own: a has() over the same bytes must come first.
  bool has(size_t off, size_t n) const { return off <= cap && n <= cap - off; }
  uint8_t u8(size_t off) const { return b[off]; }
  uint16_t be16(size_t off) const { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }
  uint32_t be32(size_t off) const {
    return static_cast<uint32_t>(b[off]) << 24 | static_cast<uint32_t>(b[off + 1]) << 16 |
           static_cast<uint32_t>(b[off + 2]) << 8 | b[off + 3];
  }
  // Network byte order, as addresses are kept.
  uint32_t raw32(size_t off) const {
    uint32_t v;
    memcpy(&v, b + off, sizeof v);
    return v;
  }
  // The IP header length in bytes, or 0 when it is not captured or shorter
  // than an IPv4 header: the transport header starts there.
  size_t transport() const {
    if (!has(0, 1)) return 0;
    // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24, and anything under 5
    // words gives 0. Only byte 0 is known to be captured, so callers check the bytes past the
    // header themselves.
    const size_t hl = static_cast<size_t>(b[0] & 0x0f) * 4;
    return hl >= kIpHeader ? hl : 0;
  }
  // -1 equals no protocol number, so comparisons simply fail when byte 9 is not captured.
  int protocol() const { return has(9, 1) ? b[9] : -1; }
};

// State of one interpreter run. It is passed as const and copied before a change, so what an item
// or a nested run alters ends with it.
struct ctx {
  const event_record* rec;
  const event_texts* texts;
  pkt_view pkt;
  bool lookups;
  bool log_names;
  bool check_all_udp_for_bo;
  int depth;
};

// A parsed printf conversion: flags, width and precision, then one letter.
struct conversion {
  char fmt[16];
  char letter;  // 0: none given
  bool valid;
};

// True for a character of the set (never for the terminator).
bool one_of(char ch, const char* set) { return ch != '\0' && strchr(set, ch) != nullptr; }

// Accepts "%[-+ #0]*[0-9]{0,3}(.[0-9]{0,3})?[diouxXcs]" and nothing else:
// anything that could read a further argument or write is refused.
bool check_conversion(const char* s, size_t n, conversion* c) {
  c->letter = n ? s[n - 1] : '\0';
  c->valid = false;
  if (n < 2 || n >= sizeof c->fmt || s[0] != '%' || !one_of(c->letter, "diouxXcs")) return false;
  size_t i = 1;
  while (i < n - 1 && one_of(s[i], "-+ #0")) i++;
  size_t digits = 0;
  while (i < n - 1 && isdigit(static_cast<unsigned char>(s[i])) && digits < 3) i++, digits++;
  if (i < n - 1 && s[i] == '.') {
    i++;
    digits = 0;
    while (i < n - 1 && isdigit(static_cast<unsigned char>(s[i])) && digits < 3) i++, digits++;
  }
  // Whatever the steps above did not consume refuses the conversion: "%08x" passes (flag 0, width
  // 8), while "%*d" stops at the star and "%1000d" at the fourth digit.
  if (i != n - 1) return false;
  memcpy(c->fmt, s, n);
  c->fmt[n] = '\0';
  c->valid = true;
  return true;
}

// A field format: literal text with exactly one integer conversion ("%%"
// stands for itself).
bool check_field_format(const char* f) {
  int conversions = 0;
  for (const char* p = f; *p; p++) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      p++;
      continue;
    }
    const char* start = p++;
    while (*p && !isalpha(static_cast<unsigned char>(*p))) p++;
    if (!*p) return false;
    conversion c;
    if (!check_conversion(start, static_cast<size_t>(p - start + 1), &c) || c.letter == 's') return false;
    conversions++;
  }
  // One value is passed to the format, so it must hold one conversion: "0x%x" passes, "%d%d" does
  // not.
  return conversions == 1;
}

struct item {
  bool no_lookup = false;
  bool has_conv = false;
  conversion conv{};
  char code = 0;   // 0: missing
  int fnum = -1;   // F items
  char field[64];  // "[...]" and "{...}" contents
  bool field_ok = false;
};

// Reads the next item of the descriptor; *d moves past it.
void parse_item(const char** d, item* it) {
  const char* p = *d;
  if (*p == '=') {
    it->no_lookup = true;
    p++;
  }
  if (*p == '%') {
    const char* start = p++;
    while (*p && !isalpha(static_cast<unsigned char>(*p))) p++;
    if (*p) p++;
    it->has_conv = true;
    const size_t n = static_cast<size_t>(p - start);
    if (n >= 2 && isalpha(static_cast<unsigned char>(p[-1]))) check_conversion(start, n, &it->conv);
  }
  it->code = *p;
  if (*p) p++;
  if (it->code == 'F') {
    if (isdigit(static_cast<unsigned char>(*p))) {
      it->fnum = 0;
      // The limit keeps fnum from overflowing on a long run of digits; a plain F keeps -1, which
      // put_note shows as "?F?".
      while (isdigit(static_cast<unsigned char>(*p)) && it->fnum < 1000)
        it->fnum = it->fnum * 10 + (*p++ - '0');
    }
  } else if (it->code == '[' || it->code == '{') {
    const char close = it->code == '[' ? ']' : '}';
    const char* end = strchr(p, close);
    if (!end) {
      p += strlen(p);
    } else {
      const size_t n = static_cast<size_t>(end - p);
      // A field of 64 or more characters is skipped but not kept, so the items after it still line
      // up with their "%s".
      if (n < sizeof it->field) {
        memcpy(it->field, p, n);
        it->field[n] = '\0';
        it->field_ok = true;
      }
      p = end + 1;
    }
  }
  *d = p;
}

void interpret(out_buf& out, const ctx& c, const char* format, const char* descriptor);

void nested(out_buf& out, const ctx& c, const char* format, const char* descriptor) {
  ctx inner = c;
  inner.depth++;
  interpret(out, inner, format, descriptor);
}

void put_address(out_buf& out, const ctx& c, uint32_t addr) {
  char dotted[IP_DOTTED_SIZE];
  ip_to_dotted(addr, dotted);
  if (c.lookups && c.log_names && event_name_lookup) {
    char name[256];
    if (event_name_lookup(&addr, name, sizeof name) == 1 && name[0]) {
      out.print("%.128s[%s]", name, dotted);
      return;
    }
  }
  out.puts(dotted);
}

// A number item: through the item's conversion, else the default format.
bool put_number(out_buf& out, const item& it, uint32_t value, const char* def) {
  if (!it.has_conv) {
    out.print(def, value);
    return true;
  }
  if (!it.conv.valid || it.conv.letter == 's') return false;
  if (one_of(it.conv.letter, "dic"))
    out.print(it.conv.fmt, static_cast<int>(value));
  else
    out.print(it.conv.fmt, value);
  return true;
}

// Argument word n.  The record holds six: items 6 to 9 have none to show
// (the words after the arguments are the lengths and the packet, which an
// argument item must not read past the captured bytes).
bool put_argument(out_buf& out, const ctx& c, const item& it, int n) {
  if (n >= EVENT_ARG_WORDS) return false;
  if (it.has_conv && it.conv.valid && it.conv.letter == 's') {
    const char* text = c.texts ? c.texts->arg[n] : nullptr;
    if (!text) return false;
    out.print(it.conv.fmt, text);
    return true;
  }
  const uint32_t word = c.rec->arg.args[n];
  // A conversion other than "%s" prints the word as a number; without a conversion the word is an
  // address.
  if (it.has_conv) return put_number(out, it, word, "%u");
  put_address(out, c, word);
  return true;
}

struct protocol_row {
  int protocol;  // 255 and 65535 match any; 65535 also a later fragment
  const char* format;
  const char* descriptor;
};
// The first row that fits wins, so the order counts: the catch-all 255 must follow the specific
// protocols, and 65535, which fits everything, must stay last.
const protocol_row kRows[] = {
    {6, "Protocol=%s[%s] Port %s->%s", "ptSD"},
    {17, "Protocol=%s Port %s->%s", "pSD"},
    {1, "Protocol=%s[%s]%s", "ptI"},
    {94, "Protocol=Swipe index=%s", "{2,2}"},
    {51, "Protocol=IPSEC-AH spi=%s", "{4,4,0x%x}"},
    {50, "Protocol=IPSEC-ESP spi=%s", "{0,4,0x%x}"},
    {255, "Protocol=%s", "p"},
    {65535, "Protocol=%s Frag_Offset=%s", "pf"},
};

bool put_row(out_buf& out, const ctx& c) {
  const pkt_view& v = c.pkt;
  if (!v.has(6, 4) || c.depth >= kMaxDepth) return false;
  const int proto = v.u8(9);
  // The low 13 bits are the fragment offset. 0x2000 (more fragments, offset 0) is still a first
  // fragment; 0x00B9 is a later one, with no transport header, so rows that print ports must be
  // passed over.
  const bool later_fragment = (v.be16(6) & 0x1fff) != 0;
  for (const protocol_row& r : kRows) {
    if (r.protocol != proto && r.protocol != 255 && r.protocol != 65535) continue;
    if (r.protocol != 65535 && later_fragment) continue;
    nested(out, c, r.format, r.descriptor);
    return true;
  }
  return false;
}

bool put_packet(out_buf& out, const ctx& c) {
  const pkt_view& v = c.pkt;
  if (c.depth >= kMaxDepth) return false;
  if (v.has(0, kIpHeader) && (v.u8(0) >> 4) == 4 && (v.u8(0) & 0x0f) >= 5) {
    nested(out, c, "%s->%s: %s", "sdb");
    return true;
  }
  if (!v.has(0, 12)) return false;
  // The words as they stand in the packet (network byte order).
  out.print("Non-IPV4: %08X %08X %08X ...", v.be32(0), v.be32(4), v.be32(8));
  return true;
}

// The inner packet of an ICMP error; nothing when there is none.
void put_inner(out_buf& out, const ctx& c) {
  const pkt_view& v = c.pkt;
  const size_t hl = v.transport();
  if (!hl || v.protocol() != kIcmp || !v.has(hl, 1) || c.depth >= kMaxDepth) return;
  const uint8_t type = v.u8(hl);
  if (type != 3 && type != 4 && type != 5 && type != 11) return;
  const size_t at = hl + kIcmpErrorHeader;
  if (!v.has(at, kIpHeader)) return;
  ctx inner = c;
  // Moves the view so that the offsets of "sdb" count from the quoted header. With a 20-byte outer
  // header, at is 28 and 128 captured bytes leave 100; the has() above keeps the subtraction from
  // wrapping.
  inner.pkt.b = v.b + at;
  inner.pkt.cap = static_cast<uint32_t>(v.cap - at);
  inner.pkt.wire = v.wire > at ? static_cast<uint32_t>(v.wire - at) : inner.pkt.cap;
  nested(out, inner, " {Inner: %s->%s: %s}", "sdb");
}

bool put_details(out_buf& out, const ctx& c) {
  const pkt_view& v = c.pkt;
  const size_t hl = v.transport();
  if (!hl) return false;
  char text[64];
  if (v.protocol() == kTcp && v.has(hl + 13, 1)) {
    out.puts(event_tcp_flags_text(text, sizeof text, v.u8(hl + 13)));
    return true;
  }
  if (v.protocol() == kIcmp && v.has(hl, 2)) {
    event_icmp_text(text, sizeof text, v.b + hl, v.cap - hl);
    out.puts(text);
    return true;
  }
  return false;
}

bool put_port(out_buf& out, const ctx& c, const item& it, size_t at) {
  const size_t hl = c.pkt.transport();
  // The protocol is not tested: S and D read the first two half-words after the IP header whatever
  // they are, so a descriptor should use them only for protocols with ports.
  if (!hl || !c.pkt.has(hl + at, 2)) return false;
  return put_number(out, it, c.pkt.be16(hl + at), "%u");
}

void put_note(out_buf& out, const ctx& c, int n) {
  const pkt_view& v = c.pkt;
  const size_t hl = v.transport();
  char text[128];
  switch (n) {
    case 1:
      if (v.has(8, 1) && v.u8(8) <= 2) out.print(" (probable traceroute as ttl=%d)", v.u8(8));
      return;
    case 2:
      if (hl && v.protocol() == kTcp && v.has(hl + 13, 1))
        out.puts(event_tcp_probe_note(text, sizeof text, v.u8(hl + 13)));
      return;
    case 3: {
      // The whole UDP header must be captured; this also keeps at from passing cap, so v.cap - at
      // below cannot wrap.
      if (!hl || v.protocol() != kUdp || !v.has(hl, kUdpHeader)) return;
      const size_t udp_len = v.be16(hl + 4);
      // The length field covers the header, so 27 means 19 bytes of payload; a value under 8 would
      // wrap and counts as 0.
      const size_t payload_len = udp_len > kUdpHeader ? udp_len - kUdpHeader : 0;
      const size_t at = hl + kUdpHeader;
      out.puts(event_udp_trojan_note(text, sizeof text, v.be16(hl + 2), v.b + at, v.cap - at, payload_len,
                                     c.check_all_udp_for_bo));
      return;
    }
    case 4:
      if (hl && v.protocol() == kTcp && v.has(hl + 2, 2)) out.puts(event_tcp_trojan_note(v.be16(hl + 2)));
      return;
    default:
      out.puts("?F?");
      return;
  }
}

// "[a,b,f]" from the packet start or "{a,b,f}" from the IP payload.
bool put_field(out_buf& out, const ctx& c, const item& it) {
  if (!it.field_ok) return false;
  char* end = nullptr;
  // Base 0 accepts decimal, 0x and octal numbers. strtol returns the nearest limit on overflow,
  // which the range test on off then refuses.
  const long off = strtol(it.field, &end, 0);
  if (end == it.field || *end != ',' || off < 0 || off > static_cast<long>(EVENT_PACKET_MAX)) return false;
  const char* wp = end + 1;
  const long width = strtol(wp, &end, 0);
  if (end == wp || (*end != ',' && *end != '\0')) return false;
  const char* fmt = *end == ',' ? end + 1 : "%d";
  if (!check_field_format(fmt)) return false;
  // Widths 1 and 2 read that many bytes; any other width reads four.
  const size_t n = width == 1 ? 1 : width == 2 ? 2 : 4;
  size_t at = static_cast<size_t>(off);
  if (it.code == '{') {
    const size_t hl = c.pkt.transport();
    if (!hl) return false;
    // With a 20-byte header, "{4,4,0x%x}" reads bytes 24 to 27. off is at most 512, so the sum
    // cannot overflow.
    at += hl;
  }
  if (!c.pkt.has(at, n)) return false;
  const uint32_t value = n == 1 ? c.pkt.u8(at) : n == 2 ? c.pkt.be16(at) : c.pkt.be32(at);
  out.print(fmt, value);
  return true;
}

// ARP: hardware and protocol address lengths at bytes 4 and 5, the
// addresses from byte 8 on.
bool put_arp_hardware(out_buf& out, const ctx& c) {
  const pkt_view& v = c.pkt;
  if (!v.has(4, 2)) return false;
  const size_t hlen = v.u8(4);
  if (hlen == 0 || !v.has(8, hlen)) return false;
  for (size_t i = 0; i < hlen; i++) out.print(i ? ":%02x" : "%02x", v.u8(8 + i));
  return true;
}

bool put_arp_address(out_buf& out, const ctx& c, bool target) {
  const pkt_view& v = c.pkt;
  if (!v.has(4, 2) || v.u8(5) != 4) return false;
  const size_t hlen = v.u8(4);
  // The order is sender hardware, sender protocol, target hardware, target protocol. With 6-byte
  // hardware addresses the sender's IPv4 address is at 14 and the target's at 8 + 12 + 4 = 24.
  const size_t at = target ? 8 + 2 * hlen + 4 : 8 + hlen;
  if (!v.has(at, 4)) return false;
  put_address(out, c, v.raw32(at));
  return true;
}

bool tunnel_set(const event_record* rec) { return rec->tunnel[0] || rec->tunnel[1] || rec->tunnel[2]; }

bool put_tunnel(out_buf& out, const ctx& c) {
  char text[64], name[128];
  if (!event_tunnel_text(text, sizeof text, c.rec->tunnel)) return false;
  out.puts(text);
  if (event_tunnel_name(name, sizeof name, c.rec->tunnel) && name[0]) out.print(" <%s>", name);
  return true;
}

void put_origin(out_buf& out, const ctx& c) {
  const bool has_if = c.rec->ifaddr != 0, has_tunnel = tunnel_set(c.rec);
  if (!has_if && !has_tunnel) return;
  out.puts("(");
  if (has_if) {
    out.puts("interface ");
    put_address(out, c, c.rec->ifaddr);
  }
  if (has_if && has_tunnel) out.puts(", ");
  if (has_tunnel) {
    char text[64];
    out.print("tunnelid %s", event_tunnel_text(text, sizeof text, c.rec->tunnel) ? text : "??");
  }
  out.puts(") ");
}

bool put_text(out_buf& out, const ctx& c) {
  if (c.texts && c.texts->arg[0]) {
    out.puts(c.texts->arg[0]);
    return true;
  }
  // The text may fill all 24 bytes and leave no terminator, hence strnlen.
  out.put(c.rec->arg.text, strnlen(c.rec->arg.text, EVENT_TEXT_MAX));
  return true;
}

bool put_protocol(out_buf& out, const ctx& c) {
  const int p = c.pkt.protocol();
  if (p < 0) return false;
  if (p == kIcmp)
    out.puts("ICMP");
  else if (p == kTcp)
    out.puts("TCP");
  else if (p == kUdp)
    out.puts("UDP");
  else
    out.print("%d", p);
  return true;
}

// Renders one item; false when it has no output.
bool render(out_buf& out, const ctx& c, const item& it) {
  const pkt_view& v = c.pkt;
  const char code = it.code;
  if (code >= '0' && code <= '9') return put_argument(out, c, it, code - '0');
  switch (code) {
    case 'a':
      put_address(out, c, c.rec->ifaddr);
      return true;
    case 'b':
      return put_row(out, c);
    case 'c':
      return put_number(out, it, c.rec->code, "%u");
    case 'D':
      return put_port(out, c, it, 2);
    case 'S':
      return put_port(out, c, it, 0);
    case 'd':
    case 's':
      if (!v.has(code == 'd' ? 16 : 12, 4)) return false;
      put_address(out, c, v.raw32(code == 'd' ? 16 : 12));
      return true;
    case 'f':
      return v.has(6, 2) && put_number(out, it, v.be16(6), "0x%x");
    case 'F':
      put_note(out, c, it.fnum);
      return true;
    case 'h':
      return put_arp_hardware(out, c);
    case 'I':
      put_inner(out, c);
      return true;
    case 'i':
      return put_tunnel(out, c);
    case 'o':
      put_origin(out, c);
      return true;
    case 'P':
      return put_packet(out, c);
    case 'p':
      return put_protocol(out, c);
    case 'R':
      return put_arp_address(out, c, true);
    case 'r':
      return put_arp_address(out, c, false);
    case 'T':
      return put_text(out, c);
    case 't':
      return put_details(out, c);
    case '[':
    case '{':
      return put_field(out, c, it);
    default:
      return false;
  }
}

void render_next(out_buf& out, const ctx& c, const char** d) {
  while (**d == ' ' || **d == '\t') (*d)++;
  // A format with more "%s" than the descriptor has items prints nothing for the extra ones.
  if (!**d) return;
  item it;
  parse_item(d, &it);
  if (!it.code) return;
  ctx here = c;
  // here is a copy, so "=" holds for this item and what it nests, not for later ones.
  if (it.no_lookup) here.lookups = false;
  const size_t mark = out.len;
  if (!render(out, here, it)) {
    out.cut(mark);
    out.puts("??");
  }
}

void interpret(out_buf& out, const ctx& c, const char* format, const char* descriptor) {
  const char* d = descriptor ? descriptor : "";
  int items = 0;
  for (const char* f = format; *f;) {
    if (*f != '%') {
      const char* next = strchr(f, '%');
      const size_t n = next ? static_cast<size_t>(next - f) : strlen(f);
      out.put(f, n);
      f += n;
      continue;
    }
    if (f[1] == 's') {
      // Past 16 items in one run a "%s" is dropped without output and the descriptor is read no
      // further.
      if (items++ < EVENT_ITEMS_MAX) render_next(out, c, &d);
      f += 2;
    } else if (f[1] == '%') {
      out.put("%", 1);
      f += 2;
    } else {
      // A percent sign before anything else is copied as text, so "%d" in the message format comes
      // out unchanged.
      out.put(f, 1);
      f++;
    }
  }
}

}  // namespace

char* event_format(char* out, size_t size, const event_record* rec, const event_texts* texts,
                   const char* format, const char* descriptor) {
  if (!out || size == 0) return out;
  // Terminated before the tests that follow, so an early return gives an empty string.
  out[0] = '\0';
  if (!rec || !format) return out;
  const event_settings s = event_settings_get();
  ctx c{};
  c.rec = rec;
  c.texts = texts;
  c.pkt.b = rec->packet;
  // cap_len comes from the record and could exceed the packet array; has() compares with this cap
  // alone, so it must not pass 512.
  c.pkt.cap = rec->cap_len < EVENT_PACKET_MAX ? rec->cap_len : static_cast<uint32_t>(EVENT_PACKET_MAX);
  c.pkt.wire = rec->wire_len;
  c.lookups = true;
  c.log_names = s.log_names;
  c.check_all_udp_for_bo = s.check_all_udp_for_bo;
  out_buf o{out, size, 0};
  interpret(o, c, format, descriptor);
  return out;
}
