#pragma once

// The parts of the B-tree editing engine both HFS+ editors share (this
// folder's editor and the mounted volume's engine in file/filesys/hfsplus):
// a new node linked in after another of its level; an emptied node unlinked
// from its level and from the header's leaf ends and freed; a free node
// taken, once the engine chose it; and, after a leaf went, its index records
// taken out of the levels above. Each engine
// checks what it was asked in its own words first; what else differs
// between them is the `Side` the engine passes:
//   Node(n)                         the loaded node (a NodeBlockBody)
//   InTree(n)                       whether n is a node number of the tree
//   Relink(n, bLink, fLink)         both links of n, in its image and its
//                                   description; n marked modified
//   Header(), MarkHeader()          the header record and its node's flag
//   AddNode(kind, height, previous) a free node taken for the level
//   LayFreshNode(n, kind, height, previous)  n's image and description laid
//                                   out afresh (a free node is never read)
//   SetMapBit(n)                    n marked in use in the node map
//   DeleteNode(n)                   an emptied node freed (the engine's checks,
//                                   then UnchainAndFreeNode)
//   FindPositionByKey(key, length, height), UpdateNodeKeyLimits(n),
//   CorrectIndexRecordsForNode(n, height, key, length)   the owner's hooks
//   ClearMapBit(n), DropDescription(n), NodeSize()
//   [[noreturn]] words              NextNotBack(next, node),
//                                   BrokenBefore(previous, node),
//                                   BrokenAfter(next, node),
//                                   NotFirstLeaf(node, first, lone),
//                                   NotLastLeaf(node, last, lone),
//                                   RootNotFreeable(node),
//                                   NoFreeNodeCounted(),
//                                   NoParentAt(position, height),
//                                   ParentRecordPast(position, count),
//                                   ParentNotPointing(position, child)

#include <cstdint>
#include <cstring>

#include "common/endian.h"
#include "common/fs_formats/hfsplus_format.h"
#include "resizer/hfsplus/btree_values.h"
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

// Takes the free node `node` the engine chose, for a node of `kind` at
// `height` after `previous` (0: none): the header counts it and takes a new
// leaf for its last one (for its only one in an empty tree, which gets a
// depth of 1), the node is laid out afresh, marked in the map, and
// `previous` leads to it. The new node is the last of its level unless the
// caller links it in further.
template <class Side>
void TakeFreeNode(Side& side, std::uint32_t node, signed char kind, unsigned char height, std::uint32_t previous) {
  ::hfsplus::tBTHeaderRec& header = side.Header();
  if (header.freeNodes.Get() == 0) side.NoFreeNodeCounted();
  if (kind == kLeafNode) {
    if (header.rootNode.Get() == 0) {
      header.treeDepth.Set(1);
      header.rootNode.Set(node);
      header.firstLeafNode.Set(node);
    }
    header.lastLeafNode.Set(node);
  }
  header.freeNodes.Set(header.freeNodes.Get() - 1);
  side.MarkHeader();
  side.LayFreshNode(node, kind, height, previous);
  side.SetMapBit(node);
  if (previous != 0) side.Relink(previous, side.Node(previous).PrevNodeIndex(), node);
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

// After the leaf `freed` went with its last record, whose key was `key`:
// its index record leaves the level above, and each index node that
// empties in turn goes too, as far up as the tree now reaches. A record
// found there that does not lead to the node that went is damage: taking
// it out would cut a live subtree off.
template <class Side>
void RemoveFromParents(Side& side, const unsigned char* key, std::uint16_t keyLength, std::uint32_t freed) {
  // No tree is deeper than this; a bound of our own, never the disk's.
  constexpr unsigned int kMaxLevels = 16;
  for (unsigned int height = 2; height <= kMaxLevels && height <= side.Header().treeDepth.Get(); ++height) {
    const RecordPosition at = side.FindPositionByKey(key, keyLength, height);
    if (at.IsAbsent() || at.nodeIndex == 0 || !side.InTree(at.nodeIndex) ||
        side.Node(at.nodeIndex).NodeDescriptor()->height != height)
      side.NoParentAt(at, height);
    auto& parent = side.Node(at.nodeIndex);
    if (at.recordIndex >= parent.NumRecords()) side.ParentRecordPast(at, parent.NumRecords());
    const std::uint16_t length = parent.NodeRecordLength(at.recordIndex);
    if (length < 6 || Common::LoadBE32(parent.NodeRecord(at.recordIndex) + length - 4) != freed)
      side.ParentNotPointing(at, freed);
    parent.DeleteRecord(at.recordIndex);
    parent.SetAsModified(true);
    if (!side.Node(at.nodeIndex).IsEmpty()) {
      side.UpdateNodeKeyLimits(at.nodeIndex);
      if (at.recordIndex == 0) side.CorrectIndexRecordsForNode(at.nodeIndex, height, key, keyLength);
      return;
    }
    freed = at.nodeIndex;
    side.DeleteNode(freed);
  }
}

}  // namespace resizer::hfsplus
