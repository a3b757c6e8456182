/*
 * Runs atomic_file_create in a fresh temporary directory per test, for a new file, a name already
 * taken and a path whose directory does not exist, checking the result code and then the file's
 * text and the directory listing, or errno.
 */
#include "runtime/conf/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_files.h"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  return names;
}

TEST(AtomicFileTest, CreatesWithItsModeAndLeavesNothingElse) {
  TempDir dir;
  // With the mask at zero nothing is taken off the requested mode, so the 0600 found below comes
  // from the call itself. The old mask is put back straight after, since it belongs to the whole
  // process.
  const mode_t old = umask(0);
  EXPECT_EQ(atomic_file_create(dir.file("key").c_str(), "secret\n", 7, 0600), atomic_file_result::created);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(dir.file("key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_text(dir.file("key")), "secret\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"key"});
}

TEST(AtomicFileTest, AnExistingFileIsNeverReplaced) {
  TempDir dir;
  write_file(dir.file("key"), "first\n");
  EXPECT_EQ(atomic_file_create(dir.file("key").c_str(), "second\n", 7, 0600), atomic_file_result::exists);
  EXPECT_EQ(read_text(dir.file("key")), "first\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"key"});
}

TEST(AtomicFileTest, MissingDirectoryFailsToOpen) {
  TempDir dir;
  // Cleared first, so that ENOENT below can only come from this call.
  errno = 0;
  EXPECT_EQ(atomic_file_create(dir.file("none/key").c_str(), "x", 1, 0600), atomic_file_result::open_failed);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
