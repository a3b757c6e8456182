// Walk orders of the binary search trees of the user and group tables.
//
// The tables keep their records in ordered maps, and each node of a name
// tree keeps the rank at which it entered the tree.  A binary search tree
// built by inserting in rank order is the one tree that is ordered by key
// and in which every node has a lower rank than all nodes below it, so its
// shape, and so its pre-order, follows from keys and ranks alone.  A
// removal keeps that true by giving a node's rank to the in-order successor
// that takes its place.
#pragma once

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

// Visits the items, given in key order with their ranks, in the pre-order
// (node, left subtree, right subtree) of their tree.
template <class Item, class Visit>
void gwtree_preorder(const std::vector<std::pair<Item, uint64_t>>& sorted, Visit visit) {
  const size_t n = sorted.size();
  if (n == 0) return;
  constexpr size_t none = SIZE_MAX;
  std::vector<size_t> left(n, none), right(n, none), spine;
  // Cartesian tree by rank, built along its right spine.
  for (size_t i = 0; i < n; ++i) {
    size_t last = none;
    while (!spine.empty() && sorted[spine.back()].second > sorted[i].second) {
      last = spine.back();
      spine.pop_back();
    }
    left[i] = last;
    if (!spine.empty()) right[spine.back()] = i;
    spine.push_back(i);
  }
  // The pending subtrees live in a growing stack: no walk is cut short.
  std::vector<size_t> pending{spine.front()};
  while (!pending.empty()) {
    size_t i = pending.back();
    pending.pop_back();
    for (; i != none; i = left[i]) {
      visit(sorted[i].first);
      if (right[i] != none) pending.push_back(right[i]);
    }
  }
}

// Whether the node at it has two children in the tree of ranks.
template <class Map>
bool gwtree_has_two_children(const Map& m, typename Map::const_iterator it) {
  if (it == m.begin()) return false;
  const auto next = std::next(it);
  if (next == m.end()) return false;
  return std::prev(it)->second.rank > it->second.rank && next->second.rank > it->second.rank;
}

// Removes the node at it as a binary search tree would.
template <class Map>
void gwtree_remove(Map& m, typename Map::iterator it) {
  if (gwtree_has_two_children(m, typename Map::const_iterator(it)))
    std::next(it)->second.rank = it->second.rank;
  m.erase(it);
}
