/*
 * Tests a radix tree that maps fixed-length keys with prefix masks to data words which the caller
 * stores in the returned leaf. A search passes its cursor, a node and a chain pointer, from
 * radix_tree_match_first to radix_tree_match_next until null comes back. Hand-picked IPv4 cases
 * come first, then random trees compared with a linear scan, then failing allocations and threads.
 * Throughout, tree_ok recounts links, orders and reference counts from the nodes themselves, and
 * holds_nothing checks the state after a flush. A tree has to be flushed before it is destroyed,
 * because destroying leaves one with entries alone.
 */
#include "runtime/container/radix.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The bytes are in network order, so the first octet is byte 0 and bit 0 of a key is the top bit
// of that octet.
bytes ip(const char* dotted) {
  bytes k(4);
  EXPECT_EQ(inet_pton(AF_INET, dotted, k.data()), 1) << dotted;
  return k;
}

// Sets the leading bits, counted from the top bit of byte 0. For 12 bits in 4 bytes, the first
// eight steps fill byte 0 and the next four give byte 1 the value 0xf0: ff f0 00 00. Zero bits
// leave the mask all zero.
bytes mask_of(int bits, int len) {
  bytes m(len, 0);
  for (int i = 0; i < bits; ++i) m[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return m;
}

// The mask has to be at least as long as the key, since the loop runs over the length of the key.
bytes masked(const bytes& key, const bytes& mask) {
  bytes out(key.size());
  for (size_t i = 0; i < key.size(); ++i) out[i] = key[i] & mask[i];
  return out;
}

// Data words are plain void pointers, so the const has to be cast away. The labels are string
// literals that outlive every tree, and nothing frees them.
void* tag(const char* label) { return const_cast<char*>(label); }

// Every yield of one search, bounded in count.
std::vector<void*> all_yields(radix_tree* t, const uint8_t* key, size_t limit = 4096) {
  // Repeats are kept, because a search may yield an entry more than once and some tests check
  // exactly that.
  std::vector<void*> out;
  radix_node* node = nullptr;
  void* chain = nullptr;
  for (void* d = radix_tree_match_first(t, key, &node, &chain); d && out.size() < limit;
       d = radix_tree_match_next(t, key, &node, &chain))
    out.push_back(d);
  // A search that has run out has to leave both parts of its cursor null.
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(chain, nullptr);
  return out;
}

// Structural checks: parent links, tested bits rising downwards, leaves
// where the tested bits lead, chains ordered most specific first, mask lists
// ordered without repeats, and every mask entry's count equal to the
// references that point at it.
::testing::AssertionResult tree_ok(const radix_tree* t) {
  // References counted per mask, keyed by index. An entry with an n-bit mask has the index ~n, so
  // /8 is -9 and /24 is -25: rising indexes mean falling prefix lengths.
  std::map<int, int> refs_by_index;
  int trie_nodes = 0, leaves = 0, refs = 1;  // the zero-length reference
  std::string why;
  // Nodes still to visit, each with the parent it was reached from. The top node is its own
  // parent, which is also what ends the climb from a leaf further down.
  std::vector<std::pair<const radix_node*, const radix_node*>> todo{{t->top, t->top}};
  const int bits = t->key_len * 8;
  while (!todo.empty() && why.empty()) {
    auto [n, parent] = todo.back();
    todo.pop_back();
    ++trie_nodes;
    if (n->parent != parent) why = "parent link";
    // An index of zero or more marks an internal node and is the number of the bit it tests;
    // leaves have negative ones.
    if (n->index >= 0) {
      if (n != t->top && n->index <= parent->index) why = "bit order";
      // Bit 15, for example, is found with offset 1 and mask 0x01.
      if (n->inner.offset != n->index / 8 || n->bit_mask != (0x80 >> (n->index % 8))) why = "bit position";
      // Lower than the index of any reference, so the first one passes the order check.
      int last = INT16_MIN;
      for (const radix_mask_ref* r = n->mask_list; r; r = r->next) {
        if (r->index <= last) why = "mask list order";
        last = r->index;
        // The tree's own zero-length reference may hang on the top node alone. It was counted when
        // refs started at 1 and belongs to no mask entry, so it skips the counting below.
        if (r == t->zero_mask) {
          if (n != t->top) why = "zero mask off the top";
          continue;
        }
        ++refs_by_index[r->index];
        ++refs;
      }
      todo.push_back({n->inner.child0, n});
      todo.push_back({n->inner.child1, n});
      continue;
    }
    // The leaf's key must agree with every bit tested on its way down.
    for (const radix_node* c = n; c != t->top;) {
      const radix_node* p = c->parent;
      const bool one = n->leaf.key[p->inner.offset] & p->bit_mask;
      // A set bit leads to child1 and a clear one to child0, so the side this node hangs on has to
      // agree with the key.
      if ((p->inner.child1 == c) != one) why = "leaf off its path";
      c = p;
    }
    int last = INT16_MIN;
    // Entries with the same key but different masks form a chain, with its head in the trie. The
    // others carry no key of their own, name the head as their parent and are linked both ways.
    for (const radix_node* c = n; c; c = c->leaf.dup_next) {
      if (c != n && (c->parent != n || c->leaf.key || c->leaf.dup_prev->leaf.dup_next != c))
        why = "chain links";
      if (c->index <= last) why = "chain order";
      last = c->index;
      // A host entry covers the whole key and stores no mask. With 4-byte keys its index is ~32,
      // or -33, which puts it before the other entries of its chain.
      if ((c->index == ~bits) != (c->leaf.mask == nullptr)) why = "host entry with a mask";
      if (c->leaf.mask) {
        if (c->leaf.mask->index != c->index) why = "leaf mask index";
        ++refs_by_index[c->index];
        ++refs;
      }
      // The tree's built-in end leaves are not part of leaf_count, while each further chain member
      // is.
      if (!(c->flags & RADIX_END)) ++leaves;
    }
  }
  if (!why.empty()) return ::testing::AssertionFailure() << why;
  // Chain members behind the head do not count as trie nodes; they appear in leaf_count instead.
  if (trie_nodes != t->node_count)
    return ::testing::AssertionFailure() << "node count " << t->node_count << ", found " << trie_nodes;
  if (static_cast<uint32_t>(refs) != t->n_mask_refs)
    return ::testing::AssertionFailure() << "mask references " << t->n_mask_refs << ", found " << refs;
  int entries = 0;
  int last = INT16_MIN;
  for (const radix_mask_entry* e = t->masks; e; e = e->next, ++entries) {
    if (e->index <= last) return ::testing::AssertionFailure() << "mask table order";
    last = e->index;
    if (mask_bit_count(e->mask, t->key_len) != ~e->index)
      return ::testing::AssertionFailure() << "mask bytes of index " << e->index;
    // An entry that nothing refers to reads as 0 here, because the map creates the missing count.
    if (e->refs != refs_by_index[e->index])
      return ::testing::AssertionFailure()
             << "mask /" << ~e->index << " counts " << e->refs << ", found " << refs_by_index[e->index];
    // Removing each count that was matched leaves those whose mask has no entry in the table,
    // which the check after the loop reports.
    refs_by_index.erase(e->index);
  }
  if (!refs_by_index.empty()) return ::testing::AssertionFailure() << "reference without a mask entry";
  // Each mask entry owns one buffer for its bytes, so the two counters have to stay equal.
  if (static_cast<uint32_t>(entries) != t->n_mask_entries || t->n_mask_buffers != t->n_mask_entries)
    return ::testing::AssertionFailure() << "mask entry counters";
  if (leaves != t->leaf_count) return ::testing::AssertionFailure() << "leaf count";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult holds_nothing(const radix_tree* t) {
  // What a new tree has from the start: the zero-length reference, one key buffer, and three
  // nodes, which are the top and the two end leaves.
  if (t->n_mask_entries || t->n_mask_refs != 1 || t->n_nodes || t->n_mask_buffers || t->n_key_buffers != 1 ||
      t->node_count != 3 || t->leaf_count || t->masks)
    return ::testing::AssertionFailure()
           << "entries " << t->n_mask_entries << " refs " << t->n_mask_refs << " nodes " << t->n_nodes
           << " mask buffers " << t->n_mask_buffers << " key buffers " << t->n_key_buffers << " node count "
           << t->node_count << " leaf count " << t->leaf_count;
  return ::testing::AssertionSuccess();
}

// A tree of IPv4 keys with labelled entries.
class Radix : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(radix_tree_create(&t_, 4), 0); }
  // The order matters: the structure is checked while the entries are still there, and the flush
  // comes before the destroy, which would refuse a tree with entries and leave t_ set.
  void TearDown() override {
    EXPECT_TRUE(tree_ok(t_));
    radix_tree_flush(t_, nullptr);
    EXPECT_TRUE(holds_nothing(t_));
    radix_tree_destroy(&t_);
    EXPECT_EQ(t_, nullptr);
  }

  // A prefix of 32 bits goes in with a null mask, the other way to write a host entry. Adding the
  // same prefix again returns its existing leaf and overwrites the label.
  radix_node* add(const char* addr, int bits, const char* label) {
    const bytes key = ip(addr), mask = mask_of(bits, 4);
    radix_node* leaf = radix_tree_insert(t_, key.data(), bits == 32 ? nullptr : mask.data());
    EXPECT_NE(leaf, nullptr) << addr << "/" << bits;
    if (leaf) leaf->data = tag(label);
    return leaf;
  }

  // Passes a full mask even for 32 bits, so lookups of host entries depend on all ones meaning the
  // same as no mask.
  radix_node* exact(const char* addr, int bits) {
    const bytes key = ip(addr), mask = mask_of(bits, 4);
    return radix_tree_lookup_exact(t_, key.data(), mask.data());
  }

  std::vector<std::string> yields(const char* addr) {
    std::vector<std::string> out;
    // The key is a temporary that is gone after this expression, but by then all_yields has
    // finished the search and returned its own vector.
    for (void* d : all_yields(t_, ip(addr).data())) out.push_back(static_cast<const char*>(d));
    return out;
  }

  using labels = std::vector<std::string>;
  radix_tree* t_ = nullptr;
};

TEST_F(Radix, NestedPrefixesYieldMostSpecificFirst) {
  add("10.0.0.0", 8, "/8");
  add("10.1.0.0", 16, "/16");
  add("10.1.2.3", 32, "host");
  EXPECT_EQ(yields("10.1.2.3"), (labels{"host", "/16", "/8"}));
  // The same entry comes back twice, first from the leaf and then from an internal node above it.
  // Callers have to put up with repeats.
  EXPECT_EQ(yields("10.2.0.1"), (labels{"/8", "/8"}));
  EXPECT_EQ(yields("11.0.0.1"), labels{});
  EXPECT_TRUE(tree_ok(t_));
}

TEST_F(Radix, RepeatOfSlashEightComesFromNodeTestingBitFifteen) {
  add("10.0.0.0", 8, "/8");
  add("10.1.0.0", 16, "/16");
  add("10.1.2.3", 32, "host");
  const bytes key = ip("10.2.0.1");
  radix_node* node = nullptr;
  void* chain = nullptr;
  EXPECT_EQ(radix_tree_match_first(t_, key.data(), &node, &chain), tag("/8"));
  ASSERT_NE(node, nullptr);
  EXPECT_LT(node->index, 0) << "first from the leaf's chain";
  EXPECT_EQ(radix_tree_match_next(t_, key.data(), &node, &chain), tag("/8"));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->index, 15);
  EXPECT_EQ(radix_tree_match_next(t_, key.data(), &node, &chain), nullptr);
  // Asking again after the end is allowed and keeps returning null.
  EXPECT_EQ(radix_tree_match_next(t_, key.data(), &node, &chain), nullptr);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(chain, nullptr);
}

TEST_F(Radix, SameKeyWithAnotherMaskJoinsChainMostSpecificFirst) {
  radix_node* sixteen = add("10.1.0.0", 16, "/16");
  // The same key and mask again give back the same leaf, and leaf_count stays at 1.
  EXPECT_EQ(add("10.1.0.0", 16, "/16"), sixteen);
  EXPECT_EQ(t_->leaf_count, 1);
  radix_node* twenty_four = add("10.1.0.0", 24, "/24");
  // The trie links to the chain's head record, so the more specific entry
  // moved into it and /16 now lives in the next leaf.
  EXPECT_EQ(twenty_four, sixteen);
  radix_node* moved = exact("10.1.0.0", 16);
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, twenty_four);
  EXPECT_EQ(moved->data, tag("/16"));
  EXPECT_EQ(exact("10.1.0.0", 24), twenty_four);
  EXPECT_EQ(yields("10.1.0.5"), (labels{"/24", "/16"}));
  EXPECT_EQ(yields("10.1.1.5"), (labels{"/16"}));
}

TEST_F(Radix, NonContiguousMaskFailsAndAllOnesIsHost) {
  const bytes key = ip("10.0.0.0"), bad = ip("255.0.255.0"), ones = ip("255.255.255.255");
  EXPECT_EQ(radix_tree_insert(t_, key.data(), bad.data()), nullptr);
  EXPECT_EQ(radix_tree_lookup_exact(t_, key.data(), bad.data()), nullptr);
  // A refused mask leaves nothing behind, neither a node nor a mask entry.
  EXPECT_TRUE(holds_nothing(t_));
  radix_node* host = radix_tree_insert(t_, key.data(), ones.data());
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->leaf.mask, nullptr);
  EXPECT_EQ(radix_tree_insert(t_, key.data(), nullptr), host);
  EXPECT_EQ(radix_tree_lookup_exact(t_, key.data(), nullptr), host);
  EXPECT_EQ(radix_tree_lookup_exact(t_, key.data(), ones.data()), host);
  // Host entries need no entry in the mask table, even when the caller passed the mask as all
  // ones.
  EXPECT_EQ(t_->n_mask_entries, 0u);
}

TEST_F(Radix, DefaultEntryIsLastForEveryKey) {
  add("0.0.0.0", 0, "default");
  add("10.0.0.0", 8, "/8");
  add("192.168.0.0", 16, "/16");
  // Shares its all-zero key with the default entry, so both sit in one chain, where the /8 has to
  // come first.
  add("0.0.0.0", 8, "zero/8");
  add("128.0.0.0", 1, "upper half");
  for (const char* k : {"0.0.0.0", "0.1.2.3", "10.9.9.9", "192.168.1.1", "200.1.1.1", "255.255.255.255",
                        "1.2.3.4", "127.0.0.1"}) {
    const auto y = yields(k);
    ASSERT_FALSE(y.empty()) << k;
    EXPECT_EQ(y.back(), "default") << k;
    // Other entries may repeat in one search, but the default has to turn up exactly once and
    // last, since users of the tree may stop there.
    EXPECT_EQ(std::count(y.begin(), y.end(), "default"), 1) << k;
  }
  EXPECT_EQ(yields("0.1.2.3"), (labels{"zero/8", "default"}));
  // 192 is 128 or more, so the one-bit prefix matches as well and lies between the /16 and the
  // default.
  EXPECT_EQ(yields("192.168.1.1"), (labels{"/16", "upper half", "default"}));
}

TEST_F(Radix, EndLeavesCountOnlyOnceTheirDataIsSet) {
  const bytes zero = ip("0.0.0.0"), ones = ip("255.255.255.255");
  // The all-zero and the all-ones key already have leaves inside the tree, so inserting them
  // allocates nothing and hands out those leaves.
  EXPECT_EQ(radix_tree_insert(t_, zero.data(), nullptr), &t_->left_end);
  EXPECT_EQ(radix_tree_insert(t_, ones.data(), nullptr), &t_->right_end);
  // A search passes over an end leaf whose data is null, so these leaves stay invisible until the
  // caller stores a word.
  EXPECT_EQ(yields("0.0.0.0"), labels{});
  EXPECT_EQ(yields("255.255.255.255"), labels{});
  t_->left_end.data = tag("zero");
  t_->right_end.data = tag("ones");
  EXPECT_EQ(yields("0.0.0.0"), (labels{"zero"}));
  EXPECT_EQ(yields("255.255.255.255"), (labels{"ones"}));
  EXPECT_EQ(yields("0.0.0.1"), labels{});
  // Deleting a built-in leaf clears its data but keeps the leaf, which the trie needs as its edge.
  EXPECT_EQ(radix_tree_delete(t_, &t_->left_end), 0);
  EXPECT_EQ(t_->left_end.data, nullptr);
  EXPECT_EQ(yields("0.0.0.0"), labels{});
  // A word on a bare end leaf does not count as an entry: right_end still has its data here.
  EXPECT_EQ(radix_tree_is_empty(t_), 1);
}

TEST_F(Radix, DeleteRefusesNullAndInternalNodes) {
  add("10.0.0.0", 8, "/8");
  EXPECT_EQ(radix_tree_delete(nullptr, exact("10.0.0.0", 8)), -1);
  EXPECT_EQ(radix_tree_delete(t_, nullptr), -1);
  EXPECT_EQ(radix_tree_delete(t_, t_->top), -1);
  // The parent of a leaf is an internal node. Its type is the same as a leaf's, so only the index
  // tells the tree that it cannot be deleted.
  radix_node* inner = exact("10.0.0.0", 8)->parent;
  ASSERT_GE(inner->index, 0);
  EXPECT_EQ(radix_tree_delete(t_, inner), -1);
  EXPECT_EQ(yields("10.2.3.4"), (labels{"/8"}));
}

TEST_F(Radix, DeletingChainHeadMovesSuccessorIntoIt) {
  radix_node* head = add("10.1.0.0", 24, "/24");
  add("10.1.0.0", 16, "/16");
  add("10.0.0.0", 8, "/8");
  ASSERT_EQ(radix_tree_delete(t_, head), 0);
  // The record stays and its content changes: head now stands for the /16, and a pointer kept to
  // the former /16 record would be stale. Look entries up again after a delete.
  EXPECT_EQ(exact("10.1.0.0", 16), head);
  EXPECT_EQ(head->data, tag("/16"));
  EXPECT_EQ(exact("10.1.0.0", 24), nullptr);
  EXPECT_TRUE(tree_ok(t_));
  EXPECT_EQ(yields("10.1.0.5"), (labels{"/16", "/8"}));
  // The last entry of a key takes its leaf and the node above it along.
  ASSERT_EQ(radix_tree_delete(t_, exact("10.1.0.0", 16)), 0);
  EXPECT_TRUE(tree_ok(t_));
  EXPECT_EQ(t_->node_count, 5);
  EXPECT_EQ(yields("10.1.0.5"), (labels{"/8"}));
  ASSERT_EQ(radix_tree_delete(t_, exact("10.0.0.0", 8)), 0);
  EXPECT_TRUE(tree_ok(t_));
  EXPECT_TRUE(holds_nothing(t_));
  EXPECT_EQ(radix_tree_is_empty(t_), 1);
}

TEST_F(Radix, FlushHandsBackEveryDataWordOnce) {
  add("0.0.0.0", 0, "default");
  add("10.0.0.0", 8, "/8");
  add("10.1.0.0", 16, "/16");
  add("10.1.0.0", 24, "/24");
  add("10.1.2.3", 32, "host");
  // The flush frees this leaf too, but the callback is not called for a null word, so nothing
  // stands for it in the expected set.
  radix_tree_insert(t_, ip("10.9.0.0").data(), mask_of(16, 4).data());  // data left null
  t_->right_end.data = tag("ones");
  // Static because the callback is a plain function pointer, so its lambda cannot capture a local.
  // The multiset would show a word handed back twice.
  static std::multiset<std::string> released;
  released.clear();
  radix_tree_flush(t_, [](void* d) { released.insert(static_cast<const char*>(d)); });
  EXPECT_EQ(released, (std::multiset<std::string>{"default", "/8", "/16", "/24", "host", "ones"}));
  EXPECT_TRUE(holds_nothing(t_));
  EXPECT_TRUE(tree_ok(t_));
  EXPECT_EQ(radix_tree_is_empty(t_), 1);
  EXPECT_EQ(t_->right_end.data, nullptr);
  EXPECT_EQ(yields("10.1.2.3"), labels{});
  // A flushed tree can be filled again without being created anew.
  add("10.0.0.0", 8, "/8 again");
  EXPECT_EQ(yields("10.1.2.3"), (labels{"/8 again"}));
}

// A tree whose only entry hangs on an end leaf (the default entry) still
// holds something: destroying it would lose the entry and its mask.
TEST_F(Radix, DestroyLeavesTreeWithDefaultEntryAlone) {
  add("0.0.0.0", 0, "default");
  // The default entry has the all-zero key, so it hangs on the left end leaf and adds no trie
  // node. The node count alone therefore cannot tell whether the tree is empty.
  EXPECT_EQ(t_->node_count, 3);
  EXPECT_EQ(radix_tree_is_empty(t_), 0);
  // Destroying through a copy keeps t_ valid for the checks and for TearDown, whatever happens to
  // the copy.
  radix_tree* same = t_;
  radix_tree_destroy(&same);
  EXPECT_EQ(same, t_);
  EXPECT_EQ(yields("1.2.3.4"), (labels{"default"}));
}

TEST(RadixCreate, RefusesBadArguments) {
  radix_tree* t = nullptr;
  EXPECT_EQ(radix_tree_create(nullptr, 4), -1);
  EXPECT_EQ(radix_tree_create(&t, 0), -1);
  EXPECT_EQ(radix_tree_create(&t, -4), -1);
  EXPECT_EQ(radix_tree_create(&t, RADIX_MAX_KEY_LEN + 1), -1);
  // Failed calls leave the caller's pointer as it was.
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(radix_tree_is_empty(nullptr), 1);
  radix_tree_destroy(nullptr);
  radix_tree_destroy(&t);
  radix_tree_flush(nullptr, nullptr);
  const bytes key = ip("10.0.0.0");
  EXPECT_EQ(radix_tree_insert(nullptr, key.data(), nullptr), nullptr);
  EXPECT_EQ(radix_tree_lookup_exact(nullptr, key.data(), nullptr), nullptr);
  // Markers that are neither null nor real nodes. They are compared but not followed, and show
  // that a search without a tree writes nothing to its cursor.
  radix_node* node = reinterpret_cast<radix_node*>(&t);
  void* chain = &t;
  EXPECT_EQ(radix_tree_match_first(nullptr, key.data(), &node, &chain), nullptr);
  EXPECT_EQ(node, reinterpret_cast<radix_node*>(&t)) << "cursor untouched";
  EXPECT_EQ(chain, &t);
}

TEST(RadixMasks, BitCountAndCommonPrefix) {
  struct {
    std::vector<uint8_t> mask;
    int bits;
  } masks[] = {
      {{0xff, 0xff, 0x00, 0x00}, 16},
      {{0xff, 0xff, 0xff, 0xff}, 32},
      {{0, 0, 0, 0}, 0},
      {{0xff, 0x00, 0xff, 0x00}, -1},
      {{0xfe, 0, 0, 0}, 7},
      {{0xf4, 0, 0, 0}, -1},
      {{0xff, 0xff, 0xff, 0xfe}, 31},
      {{0x80, 0, 0, 1}, -1},
      {{0x7f, 0xff, 0xff, 0xff}, -1},
      {{}, 0},
  };
  // A mask counts only if its ones are contiguous from the top bit: 0xf4 is 11110100 and has a
  // gap, and 0x7f starts with a zero. Both give -1, while an empty mask has 0 bits.
  for (const auto& c : masks) EXPECT_EQ(mask_bit_count(c.mask.data(), c.mask.size()), c.bits);
  // A null mask with a length is an error, unlike the empty mask above.
  EXPECT_EQ(mask_bit_count(nullptr, 4), -1);

  // A length of 5 leaves one byte beyond a whole 32-bit word, so the tail of a key is compared as
  // well.
  for (int len : {4, 5}) {
    radix_tree* t = nullptr;
    ASSERT_EQ(radix_tree_create(&t, len), 0);
    const int bits = len * 8;
    std::mt19937 rng(len);
    for (int i = 0; i < 200; ++i) {
      bytes a(len), b(len);
      for (auto& x : a) x = rng();
      const int shared = rng() % (bits + 1);
      b = a;
      // Flipping this bit makes it the first difference. With shared at 10, byte 1 changes by
      // 0x20. If shared equals the key's length in bits, the keys stay equal and the full length
      // is expected.
      if (shared < bits) b[shared / 8] ^= static_cast<uint8_t>(0x80 >> (shared % 8));
      // Differences further on are random and must not change the result.
      for (int j = shared + 1; j < bits; ++j)
        if (rng() & 1) b[j / 8] ^= static_cast<uint8_t>(0x80 >> (j % 8));
      EXPECT_EQ(common_prefix_bits(t, a.data(), b.data()), shared);
    }
    radix_tree_destroy(&t);
  }
}

// ---- Against a brute-force scan --------------------------------------------------

struct model_entry {
  // Already masked to its prefix, so that a match is a plain comparison.
  bytes key;
  int bits;
};

class RadixBruteForce : public ::testing::TestWithParam<std::tuple<int, unsigned>> {
 protected:
  void SetUp() override {
    // The parameter holds the key length in bytes and the random seed, so a failing run can be
    // repeated.
    len_ = std::get<0>(GetParam());
    rng_.seed(std::get<1>(GetParam()));
    ASSERT_EQ(radix_tree_create(&t_, len_), 0);
    for (int i = 0; i < 6; ++i) bases_.push_back(random_key());
  }
  void TearDown() override {
    radix_tree_flush(t_, nullptr);
    radix_tree_destroy(&t_);
  }

  bytes random_key() {
    bytes k(len_);
    for (auto& x : k) x = static_cast<uint8_t>(rng_());
    return k;
  }

  // Prefixes cluster around a few bases so that they nest and share keys.
  model_entry random_prefix() {
    const int bits = len_ * 8;
    int b = rng_() % (bits + 1);
    // Makes at least a quarter of the entries host entries, which the line above would pick only
    // rarely.
    if (rng_() % 4 == 0) b = bits;
    bytes key = bases_[rng_() % bases_.size()];
    // Flips a bit in one of the bytes the prefix reaches, to get close neighbours of a base. If
    // the bit lies behind the prefix, the mask clears it again.
    if (b > 0 && rng_() % 3 == 0) key[(rng_() % b) / 8] ^= static_cast<uint8_t>(0x80 >> (rng_() % 8));
    // Now and then an all-ones or all-zero key, to bring the built-in end leaves into play.
    if (rng_() % 40 == 0) key.assign(len_, rng_() & 1 ? 0xff : 0x00);
    return {masked(key, mask_of(b, len_)), b};
  }

  // A key inside some entry, near a base, or anywhere.
  bytes random_query() {
    // Stays fully random if the third choice comes up, or the first while there are no entries.
    bytes k = random_key();
    const unsigned pick = rng_() % 3;
    if (pick == 0 && !entries_.empty()) {
      auto it = entries_.begin();
      std::advance(it, rng_() % entries_.size());
      const model_entry& e = it->second;
      for (int i = 0; i < len_ * 8; ++i) {
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (i % 8));
        // Copies the entry's prefix bits over the random key, so the query is inside the entry and
        // random behind it.
        if (i < e.bits) k[i / 8] = (k[i / 8] & ~bit) | (e.key[i / 8] & bit);
      }
    } else if (pick == 1) {
      const bytes& base = bases_[rng_() % bases_.size()];
      const int keep = rng_() % (len_ * 8 + 1);
      // Follows the base for a random number of bits and is zero from there on.
      k = masked(base, mask_of(keep, len_));
    }
    return k;
  }

  void insert(const model_entry& e) {
    const bytes mask = mask_of(e.bits, len_);
    radix_node* leaf = radix_tree_insert(t_, e.key.data(), e.bits == len_ * 8 ? nullptr : mask.data());
    ASSERT_NE(leaf, nullptr);
    const int id = next_id_;
    auto [it, fresh] = entries_.try_emplace(std::make_pair(e.key, e.bits), e);
    if (!fresh) {
      // A prefix that is already there has to return a leaf with its old data, even if inserts or
      // deletes have moved the entry to another record since.
      ASSERT_EQ(leaf->data, id_tag(ids_[it->first]));
      return;
    }
    // A new leaf has to come with null data. This also catches a word left behind in a reused
    // record or in an end leaf.
    ASSERT_EQ(leaf->data, nullptr);
    ids_[it->first] = id;
    bits_of_id_[id] = e.bits;
    leaf->data = id_tag(id);
    ++next_id_;
  }

  // Needs at least one entry, because the random position is taken modulo their number.
  void remove_random() {
    auto it = entries_.begin();
    std::advance(it, rng_() % entries_.size());
    const bytes mask = mask_of(it->second.bits, len_);
    // Looked up afresh and not remembered from the insert, because the tree moves entries between
    // the records of a chain.
    radix_node* leaf = radix_tree_lookup_exact(t_, it->second.key.data(), mask.data());
    ASSERT_NE(leaf, nullptr);
    ASSERT_EQ(leaf->data, id_tag(ids_[it->first]));
    ASSERT_EQ(radix_tree_delete(t_, leaf), 0);
    // Erased first, while the iterator that supplies the key is still valid. The id's prefix
    // length can stay, as ids are not reused.
    ids_.erase(it->first);
    entries_.erase(it);
  }

  static void* id_tag(int id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }

  // Compares one search with the scan: the same entries, the most specific
  // first, and each first yield no more specific than the one before.
  void compare(const bytes& key) {
    std::set<int> expected;
    int best = -1;
    for (const auto& [k, e] : entries_) {
      // The definition of a match that the tree has to agree with: the query, cut to the entry's
      // length, equals the entry's key.
      if (masked(key, mask_of(e.bits, len_)) == e.key) {
        expected.insert(ids_[k]);
        best = std::max(best, e.bits);
      }
    }
    // Leaves room for repeated yields but still ends a search that would go round in circles.
    const std::vector<void*> got = all_yields(t_, key.data(), 4 * entries_.size() + 8);
    std::set<int> seen;
    std::vector<int> firsts;
    for (void* d : got) {
      const int id = static_cast<int>(reinterpret_cast<intptr_t>(d));
      // Only the first appearance of an id enters the order check, since repeats may come later
      // out of order.
      if (seen.insert(id).second) firsts.push_back(id);
    }
    ASSERT_EQ(seen, expected) << "key " << describe(key);
    if (expected.empty()) return;
    // The first yield has to be the longest matching prefix, which is what a routing lookup would
    // use.
    EXPECT_EQ(bits_of_id_[firsts.front()], best) << describe(key);
    for (size_t i = 1; i < firsts.size(); ++i)
      EXPECT_LE(bits_of_id_[firsts[i]], bits_of_id_[firsts[i - 1]]) << describe(key);
  }

  std::string describe(const bytes& key) {
    std::string s;
    for (uint8_t b : key) s += std::to_string(b) + ".";
    return s;
  }

  void compare_many(int n) {
    for (int i = 0; i < n; ++i) {
      compare(random_query());
      // A failed ASSERT in compare returns from compare alone, so the loop has to stop by itself.
      if (HasFatalFailure()) return;
    }
  }

  int len_ = 4;
  std::mt19937 rng_;
  radix_tree* t_ = nullptr;
  std::vector<bytes> bases_;
  std::map<std::pair<bytes, int>, model_entry> entries_;
  std::map<std::pair<bytes, int>, int> ids_;
  std::map<int, int> bits_of_id_;
  // Starts at 1 because id 0 would turn into a null data word, which means an entry without data.
  int next_id_ = 1;
};

TEST_P(RadixBruteForce, YieldsEqualScanThroughInsertsAndDeletes) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 150; ++i) ASSERT_NO_FATAL_FAILURE(insert(random_prefix()));
    ASSERT_TRUE(tree_ok(t_));
    ASSERT_NO_FATAL_FAILURE(compare_many(600));
    // Removes fewer than were inserted, so the next round works on a tree that already has entries
    // and gaps.
    for (int i = 0; i < 90 && !entries_.empty(); ++i) {
      ASSERT_NO_FATAL_FAILURE(remove_random());
      // The full check walks the whole tree, so it runs at every tenth removal and again after the
      // loop.
      if (i % 10 == 0) {
        ASSERT_TRUE(tree_ok(t_));
      }
    }
    ASSERT_TRUE(tree_ok(t_));
    ASSERT_NO_FATAL_FAILURE(compare_many(600));
  }
  while (!entries_.empty()) ASSERT_NO_FATAL_FAILURE(remove_random());
  EXPECT_TRUE(tree_ok(t_));
  // The end leaves keep their data until deleted; the rest is all gone.
  t_->left_end.data = t_->right_end.data = nullptr;
  EXPECT_EQ(radix_tree_is_empty(t_), 1);
  EXPECT_TRUE(holds_nothing(t_));
}

// Keys of 4 and 16 bytes, the sizes of IPv4 and IPv6 addresses, with four seeds each.
INSTANTIATE_TEST_SUITE_P(Keys, RadixBruteForce,
                         ::testing::Combine(::testing::Values(4, 16), ::testing::Values(1u, 2u, 3u, 4u)));

// ---- Allocation failure ---------------------------------------------------------

struct snapshot {
  // Filled by position in take_snapshot, in the order mask entries, mask references, nodes, mask
  // buffers, key buffers.
  std::array<uint32_t, 5> counters;
  int node_count, leaf_count;
  // One list of yields per query key, repeats and order included, so a changed search path shows
  // even if the counters agree.
  std::vector<std::vector<void*>> answers;
  bool operator==(const snapshot&) const = default;
};

snapshot take_snapshot(radix_tree* t, const std::vector<bytes>& keys) {
  snapshot s{{t->n_mask_entries, t->n_mask_refs, t->n_nodes, t->n_mask_buffers, t->n_key_buffers},
             t->node_count,
             t->leaf_count,
             {}};
  for (const bytes& k : keys) s.answers.push_back(all_yields(t, k.data()));
  return s;
}

class RadixAllocation : public ::testing::Test {
 protected:
  // Turns the forced failures off even if a test stopped early at an ASSERT, so that later tests
  // can allocate again.
  void TearDown() override { radix_fail_allocations_after(-1); }
};

TEST_F(RadixAllocation, FailedInsertLeavesTreeAsItWas) {
  const std::vector<bytes> keys = {ip("10.1.2.3"), ip("10.1.3.1"), ip("10.2.0.1"), ip("1.1.1.1"),
                                   ip("10.1.2.200")};
  int failures = 0;
  bool inserted = false;
  // Allows one more allocation in each round, so the insert fails at each of its allocations in
  // turn until it gets through. A new tree per round keeps the rounds independent.
  for (int budget = 0; !inserted; ++budget) {
    ASSERT_LT(budget, 20);
    radix_tree* t = nullptr;
    ASSERT_EQ(radix_tree_create(&t, 4), 0);
    const char* labels[] = {"/8", "/16", "host", "default", "/24"};
    const std::pair<const char*, int> entries[] = {
        {"10.0.0.0", 8}, {"10.1.0.0", 16}, {"10.1.2.3", 32}, {"0.0.0.0", 0}, {"10.1.2.0", 24}};
    for (int i = 0; i < 5; ++i) {
      const bytes mask = mask_of(entries[i].second, 4);
      // Runs without a limit on allocations, so the result is used without a null check.
      radix_tree_insert(t, ip(entries[i].first).data(), mask.data())->data = tag(labels[i]);
    }
    const snapshot before = take_snapshot(t, keys);
    // A new key with a new mask: a leaf, a node, a key buffer, a mask entry
    // and its buffer, the leaf's reference and the carried ones.
    radix_fail_allocations_after(budget);
    radix_node* leaf = radix_tree_insert(t, ip("10.1.2.128").data(), mask_of(25, 4).data());
    radix_fail_allocations_after(-1);
    if (leaf) {
      inserted = true;
      leaf->data = tag("/25");
      EXPECT_EQ(all_yields(t, ip("10.1.2.200").data()).front(), tag("/25"));
    } else {
      ++failures;
      // Partly done work has to be undone completely, in the counters as well as in the answers.
      EXPECT_TRUE(take_snapshot(t, keys) == before) << "budget " << budget;
    }
    EXPECT_TRUE(tree_ok(t));
    radix_tree_flush(t, nullptr);
    EXPECT_TRUE(holds_nothing(t));
    radix_tree_destroy(&t);
  }
  // Guards the test itself: with fewer failures, the limit would not have reached the separate
  // allocations.
  EXPECT_GE(failures, 5);
}

TEST_F(RadixAllocation, FailedCreateGivesEverythingBack) {
  // Creating a tree takes three allocations, so limits of 0, 1 and 2 fail at different points and
  // 3 is enough.
  for (int budget = 0; budget < 3; ++budget) {
    radix_tree* t = nullptr;
    radix_fail_allocations_after(budget);
    EXPECT_EQ(radix_tree_create(&t, 4), -1);
    EXPECT_EQ(t, nullptr);
  }
  radix_fail_allocations_after(3);
  radix_tree* t = nullptr;
  EXPECT_EQ(radix_tree_create(&t, 4), 0);
  radix_fail_allocations_after(-1);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(holds_nothing(t));
  radix_tree_destroy(&t);
}

// Trees of separate threads share only the free lists.
TEST(RadixThreads, TreesOfSeparateThreadsShareFreeLists) {
  constexpr int kThreads = 4;
  // One slot per thread, so the threads count their problems without a lock and the main thread
  // checks them after the joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([n, &wrong] {
      std::mt19937 rng(n);
      for (int round = 0; round < 20; ++round) {
        radix_tree* t = nullptr;
        if (radix_tree_create(&t, 4) != 0) {
          ++wrong[n];
          return;
        }
        for (int i = 0; i < 100; ++i) {
          // Clears the last octet in host order and then converts, so that the bytes in memory
          // start with the first octet, as the tree expects.
          uint32_t addr = htonl(rng() & 0xffffff00u);
          radix_node* leaf = radix_tree_insert(t, &addr, mask_of(24, 4).data());
          if (!leaf) {
            ++wrong[n];
            continue;
          }
          // The leaf's own address serves as its data, unique without any bookkeeping. This works
          // because the tree holds only /24 entries, so no chain forms and no entry moves to
          // another record.
          leaf->data = leaf;
          // Host 7 in the same /24, so the search has to find the entry just inserted and nothing
          // more specific.
          uint32_t probe = htonl(ntohl(addr) | 7);
          radix_node* node;
          void* chain;
          if (radix_tree_match_first(t, &probe, &node, &chain) != leaf) ++wrong[n];
        }
        radix_tree_flush(t, nullptr);
        radix_tree_destroy(&t);
        // A pointer that is still set means the destroy found entries left after the flush.
        if (t) ++wrong[n];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
