#pragma once

// The mount function: turns a partition of the disk model, a sector range of
// a disk or a whole disk into the root directory of its mounted file system.
// Callers reach it through the process-wide default, which is
// MountAnyFileSystem (probe every driver) from load on; tests install their
// own.
//
// A mount by partition id opens the operating system's mount when the
// partition's volume has one (and the mode allows it), else builds a driver
// with the function's probe and shares it through the partition-id map
// (mount_handler.h) until its last directory, file or cursor is released.
// Every entry point answers null on failure; the reason is traced where it
// matters to the user (a volume that could not be taken from the system, a
// driver that stopped on damage or a read error while mounting). TryMount
// answers the same and also hands the driver's error to the caller.

#include <memory>
#include <set>
#include <string>

#include "common/error.h"
#include "file/fwd.h"

namespace Fdisk {
class SimpleDisk;
struct VssParams;
}  // namespace Fdisk
class FileSystemMountHandler;
class BackupFileFilter;

// The common signature of every probe: (disk, first sector, sector count,
// cache id, the volume's first sector read by the caller or null, item
// filter bitmap or null, its length in bits). A new driver with reference
// count 0, or null when the volume does not fit.
using MountImplementation = FileSystemMountHandler* (*)(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                         unsigned long long sectorCount, unsigned int cacheId,
                                                         const void* bootSector, const void* filter,
                                                         unsigned long filterBits);

// Probes FAT, NTFS, ext2/3/4, HFS+ and XFS, in that order; the first
// driver that takes the volume is the answer.
FileSystemMountHandler* MountAnyFileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                         unsigned long long sectorCount, unsigned int cacheId,
                                                         const void* bootSector, const void* filter,
                                                         unsigned long filterBits);

// The probe slots of MountAnyFileSystemImplementation. A slot stays empty
// until its driver is built; a driver (or a test) fills it with SetProbe.
namespace FileSystemProbes {
enum Probe : unsigned int { kFat = 0, kNtfs = 1, kExt = 2, kHfsPlus = 3, kXfs = 4, kCount = 5 };
// Installs `probe` (null empties the slot) and answers the one before.
MountImplementation SetProbe(Probe slot, MountImplementation probe);
MountImplementation GetProbe(Probe slot);
// A probe stays quiet (null) so that the next driver gets its turn; one that
// found its own signature on the volume and then stopped on an error (damage,
// a read error) notes the error here first. Probing clears the note when a
// driver takes the volume, and the mount reports a note left once every
// probe said no. The note is the calling thread's.
void NoteFailure(const Common::Error& error);
// The note, emptied.
Common::Error TakeFailure();
// Reads `length` bytes at byte `offset` of the volume on `disk` (sectors
// `firstSector` on, `sectorCount` of them); false when they lie past the
// volume or cannot be read.
bool ReadVolumeBytes(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
                     unsigned long long offset, unsigned int length, unsigned char* out);
}  // namespace FileSystemProbes

// One partition of a snapshot mount.
struct FileSystemParams {
  unsigned int partitionId = 0;
  rio_dir* root = nullptr;  // out, owned by the caller
  // When set, receives the names of the files open at the snapshot.
  std::set<std::basic_string<unsigned short>>* openFiles = nullptr;

  friend bool operator==(const FileSystemParams& a, const FileSystemParams& b) {
    return a.partitionId == b.partitionId;
  }
  friend bool operator<(const FileSystemParams& a, const FileSystemParams& b) { return a.partitionId < b.partitionId; }
};

// The settings of one snapshot mount, handed on to the snapshot layer.
struct MountSnapshotParams {
  BackupFileFilter* filter = nullptr;
  bool bitmapOption = false;
  unsigned int controlFlags = 0;
  Fdisk::VssParams* vssParams = nullptr;
  // Open each snapshot through the operating system (never possible here).
  bool native = false;
};

class MountFileSystemFunction {
 public:
  enum class MountMode : unsigned int {
    // The system's mount when the volume has one, else a driver.
    Default = 0,
    // Always a driver.
    DriverOnly = 1,
    // Never a driver: the system's mount, or a native mount of the device.
    NativeOnly = 2,
  };

  // A function that mounts nothing (for overriding classes).
  constexpr MountFileSystemFunction() = default;
  constexpr MountFileSystemFunction(MountImplementation function, unsigned int typeMask)
      : m_function(function), m_typeMask(typeMask) {}
  MountFileSystemFunction(const MountFileSystemFunction&) = delete;
  MountFileSystemFunction& operator=(const MountFileSystemFunction&) = delete;
  virtual ~MountFileSystemFunction();

  MountImplementation Function() const noexcept { return m_function; }
  // Bit n: the function mounts file-system type n (bit 0: none).
  unsigned int TypeMask() const noexcept { return m_typeMask; }

  // The root directory of the partition with this id, owned by the caller
  // (destroying it releases the mount), or null when it cannot be mounted.
  // `mode` is a MountMode value.
  virtual rio_dir* Mount(unsigned int partitionId, unsigned int mode);
  rio_dir* Mount(unsigned int partitionId, MountMode mode) {
    return Mount(partitionId, static_cast<unsigned int>(mode));
  }
  // The root of a volume on a sector range; the disk stays the caller's and
  // must outlive the directory.
  rio_dir* Mount(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount);
  // The root of a volume that fills the disk. On success the driver owns the
  // disk (`disk` is emptied); on failure the caller keeps it.
  rio_dir* Mount(std::unique_ptr<Fdisk::SimpleDisk>&& disk);

  // Mount, telling a volume that is no file system a driver knows (null and
  // `failure` empty) from one a driver took and then stopped on (null and
  // `failure` the driver's error: damage names the partition it was met on,
  // "The file is corrupted: partition 3: inode 2: ..."). `failure` is empty
  // whenever a root is answered.
  rio_dir* TryMount(unsigned int partitionId, unsigned int mode, Common::Error& failure);
  rio_dir* TryMount(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
                    Common::Error& failure);

  // Snapshots the partitions together, then mounts each snapshot with a
  // driver of its own (never shared). On failure no entry has a root and
  // everything made is gone.
  Common::Error MountSnapshot(FileSystemParams* partitions, unsigned int count,
                              const MountSnapshotParams& params);
  // One partition; when no snapshot can be made, a driver mount of the
  // volume as long as the system has it mounted nowhere. Null otherwise.
  // `failure`, when given, receives why the snapshot could not be made
  // (success when it was).
  rio_dir* MountSnapshot(unsigned int partitionId, bool bitmapOption, unsigned int controlFlags,
                         std::set<std::basic_string<unsigned short>>* openFiles, Common::Error* failure = nullptr);

  // The process-wide default; never null.
  static MountFileSystemFunction& Default();
  // Makes `function` the default (null: MountAnyFileSystem) and answers the
  // one in force before. The caller keeps ownership and keeps it alive while
  // it is installed.
  static MountFileSystemFunction* SetDefault(MountFileSystemFunction* function);

 private:
  MountImplementation m_function = nullptr;
  unsigned int m_typeMask = 0;
};

// Whatever file system is there: none, ext4, ext3, ext2, HFS+, HFSX, NTFS,
// FAT16, FAT32 (its type mask), and XFS, read only: a snapshot's bitmap is
// never asked of the XFS processor, whose log check refuses a live volume.
extern MountFileSystemFunction MountAnyFileSystem;
// Only FAT volumes (its probe is the FAT slot).
extern MountFileSystemFunction MountFATFileSystem;

// The program's layer over the operating system's own mounts of the local
// machine. The installed implementation answers; the built-in one knows no
// temporary mount points and mounts nothing.
class UnixNativeMount {
 public:
  // The native mount's handler and the objects it gives out (made by the
  // native-mount library).
  class MountHandler;
  class file_object_ref;
  class MountedDir;
  class MountedFile;

  virtual ~UnixNativeMount();
  // True when the path lies under the prefix of the temporary mount points
  // that Mount makes.
  virtual bool IsTemporaryMountPointImpl(const unsigned short* path) const;
  // A directory over the device mounted natively at a temporary mount point,
  // owned by the caller, or null. Read-only unless `write` is asked for; a
  // mount is shared only with requests of the same mode.
  virtual rio_dir* MountImpl(const std::string& device, bool write);

  static bool IsTemporaryMountPoint(const unsigned short* path);
  static rio_dir* Mount(const std::string& device, bool write = false);
  // Installs an implementation (null: the built-in one); answers the one
  // before.
  static UnixNativeMount* Install(UnixNativeMount* implementation);
};

// The files of another computer. This platform reaches no computer's files
// remotely: there is never a root, a session or anything to disconnect.
struct ComputerIdentifier;
struct RemoteFilesSessionID {
  unsigned char value[16];
};
// The root of the computer's files, owned by the caller; always null.
rio_dir* OpenRemoteFiles(const ComputerIdentifier* computer);
void DisconnectRemoteFiles(const ComputerIdentifier* computer);
// False: no session. Both out-values are left as they were.
bool GetRemoteFilesSessionID(const ComputerIdentifier* computer, unsigned short& kind,
                             RemoteFilesSessionID& session);
