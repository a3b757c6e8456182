// The query client and the gwpasswd lookup as the single-threaded programs
// use them (nuvraui asks sarnex with the channel closed after each answer;
// nuvrad looks users up): over the single-threaded lock back end, nothing
// is reported about the locks and every call comes back.
#include <gtest/gtest.h>

#include <string>

#include "auth/gwpass.h"
#include "policy/sarnex_query.h"
#include "runtime/conf/paths.h"
#include "tests/support/fake_sarnex.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

TEST(QuerySingleThreaded, EveryQueryOpensAndClosesItsConnection) {
  test_config_dir();
  FakeSarnex sarnex;
  sarnex.set_default([](const std::string&) { return std::string("Edns ftp \n"); });
  sarnex.start();
  LogCapture log;
  char answer[2100];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sarnex_query("E192.0.2.7@192.0.2.1 client.example alice staff\n", answer, sizeof answer), 0);
    EXPECT_STREQ(answer, "Edns ftp \n");
  }
  EXPECT_EQ(sarnex.connections(), 3u);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  sarnex_query_test_reset();
}

TEST(QuerySingleThreaded, GwpasswdLookups) {
  const std::string dir = test_config_dir();
  replace_file(paths_gwpasswd(), "alice:abNANd1rDfiNc:100:10:Alice:::::gwpasswd\n");
  LogCapture log;
  EXPECT_EQ(gwpass_user_exists("alice"), 1);
  EXPECT_EQ(gwpass_user_exists("alice"), 1);
  EXPECT_EQ(gwpass_user_exists("bob"), 0);
  ASSERT_EQ(gwpass_set_password("alice", "secret"), 0);
  gwpass_record r;
  ASSERT_NE(gwpass_lookup("alice", &r), nullptr);
  EXPECT_STREQ(gw_crypt("secret", r.hash), r.hash);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  retire_file(paths_gwpasswd());
}

}  // namespace
