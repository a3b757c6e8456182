// What the event fuzz targets share: a configuration directory of their own
// (removed at exit) holding config.cf and packet_check.cf, a fixed clock,
// log records that go nowhere, and names that come without a network (odd
// addresses get a 200-digit name).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/log/clock.h"
#include "runtime/log/morvalog.h"
#include "runtime/packet/event.h"

namespace event_fuzz {

inline std::string& dir() {
  static std::string d;
  return d;
}

inline time_t fixed_time(time_t* out) {
  if (out) *out = 1000000000;
  return 1000000000;
}

inline void quiet(int, const char*) {}

inline int fake_names(const uint32_t* addr, char* name, size_t size) {
  if ((*addr & 1) == 0) return 0;
  snprintf(name, size, "%0200u", *addr);
  return 1;
}

inline void put(const char* name, const char* text) {
  FILE* f = fopen((dir() + "/" + name).c_str(), "w");
  if (!f) abort();
  fputs(text, f);
  fclose(f);
}

inline void remove_dir() {
  for (const char* name : {"/config.cf", "/packet_check.cf"}) unlink((dir() + name).c_str());
  rmdir(dir().c_str());
}

// Sets the process up; config and rules are the two files' texts.
inline void setup(const char* config, const char* rules) {
  char tmpl[] = "/tmp/fuzz-event-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir() = tmpl;
  atexit(remove_dir);
  setenv("MORVACONFIGDIR", tmpl, 1);
  setenv("MORVALOGDIR", tmpl, 1);
  put("config.cf", config);
  put("packet_check.cf", rules);
  clock_table.time_hook = fixed_time;
  morvalog_set_tap(quiet);
  event_name_lookup = fake_names;
}

}  // namespace event_fuzz
