#pragma once

// The record search of an HFS+ B-tree, one body for every reader and editor
// of a tree: down the index levels, then along the level searched to the
// first record whose key is not below the search key (a lower bound).
//
// The caller's side holds the nodes and the key order and says what damage
// is in its own words; the search decides only where to go next:
//
//   SearchedNode Visit(std::uint32_t node, unsigned int level);
//       loads the node the search reads next (its own checks in its words)
//   int Compare(std::uint16_t record);      // the visited node's record
//       key against the search key: < 0 when the record's key is lower
//   std::uint32_t Child(std::uint16_t record);  // an index record's child
//   [[noreturn]] void BadRoot(std::uint32_t root);
//   [[noreturn]] void BadChild(std::uint32_t parent, std::uint16_t record, std::uint32_t child);
//   [[noreturn]] void BadIndexNode(std::uint32_t node, const SearchedNode& seen, unsigned int level);
//       no index node of its level, or an empty one
//   [[noreturn]] void BadLevelNode(std::uint32_t node, const SearchedNode& seen, unsigned int level);
//       a node of another height or kind on the level searched
//   [[noreturn]] void BadLink(std::uint32_t from, std::uint32_t next);
//   [[noreturn]] void LevelTooLong(std::uint32_t node);  // more nodes than the tree: a loop

#include <cstdint>

#include "common/fs_formats/hfsplus_format.h"
#include "resizer/hfsplus/btree_values.h"

namespace resizer::hfsplus {

// What the search needs of a node's descriptor.
struct SearchedNode {
  signed char kind = 0;
  unsigned int height = 0;
  std::uint16_t records = 0;
  std::uint32_t next = 0;
};

// The position of the first record at `height` (1: the leaves) whose key is
// not below the search key; past the last record of the level's last node
// when every key is lower; no position when the tree is empty or lower than
// `height`. The walk is iterative and every node number is checked against
// `totalNodes` before it is visited, so a damaged tree ends in the side's
// damage error, never in a loop.
template <class Side>
RecordPosition FindLowerBound(Side& side, std::uint32_t root, unsigned int depth, unsigned int height,
                              std::uint32_t totalNodes) {
  if (height < 1 || depth < height || root == 0) return {};
  if (root >= totalNodes) side.BadRoot(root);
  std::uint32_t node = root;
  // The node and record that led to the one at hand, for a child number
  // past the tree.
  std::uint32_t parent = 0;
  std::uint16_t parentRecord = 0;
  // Down through the last index record whose key is at or below the search
  // key (the first when there is none): the level walk below would pass
  // every node before it.
  for (unsigned int level = depth; level > height; --level) {
    const SearchedNode here = side.Visit(node, level);
    if (here.kind != ::hfsplus::kNodeIndex || here.height != level || here.records == 0)
      side.BadIndexNode(node, here, level);
    std::uint16_t pick = 0;
    for (std::uint16_t i = 1; i < here.records && side.Compare(i) <= 0; ++i) pick = i;
    parent = node;
    parentRecord = pick;
    node = side.Child(pick);
    if (node == 0 || node >= totalNodes) side.BadChild(parent, parentRecord, node);
  }
  for (std::uint32_t turn = 0;; ++turn) {
    if (turn >= totalNodes) side.LevelTooLong(node);
    const SearchedNode here = side.Visit(node, height);
    if (here.height != height || here.kind != (height == 1 ? ::hfsplus::kNodeLeaf : ::hfsplus::kNodeIndex))
      side.BadLevelNode(node, here, height);
    if (here.records != 0) {
      if (side.Compare(0) >= 0) return {node, 0};
      const std::uint16_t last = static_cast<std::uint16_t>(here.records - 1);
      const int upper = side.Compare(last);
      if (upper == 0) return {node, last};
      if (upper > 0) {
        for (std::uint16_t i = 1; i < last; ++i)
          if (side.Compare(i) >= 0) return {node, i};
        return {node, last};
      }
    }
    if (here.next == 0) return {node, here.records};
    if (here.next >= totalNodes) side.BadLink(node, here.next);
    node = here.next;
  }
}

}  // namespace resizer::hfsplus
