// Ticket texts come from cookies and URL queries: any text decodes within
// its room, and is either refused or found valid with a user name that
// fits; every decoded byte string encodes back to a text that decodes to
// it.  Shared tickets, so that no check waits for the statistics daemon.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/accel.h"
#include "auth/hostid.h"
#include "nuvra/nuvraui/ticket.h"
#include "runtime/log/morvalog.h"

namespace {

std::string dir;

void quiet(int, const char*) {}

void put(const std::string& path, const char* text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) abort();
  fputs(text, f);
  fclose(f);
}

void remove_dir() {
  for (const char* name : {"/config.cf", "/hostid", "/keystore.cf", "/ticket.cf"})
    unlink((dir + name).c_str());
  rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-ticket-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  atexit(remove_dir);
  setenv("MORVACONFIGDIR", tmpl, 1);
  setenv("MORVALOGDIR", tmpl, 1);
  put(dir + "/config.cf", "ticket.enable_sharing=1\n");
  put(dir + "/hostid", "\x01\x02\x03\x04");
  hostid_set_path((dir + "/hostid").c_str());
  accel_set_device_path("/nonexistent/cspci0");
  morvalog_set_tap(quiet);
  ticket_load_key();
  if (ticket_sharing() != 1) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t bytes[TICKET_MAX_BYTES + 2];
  const int room = size ? data[0] % int(sizeof bytes + 1) : 0;
  const int n = ticket_decode(bytes, room, text.c_str());
  if (n < 0 || n > room) __builtin_trap();

  char again[2 * sizeof bytes];
  ticket_encode(again, sizeof again, bytes, n);
  uint8_t back[sizeof bytes];
  if (ticket_decode(back, sizeof back, again) != n || memcmp(back, bytes, size_t(n)) != 0) __builtin_trap();

  char user[16];
  const int valid = ticket_verify(user, sizeof user, text.c_str(), 0, "http");
  if (valid != 0 && valid != 1) __builtin_trap();
  if (memchr(user, '\0', sizeof user) == nullptr) __builtin_trap();
  char info[64];
  const int known = ticket_info(info, sizeof info, text.c_str(), 0x0100007F);
  if ((known != 0 && known != 1) || memchr(info, '\0', sizeof info) == nullptr) __builtin_trap();
  if (ticket_sharing() != 1) __builtin_trap();
  return 0;
}
