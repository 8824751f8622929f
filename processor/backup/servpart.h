#pragma once

// The Safenook's archives behind the free functions of service_partition.h:
// the scan of a partition's volume names into one index per archive type,
// the listing of their points, and the object a backup writes through,
// which frees space by deleting the oldest archive when the partition is
// full. Exposed for the tests; callers use service_partition.h.

#include <memory>
#include <string>
#include <vector>

#include "backup/archive_callback.h"
#include "processor/backup/service_partition.h"
#include "processor/backup/servpart_names.h"

namespace DaProcessor {

class ServicePartitionRO {
 public:
  // `password` in UTF-8; null is taken as empty.
  explicit ServicePartitionRO(const char* password);
  virtual ~ServicePartitionRO();
  ServicePartitionRO(const ServicePartitionRO&) = delete;
  ServicePartitionRO& operator=(const ServicePartitionRO&) = delete;

  static bool GetStorageIndex(unsigned int type, unsigned int& storage);
  static bool GetArchiveType(unsigned int storage, unsigned int& type);

  // Indexes the volume names of `directory`; false without a directory or
  // a listing of it.
  bool Scan(rio_dir* directory);
  void UpdateLastArchiveIndexes();
  // The first and last volume numbers through which the archive opens;
  // false when it has no first volume.
  bool GetIncrementBounds(ArchiveStorage& storage, const MapKeyProxy& archive, unsigned int& first,
                          unsigned int& last) const;
  void EnumImages(rio_dir* directory, unsigned int type, std::vector<PointInTimeInfo>& list);
  void EnumImages(rio_dir* directory, std::vector<PointInTimeInfo>& list);
  // Appends the points of the opened archive (taken over) that `volume`
  // names.
  void EnumIncrements(std::unique_ptr<ri_file> archive, const VolumeInfo& volume,
                      std::vector<PointInTimeInfo>& list) const;

  ArchiveStorage* Storage(unsigned int type);
  unsigned int NewestArchiveIndex(unsigned int type) const;

 protected:
  ArchiveStorage m_storages[2];
  unsigned int m_newest[2] = {0, 0};
  std::string m_password;
};

class ServicePartition : public ServicePartitionRO {
 public:
  // A handle of its own on `directory`. The use count starts at 1.
  explicit ServicePartition(rio_dir* directory, const char* password = nullptr);

  void AddRef() { ++m_uses; }
  // Gives up one share; the last destroys the object.
  void Release();

  rio_dir* Directory() const { return m_dir.get(); }
  bool Scan() { return ServicePartitionRO::Scan(m_dir.get()); }

  ri_file* OpenArchive(const unsigned short* volumeName);
  // A writer of a new archive after the newest one; null when the next
  // number is taken or the writer cannot be made.
  o_file* CreateArchive(unsigned int type);
  // An appender of the newest archive; null when there is none or it has
  // no first volume.
  rio_file* AppendArchive(unsigned int type);
  bool DeleteVolumes(ArchiveStorage& storage, const MapKeyProxy& archive);
  // Deletes the archive of the oldest point, except the archive being
  // written (`type`, `writtenIndex`); false when nothing could go.
  bool Cleanup(unsigned int type, unsigned int writtenIndex);

 private:
  ~ServicePartition() override;

  std::unique_ptr<rio_dir> m_dir;
  unsigned int m_uses = 1;
};

// Handed to the writer of a Safenook archive: a partition that is full or
// refuses a new volume gets space by deleting the oldest other archive.
class WriteCallback : public ArchiveCallback {
 public:
  WriteCallback(ServicePartition* partition, unsigned int type, unsigned int archiveIndex);
  ~WriteCallback() override;
  void Process() override;

 private:
  ServicePartition* m_partition;
  unsigned int m_type;
  // The archive this callback's writer writes; never deleted for space.
  unsigned int m_archiveIndex;
};

// Removes each volume visited from the directory; a volume already gone is
// no failure.
class IncrementRemover : public IncrementVisitor {
 public:
  explicit IncrementRemover(rio_dir* directory) : m_dir(directory) {}
  bool Visit(const VolumeInfo& volume) override;

 private:
  rio_dir* m_dir;
};

}  // namespace DaProcessor
