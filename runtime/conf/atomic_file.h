// Creating a file whole: the text goes to a temporary file beside the
// target, with its mode, flushed to disk, and is linked in under the
// target's name only when no file of that name exists yet.  A reader never
// sees a partly written file, and of two processes creating the same file
// at once the first wins while the second learns that it lost.
#pragma once

#include <sys/types.h>

#include <cstddef>

enum class atomic_file_result {
  created,      // the file is in place with the text
  exists,       // a file of that name was there (or came first); nothing changed
  open_failed,  // no temporary file could be made (errno says why)
  write_failed  // writing, flushing or linking failed (errno says why)
};

atomic_file_result atomic_file_create(const char* path, const void* data, size_t size, mode_t mode);
