#pragma once

// The abstract base of every per-file-system processor: one file system on
// one partition of one disk. The base supplies the placement, bounds-checked
// and cancellable sector and block I/O, the saved block-count bookkeeping,
// progress, the snapshot services and a default chunk enumerator.

#include <vector>

#include "common/error.h"
#include "fdisk/ver2c/fs_type.h"
#include "resizer/aligned_buffer.h"
#include "resizer/bitmap.h"
#include "resizer/parameters.h"
#include "resizer/progress.h"

class BackupFileFilter;
class JournalReplayDisk;
class ResizerCallback;

namespace Fdisk {
class SimpleDisk;
class SnapshotVolume;
}  // namespace Fdisk

namespace resizer {

// The walk over a partition's chunks for deduplicating images.
class ChunkEnumerator {
 public:
  // One read instruction of a chunk: `count` sectors at partition sector
  // `sector`, or zero bytes when `sector` is kZeroFill.
  struct Area {
    static constexpr unsigned long long kZeroFill = ~0ull;
    unsigned long long sector;
    unsigned int count;
  };

  virtual ~ChunkEnumerator() = default;
  virtual bool NextChunk() = 0;
  virtual void FindChunk(unsigned long long sector) = 0;
  virtual unsigned long long GetKey() const = 0;
  // The caller provides room for one area per block of the chunk.
  virtual unsigned int GetReadAreas(Area* areas) const = 0;
  // The chunk's stored length; it may rewrite the data read, which the
  // caller then hands over only once every read of the chunk completed.
  virtual unsigned int PostProcess(void* data) const = 0;
  // False for an enumerator whose PostProcess never touches the data: its
  // chunk's reads may still be in flight when it runs.
  virtual bool PostProcessUsesData() const { return true; }
  virtual bool CustomAddressing() const = 0;

 protected:
  ChunkEnumerator() = default;
  ChunkEnumerator(const ChunkEnumerator&) = default;
  ChunkEnumerator& operator=(const ChunkEnumerator&) = default;
};

// A run of a file system's sectors that holds a copy of another run (the
// copies a file system keeps of one structure, of which its image stores
// one): `count` sectors at `sector` read as those at `source`.
struct MirroredArea {
  unsigned long long sector;
  unsigned long long count;
  unsigned long long source;
};

class FSProcessor {
 public:
  FSProcessor();
  virtual ~FSProcessor();
  FSProcessor(const FSProcessor&) = delete;
  FSProcessor& operator=(const FSProcessor&) = delete;

  virtual fs_type FSType() const = 0;
  virtual void ReadSuperblock() = 0;
  virtual void ReadControlStructures(unsigned int mode, const PartitionParameters* saved) = 0;
  virtual void ReadControlStructuresSnapshot();
  virtual void CalculateParameters(const FormatParameters& format, FSProcessor* source) = 0;
  virtual void Resize(FSProcessor* source) = 0;
  virtual void Format() = 0;
  virtual void SetFileFilterBitmap(const Bitmap& bitmap);
  virtual void FixAfterRestore(const FormatParameters& format);
  virtual void SaveInformation(PartitionParameters& params) const;
  virtual void LoadInformation(const PartitionParameters& params);
  virtual void SetVolumeLabel(const FormatParameters& format);
  virtual void GetBitmap(Bitmap& bitmap) = 0;
  virtual void GetBitmapSnapshot(Bitmap& bitmap);
  virtual void GetJournaledBlocks(NumberArray& blocks);
  virtual JournalReplayDisk* VirtualJournalReplay();
  virtual void GetIncrementalHash(Bitmap& first, AlignedBuffer& hashes, Bitmap& second);
  virtual void GetFSMetaBitmap(Bitmap& bitmap);
  virtual void GetMetadata(NumberArray& bounds);
  // The mirrored areas of the file system that `stored` (saved by
  // SaveInformation) describes, in ascending order, none of them the source
  // of another; none by default.
  virtual void GetMirroredAreas(const PartitionParameters& stored, std::vector<MirroredArea>& areas);
  // Whether the saved information `stored` (of an image, SaveInformation's)
  // agrees with the file system's own structures in `image` (the stored
  // partition): null when it does or nothing can be compared, else the
  // record the structures contradict. A changed byte in the saved
  // information must not reach a read-back or a restore. Nothing by default.
  virtual const char* CheckSavedInformation(const PartitionParameters& stored, Fdisk::SimpleDisk& image);
  virtual FSProcessor* MergeWith(FSProcessor* other, const unsigned short* directoryName);
  virtual void TraverseDirectoryTree(BackupFileFilter* filter, unsigned int options, bool deferred);
  virtual void GetFilterBitmap(Bitmap& bitmap);
  virtual ChunkEnumerator* GetChunkEnumerator(const Bitmap& used);
  virtual void RestoreFromHybridBackup();
  virtual void SetExcludePagefiles(bool exclude);
  virtual void SetExcludeInode(unsigned long long inode);
  virtual void SetInodesWithUninitData(const unsigned long long* inodes, unsigned int count);

  void SetPlacement(Fdisk::SimpleDisk* disk, unsigned int sectorSize, unsigned long long firstSector,
                    unsigned long long sectors, bool volatile* cancel, ResizerCallback* callback,
                    unsigned long long* progressCounter, const unsigned long long* recorded);
  void SavePlacement(PartitionParameters& params) const;

  // Sector numbers relative to the partition; buffers aligned to the sector
  // size.
  void Read(unsigned long long sector, unsigned long long count, void* buffer);
  void Write(unsigned long long sector, unsigned long long count, const void* buffer);
  void ReadBlocks(const unsigned long long* blocks, unsigned long long count, void* buffer);
  void WriteBlocks(const unsigned long long* blocks, unsigned long long count, const void* buffer);

  // Sectors per track in the low half, heads in the high half.
  unsigned int GetGeometry() const;
  void DisableCancel();
  void CheckSectorsCopied() const;
  static unsigned int CurrentTime();

  unsigned long long* GetOpenFiles(unsigned int& count);
  unsigned long long GetNextSnapshotSector();
  void SetSnapshotBitmap(bool discard, unsigned int offset, unsigned int scale, unsigned long long bits,
                         const void* bitmap);
  void SetSnapshotBitmap(bool discard, unsigned int offset, unsigned int scale, const Bitmap& bitmap);
  void SetHybridBackupChunkSize(unsigned long long bytes);
  // The processor will only read: features it may read but never write are
  // taken.
  void SetReadOnlyUse() { readOnlyUse = true; }

  // Read access for the layers that drive processors.
  Fdisk::SimpleDisk* GetDisk() const { return disk; }
  unsigned int GetSectorSize() const { return sectorSize; }
  unsigned long long GetFirstSector() const { return firstSector; }
  unsigned long long GetPartitionSectors() const { return partitionSectors; }
  unsigned long long GetFSSectors() const { return fsSectors; }
  unsigned long long GetSectorsWritten() const { return sectorsWritten; }
  unsigned long long GetBlockCount() const { return blockCount; }
  unsigned int GetBlockSectors() const { return blockSectors; }
  unsigned int GetBlocksPerChunk() const { return blocksPerChunk; }
  const unsigned long long* GetRecordedSectors() const { return recordedSectors; }
  bool IsCancelShared() const;

 protected:
  // Advances the progress to the sectors written so far.
  void UpdateProgress();

  Fdisk::SimpleDisk* disk = nullptr;
  unsigned int sectorSize = 0;
  unsigned long long firstSector = 0;
  unsigned long long partitionSectors = 1;
  unsigned long long fsSectors = 1;
  unsigned long long freeBlocks = 0;
  unsigned long long badBlocks = 0;
  unsigned int blockSectors = 1;
  unsigned long long blockCount = 0;
  unsigned int fsFlags = 0;
  unsigned long long sectorsWritten = 0;
  unsigned short label[256] = {};
  unsigned char volumeId[16] = {};
  unsigned long long fileCount = 0;
  unsigned long long directoryCount = 1;
  unsigned long long fileBytes = 0;
  unsigned long long minimalCloneSectors = 0;
  unsigned long long recordedSectors[4] = {};
  unsigned int blocksPerChunk = 0;
  unsigned long long sectorsToCopy = 0;
  bool readOnlyUse = false;
  bool volatile* cancelFlag;
  Progress progress{nullptr, nullptr};

 private:
  Fdisk::SnapshotVolume* Snapshot() const;
  void Transfer(bool write, unsigned long long sector, unsigned long long count, void* buffer);
  void TransferBlocks(bool write, const unsigned long long* blocks, unsigned long long count,
                      unsigned char* buffer);
};

}  // namespace resizer
