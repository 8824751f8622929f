#include "processor/backup/servpart_names.h"

namespace DaProcessor {

namespace servpart_names_cpp { namespace {

// A letter's value 0..25 by the low byte with the case bit cleared; -1 when
// it is no letter.
int LowByteLetter(unsigned short unit) {
  const int value = static_cast<int>(unit & 0xDFu & 0xFFu) - 'A';
  return value >= 0 && value <= 25 ? value : -1;
}

// The same over the whole unit: a unit above the Latin range is never a
// letter here.
int WholeUnitLetter(unsigned short unit) {
  const int value = static_cast<int>(unit & 0xFFDFu) - 'A';
  return value >= 0 && value <= 25 ? value : -1;
}

// Visits the map's entries from the first key not below `start`, wrapping,
// each once; false when the visit stopped.
template <class Map, class Visit>
bool WalkRing(Map& map, unsigned int start, Visit visit) {
  if (map.empty()) return true;
  auto begin = map.lower_bound(start);
  if (begin == map.end()) begin = map.begin();
  auto at = begin;
  do {
    if (!visit(at)) return false;
    if (++at == map.end()) at = map.begin();
  } while (at != begin);
  return true;
}

} }  // namespace servpart_names_cpp

std::unique_ptr<VolumeInfo> VolumeInfo::Create(unsigned int type, unsigned int archiveIndex, unsigned int volume) {
  if (type >= 2 || archiveIndex >= kMaxArchiveCount) return nullptr;
  auto info = std::make_unique<VolumeInfo>();
  info->type = type;
  info->archiveIndex = archiveIndex;
  info->volume = volume;
  return info;
}

std::unique_ptr<VolumeInfo> VolumeInfo::Create(const unsigned short* name) {
  if (!name || name[0] == 0) return nullptr;
  // The units are read one by one, so a name shorter than a test stops at
  // its terminator, which is never a letter, digit or point.
  int letters[3];
  for (int i = 0; i < 3; ++i) {
    if (name[i] == 0) return nullptr;
    letters[i] = servpart_names_cpp::LowByteLetter(name[i]);
    if (letters[i] < 0) return nullptr;
  }
  unsigned int type = 0;
  const unsigned short* at = name + 3;
  if (servpart_names_cpp::WholeUnitLetter(*at) >= 0 && (name[0] & 0xDFu & 0xFFu) == 'F') {
    type = 1;
    letters[0] = letters[1];
    letters[1] = letters[2];
    letters[2] = servpart_names_cpp::WholeUnitLetter(*at);
    ++at;
  }
  unsigned int volume = 0;
  if (*at >= '1' && *at <= '9') {
    volume = static_cast<unsigned int>(*at - '0');
    ++at;
    // The number stops growing before it could pass 32 bits; a digit left
    // over then stands where the point must be.
    while (*at >= '0' && *at <= '9' && volume < 429496729u) {
      volume = volume * 10 + static_cast<unsigned int>(*at - '0');
      ++at;
    }
  }
  if (*at != u'.') return nullptr;
  ++at;
  static const char kExtension[] = "KAF";
  for (int i = 0; i < 3; ++i) {
    if (at[i] == 0 || (at[i] & 0xDFu & 0xFFu) != static_cast<unsigned int>(kExtension[i])) return nullptr;
  }
  if (at[3] != 0) return nullptr;
  const unsigned int index = static_cast<unsigned int>(letters[0] * 676 + letters[1] * 26 + letters[2]);
  return Create(type, index, volume);
}

Common::WString VolumeInfo::GetName() const {
  Common::WString name;
  if (type == 1) name += u'F';
  name += static_cast<unsigned short>(u'A' + archiveIndex / 676 % 26);
  name += static_cast<unsigned short>(u'A' + archiveIndex / 26 % 26);
  name += static_cast<unsigned short>(u'A' + archiveIndex % 26);
  if (volume != 0) name += Common::Utf8ToWString(std::to_string(volume));
  name += Common::Utf8ToWString(".KAF");
  return name;
}

bool ArchiveStorage::AddVolumeInfo(const VolumeInfo& info) {
  MapKeyProxy::Volumes& volumes = m_archives[info.archiveIndex];
  return volumes.emplace(info.volume, info).second;
}

bool ArchiveStorage::RemoveVolumeInfo(unsigned int archiveIndex, unsigned int volume) {
  const auto archive = m_archives.find(archiveIndex);
  if (archive == m_archives.end()) return false;
  const bool removed = archive->second.erase(volume) != 0;
  if (archive->second.empty()) m_archives.erase(archive);
  return removed;
}

bool ArchiveStorage::RemoveArchive(const MapKeyProxy& archive) {
  if (!archive.AtEnd()) m_archives.erase(archive.Position());
  return true;
}

unsigned int ArchiveStorage::GetIncrementCount(const MapKeyProxy& archive) const {
  return archive.AtEnd() ? 0 : static_cast<unsigned int>(archive.Position()->second.size());
}

std::unique_ptr<VolumeInfo> ArchiveStorage::GetVolumeInfo(unsigned int archiveIndex, unsigned int volume) const {
  const auto archive = m_archives.find(archiveIndex);
  if (archive == m_archives.end()) return nullptr;
  const auto found = archive->second.find(volume);
  if (found == archive->second.end()) return nullptr;
  return std::make_unique<VolumeInfo>(found->second);
}

std::unique_ptr<MapKeyProxy> ArchiveStorage::GetArchiveIndexProxy(unsigned int archiveIndex) {
  const auto archive = m_archives.find(archiveIndex);
  if (archive == m_archives.end()) return nullptr;
  return std::make_unique<MapKeyProxy>(archive, m_archives.end());
}

bool ArchiveStorage::ForEachArchive(ArchiveVisitor& visitor, unsigned int start) {
  return servpart_names_cpp::WalkRing(m_archives, start, [&](MapKeyProxy::Archives::iterator at) { return visitor.Visit(*this, at); });
}

bool ArchiveStorage::ForEachIncrement(const MapKeyProxy& archive, IncrementVisitor& visitor, unsigned int start) {
  if (archive.AtEnd()) return false;
  MapKeyProxy::Volumes& volumes = archive.Position()->second;
  return servpart_names_cpp::WalkRing(volumes, start, [&](MapKeyProxy::Volumes::iterator at) { return visitor.Visit(at->second); });
}

bool FirstArchiveFinder::Visit(ArchiveStorage& storage, MapKeyProxy::Archives::iterator archive) {
  found = std::make_unique<MapKeyProxy>(archive, storage.End().Position());
  return false;
}

bool ArchiveIndexesExtractor::Visit(ArchiveStorage& storage, MapKeyProxy::Archives::iterator archive) {
  handles.push_back(std::make_unique<MapKeyProxy>(archive, storage.End().Position()));
  return true;
}

bool LastArchiveFinder::Visit(ArchiveStorage&, MapKeyProxy::Archives::iterator archive) {
  const unsigned int k = archive->first;
  if (values.empty()) {
    values = {k, k, k, 0};
    return true;
  }
  const unsigned int gap = k - values[1];
  if (gap >= values[3]) {
    values[3] = gap;
    values[2] = values[1];
  }
  values[1] = k;
  return true;
}

bool IncrementChecker::Visit(const VolumeInfo& volume) {
  if (numbers.size() < 3)
    numbers.push_back(volume.volume);
  else
    numbers[2] = volume.volume;
  return true;
}

}  // namespace DaProcessor
