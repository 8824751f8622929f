// The commit of the sequential builder: partitions in groups, each group
// read by the committing thread into chunk buffers that pass through
// hashing, deduplication and compression workers to one writer; then the
// disk streams, the metadata text and the image list.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "backup/crypt/dedup.h"
#include "backup/crypt/hash.h"
#include "backup/crypt/md5_lanes.h"
#include "common/adler32.h"
#include "common/endian.h"
#include "common/pipeline/buffer_pool.h"
#include "common/pipeline/chunk_job.h"
#include "common/pipeline/job_queue.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "resizer/async_controller.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/chunk_sequencer.h"
#include "resizer/backup/disk_stream.h"
#include "resizer/backup/stream_progress.h"
#include "resizer/dedup_callbacks.h"
#include "resizer/errors.h"
#include "resizer/worker_threads.h"

namespace resizer {

namespace commit_cpp { namespace {

// The pools of one group's pipeline (either may be null) and its streams,
// which a job names by number. The streams read into the inputs, the
// compression stage writes into the outputs; a job goes back to its own
// pool however it is dropped.
class PlacementForecast;

// Where the outputs are smaller than a chunk's worst case, a chunk whose
// stream does not fit its output is made once more here, one chunk at a
// time, and copied over its own data: what a chunk is stored as never
// depends on the size of the outputs, which depends on the number of
// workers.
struct SpillBuffer {
  std::mutex mutex;
  std::unique_ptr<unsigned char[]> bytes;
  unsigned long long size = 0;
};

struct GroupPipeline {
  Common::BufferPool* inputs = nullptr;
  Common::BufferPool* outputs = nullptr;
  PlacementForecast* forecast = nullptr;  // null: the writer places chunks
  ChunkSequencer* sequencer = nullptr;    // null: chunks are written as they come
  SpillBuffer* spill = nullptr;           // null: the outputs hold any chunk's stream
  const std::vector<std::unique_ptr<OutputStream>>* streams = nullptr;
  std::size_t first = 0;  // the number of the group's first stream
  Crypto::Md5Lanes* lanes = nullptr;  // null: each worker digests its own chunks

  // A failed stage must not leave the others waiting for buffers it holds,
  // for a place in the sequencer's window, or in a queue nobody takes from
  // any more.
  void Stop(const Common::Error& reason) const noexcept {
    Common::StopPools(reason, inputs, outputs);
    if (sequencer != nullptr) sequencer->Stop(reason);
  }
  template <class Work>
  void StopOnFailure(Work&& work) const {
    try {
      work();
    } catch (const Common::Error& error) {
      Stop(error);
      throw;
    } catch (...) {
      Stop(Common::Error());
      throw;
    }
  }
  OutputStream& StreamOf(const Common::ChunkJob& job) const {
    const auto number = static_cast<std::size_t>(HeaderOf(job).stream);
    if (number < first || number - first >= streams->size())
      ThrowInternal(COMMON_LOCATION, "Internal error: chunk of a stream outside its group");
    return *(*streams)[number - first];
  }
};

// The chunk buffers of one group's pipeline together stay within this:
// with 16 MiB chunks it is what bounds the pipeline, with small chunks the
// worker count does. It holds an input and an output of nearly a chunk for
// each of eight workers and the one being read: with less, every worker
// waited for buffers part of the time, and a chunk that compresses to more
// than its smaller output holds was compressed twice, the second time one
// chunk at a time. Outputs are touched only as far as their streams go, so
// a disk that compresses as a system disk does peaks at about 250 MiB.
constexpr unsigned long long kPipelineBufferBytes = 288ull << 20;
std::atomic<unsigned long long> g_budgetForTesting{0};

struct PipelinePools {
  unsigned int inputs;
  unsigned int outputs;
  unsigned long long outputBytes;  // of each output buffer
  bool spill = false;              // the outputs are smaller: a spill buffer of the worst case runs beside
};

// Each compressing worker holds an input and an output, one more input is
// being read and one more output written; a few more wait in the queues when
// chunks are small. Without compression the chunks go on in their input
// buffers, which then take the whole budget.
//
// Where the budget cannot give every worker an input and an output of the
// worst case (large chunks, many processors), the outputs are smaller: each
// worker still gets an input and an output, and a chunk whose stream does
// not fit its output is made in one spill buffer of the worst case, a chunk
// at a time, which comes off the budget first. Outputs never go below half
// of the worst case; then fewer workers compress at once.
PipelinePools BackupPipelinePools(unsigned long long inputBytes, unsigned long long outputBytes, bool compressing,
                                  unsigned int workers) {
  const unsigned long long testing = g_budgetForTesting.load();
  const unsigned long long budget = testing != 0 ? testing : kPipelineBufferBytes;
  if (!compressing)
    return PipelinePools{Common::PoolCount(static_cast<std::size_t>(inputBytes), workers, 4, budget, 2), 1, outputBytes};
  const unsigned long long everyWorker = static_cast<unsigned long long>(workers) + 1;
  if (everyWorker * (inputBytes + outputBytes) > budget) {
    const unsigned long long rest = budget > outputBytes ? budget - outputBytes : 0;
    const unsigned long long least = outputBytes / 2 + 1;
    unsigned long long each = rest / everyWorker > inputBytes ? rest / everyWorker - inputBytes : 0;
    unsigned long long count = everyWorker;
    if (each < least) {
      each = least;
      count = std::max(2ull, rest / (inputBytes + each));
    }
    if (each < outputBytes) {
      const auto n = static_cast<unsigned int>(std::min<unsigned long long>(count, 1u << 16));
      return PipelinePools{n, n, each, true};
    }
  }
  const unsigned long long pair = inputBytes + outputBytes;
  // The larger half of the buffers that fit goes to the inputs.
  const unsigned long long forInputs = (budget / pair) * inputBytes + (budget % pair >= inputBytes ? inputBytes : 0);
  const unsigned int inputs = Common::PoolCount(static_cast<std::size_t>(inputBytes), workers, 4, forInputs, 2);
  const unsigned long long left = budget - std::min(budget, static_cast<unsigned long long>(inputs) * inputBytes);
  return PipelinePools{inputs, Common::PoolCount(static_cast<std::size_t>(outputBytes), workers, 2, left, 1), outputBytes};
}

[[noreturn]] void ThrowSnapshot(const Common::Error& cause) {
  Common::Error error = SnapshotError(COMMON_LOCATION);
  error.AddSuberror(cause);
  throw error;
}

// The workers, one per processor, from which the chunks they compress are
// digested in the MD5 lanes (see CommitGroup).
constexpr unsigned int kLanesLeastWorkers = 6;

// Chunks from this size on are placed for the archive to write them
// without a copy.
constexpr unsigned int kPlacedChunkMinimum = 1u << 20;

// Moves the chunk within its buffer so that its first byte's address is
// `residue` modulo `alignment`, where the archive writes it from without
// copying it into its cache (a matter of speed only: any placement is
// written the same). A move is one pass over the chunk; the cache would
// take one or two.
void MoveChunk(const Common::ChunkJob& job, unsigned int alignment, unsigned int residue) {
  JobHeader& h = HeaderOf(job);
  if (alignment <= 1 || h.total < kPlacedChunkMinimum || h.room == 0 || h.dataOffset < kJobHeaderBytes ||
      h.room < static_cast<unsigned long long>(h.dataOffset) + h.total)
    return;
  const auto at = static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(DataOf(job)) % alignment);
  const unsigned int forward = (residue + alignment - at) % alignment;
  if (forward == 0) return;
  const unsigned int before = h.dataOffset - static_cast<unsigned int>(kJobHeaderBytes);
  const unsigned int after = h.room - h.dataOffset - h.total;
  unsigned int offset;
  if (forward <= after)
    offset = h.dataOffset + forward;
  else if (alignment - forward <= before)
    offset = h.dataOffset - (alignment - forward);
  else
    return;
  std::memmove(job.Bytes() + offset, DataOf(job), h.total);
  h.dataOffset = offset;
}

// Where in memory the chunks on their way to the writer must lie, foreseen
// from the archive's answer at the start and the sizes of the chunks queued
// since, so that the workers move them side by side and the writer only
// writes. The chunks enter the writer's queue in the order foreseen. A
// forecast gone wrong (a volume began, a chunk overtook another) costs the
// writer a move; it corrects the forecast once for the chunks placed after.
class PlacementForecast {
 public:
  PlacementForecast(unsigned int alignment, unsigned int residue) : m_alignment(alignment), m_residue(residue) {}

  // Places `job` and hands it to the writer's queue.
  void Queue(Common::JobQueue& writer, Common::ChunkJob job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    JobHeader& h = HeaderOf(job);
    const unsigned int round = m_round.load();
    m_residue = (m_residue + m_correction.exchange(0)) % m_alignment;
    h.placedResidue = m_residue;
    h.placedRound = round;
    h.placed = 1;
    MoveChunk(job, m_alignment, m_residue);
    m_residue = static_cast<unsigned int>((m_residue + static_cast<unsigned long long>(h.total)) % m_alignment);
    // In the lock: the queue takes the chunks in the forecast's order. The
    // writer never waits for the lock.
    writer.NewJob(job.Pass());
  }

  // The writer found the chunk to begin at `residue`.
  void Correct(const JobHeader& h, unsigned int alignment, unsigned int residue) {
    if (h.placed == 0 || alignment != m_alignment || h.placedRound != m_round.load() || h.placedResidue == residue)
      return;
    m_correction.fetch_add((residue + m_alignment - h.placedResidue) % m_alignment);
    m_round.fetch_add(1);
  }

 private:
  const unsigned int m_alignment;
  std::mutex m_mutex;
  unsigned int m_residue;  // of the next chunk queued
  std::atomic<unsigned int> m_correction{0};
  std::atomic<unsigned int> m_round{0};
};

// Hands a finished chunk to the writer's queue, in the order the chunks
// were read where a sequencer runs, placed when a forecast runs.
void ToWriter(const GroupPipeline& group, Common::JobQueue& writer, Common::ChunkJob job) {
  const auto queue = [&](Common::ChunkJob ready) {
    if (group.forecast != nullptr)
      group.forecast->Queue(writer, std::move(ready));
    else
      writer.NewJob(ready.Pass());
  };
  if (group.sequencer == nullptr) return queue(std::move(job));
  const unsigned int number = HeaderOf(job).sequence;
  group.sequencer->Pass(number, std::move(job), queue);
}

class CompressThread : public Common::JobQueue::Thread {
 public:
  CompressThread(compression_algorithm algorithm, BackupImageBuilderImp& builder, Common::JobQueue& next,
                 const GroupPipeline& group)
      : m_algorithm(algorithm == compression_none ? compression_zlib0 : algorithm),
        m_builder(builder),
        m_next(next),
        m_group(group),
        m_compressor(Common::CreateCompressor(m_algorithm)) {}
  Thread* Clone() const override { return new CompressThread(m_algorithm, m_builder, m_next, m_group); }
  void Recycle(void* job) override { Common::RecycleChunkJob(job); }

  void Process(void* job) override {
    m_group.StopOnFailure([&] { Compress(Common::ChunkJob::FromQueue(job)); });
  }

 private:
  void Compress(Common::ChunkJob job) {
    // A chunk with no stored copy to compare with is digested in the lanes
    // while it is compressed here; it stays where it is, unchanged, until
    // its digest is in.
    Digest digest(*this, job);
    if (!digest.Alongside() && m_builder.UpdateHash(job, m_group.StreamOf(job))) {
      // Stored already: nothing to write, but the writer still counts it
      // through the sequence.
      if (m_group.sequencer == nullptr) return;
      HeaderOf(job).unchanged = 1;
      ToWriter(m_group, m_next, std::move(job));
      return;
    }
    JobHeader& h = HeaderOf(job);
    unsigned char* data = DataOf(job);
    const unsigned int bitmap = h.blockBitmapSize;
    if (h.storeUncompressed) {
      const std::uint32_t sum = Common::Adler32(data + bitmap, h.total - bitmap);
      digest.Settle();
      Common::StoreLE32(data + h.total, sum);
      h.total += 4;
      ToWriter(m_group, m_next, std::move(job));
      return;
    }
    const unsigned long long payload = h.total - bitmap;
    const unsigned long long worst = m_compressor->MaxOutputSize(payload);
    const unsigned long long need = kJobHeaderBytes + bitmap + worst;
    const unsigned long long poolBytes = m_group.outputs != nullptr ? m_group.outputs->BufferBytes() : ~0ull;
    const unsigned long long used = static_cast<unsigned long long>(h.dataOffset) + bitmap;
    // What the chunk's own buffer holds from its data on: a stream longer
    // than that is stored there instead, whatever the outputs' size.
    const unsigned long long own = h.room > used ? h.room - used : 0;
    // Output buffers smaller than the worst case take what fits; a stream
    // that does not fit is made in the spill buffer. The slack for the
    // writer's placement is taken only where the buffer has it.
    const bool bounded = need + kChunkPlacementSlack > poolBytes && poolBytes > kJobHeaderBytes + bitmap + kChunkPlacementSlack;
    if (bounded) {
      Common::ChunkJob fresh = NewOutput(job, static_cast<std::size_t>(poolBytes));
      const unsigned long long capacity = poolBytes - kJobHeaderBytes - bitmap - kChunkPlacementSlack;
      const unsigned long long size = m_compressor->TryProcess(data + bitmap, payload, DataOf(fresh) + bitmap, capacity);
      digest.Settle();
      if (size != 0 && (own == 0 || size <= own)) {
        HeaderOf(fresh).total = static_cast<unsigned int>(bitmap + size);
        job.Reset();
        ToWriter(m_group, m_next, std::move(fresh));
        return;
      }
      fresh.Reset();
      if (own != 0 && m_group.spill != nullptr && worst <= m_group.spill->size) {
        std::lock_guard<std::mutex> lock(m_group.spill->mutex);
        unsigned char* spill = m_group.spill->bytes.get();
        const unsigned long long whole = m_compressor->Process(data + bitmap, payload, spill, worst);
        if (whole <= own) {
          // The source is read; its place takes the stream.
          std::memcpy(data + bitmap, spill, static_cast<std::size_t>(whole));
          h.total = static_cast<unsigned int>(bitmap + whole);
          ToWriter(m_group, m_next, std::move(job));
          return;
        }
      }
      const unsigned long long stored = Common::StoreInPlace(data + bitmap, payload, own);
      if (stored != 0) {
        h.total = static_cast<unsigned int>(bitmap + stored);
        ToWriter(m_group, m_next, std::move(job));
        return;
      }
      // No room behind the chunk: the worst case in bytes of its own.
    }
    const unsigned long long bytes = need + kChunkPlacementSlack <= poolBytes ? need + kChunkPlacementSlack : need;
    Common::ChunkJob fresh = NewOutput(job, static_cast<std::size_t>(bytes));
    const unsigned long long size = m_compressor->Process(data + bitmap, payload, DataOf(fresh) + bitmap, worst);
    digest.Settle();
    if (own != 0 && size > own) {
      // Longer than the chunk's own buffer holds: stored where it lies, as
      // the smaller outputs of a machine with more workers would store it.
      const unsigned long long stored = Common::StoreInPlace(data + bitmap, payload, own);
      if (stored != 0) {
        fresh.Reset();
        h.total = static_cast<unsigned int>(bitmap + stored);
        ToWriter(m_group, m_next, std::move(job));
        return;
      }
    }
    HeaderOf(fresh).total = static_cast<unsigned int>(bitmap + size);
    job.Reset();
    ToWriter(m_group, m_next, std::move(fresh));
  }

  // The digest of one chunk made in the lanes beside its compression, and
  // stored in its slot once in: before the chunk is moved, overwritten, given
  // back or passed on. Gone without Settle (a failure), it still waits for
  // the lanes to let go of the chunk.
  class Digest {
   public:
    Digest(CompressThread& owner, const Common::ChunkJob& job) : m_owner(owner), m_job(job) {
      Crypto::Md5Lanes* lanes = owner.m_group.lanes;
      const JobHeader& h = HeaderOf(job);
      // A chunk stored as it is leaves its worker nothing to do meanwhile.
      if (lanes != nullptr && h.storeUncompressed == 0 && owner.m_builder.DigestAlongside(job, owner.m_group.StreamOf(job)))
        m_ticket = lanes->Start(DataOf(job), h.total);
    }
    bool Alongside() const { return m_ticket.Started(); }
    void Settle() {
      if (!m_ticket.Started()) return;
      unsigned char digest[16];
      m_ticket.Wait(digest);
      m_owner.m_builder.StoreDigest(m_job, m_owner.m_group.StreamOf(m_job), digest);
    }

   private:
    CompressThread& m_owner;
    const Common::ChunkJob& m_job;
    Crypto::Md5Lanes::Ticket m_ticket;
  };

  // An output of `bytes` for `job`: its header and block bitmap. Beyond the
  // pool's buffers (no room behind a chunk to store it) bytes of its own.
  Common::ChunkJob NewOutput(const Common::ChunkJob& job, std::size_t bytes) {
    Common::ChunkJob fresh = Common::ChunkJob::Take(m_group.outputs, bytes);
    std::memcpy(fresh.Bytes(), job.Bytes(), kJobHeaderBytes);
    JobHeader& n = HeaderOf(fresh);
    n.dataOffset = kJobHeaderBytes;
    n.room = static_cast<unsigned int>(bytes);
    std::memcpy(DataOf(fresh), DataOf(job), HeaderOf(job).blockBitmapSize);
    return fresh;
  }

  compression_algorithm m_algorithm;
  BackupImageBuilderImp& m_builder;
  Common::JobQueue& m_next;
  const GroupPipeline& m_group;
  std::unique_ptr<Common::Compressor> m_compressor;
};

class UpdateHashThread : public Common::JobQueue::Thread {
 public:
  UpdateHashThread(BackupImageBuilderImp& builder, Common::JobQueue& next, const GroupPipeline& group)
      : m_builder(builder), m_next(next), m_group(group) {}
  Thread* Clone() const override { return new UpdateHashThread(m_builder, m_next, m_group); }
  void Recycle(void* job) override { Common::RecycleChunkJob(job); }
  void Process(void* queued) override {
    m_group.StopOnFailure([&] {
      Common::ChunkJob job = Common::ChunkJob::FromQueue(queued);
      if (m_builder.UpdateHash(job, m_group.StreamOf(job))) return;
      m_next.NewJob(job.Pass());
    });
  }

 private:
  BackupImageBuilderImp& m_builder;
  Common::JobQueue& m_next;
  const GroupPipeline& m_group;
};

// Answers the deduplication callback still owes. The callback may answer
// later from any thread; the compression queue must not be finished while
// an answer could still arrive.
class PendingAnswers {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_count == 0) m_idle.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_count == 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_idle;
  unsigned long long m_count = 0;
};

// Completes a chunk with the deduplication callback's answer.
class DedupFinalizer : public Deduplication::BlockProcessedCallback {
 public:
  DedupFinalizer(Common::ChunkJob job, Common::JobQueue& next, PendingAnswers& pending)
      : m_job(std::move(job)), m_next(next), m_pending(pending) {
    m_pending.Add();
  }
  void operator()(void* data, unsigned long length, const Bitmap& bitmap) override {
    JobHeader& h = HeaderOf(m_job);
    const unsigned long long bytes = (bitmap.Count() + 7) / 8;
    // The buffer holds the sector bitmap it was made with and the blocks; an
    // answer that needs more room cannot be stored.
    if (bytes > h.sectorBitmapSize || length > h.dataSize)
      ThrowInternal(COMMON_LOCATION, "Internal error: deduplication answer does not fit the chunk");
    unsigned char* area = DataOf(m_job) + h.blockBitmapSize;
    std::memmove(area + bytes, data, length);
    if (bytes != 0) std::memcpy(area, bitmap.Bits(), bytes);
    if ((bitmap.Count() & 7) != 0) area[bytes - 1] &= static_cast<unsigned char>((1u << (bitmap.Count() & 7)) - 1);
    h.sectorBitmapSize = static_cast<unsigned int>(bytes);
    h.total = static_cast<unsigned int>(h.blockBitmapSize + bytes + length);
    m_next.NewJob(m_job.Pass());
  }
  ~DedupFinalizer() override {
    m_job.Reset();
    m_pending.Done();
  }

 private:
  Common::ChunkJob m_job;
  Common::JobQueue& m_next;
  PendingAnswers& m_pending;
};

class DedupThread : public Common::JobQueue::Thread {
 public:
  DedupThread(Common::JobQueue& next, Deduplication::DiskBackupDedupCallback* callback, unsigned int blockBytes,
              PendingAnswers& pending, const GroupPipeline& group)
      : m_next(next), m_callback(callback), m_blockBytes(blockBytes), m_pending(pending), m_group(group) {}
  Thread* Clone() const override { return new DedupThread(m_next, m_callback, m_blockBytes, m_pending, m_group); }
  void Recycle(void* job) override { Common::RecycleChunkJob(job); }
  void Process(void* queued) override {
    m_group.StopOnFailure([&] {
      Common::ChunkJob job = Common::ChunkJob::FromQueue(queued);
      const JobHeader h = HeaderOf(job);
      if (h.sectorBitmapSize == 0) {
        m_next.NewJob(job.Pass());
        return;
      }
      unsigned char* blocks = DataOf(job) + h.blockBitmapSize + h.sectorBitmapSize;
      // The finalizer owns the job from here on.
      auto* finalizer = new DedupFinalizer(std::move(job), m_next, m_pending);
      (*m_callback)(blocks, h.dataSize, m_blockBytes, finalizer, h.dataType);
    });
  }

 private:
  Common::JobQueue& m_next;
  Deduplication::DiskBackupDedupCallback* m_callback;
  unsigned int m_blockBytes;
  PendingAnswers& m_pending;
  const GroupPipeline& m_group;
};

class WriteThread : public Common::JobQueue::Thread {
 public:
  WriteThread(StreamWrapper& stream, unsigned long long& dataSize, const GroupPipeline& group)
      : m_stream(stream), m_dataSize(dataSize), m_group(group) {}
  void Recycle(void* job) override { Common::RecycleChunkJob(job); }
  void Process(void* queued) override {
    m_group.StopOnFailure([&] {
      const Common::ChunkJob job = Common::ChunkJob::FromQueue(queued);
      const JobHeader& h = HeaderOf(job);
      // Its entry keeps the place it was stored at before.
      if (h.unchanged != 0) {
        if (m_group.sequencer != nullptr) m_group.sequencer->Written();
        return;
      }
      ChunkMapItem& entry = m_group.StreamOf(job).WrittenEntry(h.chunk);
      entry.offset = m_stream.GetPosition();
      entry.size = h.total;
      unsigned int alignment = 1;
      unsigned int residue = 0;
      if (h.total >= kPlacedChunkMinimum && m_stream.DirectPlacement(alignment, residue)) {
        if (m_group.forecast != nullptr) m_group.forecast->Correct(h, alignment, residue);
        MoveChunk(job, alignment, residue);
      }
      m_stream.Write(DataOf(job), h.total, h.dataType);
      m_stream.WritePadding();
      m_dataSize += h.dataSize;
      if (m_group.sequencer != nullptr) m_group.sequencer->Written();
    });
  }

 private:
  StreamWrapper& m_stream;
  unsigned long long& m_dataSize;
  const GroupPipeline& m_group;
};

PartitionAdditions& AdditionsOf(ImageItem* item) { return *static_cast<PartitionAdditions*>(item->additions.get()); }

} }  // namespace commit_cpp

void SetBackupPipelineBudgetForTesting(unsigned long long bytes) { commit_cpp::g_budgetForTesting.store(bytes); }

bool BackupImageBuilderImp::UpdateHash(const Common::ChunkJob& job, OutputStream& stream) {
  JobHeader& header = HeaderOf(job);
  if (header.digestPending == 0) return false;
  auto& sequential = static_cast<OutputStreamImpl&>(stream);
  unsigned char digest[16];
  if (!Crypto::DigestInto(Crypto::kHashMD5, DataOf(job), header.total, digest))
    ThrowInternal(COMMON_LOCATION, "Internal error: MD5 digest failed");
  unsigned char* slot = sequential.DigestSlot(header.chunk);
  // The entry still holds the previous backup's place of the chunk.
  if (sequential.WrittenEntry(header.chunk).size != 0 && std::memcmp(digest, slot, 16) == 0) return true;
  StoreDigest(job, stream, digest);
  return false;
}

bool BackupImageBuilderImp::DigestAlongside(const Common::ChunkJob& job, OutputStream& stream) {
  const JobHeader& header = HeaderOf(job);
  // A chunk the previous backup stored is compared first: unchanged, it is
  // not compressed at all.
  return header.digestPending != 0 && stream.WrittenEntry(header.chunk).size == 0;
}

void BackupImageBuilderImp::StoreDigest(const Common::ChunkJob& job, OutputStream& stream, const unsigned char* digest) {
  JobHeader& header = HeaderOf(job);
  std::memcpy(static_cast<OutputStreamImpl&>(stream).DigestSlot(header.chunk), digest, 16);
  header.digestPending = 0;
}

Common::Error BackupImageBuilderImp::CommitBackup(bool volatile* cancel, OperationCallback operation,
                                                  ResizerCallback* callback) {
  return DoCommit(cancel, operation, callback, false);
}

void BackupImageBuilderImp::GetOperationList(OperationCallback operation) {
  (void)DoCommit(nullptr, operation, nullptr, true);  // the list has no error to return: a failed walk lists less
}

void BackupImageBuilderImp::CommitGroup(std::vector<ImageItem*>& partitions, std::size_t start, std::size_t end,
                                        bool volatile* cancel, OperationCallback operation,
                                        ResizerCallback* callback, unsigned long long& counter) {
  const std::size_t count = end - start;
  // The pools outlive the streams: a stream that fails with a chunk open
  // gives its buffer back when it goes.
  std::unique_ptr<Common::BufferPool> inputs;
  std::unique_ptr<Common::BufferPool> outputs;
  std::unique_ptr<commit_cpp::SpillBuffer> spill;
  // Chunks waiting in it go back to the pools: it goes before them.
  std::unique_ptr<ChunkSequencer> sequencer;
  std::vector<std::unique_ptr<OutputStream>> streams(count);
  auto snapshotOf = [&](std::size_t i) { return commit_cpp::AdditionsOf(partitions[start + i]).snapshot; };
  for (std::size_t i = 0; i < count; ++i) {
    Common::Error error = snapshotOf(i)->Control(SnapshotControl::kLockVolume);
    if (error.Failed()) commit_cpp::ThrowSnapshot(error);
    if (snapshotOf(i)->IsFullyLocked())
      streams[i].reset(CreateOutputStream(partitions[start + i], static_cast<unsigned int>(start + i), cancel));
  }
  Common::Error error = snapshotOf(0)->Control(SnapshotControl::kStartGroup);
  if (error.Failed()) commit_cpp::ThrowSnapshot(error);
  for (std::size_t i = 0; i < count; ++i)
    if (streams[i]) streams[i]->SetBitmap();
  for (std::size_t i = 0; i < count; ++i) {
    if (streams[i]) continue;
    streams[i].reset(CreateOutputStream(partitions[start + i], static_cast<unsigned int>(start + i), cancel));
    streams[i]->SetBitmap();
  }
  unsigned long long m = 1;
  unsigned long long chunkBuffer = 0;
  for (auto& stream : streams) {
    stream->LoadPreviousBackup();
    unsigned long long buffer = 0;
    unsigned long long data = 0;
    stream->CompressionChunkSize(buffer, data);
    m = std::max(m, buffer);
    chunkBuffer = std::max(chunkBuffer, stream->ChunkBufferBytes());
  }
  const unsigned int capacity = Common::QueueWindow(m);
  PointInTimeBody& pit = m_pointInTime->pointInTime;

  commit_cpp::GroupPipeline buffers;
  buffers.streams = &streams;
  buffers.first = start;
  if (chunkBuffer != 0) {
    // The compression stage's output: the header, the block bitmap and the
    // compressor's bound for the rest of the largest chunk.
    std::unique_ptr<Common::Compressor> sizing(Common::CreateCompressor(m_params.compression));
    const unsigned long long outputBytes = kJobHeaderBytes + sizing->MaxOutputSize(chunkBuffer);
    const commit_cpp::PipelinePools counts = commit_cpp::BackupPipelinePools(chunkBuffer, outputBytes, m_params.compression != compression_none,
                                                     Common::OnlineProcessorCount());
    // A deduplication callback may keep chunks for as long as it likes
    // before it answers: the streams must never wait for it, so their
    // buffers are then made per chunk as they come.
    if (m_dedup == nullptr) inputs = std::make_unique<Common::BufferPool>(static_cast<std::size_t>(chunkBuffer), counts.inputs);
    outputs = std::make_unique<Common::BufferPool>(static_cast<std::size_t>(counts.outputBytes), counts.outputs);
    buffers.inputs = inputs.get();
    buffers.outputs = outputs.get();
    if (counts.spill) {
      spill = std::make_unique<commit_cpp::SpillBuffer>();
      spill->size = outputBytes - kJobHeaderBytes;
      spill->bytes.reset(new unsigned char[spill->size]);
      buffers.spill = spill.get();
    }
    // With a deduplication callback the chunks come back in the order it
    // answers them; otherwise they are written in the order they were read.
    // Where a stream compresses (its previous backup may decide that), every
    // admitted chunk may hold an output; stored as read, they hold only
    // their inputs.
    if (m_dedup == nullptr) {
      const bool anyCompresses = std::any_of(streams.begin(), streams.end(),
                                             [](const std::unique_ptr<OutputStream>& s) { return s && s->Compresses(); });
      sequencer = std::make_unique<ChunkSequencer>(anyCompresses ? counts.outputs : counts.inputs);
      buffers.sequencer = sequencer.get();
    }
  }
  for (auto& stream : streams) {
    stream->SetChunkBuffers(inputs.get());
    stream->SetChunkSequencer(sequencer.get());
  }
  // The stream is idle until the pipeline writes: its answer holds for the
  // first chunk.
  std::unique_ptr<commit_cpp::PlacementForecast> forecast;
  unsigned int alignment = 1;
  unsigned int residue = 0;
  if (GetStream().DirectPlacement(alignment, residue) && alignment > 1) {
    forecast = std::make_unique<commit_cpp::PlacementForecast>(alignment, residue);
    buffers.forecast = forecast.get();
  }

  // The chunks' digests, made beside their compression where the
  // processor has the lanes for it and nothing else decides on them first;
  // it outlives the workers that wait for it. A vector step costs the lanes'
  // thread about what two scalar ones cost a worker, whatever the number of
  // lanes in use, and a lane takes about twice as long as a worker would:
  // with fewer than kLanesLeastWorkers chunks in flight the workers digest
  // their own, sooner and for less.
  std::unique_ptr<Crypto::Md5Lanes> lanes;
  if (m_dedup == nullptr && inputs != nullptr && Common::OnlineProcessorCount() >= commit_cpp::kLanesLeastWorkers) {
    lanes = Crypto::Md5Lanes::Create();
    buffers.lanes = lanes.get();
  }

  // Built back to front, so that each stage knows the next; destroyed in
  // the opposite order, the controller first.
  auto write = std::make_unique<Common::JobQueue>(new commit_cpp::WriteThread(GetStream(), pit.sizes.dataSize, buffers), capacity);
  auto compress =
      std::make_unique<Common::JobQueue>(new commit_cpp::CompressThread(m_params.compression, *this, *write, buffers), capacity);
  commit_cpp::PendingAnswers pending;
  std::unique_ptr<Common::JobQueue> dedup;
  std::unique_ptr<Common::JobQueue> hash;
  Common::JobQueue* first = compress.get();
  if (m_dedup != nullptr) {
    auto* last = static_cast<OutputStreamImpl*>(streams.back().get());
    const unsigned int blockBytes = last->GetSectorSize() * last->BlockSectors();
    dedup = std::make_unique<Common::JobQueue>(new commit_cpp::DedupThread(*compress, m_dedup, blockBytes, pending, buffers), capacity);
    hash = std::make_unique<Common::JobQueue>(new commit_cpp::UpdateHashThread(*this, *dedup, buffers), capacity);
    first = hash.get();
  }
  auto controller = std::make_unique<AsyncController>(kCommitReadsInFlight, *first);
  for (auto& stream : streams) stream->SetTargetQueue(controller.get());

  try {
    for (std::size_t i = 0; i < count; ++i) {
      ImageItem* item = partitions[start + i];
      if (operation != nullptr && i != 0) operation(kOperationPartition, commit_cpp::AdditionsOf(item).number);
      OutputStream& stream = *streams[i];
      Fdisk::SnapshotVolume* snapshot = snapshotOf(i);
      StreamProgress progress(callback, &counter, GetStream());
      progress.Init(stream.sectorsToRead, stream.GetSectorSize());
      for (;;) {
        Fdisk::SnapshotVolume* volume = nullptr;
        unsigned long long sector = 0;
        Common::Error next = snapshot->GetNextSector(volume, sector);
        if (next.Failed()) commit_cpp::ThrowSnapshot(next);
        if (volume == nullptr) {
          if (!stream.BackupNext()) break;
        } else if (volume == snapshot) {
          stream.BackupOutOfOrder(sector);
        } else {
          std::size_t j = i + 1;
          while (j < count && snapshotOf(j) != volume) ++j;
          if (j == count) ThrowInternal(COMMON_LOCATION, "Internal error: volume of next sector not found");
          streams[j]->BackupOutOfOrder(sector);
        }
        progress.Show(stream.sectorsRead);
      }
      if (stream.sectorsRead != stream.sectorsToRead)
        ThrowInternal(COMMON_LOCATION, "Internal error: number of backed up sectors differs from counted");
      pit.sizes.wholeDataSize += stream.dataSectors * stream.GetSectorSize();
    }
    controller->Finish();
    if (hash) hash->DoFinish(true);
    if (dedup) dedup->DoFinish(true);
    pending.Wait();
    compress->DoFinish(true);
    write->DoFinish(true);
  } catch (...) {
    // Workers waiting for a buffer would wait for ever once the queues stop
    // taking jobs.
    buffers.Stop(Common::Error());
    // Reads still in flight go into buffers the streams and snapshots own.
    controller.reset();
    if (hash) hash->DoFinish(false);
    if (dedup) dedup->DoFinish(false);
    // A late answer finds the compression queue still there (it refuses
    // and frees the chunk once the queue has failed).
    pending.Wait();
    compress->DoFinish(false);
    write->DoFinish(false);
    throw;
  }
  controller.reset();
  // The snapshots are let go only once no read into them can be pending.
  for (std::size_t i = 0; i < count; ++i) commit_cpp::AdditionsOf(partitions[start + i]).DropSnapshot();
  for (auto& stream : streams) stream->WriteMap();
}

Common::Error BackupImageBuilderImp::DoCommit(bool volatile* cancel, OperationCallback operation,
                                              ResizerCallback* callback, bool listOnly) {
  NewHandler handler;
  try {
    LoadMaps(cancel);
    StreamWrapper& stream = GetStream();
    if (!listOnly) {
      const ImageItem* base = FindPreviousDependentPit(GetFirst(), m_pointInTime);
      stream.WritePitInfo(m_pointInTime->pointInTime.uniqueId, base != nullptr ? base->pointInTime.uniqueId : nullptr);
      stream.WritePadding();
    }
    std::vector<ImageItem*> partitions;
    for (ImageItem* item = GetFirst(); item != nullptr; item = item->next) {
      if (item->type != kItemPartition) continue;
      auto* additions = dynamic_cast<PartitionAdditions*>(item->additions.get());
      if (additions != nullptr && additions->snapshot != nullptr) partitions.push_back(item);
    }
    unsigned long long counter = 0;
    if (!partitions.empty()) {
      if (m_params.snapshot_control != 0)
        // The caller's own control is a hint to each snapshot; the controls
        // the commit depends on are checked in CommitGroup.
        for (ImageItem* item : partitions) (void)commit_cpp::AdditionsOf(item).snapshot->Control(m_params.snapshot_control);
      auto firstOne = std::find_if(partitions.begin(), partitions.end(),
                                   [](ImageItem* item) { return commit_cpp::AdditionsOf(item).first; });
      if (firstOne != partitions.end()) std::rotate(partitions.begin(), firstOne, firstOne + 1);
      for (std::size_t i = 0; i < partitions.size(); ++i) {
        const void* key = commit_cpp::AdditionsOf(partitions[i]).snapshot->CanCombineWith();
        std::size_t run = i + 1;
        for (std::size_t j = i + 1; j < partitions.size(); ++j) {
          if (commit_cpp::AdditionsOf(partitions[j]).snapshot->CanCombineWith() != key) continue;
          std::rotate(partitions.begin() + static_cast<long>(run), partitions.begin() + static_cast<long>(j),
                      partitions.begin() + static_cast<long>(j) + 1);
          ++run;
        }
      }
      for (std::size_t start = 0; start < partitions.size();) {
        if (operation != nullptr) operation(kOperationPartition, commit_cpp::AdditionsOf(partitions[start]).number);
        if (listOnly) {
          ++start;
          continue;
        }
        std::size_t end = start + 1;
        if (m_params.combine_snapshots != 0) {
          Fdisk::SnapshotVolume* leader = commit_cpp::AdditionsOf(partitions[start]).snapshot;
          while (end < partitions.size() && leader->CombineWith(commit_cpp::AdditionsOf(partitions[end]).snapshot) != 0) ++end;
        }
        CommitGroup(partitions, start, end, cancel, operation, callback, counter);
        start = end;
      }
    }
    for (ImageItem* item = GetFirst(); item != nullptr; item = item->next) {
      if (item->type != kItemHardDisk) continue;
      auto* additions = dynamic_cast<HardDiskAdditions*>(item->additions.get());
      if (additions == nullptr) continue;
      if (!additions->ranges.empty() && operation != nullptr) operation(kOperationDisk, additions->number);
      if (listOnly) continue;
      DoBackupHardDisk(stream, m_params.compression, m_params.chunk_size, item->disk.params, item->disk.map,
                       additions->disk, additions->ranges.data(),
                       static_cast<unsigned int>(additions->ranges.size() / 2), cancel, callback, &counter);
    }
    if (listOnly) return Common::Error();
    PointInTimeBody& pit = m_pointInTime->pointInTime;
    if (m_hasMetadata) {
      std::unique_ptr<Common::Compressor> compressor(Common::CreateCompressor(m_params.compression));
      std::vector<unsigned char> packed(compressor->MaxOutputSize(m_metadata.size()));
      const unsigned long long size =
          compressor->Process(m_metadata.data(), m_metadata.size(), packed.data(), packed.size());
      stream.WritePadding();
      pit.metadataPosition = stream.GetPosition();
      stream.Write(packed.data(), static_cast<unsigned long>(size), kDataHeader);
      pit.metadataSize = size;
      pit.compression = m_params.compression;
    }
    pit.sizes.compressedDataSize = stream.GetBytesWritten();
    SaveImageList();
  } catch (const Common::Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return NotEnoughMemory(COMMON_LOCATION);
  }
  return Common::Error();
}

}  // namespace resizer
