#pragma once

// The node cache of both HFS+ B-tree editors (the imaging editor's here and
// the mounted volume's of file/filesys/hfsplus) and of the imaging
// processor's reader: one holder per node of the
// tree and a fixed number of node-sized buffers lent to the nodes in the
// order NodeSlotOrder keeps. It never reads or writes the disk, and it
// refuses to take the buffer of a node that is still modified, before any
// slot changes.
//
// What the two sides do differently is the policy `Side`:
//   Block, Holder              the node block and what holds one
//   Of(holder)                 the block held, null for none
//   Move(from, to)             hands a holder's block to another holder
//   kEmptyIsInitialized        whether a tree of no nodes still gets slots
//   and how each refusal reads, all [[noreturn]]: NoSlots() (a cache of no
//   buffers), OutOfMemory(), BadIndex() (a node past the tree or a cache not
//   set up), Shrinks(), Missing(node) (a node without a block),
//   Modified(node) (a changed node would lose its buffer) and
//   EmptyEntry(node, entry).
//   Optionally Buffers, the buffers' type (MemoryBuffer when not given),
//   and Pinned(node), the refusal for a block whose IsPinned() says a
//   reader still holds it.
//
// `Order` gives the slots: NodeSlotOrder for the editors, LevelSlotOrder
// (one slot per level, a visit names its level) for the processor's reader.

#include <memory>
#include <new>
#include <type_traits>

#include "resizer/hfsplus/containers/template_holders.h"
#include "resizer/hfsplus/node_slot_order.h"

namespace resizer::hfsplus {

template <class Side, class = void>
struct NodesCacheBuffers {
  using type = MemoryBuffer;
};
template <class Side>
struct NodesCacheBuffers<Side, std::void_t<typename Side::Buffers>> {
  using type = typename Side::Buffers;
};

template <class Side, class Order = NodeSlotOrder>
class NodesCacheBody {
 public:
  using Block = typename Side::Block;
  using Holder = typename Side::Holder;
  using Buffers = typename NodesCacheBuffers<Side>::type;
  static constexpr unsigned int kFree = NodeSlotOrder::kFree;
  static constexpr unsigned int kNoNode = NodeSlotOrder::kFree;

  NodesCacheBody(unsigned char slotCount, unsigned short nodeSize) : m_slotCount(slotCount) {
    if (slotCount == 0) Side::NoSlots();
    m_buffers.reset(new (std::nothrow) Buffers(slotCount, nodeSize));
    if (!m_buffers) Side::OutOfMemory();
  }
  NodesCacheBody(const NodesCacheBody&) = delete;
  NodesCacheBody& operator=(const NodesCacheBody&) = delete;
  virtual ~NodesCacheBody() { DropBuffers(); }

  // One empty holder per node of a tree of `count` nodes, every slot free.
  void Init(unsigned int count) {
    m_holders.reset();
    m_slots.Clear();
    m_count = 0;
    m_initialized = false;
    if (count == 0 && !Side::kEmptyIsInitialized) return;
    if (count != 0) {
      m_holders.reset(new (std::nothrow) Holder[count]);
      if (!m_holders) Side::OutOfMemory();
    }
    if (!m_slots.Reset(m_slotCount)) {
      m_holders.reset();
      Side::OutOfMemory();
    }
    m_count = count;
    m_initialized = true;
  }

  // More holders once the tree file grew; the nodes keep their blocks and
  // buffers. Without memory the cache is left without holders, so the edit
  // ends at its next access.
  void Increase(unsigned int count) {
    if (!m_initialized) Side::BadIndex();
    if (count < m_count) Side::Shrinks();
    if (count == m_count) return;
    Holder* grown = new (std::nothrow) Holder[count];
    if (grown == nullptr) {
      DropBuffers();
      m_holders.reset();
      m_slots.Clear();
      m_count = 0;
      m_initialized = false;
      Side::OutOfMemory();
    }
    for (unsigned int i = 0; i < m_count; ++i) Side::Move(m_holders[i], grown[i]);
    m_holders.reset(grown);
    m_count = count;
  }

  Holder& NodeBlockPtrByIndex(unsigned int node) {
    if (!m_initialized || node >= m_count) Side::BadIndex();
    return m_holders[node];
  }

  // The node's holder once its block holds a buffer: a node coming into a
  // full cache takes the buffer of the node the slot order gives up.
  Holder& operator[](unsigned int node) { return Visit(node); }

  // The same, with what the slot order needs beside the node (the level,
  // for LevelSlotOrder).
  template <class... Hint>
  Holder& Visit(unsigned int node, Hint... hint) {
    Holder& holder = NodeBlockPtrByIndex(node);
    Block* block = Side::Of(holder);
    if (block == nullptr) Side::Missing(node);
    const NodeSlotOrder::Step step = m_slots.Plan(node, hint...);
    if (step.kind == NodeSlotOrder::Step::Kind::kReplace) {
      // The victim is checked before anything changes, so a refusal leaves
      // every slot as it was.
      if (Block* victim = Side::Of(m_holders[step.victim])) {
        if constexpr (requires { victim->IsPinned(); })
          if (victim->IsPinned()) Side::Pinned(step.victim);
        if (victim->IsModified()) Side::Modified(step.victim);
        victim->ReleaseBuffer();
      }
    }
    if (step.kind != NodeSlotOrder::Step::Kind::kHit) block->SetBuffer((*m_buffers)[step.buffer]);
    m_slots.Apply(step, node);
    return holder;
  }

  // The block in slot `entry` and, in `node`, its node.
  Block& CachedNodeByIndex(unsigned int entry, unsigned int& node) {
    if (!m_initialized || entry >= m_slots.Count() || m_slots.NodeAt(static_cast<unsigned char>(entry)) == kFree)
      Side::BadIndex();
    node = m_slots.NodeAt(static_cast<unsigned char>(entry));
    Block* block = Side::Of(m_holders[node]);
    if (block == nullptr) Side::EmptyEntry(node, entry);
    return *block;
  }

  unsigned char CachedNodesSize() const { return m_slots.Used(); }
  bool IsNodeNotInCache(unsigned int node) const { return !m_slots.Holds(node); }
  bool IsFull() const { return m_slots.IsFull(); }
  // Whether Init made holders (the imaging editor's name) or ran (the
  // driver's).
  bool IsConstructed() const { return m_holders != nullptr; }
  bool IsInitialized() const { return m_initialized; }
  unsigned int NodeCount() const { return m_count; }
  unsigned int Total() const { return m_count; }
  unsigned char SlotCount() const { return m_slotCount; }
  unsigned char Capacity() const { return m_slotCount; }
  unsigned int SlotNode(unsigned char slot) const { return m_slots.NodeAt(slot); }

 private:
  void DropBuffers() noexcept {
    if (!m_holders) return;
    for (unsigned int i = 0; i < m_count; ++i)
      if (Block* block = Side::Of(m_holders[i])) block->ReleaseBuffer();
  }

  unsigned char m_slotCount;
  std::unique_ptr<Buffers> m_buffers;
  Order m_slots;
  std::unique_ptr<Holder[]> m_holders;
  unsigned int m_count = 0;
  bool m_initialized = false;
};

}  // namespace resizer::hfsplus
