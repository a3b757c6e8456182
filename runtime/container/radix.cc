// PATRICIA trie of fixed-length keys with contiguous masks.
//
// Each internal node tests one bit; every distinct key has one leaf, the
// head of a chain of its entries ordered most specific first.  The masks of
// entries are also recorded in the mask lists of internal nodes above them,
// so that a search that reached the wrong leaf for a less specific entry can
// back up and descend again with the key cut to that mask.
#include "runtime/container/radix.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

rmutex radix_free_lists_lock;

namespace {

// ---- Process-wide free lists ------------------------------------------------

struct free_item {
  free_item* next;
};

// Byte buffers in size classes of 8 bytes; sizes up to 255 bytes are kept.
constexpr size_t kBufferStep = 8;
constexpr size_t kLargestKept = 255;
constexpr size_t kBufferClasses = kLargestKept / kBufferStep;

struct free_lists {
  free_item* headers;
  free_item* nodes;
  free_item* refs;
  free_item* entries;
  free_item* buffers[kBufferClasses];
};
free_lists lists;  // under radix_free_lists_lock

std::atomic<int> allocation_budget{-1};

bool allocation_allowed() {
  int left = allocation_budget.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left == 0) return false;
    if (allocation_budget.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}

// An object from its list (cleared) or a new zeroed one.
void* take(free_item** list, size_t size) {
  if (!allocation_allowed()) return nullptr;
  free_item* item;
  {
    rmutex_guard hold(radix_free_lists_lock);
    item = *list;
    if (item) *list = item->next;
  }
  if (!item) return calloc(1, size);
  memset(item, 0, size);
  return item;
}

void give(free_item** list, void* object) {
  auto* item = static_cast<free_item*>(object);
  rmutex_guard hold(radix_free_lists_lock);
  item->next = *list;
  *list = item;
}

size_t buffer_size(int len) { return (static_cast<size_t>(len) + kBufferStep - 1) & ~(kBufferStep - 1); }

free_item** buffer_list(size_t size) {
  return size <= kLargestKept ? &lists.buffers[size / kBufferStep - 1] : nullptr;
}

uint8_t* take_buffer(int len) {
  const size_t size = buffer_size(len);
  if (free_item** list = buffer_list(size)) return static_cast<uint8_t*>(take(list, size));
  if (!allocation_allowed()) return nullptr;
  return static_cast<uint8_t*>(calloc(1, size));
}

void give_buffer(uint8_t* buffer, int len) {
  if (!buffer) return;
  if (free_item** list = buffer_list(buffer_size(len)))
    give(list, buffer);
  else
    free(buffer);
}

template <typename T>
T* take_object(free_item** list) {
  return static_cast<T*>(take(list, sizeof(T)));
}

// ---- Keys ------------------------------------------------------------------------

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

bool keys_equal(const radix_tree* t, const uint8_t* a, const uint8_t* b) {
  if (t->key_len == 4) return load32(a) == load32(b);
  return memcmp(a, b, t->key_len) == 0;
}

// Whether (key AND mask) equals target.
bool masked_equal(const radix_tree* t, const uint8_t* key, const uint8_t* mask, const uint8_t* target) {
  if (t->key_len == 4) return (load32(key) & load32(mask)) == load32(target);
  for (int i = 0; i < t->key_len; ++i)
    if ((key[i] & mask[i]) != target[i]) return false;
  return true;
}

bool is_leaf(const radix_node* n) { return n->index < 0; }

// Bit count of a leaf's or a reference's mask.
int bits_of(int16_t index) { return ~index; }

const uint8_t* leaf_key(const radix_node* leaf) {
  return leaf->leaf.key ? leaf->leaf.key : leaf->parent->leaf.key;
}

radix_node* child_for(const radix_node* n, const uint8_t* key) {
  return (key[n->inner.offset] & n->bit_mask) ? n->inner.child1 : n->inner.child0;
}

radix_node* descend(radix_node* n, const uint8_t* key) {
  while (!is_leaf(n)) n = child_for(n, key);
  return n;
}

// Descends with (key AND mask) without building it.
radix_node* descend_masked(radix_node* n, const uint8_t* key, const uint8_t* mask) {
  while (!is_leaf(n)) {
    const int32_t o = n->inner.offset;
    n = (key[o] & mask[o] & n->bit_mask) ? n->inner.child1 : n->inner.child0;
  }
  return n;
}

radix_node*& link_to(radix_node* parent, const radix_node* child) {
  return parent->inner.child0 == child ? parent->inner.child0 : parent->inner.child1;
}

radix_node* leftmost(radix_node* n) {
  while (!is_leaf(n)) n = n->inner.child0;
  return n;
}

// Whether test holds for some trie leaf of the subtree at root.
template <typename Test>
bool any_leaf(radix_node* root, Test test) {
  radix_node* n = leftmost(root);
  for (;;) {
    if (test(n)) return true;
    for (;;) {
      if (n == root) return false;
      radix_node* p = n->parent;
      if (p->inner.child0 == n) {
        n = leftmost(p->inner.child1);
        break;
      }
      n = p;
    }
  }
}

// Visits every trie node of the subtree at root, children before their
// parent; visit may release the node it is given.
template <typename Visit>
void postorder(radix_node* root, Visit visit) {
  radix_node* n = leftmost(root);
  for (;;) {
    if (n == root) {
      visit(n);
      return;
    }
    radix_node* p = n->parent;
    const bool first = p->inner.child0 == n;
    visit(n);
    n = first ? leftmost(p->inner.child1) : p;
  }
}

// Whether a leaf of the subtree, other than except, holds an entry of the mask.
bool subtree_uses(radix_node* root, int16_t index, const radix_node* except) {
  return any_leaf(root, [&](const radix_node* head) {
    for (const radix_node* c = head; c; c = c->leaf.dup_next)
      if (c != except && c->index == index) return true;
    return false;
  });
}

// ---- Masks -----------------------------------------------------------------------

radix_mask_entry* entry_find(const radix_tree* t, int16_t index) {
  for (radix_mask_entry* e = t->masks; e && e->index <= index; e = e->next)
    if (e->index == index) return e;
  return nullptr;
}

void entry_link(radix_tree* t, radix_mask_entry* e) {
  radix_mask_entry* prev = nullptr;
  radix_mask_entry* next = t->masks;
  while (next && next->index < e->index) {
    prev = next;
    next = next->next;
  }
  e->prev = prev;
  e->next = next;
  if (next) next->prev = e;
  (prev ? prev->next : t->masks) = e;
  ++t->n_mask_entries;
  ++t->n_mask_buffers;
}

void entry_unref(radix_tree* t, int16_t index) {
  radix_mask_entry* e = entry_find(t, index);
  if (!e || --e->refs > 0) return;
  (e->prev ? e->prev->next : t->masks) = e->next;
  if (e->next) e->next->prev = e->prev;
  give_buffer(e->mask, t->key_len);
  give(&lists.entries, e);
  --t->n_mask_entries;
  --t->n_mask_buffers;
}

void ref_bind(radix_tree* t, radix_mask_ref* r, radix_mask_entry* e) {
  r->index = e->index;
  r->mask = e->mask;
  r->next = nullptr;
  ++e->refs;
  ++t->n_mask_refs;
}

// The zero-length mask reference stays for the tree's lifetime.
void ref_release(radix_tree* t, radix_mask_ref* r) {
  if (r == t->zero_mask) return;
  entry_unref(t, r->index);
  give(&lists.refs, r);
  --t->n_mask_refs;
}

radix_mask_ref** list_slot(radix_node* n, int16_t index) {
  radix_mask_ref** p = &n->mask_list;
  while (*p && (*p)->index < index) p = &(*p)->next;
  return p;
}

bool list_has(radix_node* n, int16_t index) {
  radix_mask_ref* r = *list_slot(n, index);
  return r && r->index == index;
}

void list_insert(radix_node* n, radix_mask_ref* r) {
  radix_mask_ref** p = list_slot(n, r->index);
  r->next = *p;
  *p = r;
}

void list_remove(radix_tree* t, radix_node* n, int16_t index) {
  if (is_leaf(n)) return;
  radix_mask_ref** p = list_slot(n, index);
  radix_mask_ref* r = *p;
  if (!r || r->index != index || r == t->zero_mask) return;
  *p = r->next;
  ref_release(t, r);
}

// ---- Insertion -------------------------------------------------------------------

// Everything one insertion may take, taken before the tree is touched so
// that a failure leaves it as it was.  What is left over is given back.
struct reservation {
  radix_mask_ref* refs = nullptr;  // spares chained through next
  radix_node* leaf = nullptr;
  radix_node* inner = nullptr;
  uint8_t* key = nullptr;
  radix_mask_entry* entry = nullptr;  // a new mask entry, not yet linked
  uint8_t* entry_mask = nullptr;

  bool take_refs(int n) {
    for (int i = 0; i < n; ++i) {
      auto* r = take_object<radix_mask_ref>(&lists.refs);
      if (!r) return false;
      r->next = refs;
      refs = r;
    }
    return true;
  }

  radix_mask_ref* ref() {
    radix_mask_ref* r = refs;
    refs = r->next;
    return r;
  }

  void give_back(int key_len) {
    while (refs) give(&lists.refs, ref());
    if (leaf) give(&lists.nodes, leaf);
    if (inner) give(&lists.nodes, inner);
    give_buffer(key, key_len);
    if (entry) give(&lists.entries, entry);
    give_buffer(entry_mask, key_len);
    *this = reservation{};
  }
};

radix_node* find_entry(radix_tree* t, const uint8_t* key, int16_t index) {
  radix_node* head = descend(t->top, key);
  if (!keys_equal(t, leaf_key(head), key)) return nullptr;
  for (radix_node* c = head; c && c->index <= index; c = c->leaf.dup_next)
    if (c->index == index) return c;
  return nullptr;
}

// Adds the new leaf to the chain of head; the result stands for the new entry.
radix_node* chain_insert(radix_node* head, radix_node* leaf) {
  radix_node* prev = head;
  radix_node* result = leaf;
  if (leaf->index < head->index) {
    // The trie links to the head record, so the more specific entry moves
    // into it and the head's old entry moves to the new leaf.
    std::swap(head->index, leaf->index);
    std::swap(head->leaf.mask, leaf->leaf.mask);
    leaf->data = head->data;
    head->data = nullptr;
    result = head;
  } else {
    while (prev->leaf.dup_next && prev->leaf.dup_next->index < leaf->index) prev = prev->leaf.dup_next;
  }
  leaf->parent = head;
  leaf->leaf.dup_prev = prev;
  leaf->leaf.dup_next = prev->leaf.dup_next;
  if (leaf->leaf.dup_next) leaf->leaf.dup_next->leaf.dup_prev = leaf;
  prev->leaf.dup_next = leaf;
  return result;
}

// Whether a member of below's chain has a mask that the new node at bit b
// under above must carry: above's bit < m <= b.
bool carried_from_leaf(const radix_node* member, const radix_node* above, int b) {
  const int m = bits_of(member->index);
  return member->leaf.mask && above->index < m && m <= b;
}

// Links the new leaf under a new internal node testing bit b, in the place
// of the link from above to below, and carries below's masks up to it.
void split(radix_tree* t, reservation& r, radix_node* above, radix_node* below, const uint8_t* key,
           radix_node* leaf, int b) {
  radix_node* x = r.inner;
  r.inner = nullptr;
  ++t->n_nodes;
  uint8_t* copy = r.key;
  r.key = nullptr;
  ++t->n_key_buffers;
  memcpy(copy, key, t->key_len);

  leaf->leaf.key = copy;
  leaf->parent = x;
  x->index = static_cast<int16_t>(b);
  x->inner.offset = b >> 3;
  x->bit_mask = static_cast<uint8_t>(0x80 >> (b & 7));
  x->parent = above;
  link_to(above, below) = x;
  if (key[x->inner.offset] & x->bit_mask) {
    x->inner.child1 = leaf;
    x->inner.child0 = below;
  } else {
    x->inner.child0 = leaf;
    x->inner.child1 = below;
  }
  below->parent = x;

  if (is_leaf(below)) {
    radix_mask_ref** tail = &x->mask_list;
    for (radix_node* c = below; c; c = c->leaf.dup_next) {
      if (!carried_from_leaf(c, above, b)) continue;
      radix_mask_ref* ref = r.ref();
      ref_bind(t, ref, entry_find(t, c->index));
      *tail = ref;
      tail = &ref->next;
    }
  } else {
    // The less specific tail of below's list: masks of at most b bits.
    radix_mask_ref** p = &below->mask_list;
    while (*p && bits_of((*p)->index) > b) p = &(*p)->next;
    x->mask_list = *p;
    *p = nullptr;
  }
  t->node_count += 2;
}

// Records the mask of an entry at head's key at the highest ancestor a
// search must back up to, and drops it from that node's children.
void record_mask(radix_tree* t, reservation& r, radix_node* head, radix_mask_entry* e) {
  const int m = bits_of(e->index);
  radix_node* n = head;
  while (n != t->top && n->parent->index >= m) n = n->parent;
  if (n == head) return;
  if (!list_has(n, e->index)) {
    radix_mask_ref* ref = r.ref();
    ref_bind(t, ref, e);
    list_insert(n, ref);
  }
  list_remove(t, n->inner.child0, e->index);
  list_remove(t, n->inner.child1, e->index);
}

// ---- Deletion and flush ------------------------------------------------------------

void release_leaf(radix_tree* t, radix_node* leaf) {
  if (leaf->leaf.mask) ref_release(t, leaf->leaf.mask);
  give(&lists.nodes, leaf);
  --t->n_nodes;
  --t->leaf_count;
}

// Takes the mask of the last entry of a key off the lowest ancestor that
// lists it, unless another entry below that ancestor still uses it.
void unrecord_mask(radix_tree* t, radix_node* leaf) {
  for (radix_node* n = leaf->parent;; n = n->parent) {
    if (list_has(n, leaf->index)) {
      if (!subtree_uses(n, leaf->index, leaf)) list_remove(t, n, leaf->index);
      return;
    }
    if (n == t->top) return;
  }
}

// The masks of a removed internal node go to the sibling that takes its
// place when an entry below the sibling uses them; a leaf sibling needs none
// (a search reaching it walks its chain).
void demote_masks(radix_tree* t, radix_node* removed, radix_node* sibling) {
  radix_mask_ref* r = removed->mask_list;
  removed->mask_list = nullptr;
  while (r) {
    radix_mask_ref* next = r->next;
    if (!is_leaf(sibling) && !list_has(sibling, r->index) && subtree_uses(sibling, r->index, nullptr))
      list_insert(sibling, r);
    else
      ref_release(t, r);
    r = next;
  }
}

void init_empty(radix_tree* t) {
  const auto host = static_cast<int16_t>(~(t->key_len * 8));
  radix_node* left = &t->left_end;
  radix_node* top = &t->top_node;
  radix_node* right = &t->right_end;
  memset(left, 0, sizeof *left);
  memset(top, 0, sizeof *top);
  memset(right, 0, sizeof *right);
  left->parent = right->parent = top;
  left->index = right->index = host;
  left->flags = right->flags = RADIX_END;
  left->leaf.key = t->end_keys;
  right->leaf.key = t->ones;
  top->parent = top;
  top->index = 0;
  top->bit_mask = 0x80;
  top->flags = RADIX_END;
  top->inner = radix_inner{0, left, right};
  top->mask_list = t->zero_mask;
  t->zero_mask->next = nullptr;
  t->top = top;
  t->node_count = 3;
  t->leaf_count = 0;
}

}  // namespace

// ---- Interface ---------------------------------------------------------------------

int mask_bit_count(const void* mask, int length) {
  if (length == 0) return 0;
  if (!mask || length < 0) return -1;
  const auto* p = static_cast<const uint8_t*>(mask);
  int i = 0;
  while (i < length && p[i] == 0xff) ++i;
  if (i == length) return i * 8;
  const uint8_t partial = p[i];
  const int ones = __builtin_clz(static_cast<uint32_t>(static_cast<uint8_t>(~partial)) << 24);
  if (static_cast<uint8_t>(partial << ones) != 0) return -1;
  for (int j = i + 1; j < length; ++j)
    if (p[j] != 0) return -1;
  return i * 8 + ones;
}

int common_prefix_bits(const radix_tree* tree, const void* a, const void* b) {
  if (!tree || !a || !b) return 0;
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  if (tree->key_len == 4) {
    const uint32_t d = ntohl(load32(x) ^ load32(y));
    return d ? __builtin_clz(d) : 32;
  }
  for (int i = 0; i < tree->key_len; ++i) {
    const unsigned d = x[i] ^ y[i];
    if (d) return i * 8 + __builtin_clz(d << 24);
  }
  return tree->key_len * 8;
}

void radix_fail_allocations_after(int n) { allocation_budget.store(n < 0 ? -1 : n); }

int radix_tree_create(radix_tree** tree, int key_len) {
  if (!tree || key_len <= 0 || key_len > RADIX_MAX_KEY_LEN) return -1;
  auto* t = take_object<radix_tree>(&lists.headers);
  if (!t) return -1;
  uint8_t* keys = take_buffer(2 * key_len);
  auto* zero = keys ? take_object<radix_mask_ref>(&lists.refs) : nullptr;
  if (!zero) {
    give_buffer(keys, 2 * key_len);
    give(&lists.headers, t);
    return -1;
  }
  t->key_len = key_len;
  t->end_keys = keys;
  t->ones = keys + key_len;
  memset(t->ones, 0xff, key_len);
  zero->index = ~0;
  zero->mask = keys;  // the all-zeros key is the zero-length mask
  t->zero_mask = zero;
  t->n_mask_refs = 1;
  t->n_key_buffers = 1;
  init_empty(t);
  *tree = t;
  return 0;
}

radix_node* radix_tree_insert(radix_tree* t, const void* key_in, const void* mask_in) {
  if (!t || !key_in) return nullptr;
  const auto* key = static_cast<const uint8_t*>(key_in);
  const int bits = t->key_len * 8;
  int m = bits;
  if (mask_in) {
    m = mask_bit_count(mask_in, t->key_len);
    if (m < 0) return nullptr;
  }
  const bool host = m == bits;
  const auto index = static_cast<int16_t>(~m);
  if (radix_node* found = find_entry(t, key, index)) return found;

  radix_node* head = descend(t->top, key);
  const int b = common_prefix_bits(t, leaf_key(head), key);
  const bool same_key = b == bits;

  // A new key goes under a new node at the first link from the top that
  // leads to a leaf or to a node testing bit b or later.
  radix_node* above = nullptr;
  radix_node* below = nullptr;
  int carried = 0;
  if (!same_key) {
    above = t->top;
    below = child_for(above, key);
    while (!is_leaf(below) && below->index < b) {
      above = below;
      below = child_for(below, key);
    }
    if (is_leaf(below))
      for (const radix_node* c = below; c; c = c->leaf.dup_next) carried += carried_from_leaf(c, above, b);
  }

  reservation r;
  radix_mask_entry* entry = host ? nullptr : entry_find(t, index);
  bool ok = r.take_refs(host ? carried : carried + 2) &&
            (r.leaf = take_object<radix_node>(&lists.nodes)) != nullptr;
  if (ok && !same_key)
    ok = (r.inner = take_object<radix_node>(&lists.nodes)) && (r.key = take_buffer(t->key_len));
  if (ok && !host && !entry)
    ok =
        (r.entry = take_object<radix_mask_entry>(&lists.entries)) && (r.entry_mask = take_buffer(t->key_len));
  if (!ok) {
    r.give_back(t->key_len);
    return nullptr;
  }

  // Nothing below can fail.
  if (r.entry) {
    entry = r.entry;
    entry->index = index;
    entry->mask = r.entry_mask;
    memcpy(entry->mask, mask_in, t->key_len);
    entry_link(t, entry);
    r.entry = nullptr;
    r.entry_mask = nullptr;
  }
  radix_node* leaf = r.leaf;
  r.leaf = nullptr;
  ++t->n_nodes;
  ++t->leaf_count;
  leaf->index = index;
  if (!host) {
    leaf->leaf.mask = r.ref();
    ref_bind(t, leaf->leaf.mask, entry);
  }

  radix_node* result = leaf;
  if (same_key) {
    result = chain_insert(head, leaf);
  } else {
    split(t, r, above, below, key, leaf, b);
    head = leaf;
  }
  if (!host) record_mask(t, r, head, entry);
  r.give_back(t->key_len);
  return result;
}

radix_node* radix_tree_lookup_exact(radix_tree* t, const void* key, const void* mask) {
  if (!t || !key) return nullptr;
  int m = t->key_len * 8;
  if (mask && (m = mask_bit_count(mask, t->key_len)) < 0) return nullptr;
  return find_entry(t, static_cast<const uint8_t*>(key), static_cast<int16_t>(~m));
}

namespace {

// Goes on from the cursor: the rest of the leaf's chain, then the mask lists
// of its ancestors up to and including the top.
void* match_resume(radix_tree* t, const uint8_t* key, radix_node** cursor_node, void** cursor_chain) {
  radix_node* n = *cursor_node;
  radix_mask_ref* ref;
  if (is_leaf(n)) {
    const uint8_t* lkey = leaf_key(n);
    for (auto* c = static_cast<radix_node*>(*cursor_chain); c; c = c->leaf.dup_next) {
      if (c->leaf.mask && masked_equal(t, key, c->leaf.mask->mask, lkey)) {
        *cursor_chain = c->leaf.dup_next;
        return c->data;
      }
    }
    // No key below the all-zeros leaf's ancestors can cover a key that
    // descends to it: every tested bit of the key was 0.
    if (n == &t->left_end) {
      *cursor_node = nullptr;
      *cursor_chain = nullptr;
      return nullptr;
    }
    n = n->parent;
    ref = n->mask_list;
  } else {
    ref = static_cast<radix_mask_ref*>(*cursor_chain);
  }
  for (;;) {
    for (; ref; ref = ref->next) {
      // A mask that keeps the whole key leads to the key's own leaf, whose
      // chain was walked already.
      if (masked_equal(t, key, ref->mask, key)) continue;
      radix_node* x = descend_masked(n, key, ref->mask);
      if (!masked_equal(t, key, ref->mask, leaf_key(x))) continue;
      for (radix_node* c = x; c; c = c->leaf.dup_next) {
        if (c->index == ref->index) {
          *cursor_node = n;
          *cursor_chain = ref->next;
          return c->data;
        }
      }
    }
    if (n == t->top) break;
    n = n->parent;
    ref = n->mask_list;
  }
  *cursor_node = nullptr;
  *cursor_chain = nullptr;
  return nullptr;
}

}  // namespace

void* radix_tree_match_first(radix_tree* t, const void* key_in, radix_node** cursor_node,
                             void** cursor_chain) {
  if (!t || !key_in || !cursor_node || !cursor_chain) return nullptr;
  const auto* key = static_cast<const uint8_t*>(key_in);
  radix_node* leaf = descend(t->top, key);
  *cursor_node = leaf;
  if (keys_equal(t, leaf_key(leaf), key)) {
    *cursor_chain = leaf->leaf.dup_next;
    if (!(leaf->flags & RADIX_END) || leaf->data) return leaf->data;
  } else {
    *cursor_chain = leaf;
  }
  return match_resume(t, key, cursor_node, cursor_chain);
}

void* radix_tree_match_next(radix_tree* t, const void* key, radix_node** cursor_node, void** cursor_chain) {
  if (!t || !key || !cursor_node || !cursor_chain) return nullptr;
  if (!*cursor_node) {
    *cursor_chain = nullptr;
    return nullptr;
  }
  return match_resume(t, static_cast<const uint8_t*>(key), cursor_node, cursor_chain);
}

int radix_tree_delete(radix_tree* t, radix_node* leaf) {
  if (!t || !leaf || !is_leaf(leaf)) return -1;
  if (leaf->flags & RADIX_END) {
    leaf->data = nullptr;
    return 0;
  }
  if (radix_node* prev = leaf->leaf.dup_prev) {
    prev->leaf.dup_next = leaf->leaf.dup_next;
    if (leaf->leaf.dup_next) leaf->leaf.dup_next->leaf.dup_prev = prev;
    release_leaf(t, leaf);
    return 0;
  }
  if (radix_node* next = leaf->leaf.dup_next) {
    // The trie links to the head record: the successor moves into it.
    std::swap(leaf->leaf.mask, next->leaf.mask);
    leaf->index = next->index;
    leaf->data = next->data;
    leaf->leaf.dup_next = next->leaf.dup_next;
    if (leaf->leaf.dup_next) leaf->leaf.dup_next->leaf.dup_prev = leaf;
    release_leaf(t, next);
    return 0;
  }
  // The last entry of its key leaves the trie with its parent node, whose
  // other child takes its place.  The parent is never the top: the top's
  // subtrees always hold an end leaf besides any entry.
  if (leaf->leaf.mask) unrecord_mask(t, leaf);
  radix_node* x = leaf->parent;
  radix_node* sibling = x->inner.child0 == leaf ? x->inner.child1 : x->inner.child0;
  radix_node* above = x->parent;
  link_to(above, x) = sibling;
  sibling->parent = above;
  demote_masks(t, x, sibling);
  give(&lists.nodes, x);
  --t->n_nodes;
  t->node_count -= 2;
  give_buffer(const_cast<uint8_t*>(leaf->leaf.key), t->key_len);
  --t->n_key_buffers;
  release_leaf(t, leaf);
  return 0;
}

void radix_tree_flush(radix_tree* t, radix_release_fn release) {
  if (!t) return;
  auto hand_back = [release](void* data) {
    if (release && data) release(data);
  };
  postorder(t->top, [&](radix_node* n) {
    if (!is_leaf(n)) {
      for (radix_mask_ref* r = n->mask_list; r;) {
        radix_mask_ref* next = r->next;
        ref_release(t, r);
        r = next;
      }
      n->mask_list = nullptr;
      if (!(n->flags & RADIX_END)) {
        give(&lists.nodes, n);
        --t->n_nodes;
      }
      return;
    }
    for (radix_node* c = n->leaf.dup_next; c;) {
      radix_node* next = c->leaf.dup_next;
      hand_back(c->data);
      release_leaf(t, c);
      c = next;
    }
    hand_back(n->data);
    if (n->flags & RADIX_END) return;
    give_buffer(const_cast<uint8_t*>(n->leaf.key), t->key_len);
    --t->n_key_buffers;
    release_leaf(t, n);
  });
  init_empty(t);
}

int radix_tree_is_empty(const radix_tree* t) {
  if (!t) return 1;
  return t->node_count == 3 && !t->left_end.leaf.dup_next && !t->right_end.leaf.dup_next ? 1 : 0;
}

void radix_tree_destroy(radix_tree** tree) {
  if (!tree || !*tree) return;
  radix_tree* t = *tree;
  // Only an empty tree: one whose only entries are chained to an end leaf
  // (the default entry 0/0) would lose them and their masks otherwise.
  if (!radix_tree_is_empty(t)) return;
  give(&lists.refs, t->zero_mask);
  give_buffer(t->end_keys, 2 * t->key_len);
  give(&lists.headers, t);
  *tree = nullptr;
}
