#pragma once

// The node upkeep both HFS+ editing engines share (this folder's B-tree
// editor and the mounted volume's engine in file/filesys/hfsplus): a new node
// linked in after another of its level, and an emptied node unlinked from its
// level and from the header's leaf ends and freed. Each engine checks the
// node it was asked about in its own words first; what else differs between
// them is the `Side` the engine passes:
//   Node(n)                         the loaded node (a NodeBlockBody)
//   InTree(n)                       whether n is a node number of the tree
//   Relink(n, bLink, fLink)         both links of n, in its image and its
//                                   description; n marked modified
//   Header(), MarkHeader()          the header record and its node's flag
//   AddNode(kind, height, previous) a free node taken for the level
//   ClearMapBit(n), DropDescription(n), NodeSize()
//   [[noreturn]] words              NextNotBack(next, node),
//                                   BrokenBefore(previous, node),
//                                   BrokenAfter(next, node),
//                                   NotFirstLeaf(node, first, lone),
//                                   NotLastLeaf(node, last, lone),
//                                   RootNotFreeable(node)

#include <cstdint>
#include <cstring>

#include "common/fs_formats/hfsplus_format.h"
#include "resizer/hfsplus/node_image.h"

namespace resizer::hfsplus {

// Takes a free node and links it in right after `node`, on `node`'s level;
// its number.
template <class Side>
std::uint32_t ChainNewNodeAfter(Side& side, std::uint32_t node, signed char kind) {
  // AddNode takes every new leaf for the last one; inside the chain it is
  // not.
  const std::uint32_t keptLast = side.Header().lastLeafNode.Get();
  const std::uint32_t added = side.AddNode(kind, side.Node(node).NodeDescriptor()->height, 0);
  const std::uint32_t next = side.Node(node).NextNodeIndex();
  if (next != 0) {
    if (!side.InTree(next) || side.Node(next).PrevNodeIndex() != node) side.NextNotBack(next, node);
    side.Relink(next, added, side.Node(next).NextNodeIndex());
    side.Relink(added, node, next);
    if (kind == kLeafNode) {
      side.Header().lastLeafNode.Set(keptLast);
      side.MarkHeader();
    }
  } else {
    side.Relink(added, node, 0);
  }
  side.Relink(node, side.Node(node).PrevNodeIndex(), added);
  return added;
}

// Frees `node`, which holds no records and is in use: the root hands its
// place on, the neighbours are linked past it, and its image is zeroed so
// that the freed node is written as zeros.
template <class Side>
void UnchainAndFreeNode(Side& side, std::uint32_t node) {
  const signed char kind = side.Node(node).NodeDescriptor()->kind;
  ::hfsplus::tBTHeaderRec& header = side.Header();
  if (node == header.rootNode.Get()) {
    if (!DropDeletedRoot(header, node, kind)) side.RootNotFreeable(node);
    side.MarkHeader();
  }
  const std::uint32_t previous = side.Node(node).PrevNodeIndex();
  const std::uint32_t next = side.Node(node).NextNodeIndex();
  const bool lone = previous == 0 && next == 0;
  // A leaf at an end of its chain is the header's end as well, unless its
  // going as the root has just emptied the tree.
  const bool emptied = header.rootNode.Get() == 0;
  if (previous != 0) {
    if (!side.InTree(previous) || side.Node(previous).NextNodeIndex() != node) side.BrokenBefore(previous, node);
    side.Relink(previous, side.Node(previous).PrevNodeIndex(), next);
  } else if (kind == kLeafNode) {
    const std::uint32_t first = header.firstLeafNode.Get();
    if (first == node) {
      header.firstLeafNode.Set(next);
    } else if (first != 0 || !emptied) {
      side.NotFirstLeaf(node, first, lone);
    }
  }
  if (next != 0) {
    if (!side.InTree(next) || side.Node(next).PrevNodeIndex() != node) side.BrokenAfter(next, node);
    side.Relink(next, previous, side.Node(next).NextNodeIndex());
  } else if (kind == kLeafNode) {
    const std::uint32_t last = header.lastLeafNode.Get();
    if (last == node) {
      header.lastLeafNode.Set(previous);
    } else if (last != 0 || !emptied) {
      side.NotLastLeaf(node, last, lone);
    }
  }
  header.freeNodes.Set(header.freeNodes.Get() + 1);
  side.MarkHeader();
  side.ClearMapBit(node);
  auto& block = side.Node(node);
  std::memset(block.RawData(), 0, side.NodeSize());
  block.SetAsModified(true);
  side.DropDescription(node);
}

}  // namespace resizer::hfsplus
