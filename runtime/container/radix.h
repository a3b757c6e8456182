// Radix tree: a PATRICIA trie of fixed-length keys with contiguous masks (an
// address and a prefix length), in the shape of the 4.4BSD routing tree.  It
// answers which entries cover a key, most specific first, one answer at a
// time through a cursor.  The NAT tables keep their pools and mappings here
// under 4-byte IPv4 keys in network byte order.
//
// Bit 0 of a key is the most significant bit of byte 0.  A mask is a byte
// string of the key's length: leading one bits, then only zeros.  A missing
// mask and an all-ones mask both make a host entry.  Keys are stored as
// given; callers store keys whose bits outside the mask are zero.
//
// A tree has no lock: callers serialise all calls on one tree.  Nodes, mask
// records and buffers of all trees come from process-wide free lists guarded
// by radix_free_lists_lock, held only while one object is taken or returned.
#pragma once

#include <cstdint>

#include "runtime/thread/thread.h"

// A mask as kept in an internal node's mask list (the masks of the entries
// below it whose search must back up to this node), and as each masked leaf
// holds its own.  Every reference counts on the tree's mask entry.
struct radix_node;

struct radix_mask_ref {
  int16_t index;         // one's complement of the mask's bit count
  const uint8_t* mask;   // bytes owned by the mask entry
  radix_mask_ref* next;  // next in a mask list, most specific first
};

// One per distinct mask of a tree, in a list ordered by index ascending.
struct radix_mask_entry {
  int16_t index;
  uint8_t* mask;
  int32_t refs;  // radix_mask_ref records pointing at it
  radix_mask_entry* next;
  radix_mask_entry* prev;
};

constexpr uint8_t RADIX_END = 0x01;  // flag: one of the three built-in nodes

struct radix_inner {
  int32_t offset;  // byte of the tested bit
  radix_node* child0;
  radix_node* child1;
};

struct radix_leaf {
  // Set on the head of a duplicate chain only; the other leaves of a chain
  // share the head's key.
  const uint8_t* key;
  radix_mask_ref* mask;  // null for a host entry
  radix_node* dup_next;
  radix_node* dup_prev;
};

// Every distinct key has one leaf in the trie, the head of its duplicate
// chain; the entries with the same key and other masks follow it, most
// specific first (a host entry is always the head).  The head record always
// stays the head: a more specific entry moves into it (and its old entry to
// a new leaf after it), and deleting the head moves its successor into it.
// So a leaf pointer may come to stand for another entry of the same key
// after an insertion or deletion on that key; radix_tree_lookup_exact finds
// an entry's current leaf.
struct radix_node {
  radix_mask_ref* mask_list;  // internal nodes; empty in leaves
  // Trie nodes: the parent (the top node is its own parent).  Chain members
  // after the head: the head.
  radix_node* parent;
  // Internal node: the number of the tested bit (0 and up).  Leaf: the one's
  // complement of its mask bit count (more specific masks have smaller
  // indexes; every leaf has a negative index).
  int16_t index;
  uint8_t bit_mask;  // internal nodes: the tested bit within its byte
  uint8_t flags;     // RADIX_END
  union {
    radix_inner inner;
    radix_leaf leaf;
  };
  void* data;  // leaves: the caller's word, null when the leaf is made
};

struct radix_tree {
  // Objects the tree holds, for checks.
  uint32_t n_mask_entries;
  uint32_t n_mask_refs;  // includes the zero-length mask reference
  uint32_t n_nodes;      // leaves and internal nodes taken for entries
  uint32_t n_mask_buffers;
  uint32_t n_key_buffers;  // includes the buffer of the two end keys
  radix_node* top;
  int32_t key_len;            // bytes
  uint8_t* end_keys;          // all-zeros key followed by the all-ones key
  uint8_t* ones;              // second half of end_keys
  int32_t node_count;         // trie nodes: 3 for an empty tree
  int32_t leaf_count;         // leaves taken for entries (chain members included)
  radix_mask_ref* zero_mask;  // bit count 0, in the top's list for the tree's lifetime
  radix_mask_entry* masks;    // the mask table
  radix_node left_end;        // key all zeros, host entry
  radix_node top_node;        // tests bit 0
  radix_node right_end;       // key all ones, host entry
};

extern rmutex radix_free_lists_lock;

// Longest key: leaf indexes are signed 16 bits.
constexpr int RADIX_MAX_KEY_LEN = 4095;

// Builds an empty tree of keys of key_len bytes and stores it in *tree.  0,
// or -1 for a null pointer, a length outside 1..RADIX_MAX_KEY_LEN, or an
// allocation failure (everything taken is given back).
int radix_tree_create(radix_tree** tree, int key_len);

// The leaf of the entry with this key and mask (null mask: host entry): the
// existing one, else a new one whose data word is null.  Null for a null
// tree or key, a non-contiguous mask or an allocation failure.
radix_node* radix_tree_insert(radix_tree* tree, const void* key, const void* mask);

// The leaf with exactly this key and mask (all-ones counts as none), or null.
radix_node* radix_tree_lookup_exact(radix_tree* tree, const void* key, const void* mask);

// The data word of the most specific entry covering the key, or null when
// none does; sets the cursor for radix_tree_match_next.  The end leaves (the
// host entries all-zeros and all-ones) count only once their data word is
// set.  Null, cursor untouched, for a null argument.
//
// The cursor is either a leaf and a leaf of its chain (the chain walk) or an
// internal node and a radix_mask_ref of its list (the back-up walk).
void* radix_tree_match_first(radix_tree* tree, const void* key, radix_node** cursor_node,
                             void** cursor_chain);

// The data word of the next covering entry after the cursor; null, with both
// cursor fields cleared, when none is left.  An entry can be yielded twice
// (once from its key's chain, again through an ancestor's mask list);
// callers that must see each entry once skip the repeats.
void* radix_tree_match_next(radix_tree* tree, const void* key, radix_node** cursor_node, void** cursor_chain);

// Removes the entry of one leaf: 0, or -1 for a null argument or an internal
// node.  An end leaf only has its data word cleared.  The entry's data is
// not released.
int radix_tree_delete(radix_tree* tree, radix_node* leaf);

using radix_release_fn = void (*)(void* data);

// Removes every entry, calling release (when given) with every non-null data
// word, and leaves the empty tree.
void radix_tree_flush(radix_tree* tree, radix_release_fn release);

// 1 for a null tree, or when it has no entry beyond the end leaves; else 0.
int radix_tree_is_empty(const radix_tree* tree);

// Gives an empty tree back and clears *tree; a tree that still holds an
// entry is left as it is (flush it first).
void radix_tree_destroy(radix_tree** tree);

// Number of leading one bits of a mask of length bytes; -1 for a null or
// non-contiguous mask; 0 for a length of 0.
int mask_bit_count(const void* mask, int length);

// Number of leading bits two keys of the tree share, up to the key length.
int common_prefix_bits(const radix_tree* tree, const void* a, const void* b);

// Test seam: the next n objects come from the free lists or the heap as
// usual and every later one fails, until called again; -1 lifts the limit.
void radix_fail_allocations_after(int n);
