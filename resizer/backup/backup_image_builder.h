#pragma once

// The sequential image builder: registration appends items to the image
// list under this backup's point in time; the commit reads every partition
// through its snapshot into a partition stream, through a pipeline of
// hashing, compressing and writing workers, then the whole-disk ranges, the
// metadata text and the image list.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "resizer/backup/boot_entries.h"
#include "resizer/backup/builder_base.h"
#include "resizer/backup/image_list.h"
#include "resizer/backup/image_list_writer.h"
#include "resizer/backup/output_stream.h"

namespace Common {
class JobQueue;
}  // namespace Common

namespace resizer {

// A partition's snapshot and number, kept with its item until the commit.
class PartitionAdditions : public ImageItemAdditions {
 public:
  PartitionAdditions(unsigned int number, Fdisk::SnapshotVolume* snapshot, bool first);
  ~PartitionAdditions() override;
  // Destroys the snapshot now.
  void DropSnapshot();

  unsigned int number;
  Fdisk::SnapshotVolume* snapshot;  // owned
  bool first;
};

class HardDiskAdditions : public ImageItemAdditions {
 public:
  HardDiskAdditions(unsigned int number, Fdisk::SimpleDisk* disk, const unsigned long long* ranges,
                    unsigned int count);

  unsigned int number;
  Fdisk::SimpleDisk* disk;  // not owned
  std::vector<unsigned long long> ranges;  // pairs (first sector, count)
};

// What an earlier point in time of the archive holds for a partition: the
// chunk geometry and its map, digests and incremental hashes.
class PreviousBackup {
 public:
  virtual ~PreviousBackup() = default;
  virtual unsigned int GetSectorSize() const = 0;
  virtual unsigned int GetBlockSize() const = 0;
  virtual unsigned int GetChunkBlocks() const = 0;
  virtual unsigned long long GetMaxChunkCount() const = 0;
  virtual unsigned int GetAlignment() const = 0;
  // capacity items, owned by the caller.
  virtual ChunkMapItem* GetChunkMap() const = 0;
  // capacity x 16 bytes owned by the caller, or null when no digests are kept.
  virtual unsigned char* GetChunkHash() const = 0;
  virtual void GetIncrementalHashBitmap(Bitmap& bitmap) const = 0;
  virtual void GetIncrementalHashValues(AlignedBuffer& values) const = 0;
  virtual void SelectCompatibleCompression(compression_algorithm& algorithm) const = 0;
};

// No earlier point: fixes the geometry only.
class DummyPreviousBackup : public PreviousBackup {
 public:
  DummyPreviousBackup(const PartitionParameters& params, bool sectorBySector,
                      const BackupImageBuilderBase::Parameters& builder);
  unsigned int GetSectorSize() const override { return m_sectorSize; }
  unsigned int GetBlockSize() const override { return m_blockSectors; }
  unsigned int GetChunkBlocks() const override { return m_chunkBlocks; }
  unsigned long long GetMaxChunkCount() const override { return m_capacity; }
  unsigned int GetAlignment() const override { return m_alignment; }
  ChunkMapItem* GetChunkMap() const override;
  unsigned char* GetChunkHash() const override;
  void GetIncrementalHashBitmap(Bitmap& bitmap) const override { bitmap.Init(0, 0); }
  void GetIncrementalHashValues(AlignedBuffer& values) const override { values.Release(); }
  void SelectCompatibleCompression(compression_algorithm&) const override {}

 private:
  unsigned int m_sectorSize;
  unsigned int m_blockSectors;
  unsigned int m_chunkBlocks;
  unsigned long long m_capacity;
  unsigned int m_alignment;
  bool m_keepDigests;
};

// The largest chunk count a partition stream may have.
constexpr unsigned long long kMaxPartitionChunks = 76695844;

class BackupImageBuilderImp : public BackupImageBuilder, public ImageListWriter {
 public:
  using OutputStream = resizer::OutputStream;

  // Takes ownership of the file; `ok` false when the stream wrapper could
  // not be made.
  BackupImageBuilderImp(o_file* file, bool& ok);
  ~BackupImageBuilderImp() override;

  void GetParameters(Parameters& parameters) const override { parameters = m_params; }
  void SetParameters(const Parameters& parameters) override { m_params = parameters; }
  Common::Error SetDescription(const unsigned short* text) override;

  ImageItem* BackupHardDisk(unsigned int number, Fdisk::SimpleDisk* disk, const HardDiskParameters& parameters,
                            const unsigned long long* ranges, unsigned int count, bool unused) override;
  ImageItem* BackupVolumeGroup(const GroupParameters& parameters) override;
  ImageItem* BackupPartition(unsigned int number, const PartitionParameters& parameters,
                             const ExtraPartitionParameters& extra, bool first) override;
  ImageItem* BackupPartition(unsigned int number, Fdisk::SnapshotVolume* snapshot,
                             const PartitionParameters& parameters, const ExtraPartitionParameters& extra,
                             bool first) override;
  Common::Error RemovePoints(const unsigned int* points, unsigned int count, ResizerCallback* callback) override;
  void GetOperationList(OperationCallback operation) override;
  Common::Error CommitBackup(bool volatile* cancel, OperationCallback operation, ResizerCallback* callback) override;
  void SetServicePartitionMode(bool on) override { m_servicePartition = on; }
  bool TargetIsServicePartition() const override { return m_servicePartition; }
  const unsigned char* GetImageUniqueID() const override;
  Common::Error SetPartitionBootEntries(unsigned int partition,
                                        const std::vector<BootEntryInformation>& entries) override;
  Common::Error SetMetaInformation(const char* text) override;
  void SetDedupCallback(Deduplication::DiskBackupDedupCallback* callback) override { m_dedup = callback; }
  Common::Error SetImageUniqueID(const unsigned char* id) override;
  Common::Error DuplicatePointInTime(BackupImageReader* reader, unsigned int index) override;
  o_file* TargetDirectory() const override;
  std::vector<StoredWhole> PartitionsStoredWhole() const override { return m_storedWhole; }
  // A partition registered for its used blocks goes sector by sector
  // because of `reason`; a second note of one number is dropped.
  void NoteStoredWhole(unsigned int number, const Common::Error& reason);

  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) override;
  bool IsEncrypted() const override { return false; }
  Common::Error GetKeyInformation(std::vector<unsigned char>& keyInformation) const override;
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override;

  // Hooks of the builders that derive from this one.
  virtual void MarkParentPartition(const PartitionParameters&, const ExtraPartitionParameters&) {}
  virtual void LoadMaps(bool volatile*) {}
  // Caller owns the result.
  virtual PreviousBackup* FindPreviousBackup(const PartitionParameters& params, ExtraPartitionParameters& extra);
  // True: the chunk is unchanged and is not written.
  // `job` is a chunk of `stream`; the digest is made once per chunk.
  virtual bool UpdateHash(const Common::ChunkJob& job, OutputStream& stream);
  // True: the chunk's digest decides nothing before it is compressed, so it
  // may be made beside the compression and stored with StoreDigest.
  virtual bool DigestAlongside(const Common::ChunkJob& job, OutputStream& stream);
  void StoreDigest(const Common::ChunkJob& job, OutputStream& stream, const unsigned char* digest);
  // Caller owns the result.
  virtual OutputStream* CreateOutputStream(ImageItem* item, unsigned int number, bool volatile* cancel);

  void GetPartitionBootEntries(unsigned int partition, std::vector<BootEntryInformation>& entries) const;
  void AddPointInTime();

  const Parameters& Params() const { return m_params; }
  Deduplication::DiskBackupDedupCallback* DedupCallback() const { return m_dedup; }
  ImageItem* PointInTime() const { return m_pointInTime; }

 private:
  Common::Error DoCommit(bool volatile* cancel, OperationCallback operation, ResizerCallback* callback,
                         bool listOnly);
  void CommitGroup(std::vector<ImageItem*>& partitions, std::size_t start, std::size_t end, bool volatile* cancel,
                   OperationCallback operation, ResizerCallback* callback, unsigned long long& counter);

  Parameters m_params;
  Deduplication::DiskBackupDedupCallback* m_dedup = nullptr;
  ImageItem* m_pointInTime = nullptr;
  bool m_servicePartition = false;
  unsigned int m_partitions = 0;
  std::string m_metadata;
  bool m_hasMetadata = false;
  mutable unsigned char m_uniqueId[16] = {};
  mutable bool m_idSet = false;
  std::map<unsigned int, std::vector<BootEntryInformation>> m_bootEntries;
  std::vector<StoredWhole> m_storedWhole;
};

// Runs `check` on the partition through the snapshot and stores the result
// in both records (the item's keeps its own disk). A cancel is thrown.
void CheckPartition(Common::Error (PartitionParameters::*check)(), PartitionParameters& work,
                    PartitionParameters& itemParameters, Fdisk::SnapshotVolume* snapshot, bool volatile* cancel);
// The point in time a new point depends on, or null.
const ImageItem* FindPreviousDependentPit(const ImageItem* first, const ImageItem* point);
void SelectCompatibleCompression(compression_algorithm earlier, compression_algorithm& current);
// Makes the commit's chunk buffers of a group share `bytes` instead of
// their budget (tests); 0 goes back to the budget.
void SetBackupPipelineBudgetForTesting(unsigned long long bytes);
// Makes new points in time carry `milliseconds` since the epoch as their
// time (tests that compare whole archives); 0 goes back to the clock.
void SetBackupClockForTesting(long long milliseconds);

}  // namespace resizer
