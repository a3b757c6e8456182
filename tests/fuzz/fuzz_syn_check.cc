// TCP SYNs as the all-ports program reads them: each input is one record of
// the raw-packet file, read into a packet whose buffer is exactly the
// record's length (so that a read past the record is a read past the
// allocation), then decoded and checked as a SYN; an accepted one is
// written back for translation and answered as a refused one would be.
//
// Input: byte 0 switches (bit 0 checksum check, bit 1 skip unknown options,
// bits 2-3 the deny action), then the record.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dgram/driver.h"
#include "dgram/packet.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "dgram/tcp.h"
#include "dgram/udp.h"
#include "runtime/log/morvalog.h"
#include "tests/fuzz/record_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    static dgram_program program = dgram_program_none;
    program.prefix = "fuzz";
    program.protocol = "tcp";
    program.ip_protocol = 6;
    program.packet = &dgram_tcp_syn_packet;
    fuzz_driver::install(&program);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t sw = data[0];
  dgram_options.enable_checksum = sw & 1;
  tcp_skip_unknown_options = (sw >> 1) & 1;
  dgram_options.deny_action = (sw >> 2) & 3;
  fuzz_driver::feed(data + 1, size - 1);
  const size_t record_size = size - 1;

  dgram_packet* p = dgram_packet_alloc(static_cast<int>(record_size));
  if (!p) return 0;
  p->data = p->buffer;
  const int n = read_packet_from_driver(p, 10);
  if (n > 0 && packet_decode(p) == 0 && tcp_syn_validate(p) == 1) {
    const dgram_meta* m = dgram_meta_of(p);
    if (m->payload_length < 0 || m->payload_offset + m->payload_length > p->length) __builtin_trap();
    fuzz_driver::written = 0;
    tcp_deny_send(p);
    if (dgram_options.deny_action == DGRAM_DENY_RESET_CONNECTION && fuzz_driver::written != 0 &&
        fuzz_driver::written != 44 + TCP_RESET_SIZE)
      __builtin_trap();
    const int length = p->length;
    dgram_packet* q = p;
    const int w = packet_write(&q);
    if (q != p || p->length != length) __builtin_trap();
    if (w >= 0 && w != length + 44) __builtin_trap();
  }
  dgram_packet_free(p);
  return 0;
}
