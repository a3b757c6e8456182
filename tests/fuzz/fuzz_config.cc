// config.cf as outside input: the cache's line syntax, quotes and escapes,
// duplicates and the typed getters, and the host-section reader at several
// buffer sizes.  Each input becomes config.cf under a new inode and an
// injected clock moves past the change test, so every input is loaded.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/conf/cfg.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/host/hostinfo.h"
#include "runtime/log/clock.h"
#include "runtime/log/morvalog.h"

namespace {

std::string dir;
time_t now = 1000000000;

time_t fake_time(time_t* out) {
  if (out) *out = now;
  return now;
}
int fake_gettimeofday(struct timeval* tv, void*) {
  tv->tv_sec = now;
  tv->tv_usec = 0;
  return 0;
}
void quiet(int, const char*) {}

void remove_dir() {
  for (const char* name : {"/config.cf", "/config.cf.new", "/config.cf.keep"}) unlink((dir + name).c_str());
  rmdir(dir.c_str());
}

// Writes config.cf under an inode that differs from the current one: the
// current file keeps a second name until the next input.
void put_config(const uint8_t* data, size_t size) {
  const std::string cf = dir + "/config.cf", fresh = dir + "/config.cf.new", keep = dir + "/config.cf.keep";
  FILE* f = fopen(fresh.c_str(), "w");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  unlink(keep.c_str());
  link(cf.c_str(), keep.c_str());
  if (rename(fresh.c_str(), cf.c_str()) != 0) abort();
  now += 16;
}

void read_sections(const char* path, int size) {
  cfg_file* f = cfg_open(path, "r");
  if (!f) return;
  std::vector<char> buf(size);
  int guard = 0;
  while (cfg_gets(buf.data(), size, f) && ++guard < 100000) {
    if (cfg_lineno(f) < 0) abort();
  }
  cfg_close(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-config-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  atexit(remove_dir);
  setenv("MORVACONFIGDIR", tmpl, 1);
  setenv("MORVALOGDIR", tmpl, 1);
  clock_table.time_hook = fake_time;
  clock_table.gettimeofday_hook = fake_gettimeofday;
  morvalog_set_tap(quiet);
  hostinfo_set_hostname("a.example");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  put_config(data, size);
  static const char* const names[] = {"a", "b", "x", "", "A", "config.report_missing_section"};
  char small[8], big[1100];
  for (const char* n : names) {
    config_get_string(n, "d", small, sizeof small);
    config_get_string(n, nullptr, big, sizeof big);
    config_get_int(n, 5);
    config_get_bool(n, 2);
    config_get_raw(paths_config_cf(), n, small, 1);
  }
  // The same file read directly, as files other than config.cf are.
  const std::string other = dir + "/config.cf.keep";
  config_get_raw(other.c_str(), "a", big, sizeof big);
  config_get_raw(other.c_str(), "x", small, sizeof small);

  for (int s : {1, 2, 16, 1024}) read_sections(paths_config_cf(), s);
  return 0;
}
