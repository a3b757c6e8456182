// packet_check.cf as outside input: lines, comments, expressions for
// libpcap's compiler, texts; then the rules that loaded run over a few
// packets, one of them cut short.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/host/hostinfo.h"
#include "runtime/log/morvalog.h"
#include "runtime/packet/packet_check.h"

namespace {

// Each input overwrites one rule file in a temporary directory, is loaded from there, and the
// resulting rules run over two fixed packets. Setup makes the directory and path first, and exit
// removes both. Match results are ignored, so a failure shows only as a crash or sanitizer report.
std::string dir, path;

void quiet(int, const char*) {}

void remove_dir() {
  unlink(path.c_str());
  rmdir(dir.c_str());
}

const uint8_t kUdp[32] = {0x45, 0, 0, 32, 0, 1, 0,    0,    1, 17, 0, 0, 10,  0,   0,   1,
                          10,   0, 0, 2,  4, 0, 0x7a, 0x69, 0, 12, 0, 0, 'a', 'b', 'c', 'd'};
// The first byte, 0x46, gives a 24-byte IP header with four option bytes, so the TCP ports start
// at offset 24, not 20.
const uint8_t kTcp[40] = {0x46, 0, 0, 40, 0, 1,  0x20, 0,    64, 6, 0, 0, 192, 0, 2, 1, 198,  51,   100, 2,
                          1,    1, 1, 0,  0, 80, 0x9c, 0x40, 0,  0, 0, 1, 0,   0, 0, 0, 0x50, 0x29, 0,   0};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-packet-check-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  path = dir + "/packet_check.cf";
  atexit(remove_dir);
  setenv("MORVACONFIGDIR", tmpl, 1);
  setenv("MORVALOGDIR", tmpl, 1);
  morvalog_set_tap(quiet);
  hostinfo_set_hostname("a.example");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  packet_check_load_file(path.c_str());
  char text[PACKET_CHECK_LINE_MAX + 1];
  packet_check_match(text, sizeof text, kUdp, sizeof kUdp, sizeof kUdp);
  packet_check_match(text, 8, kTcp, sizeof kTcp, sizeof kTcp);
  // 21 bytes end inside that 24-byte header, while the last argument claims 1500.
  packet_check_match(text, sizeof text, kTcp, 21, 1500);
  return 0;
}
