#include "common/endian.h"
#include "resizer/fsnone/nofs_processor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/pipeline/job_queue.h"
#include "resizer/aligned_buffer.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"

namespace nofs_processor_test {

using ResizerTest::TextOf;

// A raw source processor over a partition, described as `type`.
std::unique_ptr<resizer::NoFSProcessor> MakeSource(Fdisk::SimpleDisk* disk, unsigned long long first,
                                                   unsigned long long sectors, int type,
                                                   unsigned long long recorded0 = 0,
                                                   unsigned int blockSize = 1) {
  auto p = std::make_unique<resizer::NoFSProcessor>();
  PartitionParameters params;
  params.SectorSize = disk->GetSectorSize();
  params.FSSize = sectors;
  params.FSType = static_cast<fs_type>(type);
  params.BlockSize = blockSize;
  params.BlockCount = sectors;
  params.VolumeLabel[0] = 'V';
  p->LoadInformation(params);
  const unsigned long long recorded[4] = {recorded0, 0, 0, 0};
  p->SetPlacement(disk, 0, first, sectors, nullptr, nullptr, nullptr, recorded);
  p->ReadSuperblock();
  return p;
}

std::unique_ptr<resizer::NoFSProcessor> MakeTarget(Fdisk::SimpleDisk* disk, unsigned long long first,
                                                   unsigned long long sectors) {
  auto p = std::make_unique<resizer::NoFSProcessor>();
  p->SetPlacement(disk, 0, first, sectors, nullptr, nullptr, nullptr, nullptr);
  return p;
}

void Stamp(Testing::MemoryDisk& disk, unsigned long long first, unsigned long long count) {
  for (unsigned long long s = first; s < first + count; ++s) {
    unsigned char* p = disk.Sector(s);
    for (unsigned int i = 0; i + 8 <= disk.GetSectorSize(); i += 8) std::memcpy(p + i, &s, 8);
  }
}

class NoFSTest : public ::testing::TestWithParam<unsigned int> {
 protected:
  void SetUp() override {
    EnableNONE();
    Common::SetProcessorCountForTesting(GetParam());
  }
  void TearDown() override { Common::SetProcessorCountForTesting(0); }
};

TEST_P(NoFSTest, AnOverlappingUpwardMoveCopiesFromTheEnd) {
  // More than one copy buffer (32768 sectors of 512 bytes) overlaps.
  Testing::MemoryDisk disk(100000, 512);
  const unsigned long long from = 1000, to = 20000, count = 70000;
  Stamp(disk, from, count);
  auto source = MakeSource(&disk, from, count, 0);
  auto target = MakeTarget(&disk, to, 75000);
  FormatParameters fp;
  target->CalculateParameters(fp, source.get());
  EXPECT_EQ(target->GetFSSectors(), count);
  target->Resize(source.get());
  EXPECT_EQ(target->GetSectorsWritten(), count);
  for (unsigned long long i = 0; i < count; i += 997) {
    unsigned long long v;
    std::memcpy(&v, disk.Sector(to + i) + 504, 8);
    ASSERT_EQ(v, from + i) << i;
  }
  unsigned long long last;
  std::memcpy(&last, disk.Sector(to + count - 1), 8);
  EXPECT_EQ(last, from + count - 1);
}

TEST_P(NoFSTest, SectorSizeConversionPadsAndRefusesBootSectorFileSystems) {
  Testing::MemoryDisk small(2000, 512);
  Testing::MemoryDisk big(400, 4096);
  Stamp(small, 100, 1001);
  // 1001 source sectors of 512 bytes become 126 of 4096, the last padded.
  auto source = MakeSource(&small, 100, 1001, 0);
  auto target = MakeTarget(&big, 10, 200);
  FormatParameters fp;
  target->CalculateParameters(fp, source.get());
  EXPECT_EQ(target->GetFSSectors(), 126u);
  std::memset(big.Sector(10 + 125), 0xEE, 4096);
  target->Resize(source.get());
  EXPECT_EQ(target->GetSectorsWritten(), 126u);
  EXPECT_EQ(std::memcmp(big.Sector(10), small.Sector(100), 1001 * 512), 0);
  std::vector<unsigned char> zeros(4096 - 512, 0);
  EXPECT_EQ(std::memcmp(big.Sector(135) + 512, zeros.data(), zeros.size()), 0);

  // And back: each 4096-byte sector becomes eight.
  Testing::MemoryDisk back(3000, 512);
  auto wide = MakeSource(&big, 10, 126, 0);
  auto narrow = MakeTarget(&back, 0, 2000);
  narrow->CalculateParameters(fp, wide.get());
  EXPECT_EQ(narrow->GetFSSectors(), 1008u);
  narrow->Resize(wide.get());
  EXPECT_EQ(std::memcmp(back.Sector(0), small.Sector(100), 1001 * 512), 0);

  for (int type : {9, 10, 11, 12, 13, 14}) {
    auto typed = MakeSource(&big, 10, 126, type);
    auto t2 = MakeTarget(&back, 0, 2000);
    EXPECT_THROW(t2->CalculateParameters(fp, typed.get()), resizer::SectorSizeMismatch) << type;
  }
  // A target too small for the source.
  auto tiny = MakeTarget(&big, 10, 125);
  EXPECT_THROW(tiny->CalculateParameters(fp, source.get()), resizer::ResizeImpossible);
  // Sector sizes that are not multiples of each other.
  Testing::MemoryDisk odd(100, 1536);
  auto oddTarget = MakeTarget(&odd, 0, 100);
  EXPECT_THROW(oddTarget->CalculateParameters(fp, source.get()), resizer::ResizeImpossible);
  FormatParameters blocks;
  blocks.BlockSize = 2;
  EXPECT_THROW(oddTarget->CalculateParameters(blocks, nullptr), resizer::FormatImpossible);
}

TEST_P(NoFSTest, BootSectorPatching) {
  Testing::MemoryDisk disk(1000, 512);
  auto boot = [&](unsigned long long s, unsigned char first) {
    std::memset(disk.Sector(s), 0, 512);
    disk.Sector(s)[0] = first;
    disk.Sector(s)[510] = 0x55;
    disk.Sector(s)[511] = 0xAA;
  };
  boot(100, 0xEB);
  boot(106, 0xE9);
  auto source = MakeSource(&disk, 100, 200, 13, 106);
  auto target = MakeTarget(&disk, 500, 300);
  FormatParameters fp;
  fp.ExtPartitionStart = 400;
  target->CalculateParameters(fp, source.get());
  EXPECT_TRUE(target->GetFixGeometry());
  EXPECT_EQ(target->GetHiddenSectors(), 100u);
  EXPECT_EQ(target->GetRecordedSectors()[0], 506u);
  target->Resize(source.get());
  auto le32 = [](const unsigned char* p) { return Common::LoadLE32(p); };
  EXPECT_EQ(le32(disk.Sector(500) + 28), 100u);
  EXPECT_EQ(le32(disk.Sector(506) + 28), 500u);
  EXPECT_EQ(disk.Sector(500)[24], 63);
  EXPECT_EQ(disk.Sector(500)[26], 255);
  EXPECT_EQ(le32(disk.Sector(100) + 28), 0u);  // the source is untouched

  // The same place: only the patch runs.
  auto same = MakeTarget(&disk, 100, 200);
  FormatParameters plain;
  same->CalculateParameters(plain, source.get());
  same->Resize(source.get());
  EXPECT_EQ(le32(disk.Sector(100) + 28), 100u);
  EXPECT_EQ(same->GetSectorsWritten(), 2u);

  // Not boot sectors: left alone, and a failing copy is forgotten.
  boot(700, 0x00);
  std::memset(disk.Sector(706), 0, 512);
  auto rawSource = MakeSource(&disk, 700, 10, 10, 706);
  auto rawTarget = MakeTarget(&disk, 700, 10);
  rawTarget->CalculateParameters(plain, rawSource.get());
  rawTarget->Resize(rawSource.get());
  EXPECT_EQ(le32(disk.Sector(700) + 28), 0u);
  EXPECT_EQ(rawTarget->GetRecordedSectors()[0], 0u);
  EXPECT_EQ(rawTarget->GetSectorsWritten(), 0u);

  // Types without a boot sector, or a caller that asks, are never patched.
  FormatParameters keep;
  keep.DoNotFixGeometry = true;
  auto kept = MakeTarget(&disk, 100, 200);
  kept->CalculateParameters(keep, source.get());
  EXPECT_FALSE(kept->GetFixGeometry());
  auto untyped = MakeSource(&disk, 100, 200, 6);
  auto t3 = MakeTarget(&disk, 500, 300);
  t3->CalculateParameters(plain, untyped.get());
  EXPECT_FALSE(t3->GetFixGeometry());
}

TEST_P(NoFSTest, FormatWipesHeadAndTail) {
  Testing::MemoryDisk disk(6000, 512);
  std::memset(disk.Sector(0), 0xAB, 6000 * 512);
  auto p = MakeTarget(&disk, 100, 5000);
  FormatParameters fp;
  p->CalculateParameters(fp, nullptr);
  p->Format();
  const unsigned long long head = 0x100FFF / 512 + 1, tail = 0x1FFFF / 512 + 1;
  EXPECT_EQ(head, 2056u);
  EXPECT_EQ(disk.Sector(100)[0], 0);
  EXPECT_EQ(disk.Sector(100 + head - 1)[511], 0);
  EXPECT_EQ(disk.Sector(100 + head)[0], 0xAB);
  EXPECT_EQ(disk.Sector(5100 - tail - 1)[511], 0xAB);
  EXPECT_EQ(disk.Sector(5100 - tail)[0], 0);
  EXPECT_EQ(disk.Sector(5099)[511], 0);
  EXPECT_EQ(disk.Sector(5100)[0], 0xAB);

  // Smaller than head: all zero, no tail.
  std::memset(disk.Sector(0), 0xAB, 6000 * 512);
  auto small = MakeTarget(&disk, 10, 1000);
  small->CalculateParameters(fp, nullptr);
  small->Format();
  EXPECT_EQ(small->GetSectorsWritten(), 1000u);
  EXPECT_EQ(disk.Sector(1009)[511], 0);
  EXPECT_EQ(disk.Sector(1010)[0], 0xAB);
  EXPECT_EQ(disk.Sector(9)[511], 0xAB);
}

TEST_P(NoFSTest, ChunksCoverEveryPartitionSector) {
  Testing::MemoryDisk disk(100, 512);
  auto p = MakeTarget(&disk, 0, 70);
  p->ReadSuperblock();
  resizer::Bitmap ignored;
  EXPECT_THROW(delete p->GetChunkEnumerator(ignored), Common::Error);  // no chunk size yet
  p->SetHybridBackupChunkSize(16 * 512);
  std::unique_ptr<resizer::ChunkEnumerator> e(p->GetChunkEnumerator(ignored));
  std::vector<unsigned long long> keys{e->GetKey()};
  while (e->NextChunk()) keys.push_back(e->GetKey());
  EXPECT_EQ(keys, (std::vector<unsigned long long>{0, 16, 32, 48, 64}));
  resizer::ChunkEnumerator::Area area;
  EXPECT_EQ(e->GetReadAreas(&area), 1u);
  EXPECT_EQ(area.sector, 64u);
  EXPECT_EQ(area.count, 6u);
  EXPECT_EQ(e->PostProcess(nullptr), 6u * 512);
  e->FindChunk(69);
  EXPECT_EQ(e->GetKey(), 64u);
  try {
    e->FindChunk(70);
    ADD_FAILURE();
  } catch (const Common::Error& err) {
    EXPECT_EQ(TextOf(err), "Internal error: attempt to map sector ouside of partition");
  }
}

TEST_P(NoFSTest, SavedInformationKeepsTheSourceDescription) {
  Testing::MemoryDisk small(2000, 512);
  Testing::MemoryDisk big(400, 4096);
  // A source block that is no whole target sector cannot be converted.
  auto halfBlocks = MakeSource(&small, 100, 1000, 7, 0, 4);
  auto refused = MakeTarget(&big, 10, 200);
  FormatParameters fp;
  EXPECT_THROW(refused->CalculateParameters(fp, halfBlocks.get()), resizer::SectorSizeMismatch);
  auto source = MakeSource(&small, 100, 1000, 7, 0, 8);
  auto target = MakeTarget(&big, 10, 200);
  target->CalculateParameters(fp, source.get());
  PartitionParameters out;
  target->SaveInformation(out);
  EXPECT_EQ(static_cast<int>(out.FSType), 7);
  EXPECT_EQ(out.VolumeLabel[0], 'V');
  EXPECT_EQ(out.SectorSize, 4096u);
  EXPECT_EQ(out.FirstSector, 10u);
  EXPECT_EQ(out.Disk, &big);
  EXPECT_EQ(out.BlockSize, 1u);  // the same 4096-byte blocks
  PartitionParameters empty;
  try {
    target->LoadInformation(empty);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(TextOf(e), "Internal error: invalid FS NONE partition information");
  }
  // A raw description saves as the base does.
  auto raw = MakeTarget(&small, 5, 50);
  raw->ReadSuperblock();
  raw->SaveInformation(out);
  EXPECT_EQ(static_cast<int>(out.FSType), 0);
  EXPECT_EQ(out.BlockCount, 50u);
  EXPECT_EQ(out.DirectoriesCount, 0u);
}

TEST_P(NoFSTest, UnknownFileSystemsDetectAsRaw) {
  Testing::MemoryDisk disk(100, 512);
  PartitionParameters params;
  params.Disk = &disk;
  params.FirstSector = 10;
  params.Size = 50;
  std::unique_ptr<resizer::FSProcessor> p(resizer::DetectSourceFSProcessor(0, params));
  EXPECT_EQ(static_cast<int>(p->FSType()), 0);
  EXPECT_EQ(p->GetBlockCount(), 50u);
  EXPECT_EQ(disk.Reads(), 0u);
}

TEST_P(NoFSTest, AWriteFailureOnTheWriterThreadReachesTheCopy) {
  Testing::MemoryDisk small(80000, 512);
  Testing::MemoryDisk inner(80000, 512);
  Testing::FaultyDisk faulty(&inner);
  faulty.FailSector(40000, 3);
  auto source = MakeSource(&small, 0, 70000, 0);
  auto target = MakeTarget(&faulty, 0, 70000);
  FormatParameters fp;
  target->CalculateParameters(fp, source.get());
  try {
    target->Resize(source.get());
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70004u);
  }
}

class Reports : public ResizerCallback {
 public:
  void Progress(unsigned int done, unsigned int, unsigned long long bytes, unsigned long long) override {
    last = done;
    lastBytes = bytes;
    ++count;
  }
  unsigned int last = 0, count = 0;
  unsigned long long lastBytes = 0;
};

TEST_P(NoFSTest, CopiesReportProgressOnBothPaths) {
  for (bool otherDisk : {false, true}) {
    Testing::MemoryDisk a(90000, 512);
    Testing::MemoryDisk b(90000, 512);
    auto source = MakeSource(&a, 0, 40000, 0);
    Reports reports;
    unsigned long long counter = 0;
    auto target = std::make_unique<resizer::NoFSProcessor>();
    target->SetPlacement(otherDisk ? &b : &a, 0, 45000, 45000, nullptr, &reports, &counter, nullptr);
    FormatParameters fp;
    target->CalculateParameters(fp, source.get());
    target->Resize(source.get());
    EXPECT_EQ(reports.last, 1000u) << otherDisk;
    EXPECT_EQ(reports.lastBytes, 40000ull * 512) << otherDisk;
    target.reset();  // the finished bytes join the running total
    EXPECT_EQ(counter, 40000ull * 512);
    EXPECT_GE(reports.count, 2u);
  }
}

// Takes every transfer without storing anything.
class NullDisk : public Fdisk::SimpleDisk {
 public:
  explicit NullDisk(unsigned long long sectors) {
    m_sectorSize = 512;
    m_maxAbsSector = sectors - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void*, unsigned long long count) override {
    if (op == Fdisk::DiskOpWrite) lastWriteEnd = start + count;
    return {};
  }
  unsigned long long lastWriteEnd = 0;
};

TEST_P(NoFSTest, APartitionOverTwoToTheThirtyTwoSectorsIsCopiedToItsLastSector) {
  const unsigned long long count = (1ull << 32) + 100;
  NullDisk disk(3 * count);
  auto source = MakeSource(&disk, 0, count, 0);
  auto target = MakeTarget(&disk, count + 7, count);
  FormatParameters fp;
  target->CalculateParameters(fp, source.get());
  target->Resize(source.get());
  EXPECT_EQ(target->GetSectorsWritten(), count);
  EXPECT_EQ(disk.lastWriteEnd, 2 * count + 7);
}

TEST_P(NoFSTest, FixAfterRestorePatchesInPlace) {
  Testing::MemoryDisk disk(300, 512);
  disk.Sector(40)[0] = 0xEB;
  disk.Sector(40)[510] = 0x55;
  disk.Sector(40)[511] = 0xAA;
  auto p = std::make_unique<resizer::NoFSProcessor>();
  PartitionParameters params;
  params.SectorSize = 512;
  params.FSSize = 100;
  params.FSType = FsType::kFat16;
  p->LoadInformation(params);
  p->SetPlacement(&disk, 512, 40, 100, nullptr, nullptr, nullptr, nullptr);
  FormatParameters fp;
  fp.ExtPartitionStart = 32;
  p->FixAfterRestore(fp);
  EXPECT_EQ(disk.Sector(40)[28], 8);
  EXPECT_EQ(p->GetSectorsWritten(), 1u);
}

// The system's tools make and check the file system.
class NoFSToolTest : public NoFSTest {
 protected:
  void SetUp() override {
    NoFSTest::SetUp();
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "fsck.fat", "minfo", "mcopy", "cmp", "dd"}), "");
    image = dir.Join("disk.img");
    const std::string recipe =
        "cd '" + dir.Path() + "' && truncate -s 100M disk.img && "
        "printf 'label: dos\\nstart=2048, size=73728, type=c\\nstart=81920, size=90112, type=c\\n' | "
        "sfdisk -q disk.img && mkfs.fat -F 32 -s 1 -h 2048 --offset 2048 disk.img 36864 >/dev/null 2>&1 && "
        "head -c 300000 /dev/urandom > data.bin && mcopy -i disk.img@@1048576 data.bin ::/ && "
        "fsck.fat -n disk.img@@1048576 >/dev/null 2>&1 || true";
    ASSERT_EQ(Testing::RunShell(recipe), 0);
  }
  Testing::TempDir dir;
  std::string image;
};

TEST_P(NoFSToolTest, AFat32PartitionMovesToAnotherOffsetAndStillChecksClean) {
  auto disk = Testing::FileDisk::Open(image);
  ASSERT_TRUE(disk);
  auto source = MakeSource(disk.get(), 2048, 73728, 13, 2048 + 6);  // the FAT32 backup boot sector
  auto target = MakeTarget(disk.get(), 81920, 90112);
  FormatParameters fp;
  target->CalculateParameters(fp, source.get());
  EXPECT_EQ(target->GetFSSectors(), 73728u);
  target->Resize(source.get());
  EXPECT_EQ(target->GetSectorsWritten(), 73728u);
  disk.reset();

  const std::string d = "cd '" + dir.Path() + "' && ";
  ASSERT_EQ(Testing::RunShell(d + "dd if=disk.img of=part.img bs=512 skip=81920 count=73728 status=none"), 0);
  EXPECT_EQ(Testing::RunShell(d + "fsck.fat -n part.img >/dev/null 2>&1"), 0);
  EXPECT_EQ(Testing::RunShell(d + "minfo -i part.img :: | grep -q '^hidden sectors: 81920$'"), 0);
  EXPECT_EQ(Testing::RunShell(d + "minfo -i part.img :: | grep -q '^heads: 255$'"), 0);
  // Everything after the boot sectors is the same data.
  EXPECT_EQ(Testing::RunShell(d + "cmp -s -i " + std::to_string(2048 * 512 + 4096) + ":" +
                              std::to_string(81920ull * 512 + 4096) + " -n " +
                              std::to_string(73728ull * 512 - 4096) + " disk.img disk.img"),
            0);
  EXPECT_EQ(Testing::RunShell(d + "mcopy -n -i part.img ::/DATA.BIN out.bin && cmp -s data.bin out.bin"), 0);
}

TEST_P(NoFSToolTest, ARawCopyOntoA4096ByteSectorDiskKeepsTheFileSystem) {
  auto disk = Testing::FileDisk::Open(image);
  ASSERT_TRUE(disk);
  Testing::FileDisk wide(dir.Join("wide.img"), 20000, 4096);
  auto source = MakeSource(disk.get(), 2048, 73728, 0);
  auto target = MakeTarget(&wide, 256, 10000);
  FormatParameters fp;
  target->CalculateParameters(fp, source.get());
  EXPECT_EQ(target->GetFSSectors(), 9216u);
  target->Resize(source.get());  // different disks: one writer thread
  EXPECT_EQ(target->GetSectorsWritten(), 9216u);
  // A FAT32 description cannot change its sector size.
  auto typed = MakeSource(disk.get(), 2048, 73728, 13);
  auto refused = MakeTarget(&wide, 256, 10000);
  EXPECT_THROW(refused->CalculateParameters(fp, typed.get()), resizer::SectorSizeMismatch);
  disk.reset();

  const std::string d = "cd '" + dir.Path() + "' && ";
  ASSERT_EQ(Testing::RunShell(d + "dd if=wide.img of=part.img bs=4096 skip=256 count=9216 status=none"), 0);
  EXPECT_EQ(Testing::RunShell(d + "cmp -s -i " + std::to_string(2048 * 512) + ":0 -n " +
                              std::to_string(73728ull * 512) + " disk.img part.img"),
            0);
  EXPECT_EQ(Testing::RunShell(d + "fsck.fat -n part.img >/dev/null 2>&1"), 0);
  EXPECT_EQ(Testing::RunShell(d + "mcopy -n -i part.img ::/DATA.BIN out.bin && cmp -s data.bin out.bin"), 0);
}

INSTANTIATE_TEST_SUITE_P(Processors, NoFSTest, ::testing::Values(1u, 8u));
INSTANTIATE_TEST_SUITE_P(Processors, NoFSToolTest, ::testing::Values(1u, 8u));

}  // namespace
