// The daemon's gateway users: the users of gwpasswd, read at start-up and
// on every reload (sarnex/grammar/gwpasswd.h), and transient users, whom an
// authentication vouched for with a list of groups but who have no
// gwpasswd record.
//
// The table has two indexes over the same records, by name (compared
// without regard to case) and by user id; the id index owns the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

struct gwg;

// A node of a user's group list; the groups belong to the group table.
struct gwg_list {
  gwg* group;
  gwg_list* next;
};

struct gwu {
  std::string name;
  std::string password;  // as written in the file; empty for a transient user
  int32_t uid;
  int32_t gid;          // primary group id, -1 when none
  std::string comment;  // empty for a transient user
  gwg_list* groups;     // newest first
  int32_t line;         // line of gwpasswd that defined the user, -1 when transient
};

inline bool gwu_is_file_user(const gwu* u) { return u->line >= 0; }

// Case-insensitive (ASCII) ordering of names.
int gwname_compare(std::string_view a, std::string_view b);
// A character in lower case as names compare (ASCII letters only).
inline char gwname_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The name in lower case: the key of a name tree, so that the tree's
// comparisons are plain byte comparisons in the same order.
std::string gwname_key(std::string_view name);

enum class gwu_order { name, uid };

// A set of users ordered by name or by id that refers to users without
// owning them: an index of the table, or the user list of a rule.
//
// The walk orders of the daemon are those of a binary search tree built in
// insertion order: each name node keeps its insertion rank, and the
// pre-order walk follows the tree those ranks define (the tree of the
// insertion order is the one in which every node was inserted before all
// nodes below it).  Lookups and inserts stay logarithmic whatever the order
// of the file.
struct gwu_tree {
  explicit gwu_tree(gwu_order o) : order(o) {}
  gwu_tree(const gwu_tree&) = delete;
  gwu_tree& operator=(const gwu_tree&) = delete;
  ~gwu_tree();

  struct name_node {
    gwu* user;
    uint64_t rank;
  };
  const gwu_order order;
  std::map<std::string, name_node, std::less<>> by_name;  // by gwname_key
  std::map<int32_t, gwu*> by_uid;
  uint64_t next_rank = 0;
};

// Inserts the user: 0, or -1 when the tree holds a user that compares
// equal; then "duplicate <kind>; entry ignored" is logged as a warning of
// the file being read (GWFILE_USER, GWFILE_RULE) at the line, and the
// caller disposes of the user.
int gwu_tree_insert(gwu_tree& tree, gwu* user, const char* kind, const char* file, int line);

// Takes the user's node out of the tree, as a binary search tree removes a
// node (the in-order successor takes the place of a node with two
// children); the user itself stays.
void gwu_tree_remove(gwu_tree& tree, gwu* user);

// Membership of a user in a tree ordered by id: the tree's user with the
// same id, or null.
gwu* gwu_tree_find_uid(const gwu_tree& tree, const gwu* user);

// Lookups in a tree of the matching order.
gwu* gwu_tree_find_name(const gwu_tree& tree, std::string_view name);
gwu* gwu_tree_find_id(const gwu_tree& tree, int32_t uid);

size_t gwu_tree_size(const gwu_tree& tree);

// Empties the tree; with_records also releases every user it refers to.
void gwu_tree_release(gwu_tree& tree, bool with_records);

// In order of the tree's ordering.
void gwu_tree_walk_inorder(const gwu_tree& tree, const std::function<void(gwu*)>& visit);
// Pre-order (node, left subtree, right subtree) of a name tree as built in
// insertion order.
void gwu_tree_walk_preorder(const gwu_tree& tree, const std::function<void(gwu*)>& visit);

// A new user record (counted), and its release with its group-list nodes
// (not the groups).
gwu* gwu_new(std::string_view name, std::string_view password, int32_t uid, int32_t gid,
             std::string_view comment, int32_t line);
void gwu_free(gwu* u);

// Releases a chain of group-list nodes.
void gwg_list_free(gwg_list* list);
bool gwg_list_has(const gwg_list* list, const gwg* g);
void gwg_list_push(gwg_list** list, gwg* g);

// --- The process-wide user table. ---

struct gwu_table {
  gwu_tree by_name{gwu_order::name};
  gwu_tree by_uid{gwu_order::uid};  // owns the records
};

gwu_table& gwu_current();

// Sets the current table aside (for roll-back and the re-creation of
// transient users) and leaves an empty one in its place.
gwu_table* gwu_table_detach();
// Releases the current table and puts the one set aside back.
void gwu_table_restore(gwu_table* old);
// Releases a table set aside, with its records.
void gwu_table_free(gwu_table* t);
// Releases every record of the current table.
void gwu_table_clear();

gwu* gwu_find(const char* name);
gwu* gwu_find_name(std::string_view name);
gwu* gwu_find_uid(int32_t uid);

// The smallest id at or above the transient id counter that no user has;
// the counter stays at it.  -1 when every id above the counter is taken.
int32_t gwu_next_free_uid();
// The transient id counter (process-wide, never reset).
int32_t gwu_transient_counter();

// A transient user of the name (no password or comment, no group yet)
// with the next free id, in both indexes; null after a 401 message when no
// id is left, or when an index cannot take it.  And its removal from both
// indexes with its release.  transient_user_set (sarnex/transient.h) is
// their caller.
gwu* gwu_transient_new(const char* name);
void gwu_transient_drop(gwu* u);
