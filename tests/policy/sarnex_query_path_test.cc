// A configuration directory whose sarnsock path does not fit a Unix socket
// address.  A program of its own: the paths are built once per process, so
// the directory must be chosen before anything asks for a path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "policy/sarnex_query.h"
#include "runtime/conf/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

std::vector<unsigned long> pauses;

TEST(SarnexQueryPath, SocketPathTooLongForTheAddressIsRefused) {
  TempDir top;
  std::string dir = top.path();
  while (dir.size() < sizeof(sockaddr_un{}.sun_path) + 10) {
    dir += "/deeper-directory";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  }
  setenv("MORVACONFIGDIR", dir.c_str(), 1);
  ASSERT_EQ(std::string(paths_sarnsock()), dir + "/sarnsock");
  sarnex_query_set_pause([](unsigned long usec) { pauses.push_back(usec); });

  LogCapture log;
  char answer[64];
  errno = 0;
  EXPECT_EQ(sarnex_query("Vdns 192.0.2.7 a 198.51.100.9 b 67174400\n", answer, sizeof answer), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "301 Internal warning: Unable to connect to sarnex: File name too long"});
  sarnex_query_set_pause(nullptr);
}

}  // namespace
