#pragma once

// Worker kinds of the image pipelines. Restore: DecompressWorkerThread (one
// per processor) feeds one WriteWorkerThread that writes the restored blocks
// onto the target (the commit's own stages are in resizer/backup/commit.cpp).
// Results keep no order: every job carries its chunk index.

#include <memory>

#include "common/pipeline/buffer_pool.h"
#include "common/pipeline/chunk_job.h"
#include "common/pipeline/compressor.h"
#include "common/pipeline/job_queue.h"
#include "resizer/progress.h"

class ResizerCallback;

namespace Fdisk {
class SimpleDisk;
}

namespace Deduplication {
class DiskRestoreDedupCallback;
}  // namespace Deduplication

namespace resizer {

// Reads one restore pipeline keeps in flight ahead of its decompression,
// and reads the commit's controller keeps in flight into its chunk buffers.
constexpr unsigned int kRestoreReadsInFlight = 8;
constexpr unsigned int kCommitReadsInFlight = 128;

// The controls the commit asks of a group's snapshots.
namespace SnapshotControl {
// Asked of each snapshot of the group before its stream is made: the
// snapshot locks its volume now if it can (IsFullyLocked then tells).
constexpr unsigned int kLockVolume = 0x11;
// Asked of the group's first snapshot once every volume that could lock
// has: the snapshot of the whole group starts.
constexpr unsigned int kStartGroup = 0x12;
}  // namespace SnapshotControl

// Compressed chunk job (a new[] byte array, or a buffer of the restore's
// pools, see RestoreBuffers): u64 chunk index, u64 stored
// length L, then L bytes: the block bitmap of ceil(B / 8) bytes and the
// compressed present blocks. Restored chunk job: u64 chunk index, u64 data
// offset D, the bitmap, padding, and at D (a multiple of the sector size) the
// present blocks.
constexpr unsigned long long kChunkJobHeader = 16;

// Bytes of a compressed chunk job holding `stored` bytes after its header.
inline unsigned long long CompressedChunkJobSize(unsigned long long stored) { return kChunkJobHeader + stored; }

// Where the jobs of a restore pipeline live. Without pools every job is a
// new[] byte array; with them every job is a ChunkJob, the compressed ones
// from `inputs` and the restored ones from `outputs` (a job too large for
// its pool has bytes of its own). A worker that fails stops both pools.
struct RestoreBuffers {
  Common::BufferPool* inputs = nullptr;
  Common::BufferPool* outputs = nullptr;

  bool Pooled() const { return inputs != nullptr || outputs != nullptr; }
  // A job from the queue in hand, and a new one of `bytes` from `pool`.
  Common::ChunkJob Adopt(void* queued) const noexcept {
    return Pooled() ? Common::ChunkJob::FromQueue(queued) : Common::ChunkJob::FromArray(queued);
  }
  Common::ChunkJob Make(Common::BufferPool* pool, unsigned long long bytes) const {
    return Pooled() ? Common::ChunkJob::Take(pool, static_cast<std::size_t>(bytes))
                    : Common::ChunkJob::Array(static_cast<std::size_t>(bytes));
  }
};

// The jobs of one restore together stay within this: with 16 MiB chunks it
// is what bounds the pipeline, with small chunks the worker count does.
constexpr unsigned long long kRestoreBufferBytes = 128ull << 20;

struct RestorePools {
  unsigned int inputs;
  unsigned int outputs;
};

// How many jobs of each kind a restore keeps, for `workers` decompressing
// workers and `readsAhead` reads in flight.
RestorePools RestorePipelinePools(unsigned long long inputBytes, unsigned long long outputBytes, unsigned int workers,
                                  unsigned int readsAhead);

class DecompressWorkerThread : public Common::JobQueue::Thread {
 public:
  DecompressWorkerThread(unsigned int blocksPerChunk, unsigned int sectorsPerBlock, unsigned int sectorSize,
                         compression_algorithm algorithm, Common::JobQueue& next,
                         Deduplication::DiskRestoreDedupCallback* dedup);
  void Process(void* job) override;
  void Recycle(void* job) override;
  Thread* Clone() const override;

  // Set before the queue starts its workers: clones take them over. The
  // pools must outlive the queues.
  void UseBuffers(const RestoreBuffers& buffers) { m_buffers = buffers; }
  // The bytes of a restored job of a whole chunk, every block present.
  static unsigned long long RestoredJobBytes(unsigned int blocksPerChunk, unsigned int sectorsPerBlock,
                                             unsigned int sectorSize, bool dedup);

 private:
  void Decompress(void* job);
  // Room behind the blocks for a deduplicated chunk's per-sector map.
  static unsigned long long MapRoom(unsigned int blocksPerChunk, unsigned int sectorsPerBlock,
                                    unsigned int sectorSize, bool dedup);

  unsigned int m_blocksPerChunk;
  unsigned int m_sectorsPerBlock;
  unsigned int m_sectorSize;
  compression_algorithm m_algorithm;
  Common::JobQueue& m_next;
  Deduplication::DiskRestoreDedupCallback* m_dedup;
  std::unique_ptr<Common::Decompressor> m_decompressor;
  RestoreBuffers m_buffers;
};

class WriteWorkerThread : public Common::JobQueue::Thread {
 public:
  // `sectorsPerBlock` and `sectorSize` are the target's; `length` sectors of
  // the stream from sector `offset` on are written to target sector `base`.
  WriteWorkerThread(unsigned int blocksPerChunk, unsigned int sectorsPerBlock, unsigned int sectorSize,
                    unsigned long long length, unsigned long long offset, unsigned long long chunkCount,
                    Fdisk::SimpleDisk* target, unsigned long long base, ResizerCallback* callback,
                    unsigned long long* runningTotal);
  ~WriteWorkerThread() override;
  void Process(void* job) override;
  void Recycle(void* job) override;
  void UseBuffers(const RestoreBuffers& buffers) { m_buffers = buffers; }

  // Sectors of the stream processed so far, absent blocks included.
  unsigned long long Processed() const { return m_processed; }

 private:
  unsigned int m_blocksPerChunk;
  unsigned int m_sectorsPerBlock;
  unsigned int m_sectorSize;
  unsigned long long m_length;
  unsigned long long m_offset;
  unsigned long long m_chunkCount;
  Fdisk::SimpleDisk* m_target;
  unsigned long long m_base;
  ResizerCallback* m_callback;
  unsigned long long* m_runningTotal;
  unsigned long long m_processed = 0;
  Progress m_progress;
  RestoreBuffers m_buffers;

  void Write(unsigned char* job);
};

}  // namespace resizer
