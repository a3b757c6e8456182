// Driver records as the engine reads them: each input is one record of the
// raw-packet file, read into a packet whose buffer is exactly the record's
// length (so that a read past the record is a read past the allocation),
// then decoded, checked as UDP and, when accepted, rewritten and written
// back.  Leading bytes choose the settings and the send fields.
//
// Input: byte 0 switches (bit 0 checksum check, 1 allow broadcasts, 2 log
// broadcasts, 3 log multicasts, 4 classful broadcasts, 5 troubleshoot,
// 6 write unchanged), bytes 1-12 send source address and port, destination
// address and port, bytes 13-14 TOS control, then the record.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dgram/cksum.h"
#include "dgram/driver.h"
#include "dgram/packet.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "dgram/udp.h"
#include "runtime/log/morvalog.h"
#include "tests/fuzz/record_driver.h"

namespace {

constexpr size_t kControl = 15;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    // The broadcast message names a program.
    static dgram_program program = dgram_program_none;
    program.prefix = "fuzz";
    fuzz_driver::install(&program);
    return true;
  }();
  (void)ready;
  if (size < kControl) return 0;
  const uint8_t sw = data[0];
  proxy_options& o = dgram_options;
  o.enable_checksum = sw & 1;
  o.allow_broadcasts = (sw >> 1) & 1;
  o.log_broadcasts = (sw >> 2) & 1;
  o.log_multicasts = (sw >> 3) & 1;
  o.class_broadcasts_are_broadcasts = (sw >> 4) & 1;
  o.troubleshoot = (sw >> 5) & 1;
  fuzz_driver::feed(data + kControl, size - kControl);
  const size_t record_size = size - kControl;

  dgram_packet* p = dgram_packet_alloc(static_cast<int>(record_size));
  if (!p) return 0;
  p->data = p->buffer;  // no headroom: the buffer is the record
  const int n = read_packet_from_driver(p, 10);
  if (n > 0) {
    if (n != static_cast<int>(record_size) || p->length != n) __builtin_trap();
    if (packet_decode(p) == 0 && udp_validate(p) == 1) {
      dgram_meta* m = dgram_meta_of(p);
      if (m->payload_offset + m->payload_length > p->length) __builtin_trap();
      memcpy(&m->send_src_addr, data + 1, 4);
      memcpy(&m->send_src_port, data + 5, 2);
      memcpy(&m->send_dst_addr, data + 7, 4);
      memcpy(&m->send_dst_port, data + 11, 2);
      memcpy(&m->tos_control, data + 13, 2);
      if (sw & 0x40) m->packet_flags |= PACKET_UNCHANGED;
      if (m->payload_length >= 6) {
        uint8_t* field = p->data + m->payload_offset;
        const uint32_t old32 = cksum_load32(field);
        cksum_store32(field, ~old32);
        cksum_adjust32(p, old32, ~old32);
      }
      const int length = p->length;
      fuzz_driver::written = 0;
      dgram_packet* q = p;
      const int w = packet_write(&q);
      if (q != p || p->length != length) __builtin_trap();
      if (w >= 0 && (w != length + 44 || fuzz_driver::written != static_cast<size_t>(w))) __builtin_trap();
    }
  }
  dgram_packet_free(p);
  return 0;
}
