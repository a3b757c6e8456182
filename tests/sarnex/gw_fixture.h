// Shared by the user and group table tests: empty tables before and after
// each test, with the table's record counters back at zero afterwards, and
// short descriptions of records for table-driven comparisons.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sarnex/grammar/gwfile.h"
#include "sarnex/grammar/gwgroup.h"
#include "sarnex/grammar/gwpasswd.h"
#include "sarnex/gwg.h"
#include "sarnex/gwu.h"
#include "sarnex/memstat.h"

class GwTables : public ::testing::Test {
 protected:
  void SetUp() override {
    gwg_table_clear();
    gwu_table_clear();
  }
  void TearDown() override {
    gwg_table_clear();
    gwu_table_clear();
    for (memstat_kind k :
         {MEMSTAT_GWU, MEMSTAT_GWU_LIST, MEMSTAT_GWU_TREE, MEMSTAT_GWG, MEMSTAT_GWG_LIST, MEMSTAT_GWG_TREE})
      EXPECT_EQ(memstat[k], 0) << "memstat." << memstat_names[k];
  }

  static void load_users(const std::string& text) { gwpasswd_load_text(text.data(), text.size()); }
  static void load_groups(const std::string& text) { gwgroup_load_text(text.data(), text.size()); }
};

// "name|uid|gid|comment|line" of every user, by name.
inline std::vector<std::string> describe_users() {
  std::vector<std::string> out;
  gwu_tree_walk_inorder(gwu_current().by_name, [&](gwu* u) {
    out.push_back(u->name + "|" + std::to_string(u->uid) + "|" + std::to_string(u->gid) + "|" + u->comment +
                  "|" + std::to_string(u->line));
  });
  return out;
}

// The names of a user's groups, in list order.
inline std::vector<std::string> group_names(const gwu* u) {
  std::vector<std::string> out;
  for (const gwg_list* l = u ? u->groups : nullptr; l; l = l->next) out.push_back(l->group->name);
  return out;
}

// The names of a group's members, in list order.
inline std::vector<std::string> member_names(const gwg* g) {
  std::vector<std::string> out;
  for (const gwu_list* l = g ? g->members : nullptr; l; l = l->next) out.push_back(l->user->name);
  return out;
}

using strings = std::vector<std::string>;
