#pragma once

// The partitions below a disk-administration object (a computer, an
// archive's point in time, a disk or one partition) as one directory tree
// over the file-system drivers: drive letters A: to Z: (PartMounter) or
// named volumes (LinuxPartMounter). The list is taken with the browser
// inside a CurrentSection; each partition is mounted the first time a path
// below it is opened and stays mounted until the mounter goes.

#include <list>
#include <mutex>
#include <string>

#include "file/filesys/mount_manager.h"
#include "processor/diskadm/holder.h"
#include "processor/diskadm/partition.h"
#include "processor/refs.h"

namespace DaProcessor {

class Mounter {
 public:
  virtual ~Mounter() = default;
  // The root of the mounted partitions, made on first use; the mounter
  // owns it.
  virtual i_dir* GetRoot() = 0;
};

using PartitionList = std::list<Processor::AutoRef<Partition>>;

// Appends the partitions below `holder` (disk by disk, each disk's in its
// area order; a partition gives itself) and answers how many.
int GetPartitionList(const Holder& holder, PartitionList& list);

// A new mounter over the partitions below `holder` (letters: drive letters,
// else named volumes), owned by the caller; null when there are none.
Mounter* MountPartitions(const Holder& holder, bool letters);

// One partition as a drive: mounted by the default mount function on the
// first OpenDir (a failed mount is tried again at the next call), once,
// under the handler's own mutex: the copiers open folders from a second
// thread.
class PartHandler : public MountManagerBase::DriveHandler {
 public:
  explicit PartHandler(const Processor::AutoRef<Partition>& partition);
  ~PartHandler() override;

  // Null while the partition cannot be mounted or its root holds an error.
  rio_dir* OpenDir(const Common::WString& path) override;
  file_type DriveType() const override { return FILE_TYPE_LOCAL_DRIVE; }
  unsigned int GetPartitionID() const override;

 private:
  Processor::AutoRef<Partition> m_partition;
  std::mutex m_mutex;
  rio_dir* m_root = nullptr;
};

// Lettered partitions keep their letter while its slot is free; the rest
// take the free letters from C on, in list order; what is left over is not
// shown.
class PartMounter : public MountManager {
 public:
  explicit PartMounter(const PartitionList& partitions);
  void Destroy() override;

 protected:
  ~PartMounter() override = default;
};

// Lettered partitions are named "C:", unlettered ones by their volume's
// system name followed by ":"; partitions with neither (or whose name is
// taken) take the free letters from C on. `freeLetters` keeps the letters
// left free.
class LinuxPartMounter : public MountManagerUnix {
 public:
  explicit LinuxPartMounter(const PartitionList& partitions);
  void Destroy() override;

 protected:
  ~LinuxPartMounter() override = default;

 private:
  // Enters `name` for `partition`; false (the partition added to `pending`)
  // when the name is taken or cannot name a drive.
  bool AddToVolumesMap(const std::string& name, PartitionList& pending, const Processor::AutoRef<Partition>& partition);
};

// The mounter over one manager, holding one reference of it.
template <class Manager>
class DaMounterImpl : public Mounter {
 public:
  explicit DaMounterImpl(Manager* manager) : m_manager(manager) { m_manager->AddRef(); }
  ~DaMounterImpl() override { m_manager->Release(); }
  DaMounterImpl(const DaMounterImpl&) = delete;
  DaMounterImpl& operator=(const DaMounterImpl&) = delete;
  i_dir* GetRoot() override { return m_manager->GetRoot(); }

 private:
  Manager* m_manager;
};

}  // namespace DaProcessor
