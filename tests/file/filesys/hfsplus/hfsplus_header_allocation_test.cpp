#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_allocation.h"
#include "file/filesys/hfsplus/hfsplus_journal.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"

namespace hfsplus_header_allocation_test {

using namespace hfsplus;

using Testing::CodeOf;

// D(start, count): an extent, short for the tests' tables.
constexpr auto D = ::hfsplus::MakeExtentDescriptor;

unsigned int NextCacheId() {
  static unsigned int id = 0x1558000;
  return ++id;
}

constexpr unsigned int kBlock = 4096;
constexpr unsigned int kBlocks = 64;

// A volume of 64 blocks of 4 KiB, not journaled: allocation file in block
// 1, extents file in block 2, catalog in blocks 3-6; blocks in `free` are
// free, every other block used.
struct Volume {
  explicit Volume(unsigned int sectorSize = 512, std::vector<BlockArea> free = {{10, 12}, {20, 27}, {40, 45}})
      : sector(sectorSize), sectors(static_cast<unsigned long long>(kBlocks) * kBlock / sectorSize),
        disk(sectors, sectorSize) {
    tHFSPlusVolumeHeader& h = header;
    h.signature[0] = 0x48;
    h.signature[1] = 0x2B;
    h.version.Set(4);
    h.attributes.Set(kVolumeUnmounted);
    std::memcpy(h.lastMountedVersion, "10.0", 4);
    h.modifyDate.Set(100);
    h.blockSize.Set(kBlock);
    h.totalBlocks.Set(kBlocks);
    h.writeCount.Set(0xFFFFFFFF);
    h.allocationFile.logicalSize.Set(kBlock);
    h.allocationFile.totalBlocks.Set(1);
    h.allocationFile.extents.extent[0] = D(1, 1);
    h.extentsFile.logicalSize.Set(kBlock);
    h.extentsFile.totalBlocks.Set(1);
    h.extentsFile.clumpSize.Set(kBlock);
    h.extentsFile.extents.extent[0] = D(2, 1);
    h.catalogFile.logicalSize.Set(4ull * kBlock);
    h.catalogFile.totalBlocks.Set(4);
    h.catalogFile.clumpSize.Set(8 * kBlock);
    h.catalogFile.extents.extent[0] = D(3, 4);
    SetFree(free);
  }
  void SetFree(const std::vector<BlockArea>& free) {
    unsigned char* bits = disk.Data().data() + kBlock;
    std::memset(bits, 0, kBlock);
    unsigned int count = 0;
    for (unsigned int b = 0; b < kBlocks; ++b) {
      bool isFree = false;
      for (const BlockArea& a : free) isFree = isFree || (b >= a.First() && b <= a.Last());
      if (isFree) {
        ++count;
      } else {
        bits[b / 8] = static_cast<unsigned char>(bits[b / 8] | (0x80u >> (b % 8)));
      }
    }
    header.freeBlocks.Set(count);
    Store();
  }
  void Store() {
    std::memcpy(disk.Data().data() + kVolumeHeaderOffset, &header, sizeof header);
    std::memcpy(disk.Data().data() + disk.Data().size() - kVolumeHeaderOffset, &header, sizeof header);
  }
  tHFSPlusVolumeHeader DiskHeader() const {
    tHFSPlusVolumeHeader h{};
    std::memcpy(&h, const_cast<Testing::MemoryDisk&>(disk).Data().data() + kVolumeHeaderOffset, sizeof h);
    return h;
  }
  unsigned int sector;
  unsigned long long sectors;
  Testing::MemoryDisk disk;
  tHFSPlusVolumeHeader header{};
};

// A B-tree file whose nodes take several blocks.
struct NodeFile : SpecialFile {
  NodeFile(unsigned int id, HFSPlusDriver* d, HFSPlusVolumeHeader* h, unsigned int blocksPerNode)
      : SpecialFile(id, d, nullptr, h, nullptr), perNode(blocksPerNode) {}
  unsigned int BlocksPerNode() const override { return perNode; }
  unsigned int perNode;
};

struct Mounted {
  explicit Mounted(Fdisk::SimpleDisk* disk, unsigned long long sectors, bool readOnly = false,
                   const std::vector<unsigned char>* filter = nullptr)
      : driver(disk, 0, sectors, NextCacheId(), readOnly) {
    HFSPlusMetadata& m = driver.Metadata();
    m.SetRemapTable(std::make_unique<HFSPlusReplayItemsMap>());
    const tHFSPlusVolumeHeader raw = driver.ReadRawVolumeHeader();
    driver.SetAllocationBlockSize(raw.blockSize.Get());
    HFSPlusVolumeHeader::DecideReadOnly(driver, raw);
    m.SetPrimaryVolumeHeader(
        std::make_unique<HFSPlusVolumeHeader>(&driver, kPrimaryVolumeHeader, sectors, nullptr, m.RemapTable()));
    m.SetAlternateVolumeHeader(
        std::make_unique<HFSPlusVolumeHeader>(&driver, kAlternateVolumeHeader, sectors, nullptr, m.RemapTable()));
    auto file = std::make_unique<AllocationFile>(&driver, nullptr, m.RemapTable(), &m.PrimaryVolumeHeaderRef(),
                                                 filter ? filter->data() : nullptr,
                                                 filter ? static_cast<unsigned int>(filter->size()) : 0);
    file->LoadBitmap();
    allocation = file.get();
    m.SetAllocationFile(std::move(file));
  }
  HFSPlusVolumeHeader& Primary() { return driver.Metadata().PrimaryVolumeHeaderRef(); }
  unsigned int Free() { return Primary().Image().freeBlocks.Get(); }
  HFSPlusDriver driver;
  AllocationFile* allocation = nullptr;
};

std::vector<std::pair<unsigned int, unsigned int>> Runs(const DriverExtentList& list) {
  std::vector<std::pair<unsigned int, unsigned int>> out;
  for (unsigned int i = 0; i < list.ExtentCount(); ++i)
    out.emplace_back(list[i].startBlock.Get(), list[i].blockCount.Get());
  return out;
}

void Fill(DriverExtentList& list, const std::vector<std::pair<unsigned int, unsigned int>>& runs) {
  for (const auto& [start, count] : runs) list.Add(BlockArea::FromLength(start, count));
}

// --- Volume headers ---

TEST(HfsEngineVolumeHeader, GeometryOnBothSectorSizes) {
  EXPECT_EQ(HFSPlusVolumeHeader::Start(kPrimaryVolumeHeader, 1000, 512), 2u);
  EXPECT_EQ(HFSPlusVolumeHeader::Offset(kPrimaryVolumeHeader, 512), 0u);
  EXPECT_EQ(HFSPlusVolumeHeader::Start(kAlternateVolumeHeader, 1000, 512), 998u);
  EXPECT_EQ(HFSPlusVolumeHeader::Offset(kAlternateVolumeHeader, 512), 0u);
  EXPECT_EQ(HFSPlusVolumeHeader::Start(kPrimaryVolumeHeader, 1000, 4096), 0u);
  EXPECT_EQ(HFSPlusVolumeHeader::Offset(kPrimaryVolumeHeader, 4096), 1024u);
  EXPECT_EQ(HFSPlusVolumeHeader::Start(kAlternateVolumeHeader, 1000, 4096), 999u);
  EXPECT_EQ(HFSPlusVolumeHeader::Offset(kAlternateVolumeHeader, 4096), 3072u);
  EXPECT_EQ(HFSPlusVolumeHeader::Offset(kPrimaryVolumeHeader, 1024), 0u);
  EXPECT_EQ(CodeOf([] { HFSPlusVolumeHeader::Start(kAlternateVolumeHeader, 0, 512); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([] { HFSPlusVolumeHeader::Offset(kPrimaryVolumeHeader, 0); }), 0x4000Eu);

  // On 4 KiB sectors the primary header lives 1024 bytes into sector 0 and
  // is flushed back there; the rest of sector 0 is untouched.
  Volume v(4096);
  for (int i = 0; i < 1024; ++i) v.disk.Data()[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 3);
  const std::vector<unsigned char> before = v.disk.Data();
  {
    Mounted m(&v.disk, v.sectors);
    EXPECT_EQ(m.Primary().AreaByOffset(0), SectorArea(0, 0));
    EXPECT_EQ(m.Primary().Offset(), 1024u);
    EXPECT_EQ(m.driver.Metadata().AlternateVolumeHeaderRef().AreaByOffset(0), SectorArea(63, 63));
    EXPECT_EQ(m.Primary().Image().totalBlocks.Get(), kBlocks);
    EXPECT_EQ(std::memcmp(m.Primary().Image().lastMountedVersion, "KTRM", 4), 0);
    m.Primary().SetDirty();
    m.Primary().Flush();
  }
  const tHFSPlusVolumeHeader h = v.DiskHeader();
  EXPECT_EQ(std::memcmp(h.lastMountedVersion, "KTRM", 4), 0);
  EXPECT_EQ(std::memcmp(v.disk.Data().data(), before.data(), 1024), 0);
  EXPECT_EQ(std::memcmp(v.disk.Data().data() + 1536, before.data() + 1536, before.size() - 1536), 0);
}

TEST(HfsEngineVolumeHeader, AcceptanceRows) {
  struct Row {
    const char* name;
    unsigned int sector;
    std::function<void(tHFSPlusVolumeHeader&)> change;
    unsigned int code;
    unsigned long long shorter = 0;
  };
  const std::vector<Row> rows = {
      {"H+ 4", 512, [](tHFSPlusVolumeHeader&) {}, 0},
      {"H+ 5", 512, [](tHFSPlusVolumeHeader& h) { h.version.Set(5); }, 0x4000D},
      {"HX 4", 512, [](tHFSPlusVolumeHeader& h) { h.signature[1] = 0x58; }, 0x4000D},
      {"HX 5", 512, [](tHFSPlusVolumeHeader& h) { h.signature[1] = 0x58; h.version.Set(5); }, 0},
      {"block 512 on 4096-byte sectors", 4096,
       [](tHFSPlusVolumeHeader& h) {
         h.blockSize.Set(512);
         h.totalBlocks.Set(512);
       },
       0x4000D},
      {"block 4096 on 512-byte sectors", 512, [](tHFSPlusVolumeHeader&) {}, 0},
      {"block size 0", 512, [](tHFSPlusVolumeHeader& h) { h.blockSize.Set(0); }, 0x4000D},
      {"block size 3", 512, [](tHFSPlusVolumeHeader& h) { h.blockSize.Set(3); }, 0x4000D},
      {"partition a sector short", 512, [](tHFSPlusVolumeHeader&) {}, 0x4000D, 1},
      {"total blocks past the partition", 512, [](tHFSPlusVolumeHeader& h) { h.totalBlocks.Set(65); }, 0x4000D},
      {"empty attributes and startup", 512,
       [](tHFSPlusVolumeHeader& h) {
         h.attributesFile = {};
         h.startupFile = {};
       },
       0},
      {"empty catalog", 512, [](tHFSPlusVolumeHeader& h) { h.catalogFile = {}; }, 0x4000D},
      {"empty extents file", 512, [](tHFSPlusVolumeHeader& h) { h.extentsFile = {}; }, 0x4000D},
      {"empty allocation file", 512, [](tHFSPlusVolumeHeader& h) { h.allocationFile = {}; }, 0x4000D},
      {"extent at block 0", 512, [](tHFSPlusVolumeHeader& h) { h.catalogFile.extents.extent[0] = D(0, 4); },
       0x4000D},
      {"extent past the total", 512, [](tHFSPlusVolumeHeader& h) { h.catalogFile.extents.extent[0] = D(61, 4); },
       0x4000D},
      {"extent wrapping 32 bits", 512,
       [](tHFSPlusVolumeHeader& h) {
         h.catalogFile.extents.extent[0] = D(0xFFFFFFFE, 6);
         h.catalogFile.totalBlocks.Set(6);
       },
       0x4000D},
      {"total blocks not the sum", 512, [](tHFSPlusVolumeHeader& h) { h.catalogFile.totalBlocks.Set(5); }, 0x4000D},
      {"catalog with eight full extents", 512,
       [](tHFSPlusVolumeHeader& h) {
         for (unsigned int i = 0; i < 8; ++i) h.catalogFile.extents.extent[i] = D(10 + 2 * i, 1);
         h.catalogFile.totalBlocks.Set(12);
       },
       0},
      {"extents file with eight full extents", 512,
       [](tHFSPlusVolumeHeader& h) {
         for (unsigned int i = 0; i < 8; ++i) h.extentsFile.extents.extent[i] = D(10 + 2 * i, 1);
         h.extentsFile.totalBlocks.Set(12);
       },
       0x4000D},
  };
  for (const Row& row : rows) {
    Volume v(row.sector);
    row.change(v.header);
    v.Store();
    HFSPlusDriver driver(&v.disk, 0, v.sectors - row.shorter, NextCacheId(), false);
    driver.SetAllocationBlockSize(kBlock);
    const unsigned int code = CodeOf([&] {
      HFSPlusVolumeHeader header(&driver, kPrimaryVolumeHeader, v.sectors - row.shorter, nullptr, nullptr);
    });
    EXPECT_EQ(code, row.code) << row.name;
  }
}

TEST(HfsEngineVolumeHeader, ReadOnlyDecisionTable) {
  struct Row {
    const char* name;
    std::uint32_t primary;
    std::uint32_t alternate;
    bool readOnly;
  };
  const std::vector<Row> rows = {
      {"clean", 0x0100, 0x0100, false},
      {"hardware lock", 0x0180, 0x0100, true},
      {"software lock", 0x8100, 0x0100, true},
      {"inconsistent", 0x0800, 0x0100, true},
      {"inconsistent and unmounted", 0x0900, 0x0900, false},
      // The alternate is a copy for repair tools: its state never decides.
      {"alternate inconsistent", 0x0100, 0x0800, false},
      {"alternate locked", 0x0100, 0x8100, false},
  };
  for (const Row& row : rows) {
    Volume v;
    v.header.attributes.Set(row.primary);
    v.Store();
    tHFSPlusVolumeHeader alternate = v.header;
    alternate.attributes.Set(row.alternate);
    std::memcpy(v.disk.Data().data() + v.disk.Data().size() - kVolumeHeaderOffset, &alternate, sizeof alternate);
    const std::vector<unsigned char> before = v.disk.Data();
    {
      Mounted m(&v.disk, v.sectors);
      EXPECT_EQ(m.driver.IsReadOnly(), row.readOnly) << row.name;
      if (row.readOnly) {
        EXPECT_EQ(std::memcmp(m.Primary().Image().lastMountedVersion, "10.0", 4), 0) << row.name;
        DriverExtentList list;
        EXPECT_EQ(CodeOf([&] { m.allocation->Allocate(100, 1, list); }), 0x4000Cu) << row.name;
        m.Primary().SetDirty();
        m.Primary().Flush();
        m.allocation->Flush();
      }
    }
    if (row.readOnly) {
      EXPECT_EQ(v.disk.Writes(), 0u) << row.name;
      EXPECT_EQ(v.disk.Data(), before) << row.name;
    }
  }
}

TEST(HfsEngineVolumeHeader, MountStampsStayInMemoryUntilAFlush) {
  Volume v;
  // Bootable: the unmounted bit keeps its value.
  {
    Volume boot;
    boot.header.finderInfo[1].Set(5);
    boot.Store();
    Mounted m(&boot.disk, boot.sectors);
    EXPECT_EQ(m.Primary().Image().attributes.Get(), 0x0900u);
  }
  const std::vector<unsigned char> before = v.disk.Data();
  Testing::TempDir dir;
  const std::string image = dir.Join("stamped.img");
  {
    Mounted m(&v.disk, v.sectors);
    const tHFSPlusVolumeHeader& h = m.Primary().Image();
    EXPECT_EQ(h.attributes.Get(), 0x0800u);  // inconsistent set, unmounted cleared
    EXPECT_EQ(std::memcmp(h.lastMountedVersion, "KTRM", 4), 0);
    EXPECT_EQ(h.writeCount.Get(), 0u);  // wraps
    EXPECT_NEAR(static_cast<double>(h.modifyDate.Get()), static_cast<double>(HFSPlusDates::CurrentLocalTime()), 5.0);
    // The alternate header is not stamped.
    EXPECT_EQ(m.driver.Metadata().AlternateVolumeHeaderRef().Image().attributes.Get(), 0x0100u);
    m.Primary().Flush();
    EXPECT_EQ(v.disk.Writes(), 0u);
    EXPECT_EQ(v.disk.Data(), before);

    // The alternate mirrors the primary, apart from what is its own.
    HFSPlusVolumeHeader& alternate = m.driver.Metadata().AlternateVolumeHeaderRef();
    m.Primary().Image().fileCount.Set(77);
    alternate = m.Primary();
    EXPECT_EQ(alternate.Image().fileCount.Get(), 77u);
    EXPECT_EQ(alternate.Image().writeCount.Get(), 0u);
    EXPECT_EQ(alternate.Image().attributes.Get(), 0x0100u);
    EXPECT_EQ(std::memcmp(alternate.Image().lastMountedVersion, "10.0", 4), 0);
    alternate = alternate;

    m.Primary().SetDirty();
    m.Primary().Flush();
    EXPECT_FALSE(m.Primary().IsDirty());
    m.Primary().SetThatVolumeUnmounted();
    EXPECT_EQ(m.Primary().Image().attributes.Get(), 0x0100u);
  }
  std::vector<unsigned char>& data = v.disk.Data();
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                               static_cast<std::streamsize>(data.size()));
  ASSERT_EQ(Testing::MissingPrograms({"file"}), "");
  const std::string shown = Testing::Capture("file -s '" + image + "'");
  EXPECT_NE(shown.find("last mounted by: 'KTRM'"), std::string::npos) << shown;
  std::memcpy(data.data() + kVolumeHeaderOffset + 20, before.data() + kVolumeHeaderOffset + 20, 4);
  Testing::WriteFile(image, 0, data);
  const std::string old = Testing::Capture("file -s '" + image + "'");
  // Only the modify date differs between the two, and file shows it.
  EXPECT_NE(shown, old);
}

// --- Allocation file ---

TEST(HfsEngineAllocation, TheWorkedExamples) {
  struct Row {
    const char* name;
    unsigned int count;
    std::vector<std::pair<unsigned int, unsigned int>> list;
    bool answer;
    std::vector<std::pair<unsigned int, unsigned int>> after;
    unsigned int free;
  };
  const std::vector<Row> rows = {
      {"5 blocks", 5, {}, true, {{40, 5}}, 12},
      {"12 blocks", 12, {}, true, {{20, 8}, {40, 4}}, 5},
      {"17 blocks", 17, {}, false, {}, 17},
      {"18 blocks", 18, {}, false, {}, 17},
      {"continues the last extent", 4, {{15, 5}}, true, {{15, 9}}, 13},
      {"after, then before", 8, {{30, 5}}, true, {{30, 5}, {40, 6}, {10, 2}}, 9},
      {"space between the ends is not searched", 10, {{30, 5}, {50, 3}}, false, {{30, 5}, {50, 3}}, 17},
  };
  for (const Row& row : rows) {
    Volume v;
    Mounted m(&v.disk, v.sectors);
    EXPECT_EQ(m.allocation->FreeBits(), 17u);
    DriverExtentList list;
    Fill(list, row.list);
    // The list's own blocks are in use.
    for (const auto& [s, c] : row.list) {
      BlockArea a = BlockArea::FromLength(s, c);
      for (unsigned int b = a.First(); b <= a.Last(); ++b)
        EXPECT_TRUE(m.allocation->BitmapRef().Bytes()[b / 8] & (0x80u >> (b % 8))) << row.name;
    }
    EXPECT_EQ(m.allocation->Allocate(100, row.count, list), row.answer) << row.name;
    EXPECT_EQ(Runs(list), row.after) << row.name;
    EXPECT_EQ(m.Free(), row.free) << row.name;
    EXPECT_EQ(m.allocation->FreeBits(), row.free) << row.name;
  }
  // A new place for a fork: its blocks and three more in one run.
  Volume v(512, {{10, 12}, {20, 27}, {40, 49}});
  Mounted m(&v.disk, v.sectors);
  DriverExtentList list;
  Fill(list, {{30, 2}, {35, 2}});
  const DriverExtentList& moved = m.allocation->DefragmentAndAllocate(100, 3, list);
  EXPECT_EQ(Runs(moved), (std::vector<std::pair<unsigned int, unsigned int>>{{20, 7}}));
  EXPECT_EQ(m.Free(), 18u);
  EXPECT_EQ(Runs(list), (std::vector<std::pair<unsigned int, unsigned int>>{{30, 2}, {35, 2}}));
  const std::vector<BlockArea> free = m.allocation->BitmapRef().FreeAreas();
  EXPECT_EQ(free, (std::vector<BlockArea>{{10, 12}, {27, 27}, {30, 31}, {35, 36}, {40, 49}}));
  DriverExtentList big;
  Fill(big, {{30, 2}});
  EXPECT_EQ(m.allocation->DefragmentAndAllocate(100, 17, big).ExtentCount(), 0u);
  EXPECT_EQ(m.Free(), 18u);
}

TEST(HfsEngineAllocation, BTreeGrowthSteps) {
  // 4 blocks per node, a step of 8 blocks: the one run that holds whole nodes.
  {
    Volume v;
    Mounted m(&v.disk, v.sectors);
    NodeFile catalog(SpecialFile::kCatalogFileId, &m.driver, &m.Primary(), 4);
    EXPECT_EQ(AllocationFile::GrowthStep(catalog, kBlock), 8u);
    EXPECT_TRUE(m.allocation->Allocate(catalog));
    EXPECT_EQ(Runs(catalog.Extents()), (std::vector<std::pair<unsigned int, unsigned int>>{{3, 4}, {20, 8}}));
    EXPECT_EQ(m.Free(), 9u);
  }
  // A step of 4 blocks where no free run holds a whole node: false, nothing kept.
  {
    Volume v(512, {{10, 12}, {40, 42}});
    v.header.catalogFile.clumpSize.Set(4 * kBlock);
    v.Store();
    Mounted m(&v.disk, v.sectors);
    NodeFile catalog(SpecialFile::kCatalogFileId, &m.driver, &m.Primary(), 4);
    EXPECT_FALSE(m.allocation->Allocate(catalog));
    EXPECT_EQ(m.allocation->FreeBits(), 6u);
    EXPECT_EQ(m.allocation->BitmapRef().FreeAreas(), (std::vector<BlockArea>{{10, 12}, {40, 42}}));
  }
  // A clump of 0 (the kernel's attributes file) still grows by one node; a
  // step above the free blocks is a full disk (false), not damage.
  {
    Volume v(512, {{10, 12}});
    v.header.catalogFile.clumpSize.Set(0);
    v.header.extentsFile.clumpSize.Set(16 * kBlock);
    v.Store();
    Mounted m(&v.disk, v.sectors);
    NodeFile catalog(SpecialFile::kCatalogFileId, &m.driver, &m.Primary(), 2);
    EXPECT_EQ(AllocationFile::GrowthStep(catalog, kBlock), 2u);
    EXPECT_TRUE(m.allocation->Allocate(catalog));
    NodeFile extents(SpecialFile::kExtentsFileId, &m.driver, &m.Primary(), 1);
    EXPECT_FALSE(m.allocation->Allocate(extents));
    EXPECT_EQ(m.allocation->DefragmentAndAllocate(extents).ExtentCount(), 0u);
    EXPECT_EQ(m.Free(), 1u);
  }
  // The extents file with eight extents answers false without searching.
  {
    Volume v;
    for (unsigned int i = 0; i < 8; ++i) v.header.extentsFile.extents.extent[i] = D(50 + i, 1);
    v.header.extentsFile.totalBlocks.Set(8);
    v.header.extentsFile.logicalSize.Set(8ull * kBlock);
    v.Store();
    Mounted m(&v.disk, v.sectors);
    NodeFile extents(SpecialFile::kExtentsFileId, &m.driver, &m.Primary(), 1);
    EXPECT_FALSE(m.allocation->Allocate(extents));
    EXPECT_EQ(m.Free(), 17u);
  }
}

TEST(HfsEngineAllocation, RefusalsFreeingAndFlush) {
  Volume v;
  {
    Mounted m(&v.disk, v.sectors);
    DriverExtentList list;
    for (unsigned int id : {3u, 4u, 6u, 8u}) {
      EXPECT_EQ(CodeOf([&] { m.allocation->Allocate(id, 1, list); }), 0x4000Eu) << id;
      EXPECT_EQ(CodeOf([&] { m.allocation->DefragmentAndAllocate(id, 1, list); }), 0x4000Eu) << id;
    }
    EXPECT_EQ(CodeOf([&] { m.allocation->Allocate(*m.allocation); }), 0x4000Eu);
    EXPECT_EQ(CodeOf([&] { m.allocation->DefragmentAndAllocate(*m.allocation); }), 0x4000Eu);
    EXPECT_FALSE(m.allocation->Allocate(100, 0, list));

    // A Flush without changes writes nothing; an empty Free changes nothing.
    m.allocation->Free(list);
    EXPECT_FALSE(m.allocation->IsDirty());
    m.allocation->Flush();
    EXPECT_EQ(v.disk.Writes(), 0u);

    ASSERT_TRUE(m.allocation->Allocate(100, 5, list));
    EXPECT_EQ(Runs(list), (std::vector<std::pair<unsigned int, unsigned int>>{{40, 5}}));
    EXPECT_EQ(m.Free(), 12u);
    // Blocks already free give no space back: only the bits cleared count.
    DriverExtentList partly;
    Fill(partly, {{10, 3}, {40, 5}});
    m.allocation->Free(partly);
    EXPECT_EQ(m.Free(), 17u);
    m.allocation->Free(list);
    EXPECT_EQ(m.Free(), 17u);
    EXPECT_EQ(m.allocation->FreeBits(), 17u);
    EXPECT_EQ(CodeOf([&] {
                DriverExtentList outside;
                Fill(outside, {{60, 10}});
                m.allocation->Free(outside);
              }),
              0x4000Du);
    DriverExtentList three;
    ASSERT_TRUE(m.allocation->Allocate(100, 3, three));
    EXPECT_EQ(Runs(three), (std::vector<std::pair<unsigned int, unsigned int>>{{10, 3}}));
    EXPECT_EQ(m.Free(), 14u);
    m.allocation->Flush();
    EXPECT_EQ(m.Primary().Image().nextAllocation.Get(), 20u);
    EXPECT_TRUE(m.driver.ConsistencyBits() & HFSPlusDriver::kAllocationConsistent);
    m.Primary().Flush();
  }
  // The bitmap on disk is the one in memory.
  const unsigned char* bits = v.disk.Data().data() + kBlock;
  for (unsigned int b = 0; b < kBlocks; ++b) {
    const bool used = bits[b / 8] & (0x80u >> (b % 8));
    const bool free = (b >= 20 && b <= 27) || (b >= 40 && b <= 45);
    EXPECT_EQ(used, !free) << b;
  }
  EXPECT_EQ(v.DiskHeader().freeBlocks.Get(), 14u);
  EXPECT_EQ(v.DiskHeader().nextAllocation.Get(), 20u);
  // A full volume's next allocation is the total.
  Volume full(512, {{10, 10}});
  {
    Mounted m(&full.disk, full.sectors);
    DriverExtentList list;
    ASSERT_TRUE(m.allocation->Allocate(100, 1, list));
    m.allocation->Flush();
    EXPECT_EQ(m.Primary().Image().nextAllocation.Get(), kBlocks);
  }
}

TEST(HfsEngineAllocation, AFilterBitmapKeepsTheAllocationFileUnread) {
  Volume v;
  std::vector<unsigned char> filter(8, 0xFF);
  filter[1] = 0x00;  // blocks 8-15 free
  Testing::FaultyDisk faulty(&v.disk);
  for (unsigned int s = 8; s < 16; ++s) faulty.FailSector(s, Fdisk::DiskOpRead);
  {
    Mounted m(&faulty, v.sectors, true, &filter);
    EXPECT_EQ(m.allocation->FreeBits(), 8u);
    EXPECT_EQ(m.allocation->BitmapRef().FreeAreas(), (std::vector<BlockArea>{{8, 15}}));
  }
  // Without the filter the same disk has to be read there.
  EXPECT_NE(CodeOf([&] { Mounted m(&faulty, v.sectors); }), 0u);
  std::vector<unsigned char> small(7, 0xFF);
  EXPECT_EQ(CodeOf([&] { Mounted m(&v.disk, v.sectors, true, &small); }), 0x4000Eu);
}

}  // namespace
