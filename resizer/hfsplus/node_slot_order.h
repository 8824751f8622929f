#pragma once

// Which node holds which of a nodes cache's buffers, and which node gives
// its buffer up next: the one in slot 0. Slots fill from 0 in order. A hit
// moves its node one slot away from slot 0 (past the next node, when there
// is one), so a node in use keeps its buffer; once every slot is taken, a
// node that comes in takes the buffer of the node in slot 0.
//
// The nodes cache both HFS+ editors share (nodes_cache_body.h) keeps its
// slots here and lends and takes back the buffers; each editor's side of it
// holds its own node blocks and refuses in its own words.

#include <memory>
#include <new>
#include <utility>

namespace resizer::hfsplus {

class NodeSlotOrder {
 public:
  static constexpr unsigned int kFree = 0xFFFFFFFFu;

  // What a visit of a node asks of the cache before the slots change.
  struct Step {
    enum class Kind : unsigned char { kHit, kLend, kReplace };
    Kind kind = Kind::kHit;
    unsigned char slot = 0;
    // The buffer the node is given (kLend, kReplace).
    unsigned char buffer = 0;
    // The node that gives its buffer up (kReplace).
    unsigned int victim = kFree;
  };

  // `count` free slots, slot i over buffer i; false (and no slots) when
  // there is no room for them.
  bool Reset(unsigned char count) {
    m_slots.reset(new (std::nothrow) Slot[count]);
    m_count = m_slots ? count : 0;
    for (unsigned char i = 0; i < m_count; ++i) m_slots[i] = Slot{kFree, i};
    return m_slots != nullptr;
  }
  void Clear() {
    m_slots.reset();
    m_count = 0;
  }
  bool IsSet() const { return m_slots != nullptr; }

  unsigned char Count() const { return m_count; }
  bool IsFull() const { return m_count != 0 && m_slots[m_count - 1].node != kFree; }
  unsigned char Used() const {
    unsigned char s = 0;
    while (s < m_count && m_slots[s].node != kFree) ++s;
    return s;
  }
  // The node in `slot`; kFree for a free slot or one past the slots.
  unsigned int NodeAt(unsigned char slot) const { return slot < m_count ? m_slots[slot].node : kFree; }
  bool Holds(unsigned int node) const {
    for (unsigned char s = 0; s < m_count; ++s)
      if (m_slots[s].node == node) return true;
    return false;
  }

  // What a visit of `node` would do; changes nothing. Needs slots.
  Step Plan(unsigned int node) const {
    for (unsigned char s = 0; s < m_count; ++s) {
      if (m_slots[s].node == node) return {Step::Kind::kHit, s, m_slots[s].bufferIndex, kFree};
      if (m_slots[s].node == kFree) return {Step::Kind::kLend, s, m_slots[s].bufferIndex, kFree};
    }
    return {Step::Kind::kReplace, 0, m_slots[0].bufferIndex, m_slots[0].node};
  }

  // Records the visit `step` planned for `node`.
  void Apply(const Step& step, unsigned int node) {
    if (step.kind != Step::Kind::kHit) {
      m_slots[step.slot].node = node;
      return;
    }
    const unsigned char next = static_cast<unsigned char>(step.slot + 1);
    if (next < m_count && m_slots[next].node != kFree) std::swap(m_slots[step.slot], m_slots[next]);
  }

 private:
  struct Slot {
    unsigned int node = kFree;
    unsigned char bufferIndex = 0;
  };
  std::unique_ptr<Slot[]> m_slots;
  unsigned char m_count = 0;
};

}  // namespace resizer::hfsplus
