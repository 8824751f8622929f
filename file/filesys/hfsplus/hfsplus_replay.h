#pragma once

// The overlay through which metadata reads see a journal replayed only in
// memory: replay items say that certain home sectors live, for now, at
// sectors inside the journal. Items are kept disjoint and a later item wins
// per sector: an item added over older ones cuts them back to the parts it
// leaves, so every home sector is found with its newest journal copy. Areas
// are partition sectors.

#include <map>

#include "file/filesys/hfsplus/hfsplus_names.h"

namespace hfsplus {

class HFSPlusReplayItem {
 public:
  HFSPlusReplayItem() = default;
  // 0x4000E when the two areas differ in length.
  HFSPlusReplayItem(const SectorArea& home, const SectorArea& journal);
  HFSPlusReplayItem(const HFSPlusReplayItem& other);
  HFSPlusReplayItem& operator=(const HFSPlusReplayItem& other);
  virtual ~HFSPlusReplayItem() = default;

  const SectorArea& Home() const { return m_home; }
  const SectorArea& Journal() const { return m_journal; }
  // The part of the item over `part` (which lies inside the home area).
  HFSPlusReplayItem Restricted(const SectorArea& part) const;
  bool operator==(const HFSPlusReplayItem& other) const {
    return m_home == other.m_home && m_journal == other.m_journal;
  }

 private:
  SectorArea m_home;
  SectorArea m_journal;
};

class HFSPlusReplaySequence;

class HFSPlusReplayItemsMap {
 public:
  using Items = std::map<unsigned long long, HFSPlusReplayItem>;

  HFSPlusReplayItemsMap() = default;
  virtual ~HFSPlusReplayItemsMap() = default;

  // An item with an empty home area is ignored.
  void Add(const HFSPlusReplayItem& item);
  HFSPlusReplaySequence Find(const SectorArea& area) const;
  void Clear() { m_items.clear(); }
  bool IsEmpty() const { return m_items.empty(); }
  std::size_t Size() const { return m_items.size(); }
  const Items& ItemsRef() const { return m_items; }

 private:
  Items m_items;
};

// The items of one map that overlap an area, in home order; the first may
// begin before the area.
class HFSPlusReplaySequence {
 public:
  HFSPlusReplaySequence(const SectorArea& area, const HFSPlusReplayItemsMap& map);
  virtual ~HFSPlusReplaySequence() = default;
  HFSPlusReplaySequence(const HFSPlusReplaySequence&) = default;
  HFSPlusReplaySequence& operator=(const HFSPlusReplaySequence&) = default;

  // The sequence's own empty item once exhausted.
  const HFSPlusReplayItem& Current() const { return m_current == m_end ? m_none : m_current->second; }
  HFSPlusReplaySequence operator++(int);
  bool IsEmpty() const { return m_first == m_end; }

 private:
  HFSPlusReplayItemsMap::Items::const_iterator m_first;
  HFSPlusReplayItemsMap::Items::const_iterator m_end;
  HFSPlusReplayItemsMap::Items::const_iterator m_current;
  HFSPlusReplayItemsMap::Items::const_iterator m_mapEnd;
  HFSPlusReplayItem m_none;
};

}  // namespace hfsplus
