#pragma once

// The node blocks of one tree and a fixed number of node-sized buffers lent
// to them on demand. The cache never reads or writes the disk, and it refuses
// to take the buffer of a node that is still modified.

#include <memory>

#include "resizer/hfsplus/btree_node.h"
#include "resizer/hfsplus/node_slot_order.h"

namespace resizer::hfsplus {

inline constexpr const char kNodeIndexOutOfOrder[] = "Internal error: Index of the node in cache is out of order";
inline constexpr const char kNodesCacheCorrupted[] = "Internal error: Nodes cache is corrupted";
inline constexpr const char kNodeModifiedYet[] = "Internal error: Node in cache is modified yet";
inline constexpr const char kCacheMustIncrease[] = "Internal error: Nodes cache must increase only";
inline constexpr const char kCannotCreateCache[] = "Internal error: Cannot create nodes cache";

class NodesCache {
 public:
  static constexpr unsigned int kFree = NodeSlotOrder::kFree;
  NodesCache(unsigned char slotCount, unsigned short nodeSize);
  NodesCache(const NodesCache&) = delete;
  NodesCache& operator=(const NodesCache&) = delete;
  virtual ~NodesCache();

  void Init(unsigned int nodeCount);
  void Increase(unsigned int nodeCount);
  TemplatePtr<NodeBlock>& NodeBlockPtrByIndex(unsigned int node);
  TemplatePtr<NodeBlock>& operator[](unsigned int node);
  NodeBlock& CachedNodeByIndex(unsigned char slot, unsigned int& node);
  unsigned char CachedNodesSize() const;
  bool IsNodeNotInCache(unsigned int node) const;
  bool IsConstructed() const { return nodes != nullptr; }
  bool IsFull() const { return slots.IsFull(); }
  unsigned int NodeCount() const { return nodeCount; }
  unsigned char SlotCount() const { return slotCount; }
  unsigned int SlotNode(unsigned char slot) const { return slots.NodeAt(slot); }

 private:
  std::unique_ptr<TemplatePtr<NodeBlock>[]> nodes;
  unsigned int nodeCount = 0;
  NodeSlotOrder slots;
  unsigned char slotCount;
  std::unique_ptr<MemoryBuffer> buffers;

  NodeBlock& BlockOf(unsigned int node);
};

}  // namespace resizer::hfsplus
