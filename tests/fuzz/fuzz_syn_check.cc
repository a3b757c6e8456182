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
#include "runtime/morvalog.h"

namespace {

const uint8_t* record;
size_t record_size;
size_t written;
volatile uint8_t touched;

int fuzz_open() { return 7; }
int fuzz_close(int) { return 0; }
int fuzz_nonblock(int) { return 0; }
int fuzz_wait(int, int) { return 1; }
ssize_t fuzz_read(int, void* buf, size_t size) {
  const size_t n = size < record_size ? size : record_size;
  if (n) memcpy(buf, record, n);
  return static_cast<ssize_t>(n);
}
ssize_t fuzz_write(int, const void* buf, size_t size) {
  const auto* p = static_cast<const uint8_t*>(buf);
  uint8_t x = 0;
  for (size_t i = 0; i < size; i++) x ^= p[i];
  touched = x;
  written = size;
  return static_cast<ssize_t>(size);
}
int fuzz_request(int, unsigned long, void*, size_t, const char*) { return 0; }
void fuzz_pause(int) {}

void quiet(int, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    dgram_seams seams = dgram_seams_default;
    seams.driver = {fuzz_open, fuzz_close, fuzz_nonblock, fuzz_wait,
                    fuzz_read, fuzz_write, fuzz_request,  fuzz_pause};
    dgram_seam = seams;
    static dgram_program program = dgram_program_none;
    program.prefix = "fuzz";
    program.protocol = "tcp";
    program.ip_protocol = 6;
    program.packet = &dgram_tcp_syn_packet;
    dgram_prog = &program;
    morvalog_set_tap(quiet);
    driver_open(1);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t sw = data[0];
  dgram_options.enable_checksum = sw & 1;
  tcp_skip_unknown_options = (sw >> 1) & 1;
  dgram_options.deny_action = (sw >> 2) & 3;
  record = data + 1;
  record_size = size - 1;

  dgram_packet* p = dgram_packet_alloc(static_cast<int>(record_size));
  if (!p) return 0;
  p->data = p->buffer;
  const int n = read_packet_from_driver(p, 10);
  if (n > 0 && packet_decode(p) == 0 && tcp_syn_validate(p) == 1) {
    const dgram_meta* m = dgram_meta_of(p);
    if (m->payload_length < 0 || m->payload_offset + m->payload_length > p->length) __builtin_trap();
    written = 0;
    tcp_deny_send(p);
    if (dgram_options.deny_action == DGRAM_DENY_RESET_CONNECTION && written != 0 &&
        written != 44 + TCP_RESET_SIZE)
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
