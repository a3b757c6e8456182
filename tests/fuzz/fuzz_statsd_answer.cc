// Answer datagrams from the statistics daemon's port: anything that reads
// as an answer must have its verdict where a verdict belongs and its text
// within the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/stats/statsd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* copy = new char[size ? size : 1];
  memcpy(copy, data, size);
  statsd_answer a{};
  if (statsd_answer_parse(copy, size, &a) == 0) {
    if (a.text_at > size) __builtin_trap();
    if (a.yes != 0 && a.yes != 1) __builtin_trap();
    // The verdict letter lies before the text.
    const char* v = static_cast<const char*>(memchr(copy, a.yes ? 'Y' : 'N', a.text_at ? a.text_at : 0));
    if (!v) __builtin_trap();
  }
  delete[] copy;
  return 0;
}
