#pragma once

// Directory snapshots of a file backup: a live folder mapped to the same
// folder inside a mounted snapshot of its partition. The first request for
// a partition takes and mounts its snapshot; every later one reuses that
// root until the snapshots are released (by the backup's end or by the
// creator's destruction). Partitions are the disk-administration model's
// ids, found through its `find_dir` property; 0 is "no partition".
//
// The snapshot itself comes from the driver framework's snapshot mount,
// or, inside a virtual environment (KESTROM_VEID set to anything), from
// the partition's volume handle with the ext2/3/4 block bitmap handed over
// by hand; there every failure falls back to a plain mount of the
// partition.

#include <map>
#include <memory>
#include <set>

#include "archive/callback.h"
#include "common/error.h"
#include "file/file.h"
#include "processor/diskadm/callbacks.h"
#include "processor/refs.h"
#include "processor/string.h"

namespace Fdisk {
class SnapshotVolume;
}

namespace DaProcessor {

using Processor::String;

// The module of the snapshot warnings.
constexpr unsigned int kDirSnapshotMessageModule = 11;
// The environment variable that marks a virtual environment.
constexpr const char* kVirtualEnvironmentVariable = "KESTROM_VEID";

class DirSnapshotCreatorImpl : public Archive::DirSnapshotCreator {
 public:
  // `flags` go to the snapshot layer unchanged.
  explicit DirSnapshotCreatorImpl(unsigned int flags = 0);
  ~DirSnapshotCreatorImpl() override;
  DirSnapshotCreatorImpl(const DirSnapshotCreatorImpl&) = delete;
  DirSnapshotCreatorImpl& operator=(const DirSnapshotCreatorImpl&) = delete;

  // `dir` as seen inside the snapshot of its partition (taken now when the
  // partition has none yet), owned by the caller; null when there is none.
  // With `report` set, a partition that cannot be found or snapshotted is
  // named in a warning.
  ri_dir* Snapshot(ri_dir* dir, bool report, std::set<Common::WString>* paths) const override;

  // `dir` inside a snapshot already held, owned by the caller, or null;
  // `partitionId` gets the partition of the folder that holds `dir` (0 when
  // none). Never takes a snapshot.
  ri_dir* GetSnapshottedDir(i_dir* dir, unsigned int& partitionId) const;

  // Registers `root` (taken over) as the snapshot root of the partition.
  // A root held before for it is released, unless it is `root` itself.
  void AddSnapshottedDir(unsigned int partitionId, ri_dir* root);

  // Takes and mounts the snapshot of the partition and keeps its root (the
  // answer, still the creator's); null when none could be made.
  ri_dir* DoSnapshot(unsigned int partitionId, const Common::WString& path, bool report,
                     std::set<Common::WString>* paths) const;

  // The virtual environment's road: the snapshot from the partition's
  // volume handle, mounted with the default mount function; any failure on
  // the way is a plain mount of the partition. The root is the caller's.
  // `unused` is not consulted.
  ri_dir* DoMountVESnapshot(unsigned int partitionId, bool unused, unsigned int flags) const;

  // Keeps a reference to `handler` (null: none) and drops the one held.
  void SetCallbackHandler(CallbackHandler* handler);
  CallbackHandler* GetCallbackHandler() const { return m_handler.get(); }

  // Drops every snapshot root (which ends the snapshots) and empties the
  // map.
  void ReleaseSnapshots();

  unsigned int GetFlags() const noexcept { return m_flags; }
  // The partitions that have a snapshot root now.
  std::set<unsigned int> SnapshottedPartitions() const;

 private:
  mutable std::map<unsigned int, std::unique_ptr<ri_dir>> m_roots;
  Processor::AutoRef<CallbackHandler> m_handler;
  unsigned int m_flags;
};

// The partition that holds `dir` in the disk-administration model, 0 when
// it knows none. The model's current objects are left as they were.
unsigned int FindPartitionOfDir(i_dir* dir);

// `path` with its symbolic links resolved, component by component, in the
// Unix tree; at the tenth link the walk stops there and `out` is that
// link's folder. False when a component cannot be opened.
bool GetPhysicalPath(const Common::WString& path, Common::WString& out);

// The root of the mounted file system that holds `dir` (the mount path of
// its partition, opened in the Unix tree), owned by the caller; null when
// the model knows no such path.
ri_dir* OpenPhysicalRootDir(i_dir* dir);

// Reads the ext2/3/4 superblock of `volume`, hands the volume the block
// geometry with a zeroed group table and a zeroed bitmap, and answers the
// volume's CollectExt2Bitmap. `blocks` gets the blocks count and `bitmap`
// the filled bitmap. A superblock that does not describe a file system
// fitting the volume is 0x4000E before anything is allocated.
Common::Error CollectExt2ParametersAndGetBitmap(Fdisk::SnapshotVolume* volume, unsigned long long& blocks,
                                                std::unique_ptr<unsigned char[]>& bitmap);

}  // namespace DaProcessor
