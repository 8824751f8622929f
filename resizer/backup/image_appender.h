#pragma once

// Appending a point in time to an existing sector-image archive, and taking
// points in time out of one.
//
// The appender reads the archive's image list (through the opener) and
// writes the new point after everything the archive holds (through the
// builder), into the same file and the same list. Each partition of the new
// point is matched with the partition of an earlier point it continues, whose
// chunk map, digests and incremental hashes become the stream's previous
// backup: unchanged chunks keep their earlier places and are not stored
// again.
//
// The earlier archive is never lost: an append or a removal that fails
// before its new list is flushed cuts the file back to the size it had
// (where the file can be cut; a split-volume archive drops the volumes it
// wrote instead), so the archive opens and reads as it did.
//
// Removing points writes a new list without them and hands the archive
// bytes that no remaining point references back to the file ("SDAT"), only
// once that list is flushed. A layer that keeps a last committed state
// answers "GLCO" with the archive size at which that state's list ends; its
// areas are then kept until the new list is committed.

#include <memory>
#include <vector>

#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/image_opener.h"
#include "resizer/backup/regions.h"

namespace resizer {

// "GLCO": the archive size of the last committed state (where its image
// list ends). A layer without such a state answers 0x4000E.
constexpr unsigned long long kIoctlLastCommitted = IoctlCode("GLCO");
struct last_committed_ioctl : ioctl_argument {
  std::uint64_t size = 0;  // out
};

class BackupImageAppender : public virtual BackupImageBuilderImp, private BackupImageOpener {
 public:
  // What an earlier partition lends to the stream that continues it.
  class ChunkMapAndHash : public ImageItemAdditions, public PreviousBackup {
   public:
    ChunkMapAndHash() = default;
    ~ChunkMapAndHash() override;
    ChunkMapAndHash(const ChunkMapAndHash&) = delete;
    ChunkMapAndHash& operator=(const ChunkMapAndHash&) = delete;

    void GetIncrementalHashBitmap(Bitmap& bitmap) const override;
    void GetIncrementalHashValues(AlignedBuffer& values) const override;
    // The digests as stored, 16 bytes per stored chunk.
    virtual const unsigned char* GetRawChunkHash(unsigned long long& length) const;
    // Whether the map can serve as the stream's previous backup.
    virtual bool Matches(const PartitionParameters& params, const ExtraPartitionParameters& extra) const = 0;
    // The stored chunks carry the deduplication callback's sector bitmap.
    virtual bool HasSectorBitmaps() const = 0;

    // Reads the chunk-hash area (exactly 16 x `digests` bytes) and the
    // incremental-hash area (bitmap bytes, each followed in the sum by 16
    // bytes per set bit, then the values). CorruptImage when either does
    // not fit.
    void LoadHashes(ri_file* file, const PartitionPositions& positions, unsigned long long digests);

   protected:
    std::vector<unsigned char> m_digests;
    std::vector<unsigned char> m_incremental;
    unsigned long long m_bitmapBytes = 0;
    unsigned long long m_valueBytes = 0;
  };

  // Over a sequential partition map.
  class ChunkMapAndHashImpl : public ChunkMapAndHash {
   public:
    ChunkMapAndHashImpl(ri_file* file, const PartitionPositions& positions, unsigned long long sectors);

    unsigned int GetSectorSize() const override { return m_map.SectorSize(); }
    unsigned int GetBlockSize() const override { return m_map.BlockSize(); }
    unsigned int GetChunkBlocks() const override { return m_map.BlocksPerChunk(); }
    unsigned long long GetMaxChunkCount() const override;
    unsigned int GetAlignment() const override { return m_map.Alignment(); }
    ChunkMapItem* GetChunkMap() const override;
    unsigned char* GetChunkHash() const override;
    void SelectCompatibleCompression(compression_algorithm& algorithm) const override;
    bool Matches(const PartitionParameters& params, const ExtraPartitionParameters& extra) const override;
    bool HasSectorBitmaps() const override { return m_map.Deduplicated(); }

   private:
    BackupImageOpener::SequentialChunkMap m_map;
    unsigned long long m_sectors;
    bool m_compressed = false;
  };

  // Where a chunk map lies, and which lists use it.
  enum ChunkMapType : unsigned int {
    kMapSequential = 0,
    kMapHybrid = 1,
    kMapDisk = 2,
  };
  struct ChunkMapLocation {
    static constexpr unsigned char kCommitted = 1;  // the last committed list
    static constexpr unsigned char kWritten = 2;    // the list being written
    unsigned int type = kMapSequential;
    PositionAndSize area;
    unsigned char flags = 0;
    // For its damage: the index of the first image that names the map, in
    // the list that names it (the list being written counts without the
    // points a removal takes out).
    unsigned int image = 0;
  };

  // Takes `file` over at once (`owned` true), also when opening fails.
  // Throws.
  BackupImageAppender(rio_file* file, bool& owned);
  ~BackupImageAppender() override;

  bool IsEncrypted() const override { return BackupImageOpener::IsEncrypted(); }
  Common::Error GetKeyInformation(std::vector<unsigned char>& information) const override {
    return BackupImageOpener::GetKeyInformation(information);
  }
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override;
  Common::Error SetPassword(const Common::WString& password);
  // The new point is encrypted with the archive's key.
  void InitEncryption(const std::vector<unsigned char>& key) override;
  // An appended point keeps the archive's encryption: always refused.
  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) override;

  Common::Error RemovePoints(const unsigned int* points, unsigned int count, ResizerCallback* callback) override;
  Common::Error CommitBackup(bool volatile* cancel, OperationCallback operation, ResizerCallback* callback) override;

  void MarkParentPartition(const PartitionParameters& params, const ExtraPartitionParameters& extra) override;
  void LoadMaps(bool volatile* cancel) override;
  PreviousBackup* FindPreviousBackup(const PartitionParameters& params, ExtraPartitionParameters& extra) override;
  // Caller owns the result.
  virtual ChunkMapAndHash* CreateChunkMapAndHash(ri_file* file, const PartitionPositions& positions,
                                                 unsigned long long sectors);

  // The item is a partition with digests that stands for the same partition
  // and file system.
  static bool SamePartition(const ImageItem* item, const PartitionParameters& params,
                            const ExtraPartitionParameters& extra);

  // The archive's size as last committed: when the appender opened it, or
  // after its last successful commit or removal.
  unsigned long long CommittedSize() const { return m_committedSize; }

 protected:
  // Takes every area the list (items [start, end) of the file) uses out of
  // `regions` (and the list's own bytes and maps out of `other` too), and
  // collects its chunk maps in `locations`.
  void ProcessMetadataRegions(const ImageList& list, unsigned long long start, unsigned long long end, bool hybrid,
                              std::vector<ChunkMapLocation>& locations, SparsedRegions& regions,
                              SparsedRegions* other) const;
  // Takes the chunks of each map out of `committed` (maps of the committed
  // list) and `written` (maps of the list being written).
  void ProcessChunkMaps(ri_file* file, const std::vector<ChunkMapLocation>& locations, SparsedRegions* committed,
                        SparsedRegions* written) const;

 private:
  // Puts the file back to `size` after a failure; `error` gains the
  // truncation's own failure as a cause. A file that cannot be cut leaves
  // the appender spoilt: it refuses further work and its own bytes go with
  // the file's unflushed writes.
  void CutBack(unsigned long long size, Common::Error& error);
  Common::Error Spoilt() const;
  void DoRemovePoints(const unsigned int* points, unsigned int count, ResizerCallback* callback, bool& flushed);

  rio_file* m_file;
  unsigned long long m_committedSize = 0;
  bool m_spoilt = false;
};

}  // namespace resizer
