// The raw-packet file of the fuzz targets that read driver records: every
// read returns the current input's record (cut to the reader's room), every
// write touches each byte it is handed (so that a record reaching past its
// packet is caught) and is noted, requests succeed.  fuzz_driver_install
// puts these calls in the engine's seams for the given program and opens
// the driver.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dgram/driver.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "runtime/log/morvalog.h"

namespace fuzz_driver {

inline const uint8_t* record;
inline size_t record_size;
inline size_t written;
inline volatile uint8_t touched;

inline int open_file() { return 7; }
inline int close_file(int) { return 0; }
inline int nonblock(int) { return 0; }
inline int wait(int, int) { return 1; }
inline ssize_t read(int, void* buf, size_t size) {
  const size_t n = size < record_size ? size : record_size;
  if (n) memcpy(buf, record, n);
  return static_cast<ssize_t>(n);
}
inline ssize_t write(int, const void* buf, size_t size) {
  const auto* p = static_cast<const uint8_t*>(buf);
  uint8_t x = 0;
  for (size_t i = 0; i < size; i++) x ^= p[i];
  touched = x;
  written = size;
  return static_cast<ssize_t>(size);
}
inline int request(int, unsigned long, void*, size_t, const char*) { return 0; }
inline void pause(int) {}
inline void quiet(int, const char*) {}

// The seams, the program (its prefix names it in messages), no log output,
// the driver open.
inline void install(const dgram_program* program) {
  dgram_seams seams = dgram_seams_default;
  seams.driver = {open_file, close_file, nonblock, wait, read, write, request, pause};
  dgram_seam = seams;
  dgram_prog = program;
  morvalog_set_tap(quiet);
  driver_open(1);
}

// The record the next read returns.
inline void feed(const uint8_t* data, size_t size) {
  record = data;
  record_size = size;
}

}  // namespace fuzz_driver
