#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "resizer/errors.h"
#include "resizer/fat/boot_code.h"
#include "resizer/fat/fat16_processor.h"
#include "testing/random_bytes.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

namespace fat_checks_test {

using FATTest::Geometry;
using FATTest::Layout;

std::set<unsigned int> SetBits(const resizer::Bitmap& b) {
  std::set<unsigned int> out;
  for (unsigned int i = 0; i < b.Count(); ++i)
    if (b.Get(i)) out.insert(i);
  return out;
}

// The byte position of the root entry with the 11-byte short name `name`.
unsigned long long RootEntryPosition(const std::string& image, const Geometry& g, const char* name) {
  const unsigned long long first =
      g.rootSectors != 0 ? (g.dataStart - g.rootSectors) * g.sectorSize
                         : (g.dataStart + (g.rootCluster - 2) * static_cast<unsigned long long>(g.clusterSectors)) *
                               g.sectorSize;
  const unsigned long long bytes = g.rootSectors != 0 ? g.rootSectors * g.sectorSize : g.clusterSectors * g.sectorSize;
  const std::vector<unsigned char> root = Testing::ReadFile(image, first, bytes);
  for (unsigned long long at = 0; at + 32 <= bytes; at += 32)
    if (std::memcmp(&root[at], name, 11) == 0) return first + at;
  return 0;
}

// Widths at the FAT12/16 boundary, as fsck.fat reports them.
TEST(FATWidth, FollowsTheClusterCountAsFsckDoes) {
  Testing::TempDir dir;
  {
    const std::string image = FATTest::MakeImage(dir, "a.img", Layout{12, 512, 1, 2, 2048});
    ASSERT_EQ(Testing::RunShell("truncate -s 2200K '" + image + "'"), 0);
    const Geometry g = FATTest::ReadGeometry(image);
    FATTest::PatchLE(image, 19, g.dataStart + 4084, 2);
    FATTest::Populate(dir, image);
    EXPECT_EQ(FATTest::FsckStatus(image), 0);
    EXPECT_EQ(FATTest::FsckWidth(image), 12);
    FATTest::Opened o = FATTest::Open(image, 512, 12);
    o.processor->ReadSuperblock();
    EXPECT_EQ(o.processor->GetBlockCount(), 4084u);
    EXPECT_EQ(o.processor->FATWidth(), 12u);
    o.processor->ReadControlStructures(0, nullptr);
    EXPECT_EQ(o.processor->GetFlags(), 0u);
    PartitionParameters saved;
    o.processor->SaveInformation(saved);
    EXPECT_EQ(saved.FSOptions & 1, 1u);
  }
  for (unsigned int clusters : {4084u, 4085u}) {
    const std::string image = FATTest::MakeImage(dir, "b.img", Layout{16, 512, 1, 2, 8192});
    const Geometry g = FATTest::ReadGeometry(image);
    FATTest::PatchLE(image, 19, g.dataStart + clusters, 2);
    const int width = clusters == 4084 ? 12 : 16;
    EXPECT_EQ(FATTest::FsckWidth(image), width);
    FATTest::Opened o = FATTest::Open(image, 512, 16);
    o.processor->ReadSuperblock();
    EXPECT_EQ(o.processor->GetBlockCount(), clusters);
    EXPECT_EQ(o.processor->FATWidth(), static_cast<unsigned int>(width));
    PartitionParameters saved;
    o.processor->SaveInformation(saved);
    EXPECT_EQ(saved.FSOptions & 1, clusters == 4084 ? 1u : 0u);
  }
}

TEST(FATBootSector, GeometryChecks) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "a.img", Layout{16, 512, 1, 2, 8192});
  const Geometry g = FATTest::ReadGeometry(image);
  const unsigned long long capacity = g.fatSectors * 512ull / 2 - 2;

  // A FAT shorter than the area needs cuts the cluster count.
  ASSERT_EQ(Testing::RunShell("truncate -s 16M '" + image + "'"), 0);
  FATTest::PatchLE(image, 19, 0, 2);
  FATTest::PatchLE(image, 32, g.dataStart + capacity + 300, 4);
  {
    FATTest::Opened o = FATTest::Open(image, 512, 16);
    o.processor->ReadSuperblock();
    EXPECT_EQ(o.processor->GetBlockCount(), capacity);
    EXPECT_EQ(o.processor->GetFSSectors(), g.dataStart + capacity);
    EXPECT_EQ(o.processor->GetFlags(), resizer::FATProcessor::kFlagFATTooSmall);
    o.processor->ReadControlStructures(0, nullptr);
    // The saved size is the boot sector's, and it loads again.
    PartitionParameters saved;
    o.processor->SaveInformation(saved);
    EXPECT_EQ(saved.FSSize, g.dataStart + capacity + 300);
    resizer::FAT16Processor loaded;
    loaded.LoadInformation(saved);
    EXPECT_EQ(loaded.GetFSSectors(), g.dataStart + capacity);
  }
  // The file system must fit the partition.
  {
    FATTest::Opened o = FATTest::Open(image, 512, 16);
    o.processor->SetPlacement(o.disk.get(), 512, 0, g.dataStart + capacity - 1, nullptr, nullptr, nullptr, nullptr);
    try {
      o.processor->ReadSuperblock();
      ADD_FAILURE() << "accepted";
    } catch (const resizer::ErrorInSuperblock& e) {
      EXPECT_EQ(e.GetCode(), 0x70006u);
      EXPECT_EQ(ResizerTest::TextOf(e), "The file system is larger than its partition: " +
                                            std::to_string(g.dataStart + capacity) + " sectors in a partition of " +
                                            std::to_string(g.dataStart + capacity - 1));
    }
  }
  // A 16-bit FAT cut below 4,085 clusters is no FAT16.
  FATTest::PatchLE(image, 22, 15, 2);
  EXPECT_EQ(FATTest::SuperblockError(image, 512, 16), 0x70005u);
  FATTest::PatchLE(image, 22, g.fatSectors, 2);
  // Both totals 0: the data start is not below the total.
  FATTest::PatchLE(image, 32, 0, 4);
  EXPECT_EQ(FATTest::SuperblockError(image, 512, 16), 0x70005u);
  FATTest::PatchLE(image, 19, g.total, 2);
  EXPECT_EQ(FATTest::SuperblockError(image, 512, 16), 0u);
  // Bytes per sector 0 counts as 512.
  FATTest::PatchLE(image, 11, 0, 2);
  EXPECT_EQ(FATTest::SuperblockError(image, 512, 16), 0u);
  // A root entry count that is not whole sectors.
  FATTest::PatchLE(image, 17, 500, 2);
  EXPECT_EQ(FATTest::SuperblockError(image, 512, 16), 0x70005u);
  FATTest::PatchLE(image, 17, 512, 2);
  // Jump byte and signature.
  FATTest::Patch(image, 0, {0x00});
  EXPECT_EQ(FATTest::SuperblockError(image, 512, 16), 0x70005u);
  FATTest::Patch(image, 0, {0xEB});
  FATTest::Patch(image, 510, {0x55, 0x00});
  EXPECT_EQ(FATTest::SuperblockError(image, 512, 16), 0x70005u);

  // On a 4,096-byte disk bytes per sector 0 is wrong.
  const std::string big = FATTest::MakeImage(dir, "b.img", Layout{16, 4096, 1, 2, 65536});
  EXPECT_EQ(FATTest::SuperblockError(big, 4096, 16), 0u);
  FATTest::PatchLE(big, 11, 0, 2);
  EXPECT_EQ(FATTest::SuperblockError(big, 4096, 16), 0x70005u);
  // A FAT32 reader refuses a FAT16 boot sector and the reverse.
  EXPECT_EQ(FATTest::SuperblockError(image, 512, 32), 0x70005u);
  const std::string f32 = FATTest::MakeImage(dir, "c.img", Layout{32, 512, 1, 2, 65536});
  EXPECT_EQ(FATTest::SuperblockError(f32, 512, 16), 0x70005u);
  FATTest::PatchLE(f32, 40, 1, 2);  // active FAT 1 of 2
  EXPECT_EQ(FATTest::SuperblockError(f32, 512, 32), 0u);
  FATTest::PatchLE(f32, 40, 2, 2);  // active FAT 2 of 2
  EXPECT_EQ(FATTest::SuperblockError(f32, 512, 32), 0x70005u);
}

// Damage that the read takes with a flag.
TEST(FATChains, AcceptedDamageSetsFlags) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "a.img", Layout{16, 512, 1, 2, 8192});
  FATTest::Populate(dir, image);
  const Geometry g = FATTest::ReadGeometry(image);
  const std::string clean = dir.Join("clean.img");
  ASSERT_EQ(Testing::RunShell("cp '" + image + "' '" + clean + "'"), 0);
  const auto last = FATTest::IstatClusters(image, FATTest::InodeOf(image, "LAST.BIN"), g);
  const unsigned long long entry = RootEntryPosition(image, g, "LAST    BIN");
  ASSERT_NE(entry, 0u);

  // A file one cluster shorter than its chain: the extra cluster leaves.
  FATTest::PatchLE(image, entry + 28, (last.size() - 1) * 512, 4);
  EXPECT_NE(FATTest::FsckStatus(image), 0);
  {
    FATTest::Opened o = FATTest::Open(image, 512, 16);
    o.processor->ReadSuperblock();
    o.processor->ReadControlStructures(2, nullptr);
    EXPECT_EQ(o.processor->GetFlags(), resizer::FATProcessor::kFlagWantsCheck);
    resizer::Bitmap used;
    o.processor->GetBitmap(used);
    EXPECT_FALSE(used.Get(last.back()));
    EXPECT_TRUE(used.Get(last[last.size() - 2]));
  }
  // A short WIN386.SWP is taken as it is.
  ASSERT_EQ(Testing::RunShell("cp '" + clean + "' '" + image + "'"), 0);
  FATTest::Patch(image, entry, std::vector<unsigned char>{'W', 'I', 'N', '3', '8', '6', ' ', ' ', 'S', 'W', 'P'});
  FATTest::PatchLE(image, entry + 28, (last.size() + 3) * 512, 4);
  {
    unsigned int flags = 0;
    EXPECT_EQ(FATTest::ReadError(image, 512, 16, 2, nullptr, &flags), 0u);
    EXPECT_EQ(flags, resizer::FATProcessor::kFlagWantsCheck);
  }
  // An empty file that names a cluster.
  ASSERT_EQ(Testing::RunShell("cp '" + clean + "' '" + image + "'"), 0);
  const unsigned long long empty = RootEntryPosition(image, g, "EMPTY   TXT");
  FATTest::PatchLE(image, empty + 26, last[0] + 2, 2);
  {
    unsigned int flags = 0;
    EXPECT_EQ(FATTest::ReadError(image, 512, 16, 2, nullptr, &flags), 0u);
    EXPECT_EQ(flags, resizer::FATProcessor::kFlagWantsCheck);
  }
  // A cluster marked bad is counted and never used.
  ASSERT_EQ(Testing::RunShell("cp '" + clean + "' '" + image + "'"), 0);
  // The end of the volume is free: mtools fills from the front.
  const unsigned int freeCluster = static_cast<unsigned int>((g.total - g.dataStart) / g.clusterSectors) - 10;
  for (unsigned int copy = 0; copy < 2; ++copy) FATTest::WriteFATEntry(image, g, 16, copy, freeCluster + 2, 0xFFF7);
  {
    FATTest::Opened o = FATTest::Open(image, 512, 16);
    o.processor->ReadSuperblock();
    o.processor->ReadControlStructures(0, nullptr);
    EXPECT_EQ(o.processor->GetFlags(), 0u);
    EXPECT_EQ(o.processor->GetBadBlocks(), 1u);
    resizer::Bitmap used;
    o.processor->GetBitmap(used);
    EXPECT_FALSE(used.Get(freeCluster));
  }
  // A lost chain: full reads drop it and want a check, fast reads keep it.
  ASSERT_EQ(Testing::RunShell("cp '" + clean + "' '" + image + "'"), 0);
  for (unsigned int copy = 0; copy < 2; ++copy) {
    FATTest::WriteFATEntry(image, g, 16, copy, freeCluster + 2, freeCluster + 3);
    FATTest::WriteFATEntry(image, g, 16, copy, freeCluster + 3, 0xFFFF);
  }
  EXPECT_NE(FATTest::FsckStatus(image), 0);
  for (unsigned int kind : {0u, 1u}) {
    FATTest::Opened o = FATTest::Open(image, 512, 16);
    o.processor->ReadSuperblock();
    o.processor->ReadControlStructures(kind, nullptr);
    EXPECT_EQ(o.processor->GetFlags(), kind == 0 ? resizer::FATProcessor::kFlagWantsCheck : 0u);
    resizer::Bitmap used;
    o.processor->GetBitmap(used);
    EXPECT_EQ(used.Get(freeCluster), kind == 1);
    EXPECT_EQ(used.Get(freeCluster + 1), kind == 1);
  }
}

TEST(FATExcludedEntry, LeavesWithItsChainAndRefusesBadPositions) {
  Testing::TempDir dir;
  for (int bits : {16, 32}) {
    const std::string image =
        FATTest::MakeImage(dir, "a.img", Layout{bits, 512, 1, 2, bits == 32 ? 65536u : 8192u});
    FATTest::Populate(dir, image);
    const Geometry g = FATTest::ReadGeometry(image);
    const auto last = FATTest::IstatClusters(image, FATTest::InodeOf(image, "LAST.BIN"), g);
    const unsigned long long entry = RootEntryPosition(image, g, "LAST    BIN");
    std::set<unsigned int> expected = FATTest::BlklsClusters(image, g);
    for (unsigned int b : last) expected.erase(b);
    {
      FATTest::Opened o = FATTest::Open(image, 512, bits);
      o.processor->ReadSuperblock();
      o.processor->SetExcludeInode(entry);
      o.processor->ReadControlStructures(1, nullptr);
      resizer::Bitmap used;
      o.processor->GetBitmap(used);
      EXPECT_EQ(SetBits(used), expected);
    }
    // Not on an entry boundary, in the reserved area, beyond the volume, and
    // (in the root) an entry that is no file.
    const unsigned long long docs = RootEntryPosition(image, g, "DOCS       ");
    ASSERT_NE(docs, 0u);
    for (unsigned long long bad : {entry + 4, 512ull, g.total * 512 + 64, docs}) {
      FATTest::Opened o = FATTest::Open(image, 512, bits);
      o.processor->ReadSuperblock();
      o.processor->SetExcludeInode(bad);
      try {
        o.processor->ReadControlStructures(1, nullptr);
        ADD_FAILURE() << bad;
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x7001Au) << bad;
      }
    }
  }
}

TEST(FATInformation, SaveAndLoadRoundTripAndRefusals) {
  Testing::TempDir dir;
  for (int bits : {12, 32}) {
    const std::string image =
        FATTest::MakeImage(dir, "a.img", Layout{bits, 512, bits == 32 ? 1u : 4u, 2, bits == 32 ? 65536u : 4000u});
    FATTest::Populate(dir, image);
    const Geometry g = FATTest::ReadGeometry(image);
    FATTest::Opened o = FATTest::Open(image, 512, bits);
    o.processor->ReadSuperblock();
    o.processor->ReadControlStructures(0, nullptr);
    PartitionParameters saved;
    o.processor->SaveInformation(saved);
    EXPECT_EQ(saved.FSSize, g.total);
    EXPECT_EQ(saved.ReservedSectors, g.reserved);
    EXPECT_EQ(saved.FATSize, g.fatSectors);
    EXPECT_EQ(saved.FATCount, g.fats);
    if (bits != 32) {
      EXPECT_EQ(saved.RootSize, g.rootSectors);
    }

    std::unique_ptr<resizer::FATProcessor> loaded;
    if (bits == 32)
      loaded = std::make_unique<resizer::FAT32Processor>();
    else
      loaded = std::make_unique<resizer::FAT16Processor>();
    loaded->LoadInformation(saved);
    EXPECT_EQ(loaded->GetDataStart(), g.dataStart);
    EXPECT_EQ(loaded->GetBlockCount(), o.processor->GetBlockCount());
    EXPECT_EQ(loaded->GetFSSectors(), o.processor->GetFSSectors());
    EXPECT_EQ(loaded->GetRootEntriesUsed(), o.processor->GetRootEntriesUsed());
    EXPECT_EQ(loaded->RequiredBlocks(), o.processor->RequiredBlocks());
    for (unsigned int k = 0; k < 8; ++k)
      EXPECT_EQ(loaded->RequiredBlockCounts()[k], o.processor->RequiredBlockCounts()[k]);
    PartitionParameters again;
    loaded->SaveInformation(again);
    EXPECT_EQ(again.FSSize, saved.FSSize);
    EXPECT_EQ(0, std::memcmp(again.FSSpecific, saved.FSSpecific, sizeof saved.FSSpecific));

    struct Refusal {
      void (*spoil)(PartitionParameters&);
      const char* text;
    } refusals[] = {
        {[](PartitionParameters& p) { p.SectorSize = 8192; }, "Internal error: invalid FAT sector size"},
        {[](PartitionParameters& p) { p.BlockSize = 3; }, "Internal error: invalid FAT cluster size"},
        {[](PartitionParameters& p) { p.BlockCount += 1; }, "Internal error: invalid FAT partition information"},
        {[](PartitionParameters& p) { p.FSSize += 200; }, "Internal error: invalid FAT partition information"},
        {[](PartitionParameters& p) { p.ReservedSectors = 0; }, "Internal error: invalid FAT partition information"},
        {[](PartitionParameters& p) { p.FATCount = 0; }, "Internal error: invalid FAT partition information"},
        {[](PartitionParameters& p) { p.FATSize = 1; }, "Internal error: invalid FAT partition information"},
        {[](PartitionParameters& p) { p.FSSize = 0; }, "Internal error: invalid generic partition information"},
    };
    for (const Refusal& r : refusals) {
      PartitionParameters spoiled = saved;
      r.spoil(spoiled);
      resizer::FAT32Processor p32;
      resizer::FAT16Processor p16;
      resizer::FATProcessor& p = bits == 32 ? static_cast<resizer::FATProcessor&>(p32) : p16;
      EXPECT_INTERNAL(p.LoadInformation(spoiled), r.text);
    }
    if (bits != 32) {
      PartitionParameters spoiled = saved;
      // One entry more than the root holds is how earlier builds recorded
      // a root with no slot left: it loads as that full root.
      spoiled.UsedRootEntries = saved.RootSize * 16 + 1;
      resizer::FAT16Processor full;
      full.LoadInformation(spoiled);
      EXPECT_EQ(full.GetRootEntriesUsed(), saved.RootSize * 16);
      spoiled.UsedRootEntries = saved.RootSize * 16 + 2;
      resizer::FAT16Processor p;
      EXPECT_INTERNAL(p.LoadInformation(spoiled), "Internal error: invalid FAT16 partition information");
      spoiled = saved;
      spoiled.RootSize = 4096;  // 65,536 entries
      spoiled.FSSize += 4096 - saved.RootSize;
      EXPECT_INTERNAL(p.LoadInformation(spoiled), "Internal error: invalid FAT16 partition information");
    }
  }
}

TEST(FATAnswers, MetaBitmapHoldsTheDirectoriesAndFilterWithChunksLeavesTheBitmap) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "a.img", Layout{32, 512, 1, 2, 65536});
  FATTest::Populate(dir, image);
  const Geometry g = FATTest::ReadGeometry(image);
  std::set<unsigned int> dirs = {g.rootCluster - 2};
  for (const char* name : {"Docs", "Nested", "Deeper", "Deepest", "tmp"})
    for (unsigned int b : FATTest::IstatClusters(image, FATTest::InodeOf(image, name), g)) dirs.insert(b);
  FATTest::Opened o = FATTest::Open(image, 512, 32);
  o.processor->ReadSuperblock();
  resizer::Bitmap meta;
  o.processor->GetFSMetaBitmap(meta);
  EXPECT_EQ(SetBits(meta), dirs);

  resizer::Bitmap filter;
  filter.Init(o.processor->GetBlockCount(), 0);
  o.processor->SetFileFilterBitmap(filter);
  o.processor->SetHybridBackupChunkSize(4096);
  resizer::Bitmap untouched;
  untouched.Init(7, 0);
  untouched.Set(3, true);
  o.processor->GetBitmap(untouched);
  EXPECT_EQ(untouched.Count(), 7u);
  EXPECT_EQ(SetBits(untouched), std::set<unsigned int>{3});
}

TEST(FATBootCode, KindsAndTemplates) {
  for (unsigned int offset : {resizer::kFAT16BootCodeOffset, resizer::kFAT32BootCodeOffset}) {
    unsigned char sector[512];
    resizer::GetDefaultBootSector(sector, offset);
    EXPECT_EQ(resizer::DetectOSType(sector, offset), resizer::OSType::OsUnknown);
    EXPECT_NE(std::string(reinterpret_cast<char*>(sector), 512).find("Non-system disk, press any key..."),
              std::string::npos);
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    EXPECT_EQ(sector[1] + 2u, offset);
    for (unsigned int kind = 6; kind <= 8; ++kind) {
      resizer::GetBootCode(sector, static_cast<resizer::OSType>(kind), offset);
      EXPECT_EQ(std::memcmp(sector + 3, "KIVLOAD0", 8), 0);
      const unsigned int at = resizer::LoaderNameOffset(static_cast<resizer::OSType>(kind));
      EXPECT_EQ(std::memcmp(sector + at, "KIVLOAD SYS", 11), 0);
      std::memcpy(sector + at, "OTHER   BIN", 11);  // the name is not compared
      EXPECT_EQ(resizer::DetectOSType(sector, offset), static_cast<resizer::OSType>(kind));
    }
    // Not shipped: the default sector comes instead.
    unsigned char fallback[512], standard[512];
    resizer::GetBootCode(fallback, resizer::OSType::OsNtldr, offset);
    resizer::GetDefaultBootSector(standard, offset);
    EXPECT_EQ(std::memcmp(fallback, standard, 512), 0);
    const char* unknown =
        offset == resizer::kFAT32BootCodeOffset ? "Internal error: unknown OS for FAT32" : "Internal error: unknown OS for FAT16";
    EXPECT_INTERNAL(resizer::GetBootCode(sector, resizer::OSType::OsUnknown, offset), unknown);
    EXPECT_INTERNAL(resizer::GetBootCode(sector, static_cast<resizer::OSType>(9), offset), unknown);
  }

  struct Case {
    const char* text;
    unsigned int at;
    resizer::OSType kind;
  } cases[] = {
      {"IO      SYSMSDOS   SYS", 400, resizer::OSType::OsDos},
      {"IO      SYS", 400, resizer::OSType::OsUnknown},
      {"CMLDR      ", 100, resizer::OSType::OsCmldr},
      {"NTLDR      BOOTMGR    ", 300, resizer::OSType::OsNtldr},
      {"BOOTMGR    ", 480, resizer::OSType::OsBootmgr},
      {"PTSDOS  SYS", 200, resizer::OSType::OsPtsDos},
      {"NTLDR      ", 40, resizer::OSType::OsUnknown},  // in the parameter block, not the code
  };
  for (const Case& c : cases) {
    unsigned char sector[512] = {};
    std::memcpy(sector + c.at, c.text, std::strlen(c.text));
    EXPECT_EQ(resizer::DetectOSType(sector, resizer::kFAT16BootCodeOffset), c.kind) << c.text;
  }

  unsigned char sector[512] = {};
  std::memcpy(sector + 100, "NTLDR NTLDRNTLDR", 16);
  resizer::ConvertNtldrToCmdldr(sector);
  EXPECT_EQ(std::memcmp(sector + 100, "CMLDR CMLDRCMLDR", 16), 0);
}

// A volume whose boot code is the own loader gives its kind and loader name.
TEST(FATBootCode, ReadFromAVolume) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "a.img", Layout{32, 512, 1, 2, 65536});
  unsigned char own[512];
  resizer::GetBootCode(own, resizer::OSType::OsKivload2, resizer::kFAT32BootCodeOffset);
  std::memcpy(own + resizer::kLoaderNameOffsetV2, "MYLOADERBIN", 11);
  FATTest::Patch(image, 90, std::vector<unsigned char>(own + 90, own + 510));
  FATTest::Opened o = FATTest::Open(image, 512, 32);
  o.processor->ReadSuperblock();
  EXPECT_EQ(o.processor->GetOSType(), resizer::OSType::OsKivload2);
  EXPECT_EQ(std::string(o.processor->GetLoaderName()), "MYLOADERBIN");
  const std::string plain = FATTest::MakeImage(dir, "b.img", Layout{16, 512, 1, 2, 8192});
  FATTest::Opened p = FATTest::Open(plain, 512, 16);
  p.processor->ReadSuperblock();
  EXPECT_EQ(p.processor->GetOSType(), resizer::OSType::OsUnknown);
  EXPECT_EQ(std::string(p.processor->GetLoaderName()), "KIVLOAD SYS");
}

TEST(FATLongNames, RunChecks) {
  auto shortEntry = [](resizer::FATDirectoryEntry& e) {
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.name, "LONGFI~1TXT", 11);
    e.attributes = 0x20;
  };
  auto run = [&](unsigned int n, std::vector<resizer::FATDirectoryEntry>& v) {
    v.assign(n + 1, resizer::FATDirectoryEntry{});
    shortEntry(v[n]);
    const unsigned char sum = resizer::LFNChecksum(v[n].name);
    for (unsigned int i = 0; i < n; ++i) {
      std::memset(&v[i], 0, sizeof v[i]);
      v[i].name[0] = static_cast<unsigned char>((n - i) | (i == 0 ? 0x40 : 0));
      v[i].attributes = 0x0F;
      v[i].creationHundredths = sum;
    }
  };
  std::vector<resizer::FATDirectoryEntry> v;
  run(3, v);
  EXPECT_EQ(resizer::LFNRecordCount(v.data(), 4), 3u);
  EXPECT_EQ(resizer::LFNRecordCount(v.data(), 3), 0u);  // no room for the short entry
  run(20, v);
  EXPECT_EQ(resizer::LFNRecordCount(v.data(), 21), 20u);
  run(21, v);
  EXPECT_EQ(resizer::LFNRecordCount(v.data(), 22), 0u);
  run(3, v);
  v[1].creationHundredths ^= 1;
  EXPECT_EQ(resizer::LFNRecordCount(v.data(), 4), 0u);
  run(3, v);
  v[0].name[0] &= ~0x40;
  EXPECT_EQ(resizer::LFNRecordCount(v.data(), 4), 0u);
  run(3, v);
  v[3].name[0] = 0xE5;
  EXPECT_EQ(resizer::LFNRecordCount(v.data(), 4), 0u);
  run(3, v);
  v[3].attributes = 0x08;
  EXPECT_EQ(resizer::LFNRecordCount(v.data(), 4), 0u);
  run(3, v);
  v[2].firstClusterLow[0] = 1;
  EXPECT_EQ(resizer::LFNRecordCount(v.data(), 4), 0u);
  // The published checksum of a known name.
  EXPECT_EQ(resizer::LFNChecksum(reinterpret_cast<const unsigned char*>("README  TXT")), 0x73);
}

// Random boot sectors, random FAT and directory bytes, and cut images end
// in an error or a read, never in a crash.
TEST(FATHostileInput, RandomAndTruncatedImagesEndInAnError) {
  Testing::TempDir dir;
  std::mt19937 rng(20261217);
  for (int bits : {12, 16, 32}) {
    const std::string image =
        FATTest::MakeImage(dir, "a.img", Layout{bits, 512, 1, 2, bits == 32 ? 65536u : bits == 16 ? 8192u : 2048u});
    FATTest::Populate(dir, image);
    const Geometry g = FATTest::ReadGeometry(image);
    const std::string work = dir.Join("w.img");
    for (int round = 0; round < 12; ++round) {
      ASSERT_EQ(Testing::RunShell("cp '" + image + "' '" + work + "'"), 0);
      // Scatter bytes over the boot sector, the FATs or the first data
      // clusters.
      const unsigned long long areas[3][2] = {
          {0, 90}, {g.reserved * 512ull, g.fatSectors * 512ull}, {g.dataStart * 512ull - (g.rootSectors * 512ull), 16384}};
      const auto& area = areas[round % 3];
      for (int k = 0; k < 24; ++k)
        FATTest::Patch(work, area[0] + rng() % area[1], {static_cast<unsigned char>(rng())});
      for (unsigned int kind : {0u, 1u}) {
        FATTest::Opened o = FATTest::Open(work, 512, bits);
        try {
          o.processor->ReadSuperblock();
          o.processor->ReadControlStructures(kind, nullptr);
          resizer::Bitmap used;
          o.processor->GetBitmap(used);
          resizer::NumberArray bounds;
          o.processor->GetMetadata(bounds);
        } catch (const Common::Error& e) {
          EXPECT_NE(e.GetCode(), 0u);
        }
      }
    }
    // A volume cut short: its partition is smaller than the file system.
    ASSERT_EQ(Testing::RunShell("cp '" + image + "' '" + work + "' && truncate -s " +
                                std::to_string(g.dataStart * 512 + 4096) + " '" + work + "'"),
              0);
    EXPECT_EQ(FATTest::SuperblockError(work, 512, bits), 0x70006u);
  }
  // Wholly random sectors with the jump byte and signature in place.
  Testing::MemoryDisk disk(4096);
  for (int round = 0; round < 300; ++round) {
    Testing::FillRandom(rng, disk.Data());
    unsigned char* s = disk.Sector(0);
    s[0] = 0xEB;
    s[510] = 0x55;
    s[511] = 0xAA;
    s[11] = 0;
    s[12] = 2;
    s[13] = static_cast<unsigned char>(1u << (rng() % 8));
    for (int bits : {16, 32}) {
      std::unique_ptr<resizer::FATProcessor> p;
      if (bits == 32)
        p = std::make_unique<resizer::FAT32Processor>();
      else
        p = std::make_unique<resizer::FAT16Processor>();
      p->SetPlacement(&disk, 512, 0, 4096, nullptr, nullptr, nullptr, nullptr);
      try {
        p->ReadSuperblock();
        p->ReadControlStructures(round & 1, nullptr);
      } catch (const Common::Error& e) {
        EXPECT_NE(e.GetCode(), 0u);
      }
    }
  }
}

}  // namespace
