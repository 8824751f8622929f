#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "resizer/errors.h"
#include "resizer/fs_saved_values.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/library/store.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace hfsplus_parameters_test {

using namespace HfsTest;

constexpr unsigned long long kMiB = 1ull << 20;
constexpr unsigned long long kGiB = 1ull << 30;

std::pair<unsigned int, std::string> ErrorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& e) {
    const Common::WString text = e.GetText();
    return {e.GetCode(), std::string(text.begin(), text.end())};
  }
  return {0, ""};
}

// A processor for a partition of `bytes` that is only being sized.
template <class P = resizer::HFSPlusProcessor>
std::unique_ptr<P> Unplaced(unsigned long long bytes) {
  auto p = std::make_unique<P>();
  p->SetPlacement(nullptr, 512, 0, bytes / 512, nullptr, nullptr, nullptr, nullptr);
  return p;
}

unsigned long long CeilDiv(unsigned long long a, unsigned long long b) { return (a + b - 1) / b; }

// Formats of the edge cases: block size, journal, catalog node size and the
// clump sizes of the two trees.
TEST(HfsParameters, FormatGeometry) {
  struct Case {
    const char* what;
    unsigned long long bytes;
    unsigned int clusterSectors;
    unsigned int code;
    unsigned int blockSize;
    unsigned long long journalBytes;
    unsigned int catalogNodeSize;
    unsigned long long extentsClump;  // 0: not checked
    unsigned long long catalogClump;
  } cases[] = {
      {"256 KiB", 256 * 1024, 0, resizer::ResizeImpossible::kCode, 0, 0, 0, 0, 0},
      {"8 MiB, no journal", 8 * kMiB, 0, 0, 4096, 0, 4096, 0, 0},
      {"9 MiB, a journal", 9 * kMiB, 0, 0, 4096, 8 * kMiB, 4096, 0, 0},
      {"150 GiB", 150 * kGiB, 0, 0, 4096, 16 * kMiB, 8192, 0, 0},
      {"10,240 GiB", 10240 * kGiB, 0, 0, 4096, 512 * kMiB, 8192, 0, 0},
      {"1.5 GiB, clump row 0", 3 * kGiB / 2, 0, 0, 4096, 8 * kMiB, 8192, 4 * kMiB, 4 * kMiB},
      {"3 GiB, clump row 1", 3 * kGiB, 0, 0, 4096, 8 * kMiB, 8192, 4 * kMiB, 6 * kMiB},
      {"block size 3 sectors", 64 * kMiB, 3, resizer::FormatImpossible::kCode, 0, 0, 0, 0, 0},
      {"block size 16 sectors", 64 * kMiB, 16, 0, 8192, 8 * kMiB, 4096, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Unplaced(c.bytes);
    FormatParameters format;
    format.BlockSize = c.clusterSectors;
    const auto outcome = ErrorOf([&] { p->CalculateParameters(format, nullptr); });
    ASSERT_EQ(outcome.first, c.code) << outcome.second;
    if (c.code != 0) continue;
    EXPECT_EQ(p->BlockSize(), c.blockSize);
    EXPECT_EQ(static_cast<unsigned long long>(p->journalBlocks) * c.blockSize, c.journalBytes);
    EXPECT_EQ(p->catalogMeta.nodeSize, c.catalogNodeSize);
    EXPECT_EQ(p->extentsMeta.nodeSize, 4096u);
    EXPECT_EQ(p->FsSectors(), c.bytes / 512);
    EXPECT_EQ(p->GetBlockCount(), c.bytes / c.blockSize);
    EXPECT_EQ(p->reservedBlocks, 1u);
    if (c.extentsClump != 0) {
      EXPECT_EQ(static_cast<unsigned long long>(p->extentsMeta.totalNodes) * p->extentsMeta.nodeSize, c.extentsClump);
      EXPECT_EQ(static_cast<unsigned long long>(p->catalogMeta.totalNodes) * p->catalogMeta.nodeSize, c.catalogClump);
    }
    // What is free is what the special files, headers and journal leave.
    const unsigned long long alloc = CeilDiv(CeilDiv(p->GetBlockCount(), 8), c.blockSize);
    const unsigned long long ext = CeilDiv(static_cast<unsigned long long>(p->extentsMeta.totalNodes) * 4096, c.blockSize);
    const unsigned long long cat =
        CeilDiv(static_cast<unsigned long long>(p->catalogMeta.totalNodes) * p->catalogMeta.nodeSize, c.blockSize);
    const unsigned long long journal = p->journalBlocks != 0 ? p->journalBlocks + 1ull : 0;
    EXPECT_EQ(p->FreeBlocks(), p->GetBlockCount() - 1 - 1 - journal - alloc - ext - cat);
  }
}

// A volume made as small as its contents: 512 KiB without a journal, 8.5 MiB
// with one.
TEST(HfsParameters, MinimizeSize) {
  for (const auto& [bytes, smallest] : {std::pair{5 * kMiB, 512ull * 1024}, std::pair{1 * kGiB, 0x880000ull}}) {
    SCOPED_TRACE(bytes);
    auto p = Unplaced(bytes);
    FormatParameters format;
    format.MinimizeSize = true;
    p->CalculateParameters(format, nullptr);
    EXPECT_EQ(p->FsSectors() * 512, smallest);
    EXPECT_EQ(p->GetBlockCount() * p->BlockSize(), smallest);
  }
}

// HFSX: a metadata zone from 10 GiB on, starting after the headers and a
// multiple of 8 blocks long.
TEST(HfsParameters, HfsxMetadataZone) {
  auto small = Unplaced<resizer::HFSXProcessor>(5 * kGiB);
  small->CalculateParameters(FormatParameters(), nullptr);
  EXPECT_EQ(small->zoneStart, 0u);
  EXPECT_EQ(small->zoneEnd, 0u);

  auto large = Unplaced<resizer::HFSXProcessor>(200 * kGiB);
  large->CalculateParameters(FormatParameters(), nullptr);
  EXPECT_EQ(large->zoneStart, large->reservedBlocks);
  ASSERT_GT(large->zoneEnd, large->zoneStart);
  EXPECT_EQ((large->zoneEnd - large->zoneStart + 1) % 8, 0u);
  EXPECT_EQ(large->GetNextAllocation(large->zoneStart), large->zoneEnd + 1);
  // The zone's catalog is larger than the plain one.
  auto plain = Unplaced(200 * kGiB);
  plain->CalculateParameters(FormatParameters(), nullptr);
  EXPECT_GT(large->catalogMeta.totalNodes, plain->catalogMeta.totalNodes);
  EXPECT_LT(large->FreeBlocks(), plain->FreeBlocks());
}

// A saved description of a journaled source volume.
PartitionParameters SourceDescription(unsigned long long bytes, unsigned int journalBlocks, unsigned int userBlocks,
                                      unsigned int blockSectors = 8, unsigned int catalogNodes = 2000) {
  PartitionParameters d;
  d.FSType = FsType::kHfsPlus;
  d.SectorSize = 512;
  d.Size = d.FSSize = bytes / 512;
  d.BlockSize = blockSectors;
  d.BlockCount = bytes / (512 * blockSectors);
  d.FreeBlockCount = d.BlockCount - userBlocks - journalBlocks - 4000;
  d.FilesCount = 20000;
  d.DirectoriesCount = 3000;
  d.JournalSize = journalBlocks;
  resizer::HfsImageFields f{};
  f.UserBlocks = userBlocks;
  f.ExtentsTree = 4096 | 10ull << 32;
  f.CatalogTree = 4096 | static_cast<unsigned long long>(catalogNodes) << 32;
  f.AttributesTree = 8192 | 100ull << 32;
  f.StartupBlocks = 3;
  f.VolumeAttributes = 0x2100;
  f.JournalInfoBlock = 5000;
  resizer::StoreFSSpecific(d, f);
  return d;
}

// The target holds the headers, its own journal and info block, the
// special files sized for it and the source's user data, and no more is
// counted free.
void ExpectHolds(const resizer::HFSPlusProcessor& t, unsigned int userBlocks) {
  const unsigned long long b = t.BlockSize();
  const unsigned long long alloc = CeilDiv(CeilDiv(t.GetBlockCount(), 8), b);
  const unsigned long long ext = CeilDiv(static_cast<unsigned long long>(t.extentsMeta.totalNodes) * t.extentsMeta.nodeSize, b);
  const unsigned long long cat = CeilDiv(static_cast<unsigned long long>(t.catalogMeta.totalNodes) * t.catalogMeta.nodeSize, b);
  const unsigned long long attr = CeilDiv(100ull * 8192, b);
  const unsigned long long journal = t.journalBlocks != 0 ? t.journalBlocks + 1ull : 0;
  const unsigned long long held = 1 + 1 + journal + alloc + ext + cat + attr + 3 + userBlocks;
  ASSERT_LE(held, t.GetBlockCount());
  EXPECT_EQ(t.FreeBlocks(), t.GetBlockCount() - held);
}

// A source with a large journal shrunk onto a target whose journal is
// smaller: the source's journal is no data of the target, and the target's
// is counted once.
TEST(HfsParameters, ShrunkSourceIsNeverSizedBelowWhatItHolds) {
  const unsigned int user = 500000;
  resizer::HFSPlusProcessor source;
  source.LoadInformation(SourceDescription(300 * kGiB, 16384, user));
  auto t = Unplaced(300 * kGiB);
  FormatParameters format;
  format.MinimizeSize = true;
  t->CalculateParameters(format, &source);
  EXPECT_LT(t->journalBlocks, 16384u);
  EXPECT_EQ(t->journalBlocks * 4096ull, 8 * kMiB);
  ExpectHolds(*t, user);
  // Shrunk: no more than a block of slack is left.
  EXPECT_LE(t->FreeBlocks(), 1u);
  EXPECT_EQ(t->UserBlocks(), user);
  EXPECT_EQ(t->hfsFileCount, 20000u);

  // Blocks of 8 KiB and an odd number of 4 KiB catalog nodes: the last
  // node's block belongs to the catalog too.
  resizer::HFSPlusProcessor coarse;
  coarse.LoadInformation(SourceDescription(300 * kGiB, 8192, user, 16, 2001));
  auto t16 = Unplaced(300 * kGiB);
  t16->CalculateParameters(format, &coarse);
  EXPECT_EQ(t16->BlockSize(), 8192u);
  ExpectHolds(*t16, user);

  // Without the shrink the target takes its partition; with a smaller
  // journal it still holds the same.
  auto full = Unplaced(20 * kGiB);
  full->CalculateParameters(FormatParameters(), &source);
  ExpectHolds(*full, user);
  EXPECT_EQ(full->FsSectors(), 20 * kGiB / 512);
}

TEST(HfsParameters, SourceRefusals) {
  resizer::HFSPlusProcessor source;
  source.LoadInformation(SourceDescription(10 * kGiB, 2048, 1000));
  {
    FormatParameters format;
    format.BlockSize = 16;
    auto t = Unplaced(10 * kGiB);
    EXPECT_EQ(ErrorOf([&] { t->CalculateParameters(format, &source); }).first, resizer::ResizeImpossible::kCode);
  }
  {
    auto t = Unplaced<resizer::HFSXProcessor>(10 * kGiB);
    EXPECT_EQ(ErrorOf([&] { t->CalculateParameters(FormatParameters(), &source); }).first,
              resizer::ResizeImpossible::kCode);
  }
  {
    auto t = Unplaced(16 * kMiB);
    EXPECT_EQ(ErrorOf([&] { t->CalculateParameters(FormatParameters(), &source); }).first,
              resizer::ResizeImpossible::kCode)
        << "too small for the user data";
  }
  {
    resizer::HFSPlusProcessor empty;
    PartitionParameters d = SourceDescription(10 * kGiB, 2048, 1000);
    auto f = resizer::LoadFSSpecific<resizer::HfsImageFields>(d);
    f.CatalogTree = 0;
    resizer::StoreFSSpecific(d, f);
    empty.LoadInformation(d);
    auto t = Unplaced(10 * kGiB);
    EXPECT_EQ(ErrorOf([&] { t->CalculateParameters(FormatParameters(), &empty); }).second,
              "Internal error: HFS+ parameters are incorrectly calculated");
  }
}

// Source and target on one disk, the target starting one sector later with
// 8 sectors per block: its start moves by 7 onto the source's grid, unless
// the start must be kept.
TEST(HfsParameters, OverlappingTargetMovesOntoTheSourceGrid) {
  Testing::TempDir dir;
  const std::string path = dir.Join("disk.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 2G " + Quote(path)), 0);
  auto disk = Testing::FileDisk::Open(path);
  const unsigned long long sectors = 1 * kGiB / 512;
  for (const bool keepStart : {false, true}) {
    SCOPED_TRACE(keepStart);
    resizer::HFSPlusProcessor source;
    source.SetPlacement(disk.get(), 512, 2048, sectors, nullptr, nullptr, nullptr, nullptr);
    source.LoadInformation(SourceDescription(1 * kGiB, 2048, 1000));
    // The description stands for the read.
    source.controlStructuresRead = true;
    resizer::HFSPlusProcessor target;
    target.SetPlacement(disk.get(), 512, 2049, sectors, nullptr, nullptr, nullptr, nullptr);
    FormatParameters format;
    format.KeepStart = keepStart;
    const auto outcome = ErrorOf([&] { target.CalculateParameters(format, &source); });
    if (keepStart) {
      EXPECT_EQ(outcome.first, resizer::ResizeImpossible::kCode);
      continue;
    }
    ASSERT_EQ(outcome.first, 0u) << outcome.second;
    EXPECT_EQ(target.GetFirstSector(), 2056u);
    EXPECT_EQ(target.PartitionSectors(), sectors - 7);
    EXPECT_EQ(target.FsSectors(), sectors - 7);
    // The shared range, in each volume's own blocks, past the headers.
    EXPECT_EQ(target.overlapStart, 1u);
    EXPECT_EQ(source.overlapStart, 2u);
    EXPECT_EQ(source.overlapEnd, (2048 + sectors - 2048) / 8);
    EXPECT_EQ(target.overlapEnd, (2048 + sectors - 2056) / 8);
  }
}

resizer::Bitmap FullBitmap(resizer::HFSPlusProcessor& p) {
  resizer::Bitmap used;
  p.GetBitmap(used);
  return used;
}

// Save, encode into the image's records, decode and load onto a fresh
// processor: every value comes back, and sizes a target as the read source
// does.
TEST(HfsSavedInformation, RoundTripThroughTheImageRecords) {
  Testing::TempDir dir;
  const std::string src = MakeSource(dir);
  const std::string image = Normalise(dir, MakeIso(dir, src, 2048, "r"), "r.img", "--free 5000");
  auto disk = Testing::FileDisk::Open(image);
  auto read = Open(disk.get());
  read->ReadControlStructures(0, nullptr);
  (void)FullBitmap(*read);
  PartitionParameters saved;
  read->SaveInformation(saved);
  saved.UsefulInformation = 1;
  EXPECT_EQ(saved.FilesCount, read->hfsFileCount);
  EXPECT_EQ(saved.DirectoriesCount, read->folderCount);

  resizer::StoreBuilder builder;
  resizer::Encode(saved, builder);
  const std::vector<unsigned char> block = builder.Export();
  PartitionParameters decoded;
  {
    resizer::StoreReader reader(block.data(), static_cast<unsigned int>(block.size()));
    resizer::Decode(decoded, reader);
    reader.Done();
  }
  resizer::HFSPlusProcessor loaded;
  loaded.LoadInformation(decoded);
  EXPECT_EQ(loaded.hfsFileCount, read->hfsFileCount);
  EXPECT_EQ(loaded.folderCount, read->folderCount);
  EXPECT_EQ(loaded.FileTotal(), read->hfsFileCount);
  EXPECT_EQ(loaded.DirectoryTotal(), read->folderCount);
  for (auto [a, b] : {std::pair{&loaded.hardLinkCount, &read->hardLinkCount}, {&loaded.symlinkCount, &read->symlinkCount},
                      {&loaded.blockDeviceCount, &read->blockDeviceCount}, {&loaded.charDeviceCount, &read->charDeviceCount},
                      {&loaded.socketCount, &read->socketCount}, {&loaded.fifoCount, &read->fifoCount},
                      {&loaded.journalBlocks, &read->journalBlocks}, {&loaded.userBlocks, &read->userBlocks},
                      {&loaded.attributes, &read->attributes}, {&loaded.journalInfoBlock, &read->journalInfoBlock}})
    EXPECT_EQ(*a, *b);
  EXPECT_GT(loaded.userBlocks, 0u);
  for (auto [a, b] : {std::pair{&loaded.extentsMeta, &read->extentsMeta}, {&loaded.catalogMeta, &read->catalogMeta},
                      {&loaded.attributesMeta, &read->attributesMeta}}) {
    EXPECT_EQ(a->nodeSize, b->nodeSize);
    EXPECT_EQ(a->totalNodes, b->totalNodes);
  }
  EXPECT_EQ(loaded.startupFork.totalBlocks.Get(), read->startupFork.totalBlocks.Get());
  EXPECT_EQ(loaded.GetBlockCount(), read->GetBlockCount());
  EXPECT_EQ(loaded.FreeBlocks(), read->FreeBlocks());
  EXPECT_EQ(loaded.FileBytes(), read->FileBytes());
  EXPECT_EQ(std::memcmp(loaded.Label(), read->Label(), 512), 0);
  EXPECT_EQ(std::memcmp(loaded.VolumeId(), read->VolumeId(), 16), 0);
  PartitionParameters again;
  loaded.SaveInformation(again);
  EXPECT_EQ(std::memcmp(again.FSSpecific, saved.FSSpecific, sizeof saved.FSSpecific), 0);

  // The loaded description sizes a target as the read volume does.
  auto fromRead = Unplaced(2 * read->GetBlockCount() * 2048);
  auto fromLoaded = Unplaced(2 * read->GetBlockCount() * 2048);
  FormatParameters format;
  fromRead->CalculateParameters(format, read.get());
  fromLoaded->CalculateParameters(format, &loaded);
  EXPECT_EQ(fromRead->GetBlockCount(), fromLoaded->GetBlockCount());
  EXPECT_EQ(fromRead->FreeBlocks(), fromLoaded->FreeBlocks());

  // The restore mode takes the counts from the description.
  auto restored = Open(disk.get());
  restored->ReadControlStructures(0, &decoded);
  EXPECT_FALSE(restored->controlStructuresRead);
  EXPECT_EQ(restored->hfsFileCount, read->hfsFileCount);
  EXPECT_EQ(restored->userBlocks, read->userBlocks);
  EXPECT_EQ(restored->FileBytes(), read->FileBytes());

  // A count of 0xFFFFFFFF is damage.
  for (unsigned long long PartitionParameters::*field :
       {&PartitionParameters::FilesCount, &PartitionParameters::HardLinkCount, &PartitionParameters::JournalSize}) {
    PartitionParameters damaged = decoded;
    damaged.*field = 0xFFFFFFFF;
    resizer::StoreBuilder b;
    resizer::Encode(damaged, b);
    const std::vector<unsigned char> bytes = b.Export();
    PartitionParameters back;
    resizer::StoreReader reader(bytes.data(), static_cast<unsigned int>(bytes.size()));
    resizer::Decode(back, reader);
    resizer::HFSPlusProcessor fresh;
    EXPECT_EQ(ErrorOf([&] { fresh.LoadInformation(back); }).second,
              "Internal error: Invalid generic partition information");
  }
  PartitionParameters damaged = decoded;
  damaged.SymLinkCount = 0xFFFFFFFF;
  auto refused = Open(disk.get());
  EXPECT_EQ(ErrorOf([&] { refused->ReadControlStructures(0, &damaged); }).first, resizer::InvalidFileSystem::kCode);
}

}  // namespace
