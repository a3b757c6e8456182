// Key texts come from files (the LDAP bind password, the ticket key, the
// store's own values): every converter must stay within its buffers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/hostid.h"
#include "auth/keystore.h"

// A host id, so that the host-key step gets as far as its parsing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::string path = "/tmp/fuzz_key_text_hostid." + std::to_string(getpid());
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite("\x01\x02\x03\x04", 1, 4, f);
    fclose(f);
  }
  hostid_set_path(path.c_str());
  atexit([] { unlink(path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: the output size; the rest: the text.
  const int out_size = data[0] % 80;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  uint8_t out[80];
  const int n = key_text_to_bytes(out, text.c_str(), out_size);
  if (n < 0 || n > out_size) __builtin_trap();
  const int m = key_hex_to_bytes(out, text.c_str(), out_size);
  if (m < 0 || m > out_size) __builtin_trap();
  char hex[2 * 80 + 1];
  key_bytes_to_hex(hex, out, m);
  if (std::strlen(hex) != size_t(2 * m)) __builtin_trap();
  // The host-key step parses a hex text of up to 64 bytes: out needs 65.
  uint8_t host[65];
  keystore_host_key(host, text.c_str());
  return 0;
}
