// The template engine reads a definition file and templates that an
// administrator edits, and takes back a history that a browser posts.  Any
// definitions (self-referring ones included) and any template expand within
// the largest line buffer or are refused; any posted history is taken in
// the row form or dropped.
//
// Input: the definition file, a NUL byte, the template.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nuvra/nuvraui/html.h"
#include "runtime/log/morvalog.h"

namespace {

std::string dir;
FILE* sink = nullptr;

void quiet(int, const char*) {}

void put(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
}

void remove_dir() {
  for (const char* name : {"/oobhtml.cf", "/t.htm"}) unlink((dir + name).c_str());
  rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-html-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  atexit(remove_dir);
  sink = fopen("/dev/null", "w");
  if (!sink) abort();
  html_set_output(sink);
  morvalog_set_tap(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  const size_t split = nul ? size_t(nul - data) : size;
  const std::string definitions = dir + "/oobhtml.cf";
  put(definitions, data, split);
  put(dir + "/t.htm", data + split + (nul ? 1 : 0), size - split - (nul ? 1 : 0));
  if (html_init(definitions.c_str()) != 0) return 0;
  html_page("t.htm");
  const std::string posted(reinterpret_cast<const char*>(data), split);
  const int rows = html_set_history(posted.c_str());
  if (rows < 0 && (*html_get("<!--parm htmlhistory-->") || *html_get("<!--parm history-->")))
    __builtin_trap();
  return 0;
}
