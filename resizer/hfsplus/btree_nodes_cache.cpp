#include "resizer/hfsplus/btree_nodes_cache.h"

#include <new>
#include <utility>

#include "resizer/errors.h"

namespace resizer::hfsplus {

NodesCache::NodesCache(unsigned char count, unsigned short nodeSize) : slotCount(count) {
  if (count == 0) ThrowInternal(COMMON_LOCATION, kCannotCreateCache);
  buffers.reset(CheckAllocated(new (std::nothrow) MemoryBuffer(count, nodeSize)));
}

NodesCache::~NodesCache() {
  if (nodes)
    for (unsigned int i = 0; i < nodeCount; ++i)
      if (!nodes[i].IsNull()) nodes[i].Get()->ReleaseBuffer();
}

void NodesCache::Init(unsigned int count) {
  nodes.reset();
  slots.reset();
  nodeCount = 0;
  full = false;
  if (count == 0) return;
  nodes.reset(CheckAllocated(new (std::nothrow) TemplatePtr<NodeBlock>[count]));
  slots.reset(new (std::nothrow) Slot[slotCount]);
  if (!slots) {
    nodes.reset();
    NewHandler::Handler();
  }
  for (unsigned char i = 0; i < slotCount; ++i) slots[i] = Slot{kFree, i};
  nodeCount = count;
}

void NodesCache::Increase(unsigned int count) {
  if (count < nodeCount) ThrowInternal(COMMON_LOCATION, kCacheMustIncrease);
  auto* grown = new (std::nothrow) TemplatePtr<NodeBlock>[count];
  if (grown == nullptr) {
    // The cache is left without holders, and the edit ends at its next access.
    for (unsigned int i = 0; i < nodeCount; ++i)
      if (!nodes[i].IsNull()) nodes[i].Get()->ReleaseBuffer();
    nodes.reset();
    slots.reset();
    nodeCount = 0;
    NewHandler::Handler();
  }
  for (unsigned int i = 0; i < nodeCount; ++i) grown[i].Set(nodes[i].Release());
  nodes.reset(grown);
  nodeCount = count;
}

TemplatePtr<NodeBlock>& NodesCache::NodeBlockPtrByIndex(unsigned int node) {
  if (!nodes || node >= nodeCount) ThrowInternal(COMMON_LOCATION, kNodeIndexOutOfOrder);
  return nodes[node];
}

NodeBlock& NodesCache::BlockOf(unsigned int node) { return *NodeBlockPtrByIndex(node).Get(); }

void NodesCache::Lend(unsigned char slot, unsigned int node) {
  NodeBlock& block = BlockOf(node);
  block.SetBuffer((*buffers)[slots[slot].bufferIndex]);
  slots[slot].node = node;
}

TemplatePtr<NodeBlock>& NodesCache::operator[](unsigned int node) {
  if (!nodes || node >= nodeCount) ThrowInternal(COMMON_LOCATION, kNodeIndexOutOfOrder);
  const unsigned char last = static_cast<unsigned char>(slotCount - 1);
  if (!full) {
    for (unsigned char s = 0; s < last; ++s) {
      if (slots[s].node == node) {
        if (s > 0) std::swap(slots[s], slots[s - 1]);
        return nodes[node];
      }
      if (slots[s].node == kFree) {
        Lend(s, node);
        return nodes[node];
      }
    }
    if (slots[last].node == node) return nodes[node];
    if (slots[last].node != kFree) ThrowInternal(COMMON_LOCATION, kNodesCacheCorrupted);
    Lend(last, node);
    full = true;
    return nodes[node];
  }
  if (slots[last].node == node) return nodes[node];
  for (unsigned int s = last; s-- > 0;) {
    if (slots[s].node == node) {
      std::swap(slots[s], slots[s + 1]);
      return nodes[node];
    }
  }
  NodeBlock& incoming = BlockOf(node);
  NodeBlock& victim = BlockOf(slots[0].node);
  if (victim.IsModified()) ThrowInternal(COMMON_LOCATION, kNodeModifiedYet);
  victim.ReleaseBuffer();
  slots[0].node = kFree;
  incoming.SetBuffer((*buffers)[slots[0].bufferIndex]);
  slots[0].node = node;
  return nodes[node];
}

NodeBlock& NodesCache::CachedNodeByIndex(unsigned char slot, unsigned int& node) {
  if (!slots || slot >= slotCount || slots[slot].node == kFree) ThrowInternal(COMMON_LOCATION, kNodeIndexOutOfOrder);
  NodeBlock& block = BlockOf(slots[slot].node);
  node = slots[slot].node;
  return block;
}

unsigned char NodesCache::CachedNodesSize() const {
  if (!slots) return 0;
  unsigned char s = 0;
  while (s < slotCount && slots[s].node != kFree) ++s;
  return s;
}

bool NodesCache::IsNodeNotInCache(unsigned int node) const {
  if (!slots) return true;
  for (unsigned char s = 0; s < slotCount; ++s)
    if (slots[s].node == node) return false;
  return true;
}

}  // namespace resizer::hfsplus
