// A mechanism's settings table: keys under the prefix, defaults, types.
#include "auth/settings.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "tests/support/temp_files.h"

namespace {

// The service field holds seven characters and the terminator, so the eight-letter default
// "firewall" is stored as "firewal". The field bare has no row in kTable and is read through a
// table of its own.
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
  // Each rewrite of config.cf is followed by a step of the fake clock before the next read. Keep
  // the two together when adding a case.
  clock.advance(100);
  sample_settings s{};
  auth_settings_read("sample", kTable, &s);
  EXPECT_EQ(s.port, 49);
  EXPECT_EQ(s.verbose, 1);
  EXPECT_STREQ(s.service, "firewal");  // the default, cut to the field

  // The line port=7 lacks the prefix and must not reach the port field, while "off" has to replace
  // the default of 1 with 0.
  replace_file(dir + "/config.cf",
               "sample.port=0x31\nsample.verbose=off\nsample.service=vpn\nport=7\nbare=9\n");
  clock.advance(100);
  auth_settings_read("sample", kTable, &s);
  EXPECT_EQ(s.port, 49);
  EXPECT_EQ(s.verbose, 0);
  EXPECT_STREQ(s.service, "vpn");

  // This row is read without the sample prefix, so the plain bare=9 line in the file wins over the
  // default of 3.
  const auth_setting whole[] = {AUTH_INT_SETTING(sample_settings, bare, "bare", 3)};
  auth_settings_read("", whole, &s);
  EXPECT_EQ(s.bare, 9);
  replace_file(dir + "/config.cf", "");
  clock.advance(100);
}

// The two text fields differ in size on purpose of the cases below: base holds 15 characters and
// base_user only 7, so a value can fit the first and be cut in the second.
struct server_settings {
  char base[16];
  char base_user[8];
  int32_t limit;
  int32_t on;
};

const auth_setting kServerTable[] = {
    AUTH_TEXT_SETTING(server_settings, base, "base", "o=none"),
    AUTH_TEXT_SETTING_FROM(server_settings, base_user, "base.user", base),
    AUTH_INT_SETTING(server_settings, limit, "limit", 5),
    AUTH_BOOL_SETTING(server_settings, on, "on", 0),
};

// A layered read: the general key, then the layer's own over it; a text
// whose default is an earlier row's value takes that row's final value.
TEST(AuthSettings, LayeredReadsAndDefaultsFromAnotherRow) {
  const std::string dir = test_config_dir();
  FakeClock clock(2000000000);
  // Text that is too long is treated in two ways. A configured value is refused, so the 19
  // characters of p.srv.base leave "o=a" from the general key, whereas a default is cut, so
  // "o=abcdefghij" becomes "o=abcde" in base_user.
  const struct {
    const char* what;
    const char* config;
    const char* layer;
    const char* base;
    const char* base_user;
    int32_t limit;
    int32_t on;
  } cases[] = {
      {"defaults", "", "srv", "o=none", "o=none", 5, 0},
      {"general keys", "p.base=o=a\np.limit=7\np.on=yes\n", "srv", "o=a", "o=a", 7, 1},
      {"the layer over the general key", "p.base=o=a\np.srv.base=o=b\np.limit=7\np.srv.limit=9\n", "srv",
       "o=b", "o=b", 9, 0},
      {"another layer's keys", "p.limit=7\np.other.limit=9\np.other.base=o=c\n", "srv", "o=none", "o=none", 7,
       0},
      {"no layer", "p.srv.limit=9\np.srv.base=o=b\n", nullptr, "o=none", "o=none", 5, 0},
      {"a row's own value over the other row's", "p.base=o=a\np.srv.base.user=ou=u\n", "srv", "o=a", "ou=u",
       5, 0},
      {"bad values keep the general value", "p.limit=7\np.srv.limit=7x\np.on=1\np.srv.on=maybe\n", "srv",
       "o=none", "o=none", 7, 1},
      {"a value longer than its field keeps the value below it",
       "p.base=o=a\np.srv.base=0123456789abcdefXYZ\n", "srv", "o=a", "o=a", 5, 0},
      {"a default from another row cut to the field", "p.base=o=abcdefghij\n", "srv", "o=abcdefghij",
       "o=abcde", 5, 0},
  };
  for (const auto& c : cases) {
    replace_file(dir + "/config.cf", c.config);
    clock.advance(100);
    // A fresh zeroed struct for each case keeps one case's values from passing for the next one's
    // result.
    server_settings s{};
    auth_settings_read("p", kServerTable, &s, c.layer);
    EXPECT_STREQ(s.base, c.base) << c.what;
    EXPECT_STREQ(s.base_user, c.base_user) << c.what;
    EXPECT_EQ(s.limit, c.limit) << c.what;
    EXPECT_EQ(s.on, c.on) << c.what;
  }
  // Leaves config.cf without this test's keys for whatever reads it next.
  replace_file(dir + "/config.cf", "");
  clock.advance(100);
}

}  // namespace
