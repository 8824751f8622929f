#include "resizer/hfsplus/hfsplus_replay_map.h"

#include <iterator>
#include <vector>

namespace resizer::hfsplus {

HFSPlusReplayItem::HFSPlusReplayItem(const SectorRange& t, const SectorRange& s) : target(t), source(s) {
  if (t.Length() != s.Length()) ThrowInternal(COMMON_LOCATION, "Internal error: Cannot construct object");
}

HFSPlusReplayItem::HFSPlusReplayItem(const HFSPlusReplayItem& other) : target(other.target), source(other.source) {
  if (target.Length() != source.Length()) ThrowInternal(COMMON_LOCATION, "Internal error: Cannot construct object");
}

HFSPlusReplayItem& HFSPlusReplayItem::operator=(const HFSPlusReplayItem& other) {
  if (this == &other) return *this;
  if (other.target.Length() != other.source.Length())
    ThrowInternal(COMMON_LOCATION, "Internal error: Cannot copy object");
  target = other.target;
  source = other.source;
  return *this;
}

HFSPlusReplayItem HFSPlusReplayItem::Restricted(const SectorRange& part) const {
  const SectorRange inside = target.IntersectionWith(part);
  if (inside.IsNull()) return {};
  const unsigned long long skip = inside.first - target.first;
  return {inside, SectorRange::FromLength(source.first + skip, inside.Length())};
}

HFSPlusReplaySequence& HFSPlusReplaySequence::operator=(const HFSPlusReplaySequence& other) {
  m_first = other.m_first;
  m_last = other.m_last;
  m_current = other.m_current;
  m_mapEnd = other.m_mapEnd;
  return *this;
}

void HFSPlusReplaySequence::operator++(int) {
  if (m_current == m_mapEnd) return;
  if (m_current == m_last) {
    m_current = m_mapEnd;
    return;
  }
  ++m_current;
  if (m_current == m_last) m_current = m_mapEnd;
}

void HFSPlusReplayItemsMap::Add(const HFSPlusReplayItem& item) {
  if (item.target.IsNull()) return;
  Remove(item.target);
  m_items.insert_or_assign(item.target.first, item);
}

void HFSPlusReplayItemsMap::Remove(const SectorRange& t) {
  if (t.IsNull()) return;
  // The entries that overlap: the one that begins before the item and
  // reaches into it, and those that begin inside it.
  auto it = m_items.upper_bound(t.first);
  if (it != m_items.begin()) {
    auto before = std::prev(it);
    if (before->second.target.last >= t.first) it = before;
  }
  std::vector<HFSPlusReplayItem> kept;
  while (it != m_items.end() && it->second.target.first <= t.last) {
    const HFSPlusReplayItem& old = it->second;
    if (old.target.first < t.first) {
      const unsigned long long n = t.first - old.target.first;
      kept.emplace_back(SectorRange::FromLength(old.target.first, n), SectorRange::FromLength(old.source.first, n));
    }
    if (old.target.last > t.last) {
      const unsigned long long skip = t.last + 1 - old.target.first;
      const unsigned long long n = old.target.last - t.last;
      kept.emplace_back(SectorRange::FromLength(t.last + 1, n), SectorRange::FromLength(old.source.first + skip, n));
    }
    it = m_items.erase(it);
  }
  for (const HFSPlusReplayItem& part : kept) m_items.insert_or_assign(part.target.first, part);
}

HFSPlusReplaySequence HFSPlusReplayItemsMap::Find(const SectorRange& range) const {
  const auto end = m_items.end();
  if (range.IsNull()) return {end, end, end};
  auto first = m_items.upper_bound(range.first);
  if (first != m_items.begin()) {
    auto before = std::prev(first);
    if (before->second.target.last >= range.first) first = before;
  }
  auto last = first;
  while (last != end && last->second.target.first <= range.last) ++last;
  if (first == last) return {end, end, end};
  return {first, last, end};
}

}  // namespace resizer::hfsplus
