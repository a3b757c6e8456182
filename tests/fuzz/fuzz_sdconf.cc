// sdconf.rec comes from the ACE/Server's administration: whatever the file
// holds (any length), the reader must leave a record that is safe to use
// (texts terminated, at most four servers, rounds and time-out bounded, a
// service name that names a file in the client directory) or refuse it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/mech/securid/ace_udp.h"
#include "auth/mech/securid/proto/aceproto.h"

namespace {

std::string dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz_sdconf.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  setenv("VAR_ACE", dir.c_str(), 1);
  atexit([] {
    unlink((dir + "/sdconf.rec").c_str());
    rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes as the file: read through the client's reader.
  const std::string path = dir + "/sdconf.rec";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  const int r = ace_read_sdconf();
  if (r != 0 && r != 3) __builtin_trap();
  const ace_sdconf& c = ace_config;
  if (!memchr(c.service, 0, sizeof c.service) || !memchr(c.protocol, 0, sizeof c.protocol)) __builtin_trap();
  for (const auto& name : c.names)
    if (!memchr(name, 0, sizeof name)) __builtin_trap();
  if (c.servers > ACE_MAX_SERVERS || c.rounds < 1 || c.rounds > ACE_MAX_ROUNDS || c.timeout < 1 ||
      c.timeout > ACE_MAX_TIMEOUT)
    __builtin_trap();
  if (r == 0) {
    if (!c.service[0] || strchr(c.service, '/') || !strcmp(c.service, ".") || !strcmp(c.service, ".."))
      __builtin_trap();
    if (!aceproto_variant_known(c.variant)) __builtin_trap();
    char secret[4200];
    if (!ace_secret_path(secret, sizeof secret) || strncmp(secret, dir.c_str(), dir.size()) != 0)
      __builtin_trap();
  }

  // What the reader accepts, written back, reads the same.
  if (r == 0) {
    ace_sdconf copy = c;
    uint8_t bytes[ACE_SDCONF_SIZE];
    aceproto_sdconf_encode(&copy, bytes);
    ace_sdconf again{};
    if (aceproto_sdconf_decode(bytes, sizeof bytes, &again) != 0 || memcmp(&again, &copy, sizeof copy) != 0)
      __builtin_trap();
  }
  return 0;
}
