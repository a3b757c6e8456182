// The daemon's gateway groups, read from gwgroup after the users on every
// load (sarnex/grammar/gwgroup.h).  A group line names its members; each
// member found in the user table gets the group in its group list and the
// group keeps the member in its member list.  After both files are read,
// each user whose primary group id names a group is linked to that group
// as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "sarnex/gwu.h"

// A node of a group's member list; the users belong to the user table.
struct gwu_list {
  gwu* user;
  gwu_list* next;
};

struct gwg {
  std::string name;
  std::string comment;
  int32_t gid;
  gwu_list* members;  // newest first
  int32_t line;       // line of gwgroup that defined the group
};

enum class gwg_order { name, gid };

// A set of groups ordered by name (case-insensitive) or by group id that
// refers to groups without owning them: the index of the table, or the
// group list of a rule.  Group ids need not be unique in the table: a
// search by id takes the first group with the id in the pre-order of the
// name tree as built in insertion order (see gwu_tree).
struct gwg_tree {
  explicit gwg_tree(gwg_order o) : order(o) {}
  gwg_tree(const gwg_tree&) = delete;
  gwg_tree& operator=(const gwg_tree&) = delete;
  ~gwg_tree();

  struct name_node {
    gwg* group;
    uint64_t rank;
  };
  const gwg_order order;
  std::map<std::string, name_node, std::less<>> by_name;  // by gwname_key
  std::map<int32_t, gwg*> by_gid;
  uint64_t next_rank = 0;
  // Name trees: the first group of each id in pre-order, built on demand.
  mutable std::map<int32_t, gwg*> first_of_gid;
  mutable bool first_of_gid_valid = false;
};

// 0, or -1 when the tree holds a group that compares equal: then
// "duplicate <kind>; entry ignored" is logged as a warning of the file
// being read at the line and the caller disposes of the group.  Kind words:
// "group name" (gwgroup), "group id" (a rule's group list).
int gwg_tree_insert(gwg_tree& tree, gwg* group, const char* kind, const char* file, int line);
void gwg_tree_remove(gwg_tree& tree, gwg* group);
// Membership of a group in a tree ordered by group id.
gwg* gwg_tree_find_gid(const gwg_tree& tree, const gwg* group);
gwg* gwg_tree_find_name(const gwg_tree& tree, std::string_view name);
// The first group with the id in pre-order of a name tree; by key in a tree
// ordered by id.
gwg* gwg_tree_find_id(const gwg_tree& tree, int32_t gid);
size_t gwg_tree_size(const gwg_tree& tree);
void gwg_tree_release(gwg_tree& tree, bool with_groups);
void gwg_tree_walk_inorder(const gwg_tree& tree, const std::function<void(gwg*)>& visit);
void gwg_tree_walk_preorder(const gwg_tree& tree, const std::function<void(gwg*)>& visit);

// A new group record (counted) that takes over the member list, and its
// release with its member-list nodes (not the users).
gwg* gwg_new(std::string_view name, std::string_view comment, int32_t gid, gwu_list* members, int32_t line);
void gwg_free(gwg* g);

void gwu_list_free(gwu_list* list);
bool gwu_list_has(const gwu_list* list, const gwu* u);
void gwu_list_push(gwu_list** list, gwu* u);

// --- The process-wide group table. ---

struct gwg_table {
  gwg_tree by_name{gwg_order::name};  // owns the groups
};

gwg_table& gwg_current();
gwg_table* gwg_table_detach();
void gwg_table_restore(gwg_table* old);
void gwg_table_free(gwg_table* t);
void gwg_table_clear();

// Links every user whose primary group id names a group to that group,
// once: called after both files are read.
void gwg_link_primary();

gwg* gwg_find(const char* name);
gwg* gwg_find_name(std::string_view name);
gwg* gwg_find_gid(int32_t gid);
