#pragma once

// Where a virtual replay of the journal found the newest copy of each run of
// volume sectors: items of target sectors and the partition sectors that
// hold their new contents, kept without overlap so that the newest item
// wins on every sector it covers. The imaging processor reads through it,
// and so does the driver (file/filesys/hfsplus), whose metadata reads see
// the journaled state while the disk stays as it is; the driver names the
// two ranges of an item by their places, home and journal.

#include <cstddef>
#include <map>

#include "resizer/hfsplus/area_limits.h"

namespace resizer::hfsplus {

using SectorRange = AreaLimits<unsigned long long>;

class HFSPlusReplayItem {
 public:
  HFSPlusReplayItem() = default;
  HFSPlusReplayItem(const SectorRange& target, const SectorRange& source);
  HFSPlusReplayItem(const HFSPlusReplayItem& other);
  HFSPlusReplayItem& operator=(const HFSPlusReplayItem& other);
  virtual ~HFSPlusReplayItem() = default;

  // The home sectors and the journal sectors that hold their newest copy.
  const SectorRange& Home() const { return target; }
  const SectorRange& Journal() const { return source; }
  // The part of the item over `part`; empty when they do not overlap.
  HFSPlusReplayItem Restricted(const SectorRange& part) const;
  bool operator==(const HFSPlusReplayItem& other) const {
    return target == other.target && source == other.source;
  }

  SectorRange target;
  SectorRange source;
};

class HFSPlusReplayItemsMap;

class HFSPlusReplaySequence {
  using Iterator = std::map<unsigned long long, HFSPlusReplayItem>::const_iterator;

 public:
  HFSPlusReplaySequence(Iterator first, Iterator last, Iterator mapEnd)
      : m_first(first), m_last(last), m_current(first), m_mapEnd(mapEnd) {}
  HFSPlusReplaySequence(const HFSPlusReplaySequence& other)
      : m_first(other.m_first), m_last(other.m_last), m_current(other.m_current), m_mapEnd(other.m_mapEnd) {}
  HFSPlusReplaySequence& operator=(const HFSPlusReplaySequence& other);
  virtual ~HFSPlusReplaySequence() = default;

  const HFSPlusReplayItem& Current() const { return m_current == m_mapEnd ? m_emptyItem : m_current->second; }
  void operator++(int);
  bool IsEmpty() const { return m_first == m_last && m_last == m_mapEnd; }

 private:
  Iterator m_first, m_last, m_current, m_mapEnd;
  HFSPlusReplayItem m_emptyItem;
};

class HFSPlusReplayItemsMap {
 public:
  using Items = std::map<unsigned long long, HFSPlusReplayItem>;

  virtual ~HFSPlusReplayItemsMap() = default;

  void Add(const HFSPlusReplayItem& item);
  // Takes `range` out of every item; the parts of an item outside it stay.
  void Remove(const SectorRange& range);
  HFSPlusReplaySequence Find(const SectorRange& range) const;
  void Clear() { m_items.clear(); }
  std::size_t Size() const { return m_items.size(); }
  bool IsEmpty() const { return m_items.empty(); }
  // Every item by its first home sector.
  const Items& AllItems() const { return m_items; }

 private:
  Items m_items;
};

}  // namespace resizer::hfsplus
