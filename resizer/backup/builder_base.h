#pragma once

// The writer interface of sector images: its parameter block with the
// defaults, and the calls by which a caller registers what is to be stored
// (partitions with their snapshots, whole-disk sector ranges, volume groups,
// boot entries, a metadata text) before one commit writes it all.

#include <vector>

#include "backup/crypt/genkey.h"
#include "common/error.h"
#include "common/pipeline/compressor.h"

class BackupFileFilter;
class ResizerCallback;
class o_file;
class rio_file;
struct PartitionParameters;
struct ExtraPartitionParameters;
struct HardDiskParameters;
struct GroupParameters;

namespace Fdisk {
class SimpleDisk;
class SnapshotVolume;
}  // namespace Fdisk

namespace Deduplication {
class DiskBackupDedupCallback;
}

namespace resizer {
class ImageItem;
class BackupImageReader;
struct BootEntryInformation;
}  // namespace resizer

class BackupImageBuilderBase : public virtual Crypto::EncryptedObject {
 public:
  // The kinds of point in time a builder makes.
  enum BackupType : unsigned int {
    kFull = 0,            // stands alone
    kBasedOnFirst = 1,    // based on the archive's first point in time
    kIncremental = 2,     // based on an earlier point chosen by the builder
    kIncrementalAlt = 3,  // as 2; passed over by AdvanceToNextPointInTime
  };

  // Copied whole by GetParameters and SetParameters.
  struct Parameters {
    compression_algorithm compression = compression_fast;
    unsigned int chunk_size = 262144;  // bytes of sector data per chunk
    unsigned int backup_type = kIncremental;  // not 0: chunks keep an MD5 digest
    unsigned char exclude_page_files = 1;
    unsigned char incremental_hashes = 1;
    unsigned int snapshot_control = 0;  // not 0: sent to every snapshot at commit
    unsigned char combine_snapshots = 0;
    unsigned char hybrid = 0;
    BackupFileFilter* file_filter = nullptr;  // not owned
    unsigned long long uninit_data_inodes[4] = {};
    unsigned int reserved_value = 16384;  // carried, not read by the writers
    unsigned char reserved_flags[3] = {1, 0, 0};
  };

  static void GetDefaultParameters(Parameters& parameters) { parameters = Parameters(); }

  virtual void GetParameters(Parameters& parameters) const = 0;
  virtual void SetParameters(const Parameters& parameters) = 0;
  virtual Common::Error SetDescription(const unsigned short* text) = 0;
  ~BackupImageBuilderBase() override = default;
};

class BackupImageBuilder : public BackupImageBuilderBase {
 public:
  // What the commit reports before it reads a disk's ranges or a partition.
  enum Operation : unsigned int {
    kOperationDisk = 0,
    kOperationPartition = 1,
  };
  using OperationCallback = void (*)(Operation operation, unsigned int number);

  // A new builder over the archive output file, which it owns from then on
  // (also on failure). Returns the error; `builder` is null then.
  static Common::Error Create(o_file* file, BackupImageBuilder*& builder);
  // A builder that appends a point in time to the archive in `file`, opened
  // for reading and writing; it owns the file from then on (also on
  // failure). An encrypted archive needs its key (the builder is an
  // encrypted object opener) before the first registration.
  static Common::Error Append(rio_file* file, BackupImageBuilder*& builder);

  // `ranges` holds `count` pairs (first sector, sector count). The disk
  // stays the caller's and must live until the commit.
  virtual resizer::ImageItem* BackupHardDisk(unsigned int number, Fdisk::SimpleDisk* disk,
                                             const HardDiskParameters& parameters, const unsigned long long* ranges,
                                             unsigned int count, bool unused) = 0;
  virtual resizer::ImageItem* BackupVolumeGroup(const GroupParameters& parameters) = 0;
  // Reads the partition through its parameters' disk.
  virtual resizer::ImageItem* BackupPartition(unsigned int number, const PartitionParameters& parameters,
                                              const ExtraPartitionParameters& extra, bool first) = 0;
  // The builder owns the snapshot from here on.
  virtual resizer::ImageItem* BackupPartition(unsigned int number, Fdisk::SnapshotVolume* snapshot,
                                              const PartitionParameters& parameters,
                                              const ExtraPartitionParameters& extra, bool first) = 0;
  virtual Common::Error RemovePoints(const unsigned int* points, unsigned int count, ResizerCallback* callback) = 0;
  // Reports what the commit will report, in its order; writes nothing.
  virtual void GetOperationList(OperationCallback operation) = 0;
  virtual Common::Error CommitBackup(bool volatile* cancel, OperationCallback operation,
                                     ResizerCallback* callback) = 0;
  virtual void SetServicePartitionMode(bool on) = 0;
  virtual bool TargetIsServicePartition() const = 0;
  virtual const unsigned char* GetImageUniqueID() const = 0;
  virtual Common::Error SetPartitionBootEntries(unsigned int partition,
                                                const std::vector<resizer::BootEntryInformation>& entries) = 0;
  virtual Common::Error SetMetaInformation(const char* text) = 0;
  virtual void SetDedupCallback(Deduplication::DiskBackupDedupCallback* callback) = 0;
  virtual Common::Error SetImageUniqueID(const unsigned char* id) = 0;
  // This backup's point in time becomes a copy of point `index` of another
  // archive (time, description, unique id); for point cloning.
  virtual Common::Error DuplicatePointInTime(resizer::BackupImageReader* reader, unsigned int index) = 0;
  // The archive output file written to; null when there is none.
  virtual o_file* TargetDirectory() const = 0;

  // A partition registered for its used blocks that the commit stored
  // sector by sector instead, because its file system failed a read or a
  // check only the commit made: the number it was registered under and the
  // failure. The caller alone can name the partition to its user.
  struct StoredWhole {
    unsigned int number = 0;
    Common::Error reason;
  };
  // Those of the commits so far, each partition once, in the order the
  // commit reached them.
  virtual std::vector<StoredWhole> PartitionsStoredWhole() const { return {}; }
};
