#pragma once

// Appending a point in time to an archive in either mode: the appender of
// image_appender.h and the deduplicating builder in one object. A
// sequential archive is continued as the appender alone continues it. A
// hybrid archive stays hybrid whatever the new parameters ask: before the
// new point's streams start, every chunk digest of one earlier point (the
// first for backup_type 1, the last otherwise) and of each new partition's
// parent enters the builder's digest set, so the new point stores no chunk
// those already store; the parent also lends its chunks by key, so chunks
// the file-system processor reports as unchanged are taken over unread.

#include <vector>

#include "resizer/backup/hybrid_image_builder.h"
#include "resizer/backup/image_appender.h"

namespace resizer {

// What an earlier hybrid partition lends: its keys and the items its
// chunks hold in the digest set, and its incremental hashes.
class HybridChunkMapAndHash : public BackupImageAppender::ChunkMapAndHash,
                              public HybridPreviousBackup,
                              private BackupImageOpener::HybridChunkMap {
 public:
  // Loads the map and its digests (exactly 16 bytes per item, else
  // CorruptImage). Throws.
  HybridChunkMapAndHash(ri_file* file, const PartitionPositions& positions);

  // Enters every chunk into the builder's set (where two items share a
  // digest, the copy stored last in the archive stands for it) and frees the
  // decoded items and digests.
  void ExportHashTable(HybridImageBuilder& builder);

  unsigned int GetSectorSize() const override { return SectorSize(); }
  unsigned int GetBlockSize() const override { return 1; }
  unsigned int GetChunkBlocks() const override { return SectorsPerChunk(); }
  unsigned long long GetMaxChunkCount() const override;
  unsigned int GetAlignment() const override { return 0; }
  ChunkMapItem* GetChunkMap() const override;
  unsigned char* GetChunkHash() const override;
  const unsigned char* GetRawChunkHash(unsigned long long& length) const override;
  void SelectCompatibleCompression(compression_algorithm& algorithm) const override;
  bool Matches(const PartitionParameters&, const ExtraPartitionParameters&) const override { return true; }
  bool HasSectorBitmaps() const override { return false; }
  HybridImageBuilder::HashItem* FindHashByKey(unsigned long long key) const override;

 private:
  std::vector<unsigned long long> m_keys;
  std::vector<HybridImageBuilder::HashItem*> m_hashItems;
};

class HybridImageAppender : public BackupImageAppender, public HybridImageBuilder {
 public:
  // Takes `file` over at once (`owned` true), also when opening fails.
  // Throws.
  HybridImageAppender(rio_file* file, bool& owned);
  ~HybridImageAppender() override;

  Common::Error CommitBackup(bool volatile* cancel, OperationCallback operation, ResizerCallback* callback) override;
  ChunkMapAndHash* CreateChunkMapAndHash(ri_file* file, const PartitionPositions& positions,
                                         unsigned long long sectors) override;

 private:
  // Marks the partitions of the earlier point that the new one deduplicates
  // against.
  void MarkDeduplicationPoint();
};

}  // namespace resizer
