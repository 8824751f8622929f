#include "resizer/worker_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "resizer/async_controller.h"
#include "resizer/bitmap.h"
#include "resizer/dedup_callbacks.h"
#include "resizer/errors.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"

namespace worker_threads_test {

using Bytes = std::vector<unsigned char>;

using Testing::CodeOf;

// Keeps every job it is handed (one worker, queue order).
class Collector : public Common::JobQueue::Thread {
 public:
  explicit Collector(std::vector<Bytes>* jobs, size_t jobBytes) : m_jobs(jobs), m_bytes(jobBytes) {}
  void Process(void* job) override {
    auto* p = static_cast<unsigned char*>(job);
    m_jobs->emplace_back(p, p + m_bytes);
    delete[] p;
  }

 private:
  std::vector<Bytes>* m_jobs;
  size_t m_bytes;
};

// A compressed chunk job: index, stored length, bitmap, payload.
unsigned char* MakeChunkJob(unsigned long long index, const Bytes& bitmap, const Bytes& payload) {
  const unsigned long long stored = bitmap.size() + payload.size();
  auto* job = new unsigned char[resizer::CompressedChunkJobSize(stored)];
  std::memcpy(job, &index, 8);
  std::memcpy(job + 8, &stored, 8);
  std::memcpy(job + 16, bitmap.data(), bitmap.size());
  if (!payload.empty()) std::memcpy(job + 16 + bitmap.size(), payload.data(), payload.size());
  return job;
}

Bytes Pack(int code, const unsigned char* data, size_t n) {
  std::unique_ptr<Common::Compressor> c(Common::CreateCompressor(static_cast<compression_algorithm>(code)));
  Bytes out(c->MaxOutputSize(n));
  out.resize(c->Process(data, n, out.data(), out.size()));
  return out;
}

// Restored chunk job as the decompressor would leave it.
unsigned char* MakeRestoredJob(unsigned long long index, const Bytes& bitmap, const Bytes& data) {
  const unsigned long long offset = (16 + bitmap.size() + 511) / 512 * 512;
  // The memory disk needs no aligned buffers.
  auto* job = new unsigned char[offset + data.size() + 512];
  std::memcpy(job, &index, 8);
  std::memcpy(job + 8, &offset, 8);
  std::memcpy(job + 16, bitmap.data(), bitmap.size());
  std::memcpy(job + offset, data.data(), data.size());
  return job;
}

TEST(DecompressWorkerTest, RestoredJobCarriesAlignedBlocksOfThePresentBits) {
  // B = 12: only the low 4 bits of the second byte count.
  const unsigned int B = 12, S = 2, Z = 512;
  const Bytes bitmap{0x05, 0xF1};  // blocks 0, 2, 8 present; bits 12-15 ignored
  Bytes blocks(3 * S * Z);
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<unsigned char>(i * 7);
  std::vector<Bytes> out;
  const size_t restoredBytes = 16 + 2 + Z - 1 + blocks.size();
  {
    Common::JobQueue next(new Collector(&out, restoredBytes), 4);
    resizer::DecompressWorkerThread worker(B, S, Z, static_cast<compression_algorithm>(5), next, nullptr);
    worker.Process(MakeChunkJob(77, bitmap, Pack(5, blocks.data(), blocks.size())));
    next.DoFinish(true);
  }
  ASSERT_EQ(1u, out.size());
  unsigned long long index = 0, offset = 0;
  std::memcpy(&index, out[0].data(), 8);
  std::memcpy(&offset, out[0].data() + 8, 8);
  EXPECT_EQ(77u, index);
  EXPECT_GE(offset, 18u);
  EXPECT_LT(offset, 18u + Z);
  EXPECT_EQ(0, std::memcmp(out[0].data() + 16, bitmap.data(), 2));
  EXPECT_EQ(0, std::memcmp(out[0].data() + offset, blocks.data(), blocks.size()));
}

TEST(DecompressWorkerTest, DamagedChunksAreCorrupt) {
  const unsigned int S = 1, Z = 512;
  Bytes one(Z, 0xAB);
  Bytes two(2 * Z, 0xCD);
  struct Case {
    const char* what;
    unsigned int blocks;
    Bytes bitmap;
    Bytes payload;
  } cases[] = {
      {"no block present", 8, {0x00}, Pack(3, one.data(), one.size())},
      {"only ignored bits set", 4, {0xF0}, Pack(3, one.data(), one.size())},
      {"nothing after the bitmap", 8, {0x01}, {}},
      {"no blocks per chunk", 0, {0x01}, Pack(3, one.data(), one.size())},
      {"payload shorter than its blocks", 8, {0x03}, Pack(3, one.data(), one.size())},
      {"payload longer than its blocks", 8, {0x01}, Pack(3, two.data(), two.size())},
      {"damaged stream", 8, {0x01}, Bytes(40, 0x55)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> out;
    Common::JobQueue next(new Collector(&out, 16), 4);
    resizer::DecompressWorkerThread worker(c.blocks, S, Z, static_cast<compression_algorithm>(3), next, nullptr);
    EXPECT_EQ(0x70020u, CodeOf([&] { worker.Process(MakeChunkJob(0, c.bitmap, c.payload)); }));
    next.DoFinish(true);
    EXPECT_TRUE(out.empty());
  }
}

class ZeroingRestore : public Deduplication::DiskRestoreDedupCallback {
 public:
  void operator()(void* data, unsigned long long length, unsigned int) override {
    seen = length;
    static_cast<unsigned char*>(data)[0] = 0xEE;
  }
  unsigned long long seen = 0;
};

class RefusingRestore : public Deduplication::DiskRestoreDedupCallback {
 public:
  void operator()(void*, unsigned long long, unsigned int) override { throw resizer::DedupInvalid(COMMON_LOCATION); }
};

// A deduplicated chunk is shorter than its blocks by design (known blocks
// are stored as references): with a callback it is completed in place, the
// rest of its room cleared first, and the callback's refusal is the chunk's
// error. Without one, a short chunk is corrupt (DamagedChunksAreCorrupt).
TEST(DecompressWorkerTest, DedupCallbackCompletesShortChunksInPlace) {
  const unsigned int B = 8, S = 1, Z = 512;
  Bytes withMap(Z + 1, 0x11);  // one block and its one-byte sector map
  Bytes half(Z / 2, 0x22);     // references in place of the block
  ZeroingRestore dedup;
  std::vector<Bytes> out;
  {
    Common::JobQueue next(new Collector(&out, 16 + 1 + Z - 1 + Z), 4);
    resizer::DecompressWorkerThread worker(B, S, Z, static_cast<compression_algorithm>(4), next, &dedup);
    worker.Process(MakeChunkJob(3, {0x01}, Pack(4, withMap.data(), withMap.size())));
    worker.Process(MakeChunkJob(4, {0x01}, Pack(4, half.data(), half.size())));
    next.DoFinish(true);
  }
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(Z, dedup.seen);
  for (const Bytes& job : out) {
    unsigned long long offset = 0;
    std::memcpy(&offset, job.data() + 8, 8);
    ASSERT_LE(offset + Z, job.size());
    EXPECT_EQ(0xEE, job[offset]);
    EXPECT_EQ(job == out[0] ? 0x11 : 0x22, job[offset + 1]);
  }
  unsigned long long offset = 0;
  std::memcpy(&offset, out[1].data() + 8, 8);
  const auto at = [&](unsigned long long k) { return out[1].begin() + static_cast<long>(offset + k); };
  EXPECT_TRUE(std::all_of(at(1), at(Z / 2), [](unsigned char b) { return b == 0x22; }));
  EXPECT_TRUE(std::all_of(at(Z / 2), at(Z), [](unsigned char b) { return b == 0; }));

  RefusingRestore refuse;
  std::vector<Bytes> none;
  Common::JobQueue next(new Collector(&none, 16), 4);
  resizer::DecompressWorkerThread worker(B, S, Z, static_cast<compression_algorithm>(4), next, &refuse);
  EXPECT_EQ(0x70029u, CodeOf([&] { worker.Process(MakeChunkJob(5, {0x01}, Pack(4, half.data(), half.size()))); }));
  next.DoFinish(true);
  EXPECT_TRUE(none.empty());
}

TEST(WriteWorkerTest, RunsAreClippedToTheWindowAndProgressCountsEveryBlock) {
  // B = 8 blocks of S = 2 sectors; stream sectors [5, 5 + 20) go to target
  // sector 100.
  const unsigned int B = 8, S = 2, Z = 512;
  Testing::MemoryDisk target(200, Z);
  unsigned long long total = 0;
  {
    resizer::WriteWorkerThread writer(B, S, Z, 20, 5, 3, &target, 100, nullptr, &total);
    // Chunk 0: blocks 1-3 (sectors 2-7, straddles offset 5) and 6-7 (12-15).
    Bytes data0(5 * S * Z);
    for (size_t i = 0; i < data0.size(); ++i) data0[i] = static_cast<unsigned char>(1 + i / Z);
    writer.Process(MakeRestoredJob(0, {0xCE}, data0));
    // Chunk 1: blocks 0-7 (sectors 16-31): only 16-24 lie in the window.
    Bytes data1(8 * S * Z);
    for (size_t i = 0; i < data1.size(); ++i) data1[i] = static_cast<unsigned char>(100 + i / Z);
    writer.Process(MakeRestoredJob(1, {0xFF}, data1));
    // Chunk 2: wholly beyond the window; counts, writes nothing.
    const unsigned int before = target.Writes();
    writer.Process(MakeRestoredJob(2, {0x01}, Bytes(S * Z, 0x77)));
    EXPECT_EQ(before, target.Writes());
    EXPECT_EQ(3u * B * S, writer.Processed());
  }
  EXPECT_EQ(3u * B * S * Z, total);
  auto sectorByte = [&](unsigned long long s) { return target.Sector(s)[0]; };
  // Stream sector 5 is the 4th sector of chunk 0's first run (value 4).
  EXPECT_EQ(4, sectorByte(100));
  EXPECT_EQ(5, sectorByte(101));
  EXPECT_EQ(6, sectorByte(102));
  EXPECT_EQ(0, sectorByte(103));  // blocks 4-5 absent
  EXPECT_EQ(7, sectorByte(107));  // stream sector 12 = 7th sector of the data
  EXPECT_EQ(100, sectorByte(111));  // stream sector 16
  EXPECT_EQ(108, sectorByte(119));  // stream sector 24, the last in the window
  EXPECT_EQ(0, sectorByte(120));
}

TEST(WriteWorkerTest, AChunkIndexBeyondTheStreamIsCorrupt) {
  Testing::MemoryDisk target(64, 512);
  resizer::WriteWorkerThread writer(4, 1, 512, 64, 0, 2, &target, 0, nullptr, nullptr);
  EXPECT_EQ(0x70020u, CodeOf([&] { writer.Process(MakeRestoredJob(2, {0x01}, Bytes(512, 1))); }));
  EXPECT_EQ(0x70020u, CodeOf([&] { writer.Process(MakeRestoredJob(~0ull / 2, {0x01}, Bytes(512, 1))); }));
  EXPECT_EQ(0u, target.Writes());
}

TEST(WriteWorkerTest, RefusedWriteIsWriteErrorWithTheDiskErrorAsCause) {
  Testing::MemoryDisk inner(64, 512);
  Testing::FaultyDisk target(&inner);
  target.FailAll();
  resizer::WriteWorkerThread writer(4, 1, 512, 64, 0, 1, &target, 0, nullptr, nullptr);
  try {
    writer.Process(MakeRestoredJob(0, {0x01}, Bytes(512, 1)));
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(0x70004u, e.GetCode());
    EXPECT_TRUE(e.Contains(Testing::FdiskInjectedError().GetCode()));
  }
}

// The restore pipeline end to end: an ext4 partition file cut into chunks,
// compressed, decompressed on every processor and written by one writer.
TEST(RestorePipelineTest, Ext4PartitionRestoresByteForByte) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "e2fsck"}), "");
  Testing::TempDir dir;
  const std::string source = dir.Join("source.img");
  const std::string restored = dir.Join("target.img");
  ASSERT_EQ(0, Testing::RunShell("truncate -s 16M " + source + " && mkfs.ext4 -q -F -b 1024 -E nodiscard " +
                                 source + " >/dev/null 2>&1"));
  std::ifstream in(source, std::ios::binary);
  Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(16u << 20, image.size());

  const unsigned int Z = 512, S = 2, B = 64;  // 1 KiB blocks, 64 KiB chunks
  const unsigned long long sectors = image.size() / Z;
  const unsigned long long chunkSectors = static_cast<unsigned long long>(B) * S;
  const unsigned long long chunks = (sectors + chunkSectors - 1) / chunkSectors;
  const unsigned long long base = 64;  // the partition starts at sector 64 of the target disk
  {
    Testing::FileDisk target(restored, base + sectors + 64, Z);
    unsigned long long total = 0;
    const unsigned int capacity = static_cast<unsigned int>((4u << 20) / (chunkSectors * Z) + 4);
    Common::JobQueue writeQueue(
        new resizer::WriteWorkerThread(B, S, Z, sectors, 0, chunks, &target, base, nullptr, &total), capacity);
    Common::JobQueue decompressQueue(
        new resizer::DecompressWorkerThread(B, S, Z, static_cast<compression_algorithm>(3), writeQueue, nullptr),
        capacity);
    resizer::AsyncController controller(8, decompressQueue);
    for (unsigned long long c = 0; c < chunks; ++c) {
      // Blocks of zeros stay out of the chunk; the target starts zeroed.
      Bytes bitmap((B + 7) / 8, 0);
      Bytes present;
      for (unsigned int k = 0; k < B; ++k) {
        const unsigned char* block = image.data() + (c * B + k) * S * Z;
        if (std::any_of(block, block + S * Z, [](unsigned char v) { return v != 0; })) {
          bitmap[k / 8] |= static_cast<unsigned char>(1u << (k % 8));
          present.insert(present.end(), block, block + S * Z);
        }
      }
      if (present.empty()) continue;
      controller.NewJob(MakeChunkJob(c, bitmap, Pack(3, present.data(), present.size())));
    }
    controller.Finish();
    decompressQueue.DoFinish(true);
    writeQueue.DoFinish(true);
  }
  ASSERT_EQ(0, Testing::RunShell("dd if=" + restored + " of=" + dir.Join("part.img") +
                                 " bs=1M iflag=skip_bytes,count_bytes skip=$((64 * 512)) count=$((" + std::to_string(sectors) + " * 512)) status=none"));
  EXPECT_EQ(0, Testing::RunShell("cmp -s " + source + " " + dir.Join("part.img")));
  EXPECT_EQ(0, Testing::RunShell("e2fsck -fn " + dir.Join("part.img") + " >/dev/null 2>&1"));
}

}  // namespace
