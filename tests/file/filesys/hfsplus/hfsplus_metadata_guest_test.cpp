#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_allocation.h"
#include "file/filesys/hfsplus/hfsplus_driver.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/guest_cache.h"
#include "testing/partclone_domain.h"
#include "testing/guest_vm.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/hfsplus/hfsplus_raw_volume.h"

namespace hfsplus_metadata_guest_test {

using namespace hfsplus;
using Testing::Quote;

using Testing::CodeOf;

// A grown xorriso volume of 2 KiB blocks that the guest kernel filled with
// folders of small files, so the catalog grew between data allocations and
// lies in several extents. Made once per build directory.
std::string FilledVolume() {
  return Testing::GuestMadeImage("hfsplus-metadata-1", "plus", [&](const std::string& image, const std::string& ready) {
    Testing::TempDir work;
    const std::string src = work.Join("src");
    std::filesystem::create_directories(src + "/base");
    std::ofstream(src + "/base/one") << "base";
    const std::string iso = work.Join("g.iso");
    int status = 0;
    std::string out = Testing::Capture("xorriso -as mkisofs -hfsplus -hfsplus-block-size 2048 -R -V META -o " +
                                           Quote(iso) + " " + Quote(src) + " 2>&1",
                                       &status);
    EXPECT_EQ(status, 0) << "xorriso (package xorriso): " << out;
    out = Testing::Capture("xorriso -indev " + Quote(iso) + " -report_system_area plain 2>&1");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(APM start and size :\s+2\s+(\d+)\s+(\d+))"))) << out;
    const std::string made = work.Join("g.img");
    out = Testing::Capture("python3 " + Quote(Testing::SourcePath("tests/resizer/hfsplus/normalise.py")) + " " +
                               Quote(iso) + " " + (m.empty() ? std::string("0") : m[1].str()) + " " + Quote(made) +
                               " --grow-to 8192 2>&1",
                           &status);
    EXPECT_EQ(status, 0) << out;
    const std::string tree = work.Join("tree");
    const std::string data(3000, 'd');
    for (int folder = 0; folder < 12; ++folder) {
      const std::string f = tree + "/folder-" + std::to_string(folder);
      std::filesystem::create_directories(f);
      for (int file = 0; file < 40; ++file)
        std::ofstream(f + "/a-rather-long-file-name-that-fills-catalog-nodes-" + std::to_string(file)) << data;
    }
    EXPECT_EQ(Testing::RunShell("cd " + Quote(tree) + " && tar -cf ../tree.tar ."), 0);
    Testing::FillAndKeep("hfsplus", made, work.Join("tree.tar"), image, ready);
  });
}

// Bytes of the image as od shows them.
std::vector<unsigned char> Od(const std::string& image, unsigned long long offset, unsigned int count) {
  int status = 0;
  const std::string out = Testing::Capture("od -An -v -tu1 -j " + std::to_string(offset) + " -N " +
                                               std::to_string(count) + " " + Quote(image),
                                           &status);
  EXPECT_EQ(status, 0) << "od (package coreutils)";
  std::istringstream in(out);
  std::vector<unsigned char> bytes;
  unsigned int b = 0;
  while (in >> b) bytes.push_back(static_cast<unsigned char>(b));
  EXPECT_EQ(bytes.size(), count);
  return bytes;
}

unsigned long long Be(const std::vector<unsigned char>& b, std::size_t at, unsigned int n) {
  unsigned long long v = 0;
  for (unsigned int k = 0; k < n; ++k) v = v << 8 | b.at(at + k);
  return v;
}

struct Extent {
  unsigned long long start, count;
};

// The catalog's fork as the volume header holds it, taken with od.
struct CatalogFork {
  unsigned int blockSize = 0;
  unsigned long long size = 0;
  std::vector<Extent> extents;
};

// The catalog's records in the extents overflow file, in key order, read
// raw through the codec.
std::vector<tHFSPlusExtentRecord> OverflowRecords(const std::string& image) {
  const HfsEngineTest::RawVolume v = HfsEngineTest::OpenRaw(image);
  const std::vector<unsigned char> tree = HfsEngineTest::ForkBytes(v, v.header.extentsFile);
  std::vector<tHFSPlusExtentRecord> out;
  HfsEngineTest::WalkLeaves(tree, [&](std::span<const unsigned char> record, std::size_t keyBytes) {
    const ExtentsOverflowFileKey key(record);
    if (key.FileId() != kCatalogFileId || key.ForkType() != kDataFork) return;
    tHFSPlusExtentRecord extents{};
    EXPECT_TRUE(DecodeFrom(record.subspan(keyBytes), extents));
    out.push_back(extents);
  });
  return out;
}

CatalogFork ForkOf(const std::string& image) {
  const std::vector<unsigned char> h = Od(image, 1024, 512);
  CatalogFork fork;
  fork.blockSize = static_cast<unsigned int>(Be(h, 40, 4));
  fork.size = Be(h, 272, 8);
  for (unsigned int k = 0; k < 8; ++k) {
    const Extent e{Be(h, 272 + 16 + 8 * k, 4), Be(h, 272 + 20 + 8 * k, 4)};
    if (e.count == 0) break;
    fork.extents.push_back(e);
  }
  for (const tHFSPlusExtentRecord& r : OverflowRecords(image))
    for (const tHFSPlusExtentDescriptor& d : r.extent)
      if (d.blockCount.Get() != 0) fork.extents.push_back({d.startBlock.Get(), d.blockCount.Get()});
  return fork;
}

std::vector<unsigned char> DdExtents(const std::string& image, const CatalogFork& fork, const Testing::TempDir& dir) {
  const std::string out = dir.Join("dd.bin");
  std::string command = ": > " + Quote(out);
  for (const Extent& e : fork.extents)
    command += " && dd if=" + Quote(image) + " bs=" + std::to_string(fork.blockSize) + " skip=" +
               std::to_string(e.start) + " count=" + std::to_string(e.count) + " status=none >> " + Quote(out);
  EXPECT_EQ(Testing::RunShell(command), 0) << "dd (package coreutils)";
  std::vector<unsigned char> bytes = Testing::ReadFile(out, 0, static_cast<std::size_t>(std::filesystem::file_size(out)));
  bytes.resize(static_cast<std::size_t>(fork.size));
  return bytes;
}

unsigned int g_cacheId = 0x1541000;

struct Opened {
  Opened(const std::string& image, bool readOnly)
      : disk(Testing::FileDisk::Open(image)),
        driver(disk.get(), 0, std::filesystem::file_size(image) / 512, ++g_cacheId, readOnly) {
    HFSPlusMetadata& m = driver.Metadata();
    m.SetRemapTable(std::make_unique<HFSPlusReplayItemsMap>());
    driver.SetAllocationBlockSize(driver.ReadRawVolumeHeader().blockSize.Get());
    m.SetPrimaryVolumeHeader(std::make_unique<HFSPlusVolumeHeader>(&driver, nullptr, m.RemapTable(), false));
    m.SetAlternateVolumeHeader(std::make_unique<HFSPlusVolumeHeader>(&driver, nullptr, m.RemapTable(), true));
    m.PrimaryVolumeHeaderRef().Load();
    m.AlternateVolumeHeaderRef().Load();
    m.SetCatalogFile(std::make_unique<SpecialFile>(SpecialFile::kCatalogFileId, &driver, nullptr,
                                                   &m.PrimaryVolumeHeaderRef(), m.RemapTable()));
    // The extents overflow file is not loaded yet: its records are given
    // as the raw reader finds them.
    for (const tHFSPlusExtentRecord& r : OverflowRecords(image)) Catalog().AddOverflowExtents(r);
  }
  SpecialFile& Catalog() { return driver.Metadata().CatalogFileRef(); }
  std::unique_ptr<Testing::FileDisk> disk;
  HFSPlusDriver driver;
};

std::string Md5(const std::string& path) {
  std::string out = Testing::Capture("md5sum " + Quote(path));
  return out.substr(0, out.find(' '));
}

// The kernel-filled catalog read through SpecialFile::Read is the dd of the
// extents that od shows in the volume header.
TEST(HfsEngineMetadataGuest, CatalogReadsAsDdOfItsExtents) {
  const std::string image = FilledVolume();
  Testing::TempDir dir;
  const CatalogFork fork = ForkOf(image);
  ASSERT_GT(fork.extents.size(), 8u) << "the fill left the catalog in its eight inline extents";
  const std::vector<unsigned char> expected = DdExtents(image, fork, dir);

  Opened v(image, true);
  SpecialFile& catalog = v.Catalog();
  {
    // Before its overflow extents come, the catalog maps no offset.
    SpecialFile bare(kCatalogFileId, &v.driver, nullptr, &v.driver.Metadata().PrimaryVolumeHeaderRef(), nullptr);
    EXPECT_FALSE(bare.IsProperlyInitialized());
    EXPECT_EQ(CodeOf([&] { bare.AreaByOffset(0); }), 0x4000Du);
  }
  ASSERT_TRUE(catalog.IsProperlyInitialized());
  ASSERT_EQ(catalog.Extents().ExtentCount(), fork.extents.size());
  for (unsigned int k = 0; k < fork.extents.size(); ++k) {
    EXPECT_EQ(catalog.Extents()[k].startBlock.Get(), fork.extents[k].start);
    EXPECT_EQ(catalog.Extents()[k].blockCount.Get(), fork.extents[k].count);
  }
  std::vector<unsigned char> got(static_cast<std::size_t>(catalog.Size()));
  unsigned long done = 0;
  catalog.Read(got.data(), 0, static_cast<unsigned long>(got.size()), done);
  EXPECT_EQ(done, got.size());
  EXPECT_TRUE(got == expected);

  std::vector<unsigned char> b(4096);
  EXPECT_EQ(CodeOf([&] { catalog.Read(b.data(), 511, 1, done); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { catalog.Read(b.data(), catalog.Size() - 512, 512, done); }), 0u);
  EXPECT_EQ(CodeOf([&] { catalog.Read(b.data(), catalog.Size() - 512, 513, done); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { catalog.Truncate(0); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { catalog.SetTime(1, 2, 3); }), 0x4000Eu);
  // The header node describes itself as the engine checks it.
  tBTNodeDescriptor node{};
  std::memcpy(&node, got.data(), sizeof node);
  EXPECT_FALSE(JournaledFileSystemObject::IsNodeDescriptorInvalid(node));
  EXPECT_FALSE(JournaledFileSystemObject::IsNodeSizeInvalid(got.data() + sizeof node));
}

// One catalog node rewritten with a changed byte reaches the disk where dd
// reads it; every other byte of the volume stays (cmp); a read-only driver
// refuses and leaves the image's md5sum as it was.
TEST(HfsEngineMetadataGuest, ARewrittenNodeLandsWhereDdReadsIt) {
  const std::string source = FilledVolume();
  Testing::TempDir dir;
  const std::string image = dir.Join("rw.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(source) + " " + Quote(image)), 0);
  const CatalogFork fork = ForkOf(image);
  ASSERT_GE(fork.extents.size(), 2u);
  const unsigned int nodeSize = static_cast<unsigned int>(Be(Od(image, fork.extents[0].start * fork.blockSize + 14 + 18, 2), 0, 2));
  ASSERT_GE(nodeSize, 512u);
  // A node in the second extent, and a byte in its middle.
  const unsigned long long forkOffset = fork.extents[0].count * fork.blockSize;
  const unsigned long long diskByte = fork.extents[1].start * fork.blockSize + 300;
  const unsigned char before = Od(image, diskByte, 1)[0];
  {
    Opened v(image, false);
    std::vector<unsigned char> node(nodeSize);
    unsigned long done = 0;
    v.Catalog().Read(node.data(), static_cast<long long>(forkOffset), nodeSize, done);
    node[300] = static_cast<unsigned char>(before ^ 0xA5);
    v.Catalog().Write(node.data(), static_cast<long long>(forkOffset), nodeSize, done);
    EXPECT_EQ(done, nodeSize);
    v.Catalog().InternalFlush();
    EXPECT_TRUE(v.Catalog().AreasToFlush().empty());
  }
  int status = 0;
  const std::string dd = Testing::Capture("dd if=" + Quote(image) + " bs=1 skip=" + std::to_string(diskByte) +
                                              " count=1 status=none | od -An -tu1",
                                          &status);
  EXPECT_EQ(std::stoi(dd), before ^ 0xA5);
  const std::string diff = Testing::Capture("cmp -l " + Quote(source) + " " + Quote(image), &status);
  EXPECT_EQ(diff.find('\n'), diff.size() - 1) << diff;  // exactly one byte differs
  EXPECT_EQ(std::stoull(diff), diskByte + 1) << diff;     // cmp counts from 1

  const std::string ro = dir.Join("ro.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(source) + " " + Quote(ro)), 0);
  const std::string md5 = Md5(ro);
  {
    Opened v(ro, true);
    std::vector<unsigned char> node(nodeSize, 0);
    unsigned long done = 0;
    EXPECT_EQ(CodeOf([&] { v.Catalog().Write(node.data(), 0, nodeSize, done); }), 0x4000Cu);
    v.Catalog().Flush();
  }
  EXPECT_EQ(Md5(ro), md5);
}

struct InMemoryJournal : HFSPlusJournalBase {
  using HFSPlusJournalBase::HFSPlusJournalBase;
  long long Size() override { return 0; }
  SectorArea AreaByOffset(long long) override { return {}; }
  bool IsReplayedForReal() const override { return false; }
  void RealReplay() override { ADD_FAILURE() << "a read replayed the journal"; }
};

// With a remap table filled by the test (as a virtual replay will fill it),
// the kernel-written catalog reads with the journal copies, including reads
// that begin inside an item, and the image keeps its md5sum.
TEST(HfsEngineMetadataGuest, RemappedSectorsReadFromTheJournal) {
  const std::string source = FilledVolume();
  Testing::TempDir dir;
  const std::string image = dir.Join("overlay.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(source) + " " + Quote(image)), 0);
  const std::string md5 = Md5(image);
  const CatalogFork fork = ForkOf(image);
  const unsigned long long perBlock = fork.blockSize / 512;
  // Home sector of every catalog sector, in fork order.
  std::vector<unsigned long long> homes;
  for (const Extent& e : fork.extents)
    for (unsigned long long s = e.start * perBlock; s < (e.start + e.count) * perBlock; ++s) homes.push_back(s);
  homes.resize(static_cast<std::size_t>(fork.size / 512));
  // Journal copies: some sectors of the last blocks of the volume.
  const unsigned long long journal = (8192 - 16) * perBlock;
  {
    Opened v(image, true);
    HFSPlusMetadata& m = v.driver.Metadata();
    m.SetLog(std::make_unique<InMemoryJournal>(&v.driver, nullptr, m.RemapTable()));
    SpecialFile catalog(kCatalogFileId, &v.driver, &m.LogRef(), &m.PrimaryVolumeHeaderRef(), m.RemapTable());
    for (const tHFSPlusExtentRecord& r : OverflowRecords(image)) catalog.AddOverflowExtents(r);
    std::map<unsigned long long, unsigned long long> remap;  // home -> journal sector
    auto add = [&](unsigned long long home, unsigned long long to, unsigned long long n) {
      m.RemapTableRef().Add({resizer::hfsplus::SectorRange::FromLength(home, n), resizer::hfsplus::SectorRange::FromLength(to, n)});
      for (unsigned long long k = 0; k < n; ++k) remap[home + k] = to + k;
    };
    add(homes[0], journal, 8);          // the header node
    add(homes[2], journal + 20, 2);     // a later transaction inside it
    add(homes[40], journal + 30, 12);   // across a block of the fork
    const std::vector<unsigned char> disk = Testing::ReadFile(image, 0, static_cast<std::size_t>(std::filesystem::file_size(image)));
    std::vector<unsigned char> expected;
    for (unsigned long long s : homes) {
      const unsigned long long from = remap.count(s) ? remap[s] : s;
      expected.insert(expected.end(), disk.begin() + static_cast<long long>(from * 512),
                      disk.begin() + static_cast<long long>((from + 1) * 512));
    }
    std::vector<unsigned char> got(expected.size());
    unsigned long done = 0;
    catalog.Read(got.data(), 0, static_cast<unsigned long>(got.size()), done);
    EXPECT_TRUE(got == expected);
    EXPECT_FALSE(got == DdExtents(image, fork, dir)) << "the journal copies equal their homes";
    for (std::size_t k = 0; k < 60; ++k) {
      std::vector<unsigned char> piece(1500);
      catalog.Read(piece.data(), static_cast<long long>(k * 512), 1500, done);
      ASSERT_TRUE(std::equal(piece.begin(), piece.end(), expected.begin() + static_cast<long long>(k * 512))) << k;
    }
  }
  EXPECT_EQ(Md5(image), md5);
}

// partclone's used blocks of an HFS+ image.
std::vector<bool> PartcloneUsed(const std::string& image, unsigned int blocks, unsigned int blockSize) {
  Testing::TempDir work;
  const std::string domain = work.Join("domain.log");
  int status = 0;
  const std::string out = Testing::Capture(
      "partclone.hfsp -D -s " + Quote(image) + " -o " + Quote(domain) + " -L /dev/null 2>&1", &status);
  EXPECT_EQ(status, 0) << "partclone.hfsp (package partclone): " << out;
  std::vector<bool> used(blocks, false);
  for (const Testing::DomainRange& r : Testing::ReadDomainLog(domain)) {
    if (!r.used) continue;
    const unsigned long long first = r.at / blockSize;
    const unsigned long long end = first + r.bytes / blockSize;
    EXPECT_LE(end, blocks);
    for (unsigned long long b = first; b < end && b < blocks; ++b) used[b] = true;
  }
  return used;
}

// The kernel-filled volume mounted through the checking header objects and
// the allocation file: the loaded bitmap is partclone's used blocks; after
// Allocate, Free and Flush partclone shows the new ones and the header's
// next allocation is the first free block.
TEST(HfsEngineMetadataGuest, AllocationFileAgreesWithPartclone) {
  const std::string source = FilledVolume();
  Testing::TempDir work;
  const std::string image = work.Join("alloc.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(source) + " " + Quote(image)), 0);
  const std::vector<unsigned char> h = Od(image, 1024, 512);
  // The kernel marks a clean unmount in the primary header only; its
  // alternate header still says "inconsistent". The primary decides, so the
  // driver may write. The copy gets a clean alternate header all the same,
  // so that the bytes compared below are the kernel's and the driver's own.
  const unsigned long long alternateAt = std::filesystem::file_size(image) - 1024;
  {
    auto disk = Testing::FileDisk::Open(image);
    HFSPlusDriver driver(disk.get(), 0, std::filesystem::file_size(image) / 512, ++g_cacheId, false);
    driver.SetAllocationBlockSize(static_cast<unsigned int>(Be(h, 40, 4)));
    const tHFSPlusVolumeHeader alternate = HFSPlusVolumeHeader::ReadRaw(driver, kAlternateVolumeHeader);
    EXPECT_EQ(alternate.attributes.Get() & 0x0900u, 0x0800u);
    HFSPlusVolumeHeader::DecideReadOnly(driver, driver.ReadRawVolumeHeader());
    EXPECT_FALSE(driver.IsReadOnly());
  }
  ASSERT_EQ(Testing::RunShell("printf '\\000\\000\\001\\000' | dd of=" + Quote(image) + " bs=1 seek=" +
                              std::to_string(alternateAt + 4) + " conv=notrunc status=none"),
            0);
  const unsigned int blockSize = static_cast<unsigned int>(Be(h, 40, 4));
  const unsigned int blocks = static_cast<unsigned int>(Be(h, 44, 4));
  const std::vector<bool> before = PartcloneUsed(image, blocks, blockSize);
  std::vector<bool> expected = before;
  {
    auto disk = Testing::FileDisk::Open(image);
    const unsigned long long sectors = std::filesystem::file_size(image) / 512;
    HFSPlusDriver driver(disk.get(), 0, sectors, ++g_cacheId, false);
    HFSPlusMetadata& m = driver.Metadata();
    m.SetRemapTable(std::make_unique<HFSPlusReplayItemsMap>());
    const tHFSPlusVolumeHeader raw = driver.ReadRawVolumeHeader();
    driver.SetAllocationBlockSize(raw.blockSize.Get());
    HFSPlusVolumeHeader::DecideReadOnly(driver, raw);
    ASSERT_FALSE(driver.IsReadOnly());
    m.SetPrimaryVolumeHeader(
        std::make_unique<HFSPlusVolumeHeader>(&driver, kPrimaryVolumeHeader, sectors, nullptr, m.RemapTable()));
    m.SetAlternateVolumeHeader(
        std::make_unique<HFSPlusVolumeHeader>(&driver, kAlternateVolumeHeader, sectors, nullptr, m.RemapTable()));
    auto file = std::make_unique<AllocationFile>(&driver, nullptr, m.RemapTable(), &m.PrimaryVolumeHeaderRef(),
                                                 nullptr, 0);
    AllocationFile& allocation = *file;
    m.SetAllocationFile(std::move(file));
    allocation.LoadBitmap();
    unsigned int clear = 0;
    for (unsigned int b = 0; b < blocks; ++b) {
      const bool used = (allocation.BitmapRef().Bytes()[b / 8] & (0x80u >> (b % 8))) != 0;
      ASSERT_EQ(used, before[b]) << "block " << b;
      clear += used ? 0 : 1;
    }
    EXPECT_EQ(allocation.FreeBits(), clear);
    EXPECT_EQ(m.PrimaryVolumeHeaderRef().Image().freeBlocks.Get(), clear);

    DriverExtentList dropped, kept;
    ASSERT_TRUE(allocation.Allocate(100, 10, dropped));
    ASSERT_TRUE(allocation.Allocate(101, 5, kept));
    allocation.Free(dropped);
    for (unsigned int i = 0; i < kept.ExtentCount(); ++i)
      for (unsigned int k = 0; k < kept[i].blockCount.Get(); ++k) expected[kept[i].startBlock.Get() + k] = true;
    EXPECT_EQ(m.PrimaryVolumeHeaderRef().Image().freeBlocks.Get(), clear - 5);
    allocation.Flush();
    m.PrimaryVolumeHeaderRef().SetThatVolumeUnmounted();
    m.PrimaryVolumeHeaderRef().Flush();
  }
  EXPECT_EQ(PartcloneUsed(image, blocks, blockSize), expected);
  const std::vector<unsigned char> after = Od(image, 1024, 512);
  unsigned int firstFree = 0;
  while (firstFree < blocks && expected[firstFree]) ++firstFree;
  EXPECT_EQ(Be(after, 52, 4), firstFree);
  EXPECT_EQ(std::string(after.begin() + 8, after.begin() + 12), "KTRM");
}

}  // namespace
