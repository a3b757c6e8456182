/*
 * Holds the groups, their member lists and the trees that index them, and owns the one table in
 * force. A tree is ordered by name or by gid, and only the matching map is filled. Trees merely
 * point at groups: records are freed by gwg_free or by a release that asks for it. A reload can
 * detach the table, fill a fresh one, then free the old table or restore it. Once users and groups
 * are loaded, gwg_link_primary joins each user to the group of its gid.
 */
#include "sarnex/gwg.h"

#include <vector>

#include "sarnex/grammar/gwfile.h"
#include "sarnex/gwtree.h"
#include "sarnex/memstat.h"

namespace {
// Null until gwg_current creates a table on demand, and again after the table in force is freed.
gwg_table* current_table = nullptr;
}  // namespace

// --- Records and lists ---

gwg* gwg_new(std::string_view name, std::string_view comment, int32_t gid, gwu_list* members, int32_t line) {
  memstat_add(MEMSTAT_GWG);
  return new gwg{std::string(name), std::string(comment), gid, members, line};
}

// Frees the member list cells but not the users they point at. A group still in a tree must be
// removed first, since removal reads its name or gid.
void gwg_free(gwg* g) {
  if (!g) return;
  gwu_list_free(g->members);
  delete g;
  memstat_sub(MEMSTAT_GWG);
}

void gwu_list_free(gwu_list* list) {
  while (list) {
    gwu_list* next = list->next;
    delete list;
    memstat_sub(MEMSTAT_GWU_LIST);
    list = next;
  }
}

bool gwu_list_has(const gwu_list* list, const gwu* u) {
  for (; list; list = list->next)
    if (list->user == u) return true;
  return false;
}

// Adds at the front without looking for a duplicate; callers test membership beforehand.
void gwu_list_push(gwu_list** list, gwu* u) {
  *list = new gwu_list{u, *list};
  memstat_add(MEMSTAT_GWU_LIST);
}

// --- Trees ---

gwg_tree::~gwg_tree() { gwg_tree_release(*this, false); }

// Returns -1 on a duplicate key, and the group then stays with the caller. The end hint makes
// input already in key order cheap to add; other input still lands in its right place.
int gwg_tree_insert(gwg_tree& tree, gwg* group, const char* kind, const char* file, int line) {
  const size_t before = gwg_tree_size(tree);
  if (tree.order == gwg_order::name)
    tree.by_name.try_emplace(tree.by_name.end(), gwname_key(group->name),
                             gwg_tree::name_node{group, tree.next_rank++});
  else
    tree.by_gid.try_emplace(tree.by_gid.end(), group->gid, group);
  // The hinted try_emplace returns only an iterator, so the change in size tells whether the key
  // was new.
  const bool added = gwg_tree_size(tree) != before;
  if (!added) {
    gwfile_warning(file, line, "duplicate %s; entry ignored", kind);
    return -1;
  }
  tree.first_of_gid_valid = false;
  memstat_add(MEMSTAT_GWG_TREE);
  return 0;
}

void gwg_tree_remove(gwg_tree& tree, gwg* group) {
  if (tree.order == gwg_order::name) {
    auto it = tree.by_name.find(gwname_key(group->name));
    // A different group under the same key, such as the one that won over a duplicate, stays in
    // place.
    if (it == tree.by_name.end() || it->second.group != group) return;
    gwtree_remove(tree.by_name, it);
  } else {
    auto it = tree.by_gid.find(group->gid);
    if (it == tree.by_gid.end() || it->second != group) return;
    tree.by_gid.erase(it);
  }
  tree.first_of_gid_valid = false;
  memstat_sub(MEMSTAT_GWG_TREE);
}

gwg* gwg_tree_find_gid(const gwg_tree& tree, const gwg* group) { return gwg_tree_find_id(tree, group->gid); }

gwg* gwg_tree_find_name(const gwg_tree& tree, std::string_view name) {
  const auto it = tree.by_name.find(gwname_key(name));
  return it == tree.by_name.end() ? nullptr : it->second.group;
}

gwg* gwg_tree_find_id(const gwg_tree& tree, int32_t gid) {
  if (tree.order == gwg_order::gid) {
    const auto it = tree.by_gid.find(gid);
    return it == tree.by_gid.end() ? nullptr : it->second;
  }
  // Ids repeat in the name tree; the first in pre-order wins.  One walk
  // serves every search until the tree changes.
  if (!tree.first_of_gid_valid) {
    // The index is rebuilt only after an insert, removal or release, so changing the gid of a
    // group already in the tree would go unnoticed.
    tree.first_of_gid.clear();
    gwg_tree_walk_preorder(tree, [&tree](gwg* g) { tree.first_of_gid.try_emplace(g->gid, g); });
    tree.first_of_gid_valid = true;
  }
  const auto it = tree.first_of_gid.find(gid);
  return it == tree.first_of_gid.end() ? nullptr : it->second;
}

size_t gwg_tree_size(const gwg_tree& tree) {
  return tree.order == gwg_order::name ? tree.by_name.size() : tree.by_gid.size();
}

void gwg_tree_release(gwg_tree& tree, bool with_groups) {
  // The size must be read before the maps are cleared, or the count would not drop.
  memstat_sub(MEMSTAT_GWG_TREE, static_cast<int>(gwg_tree_size(tree)));
  if (with_groups) {
    for (auto& [key, node] : tree.by_name) gwg_free(node.group);
    for (auto& [key, group] : tree.by_gid) gwg_free(group);
  }
  tree.by_name.clear();
  tree.by_gid.clear();
  tree.first_of_gid.clear();
  tree.first_of_gid_valid = false;
}

void gwg_tree_walk_inorder(const gwg_tree& tree, const std::function<void(gwg*)>& visit) {
  if (tree.order == gwg_order::name)
    for (const auto& [key, node] : tree.by_name) visit(node.group);
  else
    for (const auto& [key, group] : tree.by_gid) visit(group);
}

void gwg_tree_walk_preorder(const gwg_tree& tree, const std::function<void(gwg*)>& visit) {
  std::vector<std::pair<gwg*, uint64_t>> sorted;
  sorted.reserve(tree.by_name.size());
  // Key order plus insertion rank is what gwtree_preorder works from. A gid tree has no names
  // here, so nothing is visited.
  for (const auto& [key, node] : tree.by_name) sorted.emplace_back(node.group, node.rank);
  gwtree_preorder(sorted, visit);
}

// --- The table ---

gwg_table& gwg_current() {
  if (!current_table) current_table = new gwg_table;
  return *current_table;
}

gwg_table* gwg_table_detach() {
  gwg_table* old = &gwg_current();
  current_table = new gwg_table;
  return old;
}

// The argument must not be the table in force, which is freed first.
void gwg_table_restore(gwg_table* old) {
  gwg_table_free(&gwg_current());
  current_table = old;
}

void gwg_table_free(gwg_table* t) {
  if (!t) return;
  // The tree's destructor drops entries only, so the groups are freed here.
  gwg_tree_release(t->by_name, true);
  if (t == current_table) current_table = nullptr;
  delete t;
}

void gwg_table_clear() { gwg_tree_release(gwg_current().by_name, true); }

gwg* gwg_find(const char* name) { return gwg_tree_find_name(gwg_current().by_name, name); }
gwg* gwg_find_name(std::string_view name) { return gwg_tree_find_name(gwg_current().by_name, name); }
gwg* gwg_find_gid(int32_t gid) { return gwg_tree_find_id(gwg_current().by_name, gid); }

// --- Linking ---

void gwg_link_primary() {
  gwu_tree_walk_inorder(gwu_current().by_name, [](gwu* u) {
    if (u->gid < 0) return;
    gwg* g = gwg_find_gid(u->gid);
    if (!g) return;
    // The group file links both sides of every membership at once, so the
    // user is in the group's member list exactly when the group is in the
    // user's group list; testing the user's short list spares a walk of a
    // member list that may hold every user.
    if (gwg_list_has(u->groups, g)) return;
    // Both lists change together, which keeps the test above valid and makes a second run add
    // nothing.
    gwg_list_push(&u->groups, g);
    gwu_list_push(&g->members, u);
  });
}
