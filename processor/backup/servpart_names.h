#pragma once

// The Safenook keeps no catalogue: its archives are volume files in the
// partition's root, and a file's name says everything about it: the kind of
// archive, its number in a ring of 17,576 (three letters), and the volume's
// number within the archive ("FABC12.KAF": a file archive, number ABC,
// volume 12; the first volume carries no number). This is that naming and
// the in-memory index built from the names found, with the walks that find
// the oldest and newest archive and the volumes of one archive. Nothing
// here touches a file.

#include <map>
#include <memory>
#include <vector>

#include "common/text.h"

namespace DaProcessor {

// A Safenook volume as its name describes it.
class VolumeInfo {
 public:
  static constexpr unsigned int kMaxArchiveCount = 26 * 26 * 26;

  // Null when the type is not 0 or 1 or the index is past the ring.
  static std::unique_ptr<VolumeInfo> Create(unsigned int type, unsigned int archiveIndex, unsigned int volume);
  // Null when `name` is no Safenook volume name.
  static std::unique_ptr<VolumeInfo> Create(const unsigned short* name);
  static unsigned int GetMaxArchiveCount() { return kMaxArchiveCount; }

  Common::WString GetName() const;

  unsigned int type = 0;
  unsigned int archiveIndex = 0;
  unsigned int volume = 0;
};

class ArchiveStorage;

// A handle on one archive of a storage (or the end position). Valid while
// the archive is in the storage.
class MapKeyProxy {
 public:
  using Volumes = std::map<unsigned int, VolumeInfo>;
  using Archives = std::map<unsigned int, Volumes>;

  explicit MapKeyProxy(Archives::iterator at, Archives::iterator end) : m_at(at), m_end(end) {}
  bool AtEnd() const { return m_at == m_end; }
  unsigned int ArchiveIndex() const { return m_at->first; }
  Archives::iterator Position() const { return m_at; }

 private:
  Archives::iterator m_at;
  Archives::iterator m_end;
};

// Visitors of the walks; Visit answers false to stop.
class ArchiveVisitor {
 public:
  virtual ~ArchiveVisitor() = default;
  virtual bool Visit(ArchiveStorage& storage, MapKeyProxy::Archives::iterator archive) = 0;
};
class IncrementVisitor {
 public:
  virtual ~IncrementVisitor() = default;
  virtual bool Visit(const VolumeInfo& volume) = 0;
};

// The archives of one type found on the partition: archive index -> volume
// number -> volume.
class ArchiveStorage {
 public:
  // False (nothing changed) when the archive already holds that volume.
  bool AddVolumeInfo(const VolumeInfo& info);
  // False when there was no such volume; an archive left without volumes
  // goes too.
  bool RemoveVolumeInfo(unsigned int archiveIndex, unsigned int volume);
  bool RemoveArchive(const MapKeyProxy& archive);
  unsigned int GetIncrementCount(const MapKeyProxy& archive) const;
  std::unique_ptr<VolumeInfo> GetVolumeInfo(unsigned int archiveIndex, unsigned int volume) const;
  std::unique_ptr<MapKeyProxy> GetArchiveIndexProxy(unsigned int archiveIndex);
  bool Empty() const { return m_archives.empty(); }
  std::size_t ArchiveCount() const { return m_archives.size(); }

  // Visits every archive once: ascending from the first index not below
  // `start`, wrapping past the highest. False when the visitor stopped.
  bool ForEachArchive(ArchiveVisitor& visitor, unsigned int start);
  // The same over the volumes of one archive; false for the end position.
  bool ForEachIncrement(const MapKeyProxy& archive, IncrementVisitor& visitor, unsigned int start);

  MapKeyProxy End() { return MapKeyProxy(m_archives.end(), m_archives.end()); }

 private:
  MapKeyProxy::Archives m_archives;
};

// The first archive visited (with start one past the newest: the oldest).
class FirstArchiveFinder : public ArchiveVisitor {
 public:
  bool Visit(ArchiveStorage& storage, MapKeyProxy::Archives::iterator archive) override;
  std::unique_ptr<MapKeyProxy> found;
};

// Every archive visited, in order.
class ArchiveIndexesExtractor : public ArchiveVisitor {
 public:
  bool Visit(ArchiveStorage& storage, MapKeyProxy::Archives::iterator archive) override;
  std::vector<std::unique_ptr<MapKeyProxy>> handles;
};

// First and last index visited, and the largest step between neighbours
// with the index before it (of equal steps the later one).
class LastArchiveFinder : public ArchiveVisitor {
 public:
  bool Visit(ArchiveStorage& storage, MapKeyProxy::Archives::iterator archive) override;
  // first, last, gap start, largest gap; empty before the first visit.
  std::vector<unsigned int> values;
};

// The lowest, second lowest and highest volume number of a walk from 0.
class IncrementChecker : public IncrementVisitor {
 public:
  bool Visit(const VolumeInfo& volume) override;
  std::vector<unsigned int> numbers;
};

}  // namespace DaProcessor
