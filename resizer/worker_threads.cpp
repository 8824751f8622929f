#include "resizer/worker_threads.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/pipeline/chunk_job.h"
#include "fdisk/ver2c/simple_disk.h"
#include "resizer/bitmap.h"
#include "resizer/dedup_callbacks.h"
#include "resizer/errors.h"

namespace resizer {

namespace worker_threads_cpp { namespace {

unsigned long long LoadU64(const unsigned char* p) {
  unsigned long long v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void StoreU64(unsigned char* p, unsigned long long v) { std::memcpy(p, &v, sizeof v); }

} }  // namespace worker_threads_cpp

// --- Decompression ---

RestorePools RestorePipelinePools(unsigned long long inputBytes, unsigned long long outputBytes, unsigned int workers,
                                  unsigned int readsAhead) {
  // The single writer is the pace of a restore: the decompressing workers
  // need only keep a few restored chunks ready for it. Compressed chunks
  // wait for the reads started ahead and for each worker; restored ones for
  // each worker and the writer.
  const unsigned long long budget = kRestoreBufferBytes;
  const unsigned int outputs = Common::PoolCount(static_cast<std::size_t>(outputBytes), workers, 2, budget * 3 / 4, 2);
  const unsigned long long left = budget - std::min(budget, static_cast<unsigned long long>(outputs) * outputBytes);
  const unsigned int inputs = Common::PoolCount(static_cast<std::size_t>(inputBytes), workers, readsAhead, left, 2);
  return RestorePools{inputs, outputs};
}

DecompressWorkerThread::DecompressWorkerThread(unsigned int blocksPerChunk, unsigned int sectorsPerBlock,
                                               unsigned int sectorSize, compression_algorithm algorithm,
                                               Common::JobQueue& next, Deduplication::DiskRestoreDedupCallback* dedup)
    : m_blocksPerChunk(blocksPerChunk),
      m_sectorsPerBlock(sectorsPerBlock),
      m_sectorSize(sectorSize),
      m_algorithm(algorithm),
      m_next(next),
      m_dedup(dedup),
      m_decompressor(Common::CreateDecompressor(algorithm)) {
  if (sectorSize == 0 || (sectorSize & (sectorSize - 1)) != 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid sector size");
}

Common::JobQueue::Thread* DecompressWorkerThread::Clone() const {
  auto* clone =
      new DecompressWorkerThread(m_blocksPerChunk, m_sectorsPerBlock, m_sectorSize, m_algorithm, m_next, m_dedup);
  clone->m_buffers = m_buffers;
  return clone;
}

void DecompressWorkerThread::Recycle(void* job) { m_buffers.Adopt(job).Reset(); }

unsigned long long DecompressWorkerThread::MapRoom(unsigned int blocksPerChunk, unsigned int sectorsPerBlock,
                                                   unsigned int sectorSize, bool dedup) {
  // The stream's per-sector map counts stream sectors, which may be smaller
  // than the target's: room for one bit per 512 bytes fits either.
  const unsigned long long B = blocksPerChunk;
  return dedup ? (B * sectorsPerBlock * (sectorSize / 512 > 0 ? sectorSize / 512 : 1) + 7) / 8 : 0;
}

unsigned long long DecompressWorkerThread::RestoredJobBytes(unsigned int blocksPerChunk, unsigned int sectorsPerBlock,
                                                            unsigned int sectorSize, bool dedup) {
  const unsigned long long B = blocksPerChunk;
  return kChunkJobHeader + (B + 7) / 8 + sectorSize - 1 + B * sectorsPerBlock * sectorSize +
         MapRoom(blocksPerChunk, sectorsPerBlock, sectorSize, dedup);
}

void DecompressWorkerThread::Process(void* jobPointer) {
  Common::StopPoolsOnFailure(m_buffers.inputs, m_buffers.outputs, [&] { Decompress(jobPointer); });
}

void DecompressWorkerThread::Decompress(void* jobPointer) {
  Common::ChunkJob input = m_buffers.Adopt(jobPointer);
  const unsigned long long B = m_blocksPerChunk;
  const unsigned long long bitmapBytes = (B + 7) / 8;
  const unsigned long long stored = worker_threads_cpp::LoadU64(input.Bytes() + 8);
  // A restore job carries its chunk but not its image: no index to name.
  if (B == 0 || stored <= bitmapBytes)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk", worker_threads_cpp::LoadU64(input.Bytes()), kDamageNoOffset,
                              "%llu bytes stored for a bitmap of %llu blocks", stored, B);
  const unsigned char* bitmap = input.Bytes() + kChunkJobHeader;
  unsigned long long present = CountSetBits(bitmap, 0, B);
  if (present == 0)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk", worker_threads_cpp::LoadU64(input.Bytes()), kDamageNoOffset,
                              "a stored chunk whose bitmap names no block");  // as above: no image index in the job

  unsigned long long out = 0;
  // As above: no image index in the job.
  if (__builtin_mul_overflow(present, static_cast<unsigned long long>(m_sectorsPerBlock), &out) ||
      __builtin_mul_overflow(out, static_cast<unsigned long long>(m_sectorSize), &out))
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk", worker_threads_cpp::LoadU64(input.Bytes()), kDamageNoOffset,
                              "%llu blocks present, too many to size", present);
  const unsigned long long mapRoom = MapRoom(m_blocksPerChunk, m_sectorsPerBlock, m_sectorSize, m_dedup != nullptr);
  const unsigned long long head = kChunkJobHeader + bitmapBytes;
  const unsigned long long bytes = head + m_sectorSize - 1 + out + mapRoom;
  // The pool is made for a whole chunk; the present blocks never need more.
  Common::ChunkJob restored = m_buffers.Make(m_buffers.outputs, bytes);
  std::memcpy(restored.Bytes(), input.Bytes(), head);
  const auto address = reinterpret_cast<std::uintptr_t>(restored.Bytes() + head);
  const std::uintptr_t aligned = (address + m_sectorSize - 1) & ~static_cast<std::uintptr_t>(m_sectorSize - 1);
  const unsigned long long dataOffset = head + (aligned - address);
  worker_threads_cpp::StoreU64(restored.Bytes() + 8, dataOffset);
  unsigned char* data = restored.Bytes() + dataOffset;

  unsigned long long got = 0;
  try {
    got = m_decompressor->Process(input.Bytes() + head, stored - bitmapBytes, data, out + mapRoom);
  } catch (const CorruptImage& e) {
    // The job knows its chunk but not where the archive keeps it.
    throw ChunkDamage(COMMON_LOCATION, worker_threads_cpp::LoadU64(input.Bytes()), kUnknownChunkOffset, stored, e);
  }
  if (m_dedup == nullptr) {
    // A short chunk would leave bytes of the job unset, and they would reach
    // the target: the whole block area must come from the stream.
    if (got != out)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk", worker_threads_cpp::LoadU64(input.Bytes()), kDamageNoOffset,
                                "%llu bytes decoded, %llu expected", got, out);  // as above: no image index in the job
  } else {
    // A deduplicated chunk is shorter than its blocks by design (known
    // blocks are stored as references); the callback completes the whole
    // block area and refuses what it cannot complete. The rest of the room
    // is cleared so that it never sees bytes of an earlier job.
    if (got < out + mapRoom) std::memset(data + got, 0, out + mapRoom - got);
    (*m_dedup)(data, out, 0);
  }
  input.Reset();
  m_next.NewJob(restored.Pass());
}

// --- Writing ---

WriteWorkerThread::WriteWorkerThread(unsigned int blocksPerChunk, unsigned int sectorsPerBlock,
                                     unsigned int sectorSize, unsigned long long length,
                                     unsigned long long offset, unsigned long long chunkCount,
                                     Fdisk::SimpleDisk* target, unsigned long long base,
                                     ResizerCallback* callback, unsigned long long* runningTotal)
    : m_blocksPerChunk(blocksPerChunk),
      m_sectorsPerBlock(sectorsPerBlock),
      m_sectorSize(sectorSize),
      m_length(length),
      m_offset(offset),
      m_chunkCount(chunkCount),
      m_target(target),
      m_base(base),
      m_callback(callback),
      m_runningTotal(runningTotal),
      m_progress(callback, runningTotal) {
  m_progress.Init(chunkCount * blocksPerChunk * sectorsPerBlock, sectorSize);
}

WriteWorkerThread::~WriteWorkerThread() {
  // Without a callback the progress keeps no scale; the total still grows.
  if (m_callback == nullptr && m_runningTotal != nullptr) *m_runningTotal += m_processed * m_sectorSize;
}

void WriteWorkerThread::Recycle(void* job) { m_buffers.Adopt(job).Reset(); }

void WriteWorkerThread::Process(void* jobPointer) {
  Common::StopPoolsOnFailure(m_buffers.inputs, m_buffers.outputs, [&] { Write(static_cast<unsigned char*>(jobPointer)); });
}

void WriteWorkerThread::Write(unsigned char* jobPointer) {
  const Common::ChunkJob job = m_buffers.Adopt(jobPointer);
  const unsigned long long B = m_blocksPerChunk;
  const unsigned long long S = m_sectorsPerBlock;
  const unsigned long long chunk = worker_threads_cpp::LoadU64(job.Bytes());
  // The index comes from the image: one beyond the stream would address
  // sectors far outside the target.
  if (chunk >= m_chunkCount)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk", chunk, kDamageNoOffset, "beyond the stream's %llu chunks",
                              static_cast<unsigned long long>(m_chunkCount));  // as above: no image index in the job
  const unsigned long long dataOffset = worker_threads_cpp::LoadU64(job.Bytes() + 8);
  const unsigned char* bitmap = job.Bytes() + kChunkJobHeader;
  unsigned char* data = job.Bytes() + dataOffset;
  const unsigned long long windowEnd = m_offset + m_length;

  unsigned long long k = 0;
  while (k < B) {
    if (((bitmap[k >> 3] >> (k & 7)) & 1) == 0) {
      ++k;
      continue;
    }
    unsigned long long j = k + 1;
    while (j < B && ((bitmap[j >> 3] >> (j & 7)) & 1) != 0) ++j;
    unsigned long long start = (chunk * B + k) * S;
    unsigned long long end = (chunk * B + j) * S;
    unsigned char* runData = data;
    data += (j - k) * S * m_sectorSize;
    if (start < m_offset) {
      const unsigned long long skip = std::min(m_offset, end) - start;
      runData += skip * m_sectorSize;
      start += skip;
    }
    if (end > windowEnd) end = windowEnd;
    if (start < end) {
      Common::Error result = m_target->IoOp(Fdisk::DiskOpWrite, m_base + (start - m_offset), runData, end - start);
      if (result.Failed()) {
        Common::Error error(COMMON_LOCATION, WriteError::kCode, TEXT_RESERR_WriteError);
        error.AddSuberror(result);
        throw error;
      }
    }
    k = j + 1;
  }
  m_processed += B * S;
  m_progress.Show(m_processed);
}

}  // namespace resizer
