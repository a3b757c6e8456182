// Records a proxy writes to the kernel-module stand-in: checked, then
// routed, given back or translated for a FastPath session; and the same
// bytes as a datagram arriving from outside: the arrival checks, a FastPath
// session's translation, the drop of what no proxy takes.  The wires have
// no devices here, so whatever would go out is only counted.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "standin/kmod/kmodsim.h"

namespace {

using namespace kmodsim;

uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

bool set_up() {
  sim().recording = false;
  for (const char* address : {"192.0.2.1", "198.51.100.1"}) {
    wire w;
    w.outer_name = "o";
    w.inner_name = "i";
    w.address = ip(address);
    w.mask = htonl(0xffffff00u);
    sim().wires.push_back(w);
  }
  // A rule for any record from 192.0.2.2 to 203.0.113.80:80.
  fastpath_entry e{};
  e.rule.client = ip("192.0.2.2");
  e.rule.requested = ip("203.0.113.80");
  e.rule.requested_port = htons(80);
  e.rule.local = ip("198.51.100.1");
  e.rule.server = ip("198.51.100.2");
  e.rule.server_port = htons(8005);
  sim().rules.push_back(e);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  (void)ready;
  if (size > 65536 + sizeof(record_head)) return 0;
  connection conn;
  conn.kind = conn_kind::rawpacket;
  conn.id = 1;
  // The datagram the record stands for was handed to the proxy just now,
  // the same (flag bit 14: a give-back) or before a rewrite.
  sim().recent.clear();
  if (size > sizeof(record_head)) {
    remembered r;
    r.when_ms = now_ms();
    r.raw_id = conn.id;
    r.carried = data[40 % size];
    r.bytes.assign(data + sizeof(record_head), data + size);
    if (!(size > 5 && (data[5] & 0x40))) r.bytes[0] ^= 1;
    sim().recent.push_back(r);
  }
  const remembered* source = nullptr;
  const auto faults = record_faults(data, size, conn.id, &source);
  if (size < RECORD_MIN && faults.empty()) __builtin_trap();
  wire_from_proxy(conn, data, size);
  std::vector<uint8_t> arriving(data, data + size);
  std::vector<connection> no_proxies;
  sim().routing = size > 0 && (data[0] & 1);
  wire_from_outer(size % 2, arriving.data(), arriving.size(), no_proxies);
  if (sim().sessions.size() > 64) sim().sessions.clear();
  return 0;
}
