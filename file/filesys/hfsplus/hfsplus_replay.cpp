#include "file/filesys/hfsplus/hfsplus_replay.h"

namespace hfsplus {

namespace hfsplus_replay_cpp { namespace {

using Range = resizer::hfsplus::SectorRange;

const Range& ToRange(const SectorArea& area) { return area.Limits(); }

SectorArea ToArea(const Range& range) { return SectorArea(range); }

} }  // namespace hfsplus_replay_cpp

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
  if (item.Home().IsEmpty()) return;
  m_body.Add(resizer::hfsplus::HFSPlusReplayItem(hfsplus_replay_cpp::ToRange(item.Home()), hfsplus_replay_cpp::ToRange(item.Journal())));
}

HFSPlusReplaySequence HFSPlusReplayItemsMap::Find(const SectorArea& area) const { return {area, *this}; }

HFSPlusReplayItemsMap::Items HFSPlusReplayItemsMap::AllItems() const {
  Items items;
  for (HFSPlusReplaySequence all(SectorArea(0, ~0ull), *this); !all.Current().Home().IsEmpty(); all++)
    items.emplace(all.Current().Home().First(), all.Current());
  return items;
}

HFSPlusReplaySequence::HFSPlusReplaySequence(const SectorArea& area, const HFSPlusReplayItemsMap& map)
    : m_body(map.Body().Find(hfsplus_replay_cpp::ToRange(area))) {
  Take();
}

void HFSPlusReplaySequence::Take() {
  const resizer::hfsplus::HFSPlusReplayItem& item = m_body.Current();
  m_current = item.target.IsEmpty() ? HFSPlusReplayItem() : HFSPlusReplayItem(hfsplus_replay_cpp::ToArea(item.target), hfsplus_replay_cpp::ToArea(item.source));
}

HFSPlusReplaySequence HFSPlusReplaySequence::operator++(int) {
  HFSPlusReplaySequence before = *this;
  m_body++;
  Take();
  return before;
}

}  // namespace hfsplus
