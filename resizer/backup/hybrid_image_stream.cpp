#include "resizer/backup/hybrid_image_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "common/async_operation.h"
#include "common/endian.h"
#include "common/pipeline/buffer_pool.h"
#include "common/pipeline/chunk_job.h"
#include "common/pipeline/job_queue.h"
#include "resizer/async_controller.h"
#include "resizer/backup/image_damage.h"
#include "resizer/backup/reader_ioctl.h"
#include "resizer/backup/regions.h"
#include "resizer/errors.h"
#include "resizer/progress.h"
#include "resizer/worker_threads.h"

namespace resizer {

namespace hybrid_image_stream_cpp { namespace {

// Read job: u64 target position, u32 stored size, the stored bytes.
constexpr std::size_t kReadJobHead = 12;
// Inflated job: u64 target position, u64 offset of the data from the job's
// start, then the data aligned to the target's sector size.
constexpr std::size_t kInflatedJobHead = 16;

class HybridWriteThread : public Common::JobQueue::Thread {
 public:
  HybridWriteThread(unsigned long long chunkSectors, unsigned long long sectors, unsigned int sectorSize,
                    unsigned long long chunks, Fdisk::SimpleDisk* disk, unsigned long long first,
                    ResizerCallback* callback, unsigned long long* counter, const RestoreBuffers& buffers)
      : m_chunkSectors(chunkSectors),
        m_sectors(sectors),
        m_sectorSize(sectorSize),
        m_disk(disk),
        m_first(first),
        m_callback(callback),
        m_counter(counter),
        m_progress(callback, counter),
        m_buffers(buffers) {
    m_progress.Init(chunks * chunkSectors, sectorSize);
  }
  ~HybridWriteThread() override {
    // Without a callback the progress keeps no scale; the total still grows.
    if (m_callback == nullptr && m_counter != nullptr) *m_counter += m_processed * m_sectorSize;
  }

  void Recycle(void* job) override { Common::RecycleChunkJob(job); }
  void Process(void* job) override {
    Common::StopPoolsOnFailure(m_buffers.inputs, m_buffers.outputs, [&] { Write(Common::ChunkJob::FromQueue(job)); });
  }

 private:
  void Write(const Common::ChunkJob job) {
    const unsigned long long position = Common::LoadLE64(job.Bytes());
    unsigned char* data = job.Bytes() + Common::LoadLE64(job.Bytes() + 8);
    if (position < m_sectors) {
      const unsigned long long n = std::min(m_chunkSectors, m_sectors - position);
      const Common::Error result = m_disk->IoOp(Fdisk::DiskOpWrite, m_first + position, data, n);
      if (result.Failed()) {
        Common::Error error(COMMON_LOCATION, WriteError::kCode, TEXT_RESERR_WriteError);
        error.AddSuberror(result);
        throw error;
      }
    }
    m_processed += m_chunkSectors;
    m_progress.Show(m_processed);
  }

  unsigned long long m_chunkSectors;
  unsigned long long m_sectors;
  unsigned int m_sectorSize;
  Fdisk::SimpleDisk* m_disk;
  unsigned long long m_first;
  ResizerCallback* m_callback;
  unsigned long long* m_counter;
  unsigned long long m_processed = 0;
  Progress m_progress;
  RestoreBuffers m_buffers;
};

class HybridDecompressThread : public Common::JobQueue::Thread {
 public:
  HybridDecompressThread(unsigned long long chunkBytes, unsigned int sectorSize, compression_algorithm algorithm,
                         Common::JobQueue& next, const RestoreBuffers& buffers)
      : m_chunkBytes(chunkBytes),
        m_sectorSize(sectorSize),
        m_algorithm(algorithm),
        m_next(next),
        m_buffers(buffers),
        m_decompressor(Common::CreateDecompressor(algorithm)) {}
  Thread* Clone() const override {
    return new HybridDecompressThread(m_chunkBytes, m_sectorSize, m_algorithm, m_next, m_buffers);
  }
  void Recycle(void* job) override { Common::RecycleChunkJob(job); }
  void Process(void* job) override {
    Common::StopPoolsOnFailure(m_buffers.inputs, m_buffers.outputs, [&] { Decompress(Common::ChunkJob::FromQueue(job)); });
  }

  static unsigned long long InflatedJobBytes(unsigned long long chunkBytes, unsigned int sectorSize) {
    return chunkBytes + sectorSize + kInflatedJobHead - 1;
  }

 private:
  void Decompress(Common::ChunkJob job) {
    const unsigned char* bytes = job.Bytes();
    const unsigned long long position = Common::LoadLE64(bytes);
    const unsigned int stored = Common::LoadLE32(bytes + 8);
    Common::ChunkJob out = Common::ChunkJob::Take(m_buffers.outputs, InflatedJobBytes(m_chunkBytes, m_sectorSize));
    const auto base = reinterpret_cast<std::uintptr_t>(out.Bytes());
    const std::uintptr_t aligned = (base + kInflatedJobHead + m_sectorSize - 1) / m_sectorSize * m_sectorSize;
    unsigned char* data = out.Bytes() + (aligned - base);
    const unsigned long long got = m_decompressor->Process(bytes + kReadJobHead, stored, data, m_chunkBytes);
    job.Reset();
    // The stored chunk left its trailing zeros out.
    std::memset(data + got, 0, static_cast<std::size_t>(m_chunkBytes - got));
    Common::StoreLE64(out.Bytes(), position);
    Common::StoreLE64(out.Bytes() + 8, aligned - base);
    m_next.NewJob(out.Pass());
  }

  unsigned long long m_chunkBytes;
  unsigned int m_sectorSize;
  compression_algorithm m_algorithm;
  Common::JobQueue& m_next;
  RestoreBuffers m_buffers;
  std::unique_ptr<Common::Decompressor> m_decompressor;
};

} }  // namespace hybrid_image_stream_cpp

HybridImageStream::HybridImageStream(ri_file* file, const PositionAndSize& where, unsigned long long sectors)
    : HybridChunkMap(file, where),
      m_decompressor(Common::CreateDecompressor(Compression())),
      // The map refuses a geometry whose chunk is 0 bytes or beyond the
      // largest a reader accepts.
      m_chunkBytes(static_cast<unsigned long long>(SectorSize()) * SectorsPerChunk()),
      m_largestStored(m_decompressor->MaxOutputSize(m_chunkBytes) + 4) {
  SetGeometry(SectorSize(), sectors);
}

HybridImageStream::~HybridImageStream() = default;

void HybridImageStream::LoadChunk(unsigned long long key) {
  if (m_holding && m_heldKey == key) return;
  const auto found = std::lower_bound(m_items.begin(), m_items.end(), key,
                                      [](const ExChunkMapItem& item, unsigned long long k) { return item.key < k; });
  if (found == m_items.end() || found->key != key || found->size == 0) {
    m_heldLength = 0;
    m_heldKey = key;
    m_holding = true;
    return;
  }
  const unsigned long long stored = found->size;
  if (stored > m_largestStored)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid compressed chunk size in partition stream");
  if (m_compressed.size() < stored) m_compressed.resize(static_cast<std::size_t>(stored));
  ReadArchiveArea(*File(), found->offset, m_compressed.data(), stored);
  m_holding = false;
  // What the stored bytes could inflate to bounds the buffer.
  const unsigned long long room = std::min(m_chunkBytes, Common::InflationBound(stored));
  // Not zero-filled: reads take only the bytes the decompressor gave (zeros
  // past them are the reader's), and a fill would fault in megabytes page
  // by page for a small stored chunk.
  if (m_decompressedRoom < room) {
    m_decompressed.reset();
    m_decompressedRoom = 0;
    m_decompressed = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(room));
    m_decompressedRoom = room;
  }
  try {
    m_heldLength = m_decompressor->Process(m_compressed.data(), stored, m_decompressed.get(), room);
  } catch (const CorruptImage& e) {
    // The image's place, with the decompressor's account as its cause.
    const auto item = static_cast<unsigned long long>(found - m_items.begin());
    Common::Error damage = ImageDamage(COMMON_LOCATION, ImageIndex(), item, found->offset, "the stored chunk does not decode");
    damage.AddSuberror(e);
    throw damage;
  }
  m_heldKey = key;
  m_holding = true;
}

void HybridImageStream::Read(unsigned long long key, unsigned long long offset, unsigned long long count,
                             void* buffer) {
  if (offset > m_chunkBytes || count > m_chunkBytes - offset)
    ThrowInternal(COMMON_LOCATION, "Internal error: read outside of the chunk");
  LoadChunk(key);
  auto* out = static_cast<unsigned char*>(buffer);
  unsigned long long copied = 0;
  if (offset < m_heldLength) {
    copied = std::min(count, m_heldLength - offset);
    std::memcpy(out, m_decompressed.get() + offset, static_cast<std::size_t>(copied));
  }
  std::memset(out + copied, 0, static_cast<std::size_t>(count - copied));
}

Common::Error HybridImageStream::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                      unsigned long long count) {
  if (op != Fdisk::DiskOpRead) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to write to HybridImageStream");
  if (CustomAddressed()) ThrowInternal(COMMON_LOCATION, "Internal error: IoOp is not supported for this FS");
  if (count == 0) return Common::Error();
  if (m_sectors == 0 || start > m_maxAbsSector)
    ThrowInternal(COMMON_LOCATION, "Internal error: start sector is outside input stream");
  if (m_maxAbsSector - start + 1 < count)
    ThrowInternal(COMMON_LOCATION, "Internal error: end sector is outside input stream");
  const unsigned long long C = SectorsPerChunk();
  const unsigned long long ss = SectorSize();
  auto* out = static_cast<unsigned char*>(buffer);
  unsigned long long sector = start;
  unsigned long long remaining = count;
  while (remaining != 0) {
    const unsigned long long o = sector % C;
    const unsigned long long n = std::min(C - o, remaining);
    Read(sector - o, o * ss, n * ss, out);
    sector += n;
    remaining -= n;
    out += n * ss;
  }
  return Common::Error();
}

const unsigned char* HybridImageStream::ReadRawChunk(unsigned long long) {
  ThrowInternal(COMMON_LOCATION, "Internal error: ReadRawChunk is not supported");
}

unsigned int HybridImageStream::ReadChunk(unsigned long long i, void* buffer) {
  const unsigned int size = GetChunkSize(i);
  if (size != 0) ReadArchiveArea(*File(), GetChunkOffset(i), buffer, size);
  return size;
}

void HybridImageStream::PreloadRegion() {
  RegionMerger merger;
  for (const ExChunkMapItem& item : m_items)
    merger.Add(static_cast<long long>(item.offset), static_cast<long long>(item.size));
  merger.Send(*File(), 0);
}

void HybridImageStream::CopyTo(Fdisk::SimpleDisk* disk, unsigned long long firstTarget, unsigned long long count,
                               bool volatile* cancel, ResizerCallback* callback, unsigned long long* progress,
                               ImageStream* previous) {
  if (previous != nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: unsupported partial copy for hybrid image");
  if (CustomAddressed())
    ThrowInternal(COMMON_LOCATION, "Internal error: restore w/o resize is not supported for this FS");
  const unsigned long long h = disk != nullptr ? disk->GetSectorSize() : 0;
  const unsigned long long g = SectorSize();
  if (h == 0) throw SectorSizeMismatch(COMMON_LOCATION);
  const unsigned long long o = h / g >= 1 ? h / g : 1;
  const unsigned long long t = g / h >= 1 ? g / h : 1;
  const unsigned long long C = SectorsPerChunk();
  if (g * o != h * t || C % o != 0) throw SectorSizeMismatch(COMMON_LOCATION);
  if (o > 1)
    for (const ExChunkMapItem& item : m_items)
      if (item.key % o != 0) throw ResizeImpossible(COMMON_LOCATION);

  std::vector<std::size_t> order(m_items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [this](std::size_t a, std::size_t b) { return m_items[a].offset < m_items[b].offset; });

  const unsigned int capacity = Common::QueueWindow(m_chunkBytes);
  const unsigned long long targetChunk = t * (C / o);
  const unsigned long long targetSectors = t * ((count + o - 1) / o);
  // The stored chunks' pool is made for the largest of them, within what a
  // code can make of a whole chunk; a larger one (a damaged map) gets a
  // buffer of its own and fails in its decompression as before.
  unsigned long long largest = 0;
  for (const ExChunkMapItem& item : m_items) largest = std::max<unsigned long long>(largest, item.size);
  largest = std::min(largest, Common::StoredBound(m_chunkBytes));
  const unsigned long long inflatedBytes =
      hybrid_image_stream_cpp::HybridDecompressThread::InflatedJobBytes(m_chunkBytes, static_cast<unsigned int>(h));
  const RestorePools counts =
      RestorePipelinePools(hybrid_image_stream_cpp::kReadJobHead + largest, inflatedBytes, Common::OnlineProcessorCount(), kRestoreReadsInFlight);
  Common::BufferPool inputs(static_cast<std::size_t>(hybrid_image_stream_cpp::kReadJobHead + largest), counts.inputs);
  Common::BufferPool outputs(static_cast<std::size_t>(inflatedBytes), counts.outputs);
  const RestoreBuffers buffers{&inputs, &outputs};
  Common::JobQueue write(new hybrid_image_stream_cpp::HybridWriteThread(targetChunk, targetSectors, static_cast<unsigned int>(h), m_items.size(), disk,
                                       firstTarget, callback, progress, buffers),
                 capacity);
  Common::JobQueue decompress(
      new hybrid_image_stream_cpp::HybridDecompressThread(m_chunkBytes, static_cast<unsigned int>(h), Compression(), write, buffers), capacity);
  AsyncController controller(kRestoreReadsInFlight, decompress);
  try {
    Feed(order, o, t, buffers, controller, decompress, cancel);
    controller.Finish();
    decompress.DoFinish(true);
    write.DoFinish(true);
  } catch (...) {
    // Workers waiting for a buffer would wait for ever once the queues stop
    // taking jobs.
    Common::StopPools(Common::Error(), &inputs, &outputs);
    throw;
  }
}

void HybridImageStream::Feed(const std::vector<std::size_t>& order, unsigned long long o, unsigned long long t,
                             const RestoreBuffers& buffers, AsyncController& controller, Common::JobQueue& decompress,
                             bool volatile* cancel) {
  file_object* file = File();
  bool tryAsync = file != nullptr;
  for (std::size_t i : order) {
    const ExChunkMapItem& item = m_items[i];
    if (item.size == 0) continue;
    const unsigned long long jobBytes = hybrid_image_stream_cpp::kReadJobHead + item.size;
    Common::ChunkJob job = Common::ChunkJob::TryTake(buffers.inputs, static_cast<std::size_t>(jobBytes));
    if (!job) {
      // Reads in flight hold their buffers until the controller waits for
      // them.
      controller.Drain();
      job = Common::ChunkJob::Take(buffers.inputs, static_cast<std::size_t>(jobBytes));
    }
    unsigned char* bytes = job.Bytes();
    Common::StoreLE64(bytes, item.key / o * t);
    Common::StoreLE32(bytes + 8, item.size);
    bool queued = false;
    if (tryAsync) {
      async_read_ioctl request;
      request.code = kIoctlAsyncRead;
      request.buffer = bytes + hybrid_image_stream_cpp::kReadJobHead;
      request.offset = item.offset;
      request.size = item.size;
      file->IOCTL(request);
      if (file->IsErrorPending()) {
        // Not offered (or refused): the rest of the copy reads synchronously.
        file->ClearError();
        tryAsync = false;
        delete request.operation;
      } else if (request.operation != nullptr) {
        controller.NewOperation(request.operation);
        controller.NewJob(job.Pass());
        queued = true;
      }
    }
    if (!queued) {
      ReadArchiveArea(*File(), item.offset, bytes + hybrid_image_stream_cpp::kReadJobHead, item.size);
      decompress.NewJob(job.Pass());
    }
    if (cancel != nullptr && *cancel) throw Canceled(COMMON_LOCATION);
  }
}

}  // namespace resizer
