#include "resizer/snapshot_bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "resizer/aligned_buffer.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fs_processor.h"
#include "resizer/parameters.h"
#include "testing/fdisk_disks.h"
#include "tests/resizer/error_text.h"

namespace snapshot_bitmap_test {

using ResizerTest::TextOf;

std::vector<std::string> g_log;
bool g_filtered = false;
// What the fake's bitmap throws: 0 nothing, else one of the codes below.
unsigned int g_refusal = 0;

// A file system of 2-sector blocks behind 4 metadata sectors, recognised by
// "SB" in sector 0; blocks 0, 1, 2 and 5 of 8 are used, block 2 belongs to a
// file the filter drops.
class SnapFake : public resizer::FSProcessor {
 public:
  fs_type FSType() const override { return FsType::kFat16; }
  void ReadSuperblock() override {
    resizer::AlignedBuffer b;
    b.Allocate(sectorSize, sectorSize);
    Read(0, 1, b.Data());
    if (b.Data()[0] != 'S' || b.Data()[1] != 'B') throw resizer::InvalidFileSystem(COMMON_LOCATION);
    blockSectors = 2;
    blockCount = 8;
  }
  void ReadControlStructures(unsigned int, const PartitionParameters*) override {}
  void CalculateParameters(const FormatParameters&, FSProcessor*) override {}
  void Resize(FSProcessor*) override {}
  void Format() override {}
  void GetBitmap(resizer::Bitmap& bitmap) override {
    if (g_refusal == resizer::UnfinishedTransactions::kCode) throw resizer::UnfinishedTransactions(COMMON_LOCATION);
    if (g_refusal == resizer::CorruptBlockBitmap::kCode) throw resizer::CorruptBlockBitmap(COMMON_LOCATION);
    if (g_refusal == resizer::UnsupportedFSVersion::kCode) throw resizer::UnsupportedFSVersion(COMMON_LOCATION);
    if (g_refusal == resizer::ReadError::kCode) throw resizer::ReadError(COMMON_LOCATION);
    bitmap.Init(8, 0);
    for (unsigned long long b : {0, 1, 2, 5}) bitmap.Set(b, !(g_filtered && b == 2));
  }
  void GetMetadata(resizer::NumberArray& bounds) override {
    bounds.Init(2, 4);
    bounds.Set(0, 0);
    bounds.Set(1, 4);
  }
  void TraverseDirectoryTree(BackupFileFilter*, unsigned int options, bool) override {
    g_log.push_back("traverse " + std::to_string(options));
    g_filtered = true;
  }
  void GetFilterBitmap(resizer::Bitmap& bitmap) override {
    bitmap.Init(8, 0);
    bitmap.Set(2, true);
  }
};

class FakeVolume : public Fdisk::SnapshotVolume {
 public:
  FakeVolume(std::string name, Testing::MemoryDisk* disk, bool honors, bool locked, const void* key = nullptr)
      : m_name(std::move(name)), m_disk(disk), m_honors(honors), m_locked(locked), m_key(key) {
    m_sectorSize = disk->GetSectorSize();
    m_maxAbsSector = disk->GetMaxAbsSector();
  }
  ~FakeVolume() override { g_log.push_back("delete " + m_name); }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    if (buffer == nullptr) {
      g_log.push_back("release " + m_name + " " + std::to_string(sector) + "+" + std::to_string(count));
      return Common::Error();
    }
    // Consecutive reads show as one entry.
    if (logReads && (g_log.empty() || g_log.back() != "read " + m_name)) g_log.push_back("read " + m_name);
    return m_disk->IoOp(op, sector, buffer, count);
  }
  Common::Error Control(unsigned int code) override {
    g_log.push_back("control " + m_name + " " + std::to_string(code));
    return failControl ? Testing::FdiskInjectedError() : Common::Error();
  }
  Common::Error SetBitmap(unsigned int offset, unsigned int scale, unsigned long long bits, const void* map) override {
    std::string text = "bitmap " + m_name + " " + std::to_string(offset) + " " + std::to_string(scale) + " " +
                       std::to_string(bits) + " ";
    if (map == nullptr)
      text += "none";
    else
      for (unsigned long long i = 0; i < bits; ++i)
        text += ((static_cast<const unsigned char*>(map)[i / 8] >> (i % 8)) & 1) ? '1' : '0';
    g_log.push_back(text);
    return Common::Error();
  }
  Common::Error GetNextSector(Fdisk::SnapshotVolume*&, unsigned long long&) override { return Common::Error(); }
  Common::Error GetWriteCounter(unsigned long long& c) const override {
    c = 0;
    return Common::Error();
  }
  bool IsFullyLocked() const override { return m_locked; }
  bool HonorsBitmap() const override { return m_honors; }
  unsigned int GetBlockSize() const override { return 1; }
  unsigned long MaxSharedMemory() const override { return 0; }
  Common::Error AllocateSharedMemory(void*&, unsigned long) override { return Common::Error(); }
  Common::Error GetOpenFiles(unsigned long long*&, unsigned int&) override { return Common::Error(); }
  Common::Error GetOpenFileNames(unsigned short*&) override { return Common::Error(); }
  const void* CanCombineWith() const override { return m_key != nullptr ? m_key : this; }
  unsigned int CombineWith(Fdisk::SnapshotVolume* other) override {
    g_log.push_back("combine " + m_name + " " + static_cast<FakeVolume*>(other)->m_name);
    return refuseCombine ? 0 : 1;
  }

  bool failControl = false;
  bool refuseCombine = false;
  bool logReads = false;

 private:
  std::string m_name;
  Testing::MemoryDisk* m_disk;
  bool m_honors, m_locked;
  const void* m_key;
};

class SnapshotBitmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    g_filtered = false;
    g_refusal = 0;
    resizer::RegisterCreator(FsType::kFat16, &resizer::Registrator<SnapFake>::Create);
    for (auto* d : {&a, &b, &c}) {
      d->Sector(0)[0] = 'S';
      d->Sector(0)[1] = 'B';
    }
  }
  Testing::MemoryDisk a{20, 512}, b{20, 512}, c{20, 512}, blank{20, 512};
};

constexpr unsigned int kCandidates = 1u << 12;

TEST_F(SnapshotBitmapTest, OneVolumeGetsItsUsedBlocksBehindTheMetadata) {
  FakeVolume volume("a", &a, true, true);
  ASSERT_TRUE(InitSnapshotBitmap(&volume, kCandidates, false).IsSuccess());
  EXPECT_EQ((std::vector<std::string>{"bitmap a 4 2 8 11100100"}), g_log);
}

TEST_F(SnapshotBitmapTest, AVolumeWithoutBitmapsGetsItsExtentAndNoDetection) {
  FakeVolume volume("a", &a, false, true);
  const unsigned int reads = a.Reads();
  ASSERT_TRUE(InitSnapshotBitmap(&volume, kCandidates, false).IsSuccess());
  EXPECT_EQ((std::vector<std::string>{"bitmap a 0 1 20 none"}), g_log);
  EXPECT_EQ(reads, a.Reads());
}

// A volume in use is read as a crash would leave it: when its file system
// cannot tell its used blocks in that state, its snapshot keeps the whole
// volume. A locked volume, or any other failure, still fails.
TEST_F(SnapshotBitmapTest, ALiveVolumeWhoseUsedBlocksCannotBeToldIsKeptWhole) {
  struct Row {
    unsigned int refusal;
    bool locked;
    bool whole;
  };
  const Row rows[] = {
      {resizer::UnfinishedTransactions::kCode, false, true}, {resizer::CorruptBlockBitmap::kCode, false, true},
      {resizer::UnsupportedFSVersion::kCode, false, true},   {resizer::UnfinishedTransactions::kCode, true, false},
      {resizer::UnsupportedFSVersion::kCode, true, false},   {resizer::ReadError::kCode, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.refusal) + (row.locked ? " locked" : " live"));
    g_log.clear();
    g_refusal = row.refusal;
    FakeVolume volume("a", &a, true, row.locked);
    const Common::Error result = InitSnapshotBitmap(&volume, kCandidates, false);
    if (row.whole) {
      EXPECT_TRUE(result.IsSuccess()) << result.GetCode();
      EXPECT_EQ((std::vector<std::string>{"bitmap a 0 1 20 none"}), g_log);
    } else {
      EXPECT_TRUE(result.Contains(row.refusal)) << result.GetCode();
      EXPECT_TRUE(g_log.empty());
    }
  }
  // Through the grouped road too, filter and all.
  g_log.clear();
  g_refusal = resizer::UnfinishedTransactions::kCode;
  auto* volume = new FakeVolume("a", &a, true, false);
  SnapshotVolumeParams params;
  params.Volume = volume;
  InitBitmapParams bitmap;
  bitmap.CandidateTypes = kCandidates;
  ASSERT_TRUE(InitSnapshotBitmap(&params, 1, bitmap).IsSuccess());
  EXPECT_EQ((std::vector<std::string>{"control a 1", "control a 2", "bitmap a 0 1 20 none"}), g_log);
  delete params.Image;
}

TEST_F(SnapshotBitmapTest, AnUnknownFileSystemGetsNoBitmap) {
  FakeVolume volume("x", &blank, true, true);
  EXPECT_EQ(resizer::InvalidFileSystem::kCode, InitSnapshotBitmap(&volume, kCandidates, false).GetCode());
  EXPECT_TRUE(g_log.empty());
}

TEST_F(SnapshotBitmapTest, GroupsAreCombinedAndLockedVolumesComputedBeforeTheSnapshot) {
  int key = 0;
  // b and c share a key: one group; a is alone.
  auto* va = new FakeVolume("a", &a, true, false);
  auto* vb = new FakeVolume("b", &b, true, true, &key);
  auto* vc = new FakeVolume("c", &c, false, false, &key);
  // The locked b is read before the group's snapshot, the unlocked a after.
  va->logReads = vb->logReads = true;
  SnapshotVolumeParams volumes[3];
  volumes[0].Volume = va;
  volumes[1].Volume = vb;
  volumes[2].Volume = vc;
  InitBitmapParams params;
  params.CandidateTypes = kCandidates;
  ASSERT_TRUE(InitSnapshotBitmap(volumes, 3, params).IsSuccess());
  // Groups run in key order; which group comes first depends on addresses.
  std::vector<std::string> group1 = {"combine b c", "control b 1", "read b", "control c 1", "control b 2",
                                     "bitmap b 4 2 8 11100100", "bitmap c 0 1 20 none"};
  std::vector<std::string> group2 = {"control a 1", "control a 2", "read a", "bitmap a 4 2 8 11100100"};
  std::vector<std::string> expected;
  if (reinterpret_cast<std::uintptr_t>(&key) < reinterpret_cast<std::uintptr_t>(va)) {
    expected = group1;
    expected.insert(expected.end(), group2.begin(), group2.end());
  } else {
    expected = group2;
    expected.insert(expected.end(), group1.begin(), group1.end());
  }
  EXPECT_EQ(expected, g_log);
  for (auto& v : volumes) {
    EXPECT_EQ(nullptr, v.Volume);
    ASSERT_NE(nullptr, v.Image);
  }
  EXPECT_EQ(512u, volumes[0].Image->GetSectorSize());
  EXPECT_EQ(19u, volumes[0].Image->GetMaxAbsSector());
  unsigned char sector[512];
  va->logReads = vb->logReads = false;
  ASSERT_TRUE(volumes[1].Image->IoOp(Fdisk::DiskOpRead, 0, sector, 1).IsSuccess());
  EXPECT_EQ('S', sector[0]);
  g_log.clear();
  for (auto& v : volumes) delete v.Image;
  EXPECT_EQ(3u, g_log.size());  // each image destroyed its volume
}

TEST_F(SnapshotBitmapTest, ARefusedCombinationFailsAndLeavesTheVolumesWithTheCaller) {
  int key = 0;
  FakeVolume vb("b", &b, true, true, &key), vc("c", &c, true, true, &key);
  vb.refuseCombine = vc.refuseCombine = true;
  SnapshotVolumeParams volumes[2];
  volumes[0].Volume = &vb;
  volumes[1].Volume = &vc;
  InitBitmapParams params;
  params.CandidateTypes = kCandidates;
  const Common::Error e = InitSnapshotBitmap(volumes, 2, params);
  EXPECT_EQ("Internal error: Snapshots are sorted, but cannot combine", TextOf(e));
  EXPECT_NE(nullptr, volumes[0].Volume);
  EXPECT_EQ(nullptr, volumes[0].Image);
  EXPECT_EQ("Internal error: Invalid argument", TextOf(InitSnapshotBitmap(nullptr, 0, params)));
  // A failing control is a snapshot error with the volume's as cause.
  FakeVolume va("a", &a, true, true);
  va.failControl = true;
  SnapshotVolumeParams one[1];
  one[0].Volume = &va;
  const Common::Error control = InitSnapshotBitmap(one, 1, params);
  EXPECT_EQ(resizer::SnapshotError::kCode, control.GetCode());
  EXPECT_TRUE(control.Contains(Testing::FdiskInjectedError().GetCode()));
}

TEST_F(SnapshotBitmapTest, FilteredFilesAreReleasedFromTheSnapshot) {
  auto* va = new FakeVolume("a", &a, true, true);
  SnapshotVolumeParams volumes[1];
  volumes[0].Volume = va;
  volumes[0].TraverseOptions = 7;
  InitBitmapParams params;
  params.CandidateTypes = kCandidates;
  params.Filter = reinterpret_cast<BackupFileFilter*>(&params);  // only passed through
  ASSERT_TRUE(InitSnapshotBitmap(volumes, 1, params).IsSuccess());
  // Block 2 (sectors 4 + 2 × 2) is no longer preserved; the image carries
  // the filter bitmap.
  EXPECT_EQ((std::vector<std::string>{"control a 1", "control a 2", "bitmap a 4 2 8 11100100", "traverse 7",
                                      "release a 8+2"}),
            g_log);
  ASSERT_NE(nullptr, volumes[0].Image);
  EXPECT_EQ(8u, volumes[0].Image->BitmapSize());
  EXPECT_EQ(0x04, volumes[0].Image->Bitmap()[0]);
  delete volumes[0].Image;
}

TEST(UpdateSnapshotBitmapTest, KeepsOnlyBlocksStillUsed) {
  Testing::MemoryDisk disk(64, 512);
  FakeVolume volume("v", &disk, true, true);
  resizer::Bitmap snapshot, used;
  snapshot.Init(12, 0);
  snapshot.SetRange(0, 10, true);
  // Empty used: nothing changes.
  g_log.clear();
  resizer::UpdateSnapshotBitmap(&volume, 2, 3, snapshot, used);
  EXPECT_TRUE(g_log.empty());
  // used: 0,1 used, 2-3 clear, 4 used, then it ends at 6: 5..9 released.
  used.Init(6, 0);
  used.SetRange(0, 2, true);
  used.Set(4, true);
  resizer::UpdateSnapshotBitmap(&volume, 2, 3, snapshot, used);
  EXPECT_EQ((std::vector<std::string>{"release v 7+4", "release v 13+10"}), g_log);
  EXPECT_EQ(0u, used.Count());
  for (unsigned long long i = 0; i < 12; ++i) EXPECT_EQ(i < 2 || i == 4, snapshot.Get(i)) << i;
}

TEST(SnapshotEmulationTest, ReadsThePartitionAndNeverWrites) {
  Testing::MemoryDisk disk(100, 512);
  for (unsigned long long s = 0; s < 100; ++s) disk.Sector(s)[0] = static_cast<unsigned char>(s);
  PartitionParameters p;
  p.Disk = &disk;
  p.FirstSector = 30;
  p.Size = 40;
  resizer::SnapshotEmulation emulation(p);
  EXPECT_EQ(39u, emulation.GetMaxAbsSector());
  EXPECT_EQ(512u, emulation.GetSectorSize());
  unsigned char sector[512];
  ASSERT_TRUE(emulation.IoOp(Fdisk::DiskOpRead, 5, sector, 1).IsSuccess());
  EXPECT_EQ(35, sector[0]);
  EXPECT_TRUE(emulation.IoOp(Fdisk::DiskOpRead, 5, nullptr, 10).IsSuccess());
  EXPECT_EQ("Internal error: only read is supported", TextOf(emulation.IoOp(Fdisk::DiskOpWrite, 5, sector, 1)));
  EXPECT_TRUE(emulation.IoOp(Fdisk::DiskOpRead, 39, sector, 2).Failed());
  try {
    emulation.AsyncIoOp(Fdisk::DiskOpRead, 0, nullptr, 1);
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ("Internal error: bitmap clear must be synchronious", TextOf(e));
  }
  unsigned long long counter = 5;
  ASSERT_TRUE(emulation.GetWriteCounter(counter).IsSuccess());
  EXPECT_EQ(0u, counter);
  Fdisk::SnapshotVolume* next = &emulation;
  unsigned long long at = 0;
  ASSERT_TRUE(emulation.GetNextSector(next, at).IsSuccess());
  EXPECT_EQ(nullptr, next);
  EXPECT_EQ(~0ull, at);
  EXPECT_TRUE(emulation.IsFullyLocked());
  EXPECT_FALSE(emulation.HonorsBitmap());
  void* block = nullptr;
  ASSERT_TRUE(emulation.AllocateSharedMemory(block, 1000).IsSuccess());
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(block) % 512);
  std::memset(block, 1, 1000);
  ASSERT_TRUE(emulation.AllocateSharedMemory(block, 0).IsSuccess());
  EXPECT_EQ(nullptr, block);
  // Without a snapshot it still gets the extent of the whole partition.
  g_log.clear();
  EXPECT_TRUE(InitSnapshotBitmap(&emulation, kCandidates, false).IsSuccess());
}

}  // namespace
