#pragma once

// The overlay through which metadata reads see a journal replayed only in
// memory: replay items say that certain home sectors live, for now, at
// sectors inside the journal. Items are kept disjoint and a later item wins
// per sector: an item added over older ones cuts them back to the parts it
// leaves, so every home sector is found with its newest journal copy. Areas
// are partition sectors.
//
// The map is the imaging side's (resizer/hfsplus/hfsplus_replay_map.h); these
// classes hold it and speak the driver's sector areas at its edge.

#include <map>

#include "file/filesys/hfsplus/hfsplus_names.h"
#include "resizer/hfsplus/hfsplus_replay_map.h"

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
  void Clear() { m_body.Clear(); }
  bool IsEmpty() const { return m_body.Size() == 0; }
  std::size_t Size() const { return m_body.Size(); }
  // Every item by its first home sector (a copy).
  Items AllItems() const;
  const resizer::hfsplus::HFSPlusReplayItemsMap& Body() const { return m_body; }
  resizer::hfsplus::HFSPlusReplayItemsMap& Body() { return m_body; }

 private:
  resizer::hfsplus::HFSPlusReplayItemsMap m_body;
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
  const HFSPlusReplayItem& Current() const { return m_current; }
  HFSPlusReplaySequence operator++(int);
  bool IsEmpty() const { return m_body.IsEmpty(); }

 private:
  void Take();

  resizer::hfsplus::HFSPlusReplaySequence m_body;
  HFSPlusReplayItem m_current;
};

}  // namespace hfsplus
