#pragma once

// The read side of a sector-image archive: what it holds (points in time,
// hard disks, volume groups, partitions), its stored partitions and disks
// as streams, the per-point metadata text, the volume files of a point, and
// the boot entries kept with a partition. BackupImageReader::Create opens
// an archive file the caller has opened already (a split-volume archive or
// a host-proxy file) and owns it from then on, whether or not it succeeds.
//
// Every operation that returns a Common::Error catches what is thrown
// inside it (an exhausted heap included); the reader stays usable after a
// failed query. Streams handed out keep pointers to the reader's file and
// mutex and must go first.

#include <memory>
#include <string>
#include <vector>

#include "backup/crypt/genkey.h"
#include "common/sync.h"
#include "resizer/backup/block_storage.h"
#include "resizer/backup/boot_entries.h"
#include "resizer/backup/image_opener.h"
#include "resizer/backup/image_stream.h"

class BackupFileFilter;
class BackupImageBuilder;
class ChunkTransformer;
class RawChunkReader;
class ResizerCallback;
class VirtualPartitionImage;

namespace Deduplication {
class DiskRestoreDedupCallback;
}

namespace resizer {

// One volume file of a point in time.
struct VolumeInformation {
  long long start = 0;
  long long length = 0;
  long long position = -1;
  unsigned int number = 0;
};

// Largest metadata text a point may carry once inflated.
constexpr unsigned long long kMaxMetadataText = 64ull << 20;

class BackupImageReader : public virtual Crypto::EncryptedObject {
 public:
  // `reader` is null on failure; `file` is consumed either way.
  static Common::Error Create(ri_file* file, BackupImageReader*& reader);
  ~BackupImageReader() override = default;

  virtual unsigned int GetImagesCount() const = 0;
  // 0 when there is no item at `index`.
  virtual unsigned int GetImageType(unsigned int index) const = 0;
  virtual Common::Error GetImageParameters(unsigned int index, PartitionParameters& params,
                                           ExtraPartitionParameters& extra) = 0;
  virtual Common::Error GetPartitionImageParameters(unsigned int index, PartitionParameters& params,
                                                    ExtraPartitionParameters& extra,
                                                    PartitionPositions& positions) = 0;
  virtual Common::Error GetDiskImageParameters(unsigned int index, HardDiskParameters& params) = 0;
  virtual Common::Error GetVolumeGroupParameters(unsigned int index, GroupParameters& params) = 0;
  // The size of the archive's data in front of the current image list.
  virtual unsigned long long ArchiveSize() const = 0;
  virtual bool IsHybridBackup() const = 0;

  virtual Common::WString GetLastDescription() const = 0;
  virtual unsigned int GetLastType() const = 0;
  virtual unsigned int GetLastTime() const = 0;
  // Null without a point in time.
  virtual const unsigned char* GetLastUniqueID() const = 0;
  virtual unsigned long long GetLastDataSize() const = 0;
  virtual unsigned long long GetLastCompressedDataSize() const = 0;
  virtual unsigned long long GetLastWholeDataSize() const = 0;
  virtual bool GetLastSectorBySector() const = 0;
  // The point's field; 0 or null when `index` is no point in time.
  virtual unsigned int GetBackupType(unsigned int index) const = 0;
  virtual Common::WString GetImageDescription(unsigned int index) const = 0;
  // UTC seconds; computed on the first call and kept with the point.
  virtual unsigned int GetImageTime(unsigned int index) = 0;
  virtual const unsigned char* GetImageUniqueID(unsigned int index) const = 0;
  virtual unsigned long long GetPitDataSize(unsigned int index) const = 0;
  virtual unsigned long long GetPitCompressedDataSize(unsigned int index) const = 0;
  virtual unsigned long long GetPitWholeDataSize(unsigned int index) const = 0;
  virtual Common::Error GetMetaInformation(unsigned int index, std::string& text) = 0;

  // The stream stored at `where`, `sectors` long; the caller owns it.
  // Throws.
  virtual ImageStream* OpenStream(const PositionAndSize& where, unsigned long long sectors) = 0;
  // Throws.
  virtual void LoadBitmap(const PositionAndSize& where, Bitmap& bitmap) = 0;
  virtual void SetDedupCallback(Deduplication::DiskRestoreDedupCallback* callback) = 0;
  // Whether every volume file holding the point's own data can be opened.
  virtual bool EnsurePitExists(unsigned int index) = 0;
  virtual Common::Error GetPitVolumeInfos(unsigned int index, std::vector<VolumeInformation>& volumes) = 0;
  virtual void CloseVolumes() = 0;
  // Announces the archive ranges holding the partitions' file-system
  // metadata to the archive file (data type 1).
  virtual Common::Error CacheFSMetadata(const unsigned int* indices, unsigned int count) = 0;
  virtual Common::Error TraverseDirectoryTree(unsigned int index, BackupFileFilter* filter, unsigned int flags) = 0;
  // Appends to `entries`.
  virtual Common::Error GetPartitionBootEntries(unsigned int index, std::vector<BootEntryInformation>& entries) = 0;
  // Recovers the key with a password (0x70027 for a wrong one).
  virtual Common::Error SetPassword(const Common::WString& password) = 0;
  // The mutex every stream handed out by this reader holds around the
  // archive.
  virtual Mutex& GetMutex() = 0;

  // Partition item `index` as a read-only sector device with its filter
  // bitmap, and as chunks. Safe to read from several threads at once; the
  // caller owns `out` and destroys it before the reader. `out` is left
  // unset on failure.
  virtual Common::Error GetVirtualPartition(unsigned int index, VirtualPartitionImage*& out) = 0;
  virtual Common::Error GetRawChunkReader(unsigned int index, RawChunkReader*& out) = 0;

  // Restores partition item `index` onto the partition `target` describes
  // (its disk, first sector, size and cancel flag): copied sector for
  // sector and fixed for its new place, or rebuilt by the file-system
  // processor when `format` asks for another file system or the stream
  // cannot be copied as it lies. On success `target` describes the restored
  // file system. Progress goes to the format's callback and counter.
  virtual Common::Error RestorePartition(unsigned int index, PartitionParameters& target,
                                         const FormatParameters& format) = 0;
  // The stored stream of item `index` onto the target, without any fix.
  virtual Common::Error RestorePartitionChanges(unsigned int index, const PartitionParameters& target,
                                                const FormatParameters& format) = 0;
  // Only what item `index` stores apart from the older item `base`, whose
  // data is on the target already.
  virtual Common::Error RestorePartitionChanges(unsigned int index, unsigned int base,
                                                const PartitionParameters& target, const FormatParameters& format) = 0;
  // The fix after a restore of changes.
  virtual Common::Error FixPartitionAfterRestoreChanges(unsigned int index, const PartitionParameters& target,
                                                        const FormatParameters& format) = 0;
  // The stored sectors of hard-disk item `index` onto `target`, at their
  // own numbers.
  virtual Common::Error RestoreHardDisk(unsigned int index, Fdisk::SimpleDisk* target, bool volatile* cancel,
                                        ResizerCallback* callback, unsigned long long* counter) = 0;
  // Hard-disk item `index` as a read-only sector device of its stored
  // sectors; the caller owns it and destroys it before the reader. Null on
  // any failure, with the reason in `error` (damage of the image's map
  // named as such).
  virtual Fdisk::SimpleDisk* GetVirtualDisk(unsigned int index, Common::Error& error) = 0;
  // Checks the file system of partition item `index` once for the reader's
  // life; `pp` receives the item's parameters with the check's outcome. A
  // cancelled check runs again at the next call.
  virtual Common::Error CheckPartition(unsigned int index, PartitionParameters& pp) = 0;

  // Reads every chunk map and stored chunk of the archive once and checks
  // that they hold together and decompress as their maps say, without
  // restoring anything (archive_check.h). The second form checks the listed
  // points in time, each with the items that follow it up to the next
  // point (any other item listed: that item alone). A set cancel flag ends
  // the check with 0x70022.
  virtual Common::Error CheckArchive(bool volatile* cancel, ResizerCallback* callback) = 0;
  virtual Common::Error CheckArchive(const unsigned int* points, unsigned int count, bool volatile* cancel,
                                     ResizerCallback* callback) = 0;

  // Copies the listed points in time (ascending, each once) into the
  // archive `builder` writes, a new one or an appended one: chunks once
  // each, those a previous backup of the target holds not at all, editable
  // partitions as sequential ones, deduplicated chunks made plain when a
  // deduplication callback is set; `transformer` (may be null) may rewrite
  // chunks on the way. On failure the target is cut back to where it was.
  virtual Common::Error ClonePoints(BackupImageBuilder* builder, const unsigned int* points, unsigned int count,
                                    bool volatile* cancel, ResizerCallback* callback, ChunkTransformer* transformer,
                                    bool newIds) = 0;
  // The most bytes a clone may make the target hold (0x7002A beyond).
  virtual void SetDiskCapacity(long long capacity) = 0;
};

// UTC seconds of a stored time and zone (0x7FFFFFFF: the time is local).
unsigned int NormalizeTime(unsigned int time, int zone);

// Appends the entries of a stored boot-entry buffer; 0x70020 when damaged.
void FillBootEntriesUsingBuffer(const unsigned char* buffer, unsigned long long size,
                                std::vector<BootEntryInformation>& entries);

class BackupImageReaderImp : public BackupImageReader, private BackupImageOpener {
 public:
  // Takes `file` when it succeeds. Throws.
  explicit BackupImageReaderImp(ri_file* file);
  ~BackupImageReaderImp() override;

  // Encryption.
  bool IsEncrypted() const override { return BackupImageOpener::IsEncrypted(); }
  Common::Error GetKeyInformation(std::vector<unsigned char>& information) const override {
    return BackupImageOpener::GetKeyInformation(information);
  }
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override {
    return BackupImageOpener::SetRecoveredKey(key);
  }
  Common::Error SetPassword(const Common::WString& password) override {
    return BackupImageOpener::SetPassword(password);
  }
  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) override;
  void InitEncryption(const std::vector<unsigned char>& key) override;

  unsigned int GetImagesCount() const override { return GetCount(); }
  unsigned int GetImageType(unsigned int index) const override { return BackupImageOpener::GetImageType(index); }
  Common::Error GetImageParameters(unsigned int index, PartitionParameters& params,
                                   ExtraPartitionParameters& extra) override;
  Common::Error GetPartitionImageParameters(unsigned int index, PartitionParameters& params,
                                            ExtraPartitionParameters& extra, PartitionPositions& positions) override;
  Common::Error GetDiskImageParameters(unsigned int index, HardDiskParameters& params) override;
  Common::Error GetVolumeGroupParameters(unsigned int index, GroupParameters& params) override;
  unsigned long long ArchiveSize() const override { return listStart; }
  bool IsHybridBackup() const override { return hybrid; }

  Common::WString GetLastDescription() const override { return description; }
  unsigned int GetLastType() const override;
  unsigned int GetLastTime() const override;
  const unsigned char* GetLastUniqueID() const override;
  unsigned long long GetLastDataSize() const override { return lastSizes.dataSize; }
  unsigned long long GetLastCompressedDataSize() const override { return lastSizes.compressedDataSize; }
  unsigned long long GetLastWholeDataSize() const override { return lastSizes.wholeDataSize; }
  bool GetLastSectorBySector() const override;
  unsigned int GetBackupType(unsigned int index) const override;
  Common::WString GetImageDescription(unsigned int index) const override;
  unsigned int GetImageTime(unsigned int index) override;
  const unsigned char* GetImageUniqueID(unsigned int index) const override;
  unsigned long long GetPitDataSize(unsigned int index) const override;
  unsigned long long GetPitCompressedDataSize(unsigned int index) const override;
  unsigned long long GetPitWholeDataSize(unsigned int index) const override;
  Common::Error GetMetaInformation(unsigned int index, std::string& text) override;
  // The last point-in-time item, null without one.
  const ImageItem* GetLastPit() const;

  ImageStream* OpenStream(const PositionAndSize& where, unsigned long long sectors) override;
  // The stream of item `index`; damage it meets, its map's included, names
  // the item (ImageDamage).
  ImageStream* OpenImageStream(unsigned int index, const PositionAndSize& where, unsigned long long sectors);
  void LoadBitmap(const PositionAndSize& where, Bitmap& bitmap) override;
  void SetDedupCallback(Deduplication::DiskRestoreDedupCallback* callback) override { m_dedup = callback; }
  bool EnsurePitExists(unsigned int index) override;
  Common::Error GetPitVolumeInfos(unsigned int index, std::vector<VolumeInformation>& volumes) override;
  void CloseVolumes() override;
  Common::Error CacheFSMetadata(const unsigned int* indices, unsigned int count) override;
  Common::Error TraverseDirectoryTree(unsigned int index, BackupFileFilter* filter, unsigned int flags) override;
  Common::Error GetPartitionBootEntries(unsigned int index, std::vector<BootEntryInformation>& entries) override;
  Mutex& GetMutex() override { return m_mutex; }

  Common::Error GetVirtualPartition(unsigned int index, VirtualPartitionImage*& out) override;
  Common::Error GetRawChunkReader(unsigned int index, RawChunkReader*& out) override;
  Common::Error RestorePartition(unsigned int index, PartitionParameters& target,
                                 const FormatParameters& format) override;
  Common::Error RestorePartitionChanges(unsigned int index, const PartitionParameters& target,
                                        const FormatParameters& format) override;
  Common::Error RestorePartitionChanges(unsigned int index, unsigned int base, const PartitionParameters& target,
                                        const FormatParameters& format) override;
  Common::Error FixPartitionAfterRestoreChanges(unsigned int index, const PartitionParameters& target,
                                                const FormatParameters& format) override;
  Common::Error RestoreHardDisk(unsigned int index, Fdisk::SimpleDisk* target, bool volatile* cancel,
                                ResizerCallback* callback, unsigned long long* counter) override;
  Fdisk::SimpleDisk* GetVirtualDisk(unsigned int index, Common::Error& error) override;
  Common::Error CheckPartition(unsigned int index, PartitionParameters& pp) override;
  Common::Error CheckArchive(bool volatile* cancel, ResizerCallback* callback) override;
  Common::Error CheckArchive(const unsigned int* points, unsigned int count, bool volatile* cancel,
                             ResizerCallback* callback) override;
  Common::Error ClonePoints(BackupImageBuilder* builder, const unsigned int* points, unsigned int count,
                            bool volatile* cancel, ResizerCallback* callback, ChunkTransformer* transformer,
                            bool newIds) override;
  void SetDiskCapacity(long long capacity) override { m_diskCapacity = capacity; }
  // Checks every image whose bit in `skip` is clear or lies beyond it.
  // Throws.
  void CheckArchive(const Bitmap& skip, bool volatile* cancel, ResizerCallback* callback);

  BlockStorage& GetBlockStorage() { return *m_storage; }

 private:
  const PointInTimeBody* Point(unsigned int index) const;
  ri_file& ReadingFile() const;
  // The item's stored parameters, or its checked entry. Throws.
  void ItemParameters(unsigned int index, PartitionParameters& params, ExtraPartitionParameters& extra,
                      PartitionPositions& positions) const;
  // Loads the filter bitmap of a partition after checking that its area
  // lies in the archive and holds no more than one bit per block. Throws.
  void LoadFilterBitmap(const PartitionParameters& params, const PartitionPositions& positions, Bitmap& bitmap);
  void CheckFilterBitmapArea(const PartitionParameters& params, const PositionAndSize& area);
  // Rebuilds the stored file system from `stream` onto `target` through
  // its processor, in format `f`; the road of a restore that cannot copy
  // the stream as it lies; the processor reads the stream `through` the
  // given device when there is one. Throws.
  void RebuildOnto(const PartitionParameters& stored, const PartitionPositions& positions, ImageStream& stream,
                   PartitionParameters& target, const FormatParameters& f, bool custom,
                   Fdisk::SimpleDisk* through = nullptr);
  // The check proper, over the stored stream.
  void CheckStoredPartition(const PartitionPositions& positions, PartitionParameters& pp);

  std::unique_ptr<BlockStorage> m_storage;
  std::vector<std::unique_ptr<PartitionParameters>> m_checked;
  Mutex m_mutex;
  long long m_diskCapacity = ~0ull >> 1;
  Deduplication::DiskRestoreDedupCallback* m_dedup = nullptr;
};

}  // namespace resizer
