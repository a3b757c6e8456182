// Stand-in for the firewall's statistics daemon.
//
// Listens for UDP datagrams "%d %s" (sequence number, command) on
// 127.0.0.1 at the port of "port.velmar-statsd" (default 480; --port
// overrides, 0 picks a free port) and answers "%d Y[ text]" or "%d N".
// It maps every shared statistics area announced with "M", reads the
// records there with a decoder of its own (by the byte offsets of the
// area and record layouts, independent of the proxies' headers), sets the
// collected flag of ended blocks, and keeps the out-of-band login, ticket,
// credential-cache and NAT state that the other commands ask about.  An "O"
// naming a process none of whose areas it maps (it started after they were
// announced) is answered "N unknown area".
//
// It answers only its own side, as the real daemon's peers are: root, its
// own user, the proxies' user and the web server's group (the owner and the
// group of sarnsock in the configuration directory), found as the owner of
// the sender's socket in the kernel's socket table.  Any other sender gets
// no answer and a line on standard error, at most once a minute per
// sender, with the count of the refusals in between after the next one.
//
// One copy serves the firewall's port: a second one finds the first's
// lock ("statsd.lock" in the log directory), says "303 statsd is already
// running" on standard error and in the shared log, and ends with status
// 1; a port held by another program ends the start with that cause.
//
// Control datagrams, for tests, begin with "!" and are answered "!ok ..."
// or "!err ..." only when it was started with --test-controls DIR (else
// they get no answer); "!dump" then writes a bare file name inside DIR:
//   !ping                      is the stand-in there
//   !mode normal|silent|no|stale|late <ms>
//                              answer normally; not at all; always "N";
//                              first with the previous sequence number,
//                              then normally; after a delay
//   !script <letter> Y|N [text] | !script <letter> off
//                              a fixed answer for one command letter
//   !collect                   collect ended blocks now (answer: how many)
//   !collect-ms <ms>           collect every so often (0: only on !collect)
//   !areas                     one line per mapped area: its header
//   !dump <name>               writes every mapped area, decoded, to DIR/<name>
//                              (a name with "/" or ".." is refused)
//   !requests                  the commands received, one a line (last 200)
//   !reset                     forgets requests, logins, tickets, caches,
//                              scripts and modes (areas stay mapped)
//   !forget                    unmaps every area
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/conf/single_copy.h"
#include "runtime/log/log.h"
#include "runtime/log/morvalog.h"
#include "runtime/log/refusal.h"
#include "runtime/net/localpeer.h"
#include "runtime/net/sockutil.h"
#include "runtime/start/start.h"

namespace {

using steady = std::chrono::steady_clock;

// ---- the shared area layout, by byte offsets ----------------------------

constexpr size_t kHeaderSize = 1024;
constexpr size_t kBlockSize = 1024;
constexpr size_t kRecordSize = 792;
constexpr uint32_t kMapWords = (1024 - 48) / 4;

namespace hdr {
constexpr size_t magic = 0, version = 4, pid = 8, first_id = 12, next_id = 16, id_count = 20, blocks = 24,
                 block_size = 28, header_size = 32, record_size = 40, slot_map = 48;
}
namespace rec {
constexpr size_t start = 0, client = 16, dest = 32, req_dest = 48, nat_src = 64, src_if = 80, dst_if = 100,
                 sent1 = 120, rcvd1 = 128, rcvd2 = 136, sent2 = 144, rule = 176, flags = 180, id = 184,
                 rid = 188, src_tun = 192, dst_tun = 208, conn = 224, src_name = 228, dst_name = 484,
                 collected = 744, end = 752, offsets = 760;
// The string offsets at 760, in slot order.
const char* const string_names[8] = {"user", "proto", "state", "message", "auth", "result", "op", "arg"};
}  // namespace rec

uint32_t get32(const uint8_t* p, size_t off) {
  return static_cast<uint32_t>(p[off]) | static_cast<uint32_t>(p[off + 1]) << 8 |
         static_cast<uint32_t>(p[off + 2]) << 16 | static_cast<uint32_t>(p[off + 3]) << 24;
}
void put32(uint8_t* p, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get64(const uint8_t* p, size_t off) {
  return static_cast<uint64_t>(get32(p, off)) | static_cast<uint64_t>(get32(p, off + 4)) << 32;
}

struct area {
  std::string path;
  int pid;  // as announced
  uint8_t* base;
  size_t length;
  uint32_t blocks;
};

uint32_t slot_state(const area& a, uint32_t block) {
  const uint32_t word = __atomic_load_n(
      reinterpret_cast<uint32_t*>(a.base + hdr::slot_map + 4 * (block / 16)), __ATOMIC_ACQUIRE);
  return (word >> (2 * (block % 16))) & 3;
}

const uint8_t* block_at(const area& a, uint32_t block) { return a.base + kHeaderSize + block * kBlockSize; }

// Text of a field value as one token: bytes that are not printable, blanks,
// "%" and "=" become %XX.
std::string token(const char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= ' ' || c > '~' || c == '%' || c == '=') {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A NUL-terminated field of at most max bytes.
std::string fixed_string(const uint8_t* b, size_t off, size_t max) {
  const char* s = reinterpret_cast<const char*>(b + off);
  return token(s, strnlen(s, max));
}

std::string sockaddr_text(const uint8_t* b, size_t off) {
  const unsigned family = b[off] | b[off + 1] << 8;
  const unsigned port = b[off + 2] << 8 | b[off + 3];
  char text[64];
  snprintf(text, sizeof text, "%u:%u.%u.%u.%u:%u", family, b[off + 4], b[off + 5], b[off + 6], b[off + 7],
           port);
  return text;
}

// A published string: "-" when absent, "!bad" when its offset or its end
// lies outside the block's string area.
std::string published_string(const uint8_t* b, uint32_t slot) {
  const uint32_t off = get32(b, rec::offsets + 4 * slot);
  if (off == 0) return "-";
  if (off < kRecordSize || off >= kBlockSize) return "!bad";
  const char* s = reinterpret_cast<const char*>(b + off);
  const size_t n = strnlen(s, kBlockSize - off);
  if (n == kBlockSize - off) return "!bad";
  return token(s, n);
}

std::string decode_record(const uint8_t* b) {
  std::string out;
  char num[128];
  auto field = [&](const char* name, const std::string& value) {
    out += ' ';
    out += name;
    out += '=';
    out += value;
  };
  snprintf(num, sizeof num, "%u.%06u", get32(b, rec::start), get32(b, rec::start + 4));
  field("start", num);
  field("client", sockaddr_text(b, rec::client));
  field("dest", sockaddr_text(b, rec::dest));
  field("reqdest", sockaddr_text(b, rec::req_dest));
  field("natsrc", sockaddr_text(b, rec::nat_src));
  field("srcif", fixed_string(b, rec::src_if, 20));
  field("dstif", fixed_string(b, rec::dst_if, 20));
  field("sent1", std::to_string(get64(b, rec::sent1)));
  field("rcvd1", std::to_string(get64(b, rec::rcvd1)));
  field("rcvd2", std::to_string(get64(b, rec::rcvd2)));
  field("sent2", std::to_string(get64(b, rec::sent2)));
  field("rule", std::to_string(static_cast<int32_t>(get32(b, rec::rule))));
  field("flags", std::to_string(b[rec::flags]));
  field("id", std::to_string(get32(b, rec::id)));
  field("rid", std::to_string(get32(b, rec::rid)));
  snprintf(num, sizeof num, "%u,%u,%u,%u", get32(b, rec::src_tun), get32(b, rec::src_tun + 4),
           get32(b, rec::src_tun + 8), get32(b, rec::src_tun + 12));
  field("srctun", num);
  snprintf(num, sizeof num, "%u,%u,%u,%u", get32(b, rec::dst_tun), get32(b, rec::dst_tun + 4),
           get32(b, rec::dst_tun + 8), get32(b, rec::dst_tun + 12));
  field("dsttun", num);
  field("conn", std::to_string(get32(b, rec::conn)));
  field("srcname", fixed_string(b, rec::src_name, 256));
  field("dstname", fixed_string(b, rec::dst_name, 256));
  field("collected", std::to_string(b[rec::collected]));
  snprintf(num, sizeof num, "%u.%06u", get32(b, rec::end), get32(b, rec::end + 4));
  field("end", num);
  for (uint32_t i = 0; i < 8; ++i) field(rec::string_names[i], published_string(b, i));
  return out;
}

std::string header_text(size_t index, const area& a) {
  const uint8_t* h = a.base;
  uint32_t counts[4] = {};
  for (uint32_t k = 0; k < a.blocks; ++k) ++counts[slot_state(a, k)];
  char text[512];
  snprintf(text, sizeof text,
           "area %zu announced=%d magic=%.4s version=%u pid=%u first=%u next=%u ids=%u blocks=%u "
           "blocksize=%u headersize=%u "
           "recordsize=%u free=%u allocated=%u active=%u ended=%u",
           index, a.pid, reinterpret_cast<const char*>(h + hdr::magic), get32(h, hdr::version),
           __atomic_load_n(reinterpret_cast<const uint32_t*>(h + hdr::pid), __ATOMIC_ACQUIRE),
           get32(h, hdr::first_id), get32(h, hdr::next_id), get32(h, hdr::id_count), get32(h, hdr::blocks),
           get32(h, hdr::block_size), get32(h, hdr::header_size), get32(h, hdr::record_size), counts[0],
           counts[1], counts[2], counts[3]);
  return text;
}

// ---- state -----------------------------------------------------------------

struct login {
  std::string groups;
  long enabled_at;
};

struct nat_mapping {
  std::string real, ifaddr, tunnel;
};

struct pending_answer {
  steady::time_point due;
  sockaddr_in to;
  std::string text;
};

struct daemon_state {
  int sock = -1;
  int controls_dir = -1;  // --test-controls: the directory "!dump" writes into
  std::vector<area> areas;
  uint32_t next_first_id = 1;
  int collect_ms = 200;
  steady::time_point next_collect = steady::now();
  uint64_t collected_total = 0;

  enum class mode { normal, silent, no, stale, late } answer_mode = mode::normal;
  int late_ms = 0;
  std::map<char, std::string> script;  // letter -> "Y text" / "N"
  std::deque<pending_answer> pending;
  std::deque<std::string> requests;

  // user and address -> protocol -> login
  std::map<std::pair<std::string, std::string>, std::map<std::string, login>> logins;
  std::map<std::string, std::pair<std::string, long>> tickets;  // text -> protocol, registered at
  std::set<std::string> credentials;                            // conversation key + digest
  std::map<std::string, std::string> nat_by_source;             // source address -> NAT address
  std::map<std::string, nat_mapping> nat_reverse;               // NAT address -> real host
  uint32_t nat_first = 0, nat_count = 0, nat_used = 0;
  long ticket_seconds = 3600;
};

daemon_state st;
volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

long now_seconds() { return static_cast<long>(time(nullptr)); }

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && strchr(" \t\r\n", s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !strchr(" \t\r\n", s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// ---- shared areas ------------------------------------------------------------

bool map_area(const std::string& path, int pid) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat sb;
  uint8_t head[kHeaderSize];
  bool ok = fstat(fd, &sb) == 0 && pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
  const uint32_t blocks = ok ? get32(head, hdr::blocks) : 0;
  ok = ok && memcmp(head + hdr::magic, "STAT", 4) == 0 && get32(head, hdr::version) == 1 &&
       get32(head, hdr::block_size) == kBlockSize && get32(head, hdr::header_size) == kHeaderSize &&
       get32(head, hdr::record_size) == kRecordSize && blocks % 16 == 0 && blocks / 16 <= kMapWords &&
       static_cast<uint64_t>(sb.st_size) == kHeaderSize + static_cast<uint64_t>(blocks) * kBlockSize;
  void* base = MAP_FAILED;
  if (ok) base = mmap(nullptr, static_cast<size_t>(sb.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (base == MAP_FAILED) return false;
  area a{path, pid, static_cast<uint8_t*>(base), static_cast<size_t>(sb.st_size), blocks};
  // The first id is set before the answer, so the process finds it as soon
  // as it maps the file.
  const uint32_t ids = get32(a.base, hdr::id_count);
  put32(a.base, hdr::first_id, st.next_first_id);
  st.next_first_id += ids ? ids : 1;
  if (st.next_first_id == 0) st.next_first_id = 1;
  st.areas.push_back(a);
  return true;
}

// Sets the collected flag of every ended block not collected yet.
uint64_t collect() {
  uint64_t n = 0;
  for (area& a : st.areas) {
    for (uint32_t k = 0; k < a.blocks; ++k) {
      if (slot_state(a, k) != 3) continue;
      uint8_t* flag = a.base + kHeaderSize + k * kBlockSize + rec::collected;
      if (__atomic_load_n(flag, __ATOMIC_ACQUIRE)) continue;
      (void)decode_record(block_at(a, k));  // "taken": read whole before it is handed back
      __atomic_store_n(flag, 1, __ATOMIC_RELEASE);
      ++n;
    }
  }
  st.collected_total += n;
  return n;
}

// The record named by "pid_index_id", or null.
const uint8_t* find_record(const std::string& ref) {
  unsigned long pid = 0, index = 0, id = 0;
  char tail;
  if (sscanf(ref.c_str(), "%lu_%lu_%lu%c", &pid, &index, &id, &tail) != 3) return nullptr;
  // Newest first: a process id may have been used before.
  for (auto it = st.areas.rbegin(); it != st.areas.rend(); ++it) {
    const area& a = *it;
    if (static_cast<unsigned long>(a.pid) != pid || index >= a.blocks) continue;
    const uint8_t* b = block_at(a, static_cast<uint32_t>(index));
    if (get32(b, rec::id) == id) return b;
  }
  return nullptr;
}

// Whether an area announced by the process that "pid_index_id" names is
// mapped.
bool maps_areas_of(const std::string& ref) {
  const long pid = atol(ref.c_str());
  for (const area& a : st.areas)
    if (a.pid == pid) return true;
  return false;
}

std::string client_address(const uint8_t* b) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, b + rec::client + 4, text, sizeof text);
  return text;
}

// ---- commands ----------------------------------------------------------------

// The answer to one command: "Y", "Y text", "N"; empty for none.
std::string answer(const std::string& command) {
  const std::vector<std::string> w = words(command);
  if (w.empty()) return "N";
  const std::string& verb = w[0];
  auto yes = [](const std::string& text) { return text.empty() ? std::string("Y") : "Y " + text; };

  if (verb == "M" && w.size() == 3) return map_area(w[1], atoi(w[2].c_str())) ? "Y" : "N";

  if ((verb == "N" && (w.size() == 4 || w.size() == 5)) || (verb == "R" && w.size() == 4)) {
    auto& protocols = st.logins[{w[1], w[2]}];
    if (verb == "N")
      protocols[w[3]] = login{w.size() == 5 ? w[4] : "", now_seconds()};
    else
      protocols.erase(w[3]);
    return "Y";
  }
  if (verb == "L" && w.size() == 4) {
    std::string text;
    const auto it = st.logins.find({w[1], w[2]});
    if (it != st.logins.end()) {
      for (const auto& [protocol, l] : it->second) {
        if (!text.empty()) text += '\n';
        // sessions, idle time-out and time-out left, in seconds
        text += w[1] + " " + protocol + " 1 " + std::to_string(st.ticket_seconds) + " " +
                std::to_string(l.enabled_at + st.ticket_seconds - now_seconds());
      }
    }
    return yes(text);
  }
  if (verb == "O" && w.size() == 2) {
    const uint8_t* b = find_record(w[1]);
    if (!b) return maps_areas_of(w[1]) ? "N" : "N unknown area";
    const std::string addr = client_address(b);
    for (const auto& [key, protocols] : st.logins) {
      if (key.second != addr) continue;
      const auto it = protocols.find("nuvra");
      if (it == protocols.end()) continue;
      return yes(it->second.groups.empty() ? key.first : key.first + " " + it->second.groups);
    }
    return "N";
  }
  if ((verb == "V" || verb == "A") && w.size() == 3) {
    const uint8_t* b = find_record(w[1]);
    const std::string key = (b ? client_address(b) : w[1]) + " " + w[2];
    if (verb == "A") {
      st.credentials.insert(key);
      return "Y";
    }
    return st.credentials.count(key) ? "Y" : "N";
  }
  if (verb == "F" && w.size() == 7) {
    auto it = st.nat_by_source.find(w[1]);
    if (it != st.nat_by_source.end()) return yes(it->second);
    if (st.nat_used >= st.nat_count) return "N";
    in_addr a{htonl(st.nat_first + st.nat_used++)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    st.nat_by_source[w[1]] = text;
    st.nat_reverse[text] = nat_mapping{w[1], w[2], w[3]};
    return yes(text);
  }
  if (verb == "B" && w.size() == 2) {
    const auto it = st.nat_reverse.find(w[1]);
    if (it == st.nat_reverse.end()) return "N";
    return yes(it->second.real + " " + it->second.ifaddr + " " + it->second.tunnel);
  }
  if (verb == "D" && w.size() == 3) {
    st.tickets[w[2]] = {w[1], now_seconds()};
    return "Y";
  }
  if (verb == "E" && (w.size() == 2 || (w.size() == 3 && w[2] == "1"))) {
    const auto it = st.tickets.find(w[1]);
    if (it == st.tickets.end()) return "N";
    const long left = it->second.second + st.ticket_seconds - now_seconds();
    if (left <= 0) {
      st.tickets.erase(it);
      return "N";
    }
    // Its data as for an enabled protocol: sessions, idle time-out and the
    // time left, all positive while the ticket lives.
    return w.size() == 3 ? yes("1 " + std::to_string(st.ticket_seconds) + " " + std::to_string(left)) : "Y";
  }
  if (verb == "S" && w.size() == 2) {
    st.tickets.erase(w[1]);
    return "Y";
  }
  return "N";
}

void send_to(const sockaddr_in& to, const std::string& text) {
  sendto(st.sock, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void queue_answer(const sockaddr_in& to, const std::string& text) {
  if (st.answer_mode == daemon_state::mode::late) {
    st.pending.push_back({steady::now() + std::chrono::milliseconds(st.late_ms), to, text});
    return;
  }
  send_to(to, text);
}

void handle_request(const sockaddr_in& from, const char* data, size_t len) {
  std::string text(data, len);
  char* end = nullptr;
  const long seq = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != ' ') return;
  std::string command = end + 1;
  if (!command.empty() && command.back() == '\n') command.pop_back();
  st.requests.push_back(command);
  if (st.requests.size() > 200) st.requests.pop_front();

  if (st.answer_mode == daemon_state::mode::silent) return;
  std::string reply;
  const auto scripted = command.empty() ? st.script.end() : st.script.find(command[0]);
  if (scripted != st.script.end()) {
    // Still acted on, so a scripted "M" leaves the area mapped.
    (void)answer(command);
    reply = scripted->second;
  } else {
    reply = answer(command);
  }
  if (st.answer_mode == daemon_state::mode::no) reply = "N";
  if (st.answer_mode == daemon_state::mode::stale) queue_answer(from, std::to_string(seq - 1) + " Y stale");
  queue_answer(from, std::to_string(seq) + " " + reply);
}

// A file of the controls' directory, by a bare name: a test control must
// not write anywhere else as the stand-in's user.
FILE* open_in_controls_dir(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
      name == ".")
    return nullptr;
  const int fd =
      openat(st.controls_dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (!f) close(fd);
  return f;
}

std::string dump(const std::string& name) {
  FILE* f = open_in_controls_dir(name);
  if (!f) return "!err cannot write " + name;
  for (size_t i = 0; i < st.areas.size(); ++i) {
    const area& a = st.areas[i];
    fprintf(f, "%s\n", header_text(i, a).c_str());
    for (uint32_t w = 0; w < a.blocks / 16; ++w)
      fprintf(f, "map %zu %u %08x\n", i, w, get32(a.base, hdr::slot_map + 4 * w));
    for (uint32_t k = 0; k < a.blocks; ++k) {
      const uint32_t s = slot_state(a, k);
      if (s == 0) continue;
      fprintf(f, "block %zu %u slot=%u%s\n", i, k, s, decode_record(block_at(a, k)).c_str());
    }
    // The header beyond the slot map must stay zero.
    bool clean = true;
    for (size_t off = hdr::slot_map + 4 * (a.blocks / 16); off < kHeaderSize; ++off)
      clean = clean && a.base[off] == 0;
    fprintf(f, "tail %zu %s\n", i, clean ? "zero" : "dirty");
  }
  fclose(f);
  return "!ok";
}

std::string control(const std::string& text) {
  const std::vector<std::string> w = words(text.substr(1));
  if (w.empty()) return "!err empty";
  const std::string& c = w[0];
  if (c == "ping") return "!ok";
  if (c == "mode" && w.size() >= 2) {
    using m = daemon_state::mode;
    if (w[1] == "normal")
      st.answer_mode = m::normal;
    else if (w[1] == "silent")
      st.answer_mode = m::silent;
    else if (w[1] == "no")
      st.answer_mode = m::no;
    else if (w[1] == "stale")
      st.answer_mode = m::stale;
    else if (w[1] == "late" && w.size() == 3) {
      st.answer_mode = m::late;
      st.late_ms = atoi(w[2].c_str());
    } else {
      return "!err mode";
    }
    return "!ok";
  }
  if (c == "script" && w.size() >= 3 && w[1].size() == 1) {
    if (w[2] == "off") {
      st.script.erase(w[1][0]);
      return "!ok";
    }
    if (w[2] != "Y" && w[2] != "N") return "!err script";
    std::string reply = w[2];
    for (size_t i = 3; i < w.size(); ++i) reply += " " + w[i];
    st.script[w[1][0]] = reply;
    return "!ok";
  }
  if (c == "collect") return "!ok " + std::to_string(collect());
  if (c == "collect-ms" && w.size() == 2) {
    st.collect_ms = atoi(w[1].c_str());
    return "!ok";
  }
  if (c == "areas") {
    std::string out = "!ok";
    for (size_t i = 0; i < st.areas.size(); ++i) out += "\n" + header_text(i, st.areas[i]);
    return out;
  }
  if (c == "dump" && w.size() == 2) return dump(w[1]);
  if (c == "requests") {
    std::string out = "!ok";
    for (const std::string& r : st.requests) out += "\n" + r;
    return out;
  }
  if (c == "reset") {
    st.requests.clear();
    st.logins.clear();
    st.tickets.clear();
    st.credentials.clear();
    st.nat_by_source.clear();
    st.nat_reverse.clear();
    st.nat_used = 0;
    st.script.clear();
    st.pending.clear();
    st.answer_mode = daemon_state::mode::normal;
    return "!ok";
  }
  if (c == "forget") {
    for (const area& a : st.areas) munmap(a.base, a.length);
    st.areas.clear();
    return "!ok";
  }
  return "!err unknown";
}

bool parse_pool(const char* text) {
  char lo[32], hi[32];
  if (sscanf(text, "%31[0-9.]-%31[0-9.]", lo, hi) != 2) return false;
  in_addr a, b;
  if (inet_pton(AF_INET, lo, &a) != 1 || inet_pton(AF_INET, hi, &b) != 1) return false;
  st.nat_first = ntohl(a.s_addr);
  if (ntohl(b.s_addr) < st.nat_first) return false;
  st.nat_count = ntohl(b.s_addr) - st.nat_first + 1;
  return true;
}

void usage() {
  fprintf(stderr,
          "usage: statsd [--port N] [--port-file PATH] [--collect-ms MS] [--nat-pool A-B] "
          "[--ticket-seconds S] [--test-controls DIR]\n");
  exit(2);
}

// A line on standard error for a refusal, at most once a minute per
// sender, then the count of the refusals in between.
void log_refusal(const char* sender, const std::string& line) {
  char name[REFUSAL_SENDER_MAX + 1];
  const refusal_verdict v = refusal_due(sender, name, sizeof name);
  if (!v.log) return;
  fprintf(stderr, "statsd: %s\n", line.c_str());
  if (v.suppressed != 0) {
    char count[160];
    refusal_count_line(count, sizeof count, line.c_str(), v.suppressed, name);
    fprintf(stderr, "statsd: %s\n", count);
  }
  fflush(stderr);
}

// Whether the sender is of the stand-in's own side.
bool sender_served(const sockaddr_in& from) {
  uid_t uid = 0;
  const int verdict = localpeer_datagram_ok(st.sock, from, LOCALPEER_PROXIES | LOCALPEER_WEB, &uid);
  if (verdict == 1) return true;
  char sender[48];
  localpeer_sender_text(sender, sizeof sender, verdict, uid);
  char host[INET_ADDRSTRLEN] = "??";
  inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
  char line[160];
  if (verdict == 0)
    snprintf(line, sizeof line, "512 Unauthorized statistics daemon request from user %u (%s port %u)",
             static_cast<unsigned>(uid), host, ntohs(from.sin_port));
  else
    snprintf(line, sizeof line, "512 Unauthorized statistics daemon request from %s port %u (no owner found)",
             host, ntohs(from.sin_port));
  log_refusal(sender, line);
  return false;
}

// For a start that fails: its message goes to standard error ("statsd: "
// in front) and, from here on, to the shared log too, as the other
// daemons say it.
void open_failure_log() {
  const int saved = errno;
  openlog("statsd", LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  int port = -1;
  const char* port_file = nullptr;
  parse_pool("198.51.100.100-198.51.100.199");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    if (a == "--port")
      port = atoi(argv[++i]);
    else if (a == "--port-file")
      port_file = argv[++i];
    else if (a == "--collect-ms")
      st.collect_ms = atoi(argv[++i]);
    else if (a == "--nat-pool") {
      if (!parse_pool(argv[++i])) usage();
    } else if (a == "--ticket-seconds") {
      st.ticket_seconds = atol(argv[++i]);
    } else if (a == "--test-controls") {
      st.controls_dir = open(argv[++i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (st.controls_dir < 0) {
        fprintf(stderr, "statsd: cannot open the controls' directory %s: %s\n", argv[i], strerror(errno));
        return 1;
      }
    } else {
      usage();
    }
  }
  if (port < 0) {
    uint16_t cache = 0;
    port = service_port("velmar-statsd", 480, &cache);
  }

  // The daemon of the firewall's port runs once: a second copy finds the
  // first's lock before it tries the port.  A copy on a port the kernel
  // picks (0) is a private one and takes no lock.
  if (port != 0 && !single_copy_start("statsd", LOG_PID | MORVALOG_DIRECT)) return 1;
  st.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (st.sock < 0 || bind(st.sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // No copy of ours holds the port (that one would hold the lock too):
    // another program does, or the port cannot be had at all.
    open_failure_log();
    log_startup_failure("701 FATAL: cannot bind 127.0.0.1:%d: %m", port);
    return 1;
  }
  socklen_t alen = sizeof addr;
  getsockname(st.sock, reinterpret_cast<sockaddr*>(&addr), &alen);
  if (port_file) {
    const std::string tmp = std::string(port_file) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f || fprintf(f, "%d\n", ntohs(addr.sin_port)) < 0 || fclose(f) != 0 ||
        rename(tmp.c_str(), port_file) != 0) {
      fprintf(stderr, "statsd: cannot write %s\n", port_file);
      return 1;
    }
  }
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);

  static char buf[65536];
  while (!stop_requested) {
    const auto now = steady::now();
    int wait_ms = 1000;
    if (st.collect_ms > 0) {
      if (now >= st.next_collect) {
        collect();
        st.next_collect = now + std::chrono::milliseconds(st.collect_ms);
      }
      wait_ms = std::min<int>(wait_ms, st.collect_ms);
    }
    while (!st.pending.empty() && st.pending.front().due <= now) {
      send_to(st.pending.front().to, st.pending.front().text);
      st.pending.pop_front();
    }
    if (!st.pending.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(st.pending.front().due - now).count();
      wait_ms = std::min<int>(wait_ms, static_cast<int>(left) + 1);
    }
    pollfd p{st.sock, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) continue;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t n = recvfrom(st.sock, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    buf[n] = '\0';
    if (!sender_served(from)) continue;
    if (buf[0] == '!') {
      if (st.controls_dir < 0) {
        log_refusal("test controls", "301 control datagram ignored: started without --test-controls");
        continue;
      }
      const std::string reply = control(std::string(buf, static_cast<size_t>(n)));
      send_to(from, reply);
      continue;
    }
    handle_request(from, buf, static_cast<size_t>(n));
  }
  return 0;
}
