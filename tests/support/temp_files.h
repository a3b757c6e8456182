// Temporary directories and files for tests of code that reads files.
#pragma once

#include <string>
#include <string_view>

// A new empty directory under $TMPDIR (or /tmp), removed with its contents
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The process's configuration directory for tests: made on the first call,
// which also points MORVACONFIGDIR at it (and MORVALOGDIR at a "log"
// directory inside it), and has name lookups use the hosts file only
// (RESOLV_HOST_CONF, unless already set).  Call it before any path accessor:
// paths are built once per process.
const std::string& test_config_dir();

// Puts a file with the text in place under a new inode.  The file it
// replaces is moved aside rather than deleted, so that no inode is reused
// while the process runs and a change test always sees the replacement.
void replace_file(const std::string& path, std::string_view text);

// Takes the file away (moved aside, see replace_file); nothing when absent.
void retire_file(const std::string& path);

// Creates or truncates a file in place (same inode when it exists).
void write_file(const std::string& path, std::string_view text);
