#pragma once

// The in-memory chunk-map entry of a partition stream and the unit that
// carries one chunk through the commit's pipeline.

#include <cstddef>

#include "resizer/backup/image_opener.h"

namespace resizer {

// ChunkMapItem (image_opener.h): one chunk's archive offset and stored size
// (0 = not stored), 12 bytes as stored.
constexpr unsigned int kChunkMapItemBytes = 12;

// Map header record ids of partition streams.
namespace ChunkMapRecords {
constexpr unsigned int kSectorSize = 2;
constexpr unsigned int kBlockSectors = 3;
constexpr unsigned int kChunkBlocks = 4;
constexpr unsigned int kAlignment = 5;
constexpr unsigned int kItemCount = 6;
constexpr unsigned int kDiskStream = 199;
constexpr unsigned int kSectorBitmap = 212;
}  // namespace ChunkMapRecords

// The head of a chunk buffer: kJobHeaderBytes of header, then the chunk's
// bytes (block bitmap, sector bitmap, the stored blocks). One block, from the
// commit's pools (resizer/buffer_pool.h) or a new char[] of its own; a stage
// that drops it hands it to ReleaseJob.
struct JobHeader {
  unsigned char* data;           // the block bitmap, then the rest
  int stream;                    // the stream's number in its group
  long long firstSector;         // stream sector of the chunk's start
  ChunkMapItem* mapEntry;        // filled by the write stage
  unsigned char* hashEntry;      // 16-byte digest slot, or null
  unsigned int total;            // bytes from `data`
  unsigned int dataSize;         // the blocks' bytes before compression
  unsigned int blockBitmapSize;
  unsigned int sectorBitmapSize;
  unsigned char storeUncompressed;
  unsigned char dataType;        // announced to the archive with the chunk
};
constexpr std::size_t kJobHeaderBytes = 64;
static_assert(sizeof(JobHeader) <= kJobHeaderBytes);

inline JobHeader* HeaderOf(void* job) { return static_cast<JobHeader*>(job); }

}  // namespace resizer
