// authrule.cf comes from administrators, and a sequence's method list from
// the rules' "auth=" answers: the definitions reader and the sequence's
// token walk (nesting, loop checks, the frame limit, the dummy prompt) must
// stay within their buffers and always end.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/auth.h"
#include "auth/mech/authrule.h"
#include "runtime/log/morvalog.h"

namespace {

std::string dir;

void quiet(int, const char*) {}

void write_file(const std::string& path, const char* text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) abort();
  fputs(text, f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz_authrule.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  setenv("MORVACONFIGDIR", dir.c_str(), 1);
  write_file(dir + "/authrule.cf", "default: a b\na: gwpasswd b default\nb: cache:x/y a sequence\nc: c c\n");
  write_file(dir + "/gwpasswd", "alice:abNANd1rDfiNc:1:1:A::::::a,b\n");
  atexit([] {
    for (const char* f : {"/authrule.cf", "/gwpasswd"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
  });
  morvalog_set_tap(quiet);
  auth_load_mechanisms();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvalog_set_tap(quiet);
  std::string text(reinterpret_cast<const char*>(data), size);

  // The definitions: names without separators, texts of one line each.
  if (FILE* f = fmemopen(text.data(), text.size() + 1, "r")) {
    authrule_def* list = authrule_read(f, "authrule.cf");
    fclose(f);
    for (const authrule_def* d = list; d; d = d->next) {
      if (strpbrk(d->name, " \t:\n") || strchr(d->text, '\n')) abort();
      if (strlen(d->name) + strlen(d->text) >= static_cast<size_t>(AUTHRULE_LINE_MAX)) abort();
      if (authrule_find(list, d->name) == nullptr) abort();
    }
    authrule_free(list);
  }

  // The same bytes as a method list, through a whole dialogue.
  text.resize(strnlen(text.c_str(), text.size()));
  for (const char* user : {"alice", "nobody"}) {
    auth_session* s = nullptr;
    if (auth_start_sequence(text.c_str(), 0, nullptr, &s) != 0) abort();
    char prompt[128];
    int r = 2;
    for (const char* input : {user, "\x33\x2a\x9a\x8e\x4e\x58\x32\x83", "pw", "pw"}) {
      std::string in = input;
      r = auth_interact(prompt, sizeof prompt, in.data(), &s);
      if (r < -1 || r > 5 || strnlen(prompt, sizeof prompt) == sizeof prompt) abort();
      if (r == 0 || r == 1) break;
    }
    char method[256];
    if (auth_get_method(method, sizeof method, &s) != 0) abort();
    auth_end(&s);
  }
  return 0;
}
