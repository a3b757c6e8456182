// kmodsim's shared helpers: its state, the event record, text forms.
#include "standin/kmod/kmodsim.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "policy/kmod_wire.h"
#include "policy/zprobe.h"
#include "runtime/net/sockutil.h"

namespace kmodsim {

// Holds the one state object that the simulator's parts share, and the text helpers they use.
// sim() builds the state at its first call and returns the same object from then on. The parse
// helpers return false on bad text and write their output only on success, so a caller may pass a
// field directly. Addresses are in network order on both sides.
state& sim() {
  static state s;
  return s;
}

void record(const std::string& event) {
  if (!sim().recording) return;
  // A lab left running keeps the latest events only.
  constexpr size_t kEventsKept = 100000;
  auto& events = sim().events;
  // Drops the older half at once, so the costly shift of the vector happens once in 50000 events
  // and not at each one.
  if (events.size() >= kEventsKept) events.erase(events.begin(), events.begin() + kEventsKept / 2);
  events.push_back(event);
}

std::string hex(const void* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(2 * len, '0');
  for (size_t i = 0; i < len; i++) {
    // High half first: 0xa5 becomes "a5".
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

std::string dotted(uint32_t address) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{address};
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "?";
}

bool parse_address(const std::string& text, uint32_t* address) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *address = a.s_addr;
  return true;
}

bool parse_tunnel(const std::string& text, tunnel_words* out) {
  // kind_index,id,a.b.c.d,flags
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    parts.push_back(text.substr(start, comma - start));
  parts.push_back(text.substr(start));
  if (parts.size() != 4) return false;
  tunnel_words t{};
  uint32_t* words[3] = {&t.handle.kind_index, &t.handle.id, &t.flags};
  const std::string* numbers[3] = {&parts[0], &parts[1], &parts[3]};
  for (int i = 0; i < 3; i++) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(numbers[i]->c_str(), &end, 0);
    // unsigned long may have 64 bits, so the range is checked before the cast.
    if (numbers[i]->empty() || *end || errno || v > 0xffffffffUL) return false;
    *words[i] = static_cast<uint32_t>(v);
  }
  if (!parse_address(parts[2], &t.handle.address)) return false;
  *out = t;
  return true;
}

}  // namespace kmodsim
