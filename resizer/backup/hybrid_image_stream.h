#pragma once

// A deduplicating (hybrid) partition stream served as a sector device and
// as a chunk source. Its map lists one item per chunk (archive offset,
// stored size, key) in key order; a chunk is one compressed unit of a fixed
// number of sectors whose trailing zeros were not stored, so a chunk that
// inflates short reads as zeros after its end, and sectors of no listed
// chunk read as zeros. Without custom addressing a chunk's key is its first
// sector in the stream.
//
// CopyTo restores the stream through a pipeline of its own: the caller's
// thread reads the stored chunks in archive order, one worker per processor
// inflates them, one writer puts them on the target.

#include <memory>
#include <vector>

#include "resizer/backup/image_stream.h"

namespace resizer {

class HybridImageStream : public ImageStream, private BackupImageOpener::HybridChunkMap {
 public:
  // Loads the map at `where`; the stream is `sectors` long. Throws.
  HybridImageStream(ri_file* file, const PositionAndSize& where, unsigned long long sectors);
  ~HybridImageStream() override;

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;
  unsigned long long ChunkSize() override { return m_chunkBytes; }
  // `count` bytes of the chunk with `key` from byte `offset` on.
  void Read(unsigned long long key, unsigned long long offset, unsigned long long count, void* buffer) override;

  unsigned int GetChunkSize(unsigned long long i) override { return i < Count() ? Item(i).size : 0; }
  unsigned long long GetChunkOffset(unsigned long long i) override { return i < Count() ? Item(i).offset : 0; }
  unsigned long long GetChunkCount() override { return Count(); }
  unsigned int GetChunkBlocks() override { return SectorsPerChunk(); }
  unsigned int GetBlockSize() override { return 1; }
  unsigned int GetAlignment() override { return 0; }
  unsigned int GetStreamSectorSize() override { return SectorSize(); }
  compression_algorithm GetCompressionAlgorithm() override { return Compression(); }
  unsigned int GetBlocksBitmapSize() override { return 0; }
  bool CustomAddressing() override { return CustomAddressed(); }
  const unsigned char* ReadRawChunk(unsigned long long i) override;
  void PreloadRegion() override;
  unsigned int ReadChunk(unsigned long long i, void* buffer) override;
  void CopyTo(Fdisk::SimpleDisk* disk, unsigned long long firstTarget, unsigned long long count,
              bool volatile* cancel, ResizerCallback* callback, unsigned long long* progress,
              ImageStream* previous) override;

  // Holds the inflated chunk of `key` (none stored: length 0).
  void LoadChunk(unsigned long long key);

 private:
  // Reads the stored chunks, in archive order, into jobs for the
  // decompression stage; `o` and `t` convert stream to target sectors.
  void Feed(const std::vector<std::size_t>& order, unsigned long long o, unsigned long long t,
            const RestoreBuffers& buffers, AsyncController& controller, Common::JobQueue& decompress, bool volatile* cancel);

  std::unique_ptr<Common::Decompressor> m_decompressor;
  unsigned long long m_chunkBytes;
  unsigned long long m_largestStored;
  // Both grow with the chunks actually read, so that a damaged map cannot
  // size more than its stored chunks can hold.
  std::vector<unsigned char> m_compressed;
  std::unique_ptr<unsigned char[]> m_decompressed;  // m_decompressedRoom bytes
  unsigned long long m_decompressedRoom = 0;
  bool m_holding = false;
  unsigned long long m_heldKey = 0;
  unsigned long long m_heldLength = 0;
};

}  // namespace resizer
