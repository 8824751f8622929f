#pragma once

// The B-tree editing engine both HFS+ editors run (this folder's editor and
// the mounted volume's engine in file/filesys/hfsplus): a new record finds
// its place (PlaceNewRecord) and goes into its node, at the end of its level
// or into a split of a full node; records a change pushed out of a node are
// placed after it; a level that outgrew the root gets a new root; a leaf
// record is deleted (RemoveLeafRecord) and with it each node that empties,
// unlinked and freed, and its index records above; free nodes are taken and
// linked in; the node map grows by a map node (ChainMapNode), is read along
// its chain (ReadMapChain, which the processor's reader runs too) and its
// map nodes must be in use (RequireMapNodesInUse). Each engine checks what
// it was asked in its own words first, and keeps what is its alone: the
// driver reserves the nodes a change may take before it begins; which free
// node is taken stays each engine's too. What else differs is the `Side`
// the engine passes:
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
//   ClearMapBit(n), DropDescription(n), NodeSize(), TotalNodes()
//   InsertNodeAfter(n, kind)        a node linked in after n (the engine's
//                                   checks, then ChainNewNodeAfter)
//   FitsInNext(bytes, count, free)  whether queued records go to the front of
//                                   the next node: the side's threshold,
//                                   which decides where its splits fall
//   FirstKeyCopy(n)                 n's first key, copied (.data(), .size())
//   IndexNewNode(n, height)         the index record of a node new in the
//                                   level, or a new root over the level
//   IndexRefilled(n, height)        the same for an empty node that took records
//   AfterNextTook(n, height, queue) what the side asks once the next node took
//                                   records
//   AfterRecordsTaken(n, height)    what the side does once a node of the
//                                   level took the new record (a root leaf)
//   PlaceRest(height, n)            the queue's rest placed after n (the
//                                   engine's checks, then PlaceQueuedRecords)
//   IndexAppended(n, height, key, length)  the index record of a node appended
//                                   to the level for the new record `key`
//   PreviousOfFirstLeaf()           the node a tree's first leaf is linked after
//   SetRootAndDepth(n, depth)       n the root of a tree of that depth
//   CheckNoLeaves(), CheckLastOfLevel(n, height)  the side's checks before an
//                                   append
//   IsPositionContainsLastRecordOnHeight(at, height)  the owner's hook
//   CheckPosition(at, height), CheckSplitRecord(size)  the side's checks
//                                   before an insertion and a split
//   CheckNewRoot(height), FirstOfRootLevel(), MakeRootNode(root, first)
//                                   a new root's checks, where its level
//                                   starts, and the owner's filling of it
//   kRefillSplitNode                how a full node splits: true, the node
//                                   takes the new record and what follows
//                                   while they fit and the rest goes after
//                                   it; false, the new record and what
//                                   followed it go to a new node after it
//   kMapNodeLinksBack               a new map node's back link: the map's
//                                   last node (the editor), or 0 (the driver)
//   CoverMapNode(n), LinkMapNode(previous, n)  the map's bits grown by n's
//                                   clear record; previous (0: the header
//                                   node) led to n
//   kRootHandsDown, OnlyChildOf(root)  whether a one-child index root hands
//                                   the root to its child after a deletion,
//                                   and that child, decoded and checked
//   the map chain's side            InTree(n), Node(n), MapHolds(n),
//                                   MapNeedsMore(count), CoverWithMapRecord(
//                                   block, n), MapNodeCount(), MapNodeAt(i),
//                                   MapMarks(n), words MapChainBroken(from,
//                                   n), NotAMapNode(n, block), MapNodeFree(n)
//   [[noreturn]] words              NextNotBack(next, node),
//                                   BrokenBefore(previous, node),
//                                   BrokenAfter(next, node),
//                                   NotFirstLeaf(node, first, lone),
//                                   NotLastLeaf(node, last, lone),
//                                   RootNotFreeable(node),
//                                   NoFreeNodeCounted(),
//                                   NoParentAt(position, height),
//                                   ParentRecordPast(position, count),
//                                   ParentNotPointing(position, child),
//                                   NotNextAtHeight(next, node, height),
//                                   NoProgress(node, height), NoPlace(node, height),
//                                   SplitPast(node, index),
//                                   NoLeafFound(queue), NoLevelFound(height, queue)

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

// Grows the node map by `node`, the map node the side chose, chained after
// `previous`, the map's last node (0: the header node): the header counts
// it, the map covers its bits, its image is laid out afresh with a clear map
// record, it is marked in use and `previous` leads to it. Its back link is
// the side's (Side::kMapNodeLinksBack): `previous`, or 0 as the driver has
// always written it; the map is read along the forward links alone.
template <class Side>
void ChainMapNode(Side& side, std::uint32_t node, std::uint32_t previous) {
  ::hfsplus::tBTHeaderRec& header = side.Header();
  if (header.freeNodes.Get() == 0) side.NoFreeNodeCounted();
  header.freeNodes.Set(header.freeNodes.Get() - 1);
  side.MarkHeader();
  side.CoverMapNode(node);
  side.LayFreshNode(node, kMapNode, 0, Side::kMapNodeLinksBack ? previous : 0);
  side.SetMapBit(node);
  side.LinkMapNode(previous, node);
}

// Follows the map's chain from the header node's forward link `first`, each
// map node's record joining the map. A node the chain met already, one past
// the tree or more than the node count needs is damage, never a reason to
// loop (Side::MapChainBroken(from, node), `from` the node whose link led
// there); so is a node that is not a map node with its record
// (Side::NotAMapNode(node, block)).
template <class Side>
void ReadMapChain(Side& side, std::uint32_t first) {
  std::uint32_t from = 0;
  for (std::uint32_t n = first, count = 0; n != 0; ++count) {
    if (!side.InTree(n) || side.MapHolds(n) || !side.MapNeedsMore(count)) side.MapChainBroken(from, n);
    auto& block = side.Node(n);
    if (block.NodeDescriptor()->kind != kMapNode || block.NumRecords() < 1) side.NotAMapNode(n, block);
    side.CoverWithMapRecord(block, n);
    from = n;
    n = side.Node(n).NextNodeIndex();
  }
}

// Once the map is read whole: each map node of the chain is marked in use.
// One the map calls free would be taken for the next new node and the map
// written over (Side::MapNodeFree(node)).
template <class Side>
void RequireMapNodesInUse(Side& side) {
  for (std::size_t i = 1; i < side.MapNodeCount(); ++i)
    if (!side.MapMarks(side.MapNodeAt(i))) side.MapNodeFree(side.MapNodeAt(i));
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

// Puts the record queued for `height` into the node at `at`, which has room
// for it there; what the node then pushes out is placed after it.
template <class Side, class Queue>
void InsertIntoNode(Side& side, Queue& queue, const RecordPosition& at, unsigned int height) {
  const std::uint32_t node = at.nodeIndex;
  const unsigned int index = at.recordIndex;
  // The node's first key changes: its index record is found by the old one.
  decltype(side.FirstKeyCopy(node)) saved{};
  if (index == 0) saved = side.FirstKeyCopy(node);
  side.Node(node).InsertRecord(index, queue);
  side.Node(node).SetAsModified(true);
  side.UpdateNodeKeyLimits(node);
  if (index == 0) side.CorrectIndexRecordsForNode(node, height, saved.data(), static_cast<std::uint16_t>(saved.size()));
  side.AfterRecordsTaken(node, height);
  if (queue.Count() != 0) side.PlaceRest(height, node);
}

// Appends the record queued for `height` (whose key is `key`) at the end of
// its level: the first leaf of an empty tree, the first index level over a
// leaf root (which becomes the root), the level's last node while it has
// room, else a new node after it.
template <class Side, class Queue>
void AppendToLevel(Side& side, Queue& queue, unsigned int height, const unsigned char* key, std::uint16_t keyLength) {
  const signed char kind = height == 1 ? kLeafNode : kIndexNode;
  ::hfsplus::tBTHeaderRec& header = side.Header();
  auto take = [&](std::uint32_t n) {
    side.Node(n).AddRecord(queue);
    side.Node(n).SetAsModified(true);
    side.UpdateNodeKeyLimits(n);
  };
  std::uint32_t target = 0;
  if (kind == kIndexNode && header.treeDepth.Get() <= 1) {
    target = side.AddNode(kIndexNode, static_cast<unsigned char>(height), 0);
    take(target);
    side.SetRootAndDepth(target, height);
  } else if (kind == kLeafNode && (header.firstLeafNode.Get() == 0 || header.lastLeafNode.Get() == 0)) {
    side.CheckNoLeaves();
    target = side.AddNode(kLeafNode, static_cast<unsigned char>(height), side.PreviousOfFirstLeaf());
    take(target);
  } else {
    const std::uint32_t last = side.LastNodeIndexForHeight(height);
    side.CheckLastOfLevel(last, height);
    if (side.Node(last).HasRoomFor(queue[0].length)) {
      take(last);
      side.AfterRecordsTaken(last, height);
      target = last;
    } else {
      target = side.AddNode(kind, static_cast<unsigned char>(height), last);
      take(target);
      side.IndexAppended(target, height, key, keyLength);
    }
  }
  if (queue.Count() != 0) side.PlaceRest(height, target);
}

// The node at `at` has no room for the queued record there: the node's
// records from `at` on join the queue behind it, in key order, and the
// side's policy decides where the queue goes (kRefillSplitNode above).
template <class Side, class Queue>
void SplitForRecord(Side& side, Queue& queue, const RecordPosition& at, unsigned int height, const unsigned char* key,
                    std::uint16_t keyLength) {
  const std::uint32_t node = at.nodeIndex;
  const unsigned int index = at.recordIndex;
  if (index > side.Node(node).NumRecords()) side.SplitPast(node, index);
  decltype(side.FirstKeyCopy(node)) saved{};
  if (Side::kRefillSplitNode && index == 0) saved = side.FirstKeyCopy(node);
  while (side.Node(node).NumRecords() > index) {
    auto& block = side.Node(node);
    queue.Add(block.NodeRecord(index), block.NodeRecordLength(index));
    block.DeleteRecord(index);
  }
  if constexpr (Side::kRefillSplitNode) {
    side.Node(node).AddRecord(queue);
    if (side.Node(node).IsEmpty()) side.NoProgress(node, height);
    side.Node(node).SetAsModified(true);
    side.UpdateNodeKeyLimits(node);
    if (index == 0) side.CorrectIndexRecordsForNode(node, height, saved.data(), static_cast<std::uint16_t>(saved.size()));
    if (queue.Count() != 0) side.PlaceRest(height, node);
  } else {
    side.Node(node).SetAsModified(true);
    side.UpdateNodeKeyLimits(node);
    const std::uint32_t added = side.InsertNodeAfter(node, height == 1 ? kLeafNode : kIndexNode);
    side.Node(added).AddRecord(queue);
    side.Node(added).SetAsModified(true);
    side.UpdateNodeKeyLimits(added);
    side.IndexAppended(added, height, key, keyLength);
    if (queue.Count() != 0) side.PlaceRest(height, added);
  }
}

// Places the records queued for `height`, all with keys above those of
// `node`, after it: at the front of the next node when the side's threshold
// says they go there, else in a new node linked in right after, each new or
// refilled node given its index record. Each turn places records after the
// node that took the last ones, so the level keeps its key order however
// many nodes the batch needs.
template <class Side, class Queue>
void PlaceQueuedRecords(Side& side, Queue& queue, unsigned int height, std::uint32_t node) {
  const signed char kind = height == 1 ? kLeafNode : kIndexNode;
  // Every turn places at least one record, so the queue bounds the turns.
  for (unsigned long long turn = 0; queue.Count() != 0; ++turn) {
    if (turn > static_cast<unsigned long long>(side.TotalNodes()) + queue.Count()) side.NoPlace(node, height);
    const unsigned int before = queue.Count();
    const std::uint32_t next = side.Node(node).NextNodeIndex();
    if (next != 0 && (!side.InTree(next) || side.Node(next).NodeDescriptor()->height != height ||
                      side.Node(next).PrevNodeIndex() != node))
      side.NotNextAtHeight(next, node, height);
    if (next != 0 && side.FitsInNext(queue.TotalLength(), before, side.Node(next).FreeSpaceSize())) {
      if (!side.Node(next).IsEmpty()) {
        const auto saved = side.FirstKeyCopy(next);
        const unsigned int had = side.Node(next).NumRecords();
        side.Node(next).InsertRecord(0, queue);
        side.Node(next).SetAsModified(true);
        side.UpdateNodeKeyLimits(next);
        if (side.Node(next).NumRecords() == had && queue.Count() >= before) side.NoProgress(next, height);
        side.CorrectIndexRecordsForNode(next, height, saved.data(), static_cast<std::uint16_t>(saved.size()));
      } else {
        side.Node(next).AddRecord(queue);
        side.Node(next).SetAsModified(true);
        side.UpdateNodeKeyLimits(next);
        if (queue.Count() == before) side.NoProgress(next, height);
        side.IndexRefilled(next, height);
      }
      side.AfterNextTook(next, height, queue);
      node = next;
      continue;
    }
    const std::uint32_t added = side.InsertNodeAfter(node, kind);
    side.Node(added).AddRecord(queue);
    side.Node(added).SetAsModified(true);
    side.UpdateNodeKeyLimits(added);
    if (queue.Count() == before) side.NoProgress(added, height);
    side.IndexNewNode(added, height);
    node = added;
  }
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

// Places the new record queued for `height` (`size` bytes, key `key`) where
// its key belongs: after the last record of its level, into its node when
// the node has room there, else by splitting that node.
template <class Side, class Queue>
void PlaceNewRecord(Side& side, Queue& queue, const unsigned char* key, std::uint16_t keyLength, unsigned int height,
                    unsigned int size) {
  RecordPosition at = side.FindPositionByKey(key, keyLength, height);
  if (at.IsAbsent()) {
    // No place is only right for a height the tree does not have yet.
    const ::hfsplus::tBTHeaderRec& header = side.Header();
    if (height == 1 && header.firstLeafNode.Get() != 0 && header.lastLeafNode.Get() != 0) side.NoLeafFound(queue);
    if (height > 1 && header.treeDepth.Get() > 1) side.NoLevelFound(height, queue);
  }
  if (side.IsPositionContainsLastRecordOnHeight(at, height)) {
    AppendToLevel(side, queue, height, key, keyLength);
    return;
  }
  side.CheckPosition(at, height);
  if (side.Node(at.nodeIndex).IsWeMayInsertRecordOfSizeInPosition(at.recordIndex, size)) {
    InsertIntoNode(side, queue, at, height);
  } else {
    side.CheckSplitRecord(size);
    SplitForRecord(side, queue, at, height, key, keyLength);
  }
}

// Grows a new root over the level of `height`, the root's, which now holds
// more than one node: one index record per node of the level, from its
// first, and a tree one level deeper.
template <class Side>
void GrowRootOverLevel(Side& side, unsigned int height) {
  side.CheckNewRoot(height);
  const std::uint32_t first = side.FirstOfRootLevel();
  const std::uint32_t root = side.AddNode(kIndexNode, static_cast<unsigned char>(height + 1), 0);
  side.MakeRootNode(root, first);
  side.Node(root).SetAsModified(true);
  side.UpdateNodeKeyLimits(root);
  side.SetRootAndDepth(root, height + 1);
}

// After a deletion: an index root left with one child hands the root to
// that child (Side::OnlyChildOf decodes and checks it), level by level, so
// that a tree shrinks back as it empties.
template <class Side>
void HandRootToOnlyChild(Side& side) {
  // No tree is deeper than this; a bound of our own, never the disk's.
  constexpr unsigned int kMaxLevels = 16;
  for (unsigned int turn = 0; turn < kMaxLevels; ++turn) {
    ::hfsplus::tBTHeaderRec& header = side.Header();
    const std::uint32_t root = header.rootNode.Get();
    if (root == 0 || header.treeDepth.Get() <= 1) break;
    auto& block = side.Node(root);
    if (block.NodeDescriptor()->kind != kIndexNode || block.NumRecords() != 1) break;
    const std::uint32_t child = side.OnlyChildOf(root);
    side.Node(root).DeleteRecord(0);
    ::hfsplus::tBTHeaderRec& again = side.Header();
    again.rootNode.Set(child);
    again.treeDepth.Set(static_cast<std::uint16_t>(again.treeDepth.Get() - 1));
    side.MarkHeader();
    side.DeleteNode(root);
  }
}

// Deletes the leaf record at `position`, whose key is `key`: a node that
// keeps records has its index record corrected when its first key went; an
// emptied one is freed with what empties above it. A side whose trees
// shrink (Side::kRootHandsDown) then hands a one-child root to its child.
template <class Side>
void RemoveLeafRecord(Side& side, const unsigned char* key, std::uint16_t keyLength, const RecordPosition& position) {
  const std::uint32_t node = position.nodeIndex;
  side.Node(node).DeleteRecord(position.recordIndex);
  side.Node(node).SetAsModified(true);
  ::hfsplus::tBTHeaderRec& header = side.Header();
  header.leafRecords.Set(header.leafRecords.Get() - 1);
  side.MarkHeader();
  if (!side.Node(node).IsEmpty()) {
    side.UpdateNodeKeyLimits(node);
    if (position.recordIndex == 0) side.CorrectIndexRecordsForNode(node, 1, key, keyLength);
  } else {
    side.DeleteNode(node);
    RemoveFromParents(side, key, keyLength, node);
  }
  if constexpr (Side::kRootHandsDown) HandRootToOnlyChild(side);
}

}  // namespace resizer::hfsplus
