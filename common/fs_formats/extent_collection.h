#pragma once

// A file's block mapping as extents: items sorted by logical start, never
// overlapping, with the logical end and the number of mapped blocks. Used for
// extent trees, the flex-group metadata and the journal's blocks.

#include <algorithm>
#include <vector>

#include "common/error.h"
#include "common/text_table.h"

namespace resizer {

template <class Block>
struct ExtentDetail {
  Block logical = 0;
  Block physical = 0;
  unsigned int length = 0;
  bool uninitialized = false;

  Block LogicalEnd() const { return logical + length; }
};

// How a collection reports an overlap: the I-node error 0x70012 as a plain
// record.
struct ExtentError {
  [[noreturn]] static void Overlap() {
    throw Common::Error(COMMON_LOCATION, 0x70012, TEXT_RESERR_CorruptInode);
  }
};

template <class Block, class Error>
class ExtentCollectionDetail {
 public:
  using Extent = ExtentDetail<Block>;

  void Clear() {
    m_items.clear();
    m_logicalEnd = 0;
    m_blocks = 0;
    m_cursor = 0;
  }

  // One block `physical` at logical position `logical`: grows the item last
  // touched when it continues it on both axes, else a new item.
  void InsertBlock(Block logical, Block physical) {
    if (m_cursor < m_items.size()) {
      Extent& c = m_items[m_cursor];
      if (!c.uninitialized && c.length < 0xFFFFFFFFu && logical == c.LogicalEnd() &&
          physical == c.physical + c.length &&
          (m_cursor + 1 == m_items.size() || m_items[m_cursor + 1].logical > logical)) {
        ++c.length;
        ++m_blocks;
        m_logicalEnd = std::max(m_logicalEnd, c.LogicalEnd());
        return;
      }
    }
    Extent e;
    e.logical = logical;
    e.physical = physical;
    e.length = 1;
    Insert(e, true);
  }

  // A run as an item of its own.
  void InsertRun(const Extent& extent) {
    if (extent.length == 0) return;
    Insert(extent, false);
  }

  // The physical block of logical block `logical`, 0 for a hole.
  Block Lookup(Block logical) const {
    for (size_t i = m_cursor; i < m_items.size() && i < m_cursor + 2; ++i)
      if (Covers(m_items[i], logical)) return m_items[i].physical + (logical - m_items[i].logical);
    auto it = std::upper_bound(m_items.begin(), m_items.end(), logical,
                               [](Block q, const Extent& e) { return q < e.logical; });
    if (it == m_items.begin()) return 0;
    --it;
    return Covers(*it, logical) ? it->physical + (logical - it->logical) : 0;
  }

  size_t Count() const { return m_items.size(); }
  const Extent& operator[](size_t i) const { return m_items[i]; }
  const std::vector<Extent>& Items() const { return m_items; }
  Block LogicalEnd() const { return m_logicalEnd; }
  Block BlockCount() const { return m_blocks; }
  bool Empty() const { return m_items.empty(); }

 private:
  static bool Covers(const Extent& e, Block q) { return q >= e.logical && q - e.logical < e.length; }

  void Insert(const Extent& e, bool single) {
    auto it = std::upper_bound(m_items.begin(), m_items.end(), e.logical,
                               [](Block q, const Extent& x) { return q < x.logical; });
    if (it != m_items.begin()) {
      const Extent& prev = *(it - 1);
      if (e.logical < prev.LogicalEnd()) {
        // The same block named again is no conflict.
        if (single && prev.physical + (e.logical - prev.logical) == e.physical) {
          m_cursor = static_cast<size_t>(it - 1 - m_items.begin());
          return;
        }
        Error::Overlap();
      }
    }
    if (it != m_items.end() && it->logical < e.LogicalEnd()) Error::Overlap();
    it = m_items.insert(it, e);
    m_cursor = static_cast<size_t>(it - m_items.begin());
    m_blocks += e.length;
    m_logicalEnd = std::max(m_logicalEnd, e.LogicalEnd());
  }

  std::vector<Extent> m_items;
  Block m_logicalEnd = 0;
  Block m_blocks = 0;
  size_t m_cursor = 0;
};

// Entry i of `blocks` is the physical block of logical block i (0: a hole).
template <class Block, class Error>
void BlkList2ExtentCollection(const Block* blocks, unsigned int count, ExtentCollectionDetail<Block, Error>& out) {
  out.Clear();
  for (unsigned int i = 0; i < count; ++i)
    if (blocks[i] != 0) out.InsertBlock(i, blocks[i]);
}

}  // namespace resizer
