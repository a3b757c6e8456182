#include "sarnex/gwu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/conf/paths.h"
#include "sarnex/grammar/gwpasswd.h"
#include "sarnex/transient.h"
#include "tests/sarnex/gw_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

struct file_case {
  const char* name;
  std::string text;
  strings users;     // describe_users()
  strings warnings;  // exact log texts
};

std::string w(int line, const std::string& text) {
  return "314 Warning in user file (line " + std::to_string(line) + ": " + text + ")";
}

const std::vector<file_case>& user_file_cases() {
  static const std::vector<file_case> cases = {
      {"fields after the comment are ignored",
       "alice:x1Y.z:100:10:Alice Smith:17000:0:99999\n",
       {"alice|100|10|Alice Smith|1"},
       {}},
      {"empty group id and comment", "bob:pw:12::\n", {"bob|12|-1||1"}, {}},
      {"three colons", "bob:pw:12:\n", {}, {w(1, "parse error, expecting `NUMBER' or `':''")}},
      {"no fourth colon", "bob:pw:12:3\n", {}, {w(1, "parse error, expecting `':''")}},
      {"empty password", "carol::5:1:\n", {}, {w(1, "parse error, expecting `ATEXT'")}},
      {"password of digits", "carol:1234:5:1:\n", {}, {w(1, "parse error, expecting `ATEXT'")}},
      {"blank in the id", "dave:pw: 7:1:\n", {}, {w(1, "parse error, expecting `NUMBER'")}},
      {"letters in the id", "dave:pw:7a:1:\n", {}, {w(1, "parse error, expecting `NUMBER'")}},
      {"ids of zero", "root:x:0:0:\n", {"root|0|0||1"}, {}},
      {"zero-led id", "fay:pw:007:1:\n", {"fay|7|1||1"}, {}},
      {"digits at the line start are a name", "  42:pw:7:1:\n", {"42|7|1||1"}, {}},
      {"a leading blank belongs to the name", " eve:pw:8:1:\n", {" eve|8|1||1"}, {}},
      {"digits and letters are one text", "  42ab:pw:7:1:\n", {"  42ab|7|1||1"}, {}},
      {"digits alone at the line start are a name", "42:pw:7:1:\n", {"42|7|1||1"}, {}},
      {"zero-led digits at the line start are a name", "007:pw:7:1:\n", {"007|7|1||1"}, {}},
      {"a tab before digits at the line start is dropped", "\t42:pw:7:1:\n", {"42|7|1||1"}, {}},
      {"a blank after digits at the line start is kept", "42 :pw:7:1:\n", {"42 |7|1||1"}, {}},
      {"a comma is plain text", "a,b:p,w:7:1:c,d\n", {"a,b|7|1|c,d|1"}, {}},
      {"number as comment", "gus:pw:9:1:2001\n", {"gus|9|1|2001|1"}, {}},
      {"blanks kept in fields", "hal: p w :9:1: the comment \n", {"hal|9|1| the comment |1"}, {}},
      {"duplicate name, any case",
       "alice:x:100:10:A\nALICE:y:101:10:B\n",
       {"alice|100|10|A|1"},
       {w(2, "duplicate name; entry ignored")}},
      {"duplicate id",
       "alice:x:100:10:A\nbob:y:100:10:B\n",
       {"alice|100|10|A|1"},
       {w(2, "duplicate uid; entry ignored")}},
      {"carriage returns",
       "alice:x:100:10:A\r\nbob:y:101:1:B:\r\n",
       {"alice|100|10|A|1", "bob|101|1|B|2"},
       {}},
      {"comments and empty lines count",
       "# users\n\n  # more: with colons\n\talice:x:1:2\n",
       {},
       {w(4, "parse error, expecting `':''")}},
      {"comment after the start is text", "a#b:x:1:2:\n", {"a#b|1|2||1"}, {}},
      {"line of blanks", "alice:x:1:2:\n   \n", {"alice|1|2||1"}, {w(2, "parse error, expecting `':''")}},
      {"line beginning with a colon", ":x:1:2:\n", {}, {w(1, "parse error, expecting `ATEXT' or `NEWLINE'")}},
      {"carriage returns between fields are skipped", "bob\r:pw\r:\r12\r:1:\r\n", {"bob|12|1||1"}, {}},
      {"a carriage return splits a number", "bob:pw:1\r2:1:\n", {}, {w(1, "parse error, expecting `':''")}},
      {"a carriage return before # makes no comment", "\r#x:pw:1:1:\n", {"#x|1|1||1"}, {}},
      {"a number after a carriage return is no name",
       "\r12:x:1:1:\n",
       {},
       {w(1, "parse error, expecting `ATEXT' or `NEWLINE'")}},
      {"last line without a newline",
       "alice:x:1:2:\nbob:y:3:4:c",
       {"alice|1|2||1"},
       {w(2, "parse error, expecting `ATEXT' or `NUMBER' or `NEWLINE' or `':''")}},
      {"last comment without a newline", "alice:x:1:2:\n# end", {"alice|1|2||1"}, {}},
      {"plus is a plain name", "+:x:5:5:\n", {"+|5|5||1"}, {}},
      {"largest id", "max:x:2147483647:2147483647:\n", {"max|2147483647|2147483647||1"}, {}},
      {"id beyond 32 bits", "big:x:2147483648:1:\n", {}, {w(1, "parse error, expecting `NUMBER'")}},
      {"group id beyond 32 bits",
       "big:x:1:99999999999:\n",
       {},
       {w(1, "parse error, expecting `NUMBER' or `':''")}},
      {"big numbers are fine as comment and trailing fields",
       "big:x:1:1:99999999999:99999999999999999999\n",
       {"big|1|1|99999999999|1"},
       {}},
      // After an error the next one is reported only after three tokens.
      {"a malformed line right after another is skipped silently",
       "bad\nalso bad\ncarol:x:3:3:\n",
       {"carol|3|3||3"},
       {w(1, "parse error, expecting `':''")}},
      {"three good tokens end the silence",
       "bad\n\n\nalso\n",
       {},
       {w(1, "parse error, expecting `':''"), w(4, "parse error, expecting `':''")}},
      {"a shifted name counts",
       "bad\n\nalso\n",
       {},
       {w(1, "parse error, expecting `':''"), w(3, "parse error, expecting `':''")}},
      {"a good entry in between",
       "bad\nx:y:1:2:\nalso\n",
       {"x|1|2||2"},
       {w(1, "parse error, expecting `':''"), w(3, "parse error, expecting `':''")}},
      {"silent malformed last line still ends the parse",
       "bad\nalso",
       {},
       {w(1, "parse error, expecting `':''")}},
  };
  return cases;
}

class UserFile : public GwTables {};

TEST_F(UserFile, LinesLoadOrWarnExactly) {
  for (const file_case& c : user_file_cases()) {
    LogCapture cap;
    load_users(c.text);
    EXPECT_EQ(describe_users(), c.users) << c.name;
    EXPECT_EQ(cap.texts(), c.warnings) << c.name;
    gwu_table_clear();
  }
}

TEST_F(UserFile, BothIndexesFindTheRecords) {
  load_users("alice:x:100:10:Alice\nBob:y:7:1:\n");
  ASSERT_NE(gwu_find("ALICE"), nullptr);
  EXPECT_EQ(gwu_find("ALICE"), gwu_find("alice"));
  EXPECT_EQ(gwu_find("aLiCe"), gwu_find_uid(100));
  EXPECT_EQ(gwu_find("bob"), gwu_find_uid(7));
  EXPECT_EQ(gwu_find("alic"), nullptr);
  EXPECT_EQ(gwu_find_uid(8), nullptr);
  const gwu* a = gwu_find("alice");
  EXPECT_EQ(a->password, "x");
  EXPECT_TRUE(gwu_is_file_user(a));
  EXPECT_EQ(gwu_tree_size(gwu_current().by_name), 2u);
  EXPECT_EQ(gwu_tree_size(gwu_current().by_uid), 2u);
}

TEST_F(UserFile, IdsOrderWithoutOverflow) {
  // Ids far apart: a comparison by difference would wrap and lose them.
  load_users("lo:x:0:1:\nhi:x:2147483647:1:\nmid:x:1073741824:1:\nnext:x:2147483646:1:\n");
  for (int32_t id : {0, 2147483647, 1073741824, 2147483646}) {
    ASSERT_NE(gwu_find_uid(id), nullptr) << id;
    EXPECT_EQ(gwu_find_uid(id)->uid, id);
  }
  std::vector<int32_t> order;
  gwu_tree_walk_inorder(gwu_current().by_uid, [&](gwu* u) { order.push_back(u->uid); });
  EXPECT_EQ(order, (std::vector<int32_t>{0, 1073741824, 2147483646, 2147483647}));
}

TEST_F(UserFile, OverLongLineIsDroppedWhole) {
  const std::string comment(GWPASSWD_MAX_LINE, 'x');
  // The tail of the long line would load as a user if it were read as a
  // line of its own.
  const std::string text = "alice:x:1:1:\nlong:x:2:2:" + comment + "\nmallory:x:3:3:\ncarol:x:4:4:\n";
  LogCapture cap;
  load_users(text);
  EXPECT_EQ(describe_users(), (strings{"alice|1|1||1", "carol|4|4||4", "mallory|3|3||3"}));
  EXPECT_EQ(cap.texts(), strings{w(2, "line too long; ignoring")});

  // A line of exactly the limit is read.
  gwu_table_clear();
  const std::string fits = "u:p:1:1:" + std::string(GWPASSWD_MAX_LINE - 8, 'c') + "\n";
  load_users(fits);
  EXPECT_EQ(describe_users().size(), 1u);
}

TEST_F(UserFile, LoadsThroughTheWellKnownPath) {
  const std::string dir = test_config_dir();
  write_file(dir + "/gwpasswd", "alice:x:100:10:A\nbroken\n");
  LogCapture cap;
  EXPECT_EQ(gwpasswd_load(), 0);
  EXPECT_STREQ(paths_gwpasswd(), (dir + "/gwpasswd").c_str());
  EXPECT_EQ(describe_users(), strings{"alice|100|10|A|1"});
  EXPECT_EQ(cap.texts(), strings{w(2, "parse error, expecting `':''")});

  // A missing file leaves the table empty, without a message.
  retire_file(dir + "/gwpasswd");
  cap.clear();
  EXPECT_EQ(gwpasswd_load(), 0);
  EXPECT_TRUE(describe_users().empty());
  EXPECT_EQ(cap.dump(), "");
}

TEST_F(UserFile, LargeFileFromStream) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "user" + std::to_string(i) + ":pw:" + std::to_string(i) + ":1:c\n";
  write_file(dir.file("gwpasswd"), text);
  LogCapture cap;
  EXPECT_EQ(gwpasswd_load_file(dir.file("gwpasswd").c_str()), 0);
  EXPECT_EQ(gwu_tree_size(gwu_current().by_uid), 5000u);
  ASSERT_NE(gwu_find("USER4999"), nullptr);
  EXPECT_EQ(gwu_find("USER4999")->line, 5000);
  EXPECT_EQ(cap.dump(), "");
}

// --- Tree shape: walks follow the binary search tree of insertion order. ---

// A plain unbalanced binary search tree, the reference for the walk order.
struct ref_tree {
  struct node {
    std::string key;
    node* left = nullptr;
    node* right = nullptr;
  };
  node* root = nullptr;
  std::vector<std::unique_ptr<node>> pool;

  static bool less(const std::string& a, const std::string& b) { return gwname_compare(a, b) < 0; }

  void insert(const std::string& k) {
    pool.push_back(std::make_unique<node>());
    pool.back()->key = k;
    node** at = &root;
    while (*at) at = less(k, (*at)->key) ? &(*at)->left : &(*at)->right;
    *at = pool.back().get();
  }
  void remove(const std::string& k) {
    node** at = &root;
    while (*at && (*at)->key != k) at = less(k, (*at)->key) ? &(*at)->left : &(*at)->right;
    node* n = *at;
    if (!n->left) {
      *at = n->right;
    } else if (!n->right) {
      *at = n->left;
    } else {
      // The in-order successor takes the node's place.
      node** s = &n->right;
      while ((*s)->left) s = &(*s)->left;
      node* succ = *s;
      *s = succ->right;
      succ->left = n->left;
      succ->right = n->right;
      *at = succ;
    }
  }
  void preorder(node* n, std::vector<std::string>& out) const {
    if (!n) return;
    out.push_back(n->key);
    preorder(n->left, out);
    preorder(n->right, out);
  }
};

TEST(GwuTree, PreorderMatchesAnUnbalancedTreeThroughInsertsAndRemovals) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    gwu_tree tree(gwu_order::name);
    ref_tree ref;
    std::vector<gwu*> live;
    std::vector<gwu*> all;
    for (int step = 0; step < 300; ++step) {
      if (!live.empty() && rng() % 3 == 0) {
        const size_t i = rng() % live.size();
        gwu_tree_remove(tree, live[i]);
        ref.remove(live[i]->name);
        live.erase(live.begin() + static_cast<long>(i));
        continue;
      }
      gwu* u = gwu_new("n" + std::to_string(rng() % 100000), "", 0, -1, "", 0);
      all.push_back(u);
      LogCapture quiet;
      if (gwu_tree_insert(tree, u, "name", GWFILE_USER, 1) == 0) {
        ref.insert(u->name);
        live.push_back(u);
      }
    }
    std::vector<std::string> got, want;
    gwu_tree_walk_preorder(tree, [&](gwu* u) { got.push_back(u->name); });
    ref.preorder(ref.root, want);
    ASSERT_EQ(got, want) << "round " << round;
    gwu_tree_release(tree, false);
    for (gwu* u : all) gwu_free(u);
  }
}

TEST(GwuTree, UidTreeRefusesDuplicatesWithTheRuleFileWarning) {
  gwu_tree list(gwu_order::uid);
  gwu* a = gwu_new("a", "", 5, -1, "", 1);
  gwu* b = gwu_new("b", "", 5, -1, "", 2);
  LogCapture cap;
  EXPECT_EQ(gwu_tree_insert(list, a, "user id", GWFILE_RULE, 12), 0);
  EXPECT_EQ(gwu_tree_insert(list, b, "user id", GWFILE_RULE, 13), -1);
  EXPECT_EQ(cap.texts(), strings{"309 Warning in config file (line 13: duplicate user id; entry ignored)"});
  EXPECT_EQ(gwu_tree_find_uid(list, b), a);
  gwu_tree_remove(list, a);
  EXPECT_EQ(gwu_tree_find_uid(list, b), nullptr);
  gwu_free(a);
  gwu_free(b);
}

// --- Transient users ---

class Transient : public GwTables {
 protected:
  // A reload as the daemon does it: the old tables are set aside, the
  // files read anew and linked, transient users re-created, the old tables
  // released.
  static void reload(const std::string& users, const std::string& groups) {
    gwu_table* old_users = gwu_table_detach();
    gwg_table* old_groups = gwg_table_detach();
    load_users(users);
    load_groups(groups);
    gwg_link_primary();
    transient_users_recreate(old_users);
    gwg_table_free(old_groups);
    gwu_table_free(old_users);
  }
};

TEST_F(Transient, CreatedWithKnownGroupsAndRemovedWithout) {
  load_users("alice:x:100:10:\n");
  load_groups("staff:c:10:\nops:c:20:\n");
  LogCapture cap;
  transient_user_set("frank", "staff,ghost");
  gwu* f = gwu_find("frank");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(gwu_is_file_user(f));
  EXPECT_EQ(f->line, -1);
  EXPECT_EQ(f->gid, 10);
  EXPECT_EQ(group_names(f), strings{"staff"});
  EXPECT_EQ(gwu_find_uid(f->uid), f);
  // The groups do not list transient users.
  EXPECT_TRUE(member_names(gwg_find("staff")).empty());

  // A text beginning "oob-none" leaves the user as he is.
  transient_user_set("frank", "oob-none");
  transient_user_set("FRANK", "oob-none,ops");
  EXPECT_EQ(group_names(gwu_find("frank")), strings{"staff"});

  // A new list replaces the old one; the first group found is primary.
  transient_user_set("frank", "ghost,ops,,STAFF");
  f = gwu_find("frank");
  EXPECT_EQ(f->gid, 20);
  EXPECT_EQ(group_names(f), (strings{"staff", "ops"}));

  transient_user_set("frank", "ghost");
  EXPECT_EQ(gwu_find("frank"), nullptr);
  EXPECT_EQ(gwu_tree_size(gwu_current().by_uid), 1u);
  EXPECT_EQ(cap.dump(), "");
}

TEST_F(Transient, FileUsersAndEmptyTextsChangeNothing) {
  load_users("alice:x:100:10:\n");
  load_groups("staff:c:10:alice\nops:c:20:\n");
  transient_user_set("ALICE", "ops");
  EXPECT_EQ(group_names(gwu_find("alice")), strings{"staff"});
  EXPECT_EQ(gwu_find("alice")->gid, 10);
  transient_user_set("nobody", "");
  transient_user_set("nobody", ",");
  transient_user_set("nobody", nullptr);
  EXPECT_EQ(gwu_find("nobody"), nullptr);
  transient_user_set("frank", ",ops");
  EXPECT_EQ(group_names(gwu_find("frank")), strings{"ops"});
}

TEST_F(Transient, GroupNamesAreCutTo127Characters) {
  const std::string name127(127, 'g');
  load_groups(name127 + "::30:\n");
  transient_user_set("frank", (name127 + "XYZ").c_str());
  ASSERT_NE(gwu_find("frank"), nullptr);
  EXPECT_EQ(gwu_find("frank")->gid, 30);
}

TEST_F(Transient, IdsComeFromTheCounterWhichNeverGoesBack) {
  const int32_t base = gwu_transient_counter();
  const std::string users = "mike:x:" + std::to_string(base) + ":1:\n";
  load_users(users);
  load_groups("staff:c:10:\n");
  transient_user_set("zed", "staff");
  transient_user_set("frank", "staff");
  transient_user_set("alan", "staff");
  EXPECT_EQ(gwu_find("zed")->uid, base + 1);
  EXPECT_EQ(gwu_find("frank")->uid, base + 2);
  EXPECT_EQ(gwu_find("alan")->uid, base + 3);
  EXPECT_EQ(gwu_transient_counter(), base + 3);

  // Re-created in the walk order of the old name tree (mike, then frank
  // and alan on his left, then zed on his right), with ids from the
  // counter onward.
  reload(users, "staff:c:10:\n");
  EXPECT_EQ(gwu_find("frank")->uid, base + 3);
  EXPECT_EQ(gwu_find("alan")->uid, base + 4);
  EXPECT_EQ(gwu_find("zed")->uid, base + 5);
  EXPECT_EQ(gwu_find("mike")->uid, base);
  EXPECT_EQ(group_names(gwu_find("zed")), strings{"staff"});
}

TEST_F(Transient, ReloadKeepsOnlyThoseWithAGroupAndNoFileRecord) {
  load_users("alice:x:100:10:\n");
  load_groups("staff:c:10:\nops:c:20:\nqa:c:30:\n");
  transient_user_set("frank", "staff,ops");
  transient_user_set("gina", "qa");
  transient_user_set("hank", "ops");
  LogCapture cap;
  // frank keeps ops only, gina loses her only group, hank got a file record.
  reload("alice:x:100:10:\nhank:x:101:10:\n", "ops:c:21:\nstaff2:c:10:\n");
  const gwu* f = gwu_find("frank");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->gid, 21);
  EXPECT_EQ(group_names(f), strings{"ops"});
  EXPECT_EQ(gwu_find("gina"), nullptr);
  EXPECT_TRUE(gwu_is_file_user(gwu_find("hank")));
  EXPECT_EQ(gwu_find("hank")->uid, 101);
  EXPECT_EQ(cap.dump(), "");
}

TEST_F(Transient, EveryTransientUserSurvivesAReloadWhateverTheTreeShape) {
  // Inserted as n, n-2, n-4, … and then n-1, n-3, …: a left chain whose
  // every node has a right child, so a pre-order walk holds one pending
  // subtree per node -- far more than a fixed stack of 16384 would.
  load_groups("staff:c:10:\n");
  const int n = 40000;
  std::vector<std::string> names;
  char buf[16];
  for (int i = n; i > 0; i -= 2) {
    std::snprintf(buf, sizeof buf, "t%06d", i);
    names.push_back(buf);
  }
  for (int i = n - 1; i > 0; i -= 2) {
    std::snprintf(buf, sizeof buf, "t%06d", i);
    names.push_back(buf);
  }
  for (const std::string& s : names) transient_user_set(s.c_str(), "staff");
  ASSERT_EQ(gwu_tree_size(gwu_current().by_name), static_cast<size_t>(n));
  reload("", "staff:c:10:\n");
  EXPECT_EQ(gwu_tree_size(gwu_current().by_name), static_cast<size_t>(n));
  EXPECT_EQ(gwu_tree_size(gwu_current().by_uid), static_cast<size_t>(n));
  EXPECT_NE(gwu_find("t000001"), nullptr);
  EXPECT_NE(gwu_find("t040000"), nullptr);
}

TEST_F(Transient, RecreatedGroupTextStaysWithinItsRoom) {
  // Forty groups of 60-character names: about 2,440 bytes joined, more than
  // the 2,048 the text may hold, so the later names are left out.
  std::string groups;
  std::string list;
  for (int i = 0; i < 40; ++i) {
    std::string name = "g" + std::to_string(100 + i) + std::string(56, 'x');
    groups += name + "::" + std::to_string(100 + i) + ":\n";
    list += (i ? "," : "") + name;
  }
  load_groups(groups);
  transient_user_set("frank", list.c_str());
  ASSERT_EQ(group_names(gwu_find("frank")).size(), 40u);
  reload("", groups);
  const strings kept = group_names(gwu_find("frank"));
  // The list is newest first: g139 … g100; 33 names of 60 fit in 2,038.
  EXPECT_EQ(kept.size(), 33u);
  EXPECT_EQ(gwu_find("frank")->gid, 139);
}

}  // namespace
