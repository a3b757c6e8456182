// The engine's seams for the life of a test's object: a whole record put in
// place, the one before put back at the end.  Helpers that stand in for one
// part start from the record in use and change that part.
#pragma once

#include "dgram/seam.h"
#include "dgram/state.h"
#include "dgram/udp.h"

class SeamScope {
 public:
  explicit SeamScope(const dgram_seams& seams) : saved_(dgram_seam) { dgram_seam = seams; }
  ~SeamScope() { dgram_seam = saved_; }
  SeamScope(const SeamScope&) = delete;
  SeamScope& operator=(const SeamScope&) = delete;

 private:
  dgram_seams saved_;
};

// The record in use with one part changed.
template <typename Part>
dgram_seams seams_with(Part dgram_seams::*part, const Part& value) {
  dgram_seams s = dgram_seam;
  s.*part = value;
  return s;
}

// A program record for the engine while the object lives (a copy, which
// the test may change through program()), the one before put back at the
// end.
class ProgramScope {
 public:
  explicit ProgramScope(const dgram_program& program) : saved_(dgram_prog), program_(program) {
    dgram_prog = &program_;
  }
  // The record with another prefix.
  ProgramScope(const dgram_program& program, const char* prefix) : ProgramScope(program) {
    program_.prefix = prefix;
  }
  ~ProgramScope() { dgram_prog = saved_; }
  ProgramScope(const ProgramScope&) = delete;
  ProgramScope& operator=(const ProgramScope&) = delete;

  dgram_program& program() { return program_; }

 private:
  const dgram_program* saved_;
  dgram_program program_;
};

// The engine's options for a test of the packet layer: cleared, then
// checksums verified and classful broadcasts taken as broadcasts (the
// defaults of the configuration keys); the options before put back at the
// end.
class OptionsScope {
 public:
  OptionsScope() : saved_(dgram_options) {
    dgram_options = proxy_options{};
    dgram_options.enable_checksum = 1;
    dgram_options.class_broadcasts_are_broadcasts = 1;
  }
  ~OptionsScope() { dgram_options = saved_; }
  OptionsScope(const OptionsScope&) = delete;
  OptionsScope& operator=(const OptionsScope&) = delete;

 private:
  proxy_options saved_;
};
