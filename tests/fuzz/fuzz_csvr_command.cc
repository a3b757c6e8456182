// Control-port command lines as a peer sends them: the reader must classify
// any bytes without reading past the line, never hand out id 0 for a kill,
// and the escaped form logged for an unrecognised line must stay within its
// buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "runtime/conf/str_escape.h"
#include "runtime/ctl/csvr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the line's bytes, so the sanitizer sees any read
  // beyond them.
  char* line = new char[size ? size : 1];
  memcpy(line, data, size);
  uint32_t id = 0;
  const csvr_command_kind kind = csvr_parse_command(line, size, &id);
  if (kind == CSVR_CMD_KILL && id == 0) __builtin_trap();
  if (kind < CSVR_CMD_LIST || kind > CSVR_CMD_UNKNOWN) __builtin_trap();

  for (size_t room : {size_t{0}, size_t{1}, size_t{5}, size_t{6}, size_t{10}, size_t{256}}) {
    char out[256 + 1];
    str_escape(out, line, room, size);
    if (room > 0 && strlen(out) > room - 1) __builtin_trap();
  }
  delete[] line;
  return 0;
}
