// kmodsim's admin commands, one text command per message; "help" lists
// them (kHelp below).
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "standin/kmod/kmodsim.h"

namespace kmodsim {

namespace {

// Turns one text message into a change of, or a report on, the simulator's shared state.
// admin_command splits the message into words, picks a handler by the first one and returns the
// reply text; the handlers get the whole word list, so their arguments start at index 1. They
// write to sim(), which the control requests read as well, so a command acts on requests that come
// after it. Handlers with arguments parse into locals and store last, so an "error" reply leaves
// the state as it was.
constexpr const char* kHelp =
    "Commands, one a message:\n"
    "  log                      every event since the start or the last clear\n"
    "                           (the latest 50000 to 100000)\n"
    "  clear                    forgets the events and the listed faults\n"
    "  record on|off            keeps events, or only counts (for long runs)\n"
    "  counters                 \"name=value\" words\n"
    "  fail CODE ERRNO [COUNT|always]\n"
    "                           the next COUNT (default 1) requests of CODE fail\n"
    "                           with ERRNO (a number or ENOENT, EACCES, EEXIST,\n"
    "                           EINVAL, EPERM, ENOMEM, EBUSY)\n"
    "  route DEST[/LEN] if=A [required=A] [src=A] [own=A] [tun=T] [owntun=T]\n"
    "                           a route for the probe responder; T is\n"
    "                           \"kind_index,id,a.b.c.d,flags\" (C integers)\n"
    "  probe-mode normal|silent|wrongseq|wrongsize=N\n"
    "  divert client=A:P local=P real=A:P [tun=T] [fartun=T]\n"
    "                           a diverted connection for getrealdest\n"
    "  key HEX16                a session key the module knows\n"
    "  keys                     the known session keys\n"
    "  filters [dump]           \"raw=ID selector=S count=N\" per installed program;\n"
    "                           with dump, each followed by its instructions in\n"
    "                           libpcap's text form\n"
    "  ports                    \"protocol/port=mode\" per received port\n"
    "\n"
    "The packet path (wires):\n"
    "  faults                   one line per fault found in a record a proxy\n"
    "                           wrote: \"raw=ID KIND DETAIL... size=N\" (the\n"
    "                           latest 1000; the counter \"faults\" counts all);\n"
    "                           empty when there was none since the last clear\n"
    "  wires                    per wire its devices, address and datagram counts\n"
    "  sessions                 the FastPath sessions\n"
    "  policy [find_destination=auto|0|1] [give_back=auto|0|1]\n"
    "                           header bits 2 and 10 of diverted datagrams\n"
    "                           (auto: set for datagrams to the firewall)\n"
    "  encrypted A.B.C.D/LEN    sources in the prefix arrive through an\n"
    "                           encrypted tunnel (header byte 20 = 0x06)\n"
    "  inject-short COUNT [size=N]\n"
    "                           COUNT records of N (1-43, default 20) bytes, one\n"
    "                           at a time to the newest open raw-packet\n"
    "                           connection, each once that connection has read\n"
    "                           everything sent before and 300 ms after the one\n"
    "                           before was read (time for a proxy to close and\n"
    "                           reopen): COUNT failed reads of a proxy, also\n"
    "                           across its reopens\n"
    "  fastpath-fail ERRNO [COUNT|always]\n"
    "                           the same as \"fail 0x4088567d ERRNO ...\"\n"
    "  routing on|off           what no proxy takes and is not for the firewall\n"
    "                           itself goes on to the firewall's kernel, or is\n"
    "                           dropped (the default; -R starts with on)\n"
    "  help                     this text\n"
    "  quit\n"
    "\n"
    "Replies: \"ok\", the asked text, or \"error \" and a reason.\n"
    "\n"
    "Counters of the packet path: diverted (records handed to proxies),\n"
    "divert_dropped (a proxy's socket was full), written (records proxies\n"
    "wrote), sent (sent on after the checks), given_back, faults,\n"
    "fastpath_sessions, fastpath_translated, fastpath_sessions_ended,\n"
    "fastpath_resets (resets sent to the ends of a killed session),\n"
    "unroutable (translated segments no wire takes), not_ipv4,\n"
    "tun_write_errors, short_injected, probes; dropped on arrival:\n"
    "dropped_header, dropped_checksum, dropped_source (loopback, multicast, zero,\n"
    "broadcast or a firewall address), dropped_fragment; not_proxied (no proxy\n"
    "took it and routing is off).  Events: \"divert\", \"send\",\n"
    "\"give-back\", \"fault\", \"session\", \"session-end\", \"short\", \"drop\", and\n"
    "\"rawpacket\" for every record written (its first 64 bytes).\n";

// Splits on runs of white space, so leading or doubled blanks give no empty words and an option's
// value can't hold a blank. A message of blanks alone gives an empty list.
std::vector<std::string> words_of(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Base 0 lets the C prefix choose the base: "16", "0x10" and "020" all give 16. *out is written
// even when the result is false, so use it only after true.
bool parse_number(const std::string& s, unsigned long* out) {
  // strtoul turns an empty string into 0 and leaves end at the terminator, so without this test ""
  // would pass as a number.
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoul reports overflow through errno and doesn't reset it on success; an error left from
  // before would make a good number fail.
  errno = 0;
  *out = strtoul(s.c_str(), &end, 0);
  // Text after the digits is refused: for "12x" end stops at the x.
  return errno == 0 && *end == '\0';
}

bool parse_errno(const std::string& s, int* out) {
  static const std::pair<const char*, int> names[] = {
      {"ENOENT", ENOENT}, {"EACCES", EACCES}, {"EEXIST", EEXIST}, {"EINVAL", EINVAL},
      {"EPERM", EPERM},   {"ENOMEM", ENOMEM}, {"EBUSY", EBUSY},
  };
  for (const auto& [name, value] : names)
    if (s == name) return *out = value, true;
  unsigned long v;
  // 0 is refused because control_request takes an error of 0 as success, so a scripted failure of
  // 0 would fail nothing.
  if (!parse_number(s, &v) || v == 0 || v > 4095) return false;
  *out = static_cast<int>(v);
  return true;
}

// "A:P" with the port in network order.
bool parse_address_port(const std::string& s, uint32_t* address, uint16_t* port) {
  // With no colon the text is refused. On false neither output has been written, as both are
  // stored after their checks.
  const size_t colon = s.rfind(':');
  unsigned long p;
  if (colon == std::string::npos || !parse_number(s.substr(colon + 1), &p) || p > 65535) return false;
  if (!parse_address(s.substr(0, colon), address)) return false;
  *port = htons(static_cast<uint16_t>(p));
  return true;
}

// Splits "name=value"; false when there is no "=".
bool option(const std::string& w, std::string* name, std::string* value) {
  // The first "=" splits, so "a=b=c" gives the name "a" and the value "b=c". Either part may be
  // empty; the caller has to reject that.
  const size_t eq = w.find('=');
  if (eq == std::string::npos) return false;
  *name = w.substr(0, eq);
  *value = w.substr(eq + 1);
  return true;
}

// Queues a failure for take_failure in control.cc. That takes the oldest entry for a code, so a
// second "fail" for the same code waits until the first is used up.
std::string cmd_fail(const std::vector<std::string>& w) {
  unsigned long code;
  int error;
  if (w.size() < 3 || !parse_number(w[1], &code) || !parse_errno(w[2], &error)) return "error usage";
  int count = 1;
  if (w.size() > 3) {
    unsigned long n;
    // -1 stands for "always". A count of 0 must not get through: take_failure counts down only
    // values above 0, so an entry with 0 would never be used up either.
    if (w[3] == "always")
      count = -1;
    else if (parse_number(w[3], &n) && n > 0 && n < 1000000)
      count = static_cast<int>(n);
    else
      return "error count";
  }
  sim().failures.push_back({static_cast<uint32_t>(code), error, count});
  return "ok";
}

std::string cmd_route(const std::vector<std::string>& w) {
  if (w.size() < 2) return "error usage";
  route r;
  std::string dest = w[1];
  // Without "/LEN" the destination is a single host.
  int len = 32;
  if (const size_t slash = dest.find('/'); slash != std::string::npos) {
    unsigned long l;
    if (!parse_number(dest.substr(slash + 1), &l) || l > 32) return "error prefix";
    len = static_cast<int>(l);
    // Cuts off "/LEN", since parse_address takes a bare dotted address only.
    dest.resize(slash);
  }
  if (!parse_address(dest, &r.net)) return "error destination";
  // For /24 the shift is by 8 and gives 0xffffff00, which htonl stores as 255.255.255.0. /0 is
  // handled apart because shifting a 32-bit value by 32 is undefined.
  r.mask = len ? htonl(~0u << (32 - len)) : 0;
  r.net &= r.mask;
  for (size_t i = 2; i < w.size(); i++) {
    std::string name, value;
    if (!option(w[i], &name, &value)) return "error option " + w[i];
    // Stays false for an unknown name as well as for a value that doesn't parse, so the one test
    // at the end of the loop body catches both.
    bool ok = false;
    if (name == "if") ok = parse_address(value, &r.interface_address);
    if (name == "required") ok = r.has_required = parse_address(value, &r.required);
    if (name == "src") ok = r.has_source = parse_address(value, &r.source);
    if (name == "own") ok = parse_address(value, &r.own_source);
    if (name == "tun") ok = parse_tunnel(value, &r.tunnel);
    if (name == "owntun") ok = parse_tunnel(value, &r.own_tunnel);
    if (!ok) return "error option " + w[i];
  }
  sim().routes.push_back(r);
  return "ok";
}

std::string cmd_probe_mode(const std::vector<std::string>& w) {
  if (w.size() != 2) return "error usage";
  std::string name, value;
  if (w[1] == "normal") {
    sim().mode = probe_mode::normal;
  } else if (w[1] == "silent") {
    sim().mode = probe_mode::silent;
  } else if (w[1] == "wrongseq") {
    sim().mode = probe_mode::wrong_seq;
  } else if (option(w[1], &name, &value) && name == "wrongsize") {
    // The size is checked before the mode changes, so a bad one leaves the previous mode in force.
    // The other modes don't touch wrong_size.
    unsigned long n;
    if (!parse_number(value, &n) || n > 2 * 140) return "error size";
    sim().mode = probe_mode::wrong_size;
    sim().wrong_size = n;
  } else {
    return "error mode";
  }
  return "ok";
}

std::string cmd_divert(const std::vector<std::string>& w) {
  // Value-initialised, so a tunnel that isn't named stays all zero in the answer to getrealdest.
  diverted d{};
  // The three required options may come in any order; these flags tell whether each was seen and
  // parsed.
  bool client = false, local = false, real = false;
  for (size_t i = 1; i < w.size(); i++) {
    std::string name, value;
    if (!option(w[i], &name, &value)) return "error option " + w[i];
    bool ok = false;
    unsigned long p;
    if (name == "client") ok = client = parse_address_port(value, &d.client, &d.client_port);
    // "local" takes a bare port, unlike "client" and "real". A port above 65535 leaves ok false
    // and ends in the option error.
    if (name == "local" && parse_number(value, &p) && p <= 65535) {
      d.local_port = htons(static_cast<uint16_t>(p));
      ok = local = true;
    }
    if (name == "real") ok = real = parse_address_port(value, &d.real, &d.real_port);
    if (name == "tun") ok = parse_tunnel(value, &d.client_tunnel);
    if (name == "fartun") ok = parse_tunnel(value, &d.far_tunnel);
    if (!ok) return "error option " + w[i];
  }
  if (!client || !local || !real) return "error usage";
  // do_getrealdest answers with the first match, so an earlier entry with the same client and
  // local port hides this one.
  sim().diversions.push_back(d);
  return "ok";
}

std::string cmd_key(const std::vector<std::string>& w) {
  // Two hex digits for each of the key's eight bytes.
  if (w.size() != 2 || w[1].size() != 16) return "error usage";
  kmod_session_key k;
  for (int i = 0; i < 8; i++) {
    unsigned long b;
    // The "0x" makes parse_number read the pair as hex: "1f" gives 31. With a pair such as "g1"
    // strtoul stops at the "x", and the key is refused.
    if (!parse_number("0x" + w[1].substr(2 * i, 2), &b)) return "error key";
    k.bytes[i] = static_cast<uint8_t>(b);
  }
  // do_session searches this list, so the key passes a session check although no FastPath rule
  // created it.
  sim().keys.push_back(k);
  return "ok";
}

std::string cmd_policy(const std::vector<std::string>& w) {
  // Works on a copy that is stored after the last option, so "find_destination=1 give_back=7"
  // changes neither field. Options not named keep their value, and with none at all the reply is
  // "ok" and nothing changes.
  header_policy p = sim().policy;
  for (size_t i = 1; i < w.size(); i++) {
    std::string name, value;
    if (!option(w[i], &name, &value)) return "error option " + w[i];
    // Picks the field to set by name; null marks an unknown name.
    int* field = name == "find_destination" ? &p.find_destination
                 : name == "give_back"      ? &p.give_back
                                            : nullptr;
    if (!field) return "error option " + w[i];
    if (value == "auto")
      *field = -1;
    else if (value == "0" || value == "1")
      *field = value == "1";
    else
      return "error value " + w[i];
  }
  sim().policy = p;
  return "ok";
}

std::string cmd_encrypted(const std::vector<std::string>& w) {
  const size_t slash = w.size() == 2 ? w[1].find('/') : std::string::npos;
  unsigned long len;
  uint32_t net;
  // The order of the tests matters: slash is npos unless there are exactly two words, so w[1] is
  // not read when it doesn't exist.
  if (slash == std::string::npos || !parse_number(w[1].substr(slash + 1), &len) || len > 32 ||
      !parse_address(w[1].substr(0, slash), &net))
    return "error usage";
  const uint32_t mask = len ? htonl(~0u << (32 - len)) : 0;
  sim().encrypted.push_back({net & mask, mask});
  return "ok";
}

std::string cmd_inject_short(const std::vector<std::string>& w) {
  unsigned long count, size = 20;
  // A count of 0 is accepted and sets the pending number to 0, which calls off the records still
  // to be handed out.
  if (w.size() < 2 || w.size() > 3 || !parse_number(w[1], &count) || count > 1000) return "error usage";
  if (w.size() == 3) {
    // The size must stay below the 44-byte record head, so 43 is the largest; a record of 44 bytes
    // would hold a complete head and no longer be short.
    std::string name, value;
    if (!option(w[2], &name, &value) || name != "size" || !parse_number(value, &size) || size < 1 ||
        size >= sizeof(record_head))
      return "error size";
  }
  // Replaces what is pending instead of adding to it. The size is set each time too, so it goes
  // back to 20 when the option is left out.
  sim().short_pending = static_cast<int>(count);
  sim().short_size = size;
  return "ok";
}

std::string filter_listing(const std::vector<connection>& conns, bool dump) {
  std::string out;
  for (const connection& c : conns)
    for (const auto& [selector, insns] : c.filters) {
      // A connection contributes one line per selector, and none if it has no filters, so the
      // reply may be empty.
      out += "raw=" + std::to_string(c.id) + " selector=" + std::to_string(selector) +
             " count=" + std::to_string(insns.size()) + "\n";
      if (!dump) continue;
      for (size_t i = 0; i < insns.size(); i++) {
        bpf_insn insn = insns[i];
        // bpf_image returns a static buffer that its next call overwrites, so the text is copied
        // into the reply at once. The index becomes the instruction number in the text and the
        // base for jump targets.
        out += std::string("  ") + bpf_image(&insn, static_cast<int>(i)) + "\n";
      }
    }
  return out;
}

// Ends every line with a newline; an empty list gives an empty reply, not "ok".
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace

// conns is read for "filters" alone; the other commands work on sim(). *quit is written only by
// "quit", so the caller must set it to false beforehand.
std::string admin_command(const std::string& command, const std::vector<connection>& conns, bool* quit) {
  const std::vector<std::string> w = words_of(command);
  if (w.empty()) return "error empty";
  const std::string& verb = w[0];
  if (verb == "log") return join(sim().events);
  if (verb == "clear") {
    // The counters are left alone, so "faults" in the "counters" reply still includes the faults
    // forgotten here.
    sim().events.clear();
    sim().faults.clear();
    return "ok";
  }
  // The argument is part of the condition, so "record" with a missing or wrong one falls through
  // to the unknown-command reply. "routing" behaves the same way.
  if (verb == "record" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    sim().recording = w[1] == "on";
    return "ok";
  }
  if (verb == "counters") {
    sim().counters["faults"] += 0;  // always listed
    std::string out;
    // The map is sorted by name, so the order is stable. Each pair, the last included, is followed
    // by a blank.
    for (const auto& [name, value] : sim().counters) out += name + "=" + std::to_string(value) + " ";
    return out;
  }
  if (verb == "faults") return join(sim().faults);
  if (verb == "wires") return wire_listing();
  if (verb == "sessions") return session_listing();
  if (verb == "policy") return cmd_policy(w);
  if (verb == "encrypted") return cmd_encrypted(w);
  if (verb == "inject-short") return cmd_inject_short(w);
  if (verb == "fastpath-fail") {
    // Rebuilds the words of a "fail" command with the code filled in, so both share one parser.
    // to_string writes the code in decimal, which parse_number reads back. With no ERRNO the list
    // has two words and cmd_fail answers with its usage error.
    std::vector<std::string> f = {"fail", std::to_string(KMOD_FASTPATH_SET)};
    f.insert(f.end(), w.begin() + 1, w.end());
    return cmd_fail(f);
  }
  if (verb == "fail") return cmd_fail(w);
  if (verb == "route") return cmd_route(w);
  if (verb == "probe-mode") return cmd_probe_mode(w);
  if (verb == "divert") return cmd_divert(w);
  if (verb == "key") return cmd_key(w);
  if (verb == "keys") {
    std::vector<std::string> lines;
    for (const kmod_session_key& k : sim().keys) lines.push_back(hex(k.bytes, sizeof k.bytes));
    return join(lines);
  }
  if (verb == "filters") {
    if (w.size() > 2 || (w.size() == 2 && w[1] != "dump")) return "error usage";
    return filter_listing(conns, w.size() == 2);
  }
  if (verb == "ports") {
    std::vector<std::string> lines;
    // Entries come sorted by protocol, then port, with the numbers as do_port_receive stored them.
    for (const auto& [k, mode] : sim().ports)
      lines.push_back(std::to_string(k.first) + "/" + std::to_string(k.second) + "=" + std::to_string(mode));
    return join(lines);
  }
  if (verb == "help") return kHelp;
  if (verb == "routing" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    sim().routing = w[1] == "on";
    return "ok";
  }
  if (verb == "quit") {
    *quit = true;
    return "ok";
  }
  return "error unknown command " + verb;
}

}  // namespace kmodsim
