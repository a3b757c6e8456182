// Time restriction texts: parse, cache and evaluate arbitrary bytes at a few
// moments, local and GMT, without crashing, hanging or leaking.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "runtime/log/morvalog.h"
#include "sarnex/timeauth.h"

namespace {
void quiet(int, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    morvalog_set_tap(quiet);
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
  }();
  (void)init;
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first NUL
  const int first = time_authorize(text.c_str(), 1616893199);         // just before a DST change
  for (time_t t :
       {static_cast<time_t>(1616893200), static_cast<time_t>(946684800), static_cast<time_t>(-1)}) {
    const int r = time_authorize(text.c_str(), t);
    if (r < -1 || r > 1 || (r == -1) != (first == -1)) std::abort();
  }
  // Same-second reuse must give the same answer.
  if (time_authorize(text.c_str(), 946684800) != time_authorize(text.c_str(), 946684800)) std::abort();
  return 0;
}
