// Red-black tree without parent links: every descent keeps the path from the
// pseudo-root down on a small stack, and the repairs after an insertion or a
// deletion walk back up that stack.
#include "runtime/container/rbtree.h"

#include <cstdlib>

namespace {

// Ancestors below the pseudo-root that a descent may pass.  A red-black
// tree needs more than 2^31 elements to grow that high.
constexpr int kMaxAncestors = 63;

// The path of one descent: slot 0 is the pseudo-root, slot k the ancestor at
// depth k - 1.  One spare slot for the single rotation of a deletion repair
// that moves the repaired node one level down.
struct rb_path {
  rbtree_node* node[kMaxAncestors + 2];
  int top = 0;  // index of the parent of the current node

  bool push(rbtree_node* n) {
    if (top >= kMaxAncestors) return false;
    node[++top] = n;
    return true;
  }
};

// The header and the sentinel share one allocation.
struct rb_block {
  rbtree header;
  rbtree_node nil;
};

// The link of parent that points at child.  The pseudo-root's left link is
// the sentinel, never a real child, so a real child is always found.
rbtree_node*& link_to(rbtree_node* parent, rbtree_node* child) {
  return parent->left == child ? parent->left : parent->right;
}

bool is_red(const rbtree_node* n) { return n->colour == RBTREE_RED; }

// Turns the subtree at n so that its right child r takes its place.
rbtree_node* rotate_left(rbtree_node* above, rbtree_node* n) {
  rbtree_node* r = n->right;
  n->right = r->left;
  r->left = n;
  link_to(above, n) = r;
  return r;
}

rbtree_node* rotate_right(rbtree_node* above, rbtree_node* n) {
  rbtree_node* l = n->left;
  n->left = l->right;
  l->right = n;
  link_to(above, n) = l;
  return l;
}

// Descends with the key, pushing every node passed on the path.  Result: the
// node holding an equal element, the sentinel when there is none, or null
// when the path limit was reached.  *went_right tells on which side of the
// path's last node the descent left it.
rbtree_node* descend(rbtree* t, const void* key, rbtree_compare_fn compare, rb_path& path, bool* went_right) {
  t->rbtree_nil->element = const_cast<void*>(key);
  path.node[0] = &t->pseudo_root;
  path.top = 0;
  *went_right = true;
  rbtree_node* n = t->pseudo_root.right;
  for (;;) {
    const int c = compare(n->element, key);
    if (c == 0) return n;
    if (!path.push(n)) return nullptr;
    *went_right = c < 0;
    n = c < 0 ? n->right : n->left;
  }
}

// Restores the red-black properties after x was linked in red; path.top is
// x's parent.
void insert_repair(rbtree* t, rbtree_node* x, rb_path& path) {
  int top = path.top;
  while (is_red(path.node[top])) {
    rbtree_node* p = path.node[top];
    rbtree_node* g = path.node[top - 1];  // exists: a red node is never the root
    rbtree_node* above = path.node[top - 2];
    const bool left_side = g->left == p;
    rbtree_node* uncle = left_side ? g->right : g->left;
    if (is_red(uncle)) {
      p->colour = RBTREE_BLACK;
      uncle->colour = RBTREE_BLACK;
      g->colour = RBTREE_RED;
      x = g;
      top -= 2;
      continue;
    }
    if (left_side) {
      if (x == p->right) p = rotate_left(g, p);
      p = rotate_right(above, g);
    } else {
      if (x == p->left) p = rotate_right(g, p);
      p = rotate_left(above, g);
    }
    p->colour = RBTREE_BLACK;
    g->colour = RBTREE_RED;
    break;
  }
  t->pseudo_root.right->colour = RBTREE_BLACK;
}

// Restores the black height after a black node was unlinked and replaced by
// x (possibly the sentinel); path.top is x's parent, never the pseudo-root.
void delete_repair(rbtree* t, rbtree_node* x, rb_path& path) {
  int top = path.top;
  while (path.node[top] != &t->pseudo_root && !is_red(x)) {
    rbtree_node* p = path.node[top];
    // The sibling is never the sentinel: its subtree holds the black height
    // that x's side has lost.  So x is on the left exactly when p->left is x.
    const bool x_left = p->left == x;
    rbtree_node* w = x_left ? p->right : p->left;
    if (is_red(w)) {
      // Turn the red sibling above p; p moves one level down on the path.
      w->colour = RBTREE_BLACK;
      p->colour = RBTREE_RED;
      if (x_left)
        rotate_left(path.node[top - 1], p);
      else
        rotate_right(path.node[top - 1], p);
      path.node[top] = w;
      path.node[++top] = p;
      w = x_left ? p->right : p->left;
    }
    rbtree_node* near = x_left ? w->left : w->right;
    rbtree_node* far = x_left ? w->right : w->left;
    if (!is_red(near) && !is_red(far)) {
      w->colour = RBTREE_RED;
      x = p;
      --top;
      continue;
    }
    if (!is_red(far)) {
      near->colour = RBTREE_BLACK;
      w->colour = RBTREE_RED;
      w = x_left ? rotate_right(p, w) : rotate_left(p, w);
      far = x_left ? w->right : w->left;
    }
    w->colour = p->colour;
    p->colour = RBTREE_BLACK;
    far->colour = RBTREE_BLACK;
    if (x_left)
      rotate_left(path.node[top - 1], p);
    else
      rotate_right(path.node[top - 1], p);
    return;
  }
  if (x != t->rbtree_nil) x->colour = RBTREE_BLACK;
}

struct walk_target {
  rbtree_walk_fn plain;
  rbtree_walk_arg_fn with_arg;
  void* arg;

  void call(const rbtree_node* n, int visit, int depth) const {
    if (plain)
      plain(n, visit, depth);
    else
      with_arg(n, visit, depth, arg);
  }
};

void walk_subtree(const rbtree_node* n, const rbtree_node* nil, const walk_target& fn, int depth) {
  if (n->left == nil && n->right == nil) {
    fn.call(n, RBTREE_LEAF, depth);
    return;
  }
  fn.call(n, RBTREE_BEFORE, depth);
  if (n->left != nil) walk_subtree(n->left, nil, fn, depth + 1);
  fn.call(n, RBTREE_BETWEEN, depth);
  if (n->right != nil) walk_subtree(n->right, nil, fn, depth + 1);
  fn.call(n, RBTREE_AFTER, depth);
}

void walk(rbtree* t, const walk_target& fn) {
  if (!t) return;
  rmutex_guard hold(t->lock);
  if (t->pseudo_root.right != t->rbtree_nil) walk_subtree(t->pseudo_root.right, t->rbtree_nil, fn, 0);
}

void release_subtree(rbtree_node* n, const rbtree_node* nil, rbtree_release_fn release) {
  if (n == nil) return;
  release_subtree(n->left, nil, release);
  release_subtree(n->right, nil, release);
  if (release && n->element) release(n->element);
  free(n);
}

}  // namespace

rbtree* rbtree_create() {
  auto* b = static_cast<rb_block*>(calloc(1, sizeof(rb_block)));
  if (!b) return nullptr;
  rbtree* t = &b->header;
  t->rbtree_nil = &b->nil;
  t->rbtree_nil->left = t->rbtree_nil->right = t->rbtree_nil;
  t->rbtree_nil->colour = RBTREE_BLACK;
  t->pseudo_root.left = t->pseudo_root.right = t->rbtree_nil;
  t->pseudo_root.colour = RBTREE_BLACK;
  return t;  // the all-zero lock is ready for use
}

rbtree_node* rbtree_insert(void* key, rbtree** tree, rbtree_compare_fn compare) {
  if (!tree) return nullptr;
  if (!*tree && !(*tree = rbtree_create())) return nullptr;
  rbtree* t = *tree;
  rmutex_guard hold(t->lock);
  rb_path path;
  bool right;
  rbtree_node* n = descend(t, key, compare, path, &right);
  if (!n) return nullptr;
  if (n != t->rbtree_nil) return n;
  auto* x = static_cast<rbtree_node*>(malloc(sizeof(rbtree_node)));
  if (!x) return nullptr;
  *x = rbtree_node{key, t->rbtree_nil, t->rbtree_nil, RBTREE_RED};
  rbtree_node* parent = path.node[path.top];
  (right ? parent->right : parent->left) = x;
  insert_repair(t, x, path);
  return x;
}

rbtree_node* rbtree_find(const void* key, rbtree** tree, rbtree_compare_fn compare) {
  if (!tree || !*tree) return nullptr;
  rbtree* t = *tree;
  rmutex_guard hold(t->lock);
  t->rbtree_nil->element = const_cast<void*>(key);
  rbtree_node* n = t->pseudo_root.right;
  for (;;) {
    const int c = compare(n->element, key);
    if (c == 0) return n == t->rbtree_nil ? nullptr : n;
    n = c < 0 ? n->right : n->left;
  }
}

rbtree_node* rbtree_delete(const void* key, rbtree** tree, rbtree_compare_fn compare) {
  if (!tree || !*tree) return nullptr;
  rbtree* t = *tree;
  rmutex_guard hold(t->lock);
  rb_path path;
  bool right;
  rbtree_node* n = descend(t, key, compare, path, &right);
  if (!n || n == t->rbtree_nil) return nullptr;
  rbtree_node* result = path.node[path.top];

  // The node to unlink and the child that takes its place: n itself when it
  // has no left subtree, else its in-order predecessor, whose element moves
  // into n.
  rbtree_node* gone = n;
  rbtree_node* child = n->right;
  if (n->left != t->rbtree_nil) {
    if (!path.push(n)) return nullptr;
    gone = n->left;
    while (gone->right != t->rbtree_nil) {
      if (!path.push(gone)) return nullptr;
      gone = gone->right;
    }
    n->element = gone->element;
    child = gone->left;
  }
  rbtree_node* parent = path.node[path.top];
  link_to(parent, gone) = child;
  if (parent == &t->pseudo_root) {
    if (child != t->rbtree_nil) child->colour = RBTREE_BLACK;
  } else if (!is_red(gone)) {
    delete_repair(t, child, path);
  }
  free(gone);
  return result;
}

void rbtree_walk(rbtree* tree, rbtree_walk_fn fn) {
  if (fn) walk(tree, walk_target{fn, nullptr, nullptr});
}

void rbtree_walk_arg(rbtree* tree, rbtree_walk_arg_fn fn, void* arg) {
  if (fn) walk(tree, walk_target{nullptr, fn, arg});
}

void rbtree_destroy(rbtree** tree, rbtree_release_fn release) {
  if (!tree || !*tree) return;
  rbtree* t = *tree;
  rmutex_lock(&t->lock);
  release_subtree(t->pseudo_root.right, t->rbtree_nil, release);
  t->pseudo_root.right = t->rbtree_nil;
  rmutex_unlock(&t->lock);
  if (t->lock.initialised) rmutex_destroy(&t->lock);
  free(reinterpret_cast<rb_block*>(t));
  *tree = nullptr;
}

int rbtree_is_empty(rbtree** tree) {
  if (!tree || !*tree) return 1;
  rbtree* t = *tree;
  rmutex_guard hold(t->lock);
  return t->pseudo_root.right == t->rbtree_nil ? 1 : 0;
}
