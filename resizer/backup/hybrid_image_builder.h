#pragma once

// The deduplicating (hybrid) image builder. A hybrid image cuts every
// partition into chunks of one fixed size named by the keys of the file
// system's chunk enumerator, compresses each chunk alone (no block bitmap)
// and stores a chunk whose content the image already holds only once: every
// chunk is known by the MD5 of its content with the trailing zero bytes cut,
// and all partitions of one builder share one set of those digests. A chunk
// that the processor reports as unchanged since the previous point is taken
// over by its key without being read.
//
// Stored chunk: the compressor output of the chunk's data without its
// trailing zeros (algorithm 0: the data and its Adler-32); a reader fills
// the rest of the chunk with zeros.
//
// Map area: u8 L, a record block of L bytes (2 sector size, 4 sectors per
// chunk, 6 item count N, compression, 223 keys are the processor's own
// addresses), then the compressor output of N items of 20 bytes (u64
// position, u32 stored size, u64 key), one per chunk in key order, after
// delta coding (p = q = 0; d = position - p becomes 2d or 2|d| + 1, the key
// becomes key - q; p = position + size, q = key) and the split into byte
// planes. With backup_type not 0 the chunk-hash area follows: N digests in
// key order (a shared chunk's digest repeats). Then the incremental-hash,
// metadata-chunk (one bit per chunk in key order) and filter-bitmap areas;
// never boot entries.
//
// With the parameter `hybrid` 0 every override here hands over to the
// sequential builder, and the image is exactly the sequential one.

#include <memory>
#include <vector>

#include "common/set.h"
#include "common/sync.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/fs_processor.h"

namespace resizer {

class HybridImageBuilder : public virtual BackupImageBuilderImp {
 public:
  // One stored chunk. `stored` is filled by the writer of the commit once
  // the chunk is written (offset 0 and size 0 until then).
  struct HashItem {
    unsigned char digest[16];
    ChunkMapItem stored;
  };
  // memcmp order of the digests.
  struct HashItemCompare {
    bool operator()(const HashItem& a, const HashItem& b) const;
  };

  // Takes ownership of the file; `ok` false when the stream wrapper could
  // not be made.
  HybridImageBuilder(o_file* file, bool& ok);
  ~HybridImageBuilder() override;

  Common::Error CommitBackup(bool volatile* cancel, OperationCallback operation, ResizerCallback* callback) override;
  bool UpdateHash(const Common::ChunkJob& job, OutputStream& stream) override;
  // The shared chunks are found by their digests before compression.
  bool DigestAlongside(const Common::ChunkJob& job, OutputStream& stream) override {
    return !hybrid && BackupImageBuilderImp::DigestAlongside(job, stream);
  }
  OutputStream* CreateOutputStream(ImageItem* item, unsigned int number, bool volatile* cancel) override;

  // Enters `item` unless its digest is present (`inserted` tells which) and
  // answers the item the set holds for the digest. Items stay where they
  // are for the builder's life. Thread-safe.
  HashItem* InsertHash(const HashItem& item, bool& inserted);
  std::size_t DistinctChunks();

 private:
  Mutex m_hashLock;
  Common::Set<HashItem, HashItemCompare> m_hashes;
};

// A previous backup that lends the items of its chunks by key.
class HybridPreviousBackup {
 public:
  virtual ~HybridPreviousBackup() = default;
  // The item of the earlier chunk with this key, or null.
  virtual HybridImageBuilder::HashItem* FindHashByKey(unsigned long long key) const = 0;
};

// The partition stream of a hybrid image. It shares the preparation of the
// sequential stream (the snapshot, the check, the used blocks) and then
// walks the chunks of the file system's chunk enumerator.
class HybridOutputStream : public OutputStreamImpl {
 public:
  HybridOutputStream() = default;
  ~HybridOutputStream() override;

  void Init(HybridImageBuilder* builder, ImageItem* item, unsigned int number, bool volatile* cancel);

  void LoadPreviousBackup() override;
  void WriteMap() override;
  void CompressionChunkSize(unsigned long long& buffer, unsigned long long& data) const override;
  unsigned long long ChunkBufferBytes() const override;
  bool BackupNext() override;
  void BackupOutOfOrder(unsigned long long sector) override;
  // A chunk's stored place is its item's, shared by every chunk of the
  // same content.
  ChunkMapItem& WrittenEntry(unsigned long long chunk) override { return m_items[chunk]->stored; }
  // Names the item of chunk `chunk` (the hash stage, once per chunk).
  void SetItem(unsigned long long chunk, HybridImageBuilder::HashItem* item) { m_items[chunk] = item; }

  // Read access for tests.
  unsigned long long ChunkCount() const { return m_keys.size(); }
  unsigned int ChunkBytes() const { return m_chunkBytes; }

 private:
  void InitKeyTable(Bitmap& metadata);
  void TakeOverUnchanged(const Bitmap& unchanged, const HybridPreviousBackup* previous);
  bool Processed(unsigned long long i) const { return i < m_processed.Count() && m_processed.Get(i); }
  void MarkProcessed(unsigned long long i);
  unsigned int MaxAreas() const;

  HybridImageBuilder* m_hybrid = nullptr;
  unsigned int m_chunkBytes = 0;
  unsigned long long m_cursor = 0;  // ~0: past the last chunk
  std::vector<unsigned long long> m_keys;
  std::vector<HybridImageBuilder::HashItem*> m_items;
  Bitmap m_processed;
  std::unique_ptr<ChunkEnumerator> m_enumerator;
  std::vector<ChunkEnumerator::Area> m_areas;
};

}  // namespace resizer
