/*
 * Checks that the host id is the first four bytes of a file, taken in native byte order, and that
 * a missing or short file gives -1. The path comes from an explicit setting, else from the
 * environment, else from a fixed default.
 */
#include "auth/hostid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/temp_files.h"

namespace {

TEST(HostId, FourBytesInHostOrderElseMinusOne) {
  TempDir dir;
  const std::string path = dir.file("hostid");
  hostid_set_path(path.c_str());
  EXPECT_EQ(hostid_read(), -1);  // missing

  const int32_t id = 0x0a0b0c0d;
  std::string four(4, '\0');
  std::memcpy(four.data(), &id, 4);
  write_file(path, four);
  EXPECT_EQ(hostid_read(), id);

  write_file(path, four + "extra");
  EXPECT_EQ(hostid_read(), id);

  write_file(path, four.substr(0, 3));
  EXPECT_EQ(hostid_read(), -1);  // short

  write_file(path, std::string(4, '\xff'));
  EXPECT_EQ(hostid_read(), -1);  // all ones reads like none
  hostid_set_path(nullptr);
}

TEST(HostId, PathComesFromTheSetting) {
  hostid_set_path(nullptr);
  unsetenv("MORVA_HOSTID_FILE");
  EXPECT_STREQ(hostid_path(), "/proc/hostid");
  setenv("MORVA_HOSTID_FILE", "/tmp/elsewhere", 1);
  EXPECT_STREQ(hostid_path(), "/tmp/elsewhere");
  // The environment variable is still set here, which shows that an explicit path wins over it.
  hostid_set_path("/tmp/override");
  EXPECT_STREQ(hostid_path(), "/tmp/override");
  hostid_set_path(nullptr);
  unsetenv("MORVA_HOSTID_FILE");
}

}  // namespace
