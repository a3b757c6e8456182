// Random packets through the event formatter, the annotation, the packet
// text and the no-report test.  The record's bytes past the captured length
// are poisoned, so any read beyond them stops the run; the other readers get
// a copy of exactly the captured bytes.
//
// Input: one byte of switches, one byte of captured length (0 to 255, cut
// to the packet), then the packet.  With switch 0x80 a descriptor of up to
// 32 characters (ended by a NUL) comes before the packet.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/packet/event.h"
#include "runtime/packet/packet_check.h"
#include "runtime/packet/packet_text.h"
#include "tests/fuzz/event_setup.h"

namespace {

// Every item, several times over, in formats of 16 conversions.
const char* const kDescriptors[] = {
    "P%s0 b c D S d s f F1 F2 F3 F4 h I i o",
    "p R r T t [0,1] [9,2,0x%x] {0,4} {2,2,%u} {8,1} [16,4] =P =b %x0 %d5 a",
    "I I I b b b P P P t t t F3 F3 F2 F4",
};
const char* const kFormat = "%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  event_fuzz::setup(
      "stats.log_names=1\nquorlind.log_packet_data=1\nquorlind.check_all_udp_for_bo=1\n"
      "quorlind.no_report_port=53/udp 113/tcp\n",
      "udp port 31337; Back Orifice\nicmp[icmptype] == icmp-unreach; unreachable\nip; any\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t switches = data[0];
  size_t caplen = data[1];
  data += 2;
  size -= 2;
  std::string own_descriptor;
  if (switches & 0x80) {
    const size_t n = strnlen(reinterpret_cast<const char*>(data), size < 33 ? size : 33);
    own_descriptor.assign(reinterpret_cast<const char*>(data), n > 32 ? 32 : n);
    const size_t used = n < size ? n + 1 : n;
    data += used;
    size -= used;
  }
  if (size > EVENT_PACKET_MAX) size = EVENT_PACKET_MAX;
  if (caplen > size) caplen = size;

  auto rec = std::make_unique<event_record>();
  memcpy(rec->packet, data, size);
  rec->cap_len = static_cast<uint32_t>(caplen);
  rec->wire_len = static_cast<uint32_t>(size + (switches & 0x0f));
  rec->code = switches;
  rec->ifaddr = (switches & 0x10) ? 0x010200c0 : 0;
  rec->tunnel[1] = (switches & 0x20) ? 0x80000007 : 0;
  ASAN_POISON_MEMORY_REGION(rec->packet + caplen, EVENT_PACKET_MAX - caplen);

  event_texts texts{{"text", nullptr, "two"}};
  char out[1024];
  for (const char* d : kDescriptors) event_format(out, sizeof out, rec.get(), &texts, kFormat, d);
  if (!own_descriptor.empty())
    event_format(out, sizeof out, rec.get(), &texts, kFormat, own_descriptor.c_str());
  event_format(out, 7, rec.get(), nullptr, kFormat, kDescriptors[0]);
  char note[1024];
  packet_annotation(note, sizeof note, rec.get());
  packet_annotation(note, 24, rec.get());
  ASAN_UNPOISON_MEMORY_REGION(rec->packet + caplen, EVENT_PACKET_MAX - caplen);

  const std::vector<uint8_t> exact(data, data + caplen);
  packet_summary(out, sizeof out, exact.data(), exact.size());
  no_report_port(exact.data(), exact.size());
  return 0;
}
