// skeykeys lines come from a file that administrators and tools edit: the
// line parser must stay within its fields, and a rewrite of the first
// user's line must keep the file's length and every byte outside that
// line's rewritable room.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "auth/mech/skey.h"
#include "runtime/log/log.h"

namespace {

std::string dir, path;

std::string slurp() {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz_skeykeys.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  path = dir + "/skeykeys";
  setenv("MORVACONFIGDIR", dir.c_str(), 1);
  atexit([] {
    unlink(path.c_str());
    rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The first line alone.
  const std::string first = text.substr(0, std::min(text.find('\n'), SKEY_LINE_MAX));
  skey_line line;
  if (skey_parse_line(std::string(first.c_str()).c_str(), &line)) {
    const size_t length = strlen(first.c_str());
    if (!line.user[0] || line.room > length || strlen(line.key) != 16) __builtin_trap();
    if (strlen(line.algorithm) > SKEY_ALGORITHM_MAX || line.count < 0) __builtin_trap();
  }

  // The whole input as the file: a store for the first line's user keeps
  // every byte outside that line's room.
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  skey_line found{};
  const char* user = line.user[0] && strlen(line.user) <= SKEY_USER_MAX ? line.user : "alice";
  if (skey_find(&found, path.c_str(), user) == 0) {
    const long offset = found.offset;
    const size_t room = found.room;
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const bool stored = skey_store(&found, key) == 0;
    const std::string after = slurp();
    if (after.size() != text.size()) __builtin_trap();
    const size_t at = static_cast<size_t>(offset);
    if (after.compare(0, at, text, 0, at) != 0) __builtin_trap();
    if (after.compare(at + room, std::string::npos, text, at + room, std::string::npos) != 0)
      __builtin_trap();
    if (!stored && after != text) __builtin_trap();
  }
  skey_close(&found);
  return 0;
}
