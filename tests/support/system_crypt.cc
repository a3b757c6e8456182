/*
 * Opens libcrypt once, on first use, and never closes it; a missing library, symbol or hash ends
 * as an empty string.
 */
#include "tests/support/system_crypt.h"

#include <dlfcn.h>

crypt_fn system_crypt() {
  static void* lib = dlopen("libcrypt.so.1", RTLD_NOW);
  return lib ? reinterpret_cast<crypt_fn>(dlsym(lib, "crypt")) : nullptr;
}

std::string system_crypt_text(const char* password, const char* salt) {
  const crypt_fn f = system_crypt();
  const char* hash = f ? f(password, salt) : nullptr;
  return hash ? hash : "";
}
