#include "resizer/backup/hybrid_image_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "common/async_operation.h"
#include "common/endian.h"
#include "resizer/async_controller.h"
#include "resizer/backup/image_damage.h"
#include "resizer/backup/reader_ioctl.h"
#include "resizer/backup/regions.h"
#include "resizer/buffer_pool.h"
#include "resizer/errors.h"
#include "resizer/job_queue.h"
#include "resizer/progress.h"
#include "resizer/worker_threads.h"

namespace resizer {

namespace {

// A 4 MiB window of chunks per queue.
constexpr unsigned long long kHybridQueueBytes = 4194304;
constexpr unsigned int kHybridAsyncSlots = 8;
// The most a zlib stream can expand.
constexpr unsigned long long kHybridMaxInflation = 1032;

// Read job: u64 target position, u32 stored size, the stored bytes.
constexpr std::size_t kReadJobHead = 12;
// Inflated job: u64 target position, the data's address, then the data
// aligned to the target's sector size.
constexpr std::size_t kInflatedJobHead = 16;

// A job in hand: it goes back where it came from unless it is passed on.
class JobBytes {
 public:
  JobBytes(void* job, const RestoreBuffers& from) : m_job(static_cast<char*>(job)), m_buffers(from) {}
  ~JobBytes() { reset(); }
  JobBytes(const JobBytes&) = delete;
  JobBytes& operator=(const JobBytes&) = delete;
  char* get() const { return m_job; }
  char* release() {
    char* job = m_job;
    m_job = nullptr;
    return job;
  }
  void reset() {
    ReleaseJob(m_job, m_buffers.inputs, m_buffers.outputs);
    m_job = nullptr;
  }

 private:
  char* m_job;
  const RestoreBuffers& m_buffers;
};

// A pooled buffer of `bytes`, or one of its own when the pool's are smaller.
char* PooledJob(BufferPool& pool, unsigned long long bytes) {
  if (bytes <= pool.BufferBytes()) return reinterpret_cast<char*>(pool.Acquire());
  return new char[bytes];
}

class HybridWriteThread : public JobQueue::Thread {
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

  void Recycle(void* job) override { ReleaseJob(job, m_buffers.outputs, m_buffers.inputs); }
  void Process(void* job) override {
    StopPoolsOnFailure(m_buffers.inputs, m_buffers.outputs, [&] { Write(job); });
  }

 private:
  void Write(void* job) {
    JobBytes owned(job, m_buffers);
    const auto* bytes = reinterpret_cast<const unsigned char*>(job);
    const unsigned long long position = Common::LoadLE64(bytes);
    unsigned char* data = nullptr;
    std::memcpy(&data, bytes + 8, sizeof data);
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

class HybridDecompressThread : public JobQueue::Thread {
 public:
  HybridDecompressThread(unsigned long long chunkBytes, unsigned int sectorSize, compression_algorithm algorithm,
                         JobQueue& next, const RestoreBuffers& buffers)
      : m_chunkBytes(chunkBytes),
        m_sectorSize(sectorSize),
        m_algorithm(algorithm),
        m_next(next),
        m_buffers(buffers),
        m_decompressor(CreateDecompressor(algorithm)) {}
  Thread* Clone() const override {
    return new HybridDecompressThread(m_chunkBytes, m_sectorSize, m_algorithm, m_next, m_buffers);
  }
  void Recycle(void* job) override { ReleaseJob(job, m_buffers.inputs, m_buffers.outputs); }
  void Process(void* job) override {
    StopPoolsOnFailure(m_buffers.inputs, m_buffers.outputs, [&] { Decompress(job); });
  }

  static unsigned long long InflatedJobBytes(unsigned long long chunkBytes, unsigned int sectorSize) {
    return chunkBytes + sectorSize + kInflatedJobHead - 1;
  }

 private:
  void Decompress(void* job) {
    JobBytes owned(job, m_buffers);
    const auto* bytes = reinterpret_cast<const unsigned char*>(job);
    const unsigned long long position = Common::LoadLE64(bytes);
    const unsigned int stored = Common::LoadLE32(bytes + 8);
    JobBytes out(PooledJob(*m_buffers.outputs, InflatedJobBytes(m_chunkBytes, m_sectorSize)), m_buffers);
    const auto base = reinterpret_cast<std::uintptr_t>(out.get());
    const std::uintptr_t aligned = (base + kInflatedJobHead + m_sectorSize - 1) / m_sectorSize * m_sectorSize;
    auto* data = reinterpret_cast<unsigned char*>(out.get()) + (aligned - base);
    const unsigned long long got = m_decompressor->Process(bytes + kReadJobHead, stored, data, m_chunkBytes);
    owned.reset();
    // The stored chunk left its trailing zeros out.
    std::memset(data + got, 0, static_cast<std::size_t>(m_chunkBytes - got));
    Common::StoreLE64(reinterpret_cast<unsigned char*>(out.get()), position);
    std::memcpy(out.get() + 8, &data, sizeof data);
    m_next.NewJob(out.release());
  }

  unsigned long long m_chunkBytes;
  unsigned int m_sectorSize;
  compression_algorithm m_algorithm;
  JobQueue& m_next;
  RestoreBuffers m_buffers;
  std::unique_ptr<Decompressor> m_decompressor;
};

}  // namespace

HybridImageStream::HybridImageStream(ri_file* file, const PositionAndSize& where, unsigned long long sectors)
    : HybridChunkMap(file, where),
      m_decompressor(CreateDecompressor(Compression())),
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
  const unsigned long long room = std::min(m_chunkBytes, stored * kHybridMaxInflation + 64);
  if (m_decompressed.size() < room) m_decompressed.resize(static_cast<std::size_t>(room));
  try {
    m_heldLength = m_decompressor->Process(m_compressed.data(), stored, m_decompressed.data(), room);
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
    std::memcpy(out, m_decompressed.data() + offset, static_cast<std::size_t>(copied));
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

  const auto capacity = static_cast<unsigned int>(kHybridQueueBytes / m_chunkBytes + 4);
  const unsigned long long targetChunk = t * (C / o);
  const unsigned long long targetSectors = t * ((count + o - 1) / o);
  // The stored chunks' pool is made for the largest of them, within what a
  // code can make of a whole chunk; a larger one (a damaged map) gets a
  // buffer of its own and fails in its decompression as before.
  unsigned long long largest = 0;
  for (const ExChunkMapItem& item : m_items) largest = std::max<unsigned long long>(largest, item.size);
  largest = std::min(largest, m_chunkBytes + m_chunkBytes / 1000 + 64);
  const unsigned long long inflatedBytes =
      HybridDecompressThread::InflatedJobBytes(m_chunkBytes, static_cast<unsigned int>(h));
  const RestorePools counts =
      RestorePipelinePools(kReadJobHead + largest, inflatedBytes, OnlineProcessorCount(), kHybridAsyncSlots);
  BufferPool inputs(static_cast<std::size_t>(kReadJobHead + largest), counts.inputs);
  BufferPool outputs(static_cast<std::size_t>(inflatedBytes), counts.outputs);
  const RestoreBuffers buffers{&inputs, &outputs};
  JobQueue write(new HybridWriteThread(targetChunk, targetSectors, static_cast<unsigned int>(h), m_items.size(), disk,
                                       firstTarget, callback, progress, buffers),
                 capacity);
  JobQueue decompress(
      new HybridDecompressThread(m_chunkBytes, static_cast<unsigned int>(h), Compression(), write, buffers), capacity);
  AsyncController controller(kHybridAsyncSlots, decompress);
  try {
    Feed(order, o, t, buffers, controller, decompress, cancel);
    controller.Finish();
    decompress.DoFinish(true);
    write.DoFinish(true);
  } catch (...) {
    // Workers waiting for a buffer would wait for ever once the queues stop
    // taking jobs.
    StopPools(Common::Error(), &inputs, &outputs);
    throw;
  }
}

void HybridImageStream::Feed(const std::vector<std::size_t>& order, unsigned long long o, unsigned long long t,
                             const RestoreBuffers& buffers, AsyncController& controller, JobQueue& decompress,
                             bool volatile* cancel) {
  file_object* file = File();
  bool tryAsync = file != nullptr;
  for (std::size_t i : order) {
    const ExChunkMapItem& item = m_items[i];
    if (item.size == 0) continue;
    const unsigned long long jobBytes = kReadJobHead + item.size;
    char* buffer = nullptr;
    if (jobBytes > buffers.inputs->BufferBytes()) {
      buffer = new char[jobBytes];
    } else if ((buffer = reinterpret_cast<char*>(buffers.inputs->TryAcquire())) == nullptr) {
      // Reads in flight hold their buffers until the controller waits for
      // them.
      controller.Drain();
      buffer = reinterpret_cast<char*>(buffers.inputs->Acquire());
    }
    JobBytes job(buffer, buffers);
    auto* bytes = reinterpret_cast<unsigned char*>(job.get());
    Common::StoreLE64(bytes, item.key / o * t);
    Common::StoreLE32(bytes + 8, item.size);
    bool queued = false;
    if (tryAsync) {
      async_read_ioctl request;
      request.code = kIoctlAsyncRead;
      request.buffer = bytes + kReadJobHead;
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
        controller.NewJob(job.release());
        queued = true;
      }
    }
    if (!queued) {
      ReadArchiveArea(*File(), item.offset, bytes + kReadJobHead, item.size);
      decompress.NewJob(job.release());
    }
    if (cancel != nullptr && *cancel) throw Canceled(COMMON_LOCATION);
  }
}

}  // namespace resizer
