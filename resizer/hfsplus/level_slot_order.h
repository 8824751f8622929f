#pragma once

// A nodes cache's slot order for a reader that walks a tree from the root
// down: one slot per level (slot i for level i + 1), so that a descent never
// takes the buffer of a parent it still reads. A node that comes in takes
// its level's slot; a node already held in any slot is a hit there. The
// cache body (nodes_cache_body.h) refuses to take a pinned node's buffer, so
// two nodes of one level cannot be in use at once.

#include <memory>
#include <new>

#include "resizer/hfsplus/node_slot_order.h"

namespace resizer::hfsplus {

class LevelSlotOrder {
 public:
  using Step = NodeSlotOrder::Step;
  static constexpr unsigned int kFree = NodeSlotOrder::kFree;

  // One free slot per level of a tree `levels` deep; false (and no slots)
  // when there is no room for them.
  bool Reset(unsigned char levels) {
    m_nodes.reset(new (std::nothrow) unsigned int[levels]);
    m_count = m_nodes ? levels : 0;
    for (unsigned char i = 0; i < m_count; ++i) m_nodes[i] = kFree;
    return m_nodes != nullptr;
  }
  void Clear() {
    m_nodes.reset();
    m_count = 0;
  }
  bool IsSet() const { return m_nodes != nullptr; }

  unsigned char Count() const { return m_count; }
  bool IsFull() const {
    if (m_count == 0) return false;
    for (unsigned char s = 0; s < m_count; ++s)
      if (m_nodes[s] == kFree) return false;
    return true;
  }
  unsigned char Used() const {
    unsigned char used = 0;
    for (unsigned char s = 0; s < m_count; ++s)
      if (m_nodes[s] != kFree) ++used;
    return used;
  }
  unsigned int NodeAt(unsigned char slot) const { return slot < m_count ? m_nodes[slot] : kFree; }
  bool Holds(unsigned int node) const {
    for (unsigned char s = 0; s < m_count; ++s)
      if (m_nodes[s] == node) return true;
    return false;
  }

  // What a visit of `node` at `level` (1 for the leaves, at most Count())
  // would do; changes nothing.
  Step Plan(unsigned int node, unsigned char level) const {
    for (unsigned char s = 0; s < m_count; ++s)
      if (m_nodes[s] == node) return {Step::Kind::kHit, s, s, kFree};
    const auto slot = static_cast<unsigned char>(level - 1);
    if (m_nodes[slot] == kFree) return {Step::Kind::kLend, slot, slot, kFree};
    return {Step::Kind::kReplace, slot, slot, m_nodes[slot]};
  }

  void Apply(const Step& step, unsigned int node) {
    if (step.kind != Step::Kind::kHit) m_nodes[step.slot] = node;
  }

 private:
  std::unique_ptr<unsigned int[]> m_nodes;
  unsigned char m_count = 0;
};

}  // namespace resizer::hfsplus
