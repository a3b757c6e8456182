// A mechanism's settings table: keys under the prefix, defaults, types.
#include "auth/settings.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "tests/support/temp_files.h"

namespace {

struct sample_settings {
  int32_t port;
  int32_t verbose;
  char service[8];
  int32_t bare;
};

const auth_setting kTable[] = {
    AUTH_INT_SETTING(sample_settings, port, "port", 49),
    AUTH_BOOL_SETTING(sample_settings, verbose, "verbose", 1),
    AUTH_TEXT_SETTING(sample_settings, service, "service", "firewall"),
};

TEST(AuthSettings, TableReadsKeysUnderThePrefixWithDefaults) {
  const std::string dir = test_config_dir();
  FakeClock clock(2000000000);
  replace_file(dir + "/config.cf", "");
  clock.advance(100);
  sample_settings s{};
  auth_settings_read("sample", kTable, &s);
  EXPECT_EQ(s.port, 49);
  EXPECT_EQ(s.verbose, 1);
  EXPECT_STREQ(s.service, "firewal");  // the default, cut to the field

  replace_file(dir + "/config.cf",
               "sample.port=0x31\nsample.verbose=off\nsample.service=vpn\nport=7\nbare=9\n");
  clock.advance(100);
  auth_settings_read("sample", kTable, &s);
  EXPECT_EQ(s.port, 49);
  EXPECT_EQ(s.verbose, 0);
  EXPECT_STREQ(s.service, "vpn");

  const auth_setting whole[] = {AUTH_INT_SETTING(sample_settings, bare, "bare", 3)};
  auth_settings_read("", whole, &s);
  EXPECT_EQ(s.bare, 9);
  replace_file(dir + "/config.cf", "");
  clock.advance(100);
}

}  // namespace
