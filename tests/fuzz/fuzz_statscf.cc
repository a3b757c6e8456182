// Lines of stats.cf: every line reads as a class, the decisions line or
// nothing, with intervals that are never negative; matching any protocol id
// against the class stays within its list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/stats/statscf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One line as the reader hands it over: at most 255 characters, NUL-
  // terminated, split off at the first NUL or newline.
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find_first_of(std::string("\0\n", 2)));
  if (line.size() > 255) line.resize(255);
  statscf_class c{};
  const statscf_line_kind kind = statscf_parse_line(line.c_str(), &c);
  if (kind != STATSCF_CLASS) return 0;
  if (c.first < 0 || c.period < 0) __builtin_trap();
  if (!c.has_list && !c.list.empty()) __builtin_trap();
  const std::vector<statscf_class> classes{c};
  const std::string probes[] = {"", "tftp", c.list, c.list.substr(0, c.list.size() / 2)};
  for (const std::string& p : probes) {
    const statscf_class* m = statscf_match(classes, p.c_str());
    if (m && m != &classes[0]) __builtin_trap();
  }
  return 0;
}
