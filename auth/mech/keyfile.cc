/*
 * Splits key-file lines into fields and walks such a file while tracking byte offsets. Both next()
 * and at() read through read_line() into one shared buffer, so each call overwrites the text
 * returned before. The running offset starts at zero, so the stream must be at its beginning when
 * next() is first used.
 */
#include "auth/mech/keyfile.h"

#include <cstdlib>
#include <cstring>

#include "runtime/log/log.h"

bool keyfile_field(const char*& p, const char** start, size_t* length) {
  while (*p == ' ' || *p == '\t') ++p;
  *start = p;
  while (*p && *p != ' ' && *p != '\t') ++p;
  *length = static_cast<size_t>(p - *start);
  return *length > 0;
}

keyfile_reader::keyfile_reader(FILE* file, const char* path, const char* mechanism, size_t limit)
    : file_(file), path_(path), mechanism_(mechanism), limit_(limit) {}

keyfile_reader::~keyfile_reader() { free(buf_); }

long keyfile_reader::read_line() {
  const ssize_t n = getline(&buf_, &room_, file_);
  if (n < 0) return -1;
  // getline also counts the newline and what follows a NUL, so the offset stays a true file
  // position though the text is cut.
  offset_ += n;
  ++number_;
  const size_t length = strcspn(buf_, "\r\n");  // a NUL ends it too
  buf_[length] = '\0';
  return static_cast<long>(length);
}

const char* keyfile_reader::next() {
  for (;;) {
    start_ = offset_;
    const long length = read_line();
    if (length < 0) return nullptr;
    if (static_cast<size_t>(length) <= limit_) return buf_;
    log_message("343 %s Warning: Line %d of file %s is longer than %d characters and was ignored", mechanism_,
                number_, path_, static_cast<int>(limit_));
  }
}

const char* keyfile_reader::at(long offset) {
  if (fseek(file_, offset, SEEK_SET) != 0) return nullptr;
  start_ = offset_ = offset;
  const long length = read_line();
  return length >= 0 && static_cast<size_t>(length) <= limit_ ? buf_ : nullptr;
}
