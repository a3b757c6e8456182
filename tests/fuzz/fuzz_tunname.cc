// Lines of tunname.cf: a line gives a number and a name or nothing; the
// name is a non-empty part of the line without tabs, CR or LF and without
// trailing blanks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/packet/tunname.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\0'));
  if (line.size() > 511) line.resize(511);
  std::string copy = line;
  uint32_t number = 0;
  char* name = nullptr;
  if (tunname_parse_line(copy.data(), &number, &name) != 1) return 0;
  if (name < copy.data() || name >= copy.data() + copy.size()) __builtin_trap();
  const size_t n = strlen(name);
  if (n == 0 || strpbrk(name, "\t\r\n") || name[n - 1] == ' ') __builtin_trap();
  return 0;
}
