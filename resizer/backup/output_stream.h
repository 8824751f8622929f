#pragma once

// The partition stream of a sector image. The stream decides which sectors
// of a partition are stored (the used blocks its file-system processor
// reports plus the sector ranges ahead of them, or every block when the
// partition is stored sector by sector), cuts them into chunks on a fixed
// grid and hands one buffer per chunk to the commit's pipeline; once the
// pipeline has drained it writes the chunk map and the areas after it.
//
// Grid (partition sectors): block j starts at F + j * B; stream sector =
// partition sector + A; chunk k covers stream sectors [k * C, (k + 1) * C),
// C = K * B, and (F + A) mod C = 0.
//
// Stored chunk: the block bitmap ((K + 7) / 8 bytes, bit j = block j of the
// chunk stored), then the compressor output of the sector bitmap (only with
// a deduplication callback and 4 KiB blocks) and the stored blocks.
//
// Map area: u8 L, a record block of L bytes (2 sector size, 3 B, 4 K, 5 A,
// 6 item count N, 212 sector-bitmap flag, compression), then the compressor
// output of N items of 12 bytes (u64 position, u32 stored size) after delta
// coding (p = 0; for a stored item d = position - p, the field becomes 2d or
// 2|d| + 1, p = position + size; unstored items stay zero) and the split
// into byte planes. The chunk-hash, incremental-hash, metadata-chunk,
// filter-bitmap and boot-entry areas follow.

#include <memory>
#include <vector>

#include "common/pipeline/compressor.h"
#include "resizer/aligned_buffer.h"
#include "resizer/backup/chunk_map.h"
#include "resizer/bitmap.h"
#include "resizer/parameters.h"

namespace Fdisk {
class SimpleDisk;
class SnapshotVolume;
}  // namespace Fdisk

namespace Common {
class BufferPool;
}  // namespace Common

namespace resizer {

class AsyncController;
class ChunkSequencer;
class BackupImageBuilderImp;
class ImageItem;
class PreviousBackup;

// Reads `count` sectors of `disk` into `buffer`; ReadError with the disk's
// error. Without a buffer it only tells a snapshot that it may release them.
void ReadDrive(Fdisk::SimpleDisk* disk, unsigned long long first, unsigned long long count, void* buffer);

// The abstract partition stream.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void SetBitmap() = 0;
  virtual void LoadPreviousBackup() = 0;
  virtual void SetTargetQueue(AsyncController* controller) = 0;
  virtual void WriteMap() = 0;
  // The largest chunk buffer and the data bytes of a full chunk.
  virtual void CompressionChunkSize(unsigned long long& buffer, unsigned long long& data) const = 0;
  virtual unsigned int GetSectorSize() const = 0;
  virtual bool BackupNext() = 0;
  virtual void BackupOutOfOrder(unsigned long long sector) = 0;
  // The bytes of the buffer one chunk is read into; 0 for a stream that
  // makes its own buffers.
  virtual unsigned long long ChunkBufferBytes() const { return 0; }
  // Whether its chunks go through a compressor (and so take outputs), as
  // settled once the previous backup is loaded.
  virtual bool Compresses() const { return true; }
  // Where the chunk buffers come from from now on; null: each is made for
  // its chunk. The pool must outlive the stream.
  void SetChunkBuffers(Common::BufferPool* pool) { m_chunkBuffers = pool; }
  // Numbers each chunk in the order it is handed on; null: none. It must
  // outlive the stream's chunks.
  void SetChunkSequencer(ChunkSequencer* sequencer) { m_sequencer = sequencer; }
  // Where the commit's writer records chunk `chunk` once it is written.
  virtual ChunkMapItem& WrittenEntry(unsigned long long chunk) = 0;

  unsigned long long sectorsRead = 0;
  unsigned long long sectorsToRead = 0;
  // The sectors the image stands for before unchanged chunks are dropped.
  unsigned long long dataSectors = 0;

 protected:
  // A job for one chunk of ChunkBufferBytes(). Chunks whose reads are in
  // flight wait in `inFlight` (may be null) with their buffers.
  Common::ChunkJob NewChunkBuffer(AsyncController* inFlight);

  Common::BufferPool* m_chunkBuffers = nullptr;
  ChunkSequencer* m_sequencer = nullptr;
};

class OutputStreamImpl : public OutputStream {
 public:
  OutputStreamImpl() = default;
  ~OutputStreamImpl() override;
  OutputStreamImpl(const OutputStreamImpl&) = delete;
  OutputStreamImpl& operator=(const OutputStreamImpl&) = delete;

  void Init(BackupImageBuilderImp* builder, ImageItem* item, unsigned int number, bool volatile* cancel);

  void SetBitmap() override;
  void LoadPreviousBackup() override;
  // Whether `prev`'s blocks can carry this partition's: the same block with
  // a bitmap; sector by sector, a multiple of the snapshot's that divides
  // the partition.
  bool CanContinue(const PreviousBackup& prev) const;
  void SetTargetQueue(AsyncController* controller) override { m_target = controller; }
  void WriteMap() override;
  void CompressionChunkSize(unsigned long long& buffer, unsigned long long& data) const override;
  unsigned int GetSectorSize() const override { return m_sectorSize; }
  bool BackupNext() override;
  void BackupOutOfOrder(unsigned long long sector) override;
  unsigned long long ChunkBufferBytes() const override;
  bool Compresses() const override { return m_compression != compression_none; }
  ChunkMapItem& WrittenEntry(unsigned long long chunk) override { return m_map[chunk]; }
  // The 16-byte digest slot of a chunk (the stream keeps digests when a
  // chunk's job says its digest is pending).
  unsigned char* DigestSlot(unsigned long long chunk) { return m_hashes.get() + 16 * chunk; }

  unsigned long long GetSectorsCount() const;

  // Read access for tests and the commit.
  unsigned int BlockSectors() const { return m_blockSectors; }
  unsigned int ChunkBlocks() const { return m_chunkBlocks; }
  unsigned int Alignment() const { return m_alignment; }
  unsigned int FirstBlockSector() const { return m_firstBlock; }
  unsigned long long Capacity() const { return m_capacity; }
  bool HasBitmap() const { return m_hasBitmap; }
  Fdisk::SnapshotVolume* Snapshot() const { return m_snapshot; }

 protected:
  // The deduplicating stream shares the preparation (Init, SetBitmap) and the
  // areas written after the map.
  // The incremental-hash, metadata-chunk and filter-bitmap areas, each when
  // present, recorded in `positions`.
  void WriteAreasAfterMap(PartitionPositions& positions);
  // The item takes the stream's copy of the partition parameters, or only
  // the stream's checked flag when the copy was not checked or lost its
  // file system.
  void HandParametersBack();

  unsigned long long ChunkSectors() const {
    return static_cast<unsigned long long>(m_chunkBlocks) * m_blockSectors;
  }
  unsigned int BlockBitmapBytes() const { return (m_chunkBlocks + 7) / 8; }
  unsigned int SectorBitmapBytes() const;
  bool DedupCondition() const;
  void BackupMetadata();
  void BackupChunk(unsigned long long block);
  void ReadSectors(unsigned long long sector, unsigned long long count);
  void CloseChunk();
  void CheckCancel() const;
  void ChooseGeometry(unsigned int blockSectors, bool sectorBySector);

  BackupImageBuilderImp* m_builder = nullptr;
  ImageItem* m_item = nullptr;
  unsigned int m_number = 0;
  bool m_noCancel = false;
  bool volatile* m_cancel = &m_noCancel;
  compression_algorithm m_compression = compression_fast;
  Fdisk::SnapshotVolume* m_snapshot = nullptr;

  PartitionParameters m_params;
  bool m_checked = false;
  bool m_sectorBySector = false;

  NumberArray m_ranges;
  Bitmap m_used;
  bool m_hasBitmap = false;

  unsigned int m_blockSectors = 1;
  unsigned long long m_blockCount = 0;
  unsigned int m_firstBlock = 0;
  unsigned long long m_partitionSectors = 0;
  unsigned int m_sectorSize = 512;
  unsigned int m_chunkBlocks = 1;
  unsigned int m_alignment = 0;
  unsigned long long m_capacity = 0;

  AsyncController* m_target = nullptr;

  Common::ChunkJob m_job;  // the open chunk's
  unsigned char* m_cursor = nullptr;
  unsigned long long m_chunk = 0;
  unsigned int m_filled = 0;  // chunk sectors filled; 0 = no chunk open

  std::unique_ptr<ChunkMapItem[]> m_map;
  std::unique_ptr<unsigned char[]> m_hashes;  // capacity x 16, or none
  Bitmap m_hashPresent;

  Bitmap m_filterBitmap;
  Bitmap m_incrementalBitmap;
  AlignedBuffer m_incrementalValues;
  Bitmap m_metadataChunks;

  unsigned long long m_blockCursor = 0;
  bool m_rangesDone = false;
};

}  // namespace resizer
