// interfaces.cf and addrmap.cf as the transform configuration reads them:
// the input is interfaces.cf, or interfaces.cf and addrmap.cf separated by
// a NUL byte.  Both are read and installed, then a few lookups and
// transforms run over the tables.  Host names find only an empty hosts
// file, so nothing leaves the process.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "policy/transform.h"
#include "runtime/conf/config.h"
#include "runtime/host/hostlookup.h"
#include "runtime/log/morvalog.h"
#include "tests/fuzz/temp_dir.h"

namespace {

void quiet(int, const char*) {}
std::string dir;

void put(const std::string& path, const char* data, size_t size) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = fuzz_temp::make("morva-fuzz-transform-");
  setenv("MORVACONFIGDIR", dir.c_str(), 1);
  put(dir + "/hosts", "", 0);
  put(dir + "/host.conf", "order hosts\n", 12);
  hosts_set_paths((dir + "/hosts").c_str(), (dir + "/host.conf").c_str());
  preset_inifilevar("reverse_lookup", "0");
  preset_inifilevar("interface.dynamic.dyn0", "1");
  morvalog_set_tap(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(memchr(text, '\0', size));
  const size_t first = nul ? static_cast<size_t>(nul - text) : size;
  put(dir + "/interfaces.cf", text, first);
  put(dir + "/addrmap.cf", nul ? nul + 1 : "", nul ? size - first - 1 : 0);
  tr_transform_reset();
  if (tr_reload_config() != 1) abort();

  for (const char* to : {"10.1.2.3", "127.0.0.1", "192.0.2.7", "255.255.255.255", "0.0.0.0"}) {
    for (int port : {0, 53, 8005, 65535}) {
      sockaddr_in requested{};
      requested.sin_family = AF_INET;
      requested.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, to, &requested.sin_addr);
      tr_endpoint d{};
      tr_apply_transform(&requested, "hint", 17, &d);
      free(d.host_name);
      tr_endpoint s{};
      s.address = requested;
      s.interface_address = requested.sin_addr.s_addr;
      const tr_transform_entry* e = tr_find_transform(&s, 6, TR_SIDE_SOURCE, tr_class_table());
      if (e && !(e->cls & TR_CLASS_CLIENT)) abort();
    }
  }
  tr_transform_reset();
  return 0;
}
