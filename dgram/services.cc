/*
 * Reads a configuration file into an array of service entries for one protocol. services_file_read
 * fixes the protocol and default timeout for the whole file, then hands each line to parse_line,
 * which splits it into up to five words and passes them to the service, host, source port and
 * timeout helpers in turn. The helpers share a line_ctx for the line number and defaults. A line
 * that is refused or belongs to another protocol is skipped and reading goes on, so one bad line
 * does not cost the others.
 */
#include "dgram/services.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dgram/driver.h"
#include "dgram/state.h"
#include "runtime/conf/cfg.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/host/hostlookup.h"
#include "runtime/log/log.h"

namespace {

constexpr int kLineSize = 256;
constexpr int kGrowth = 128;
constexpr int kProtoAny = -1;
constexpr int kProtoIp = 0;
constexpr int kProtoTcp = 6;
constexpr int kProtoUdp = 17;

// Returns -2 for an unknown word, kept apart from kProtoAny (-1), which stands for a service word
// without a protocol.
int proto_of_word(const char* word) {
  if (strcasecmp(word, "tcp") == 0) return kProtoTcp;
  if (strcasecmp(word, "udp") == 0) return kProtoUdp;
  if (strcasecmp(word, "ip") == 0) return kProtoIp;
  return -2;
}

// A decimal number of digits only (with a leading "-" when sign is set),
// saturated far above any port.  False for anything else.
bool number_of(const char* text, size_t len, bool sign, long* out) {
  size_t i = 0;
  bool negative = false;
  if (sign && len > 0 && text[0] == '-') {
    negative = true;
    i = 1;
  }
  // No digits at all is a failure, so a range such as "100-" is refused. On failure *out is left
  // untouched.
  if (i == len) return false;
  long value = 0;
  for (; i < len; i++) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    // Growth stops at seven digits: 99999999999 stays at 9999999, which cannot overflow and still
    // fails the port checks. The remaining characters are still tested for being digits.
    if (value < 1000000) value = value * 10 + (text[i] - '0');
  }
  *out = negative ? -value : value;
  return true;
}

bool port_ok(long port) { return port >= 1 && port <= 65535; }

// A port that is not a number from 1 to 65535, where the line gives one.
void bad_port(const char* word, int lineno) {
  log_message("422 %s: Line %d: bad port number %s (a port is 1 to 65535)", dgram_prefix(), lineno, word);
}

// One line being read: its words and where it is.
struct line_ctx {
  const char* file;
  int lineno;
  int own_proto;
  const char* proto_word;
  int default_timeout;
  bool single_ports;  // single numeric ports are taken
};

// The service word: destination range (host order) and protocol.  False
// when the line is refused (logged).
bool parse_service(const line_ctx& c, const char* word, const char* name, int* proto, long* low, long* high,
                   bool* single) {
  // Works on a copy because the slash is overwritten below, while the messages still show the
  // whole word.
  char service[kLineSize];
  snprintf(service, sizeof service, "%s", word);
  char* slash = strchr(service, '/');
  const char* proto_text = nullptr;
  *proto = kProtoAny;
  if (slash) {
    *slash = '\0';
    proto_text = slash + 1;
    *proto = proto_of_word(proto_text);
    if (*proto == -2) {
      log_message("423 %s: Line %d: bad protocol %s", dgram_prefix(), c.lineno, proto_text);
      return false;
    }
  }

  // A leading digit settles that this is a port or range, so a service name starting with a digit
  // is never looked up.
  if (isdigit(static_cast<unsigned char>(service[0]))) {
    char* dash = strchr(service, '-');
    // A range needs the name from the line's fourth word; "100-200/udp" without one is refused.
    if (dash && name[0] == '\0') {
      log_message("423 %s: Line %d: bad protocol %s", dgram_prefix(), c.lineno, dash);
      return false;
    }
    bool ok;
    if (dash) {
      ok = number_of(service, static_cast<size_t>(dash - service), false, low) &&
           number_of(dash + 1, strlen(dash + 1), false, high);
    } else {
      ok = number_of(service, strlen(service), false, low);
      *high = *low;
      *single = true;
    }
    // Port 0 and ports past 65535 name no service: refused rather than cut
    // to 16 bits.
    if (!ok || !port_ok(*low) || !port_ok(*high)) {
      bad_port(word, c.lineno);
      return false;
    }
    // A reversed range is turned round: "200-100" becomes 100 to 200.
    if (*low > *high) {
      const long t = *low;
      *low = *high;
      *high = t;
    }
    // Without a slash *proto is still kProtoAny here, which matches no program's protocol, so
    // parse_line skips the line without a message.
    return true;
  }

  if (*proto == kProtoIp) {
    log_message("425 %s: Line %d: can't lookup service %s for raw IP", dgram_prefix(), c.lineno, service);
    return false;
  }
  struct servent entry;
  struct servent* found = nullptr;
  char buf[1024];
  // A null protocol lets the lookup match an entry of any protocol; the entry found then decides
  // *proto.
  const char* want = *proto == kProtoTcp ? "tcp" : *proto == kProtoUdp ? "udp" : nullptr;
  if (getservbyname_r(service, want, &entry, buf, sizeof buf, &found) != 0 || !found) {
    log_message("425 %s: Line %d: can't lookup service %s/%s", dgram_prefix(), c.lineno, service,
                proto_text ? proto_text : "any");
    return false;
  }
  const int p = proto_of_word(found->s_proto);
  if (p != kProtoTcp && p != kProtoUdp) {
    log_message("423 %s: Line %d: bad protocol %s", dgram_prefix(), c.lineno, found->s_proto);
    return false;
  }
  *proto = p;
  *low = *high = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}

// The host word: redirect address and port.  False when refused (logged).
bool parse_host(const line_ctx& c, const char* word, long low, uint32_t* addr, uint16_t* port) {
  char host[kLineSize];
  snprintf(host, sizeof host, "%s", word);
  *port = htons(static_cast<uint16_t>(low));
  char* slash = strchr(host, '/');
  if (slash) {
    *slash = '\0';
    long p = 0;
    if (!number_of(slash + 1, strlen(slash + 1), false, &p) || !port_ok(p)) {
      bad_port(word, c.lineno);
      return false;
    }
    *port = htons(static_cast<uint16_t>(p));
  }
  // INADDR_NONE marks an entry without a redirect address of its own.
  if (strcasecmp(host, "ANY") == 0) {
    *addr = INADDR_NONE;
    return true;
  }
  in_addr_t a;
  if (inet_addr_parse(host, &a)) {
    *addr = a;
    return true;
  }
  struct hostent* h = gethostbyname(host);
  if (!h || h->h_addrtype != AF_INET || !h->h_addr_list || !h->h_addr_list[0]) {
    log_message("418 %s: Line %d: can't lookup host %s", dgram_prefix(), c.lineno, host);
    return false;
  }
  // Only the first address is used. It is copied at once because gethostbyname returns static
  // storage that a later call overwrites.
  memcpy(addr, h->h_addr_list[0], sizeof *addr);
  return true;
}

// The source ports: "low-high" or one port; empty is every port.
bool parse_sources(const line_ctx& c, const char* word, const char* name, uint16_t* low, uint16_t* high) {
  if (word[0] == '\0') {
    *low = 0;
    *high = 65535;
    return true;
  }
  long a = 0, b = 0;
  // The high end's dash is the first one after the low end's digits.
  const char* dash = strchr(word + 1, '-');
  bool ok;
  if (dash) {
    ok = number_of(word, static_cast<size_t>(dash - word), true, &a) &&
         number_of(dash + 1, strlen(dash + 1), false, &b);
  } else {
    ok = number_of(word, strlen(word), true, &a);
    b = a;
  }
  // Unlike the destination range, a reversed range is refused here, and port 0 is allowed. The
  // results stay in host order.
  if (!ok || a < 0 || b < a || b > 65535) {
    log_message("422 %s: Line %d: bad port number range %s (used as source for %s)", dgram_prefix(), c.lineno,
                word, name);
    return false;
  }
  *low = static_cast<uint16_t>(a);
  *high = static_cast<uint16_t>(b);
  return true;
}

// The key uses the name if there is one, else the low port, as in "<prefix>.53/udp.timeout";
// without such a setting the file-wide default applies.
int timeout_of(const line_ctx& c, const char* name, long low) {
  char key[kLineSize + 64];
  if (name[0])
    snprintf(key, sizeof key, "%s.%s/%s.timeout", dgram_prefix(), name, c.proto_word);
  else
    snprintf(key, sizeof key, "%s.%ld/%s.timeout", dgram_prefix(), low, c.proto_word);
  return config_get_int(key, c.default_timeout);
}

// One line into an entry.  False when the line is skipped.
bool parse_line(const line_ctx& c, char* line, service_entry* out) {
  // These are the defaults for missing words. strtok_r skips runs of blanks, so a word cannot be
  // left empty: a line that gives a name must also give a host and options.
  const char* words[5] = {"", "ANY", "", "", ""};
  int n = 0;
  char* save = nullptr;
  for (char* w = strtok_r(line, " \t\r\n", &save); w && n < 5; w = strtok_r(nullptr, " \t\r\n", &save))
    words[n++] = w;
  if (n == 0) return false;
  const char* name = words[3];

  int proto;
  long low, high;
  bool single = false;
  if (!parse_service(c, words[0], name, &proto, &low, &high, &single)) return false;
  // Tested before the host is parsed, so lines for another protocol cause no host lookup or host
  // error.
  if (proto != c.own_proto || (single && !c.single_ports)) return false;

  service_entry e{};
  e.low_port = htons(static_cast<uint16_t>(low));
  e.high_port = htons(static_cast<uint16_t>(high));
  if (!parse_host(c, words[1], low, &e.redirect_addr, &e.redirect_port)) return false;
  // words[2]: options, accepted and ignored ("countdeny" has no effect).
  if (!parse_sources(c, words[4], name, &e.low_src_port, &e.high_src_port)) return false;
  e.timeout = timeout_of(c, name, low);
  e.mode = 0;
  // The words point into the caller's line buffer, which the next read overwrites, so the name is
  // copied, cut to the field's size.
  snprintf(e.name, sizeof e.name, "%s", name);
  *out = e;
  return true;
}

}  // namespace

// Returns the number of entries, or -1 when the file cannot be opened. The array comes from
// realloc and passes to the caller; it is null when no line was accepted.
int services_file_read(const char* path, const char* proto_word, service_entry** out) {
  *out = nullptr;
  const char* file = path ? path : paths_qel_cf();
  cfg_file* f = cfg_open(file, "r");
  if (!f) {
    log_message("420 %s: can't open config file %s", dgram_prefix(), file);
    return -1;
  }
  const char* word = proto_word ? proto_word : "udp";
  const int own = proto_of_word(word);
  char key[128];
  snprintf(key, sizeof key, "%s.timeout", dgram_prefix());
  // A program without the single_ports hook takes single ports.
  const bool single_ports = !dgram_prog->single_ports || dgram_prog->single_ports();
  line_ctx c{file, 0, own, word, config_get_int(key, dgram_prog->default_timeout), single_ports};

  service_entry* entries = nullptr;
  int count = 0, capacity = 0;
  char line[kLineSize];
  while (cfg_gets(line, sizeof line, f)) {
    if (line[0] == '#') continue;
    c.lineno = cfg_lineno(f);
    service_entry e;
    if (!parse_line(c, line, &e)) continue;
    if (count == capacity) {
      auto* grown = static_cast<service_entry*>(
          realloc(entries, static_cast<size_t>(capacity + kGrowth) * sizeof(service_entry)));
      if (!grown) {
        log_message("701 FATAL: can't allocate memory for listener");
        driver_exit(1);
      }
      entries = grown;
      capacity += kGrowth;
    }
    entries[count++] = e;
  }
  cfg_close(f);
  *out = entries;
  return count;
}
