// Line reader of the mechanisms' key files (skeykeys, cryptocards,
// ccsecret): each line with its offset, so that a record can be rewritten in
// place.  A line ends at its newline; its text ends at the first carriage
// return, newline or NUL.  A line whose text is longer than the file's limit
// is skipped whole, with a 343 warning, so that no piece of it is ever taken
// for a record of its own.
#pragma once

#include <cstddef>
#include <cstdio>

// The next field of a line, fields being separated by blanks or tabs: its
// start and length, and p moved past it; false when no field is left.
bool keyfile_field(const char*& p, const char** start, size_t* length);

class keyfile_reader {
 public:
  // mechanism names the warning's writer.
  keyfile_reader(FILE* file, const char* path, const char* mechanism, size_t limit);
  ~keyfile_reader();
  keyfile_reader(const keyfile_reader&) = delete;
  keyfile_reader& operator=(const keyfile_reader&) = delete;

  // The text of the next line within the limit, or null at the end of the
  // file.  Valid until the next call.
  const char* next();
  // Offset of the line next() returned.
  long start() const { return start_; }

  // The text of the line at an offset (the stream is moved there), or null
  // when nothing can be read there or the line is over the limit.
  const char* at(long offset);

 private:
  // Reads one line from the stream's position: its text length, or -1 at
  // the end.
  long read_line();

  FILE* file_;
  const char* path_;
  const char* mechanism_;
  size_t limit_;
  char* buf_ = nullptr;
  size_t room_ = 0;
  long start_ = 0;
  long offset_ = 0;
  int number_ = 0;
};
