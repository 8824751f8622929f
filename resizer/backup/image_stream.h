#pragma once

// A stored stream of a sector image served as a sector device: its sectors
// are read by decompressing the stored chunks on demand, one chunk held at
// a time; once two chunks are read one after the other, the following ones
// are read ahead and decompressed on workers while the reader takes them in
// order (within the restore's memory budget). The same object answers chunk-level questions (how many, where
// each lies, how large it is stored), hands out raw or decompressed chunks,
// asks the archive to prefetch the stream's chunk area, and restores the
// whole stream onto a target disk (CopyTo: chunks read in archive order,
// decompressed on one worker per processor, written by one writer).
//
// A decompressed chunk: the block bitmap of (K + 7) / 8 bytes (bit k set =
// block k of the chunk is stored), then the stored blocks in order.
//
// Streams throw their errors, IoOp included; SafeImageStream, which wraps
// one under the archive's mutex, returns them.

#include <memory>
#include <vector>

#include "common/pipeline/compressor.h"
#include "fdisk/ver2c/simple_disk.h"
#include "file/file.h"
#include "resizer/backup/image_opener.h"
#include "resizer/bitmap.h"
#include "resizer/chunk_accessor.h"
#include "resizer/fs_processor.h"
#include "resizer/snapshot_bitmap.h"
#include "resizer/worker_threads.h"

class Mutex;
class ResizerCallback;

namespace Deduplication {
class DiskRestoreDedupCallback;
}

namespace resizer {

class AsyncController;
class BlockStorage;
class SequentialReadAhead;
class StoreReader;

// A stream's record block as read from its map area.
struct StoreRecord {
  std::vector<unsigned char> buffer;
  unsigned int length = 0;
  std::unique_ptr<StoreReader> reader;
  StoreRecord();
  ~StoreRecord();
};

class ImageStream : public ChunkAccessor {
 public:
  // Stored bytes of chunk i; 0: not stored.
  virtual unsigned int GetChunkSize(unsigned long long i) = 0;
  virtual unsigned long long GetChunkOffset(unsigned long long i) = 0;
  // The offset of chunk i is a storage block number (editable streams),
  // not a byte position; offsets of the two kinds never compare.
  virtual bool ChunkOffsetIsBlockNumber(unsigned long long /*i*/) { return false; }
  virtual unsigned long long GetChunkCount() = 0;
  virtual unsigned int GetChunkBlocks() = 0;
  virtual unsigned int GetBlockSize() = 0;
  virtual unsigned int GetAlignment() = 0;
  virtual unsigned int GetStreamSectorSize() = 0;
  virtual compression_algorithm GetCompressionAlgorithm() = 0;
  virtual unsigned int GetBlocksBitmapSize() = 0;
  virtual bool CustomAddressing() = 0;
  // Chunk i decompressed (bitmap, then data), valid until the next load.
  virtual const unsigned char* ReadRawChunk(unsigned long long i) = 0;
  // Announces every stored chunk's range to the archive (data type 0).
  virtual void PreloadRegion() = 0;
  // The stored bytes of chunk i (GetChunkSize(i) of them); answers the count.
  virtual unsigned int ReadChunk(unsigned long long i, void* buffer) = 0;
  // Writes the stream's first `count` sectors onto `disk` from
  // `firstTarget` on. Chunks that `previous` stores at the same archive
  // place are already on the target and are passed over.
  virtual void CopyTo(Fdisk::SimpleDisk* disk, unsigned long long firstTarget, unsigned long long count,
                      bool volatile* cancel, ResizerCallback* callback, unsigned long long* progress,
                      ImageStream* previous) = 0;

  // The stream stored at `where` (its map area), `sectors` long; the caller
  // owns it. A hybrid archive's streams open as HybridImageStream; a
  // random-access stream (record 155) opens read-only over the reader's
  // block storage.
  static ImageStream* OpenStream(ri_file* file, BlockStorage* storage, const PositionAndSize& where,
                                 unsigned long long sectors, bool hybrid,
                                 Deduplication::DiskRestoreDedupCallback* dedup);
  static std::unique_ptr<StoreRecord> OpenStoreReader(ri_file* file, const PositionAndSize& where);

  // The stream's item in the image list, named by the damage it reports.
  void SetImageIndex(unsigned int index) { m_image = index; }
  unsigned int ImageIndex() const { return m_image; }

 protected:
  void SetGeometry(unsigned int sectorSize, unsigned long long sectors);
  unsigned long long m_sectors = 0;
  unsigned int m_image = 0;
};

class ImageStreamWithRestoreSupp : public ImageStream {
 public:
  void CopyTo(Fdisk::SimpleDisk* disk, unsigned long long firstTarget, unsigned long long count,
              bool volatile* cancel, ResizerCallback* callback, unsigned long long* progress,
              ImageStream* previous) override;
  // Chunk i is one contiguous compressed chunk.
  virtual bool IsSimpleChunkFormat(unsigned long long /*i*/) { return true; }
  virtual Deduplication::DiskRestoreDedupCallback* GetDedupCallback() { return nullptr; }
  virtual file_object* GetFileObject() = 0;

 private:
  // Reads the chunks to restore, in archive order, into jobs for the
  // decompression stage.
  void Feed(const std::vector<std::pair<unsigned long long, unsigned long long>>& candidates,
            unsigned long long sectorMap, const RestoreBuffers& buffers, AsyncController& controller,
            Common::JobQueue& decompressQueue, bool volatile* cancel);
};

class SequentialImageStream : public ImageStreamWithRestoreSupp, private BackupImageOpener::SequentialChunkMap {
 public:
  SequentialImageStream(ri_file* file, const PositionAndSize& where, unsigned long long sectors,
                        Deduplication::DiskRestoreDedupCallback* dedup);
  ~SequentialImageStream() override;

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;
  unsigned long long ChunkSize() override;
  void Read(unsigned long long chunk, unsigned long long offset, unsigned long long count, void* buffer) override;

  unsigned int GetChunkSize(unsigned long long i) override;
  unsigned long long GetChunkOffset(unsigned long long i) override;
  unsigned long long GetChunkCount() override { return Count(); }
  unsigned int GetChunkBlocks() override { return BlocksPerChunk(); }
  unsigned int GetBlockSize() override { return BlockSize(); }
  unsigned int GetAlignment() override { return Alignment(); }
  unsigned int GetStreamSectorSize() override { return SectorSize(); }
  compression_algorithm GetCompressionAlgorithm() override { return Compression(); }
  unsigned int GetBlocksBitmapSize() override { return m_bitmapBytes; }
  bool CustomAddressing() override { return false; }
  const unsigned char* ReadRawChunk(unsigned long long i) override;
  void PreloadRegion() override;
  unsigned int ReadChunk(unsigned long long i, void* buffer) override;
  Deduplication::DiskRestoreDedupCallback* GetDedupCallback() override;
  file_object* GetFileObject() override;

 private:
  friend class SequentialReadAhead;
  void LoadChunk(unsigned long long i);
  // Chunk i from the read-ahead, when it has it or a sequential read starts
  // it there; false: load it here.
  bool LoadAhead(unsigned long long i);

  std::unique_ptr<Common::Decompressor> m_decompressor;
  Deduplication::DiskRestoreDedupCallback* m_dedup;
  unsigned int m_bitmapBytes;           // B
  unsigned long long m_sectorMapBytes;  // S
  unsigned long long m_chunkSectors;    // C
  std::vector<unsigned char> m_compressed;
  std::vector<unsigned char> m_decompressed;
  std::vector<unsigned long long> m_before;  // set blocks before block k of the held chunk
  long long m_held = -1;
  // The held chunk: in the two vectors above or in a slot of the read-ahead.
  const unsigned char* m_heldBytes = nullptr;
  const unsigned long long* m_heldBefore = nullptr;
  long long m_loaded = -1;  // the chunk in the two vectors above
  std::unique_ptr<SequentialReadAhead> m_readAhead;  // made by the first sequential read
  bool m_readAheadRefused = false;                   // the budget holds no two chunks
};

// Tests: the bytes the read-ahead of a sequential stream may hold (0: the
// restore's budget), so that small chunks fill its rings.
void SetReadAheadBudgetForTesting(unsigned long long bytes);

// One image stream as a virtual partition, used under the mutex that every
// stream of one archive shares; the partition's filter bitmap travels with
// it. The file system's mirrored areas, which the image does not store,
// read as their sources do.
class SafeImageStream : public VirtualPartitionImageImpl {
 public:
  // Takes the stream and the bitmap's contents (`bitmap` is left empty).
  // `mirrors` in ascending order, no source among them; an area that runs
  // past the stream is refused.
  static SafeImageStream* Create(std::unique_ptr<ImageStream> stream, Mutex& mutex, resizer::Bitmap& bitmap,
                                 std::vector<MirroredArea> mirrors = {});
  // The same for a stream whose chunks are no sectors (custom addressing):
  // its sectors are read from `rebuilt` from sector `at` on, the volume as
  // a restore writes it there; the stream answers the chunk questions.
  static SafeImageStream* Create(std::unique_ptr<ImageStream> stream, Mutex& mutex, resizer::Bitmap& bitmap,
                                 std::unique_ptr<Fdisk::SimpleDisk> rebuilt, unsigned long long at);
  ~SafeImageStream() override;

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;
  // The archive position of the sector's stored chunk (0: not stored or
  // not known), to order reads by their place in the archive.
  unsigned long long GetPhysicalLocation(unsigned long long sector) const override;

  ImageStream& Stream() const { return *m_stream; }

 private:
  SafeImageStream(ImageStream* stream, Mutex& mutex, resizer::Bitmap& bitmap, std::vector<MirroredArea> mirrors);
  // The sector that `sector` reads from, and in `run` how many sectors from
  // it on (at most `count`) read from there in a row.
  unsigned long long Source(unsigned long long sector, unsigned long long count, unsigned long long& run) const;

  ImageStream* m_stream;  // the inner device, owned by the base
  Mutex& m_mutex;
  std::vector<MirroredArea> m_mirrors;
  std::unique_ptr<Fdisk::SimpleDisk> m_rebuilt;  // null: sectors are the stream's
  unsigned long long m_rebuiltAt = 0;
};

}  // namespace resizer
