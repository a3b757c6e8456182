// Every row of the builtin table against the contract all mechanisms share:
// the table's names, order and reasons; the slots each mechanism fills (the
// reserved one never); and, for every mechanism this build has, a start
// with empty data, one step with an empty input into a tiny prompt buffer,
// the getters, and an end that frees everything (the sanitizer build checks
// for leaks).  A new mechanism fills its row here and in the table.
#include <gtest/gtest.h>

#include <string>

#include "auth/mech/builtin.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_files.h"

namespace {

struct expected_row {
  const char* name;
  const char* reason;
  const char* slots;  // the filled slots, one letter each, in the order of the key below
};

// D destroy, S start, I interact, B interact_buffers, C static_check,
// R remember_success, U user_name, G groups, M method, T message, H scheme,
// L lock_hook, P periodic, F flag bit 0.
const expected_row kRows[] = {
    {"*previous*", nullptr, "DSUMH"},
    {"gwpasswd", nullptr, "DSICUT"},
    {"Tacacsp", nullptr, "DSICUGTH"},
    {"Tacacs+", nullptr, "DSICUGTH"},
    {"radius", nullptr, "DSICUGTH"},
    {"ldap", nullptr, "DSICUGT"},
    {"Sorvatek", nullptr, "DSICUGT"},
    {"cryptocard", nullptr, "DSICUT"},
    {"cache", nullptr, "DSCRU"},
    {"skey", nullptr, "DSIUTF"},
    {"ace", "sdconf.rec file missing or corrupted", "DSICUGT"},
    {"securid", "sdconf.rec file missing or corrupted", "DSICUGT"},
    {"sequence", nullptr, "DSIBCUGMTHLP"},
};

std::string slots_of(const auth_mechanism_ops& o) {
  std::string s;
  const std::pair<bool, char> slots[] = {
      {o.destroy != nullptr, 'D'},      {o.start != nullptr, 'S'},
      {o.interact != nullptr, 'I'},     {o.interact_buffers != nullptr, 'B'},
      {o.static_check != nullptr, 'C'}, {o.remember_success != nullptr, 'R'},
      {o.user_name != nullptr, 'U'},    {o.groups != nullptr, 'G'},
      {o.method != nullptr, 'M'},       {o.message != nullptr, 'T'},
      {o.scheme != nullptr, 'H'},       {o.lock_hook != nullptr, 'L'},
      {o.periodic != nullptr, 'P'},     {(o.flags & AUTH_OPS_STATIC_BY_INTERACTION) != 0, 'F'},
  };
  for (const auto& [set, letter] : slots)
    if (set) s += letter;
  return s;
}

std::string str(const char* s) { return s ? s : "(null)"; }

class BuiltinTable : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();
  FakeClock clock{1700000000};

  void SetUp() override {
    replace_file(dir + "/config.cf", "");
    replace_file(dir + "/gwpasswd", "alice:abNANd1rDfiNc:100:10:Alice\n");
    replace_file(dir + "/authrule.cf", "");
    clock.advance(100);
    auth_registry_test_reset();
    auth_load_mechanisms();
  }
  void TearDown() override { auth_registry_test_reset(); }
};

TEST_F(BuiltinTable, RowsInOrderWithTheirReasons) {
  size_t n = 0;
  for (const auth_builtin* row = auth_builtin_table; row->name; ++row, ++n) {
    ASSERT_LT(n, std::size(kRows));
    EXPECT_STREQ(row->name, kRows[n].name);
    EXPECT_EQ(str(row->reason), str(kRows[n].reason)) << row->name;
    EXPECT_EQ(row->override, nullptr) << row->name;
  }
  EXPECT_EQ(n, std::size(kRows));
  // The same mechanism under two names.
  EXPECT_EQ(auth_builtin_table[2].module, auth_builtin_table[3].module);
  EXPECT_EQ(auth_builtin_table[10].module, auth_builtin_table[11].module);
}

TEST_F(BuiltinTable, EachMechanismFillsItsSlotsAndNoOther) {
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const auth_builtin& row = auth_builtin_table[i];
    auth_mechanism* m = auth_mechanism_find(row.name);
    if (!row.module) {
      EXPECT_EQ(m, nullptr) << row.name << " is not built";
      continue;
    }
    ASSERT_NE(m, nullptr) << row.name;
    EXPECT_EQ(m->name, row.name);
    EXPECT_EQ(slots_of(m->ops), kRows[i].slots) << row.name;
    EXPECT_EQ(m->ops.reserved, nullptr) << row.name;
  }
}

TEST_F(BuiltinTable, EveryMechanismKeepsTheSharedContract) {
  for (const auth_builtin* row = auth_builtin_table; row->name; ++row) {
    if (!row->module) {
      auth_session* s = nullptr;
      EXPECT_EQ(auth_start(row->name, "", 0, nullptr, &s), 1) << row->name;
      EXPECT_EQ(s, nullptr);
      continue;
    }
    SCOPED_TRACE(row->name);
    const auth_mechanism* m = auth_mechanism_find(row->name);
    auth_session* s = nullptr;
    const int started = auth_start(row->name, "", 0, nullptr, &s);
    ASSERT_TRUE(started == 0 || started == 1 || started == -1) << started;
    if (started != 0) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->last_result, -1);
    char buf[256];
    if (!m->ops.method) {
      ASSERT_EQ(auth_get_method(buf, sizeof buf, &s), 0);
      EXPECT_STREQ(buf, "Incomplete");
    }
    EXPECT_EQ(auth_get_message(buf, sizeof buf, &s), 0);
    EXPECT_EQ(auth_get_scheme(buf, sizeof buf, &s), 0);
    const int user = auth_get_user(buf, sizeof buf, &s);
    EXPECT_TRUE(user == 0 || user == 1);

    char tiny[4] = {'#', '#', '#', '#'};
    char empty[1] = "";
    const int r = auth_interact(tiny, sizeof tiny, empty, &s);
    EXPECT_TRUE(r >= -1 && r <= 4) << r;
    EXPECT_LT(strnlen(tiny, sizeof tiny), sizeof tiny);
    EXPECT_EQ(s->last_result, r);

    auth_end(&s);
    EXPECT_EQ(s, nullptr);

    // A static check asked of a mechanism that cannot give one.
    const bool can = m->ops.static_check || (m->ops.flags & AUTH_OPS_STATIC_BY_INTERACTION);
    const int st = auth_start(row->name, "", AUTH_F_STATIC, nullptr, &s);
    if (!can) {
      EXPECT_EQ(st, -1);
    }
    auth_end(&s);
  }
}

}  // namespace
