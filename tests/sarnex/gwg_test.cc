/*
 * Loads group files from text and checks the resulting table, the links between groups and users,
 * and the warnings logged on the way. Users have to be loaded first, because member names are
 * looked up in the user table while a group line is read. Named members are linked during the
 * load, and gwg_link_primary afterwards adds users by their primary group id. The tables are
 * global, so the fixture empties them around each test.
 */
#include "sarnex/gwg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/conf/paths.h"
#include "sarnex/grammar/gwgroup.h"
#include "tests/sarnex/gw_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

std::string w(int line, const std::string& text) {
  return "317 Warning in group file (line " + std::to_string(line) + ": " + text + ")";
}

// The users 007 and 42 are there so that a zero-led and a plain number can both be found as member
// names.
const char kUsers[] =
    "alice:x:100:1:\n"
    "bob:x:101:1:\n"
    "root:x:0:0:\n"
    "007:x:7:1:\n"
    "42:x:42:1:\n";

// "name|gid|comment|line|member,member" of every group, by name.
strings describe_groups() {
  strings out;
  gwg_tree_walk_inorder(gwg_current().by_name, [&](gwg* g) {
    std::string members;
    for (const std::string& m : member_names(g)) members += (members.empty() ? "" : ",") + m;
    out.push_back(g->name + "|" + std::to_string(g->gid) + "|" + g->comment + "|" + std::to_string(g->line) +
                  "|" + members);
  });
  return out;
}

struct group_case {
  const char* name;
  std::string text;
  strings groups;
  strings warnings;
};

const std::vector<group_case>& group_file_cases() {
  static const std::vector<group_case> cases = {
      {"members in reverse order",
       "staff:Staff group:10:alice,bob\n",
       {"staff|10|Staff group|1|bob,alice"},
       {}},
      {"comma before the first member, zero-led id", "staff::010:,alice\n", {"staff|10||1|alice"}, {}},
      {"a lone 0 is text",
       "wheel:admins:0:root\n",
       {},
       {w(1, "parse error, expecting `ZEROTEXT' or `NUMBER'")}},
      {"id 0 is written 00", "wheel:admins:00:root\n", {"wheel|0|admins|1|root"}, {}},
      {"comma at the end",
       "staff:c:10:alice,\n",
       {},
       {w(1, "parse error, expecting `ATEXT' or `ZEROTEXT' or `NUMBER'")}},
      {"empty member",
       "staff:c:10:alice,,bob\n",
       {},
       {w(1, "parse error, expecting `ATEXT' or `ZEROTEXT' or `NUMBER'")}},
      {"a fourth colon", "staff:c:10:alice:x\n", {}, {w(1, "parse error, expecting `NEWLINE' or `',''")}},
      {"zero-led comment",
       "staff:007:10:alice\n",
       {},
       {w(1, "parse error, expecting `ATEXT' or `NUMBER' or `':''")}},
      {"number as comment", "staff:2001:10:alice\n", {"staff|10|2001|1|alice"}, {}},
      {"numeric name", "123:c:10:alice\n", {}, {w(1, "numeric username 123; ignoring")}},
      {"unknown member",
       "staff:c:10:nobody,alice\n",
       {"staff|10|c|1|alice"},
       {w(1, "unknown user nobody; ignoring")}},
      {"numbers as member names", "staff:c:10:007,42\n", {"staff|10|c|1|42,007"}, {}},
      {"no members", "staff:c:10:\n", {"staff|10|c|1|"}, {}},
      {"duplicate name, any case",
       "staff:c:10:alice\nSTAFF:d:11:bob\n",
       {"staff|10|c|1|alice"},
       {w(2, "duplicate group name; entry ignored")}},
      {"blanks kept", "ops: :20: alice\n", {"ops|20| |1|"}, {w(1, "unknown user  alice; ignoring")}},
      {"text id", "staff:c:ten:alice\n", {}, {w(1, "parse error, expecting `ZEROTEXT' or `NUMBER'")}},
      {"id beyond 32 bits",
       "staff:c:3000000000:alice\n",
       {},
       {w(1, "parse error, expecting `ZEROTEXT' or `NUMBER'")}},
      {"zero-led id beyond 32 bits",
       "staff:c:03000000000:alice\n",
       {},
       {w(1, "parse error, expecting `ZEROTEXT' or `NUMBER'")}},
      {"zero-led name", "007:c:1:\n", {}, {w(1, "parse error, expecting `ATEXT' or `NUMBER' or `NEWLINE'")}},
      {"a lone 0 as a name is text", "0:c:1:\n", {"0|1|c|1|"}, {}},
      {"zero and letters are text", "0a:c:1:\n", {"0a|1|c|1|"}, {}},
      {"blanks and digits are a name as written", "  42:c:1:\n", {"  42|1|c|1|"}, {}},
      {"a comma ends a text", "staff:a,b:10:\n", {}, {w(1, "parse error, expecting `':''")}},
      {"a colon too few", "staff:c:10\n", {}, {w(1, "parse error, expecting `':''")}},
      {"members after the newline are not read",
       "staff:c:10:\n,alice\n",
       {"staff|10|c|1|"},
       {w(2, "parse error, expecting `ATEXT' or `NUMBER' or `NEWLINE'")}},
      {"comments, empty lines and carriage returns",
       "# groups\r\n\r\n  #x:y\nstaff:c:10:alice\r\n",
       {"staff|10|c|4|alice"},
       {}},
      {"carriage returns between tokens are skipped",
       "staff\r:c\r:\r010\r:\ralice\r,\rbob\r\n",
       {"staff|10|c|1|bob,alice"},
       {}},
      {"a carriage return splits a number",
       "staff:c:1\r0:alice\n",
       {},
       {w(1, "parse error, expecting `':''")}},
      {"a tab before # makes a comment", "\t#x:y:1:\n", {}, {}},
      {"a carriage return before # makes no comment", "\r#x:y:1:\n", {"#x|1|y|1|"}, {}},
      {"last line without a newline",
       "ops:c:20:\nstaff:c:10:alice",
       {"ops|20|c|1|"},
       {w(2, "parse error, expecting `NEWLINE' or `',''")}},
      {"unknown users are named before a later error",
       "staff:c:10:nobody:\n",
       {},
       {w(1, "unknown user nobody; ignoring"), w(1, "parse error, expecting `NEWLINE' or `',''")}},
      {"three-token silence after an error",
       "bad\nstaff\nops:c:20:alice\n",
       {"ops|20|c|3|alice"},
       {w(1, "parse error, expecting `':''")}},
  };
  return cases;
}

class GroupFile : public GwTables {
 protected:
  void SetUp() override {
    GwTables::SetUp();
    load_users(kUsers);
  }
};

TEST_F(GroupFile, LinesLoadOrWarnExactly) {
  for (const group_case& c : group_file_cases()) {
    // A fresh capture for each case keeps one case's warnings out of the next comparison.
    LogCapture cap;
    load_groups(c.text);
    EXPECT_EQ(describe_groups(), c.groups) << c.name;
    EXPECT_EQ(cap.texts(), c.warnings) << c.name;
    gwg_table_clear();
    // Users keep only the groups of the current table.
    gwu_tree_walk_inorder(gwu_current().by_name, [](gwu* u) {
      // The users outlive each case, so their lists must be emptied here; without the reset to
      // null they would point to freed nodes when the next case links its groups.
      gwg_list_free(u->groups);
      u->groups = nullptr;
    });
  }
}

TEST_F(GroupFile, MembersAndUsersAreLinkedBothWays) {
  load_groups("staff:Staff group:10:alice,bob\nops::20:bob\n");
  EXPECT_EQ(group_names(gwu_find("alice")), strings{"staff"});
  // A group goes to the head of the user's list, so ops, loaded second, comes first.
  EXPECT_EQ(group_names(gwu_find("bob")), (strings{"ops", "staff"}));
  EXPECT_EQ(gwg_find("STAFF"), gwg_find("staff"));
  EXPECT_EQ(gwg_find("staff")->gid, 10);
  EXPECT_EQ(gwg_find_gid(20), gwg_find("ops"));
  EXPECT_EQ(gwg_find_gid(30), nullptr);
  EXPECT_EQ(gwg_find("nope"), nullptr);
}

TEST_F(GroupFile, DuplicateNameLinksNothing) {
  LogCapture cap;
  load_groups("staff:c:10:alice\nSTAFF:d:11:bob\n");
  // bob is named in the refused line, so an entry must be rejected before any of its members are
  // linked, or he would be left with a group that is not in the table.
  EXPECT_TRUE(group_names(gwu_find("bob")).empty());
  EXPECT_EQ(gwg_find_gid(11), nullptr);
  EXPECT_EQ(cap.texts(), strings{w(2, "duplicate group name; entry ignored")});
}

// All three ways a primary id can turn out are covered: carol matches group 10 and is added, dave
// matches it but is already a member, and erin's id 99 has no group and is passed over.
TEST_F(GroupFile, PrimaryGroupsAreLinkedOnce) {
  gwu_table_clear();
  load_users("carol:x:3:10:\ndave:x:4:10:\nerin:x:5:99:\n");
  load_groups("staff:c:10:dave\n");
  gwg_link_primary();
  // carol is added by her primary id; dave was named and is not added again.
  EXPECT_EQ(member_names(gwg_find("staff")), (strings{"carol", "dave"}));
  EXPECT_EQ(group_names(gwu_find("carol")), strings{"staff"});
  EXPECT_EQ(group_names(gwu_find("dave")), strings{"staff"});
  EXPECT_TRUE(group_names(gwu_find("erin")).empty());
  // A second linking changes nothing.
  gwg_link_primary();
  EXPECT_EQ(member_names(gwg_find("staff")), (strings{"carol", "dave"}));
  EXPECT_EQ(group_names(gwu_find("dave")), strings{"staff"});
}

TEST_F(GroupFile, LinkingWalksUsersByName) {
  gwu_table_clear();
  // Name order ignores case: the walk visits adam, Mary, zoe, and adding each at the head reverses
  // that. Byte order would visit Mary first and give zoe, adam, Mary.
  load_users("zoe:x:1:10:\nadam:x:2:10:\nMary:x:3:10:\n");
  load_groups("staff:c:10:\n");
  gwg_link_primary();
  // Each user goes to the head of the list, in name order.
  EXPECT_EQ(member_names(gwg_find("staff")), (strings{"zoe", "Mary", "adam"}));
}

TEST_F(GroupFile, RepeatedIdsFindTheFirstInPreorder) {
  load_groups("staff:c:10:\nadmin:c:10:\n");
  EXPECT_EQ(gwg_find_gid(10)->name, "staff");  // the root; admin hangs on its left
  gwg_table_clear();

  // Pre-order is not file order: admin, on the left of m, comes before
  // staff on its right.
  gwu_table_clear();
  load_users("carol:x:3:10:\n");
  // m becomes the root, admin its left child and staff its right, so pre-order visits m, admin,
  // staff and id 10 stops at admin although staff was loaded first. Primary linking makes the same
  // choice, so carol joins admin alone.
  load_groups("m:c:1:\nstaff:c:10:\nadmin:c:10:\n");
  EXPECT_EQ(gwg_find_gid(10)->name, "admin");
  gwg_link_primary();
  EXPECT_EQ(group_names(gwu_find("carol")), strings{"admin"});
  EXPECT_TRUE(member_names(gwg_find("staff")).empty());
}

// The group table accepts staff and admin with the same id 10, since its names must differ but its
// ids need not. A tree ordered by gid treats the two as equal, so the second insert returns -1 and
// logs a warning with the given file kind and line.
TEST_F(GroupFile, RuleGroupListsRefuseRepeatedIds) {
  load_groups("staff:c:10:\nadmin:c:10:\nops:c:20:\n");
  gwg_tree list(gwg_order::gid);
  LogCapture cap;
  EXPECT_EQ(gwg_tree_insert(list, gwg_find("staff"), "group id", GWFILE_RULE, 7), 0);
  EXPECT_EQ(gwg_tree_insert(list, gwg_find("admin"), "group id", GWFILE_RULE, 8), -1);
  EXPECT_EQ(cap.texts(), strings{"309 Warning in config file (line 8: duplicate group id; entry ignored)"});
  // The lookup compares ids, not identity: admin was refused, yet searching with it finds staff,
  // which holds the same id.
  EXPECT_EQ(gwg_tree_find_gid(list, gwg_find("admin")), gwg_find("staff"));
  EXPECT_EQ(gwg_tree_find_gid(list, gwg_find("ops")), nullptr);
  // The groups in this tree still belong to the current table, which TearDown clears; the tree's
  // own nodes have to be gone before the fixture checks the counters.
  gwg_tree_release(list, false);
}

TEST_F(GroupFile, LoadsThroughTheWellKnownPathAndMissingIsEmpty) {
  const std::string dir = test_config_dir();
  write_file(dir + "/gwgroup", "staff:c:10:alice\n");
  LogCapture cap;
  EXPECT_EQ(gwgroup_load(), 0);
  EXPECT_STREQ(paths_gwgroup(), (dir + "/gwgroup").c_str());
  EXPECT_EQ(describe_groups(), strings{"staff|10|c|1|alice"});
  retire_file(dir + "/gwgroup");
  // A missing file counts as success and logs nothing, but it must still replace the table: staff
  // from the first load may not survive.
  EXPECT_EQ(gwgroup_load(), 0);
  EXPECT_TRUE(describe_groups().empty());
  EXPECT_EQ(cap.dump(), "");
}

// The member line comes to 128897 bytes and must load as one line. Every user also has primary id
// 1, the id of the group, so linking meets 20000 users who are already members and the size must
// stay at 20000.
TEST_F(GroupFile, LongMemberListsWithinTheLineLimit) {
  std::string users, line = "all:c:1:";
  for (int i = 0; i < 20000; ++i) {
    users += "u" + std::to_string(i) + ":x:" + std::to_string(1000 + i) + ":1:\n";
    line += (i ? "," : "") + std::string("u") + std::to_string(i);
  }
  gwu_table_clear();
  load_users(users);
  LogCapture cap;
  load_groups(line + "\n");
  gwg_link_primary();
  EXPECT_EQ(member_names(gwg_find("all")).size(), 20000u);
  EXPECT_EQ(group_names(gwu_find("u19999")), strings{"all"});
  EXPECT_EQ(cap.dump(), "");
}

}  // namespace
