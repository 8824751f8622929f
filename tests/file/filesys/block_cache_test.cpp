// The drivers' block cache over memory disks: what is cached, shared,
// evicted, flushed and refused.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "file/file_error.h"
#include "file/filesys/driver.h"
#include "testing/fdisk_disks.h"
#include "testing/filesys_toy_driver.h"
#include "testing/thrown_code.h"

namespace block_cache_test {

constexpr unsigned int kSector = 512;
// A run of 128 sectors costs 129 x 512 + 63 bytes: 63 of them fit into the
// budget, the 64th crosses it.
constexpr unsigned int kRun = 128;
constexpr unsigned int kRunsThatFit = 63;
constexpr unsigned long long kRunCost = (kRun + 1ull) * kSector + 63;
static_assert(kRunsThatFit * kRunCost <= FileSystemDriver::kCacheBudget);
static_assert((kRunsThatFit + 1) * kRunCost > FileSystemDriver::kCacheBudget);

unsigned int g_nextCacheId = 1000;

// A memory disk whose sector n holds the byte n % 251 + 1 throughout.
std::unique_ptr<Testing::MemoryDisk> PatternDisk(unsigned long long sectors, unsigned int size = kSector) {
  auto disk = std::make_unique<Testing::MemoryDisk>(sectors, size);
  for (unsigned long long n = 0; n < sectors; ++n) std::memset(disk->Sector(n), static_cast<int>(n % 251 + 1), size);
  return disk;
}

unsigned char Pattern(unsigned long long sector) { return static_cast<unsigned char>(sector % 251 + 1); }

using Testing::CodeOf;

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_cacheId = ++g_nextCacheId;
    m_disk = PatternDisk(70 * kRun);
    m_driver = std::make_unique<Testing::BareDriver>(m_disk.get(), 0, m_disk->GetMaxAbsSector() + 1, m_cacheId);
  }

  unsigned int m_cacheId = 0;
  std::unique_ptr<Testing::MemoryDisk> m_disk;
  std::unique_ptr<Testing::BareDriver> m_driver;
};

TEST_F(BlockCacheTest, OneBufferServesEachFirstSectorAndRunsMayNotOverlap) {
  FileSystemDriver::Buffer a = m_driver->GetBuffer(8, 4, false);
  FileSystemDriver::Buffer b = m_driver->GetBuffer(8, 4, false);
  EXPECT_EQ(a.Data(), b.Data());
  EXPECT_EQ(a.References(), 2u);
  EXPECT_EQ(m_disk->Reads(), 1u);
  EXPECT_EQ(a.Data()[0], Pattern(8));
  EXPECT_EQ(a.Data()[3 * kSector], Pattern(11));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.Data()) % kSector, 0u);

  struct Case {
    unsigned long long first, count;
  };
  // Another length at the same first sector, and runs reaching into the
  // cached one from either side, would hold a second copy of its sectors.
  for (const Case& c : {Case{8, 2}, Case{8, 6}, Case{6, 3}, Case{11, 1}, Case{4, 20}}) {
    EXPECT_EQ(CodeOf([&] { m_driver->GetBuffer(c.first, c.count, false); }), File::kInvalidUsage)
        << c.first << "+" << c.count;
  }
  EXPECT_EQ(m_driver->CachedBufferCount(), 1u);
  // Neighbours that only touch are fine.
  EXPECT_FALSE(m_driver->GetBuffer(4, 4, false).Empty());
  EXPECT_FALSE(m_driver->GetBuffer(12, 4, true).Empty());
  // Past the volume.
  EXPECT_EQ(CodeOf([&] { m_driver->GetBuffer(m_driver->SectorCount() - 1, 2, false); }), File::kSeekError);
}

TEST_F(BlockCacheTest, EvictionRunsOnlyWhenAnAllocationCrossesTheBudget) {
  struct Case {
    const char* what;
    bool holdAll;             // keep every handle
    unsigned int runs;        // runs allocated
    unsigned int cachedAfter; // runs still cached
    bool firstCached;         // the least recently released run survives
  };
  const Case cases[] = {
      {"within budget", false, kRunsThatFit, kRunsThatFit, true},
      {"crossing frees the oldest", false, kRunsThatFit + 1, kRunsThatFit, false},
      {"crossing with every run held frees nothing", true, kRunsThatFit + 2, kRunsThatFit + 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto disk = PatternDisk(70 * kRun);
    Testing::BareDriver driver(disk.get(), 0, 70 * kRun, ++g_nextCacheId);
    std::vector<FileSystemDriver::Buffer> held;
    for (unsigned int i = 0; i < c.runs; ++i) {
      FileSystemDriver::Buffer b = driver.GetBuffer(i * kRun, kRun, false);
      if (c.holdAll) held.push_back(std::move(b));
    }
    EXPECT_EQ(driver.CachedBufferCount(), c.cachedAfter);
    EXPECT_EQ(driver.IsCached(0), c.firstCached);
    EXPECT_EQ(driver.Cache()->Total(), c.cachedAfter * kRunCost);
  }
}

TEST_F(BlockCacheTest, OverBudgetReleasesFreeCleanBuffersAndKeepTheHeldOnes) {
  std::vector<FileSystemDriver::Buffer> held;
  for (unsigned int i = 0; i < kRunsThatFit + 3; ++i) held.push_back(m_driver->GetBuffer(i * kRun, kRun, false));
  EXPECT_GT(m_driver->Cache()->Total(), FileSystemDriver::kCacheBudget);
  // Each release over budget frees its buffer, until the total fits again.
  held[10].Release();
  EXPECT_FALSE(m_driver->IsCached(10 * kRun));
  held[11].Release();
  held[12].Release();
  EXPECT_FALSE(m_driver->IsCached(12 * kRun));
  EXPECT_LE(m_driver->Cache()->Total(), FileSystemDriver::kCacheBudget);
  held[13].Release();
  EXPECT_TRUE(m_driver->IsCached(13 * kRun));
  EXPECT_EQ(m_driver->CachedBufferCount(), kRunsThatFit);
}

TEST_F(BlockCacheTest, ReleasedBuffersMoveToTheRecentEndAndAGetAloneDoesNot) {
  for (unsigned int i = 0; i < kRunsThatFit; ++i) m_driver->GetBuffer(i * kRun, kRun, false);
  // Run 0 released again: run 1 is now the least recently released...
  m_driver->GetBuffer(0, kRun, false);
  // ...while a run got and still held keeps its place and its memory.
  FileSystemDriver::Buffer two = m_driver->GetBuffer(2 * kRun, kRun, false);
  m_driver->GetBuffer(kRunsThatFit * kRun, kRun, false);
  EXPECT_TRUE(m_driver->IsCached(0));
  EXPECT_FALSE(m_driver->IsCached(kRun));
  EXPECT_TRUE(m_driver->IsCached(2 * kRun));
}

TEST_F(BlockCacheTest, DriversOfOneCacheIdEvictEachOthersBuffers) {
  auto otherDisk = PatternDisk(4 * kRun);
  Testing::BareDriver sameCache(otherDisk.get(), 0, 4 * kRun, m_cacheId);
  Testing::BareDriver ownCache(otherDisk.get(), 0, 4 * kRun, ++g_nextCacheId);
  EXPECT_EQ(sameCache.Cache(), m_driver->Cache());
  for (unsigned int i = 0; i < kRunsThatFit; ++i) m_driver->GetBuffer(i * kRun, kRun, false);

  // Another cache id has a budget of its own.
  ownCache.GetBuffer(0, kRun, false);
  EXPECT_EQ(m_driver->CachedBufferCount(), kRunsThatFit);

  sameCache.GetBuffer(0, kRun, false);
  EXPECT_FALSE(m_driver->IsCached(0));
  EXPECT_TRUE(sameCache.IsCached(0));
  // And back: the first driver's next run evicts the oldest of all, its own
  // run 1, then the second driver's run is the oldest.
  m_driver->GetBuffer(kRunsThatFit * kRun, kRun, false);
  EXPECT_FALSE(m_driver->IsCached(kRun));
  m_driver->GetBuffer((kRunsThatFit + 1) * kRun, kRun, false);
  EXPECT_FALSE(m_driver->IsCached(2 * kRun));
  EXPECT_TRUE(sameCache.IsCached(0));
}

TEST_F(BlockCacheTest, EvictingADirtyBufferWritesEveryDirtyBufferOfItsDriver) {
  {
    FileSystemDriver::Buffer first = m_driver->GetBuffer(0, kRun, false);
    first.MarkDirty();
    std::memset(first.Data(), 0xA1, kSector);
  }
  {
    FileSystemDriver::Buffer last = m_driver->GetBuffer((kRunsThatFit - 1) * kRun, kRun, false);
    last.MarkDirty();
    std::memset(last.Data(), 0xA2, kSector);
  }
  for (unsigned int i = 1; i < kRunsThatFit - 1; ++i) m_driver->GetBuffer(i * kRun, kRun, false);
  EXPECT_EQ(m_disk->Sector(0)[0], Pattern(0));
  m_driver->GetBuffer(kRunsThatFit * kRun, kRun, false);
  EXPECT_EQ(m_driver->Flushes(), 1u);
  EXPECT_EQ(m_disk->Sector(0)[0], 0xA1);
  EXPECT_EQ(m_disk->Sector((kRunsThatFit - 1) * kRun)[0], 0xA2);
  EXPECT_FALSE(m_driver->IsCached(0));
  EXPECT_TRUE(m_driver->IsCached((kRunsThatFit - 1) * kRun));
}

// Two drivers on one cache: the second changes a buffer on its own thread
// under its operation mutex, a sector at a time, while the first forces an
// eviction that reaches the second's dirty buffers. Nothing of the change
// in progress may reach the disk before the change is whole.
TEST_F(BlockCacheTest, AnEvictionWritesAnotherDriversBuffersOnlyUnderItsWriteLock) {
  auto otherDisk = PatternDisk(4 * kRun);
  Testing::BareDriver other(otherDisk.get(), 0, 4 * kRun, m_cacheId);
  std::atomic<int> step{0};
  std::thread writer([&] {
    Common::ScopedLock<Mutex> lock(other.OperationMutex());
    {
      // Dirty and unreferenced: the oldest buffer of the cache.
      FileSystemDriver::Buffer done = other.GetBuffer(0, kRun, false);
      done.MarkDirty();
      std::memset(done.Data(), 0xB1, kRun * kSector);
    }
    FileSystemDriver::Buffer torn = other.GetBuffer(kRun, kRun, false);
    torn.MarkDirty();
    std::memset(torn.Data(), 0xB2, kSector);  // the first sector of two
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    std::memset(torn.Data() + kSector, 0xB2, kSector);
  });
  while (step.load() != 1) std::this_thread::yield();
  for (unsigned int i = 0; i < kRunsThatFit; ++i) m_driver->GetBuffer(i * kRun, kRun, false);
  EXPECT_EQ(otherDisk->Sector(kRun)[0], Pattern(kRun)) << "half a change reached the disk";
  EXPECT_EQ(otherDisk->Sector(0)[0], Pattern(0));
  EXPECT_TRUE(other.IsCached(0)) << "a dirty buffer was dropped unwritten";
  step = 2;
  writer.join();
  other.Flush();
  for (const unsigned long long sector : {0ull, kRun + 0ull, kRun + 1ull}) {
    SCOPED_TRACE(sector);
    EXPECT_EQ(otherDisk->Sector(sector)[0], sector < kRun ? 0xB1 : 0xB2);
  }
}

TEST_F(BlockCacheTest, ADirtyBufferThatCannotBeWrittenIsNeverFreed) {
  Testing::FaultyDisk faulty(m_disk.get());
  Testing::BareDriver driver(&faulty, 0, 70 * kRun, ++g_nextCacheId);
  std::vector<FileSystemDriver::Buffer> held;
  for (unsigned int i = 0; i < kRunsThatFit + 1; ++i) held.push_back(driver.GetBuffer(i * kRun, kRun, false));
  held[5].MarkDirty();
  std::memset(held[5].Data(), 0xB5, kSector);
  faulty.FailAll();
  // Over budget: the release flushes, the write fails, and the buffer stays
  // cached with its change instead of being retried or dropped.
  held[5].Release();
  EXPECT_TRUE(driver.IsCached(5 * kRun));
  // Eviction skips it too.
  held[6].Release();
  held.clear();
  EXPECT_TRUE(driver.IsCached(5 * kRun));
  try {
    driver.Flush();
    ADD_FAILURE() << "the flush of an unwritable buffer succeeded";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), File::kWriteError);
    EXPECT_EQ(error.GetSuberror().GetCode(), Testing::FdiskInjectedError().GetCode());
  }
  faulty.FailAll(false);
  driver.Flush();
  EXPECT_EQ(m_disk->Sector(5 * kRun)[0], 0xB5);
}

// A driver whose flush first changes one more buffer of its own (as a driver
// that writes structures of its own on flush does).
class ReenteringDriver : public Testing::BareDriver {
 public:
  using BareDriver::BareDriver;
  Common::Error FlushBuffers() override {
    if (changeOnFlush != 0) {
      const unsigned long long sector = changeOnFlush;
      changeOnFlush = 0;
      FileSystemDriver::Buffer extra = GetBuffer(sector, 1, false);
      extra.MarkDirty();
      extra.Data()[0] = 0x42;
      // Released here, over budget and dirty, while this driver's flush runs.
    }
    return BareDriver::FlushBuffers();
  }
  unsigned long long changeOnFlush = 0;
};

TEST_F(BlockCacheTest, ADirtyReleaseDuringItsDriversOwnFlushReturns) {
  ReenteringDriver driver(m_disk.get(), 0, 70 * kRun, ++g_nextCacheId);
  std::vector<FileSystemDriver::Buffer> held;
  for (unsigned int i = 0; i < kRunsThatFit + 1; ++i) held.push_back(driver.GetBuffer(i * kRun, kRun, false));
  const unsigned long long extra = (kRunsThatFit + 2ull) * kRun;
  driver.changeOnFlush = extra;
  EXPECT_FALSE(driver.SafeFlushBuffers().Failed());
  EXPECT_TRUE(driver.IsCached(extra));
  EXPECT_FALSE(driver.GetBuffer(extra, 1, false).IsDirty());
  EXPECT_EQ(m_disk->Sector(extra)[0], 0x42);
}

TEST_F(BlockCacheTest, FlushWritesWhatItCanAndReportsTheFirstFailure) {
  Testing::FaultyDisk faulty(m_disk.get());
  Testing::BareDriver driver(&faulty, 0, 70 * kRun, ++g_nextCacheId);
  for (unsigned long long first : {10ull, 20ull, 30ull}) {
    FileSystemDriver::Buffer b = driver.GetBuffer(first, 2, false);
    b.MarkDirty();
    std::memset(b.Data(), 0xC0 + static_cast<int>(first), 2 * kSector);
  }
  faulty.FailSector(21, Fdisk::DiskOpWrite);
  EXPECT_EQ(CodeOf([&] { driver.Flush(); }), File::kWriteError);
  EXPECT_EQ(m_disk->Sector(10)[0], 0xC0 + 10);
  EXPECT_EQ(m_disk->Sector(20)[0], Pattern(20));
  EXPECT_EQ(m_disk->Sector(30)[0], 0xC0 + 30);
  EXPECT_TRUE(driver.GetBuffer(20, 2, false).IsDirty());
  EXPECT_FALSE(driver.GetBuffer(30, 2, false).IsDirty());
  // Still failing: the next flush reports it again.
  EXPECT_EQ(CodeOf([&] { driver.Flush(); }), File::kWriteError);
}

TEST_F(BlockCacheTest, TheFirstChangeOfAVolumeThatRefusesWritesChangesNothing) {
  Testing::FaultyDisk faulty(m_disk.get());
  Testing::BareDriver driver(&faulty, 16, 1000, ++g_nextCacheId);
  faulty.FailSector(16 + 40, Fdisk::DiskOpWrite);
  FileSystemDriver::Buffer b = driver.GetBuffer(40, 4, false);
  try {
    b.MarkDirty();
    ADD_FAILURE() << "a refused first write was not reported";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), File::kReadOnly);
    EXPECT_EQ(error.GetSuberror().GetCode(), Testing::FdiskInjectedError().GetCode());
  }
  EXPECT_FALSE(b.IsDirty());
  EXPECT_FALSE(driver.Written());
  EXPECT_EQ(b.Data()[0], Pattern(56));
  // The no-cache write over the cached run probes the same way.
  std::vector<unsigned char> bytes(kSector, 0xEE);
  EXPECT_EQ(CodeOf([&] { driver.WriteNoCache(bytes.data(), 41, 1); }), File::kReadOnly);
  EXPECT_EQ(b.Data()[kSector], Pattern(57));
  // A direct run that fails is a write error.
  faulty.FailSector(16 + 100, Fdisk::DiskOpWrite);
  EXPECT_EQ(CodeOf([&] { driver.WriteNoCache(bytes.data(), 100, 1); }), File::kWriteError);
  EXPECT_FALSE(driver.Written());
  EXPECT_EQ(m_disk->Sector(56)[0], Pattern(56));
  EXPECT_EQ(m_disk->Sector(116)[0], Pattern(116));
}

TEST_F(BlockCacheTest, TheFirstWriteProbeRewritesTheDisksOwnBytes) {
  // A buffer made without reading holds whatever the caller wrote so far;
  // the probe must not put that on the disk.
  FileSystemDriver::Buffer b = m_driver->GetBuffer(40, 2, true);
  std::memset(b.Data(), 0x77, 2 * kSector);
  b.MarkDirty();
  EXPECT_TRUE(m_driver->Written());
  EXPECT_EQ(m_disk->Sector(40)[0], Pattern(40));
  EXPECT_EQ(m_disk->Writes(), 1u);
  m_driver->Flush();
  EXPECT_EQ(m_disk->Sector(40)[0], 0x77);
}

TEST_F(BlockCacheTest, NoCacheTransfersKeepTheCachedData) {
  {
    FileSystemDriver::Buffer middle = m_driver->GetBuffer(20, 4, false);
    middle.MarkDirty();
    std::memset(middle.Data(), 0xD0, 4 * kSector);
  }
  const unsigned int readsBefore = m_disk->Reads();
  std::unique_ptr<unsigned char[]> block(new unsigned char[17 * kSector]);
  unsigned char* out = block.get() + (kSector - reinterpret_cast<std::uintptr_t>(block.get()) % kSector) % kSector;
  m_driver->ReadNoCacheAligned(out, 16, 16);
  // Sectors 16..19 and 24..31 from the disk, in one read each; 20..23 from
  // the cache, dirty as they are.
  EXPECT_EQ(m_disk->Reads() - readsBefore, 2u);
  for (unsigned int s = 0; s < 16; ++s) {
    const unsigned char expected = (s >= 4 && s < 8) ? 0xD0 : Pattern(16 + s);
    EXPECT_EQ(out[s * kSector], expected) << "sector " << 16 + s;
  }
  EXPECT_EQ(m_driver->CachedBufferCount(), 1u);

  // A write over the cached run changes the cache; the disk sees it with the
  // next flush. The rest goes straight to the disk.
  std::vector<unsigned char> bytes(6 * kSector, 0xE5);
  m_driver->WriteNoCache(bytes.data(), 22, 6);
  EXPECT_EQ(m_disk->Sector(22)[0], Pattern(22));
  EXPECT_EQ(m_disk->Sector(24)[0], 0xE5);
  EXPECT_EQ(m_disk->Sector(27)[0], 0xE5);
  EXPECT_EQ(m_driver->GetBuffer(20, 4, false).Data()[2 * kSector], 0xE5);
  m_driver->Flush();
  EXPECT_EQ(m_disk->Sector(22)[0], 0xE5);
  EXPECT_EQ(m_disk->Sector(20)[0], 0xD0);
}

TEST_F(BlockCacheTest, AnUnalignedReadCachesTheBlockThatHoldsItsLastSector) {
  std::vector<unsigned char> raw(12 * kSector + 1);
  unsigned char* out = raw.data() + 1;
  if (reinterpret_cast<std::uintptr_t>(out) % kSector == 0) ++out;
  struct Case {
    unsigned long long first, count, block;
  };
  // Blocks of 4 sectors from sector 2: one inside a block, one across three.
  for (const Case& c : {Case{7, 2, 6}, Case{3, 9, 10}}) {
    m_driver->ReadNoCache(out, c.first, c.count, 4, 2);
    for (unsigned long long s = 0; s < c.count; ++s)
      EXPECT_EQ(out[s * kSector + kSector - 1], Pattern(c.first + s)) << c.first << " sector " << s;
    EXPECT_TRUE(m_driver->IsCached(c.block));
  }
  EXPECT_EQ(m_driver->CachedBufferCount(), 2u);
}

TEST_F(BlockCacheTest, DiscardForgetsOnlyUnreferencedBuffers) {
  FileSystemDriver::Buffer held = m_driver->GetBuffer(8, 2, false);
  held.MarkDirty();
  std::memset(held.Data(), 0x44, kSector);
  m_driver->DiscardBuffer(8);
  EXPECT_TRUE(m_driver->IsCached(8));
  held.Release();
  m_driver->DiscardBuffer(8);
  EXPECT_FALSE(m_driver->IsCached(8));
  EXPECT_EQ(m_driver->Cache()->Total(), 0u);
  m_driver->Flush();
  EXPECT_EQ(m_disk->Sector(8)[0], Pattern(8));
}

// A range let go drops the unreferenced buffers wholly inside it, dirty
// ones unwritten, and keeps a held one and those that reach past either
// end; the sectors then take buffers of another shape.
TEST_F(BlockCacheTest, DiscardingARangeForgetsTheFreeBuffersWhollyInsideIt) {
  const unsigned long long firsts[] = {0, 8, 16, 24, 40};
  for (unsigned long long first : firsts) {
    FileSystemDriver::Buffer buffer = m_driver->GetBuffer(first, 8, false);
    buffer.MarkDirty();
    std::memset(buffer.Data(), 0x44, 8 * kSector);
  }
  FileSystemDriver::Buffer held = m_driver->GetBuffer(16, 8, false);
  m_driver->DiscardBuffers(4, 36);
  for (const auto& [first, kept] :
       {std::pair{0ull, true}, std::pair{8ull, false}, std::pair{16ull, true}, std::pair{24ull, false},
        std::pair{40ull, true}})
    EXPECT_EQ(m_driver->IsCached(first), kept) << first;
  EXPECT_EQ(m_driver->CachedBufferCount(), 3u);
  EXPECT_EQ(m_driver->Cache()->Total(), 3 * ((8 + 1ull) * kSector + 63));
  // The freed sectors take one-sector buffers where eight-sector ones were.
  for (unsigned long long sector = 8; sector < 16; ++sector) EXPECT_FALSE(m_driver->GetBuffer(sector, 1, false).Empty());
  held.Release();
  m_driver->Flush();
  EXPECT_EQ(m_disk->Sector(0)[0], 0x44);
  EXPECT_EQ(m_disk->Sector(16)[0], 0x44);
  EXPECT_EQ(m_disk->Sector(8)[0], Pattern(8));
  EXPECT_EQ(m_disk->Sector(31)[0], Pattern(31));
  m_driver->DiscardBuffers(0, 0);
  EXPECT_TRUE(m_driver->IsCached(0));
}

TEST_F(BlockCacheTest, MoveToWritesTheDataAtTheNewPlace) {
  {
    FileSystemDriver::Buffer b = m_driver->GetBuffer(8, 2, false);
    FileSystemDriver::Buffer other = m_driver->GetBuffer(100, 2, false);
    EXPECT_EQ(CodeOf([&] { b.MoveTo(101); }), File::kInvalidUsage);
    EXPECT_EQ(CodeOf([&] { b.MoveTo(99); }), File::kInvalidUsage);
    b.MoveTo(50);
    EXPECT_EQ(b.FirstSector(), 50u);
    EXPECT_TRUE(b.IsDirty());
  }
  EXPECT_FALSE(m_driver->IsCached(8));
  m_driver->Flush();
  EXPECT_EQ(m_disk->Sector(50)[0], Pattern(8));
  EXPECT_EQ(m_disk->Sector(51)[0], Pattern(9));
  EXPECT_EQ(m_disk->Sector(8)[0], Pattern(8));
}

TEST_F(BlockCacheTest, AFailedReadCachesAndChargesNothing) {
  Testing::FaultyDisk faulty(m_disk.get());
  Testing::BareDriver driver(&faulty, 0, 1000, ++g_nextCacheId);
  faulty.FailSector(33, Fdisk::DiskOpRead);
  try {
    driver.GetBuffer(32, 4, false);
    ADD_FAILURE();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), File::kReadError);
    EXPECT_EQ(error.GetSuberror().GetCode(), Testing::FdiskInjectedError().GetCode());
  }
  EXPECT_EQ(driver.CachedBufferCount(), 0u);
  EXPECT_EQ(driver.Cache()->Total(), 0u);
  std::vector<unsigned char> raw(8 * kSector);
  EXPECT_EQ(CodeOf([&] { driver.ReadNoCache(raw.data() + 1, 30, 4, 1, 0); }), File::kReadError);
}

// Destruction writes what the driver left dirty rather than dropping it.
TEST_F(BlockCacheTest, ADriverDestroyedWithoutAFlushWritesItsChangesAndLeavesTheCache) {
  const std::size_t caches = FileSystemDriver::FileSystemCache::MapSize();
  {
    FileSystemDriver::Buffer b = m_driver->GetBuffer(8, 1, false);
    b.MarkDirty();
    std::memset(b.Data(), 0x99, kSector);
  }
  m_driver.reset();
  EXPECT_EQ(m_disk->Sector(8)[0], 0x99);
  EXPECT_EQ(m_disk->Sector(8)[kSector - 1], 0x99);
  EXPECT_EQ(m_disk->Sector(9)[0], Pattern(9));
  EXPECT_EQ(FileSystemDriver::FileSystemCache::MapSize(), caches - 1);
}

TEST_F(BlockCacheTest, ThreadsMissingOnOneSectorShareOneBuffer) {
  for (int round = 0; round < 20; ++round) {
    const unsigned long long first = 200 + 4ull * round;
    std::atomic<int> ready{0};
    std::vector<unsigned char*> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < 4) {
        }
        FileSystemDriver::Buffer b = m_driver->GetBuffer(first, 4, false);
        seen[t] = b.Data();
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(m_driver->CachedBufferCount(), static_cast<std::size_t>(round + 1));
    for (unsigned char* data : seen) EXPECT_EQ(data, seen[0]);
  }
}

}  // namespace
