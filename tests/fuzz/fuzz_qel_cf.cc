// The services file qel.cf as outside input: every line either becomes an
// entry within its ranges or is refused with a message; nothing is read
// past a line, and host names resolve through the hosts file only.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dgram/services.h"
#include "dgram/state.h"
#include "dgram/tavrin/tavrin.h"
#include "runtime/host/hostlookup.h"
#include "runtime/log/morvalog.h"

namespace {

// Each input becomes qel.cf in a temporary directory and is parsed once for udp and once for tcp,
// with every returned entry checked against its port and name rules. Setup writes the hosts files
// first, since they serve all inputs, and exit removes the directory.
std::string dir;

void quiet(int, const char*) {}

void put(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
}

void remove_dir() {
  // rmdir fails on a directory that is not empty, so any new file put there must join this list.
  for (const char* name : {"/qel.cf", "/hosts", "/host.conf"}) unlink((dir + name).c_str());
  rmdir(dir.c_str());
}

void check(const service_entry* e, int n) {
  for (int i = 0; i < n; i++) {
    // Ports are converted before comparing because raw network order misorders them: on a
    // little-endian machine 80 reads as 20480 and 256 as 1, so the range 80 to 256 would look
    // reversed.
    const unsigned low = ntohs(e[i].low_port), high = ntohs(e[i].high_port);
    if (low == 0 || low > high) __builtin_trap();
    if (e[i].low_src_port > e[i].high_src_port) __builtin_trap();
    if (e[i].redirect_port == 0) __builtin_trap();
    if (e[i].name[sizeof e[i].name - 1] != '\0') __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-qel-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  atexit(remove_dir);
  setenv("MORVACONFIGDIR", tmpl, 1);
  setenv("MORVALOGDIR", tmpl, 1);
  const std::string hosts = dir + "/hosts", conf = dir + "/host.conf";
  put(hosts, "198.51.100.7 dnssrv\n", 20);
  put(conf, "order hosts\n", 12);
  setenv("RESOLV_HOST_CONF", conf.c_str(), 1);
  hosts_set_paths(hosts.c_str(), conf.c_str());
  morvalog_set_tap(quiet);
  dgram_prog = &tavrin_program;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = dir + "/qel.cf";
  put(path, data, size);
  for (const char* proto : {"udp", "tcp"}) {
    service_entry* out = nullptr;
    const int n = services_file_read(path.c_str(), proto, &out);
    // No entries must mean a null array and some entries a non-null one; a negative count is a
    // failure even for garbage input.
    if (n < 0 || (n == 0) != (out == nullptr)) __builtin_trap();
    check(out, n);
    // The caller owns the array; free accepts the null of an empty result.
    free(out);
  }
  return 0;
}
