#include "file/filesys/hfsplus/hfsplus_replay.h"

#include <vector>

namespace hfsplus {

HFSPlusReplayItem::HFSPlusReplayItem(const SectorArea& home, const SectorArea& journal)
    : m_home(home), m_journal(journal) {
  if (home.Length() != journal.Length() || home.IsEmpty() != journal.IsEmpty()) ThrowUnsupported(COMMON_LOCATION);
}

HFSPlusReplayItem::HFSPlusReplayItem(const HFSPlusReplayItem& other) : m_home(other.m_home), m_journal(other.m_journal) {
  if (m_home.Length() != m_journal.Length()) ThrowUnsupported(COMMON_LOCATION);
}

HFSPlusReplayItem& HFSPlusReplayItem::operator=(const HFSPlusReplayItem& other) {
  if (other.m_home.Length() != other.m_journal.Length()) ThrowUnsupported(COMMON_LOCATION);
  m_home = other.m_home;
  m_journal = other.m_journal;
  return *this;
}

HFSPlusReplayItem HFSPlusReplayItem::Restricted(const SectorArea& part) const {
  const SectorArea inside = m_home.Overlap(part);
  if (inside.IsEmpty()) return {};
  const unsigned long long skip = inside.First() - m_home.First();
  return {inside, SectorArea::FromLength(m_journal.First() + skip, inside.Length())};
}

void HFSPlusReplayItemsMap::Add(const HFSPlusReplayItem& item) {
  const SectorArea& fresh = item.Home();
  if (fresh.IsEmpty()) return;
  // Every older item that shares a sector with the new one: the one that
  // begins before it (items are disjoint, so at most one) and those that
  // begin inside it.
  std::vector<Items::iterator> touched;
  auto it = m_items.upper_bound(fresh.First());
  if (it != m_items.begin()) {
    auto before = std::prev(it);
    if (!before->second.Home().Overlap(fresh).IsEmpty()) touched.push_back(before);
  }
  for (; it != m_items.end() && it->first <= fresh.Last(); ++it) touched.push_back(it);
  std::vector<HFSPlusReplayItem> kept;
  for (auto& old : touched) {
    const SectorArea& home = old->second.Home();
    if (home.First() < fresh.First())
      kept.push_back(old->second.Restricted(SectorArea(home.First(), fresh.First() - 1)));
    if (home.Last() > fresh.Last())
      kept.push_back(old->second.Restricted(SectorArea(fresh.Last() + 1, home.Last())));
    m_items.erase(old);
  }
  for (const HFSPlusReplayItem& part : kept) m_items.insert_or_assign(part.Home().First(), part);
  m_items.insert_or_assign(fresh.First(), item);
}

HFSPlusReplaySequence HFSPlusReplayItemsMap::Find(const SectorArea& area) const { return {area, *this}; }

HFSPlusReplaySequence::HFSPlusReplaySequence(const SectorArea& area, const HFSPlusReplayItemsMap& map) {
  const auto& items = map.ItemsRef();
  m_mapEnd = items.end();
  m_first = m_end = m_current = m_mapEnd;
  if (area.IsEmpty()) return;
  auto it = items.upper_bound(area.First());
  // The item with the greatest key not above the area's start governs the
  // area's first sectors when it reaches into the area.
  if (it != items.begin() && !std::prev(it)->second.Home().Overlap(area).IsEmpty()) {
    --it;
  } else if (it == items.end() || it->second.Home().Overlap(area).IsEmpty()) {
    return;
  }
  m_first = m_current = it;
  m_end = items.upper_bound(area.Last());
}

HFSPlusReplaySequence HFSPlusReplaySequence::operator++(int) {
  HFSPlusReplaySequence before = *this;
  if (m_current != m_end) ++m_current;
  return before;
}

}  // namespace hfsplus
