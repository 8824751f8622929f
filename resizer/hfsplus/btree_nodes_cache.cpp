#include "resizer/hfsplus/btree_nodes_cache.h"

#include <new>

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
  slots.Clear();
  nodeCount = 0;
  if (count == 0) return;
  nodes.reset(CheckAllocated(new (std::nothrow) TemplatePtr<NodeBlock>[count]));
  if (!slots.Reset(slotCount)) {
    nodes.reset();
    NewHandler::Handler();
  }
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
    slots.Clear();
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

TemplatePtr<NodeBlock>& NodesCache::operator[](unsigned int node) {
  if (!nodes || node >= nodeCount || !slots.IsSet()) ThrowInternal(COMMON_LOCATION, kNodeIndexOutOfOrder);
  const NodeSlotOrder::Step step = slots.Plan(node);
  if (step.kind == NodeSlotOrder::Step::Kind::kReplace) {
    // The victim is checked before anything changes, so a refusal leaves
    // every slot as it was.
    NodeBlock& victim = BlockOf(step.victim);
    if (victim.IsModified()) ThrowInternal(COMMON_LOCATION, kNodeModifiedYet);
    victim.ReleaseBuffer();
  }
  if (step.kind != NodeSlotOrder::Step::Kind::kHit) BlockOf(node).SetBuffer((*buffers)[step.buffer]);
  slots.Apply(step, node);
  return nodes[node];
}

NodeBlock& NodesCache::CachedNodeByIndex(unsigned char slot, unsigned int& node) {
  if (slots.NodeAt(slot) == kFree) ThrowInternal(COMMON_LOCATION, kNodeIndexOutOfOrder);
  node = slots.NodeAt(slot);
  return BlockOf(node);
}

unsigned char NodesCache::CachedNodesSize() const { return slots.Used(); }

bool NodesCache::IsNodeNotInCache(unsigned int node) const { return !slots.Holds(node); }

}  // namespace resizer::hfsplus
