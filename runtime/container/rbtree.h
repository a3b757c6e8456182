// Red-black tree: the ordered container of the whole system (configuration
// cache, event catalogue, statistics tracking, name cache, NAT tables, the
// datagram engine's dispatch trees and connection tables).
//
// The tree stores pointers to elements that the caller owns and looks at an
// element only through the comparison function passed with every call, so
// one tree type serves every element type.  Each tree carries its own lock:
// every call is safe from any thread, except that the first insertion into
// a null tree pointer (which creates the header) is not locked — create a
// shared tree before sharing its pointer (rbtree_create), or make the first
// insertion under a lock of your own.
//
// The lock is not recursive: a walk callback or a release function must not
// call any operation on the same tree.  To change a tree while walking it,
// collect first and change after the walk.
#pragma once

#include <cstdint>

#include "runtime/thread/thread.h"

constexpr int32_t RBTREE_BLACK = 1;
constexpr int32_t RBTREE_RED = 2;

// The element pointer comes first, so a node pointer is also a pointer to
// the element pointer.  A deletion may move another element into a node
// (the predecessor of the deleted one): keep element pointers, not node
// pointers, across deletions.
struct rbtree_node {
  void* element;
  rbtree_node* left;   // elements that sort before
  rbtree_node* right;  // elements that sort after
  int32_t colour;      // RBTREE_BLACK or RBTREE_RED
};

struct rbtree {
  // Element null and never compared; left link the nil sentinel, right link
  // the root.  The result of deleting the root's element.
  rbtree_node pseudo_root;
  // Black, both links to itself, allocated with the header.  Its element is
  // set to the key before every descent so that every descent ends on a
  // comparison that returns 0.
  rbtree_node* rbtree_nil;
  rmutex lock;
};

// (element of a node, key element): negative when the node's element sorts
// before the key, 0 when equal, positive when after.  Must return 0 when
// given the key as both arguments.
using rbtree_compare_fn = int (*)(const void* node_element, const void* key);

// Visit codes of a walk.
constexpr int RBTREE_BEFORE = 0;   // before the node's children
constexpr int RBTREE_BETWEEN = 1;  // between the subtrees: the in-order visit
constexpr int RBTREE_AFTER = 2;    // after the children
constexpr int RBTREE_LEAF = 3;     // the only visit of a node without children

// (node, visit code, depth); the root has depth 0.
using rbtree_walk_fn = void (*)(const rbtree_node* node, int visit, int depth);
using rbtree_walk_arg_fn = void (*)(const rbtree_node* node, int visit, int depth, void* arg);
using rbtree_release_fn = void (*)(void* element);

// An empty tree, or null when it cannot be allocated.
rbtree* rbtree_create();

// The node holding an element equal to the key (the tree is unchanged), else
// the new node holding the key.  Creates the tree when *tree is null.  Null
// when tree is null, on allocation failure, or when the descent would pass
// 63 ancestors (a tree of more than 2^31 elements).
rbtree_node* rbtree_insert(void* key, rbtree** tree, rbtree_compare_fn compare);

// The node holding an element equal to the key, or null.  Allocates nothing.
rbtree_node* rbtree_find(const void* key, rbtree** tree, rbtree_compare_fn compare);

// Removes the element equal to the key (the element itself is not released).
// Result: the node that was the parent of the node holding it (the pseudo-
// root when that node was the root); null when nothing equal was found, the
// tree is absent or the path limit was reached.
rbtree_node* rbtree_delete(const void* key, rbtree** tree, rbtree_compare_fn compare);

// Visits every node under the tree's lock (codes above).  Nothing for a null
// or empty tree or a null callback.  Visiting the nodes at codes 1 and 3
// lists the elements in ascending order.
void rbtree_walk(rbtree* tree, rbtree_walk_fn fn);
// The same walk, passing the caller's argument to every call.
void rbtree_walk_arg(rbtree* tree, rbtree_walk_arg_fn fn, void* arg);

// Releases every node (calling release, when given, with every non-null
// element: children before their parent, left subtree before right), the
// sentinel, the lock and the header, and sets *tree to null.  Nothing when
// tree or *tree is null.  No other thread may still use the tree.
void rbtree_destroy(rbtree** tree, rbtree_release_fn release);

// 1 for a null pointer, no tree or an empty tree, else 0.
int rbtree_is_empty(rbtree** tree);
