// Kernel event records as the log daemon receives them: the check, the
// catalogue's message, the annotation and the accounting that logs them.
// The decoded record's bytes past its captured length are poisoned, so any
// read beyond them stops the run.
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/clock.h"
#include "runtime/event.h"
#include "runtime/kevent.h"
#include "runtime/morvalog.h"

namespace {

std::string dir;

time_t fake_time(time_t* out) {
  if (out) *out = 1000000000;
  return 1000000000;
}
void quiet(int, const char*) {}

int fake_names(const uint32_t* addr, char* name, size_t size) {
  if ((*addr & 1) == 0) return 0;
  snprintf(name, size, "%0200u", *addr);
  return 1;
}

void put(const std::string& name, const char* text) {
  FILE* f = fopen((dir + "/" + name).c_str(), "w");
  if (!f) abort();
  fputs(text, f);
  fclose(f);
}

void remove_dir() {
  for (const char* name : {"/config.cf", "/packet_check.cf"}) unlink((dir + name).c_str());
  rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-kevent-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  atexit(remove_dir);
  setenv("MORVACONFIGDIR", tmpl, 1);
  setenv("MORVALOGDIR", tmpl, 1);
  put("config.cf",
      "stats.log_names=1\nquorlind.log_packet_data=1\nquorlind.suppress.PORTSCAN=1\n"
      "quorlind.no_report_port=53/udp 113/tcp\n");
  put("packet_check.cf", "udp port 53; dns\nip; any\n");
  clock_table.time_hook = fake_time;
  morvalog_set_tap(quiet);
  event_name_lookup = fake_names;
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
