// Kernel event records as the log daemon receives them: the check, the
// catalogue's message, the annotation and the accounting that logs them.
// The decoded record's bytes past its captured length are poisoned, so any
// read beyond them stops the run.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>

#include "runtime/packet/event.h"
#include "runtime/packet/kevent.h"
#include "tests/fuzz/event_setup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  event_fuzz::setup(
      "stats.log_names=1\nquorlind.log_packet_data=1\nquorlind.suppress.PORTSCAN=1\n"
      "quorlind.no_report_port=53/udp 113/tcp\n",
      "udp port 53; dns\nip; any\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static event_record rec;
  if (kevent_decode(data, size, &rec) != 0) return 0;
  ASAN_POISON_MEMORY_REGION(rec.packet + rec.cap_len, EVENT_PACKET_MAX - rec.cap_len);
  char out[1024];
  kevent_message(out, sizeof out, &rec);
  packet_annotation(out, sizeof out, &rec);
  kevent_log(&rec);
  ASAN_UNPOISON_MEMORY_REGION(rec.packet + rec.cap_len, EVENT_PACKET_MAX - rec.cap_len);
  return 0;
}
