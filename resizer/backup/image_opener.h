#pragma once

// The read side's layer between an archive's image list and everything that
// reads stored streams: which item an index is, the stored parameters of a
// partition, hard disk or volume group with the places of their areas, and
// the three chunk maps, loaded and checked.
//
// Map area (all integers little-endian):
//   u8 L          length of the record block that follows, 1 to 255
//   L bytes       record block: the stream's geometry
//   rest          the compressed items, as byte planes (byte 0 of every item,
//                 then byte 1, ...)
// Item offsets are stored as a signed step d from the end of the previous
// stored item, coded 2d (d >= 0) or 2|d| + 1; an item of stored size 0 is
// not stored and keeps the end where it was. Hybrid keys are stored as steps
// from the previous key.
//
// Everything read from a map is checked before it sizes or addresses
// anything: the geometry must be one a writer makes, the item count must fit
// what the compressed bytes can hold, and every stored chunk must lie inside
// the archive and fit one chunk's compressed form.

#include <cstdint>
#include <vector>

#include "common/pipeline/chunk_job.h"
#include "common/pipeline/compressor.h"
#include "file/file.h"
#include "resizer/backup/image_list_reader.h"
#include "resizer/bitmap.h"

namespace resizer {

class RegionMerger;

#pragma pack(push, 1)
struct ChunkMapItem {
  std::uint64_t offset;
  std::uint32_t size;  // 0: the chunk is not stored
};
struct ExChunkMapItem {
  std::uint64_t offset;
  std::uint32_t size;
  std::uint64_t key;  // first sector of the chunk, or the processor's own address
};
#pragma pack(pop)
static_assert(sizeof(ChunkMapItem) == 12);
static_assert(sizeof(ExChunkMapItem) == 20);

// Largest decompressed chunk a reader accepts: writers make 16 MiB chunks and
// double them only for partitions beyond a petabyte.
constexpr unsigned long long kMaxChunkBytes = 256ull << 20;
// The most a zlib stream can expand: kMaxInflation and InflationBound
// (common/pipeline/chunk_job.h).

// A stored stream's sector size: a power of two from 512 on, else
// CorruptImage.
void CheckSectorSize(unsigned int sectorSize);
// a x b x c bytes of a stored chunk; CorruptImage for 0 or beyond
// kMaxChunkBytes.
unsigned long long ChunkBytes(unsigned long long a, unsigned long long b, unsigned long long c);
// Reads exactly `size` bytes of the archive at `position`. A short read is
// recorded in the file as the end of the file; a file error is thrown as the
// read error with the file's error as cause.
void ReadArchiveArea(ri_file& file, unsigned long long position, void* buffer, unsigned long long size);
// The bitmap of an area: size x 8 bits.
void LoadBitmap(ri_file& file, const PositionAndSize& where, Bitmap& bitmap);

class BackupImageOpener : protected ImageListReader {
 public:
  // Reads the image list of `file` (which stays the caller's). Throws.
  explicit BackupImageOpener(ri_file* file);
  ~BackupImageOpener() override;

  // 0 when there is no item at `index`.
  unsigned int GetImageType(unsigned int index) const;
  // Each throws InvalidFileSystem ("Invalid format") for an index of another
  // kind. The copies own their arrays (release with FreeGroupParameters and
  // FreeExtraPartitionParameters).
  void GetGroupImageParameters(unsigned int index, GroupParameters& out) const;
  void GetHardDiskImageParameters(unsigned int index, HardDiskParameters& out, PositionAndSize& map) const;
  void GetPartitionImageParameters(unsigned int index, PartitionParameters& params,
                                   ExtraPartitionParameters& extra, PartitionPositions& positions) const;

  using ImageListReader::GetArchiveFile;
  using ImageListReader::GetInputStream;
  using ImageListReader::IsEncrypted;
  using ImageListReader::GetKeyInformation;
  using ImageListReader::SetRecoveredKey;
  using ImageListReader::SetPassword;

  // What every chunk map holds: its items in stored order, the archive file
  // they lie in, the sector size and the compression of the chunks.
  template <class ItemType>
  class ChunkMapBase {
   public:
    explicit ChunkMapBase(ri_file* file) noexcept : m_file(file) {}
    virtual ~ChunkMapBase() = default;
    ChunkMapBase(const ChunkMapBase&) = delete;
    ChunkMapBase& operator=(const ChunkMapBase&) = delete;

    unsigned long long Count() const { return m_items.size(); }
    const ItemType& Item(unsigned long long i) const { return m_items[i]; }
    unsigned int SectorSize() const { return m_sectorSize; }
    compression_algorithm Compression() const { return m_compression; }
    ri_file* File() const { return m_file; }

   protected:
    std::vector<ItemType> m_items;
    ri_file* m_file;
    unsigned int m_sectorSize = 0;
    compression_algorithm m_compression = compression_none;
  };

  // The map of an ordinary partition stream. Records: 2 sector size, 3
  // sectors per block, 4 blocks per chunk, 5 alignment, 6 item count, 7
  // (ignored), compression, 212 chunks carry a sector map.
  class SequentialChunkMap : public ChunkMapBase<ChunkMapItem> {
   public:
    SequentialChunkMap(ri_file* file, const PositionAndSize& where);
    ~SequentialChunkMap() override;

    unsigned int BlockSize() const { return m_blockSize; }
    unsigned int BlocksPerChunk() const { return m_blocksPerChunk; }
    unsigned int Alignment() const { return m_alignment; }
    bool Deduplicated() const { return m_dedup; }

   protected:
    unsigned int m_blockSize = 0;
    unsigned int m_blocksPerChunk = 0;
    unsigned int m_alignment = 0;
    bool m_dedup = false;
  };

  // The map of a deduplicated partition stream: one item per chunk in key
  // order. Records: 2 sector size, 4 sectors per chunk, 6 item count,
  // compression, 223 keys are the processor's own addresses.
  class HybridChunkMap : public ChunkMapBase<ExChunkMapItem> {
   public:
    HybridChunkMap(ri_file* file, const PositionAndSize& where);
    ~HybridChunkMap() override;

    unsigned int SectorsPerChunk() const { return m_sectorsPerChunk; }
    bool CustomAddressed() const { return m_custom; }

   protected:
    unsigned int m_sectorsPerChunk = 0;
    bool m_custom = false;
  };

  // The map of a disk stream: chunks of sector records, the key being the
  // chunk's first sector. Records: 199 (this form; without it the items are
  // of 16 bytes and their keys 32-bit), 2 sector size, 4 sectors per chunk,
  // 6 item count, compression.
  class DiskChunkMap : public ChunkMapBase<ExChunkMapItem> {
   public:
    DiskChunkMap(ri_file* file, const PositionAndSize& where);
    ~DiskChunkMap() override;

    unsigned int SectorsPerChunk() const { return m_sectorsPerChunk; }

   protected:
    unsigned int m_sectorsPerChunk = 0;
  };
};

// A chunk map that can announce the archive ranges of its metadata chunks.
template <class Map>
class FSMetaEnumerator : public Map {
 public:
  using Map::Map;
  // Adds the stored range of every chunk whose bit is set in `bitmap`.
  void AddRegions(RegionMerger& merger, const Bitmap& bitmap) const;
};

extern template class FSMetaEnumerator<BackupImageOpener::SequentialChunkMap>;
extern template class FSMetaEnumerator<BackupImageOpener::HybridChunkMap>;

}  // namespace resizer
