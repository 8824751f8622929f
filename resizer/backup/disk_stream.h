#pragma once

// The disk stream of a sector image: raw sector ranges of a whole disk
// (partition tables, gaps between partitions), stored as records that carry
// their own sector numbers, grouped into compressed chunks, and closed by
// the disk chunk map.
//
// Chunk, before compression: records of u32 (low half of the sector number)
// and the sector's bytes, ascending; all records of a chunk share the high
// half, which the map item carries.
// Map: u8 L, a record block of L bytes (199 flag, 2 sector size, 4 sectors
// per chunk, 6 chunk count, compression), then the compressed items of 20
// bytes (u64 2 x position delta, u32 stored size, u64 first sector) as
// byte planes.

#include <memory>
#include <vector>

#include "common/pipeline/compressor.h"
#include "resizer/backup/image_list.h"

class ResizerCallback;

namespace Fdisk {
class SimpleDisk;
}

namespace resizer {

class StreamWrapper;

class DiskOutputStream {
 public:
  DiskOutputStream(StreamWrapper& stream, unsigned int sectorSize, unsigned int sectorsPerChunk,
                   unsigned long long capacity, compression_algorithm algorithm);
  ~DiskOutputStream();
  DiskOutputStream(const DiskOutputStream&) = delete;
  DiskOutputStream& operator=(const DiskOutputStream&) = delete;

  // Appends `count` sectors from `sector` on; sectors never go backwards.
  void Write(unsigned long long sector, const void* data, unsigned long long count);
  void CloseChunk();
  // Closes the open chunk and writes the map.
  void WriteMap(PositionAndSize& where);

 private:
  StreamWrapper& m_stream;
  unsigned int m_sectorSize;
  unsigned int m_sectorsPerChunk;
  compression_algorithm m_algorithm;
  std::unique_ptr<Common::Compressor> m_compressor;
  std::vector<unsigned char> m_records;
  std::vector<unsigned char> m_output;
  unsigned long long m_previousEnd = 0;
  unsigned long long m_chunks = 0;
  unsigned int m_open = 0;
  unsigned long long m_firstSector = 0;
  unsigned long long m_nextSector = 0;
  unsigned long long m_capacity;
  std::vector<unsigned char> m_items;  // capacity x 20 bytes
};

// Stores the merged `ranges` (pairs of first sector and count) of `disk`;
// sets `where` to the map's place (zero when nothing is stored) and the
// parameters' stored-sector count.
void DoBackupHardDisk(StreamWrapper& stream, compression_algorithm algorithm, unsigned long long chunkBytes,
                      HardDiskParameters& params, PositionAndSize& where, Fdisk::SimpleDisk* disk,
                      const unsigned long long* ranges, unsigned int count, bool volatile* cancel,
                      ResizerCallback* callback, unsigned long long* counter);

}  // namespace resizer
