// kmodsim's own packet arithmetic and its checks of the records proxies
// write.  Written apart from the system's checksum and packet code on
// purpose: a fault there must not hide the same fault here.
#include <arpa/inet.h>

#include <cstring>

#include "standin/kmod/kmodsim.h"

namespace kmodsim {

namespace {

// How long a datagram handed to a proxy stays known to the checks: a proxy
// holds a new conversation's datagrams while its rule check runs (long when
// sarnex is down) and sends them as long as the conversation lives, which
// its idle limit bounds.
constexpr uint64_t kRememberMs = 120000;

uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool firewall_address(uint32_t address) {
  for (const wire& w : sim().wires)
    if (w.address == address) return true;
  return false;
}

std::string hex_of(const uint8_t* p, size_t n) { return hex(p, n); }

// The latest datagram this connection was handed with that carried byte.
const remembered* source_of(int raw_id, uint8_t carried) {
  const uint64_t now = now_ms();
  const remembered* best = nullptr;
  for (const remembered& r : sim().recent) {
    if (r.raw_id != raw_id || r.carried != carried || now - r.when_ms > kRememberMs) continue;
    if (!best || r.when_ms >= best->when_ms) best = &r;
  }
  return best;
}

void transport_faults(const uint8_t* ip, size_t len, const remembered* source,
                      std::vector<std::string>& out) {
  const uint8_t* t = ip + 20;
  const size_t tlen = len - 20;
  switch (ip[9]) {
    case IPPROTO_UDP: {
      if (tlen < 8 || word_at(t + 4) != tlen) {
        out.push_back("udp-length field=" + std::to_string(tlen >= 8 ? word_at(t + 4) : 0) +
                      " datagram=" + std::to_string(tlen));
        return;
      }
      if (word_at(t + 6) == 0) {
        // No checksum is allowed only for what arrived without one.
        if (!source || !source->udp_unchecked) out.push_back("udp-checksum zero");
        return;
      }
      if (sum_fold(sum_words(t, tlen, pseudo_sum(ip, IPPROTO_UDP, tlen))) != 0)
        out.push_back("udp-checksum field=" + hex_of(t + 6, 2));
      return;
    }
    case IPPROTO_TCP: {
      const size_t header = tlen >= 20 ? static_cast<size_t>(t[12] >> 4) * 4 : 0;
      if (header < 20 || header > tlen) {
        out.push_back("tcp-length header=" + std::to_string(header) + " segment=" + std::to_string(tlen));
        return;
      }
      if (sum_fold(sum_words(t, tlen, pseudo_sum(ip, IPPROTO_TCP, tlen))) != 0)
        out.push_back("tcp-checksum field=" + hex_of(t + 16, 2));
      return;
    }
    case IPPROTO_ICMP:
      if (tlen < 8) {
        out.push_back("icmp-length message=" + std::to_string(tlen));
        return;
      }
      if (sum_fold(sum_words(t, tlen)) != 0) out.push_back("icmp-checksum field=" + hex_of(t + 2, 2));
      return;
    default:
      return;
  }
}

}  // namespace

uint32_t sum_words(const void* data, size_t len, uint32_t sum) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t s = sum;
  for (; len >= 2; p += 2, len -= 2) {
    uint16_t w;
    memcpy(&w, p, 2);
    s += w;
  }
  if (len) {
    uint16_t w = 0;
    memcpy(&w, p, 1);
    s += w;
  }
  while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
  return static_cast<uint32_t>(s);
}

uint16_t sum_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

uint32_t pseudo_sum(const uint8_t* ip, uint8_t protocol, size_t transport_len) {
  uint32_t s = sum_words(ip + 12, 8);
  s += htons(protocol);
  s += htons(static_cast<uint16_t>(transport_len));
  return s;
}

void fix_checksums(uint8_t* ip, size_t len) {
  ip[10] = ip[11] = 0;
  const uint16_t ipsum = sum_fold(sum_words(ip, 20));
  memcpy(ip + 10, &ipsum, 2);
  const uint16_t fragment = word_at(ip + 6);
  if (fragment & 0x3fff) return;  // a fragment's transport checksum covers more than it holds
  uint8_t* t = ip + 20;
  const size_t tlen = len - 20;
  size_t at;
  uint32_t start;
  switch (ip[9]) {
    case IPPROTO_UDP:
      if (tlen < 8 || (t[6] == 0 && t[7] == 0)) return;
      at = 6;
      start = pseudo_sum(ip, IPPROTO_UDP, tlen);
      break;
    case IPPROTO_TCP:
      if (tlen < 20) return;
      at = 16;
      start = pseudo_sum(ip, IPPROTO_TCP, tlen);
      break;
    case IPPROTO_ICMP:
      if (tlen < 8) return;
      at = 2;
      start = 0;
      break;
    default:
      return;
  }
  t[at] = t[at + 1] = 0;
  uint16_t c = sum_fold(sum_words(t, tlen, start));
  if (c == 0 && ip[9] == IPPROTO_UDP) c = 0xffff;  // 0 would mean "no checksum"
  memcpy(t + at, &c, 2);
}

std::vector<std::string> record_faults(const uint8_t* rec, size_t len, int raw_id,
                                       const remembered** source) {
  std::vector<std::string> out;
  if (source) *source = nullptr;
  if (len < sizeof(record_head)) return {"short size=" + std::to_string(len)};
  if (len < RECORD_MIN) return {"size size=" + std::to_string(len)};
  record_head head;
  memcpy(&head, rec, sizeof head);
  if (head.type[0] || head.type[1]) out.push_back("reserved bytes6=" + hex_of(head.type, 2));
  if (head.zero[0] || head.zero[1] || head.zero[2]) out.push_back("reserved bytes41=" + hex_of(head.zero, 3));
  if (!firewall_address(head.arrival)) out.push_back("arrival address=" + dotted(head.arrival));

  const uint8_t* ip = rec + sizeof head;
  const size_t dlen = len - sizeof head;
  if ((ip[0] >> 4) != 4 || (ip[0] & 15) != 5) {
    out.push_back("ihl byte0=" + hex_of(ip, 1));
    return out;
  }
  if (word_at(ip + 2) != dlen) {
    out.push_back("length total=" + std::to_string(word_at(ip + 2)) + " datagram=" + std::to_string(dlen));
    return out;
  }
  if (sum_fold(sum_words(ip, 20)) != 0) out.push_back("ip-checksum field=" + hex_of(ip + 10, 2));

  const remembered* from = source_of(raw_id, head.carried);
  if (!from) out.push_back("carried byte=" + hex_of(&head.carried, 1));
  if (source) *source = from;
  if ((word_at(ip + 6) & 0x3fff) == 0) transport_faults(ip, dlen, from, out);
  return out;
}

}  // namespace kmodsim
