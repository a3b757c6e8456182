// Form fields come from any browser or script: a query string or a posted
// body.  Every input decodes into well-formed fields, and the stream form
// reads its byte count and not one byte more.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nuvra/nuvraui/cgi.h"

namespace {

void check(nvp* fields) {
  for (const nvp* f = fields; f; f = f->next) {
    if (!f->name) __builtin_trap();
    const char* v = cgi_form_lookup(fields, f->name);
    (void)v;
  }
  cgi_form_free(fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check(cgi_form_parse_query(text.c_str()));
  if (size < 2) return 0;
  // First byte: the byte count against the rest (some below 0, some beyond
  // the end); the rest: the body.
  const int count = int(data[0]) * 2 - 64;
  FILE* in = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "r");
  if (!in) return 0;
  check(cgi_form_parse_stream(count, in));
  const long read = ftell(in);
  if (read < 0 || read > (count > 0 ? count : 0)) __builtin_trap();
  fclose(in);
  return 0;
}
