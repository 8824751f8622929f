#pragma once

// The editable form of a partition stream. Each chunk is compressed into
// whole storage blocks of the archive (BlockStorage) and a block map
// (ChunkMapCache) says which blocks hold which chunk, so a chunk can be
// rewritten in place or moved; a derived image shares every unchanged block
// with the image it came from (copy-on-write); a sequential stream becomes
// a random-access one without copying its chunks (old-chunk references);
// and safe editing writes changes to new blocks that become visible at one
// commit. Formats: random_access_format.h.
//
// Chunk c owns map entries c x E to c x E + E - 1: the storage blocks of its
// stored form in order, up to the first "no block", or an old-chunk
// reference (marker, offset high, offset low, stored size) to a chunk in the
// layout of the sequential stream.
//
// One chunk is held at a time, in one of two forms after a 4-byte head
// that memory does not use: compact (the block bitmap, then the present
// blocks packed) or expanded (the bitmap, then every block at its own place,
// absent ones zero). Repeated small writes into one chunk cost one load and
// one save.
//
// Streams throw; IoOp returns what was thrown inside it.

#include <memory>
#include <vector>

#include "resizer/backup/chunk_map_cache.h"
#include "resizer/backup/image_stream.h"

namespace resizer {

class StreamWrapper;

class RandomAccessStream : public ImageStreamWithRestoreSupp {
 public:
  static constexpr unsigned int kNone = MapBlock::kNoBlock;
  static constexpr unsigned int kCacheBudget = 262144;

  // `file` may be null (no old chunks can be read then), `freeList` too.
  // The counters, when both are given, follow the stored data bytes.
  RandomAccessStream(ri_file* file, BlockStorage* storage, FreeBlocksList* freeList, unsigned long long sectors,
                     unsigned long long* storedBytes, long long* changedBytes);
  ~RandomAccessStream() override;

  // The header's records; without record 156 the store is a sequential
  // stream's, to be converted.
  void InitializeFromStore(StoreReader* store);
  // Opening: the committed root when it is valid, else the working one.
  void InheritImage();
  // A new image derived from the opened one: it shares every block.
  void InheritImage(StreamWrapper& out, raccess_file* file, bool safe);
  // A new image for a partition; InitializeImage(out, file) follows.
  void Initialize(const PartitionParameters& params, unsigned int chunkBytes, compression_algorithm algorithm);
  void InitializeImage(unsigned int sectorSize, unsigned int blockSize, unsigned int blocksPerChunk, bool safe,
                       StreamWrapper& out, raccess_file* file);
  void InitializeImage(StreamWrapper& out, raccess_file* file);
  // The sequential stream whose store was read becomes this one; its chunks
  // stay where they are.
  void ConvertFromOldFormat(StreamWrapper& out, raccess_file* file, const PositionAndSize& oldMap, bool safe);
  void BuildHeader(StreamWrapper& out, raccess_file* file);
  // Refused at once when the archive's file layer cannot preserve and
  // commit: safe editing would fail at the first commit otherwise.
  void EnableSafeEditing();
  // Saves the chunk in hand and the map; `commit` makes the changes the
  // committed state (safe editing) and writes the free-block list out.
  void Flush(bool commit);

  // The header written by BuildHeader (length byte and record block).
  PositionAndSize GetHeader() const { return {m_headerPosition, m_headerLength}; }
  unsigned int GetEntriesPerChunk() const { return m_perChunk; }
  unsigned int GetRoot() const { return m_cache->GetRoot(); }
  unsigned int GetSafeRoot() const { return m_safeRoot; }
  // The block that keeps the head of the free-block chain (kNone: the image
  // keeps none; only an image built with a free-block list does).
  unsigned int GetFreeChainBlock() const { return m_freeChainBlock; }
  ChunkMapCache& Cache() { return *m_cache; }
  void SetCacheBudget(unsigned int bytes) { m_cache->SetBudget(bytes); }
  void SetCompressionAlgorithm(compression_algorithm algorithm) { m_algorithm = algorithm; }

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;
  unsigned long long ChunkSize() override;
  void Read(unsigned long long chunk, unsigned long long offset, unsigned long long count, void* buffer) override;

  unsigned int GetChunkSize(unsigned long long i) override;
  unsigned long long GetChunkOffset(unsigned long long i) override;
  bool ChunkOffsetIsBlockNumber(unsigned long long i) override;
  unsigned long long GetChunkCount() override { return m_chunkCount; }
  unsigned int GetChunkBlocks() override { return m_blocksPerChunk; }
  unsigned int GetBlockSize() override { return m_blockSize; }
  unsigned int GetAlignment() override { return m_alignment; }
  unsigned int GetStreamSectorSize() override { return m_streamSectorSize; }
  compression_algorithm GetCompressionAlgorithm() override { return m_algorithm; }
  unsigned int GetBlocksBitmapSize() override { return m_bitmapBytes; }
  bool CustomAddressing() override { return false; }
  const unsigned char* ReadRawChunk(unsigned long long i) override;
  void PreloadRegion() override;
  unsigned int ReadChunk(unsigned long long i, void* buffer) override;
  bool IsSimpleChunkFormat(unsigned long long i) override;
  file_object* GetFileObject() override { return m_file; }

  void SaveChunk();
  // Unlinks the blocks of the chunk in hand from its first entry up to,
  // not including, entry `limit` (kNone: the chunk's end).
  void DiscardChunk(unsigned long long limit);

 private:
  // Damage of this stream's image: of its map (named at its header), or of
  // chunk `chunk` whose first block in the block storage is `block`
  // (kUnknownBlock: named at the header).
  static constexpr unsigned long long kUnknownBlock = ~0ull;
  Common::Error MapDamage(unsigned long long location, const char* reason) const;
  Common::Error DamagedChunk(unsigned long long location, unsigned long long chunk, unsigned long long block,
                             const char* reason) const;
  struct SizeAndOffset {
    unsigned int size;
    unsigned long long offset;
    bool blockNumber;
  };
  SizeAndOffset GetChunkSizeAndOffset(unsigned long long c);
  unsigned long long FirstEntry(unsigned long long c) const { return c * m_perChunk; }
  unsigned long long StorageBlockBytes() const;
  unsigned long long ChunkSectors() const { return static_cast<unsigned long long>(m_blocksPerChunk) * m_blockSize; }
  unsigned long long ChunkByteCount() const { return ChunkSectors() * m_streamSectorSize; }
  unsigned long long BlockBytes() const { return static_cast<unsigned long long>(m_blockSize) * m_streamSectorSize; }
  void CheckStorageBlock() const;
  void CheckGeometry() const;
  void MakeCodecs();
  void AllocateBuffers();
  void SetMapParameters();
  unsigned int StoredBlocksBound(bool forConversion) const;
  void ConvertMap(const PositionAndSize& where, unsigned long long count);
  // The stored length (bitmap and compressed bytes) in the stored buffer.
  unsigned long long DoReadChunk(unsigned long long c);
  void LoadChunk(unsigned long long c);
  void NewChunk(unsigned long long c);
  void CompactChunk();
  void ExpandChunk();
  void Release(unsigned int block, bool reusable);
  void WriteFreeChainHead(unsigned int head);
  void TakeFreeChain();
  void DoIoRead(unsigned long long p, unsigned char* buffer, unsigned long long count);
  void DoIoWrite(unsigned long long p, const unsigned char* buffer, unsigned long long count);
  bool Bit(const unsigned char* bitmap, unsigned long long k) const { return ((bitmap[k >> 3] >> (k & 7)) & 1) != 0; }
  unsigned long long SetBits(const unsigned char* bitmap) const;

  ri_file* m_file;
  BlockStorage* m_storage;
  FreeBlocksList* m_freeList;
  unsigned long long* m_storedBytes;
  long long* m_changedBytes;

  unsigned int m_streamSectorSize = 0;
  unsigned int m_blockSize = 0;
  unsigned int m_blocksPerChunk = 0;
  unsigned int m_alignment = 0;
  unsigned int m_chunkCount = 0;
  unsigned int m_perChunk = 0;  // E
  unsigned int m_storageBlockSectors = 0;
  compression_algorithm m_algorithm = compression_none;
  unsigned int m_root = kNone;
  unsigned int m_safeRoot = kNone;
  unsigned int m_freeChainBlock = kNone;
  unsigned int m_oldChunkCount = 0;
  bool m_safe = false;
  bool m_hasRoot = false;  // record 156 was read
  bool m_converting = false;

  unsigned long long m_headerPosition = 0;
  unsigned long long m_headerLength = 0;

  unsigned long long m_chunk = kNone;
  bool m_dirty = false;
  bool m_compact = false;
  unsigned long long m_previousDataSize = 0;

  unsigned int m_bitmapBytes = 0;  // B
  std::vector<unsigned char> m_compactBuffer;
  std::vector<unsigned char> m_expandedBuffer;
  std::vector<unsigned char> m_storedBuffer;
  unsigned long long m_storedLimit = 0;  // the most a stored chunk may take
  std::unique_ptr<Common::Compressor> m_compressor;
  std::unique_ptr<Common::Decompressor> m_decompressor;
  std::unique_ptr<ChunkMapCache> m_cache;
};

}  // namespace resizer
