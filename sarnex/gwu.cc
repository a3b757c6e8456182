/*
 * Keeps the user records, the trees that index them by name and by id, and the one current table
 * that the plain lookups search. A name is folded to lower case before it is searched, an id is
 * searched as it is. A table user belongs in both trees and must leave both before it is freed,
 * since removal finds the node through the name or id in the record. A whole table can be set
 * aside while a new one is filled, then either put back or freed.
 */
#include "sarnex/gwu.h"

#include <cstring>
#include <vector>

#include "runtime/log/log.h"
#include "sarnex/grammar/gwfile.h"
#include "sarnex/gwtree.h"
#include "sarnex/memstat.h"

namespace {

// Transient ids come from here; never reset, not even by a reload.
int32_t transient_counter = 0;

gwu_table* current_table = nullptr;

}  // namespace

// Bytes are compared unsigned, as std::string compares them, so the result agrees with the order
// of gwname_key's keys. When one name is the beginning of the other the shorter comes first: "ann"
// before "Anna".
int gwname_compare(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(gwname_lower(a[i]));
    const unsigned char y = static_cast<unsigned char>(gwname_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string gwname_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = gwname_lower(c);
  return key;
}

// --- Records and lists ---

gwu* gwu_new(std::string_view name, std::string_view password, int32_t uid, int32_t gid,
             std::string_view comment, int32_t line) {
  memstat_add(MEMSTAT_GWU);
  return new gwu{std::string(name), std::string(password), uid, gid, std::string(comment), nullptr, line};
}

void gwu_free(gwu* u) {
  if (!u) return;
  gwg_list_free(u->groups);
  delete u;
  memstat_sub(MEMSTAT_GWU);
}

void gwg_list_free(gwg_list* list) {
  while (list) {
    gwg_list* next = list->next;
    delete list;
    memstat_sub(MEMSTAT_GWG_LIST);
    list = next;
  }
}

bool gwg_list_has(const gwg_list* list, const gwg* g) {
  for (; list; list = list->next)
    if (list->group == g) return true;
  return false;
}

// Adds the group even if the list already has it; gwg_list_has is the test for that.
void gwg_list_push(gwg_list** list, gwg* g) {
  *list = new gwg_list{g, *list};
  memstat_add(MEMSTAT_GWG_LIST);
}

// --- Trees ---

gwu_tree::~gwu_tree() { gwu_tree_release(*this, false); }

int gwu_tree_insert(gwu_tree& tree, gwu* user, const char* kind, const char* file, int line) {
  // Files are often written in order; a hint at the end then makes each
  // insert constant time, and costs one comparison otherwise.
  const size_t before = gwu_tree_size(tree);
  if (tree.order == gwu_order::name)
    tree.by_name.try_emplace(tree.by_name.end(), gwname_key(user->name),
                             gwu_tree::name_node{user, tree.next_rank++});
  else
    tree.by_uid.try_emplace(tree.by_uid.end(), user->uid, user);
  // try_emplace with a hint returns just an iterator, so growth is the sign that the user went in.
  // A refused name still uses up a rank, which does no harm because ranks are compared only for
  // order.
  const bool added = gwu_tree_size(tree) != before;
  if (!added) {
    gwfile_warning(file, line, "duplicate %s; entry ignored", kind);
    return -1;
  }
  memstat_add(MEMSTAT_GWU_TREE);
  return 0;
}

void gwu_tree_remove(gwu_tree& tree, gwu* user) {
  if (tree.order == gwu_order::name) {
    auto it = tree.by_name.find(gwname_key(user->name));
    // The tree may hold another record under this name, as when this user was refused as a
    // duplicate; comparing pointers leaves that one in place.
    if (it == tree.by_name.end() || it->second.user != user) return;
    // A plain erase could change the pre-order walk. With bob at rank 0, ann at 1 and cat at 2,
    // removing bob hands rank 0 to cat, which becomes the root above ann.
    gwtree_remove(tree.by_name, it);
  } else {
    auto it = tree.by_uid.find(user->uid);
    if (it == tree.by_uid.end() || it->second != user) return;
    tree.by_uid.erase(it);
  }
  memstat_sub(MEMSTAT_GWU_TREE);
}

gwu* gwu_tree_find_uid(const gwu_tree& tree, const gwu* user) { return gwu_tree_find_id(tree, user->uid); }

gwu* gwu_tree_find_name(const gwu_tree& tree, std::string_view name) {
  const auto it = tree.by_name.find(gwname_key(name));
  return it == tree.by_name.end() ? nullptr : it->second.user;
}

gwu* gwu_tree_find_id(const gwu_tree& tree, int32_t uid) {
  const auto it = tree.by_uid.find(uid);
  return it == tree.by_uid.end() ? nullptr : it->second;
}

size_t gwu_tree_size(const gwu_tree& tree) {
  return tree.order == gwu_order::name ? tree.by_name.size() : tree.by_uid.size();
}

void gwu_tree_release(gwu_tree& tree, bool with_records) {
  // The size has to be read before the maps are cleared. On a tree already emptied this subtracts
  // 0, so the destructor may run after an explicit release.
  memstat_sub(MEMSTAT_GWU_TREE, static_cast<int>(gwu_tree_size(tree)));
  if (with_records) {
    for (auto& [key, node] : tree.by_name) gwu_free(node.user);
    for (auto& [key, user] : tree.by_uid) gwu_free(user);
  }
  tree.by_name.clear();
  tree.by_uid.clear();
}

void gwu_tree_walk_inorder(const gwu_tree& tree, const std::function<void(gwu*)>& visit) {
  if (tree.order == gwu_order::name)
    for (const auto& [key, node] : tree.by_name) visit(node.user);
  else
    for (const auto& [key, user] : tree.by_uid) visit(user);
}

void gwu_tree_walk_preorder(const gwu_tree& tree, const std::function<void(gwu*)>& visit) {
  // Ranks exist only in name trees, so a tree ordered by id visits nothing here.
  std::vector<std::pair<gwu*, uint64_t>> sorted;
  sorted.reserve(tree.by_name.size());
  for (const auto& [key, node] : tree.by_name) sorted.emplace_back(node.user, node.rank);
  gwtree_preorder(sorted, visit);
}

// --- The table ---

gwu_table& gwu_current() {
  if (!current_table) current_table = new gwu_table;
  return *current_table;
}

gwu_table* gwu_table_detach() {
  // gwu_current makes a table when there is none, so the result is never null; it has to go to
  // gwu_table_restore or gwu_table_free later.
  gwu_table* old = &gwu_current();
  current_table = new gwu_table;
  return old;
}

void gwu_table_restore(gwu_table* old) {
  gwu_table_free(&gwu_current());
  current_table = old;
}

void gwu_table_free(gwu_table* t) {
  if (!t) return;
  // The name index refers; the id index owns.
  gwu_tree_release(t->by_name, false);
  gwu_tree_release(t->by_uid, true);
  // Without this, gwu_current would return the deleted table; with it, the next call makes an
  // empty one.
  if (t == current_table) current_table = nullptr;
  delete t;
}

void gwu_table_clear() {
  gwu_table& t = gwu_current();
  gwu_tree_release(t.by_name, false);
  gwu_tree_release(t.by_uid, true);
}

// The name is converted to a string_view, so it must not be null.
gwu* gwu_find(const char* name) { return gwu_tree_find_name(gwu_current().by_name, name); }
gwu* gwu_find_name(std::string_view name) { return gwu_tree_find_name(gwu_current().by_name, name); }
gwu* gwu_find_uid(int32_t uid) { return gwu_tree_find_id(gwu_current().by_uid, uid); }

// --- Transient users ---

int32_t gwu_transient_counter() { return transient_counter; }

int32_t gwu_next_free_uid() {
  const auto& ids = gwu_current().by_uid.by_uid;
  int32_t id = transient_counter;
  // Follows the run of taken ids from the counter upwards: counter 4 with ids 4, 5 and 7 in use
  // gives 6.
  for (auto it = ids.lower_bound(id); it != ids.end() && it->first == id; ++it) {
    // Stops before the increment would overflow, and leaves the counter where it was.
    if (id == INT32_MAX) return -1;
    ++id;
  }
  transient_counter = id;
  return id;
}

void gwu_transient_drop(gwu* u) {
  gwu_table& t = gwu_current();
  gwu_tree_remove(t.by_name, u);
  gwu_tree_remove(t.by_uid, u);
  gwu_free(u);
}

gwu* gwu_transient_new(const char* name) {
  const int32_t uid = gwu_next_free_uid();
  if (uid < 0) {
    log_message("401 Internal error: no user id left for transient user %s", name);
    return nullptr;
  }
  // Line -1 is what makes gwu_is_file_user false. The counter still stands at this uid, so the
  // next call finds it taken and moves on.
  gwu* u = gwu_new(name, "", uid, -1, "", -1);
  gwu_table& t = gwu_current();
  if (gwu_tree_insert(t.by_name, u, "name", GWFILE_USER, -1) != 0) {
    gwu_free(u);
    return nullptr;
  }
  if (gwu_tree_insert(t.by_uid, u, "uid", GWFILE_USER, -1) != 0) {
    // The name index already refers to the record and would be left pointing at freed memory.
    gwu_tree_remove(t.by_name, u);
    gwu_free(u);
    return nullptr;
  }
  return u;
}
