#pragma once

// The in-memory chunk-map entry of a partition stream and the unit that
// carries one chunk through the commit's pipeline.

#include <cstddef>

#include "common/pipeline/chunk_job.h"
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

// The head of a commit's chunk job (common/pipeline/chunk_job.h): kJobHeaderBytes
// of header, then, at `dataOffset` from the job's start, the chunk's bytes
// (block bitmap, sector bitmap, the stored blocks). The chunk's map entry
// and digest slot are its stream's (OutputStream::WrittenEntry), found by
// the stream's number and the chunk's index.
struct JobHeader {
  unsigned int dataOffset;       // of the block bitmap, from the job's start
  int stream;                    // the stream's number among the builder's
  long long firstSector;         // stream sector of the chunk's start
  unsigned long long chunk;      // the chunk's index in its stream
  unsigned int total;            // bytes from the data
  unsigned int dataSize;         // the blocks' bytes before compression
  unsigned int blockBitmapSize;
  unsigned int sectorBitmapSize;
  unsigned int room;             // bytes of the job's buffer; 0: unknown
  // Where a worker placed the chunk for the writer: the residue of its
  // address it foresaw, in which round of the forecast.
  unsigned int placedResidue;
  unsigned int placedRound;
  // The chunk's place in the order the commit read its chunks, which is
  // the order the archive gets them in (counted modulo 2^32: only the
  // chunks of one window are ever compared).
  unsigned int sequence;
  unsigned char storeUncompressed;
  unsigned char dataType;        // announced to the archive with the chunk
  unsigned char digestPending;   // the chunk's digest is still to be made
  unsigned char placed;
  unsigned char unchanged;       // nothing to write: the chunk is stored already
};
constexpr std::size_t kJobHeaderBytes = 64;
// Free bytes a chunk buffer keeps beyond its chunk, so that the writer can
// move the chunk within it to the placement in memory the archive writes
// from without copying (volume files written without the page cache
// want their sectors' buffers aligned to as much as 4 KiB).
constexpr unsigned int kChunkPlacementSlack = 4096;
static_assert(sizeof(JobHeader) <= kJobHeaderBytes);

inline JobHeader& HeaderOf(const Common::ChunkJob& job) { return *reinterpret_cast<JobHeader*>(job.Bytes()); }
inline unsigned char* DataOf(const Common::ChunkJob& job) { return job.Bytes() + HeaderOf(job).dataOffset; }

}  // namespace resizer
