#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_driver.h"
#include "testing/fdisk_disks.h"

namespace hfsplus_driver_test {

using namespace hfsplus;

template <class F>
Common::Error ErrorOf(F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

template <class F>
unsigned int CodeOf(F&& f) {
  return ErrorOf(std::forward<F>(f)).GetCode();
}

// D(start, count): an extent, short for the tests' tables.
constexpr auto D = ::hfsplus::MakeExtentDescriptor;

// A small volume in memory: 4 KiB blocks on 512-byte sectors, 515 sectors
// (64 whole blocks and a partial one that holds the alternate header), the
// catalog in blocks 3-4, 10 and 20, every other byte a pattern.
constexpr unsigned long long kSectors = 515;
constexpr unsigned int kBlock = 4096;
constexpr unsigned int kBlocks = 64;
const std::vector<unsigned int> kCatalogBlocks = {3, 4, 10, 20};

struct Volume {
  explicit Volume(unsigned long long sectors = kSectors) : disk(sectors) {
    auto& data = disk.Data();
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 512);
    tHFSPlusVolumeHeader h{};
    h.signature[0] = 0x48;
    h.signature[1] = 0x2B;
    h.version.Set(4);
    h.blockSize.Set(kBlock);
    h.totalBlocks.Set(kBlocks);
    h.catalogFile.logicalSize.Set(4ull * kBlock);
    h.catalogFile.totalBlocks.Set(4);
    h.catalogFile.extents.extent[0] = D(3, 2);
    h.catalogFile.extents.extent[1] = D(10, 1);
    h.catalogFile.extents.extent[2] = D(20, 1);
    h.extentsFile.logicalSize.Set(kBlock);
    h.extentsFile.totalBlocks.Set(1);
    h.extentsFile.extents.extent[0] = D(30, 1);
    std::memcpy(data.data() + kVolumeHeaderOffset, &h, sizeof h);
    std::memcpy(data.data() + data.size() - kVolumeHeaderOffset, &h, sizeof h);
    original = data;
  }
  // The catalog's bytes as the disk holds them.
  std::vector<unsigned char> Catalog() {
    std::vector<unsigned char> out;
    for (unsigned int b : kCatalogBlocks)
      out.insert(out.end(), disk.Data().begin() + b * kBlock, disk.Data().begin() + (b + 1) * kBlock);
    return out;
  }
  Testing::MemoryDisk disk;
  std::vector<unsigned char> original;
};

unsigned int NextCacheId() {
  static unsigned int id = 0x1540000;
  return ++id;
}

// A driver with both headers and the catalog loaded, as mounting will.
struct Mounted {
  explicit Mounted(Fdisk::SimpleDisk* disk, bool readOnly = false, unsigned long long sectors = kSectors)
      : driver(disk, 0, sectors, NextCacheId(), readOnly) {
    HFSPlusMetadata& m = driver.Metadata();
    m.SetRemapTable(std::make_unique<HFSPlusReplayItemsMap>());
    const tHFSPlusVolumeHeader raw = driver.ReadRawVolumeHeader();
    driver.SetAllocationBlockSize(raw.blockSize.Get());
    m.SetPrimaryVolumeHeader(std::make_unique<HFSPlusVolumeHeader>(&driver, m.Log(), m.RemapTable(), false));
    m.SetAlternateVolumeHeader(std::make_unique<HFSPlusVolumeHeader>(&driver, m.Log(), m.RemapTable(), true));
    m.PrimaryVolumeHeaderRef().Load();
    m.AlternateVolumeHeaderRef().Load();
    m.SetCatalogFile(std::make_unique<SpecialFile>(SpecialFile::kCatalogFileId, &driver, m.Log(),
                                                   &m.PrimaryVolumeHeaderRef(), m.RemapTable()));
  }
  SpecialFile& Catalog() { return driver.Metadata().CatalogFileRef(); }
  HFSPlusDriver driver;
};

std::vector<unsigned char> ReadAll(JournaledFileSystemObject& file) {
  std::vector<unsigned char> out(static_cast<std::size_t>(file.Size()));
  unsigned long done = 0;
  file.Read(out.data(), 0, static_cast<unsigned long>(out.size()), done);
  EXPECT_EQ(done, out.size());
  return out;
}

TEST(HfsEngineDriver, ConversionsAndTheRegistry) {
  Volume v;
  Mounted m(&v.disk);
  EXPECT_EQ(m.driver.GetSectorSize(), 512u);
  EXPECT_EQ(m.driver.BytesToSector(1024), 2u);
  EXPECT_EQ(CodeOf([&] { m.driver.BytesToSector(1000); }), 0x4000Eu);
  EXPECT_EQ(m.driver.BlockToSector(0), 0u);
  EXPECT_EQ(m.driver.BlockToSector(3), 24u);
  EXPECT_EQ(m.driver.VolumeHeader().totalBlocks.Get(), kBlocks);
  EXPECT_STREQ(m.driver.FSType(), "HFS+");
  EXPECT_TRUE(m.driver.BackupSupported());
  long long total = 0, free = 0, available = 0;
  m.driver.GetDriveSize(total, free, available);
  EXPECT_EQ(total, 64ll * 4096);

  HFSPlusMetadata& r = m.driver.Metadata();
  EXPECT_TRUE(r.IsExists(HFSPlusMetadataType::kVolumeHeaders));
  EXPECT_TRUE(r.IsExists(HFSPlusMetadataType::kCatalogFile));
  EXPECT_FALSE(r.IsExists(HFSPlusMetadataType::kJournal));
  EXPECT_EQ(CodeOf([&] { r.LogRef(); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { r.AttributesFileRef(); }), 0x4000Du);
  EXPECT_EQ(CodeOf([] { HFSPlusMetadata::ReferenceFor(nullptr); }), 0x4000Du);
  r.SetAlternateVolumeHeader(nullptr);
  EXPECT_FALSE(r.IsExists(HFSPlusMetadataType::kVolumeHeaders));

  EXPECT_EQ(CodeOf([&] { m.driver.SetAllocationBlockSize(3000); }), 0x4000Du);
  // Nothing here wrote to the disk.
  EXPECT_EQ(v.disk.Writes(), 0u);
  EXPECT_EQ(v.disk.Data(), v.original);
}

std::vector<std::string>* g_deaths = nullptr;

struct LoggedFile : SpecialFile {
  LoggedFile(const char* n, unsigned int id, HFSPlusDriver* d, HFSPlusVolumeHeader* h)
      : SpecialFile(id, d, nullptr, h, nullptr), name(n) {}
  ~LoggedFile() override { g_deaths->push_back(name); }
  const char* name;
};
struct LoggedHeader : HFSPlusVolumeHeader {
  LoggedHeader(const char* n, HFSPlusDriver* d) : HFSPlusVolumeHeader(d, nullptr, nullptr, false), name(n) {}
  ~LoggedHeader() override { g_deaths->push_back(name); }
  const char* name;
};
struct LoggedRemap : HFSPlusReplayItemsMap {
  ~LoggedRemap() override { g_deaths->push_back("remap"); }
};
struct TestJournal : HFSPlusJournalBase {
  TestJournal(HFSPlusDriver* d, HFSPlusReplayItemsMap* remap) : HFSPlusJournalBase(d, nullptr, remap), table(remap) {}
  ~TestJournal() override {
    if (g_deaths) g_deaths->push_back("journal");
  }
  long long Size() override { return 0; }
  SectorArea AreaByOffset(long long) override { return {}; }
  bool IsReplayedForReal() const override { return replayed; }
  void RealReplay() override {
    ++replays;
    replayed = true;
    table->Clear();
  }
  HFSPlusReplayItemsMap* table;
  bool replayed = false;
  int replays = 0;
};

TEST(HfsEngineDriver, RegistryTearsDownInReverseOrder) {
  Volume v;
  HFSPlusDriver driver(&v.disk, 0, kSectors, NextCacheId(), true);
  driver.SetAllocationBlockSize(kBlock);
  std::vector<std::string> deaths;
  g_deaths = &deaths;
  {
    auto registry = std::make_unique<HFSPlusMetadata>();
    registry->SetRemapTable(std::make_unique<LoggedRemap>());
    registry->SetLog(std::make_unique<TestJournal>(&driver, registry->RemapTable()));
    registry->SetPrimaryVolumeHeader(std::make_unique<LoggedHeader>("primary", &driver));
    registry->SetAlternateVolumeHeader(std::make_unique<LoggedHeader>("alternate", &driver));
    HFSPlusVolumeHeader* h = &registry->PrimaryVolumeHeaderRef();
    h->Load();
    registry->SetAllocationFile(std::make_unique<LoggedFile>("allocation", 6, &driver, h));
    registry->SetExtentsOverflowFile(std::make_unique<LoggedFile>("extents", 3, &driver, h));
    registry->SetCatalogFile(std::make_unique<LoggedFile>("catalog", 4, &driver, h));
    registry->SetAttributesFile(std::make_unique<LoggedFile>("attributes", 8, &driver, h));
    // Setting a slot again destroys what it held.
    registry->SetAttributesFile(std::make_unique<LoggedFile>("attributes", 8, &driver, h));
    EXPECT_EQ(deaths, (std::vector<std::string>{"attributes"}));
    deaths.clear();
  }
  g_deaths = nullptr;
  EXPECT_EQ(deaths, (std::vector<std::string>{"attributes", "catalog", "extents", "allocation", "alternate",
                                              "primary", "journal", "remap"}));
  // Each special file set its bit when it was made.
  EXPECT_TRUE(driver.IsVolumeConsistent());
}

TEST(HfsEngineSpecialFile, ReadsThroughTheFork) {
  Volume v;
  Mounted m(&v.disk);
  SpecialFile& catalog = m.Catalog();
  EXPECT_EQ(ReadAll(catalog), v.Catalog());
  EXPECT_EQ(catalog.GetSector(kBlock * 2), 80u);
  EXPECT_EQ(catalog.AreaByOffset(kBlock + 1024), SectorArea(34, 39));

  std::vector<unsigned char> b(2 * kBlock);
  unsigned long done = 0;
  EXPECT_EQ(CodeOf([&] { catalog.Read(b.data(), 100, 10, done); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { catalog.Read(b.data(), 3 * kBlock, kBlock, done); }), 0u);
  EXPECT_EQ(done, kBlock);
  EXPECT_EQ(CodeOf([&] { catalog.Read(b.data(), 3 * kBlock, kBlock + 1, done); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { catalog.Read(nullptr, 0, 1, done); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { catalog.Truncate(0); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { catalog.SetTime(0, 0, 0); }), 0x4000Eu);

  // A short read ending inside a sector.
  EXPECT_EQ(CodeOf([&] { catalog.Read(b.data(), kBlock, 700, done); }), 0u);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 700, v.Catalog().begin() + kBlock));

  // The list holds fewer blocks than the fork's total: no offset maps.
  HFSPlusVolumeHeader& h = m.driver.Metadata().PrimaryVolumeHeaderRef();
  h.Image().catalogFile.totalBlocks.Set(5);
  EXPECT_FALSE(catalog.IsProperlyInitialized());
  EXPECT_EQ(CodeOf([&] { catalog.AreaByOffset(0); }), 0x4000Du);
  EXPECT_TRUE(SpecialFile::IsForkHasMoreThanEightExtents(h.Image().catalogFile));
  h.Image().catalogFile.totalBlocks.Set(4);

  EXPECT_TRUE(SpecialFile::IsSpecialFile(8));
  EXPECT_FALSE(SpecialFile::IsSpecialFile(5));
  EXPECT_EQ(CodeOf([&] { SpecialFile(5, &m.driver, nullptr, &h, nullptr); }), 0x4000Du);
  EXPECT_EQ(catalog.AreaInSectorsFor(BlockArea()), SectorArea());
  EXPECT_EQ(catalog.AreaInSectorsFor(BlockArea(63, 63)), SectorArea(504, 511));
  EXPECT_EQ(CodeOf([&] { catalog.AreaInSectorsFor(BlockArea(64, 64)); }), 0x4000Du);

  tBTNodeDescriptor d{};
  d.kind = 1;
  d.numRecords.Set(3);
  EXPECT_FALSE(JournaledFileSystemObject::IsNodeDescriptorInvalid(d));
  d.fLink.Set(7);  // a map node follows
  EXPECT_TRUE(JournaledFileSystemObject::IsNodeDescriptorInvalid(d));
  unsigned char record[106] = {};
  for (unsigned int size : {512u, 4096u, 32768u, 0u, 256u, 3000u, 65535u}) {
    Common::StoreBE16(record + 18, static_cast<std::uint16_t>(size));
    EXPECT_EQ(JournaledFileSystemObject::IsNodeSizeInvalid(record), size < 512 || size == 3000 || size == 65535)
        << size;
  }
}

// Forks from disk that would reach past the volume are refused where they
// are loaded: a 32-bit sum would wrap and map I/O outside the partition.
TEST(HfsEngineSpecialFile, ForksPastTheVolumeAreRefused) {
  struct Case {
    const char* what;
    unsigned int start, count;
  };
  const Case cases[] = {{"past the end", 60, 10}, {"wraps in 32 bits", 0xFFFFFFF0u, 0x20}};
  for (const Case& c : cases) {
    Volume v;
    Mounted m(&v.disk);
    HFSPlusVolumeHeader& h = m.driver.Metadata().PrimaryVolumeHeaderRef();
    h.Image().extentsFile.extents.extent[0] = D(c.start, c.count);
    h.Image().extentsFile.totalBlocks.Set(c.count);
    EXPECT_EQ(CodeOf([&] { SpecialFile(3, &m.driver, nullptr, &h, nullptr); }), 0x4000Du) << c.what;
    SpecialFile extents(3, &m.driver, nullptr, &m.driver.Metadata().AlternateVolumeHeaderRef(), nullptr);
    tHFSPlusExtentRecord overflow{};
    overflow.extent[0] = D(c.start, c.count);
    EXPECT_EQ(CodeOf([&] { extents.AddOverflowExtents(overflow); }), 0x4000Du) << c.what;
  }
}

TEST(HfsEngineSpecialFile, AWrittenByteLandsAndNothingElseChanges) {
  Volume v;
  Mounted m(&v.disk);
  SpecialFile& catalog = m.Catalog();
  // Byte 100 of the node in block 10.
  const unsigned long long offset = 2ull * kBlock + 100;
  const unsigned char changed = static_cast<unsigned char>(~v.disk.Data()[10 * kBlock + 100]);
  unsigned long done = 0;
  EXPECT_FALSE(m.driver.IsVolumeConsistent());  // no allocation file here
  const unsigned char before = m.driver.ConsistencyBits();
  EXPECT_TRUE(before & HFSPlusDriver::kCatalogConsistent);
  std::vector<unsigned char> node(kBlock);
  catalog.Read(node.data(), 2 * kBlock, kBlock, done);
  node[100] = changed;
  catalog.Write(node.data(), 2 * kBlock, kBlock, done);
  EXPECT_EQ(done, kBlock);
  EXPECT_TRUE(catalog.IsDirty());
  EXPECT_FALSE(m.driver.ConsistencyBits() & HFSPlusDriver::kCatalogConsistent);
  EXPECT_TRUE(m.driver.Metadata().PrimaryVolumeHeaderRef().IsDirty());
  EXPECT_EQ(v.disk.Data()[offset - 2 * kBlock + 10 * kBlock], v.original[10 * kBlock + 100]);
  catalog.Flush();
  EXPECT_TRUE(m.driver.ConsistencyBits() & HFSPlusDriver::kCatalogConsistent);
  EXPECT_TRUE(catalog.AreasToFlush().empty());
  std::vector<unsigned char> expected = v.original;
  expected[10 * kBlock + 100] = changed;
  EXPECT_EQ(v.disk.Data(), expected);

  // A read-only driver refuses and writes nothing.
  Volume w;
  Mounted ro(&w.disk, true);
  EXPECT_EQ(CodeOf([&] { ro.Catalog().Write(node.data(), 2 * kBlock, kBlock, done); }), 0x4000Cu);
  EXPECT_EQ(CodeOf([&] { ro.Catalog().Move(SectorArea(80, 87), SectorArea(88, 95)); }), 0x4000Cu);
  ro.Catalog().Flush();
  ro.driver.Flush();
  EXPECT_EQ(w.disk.Writes(), 0u);
  EXPECT_EQ(w.disk.Data(), w.original);
}

TEST(HfsEngineSpecialFile, AFailedFlushKeepsTheBufferModified) {
  Volume v;
  Testing::FaultyDisk faulty(&v.disk);
  Mounted m(&faulty);
  SpecialFile& catalog = m.Catalog();
  const unsigned char bytes[4] = {1, 2, 3, 4};
  unsigned long done = 0;
  catalog.Write(bytes, kBlock, 4, done);  // block 4, sectors 32-39
  faulty.FailSector(32, Fdisk::DiskOpWrite);
  const Common::Error error = ErrorOf([&] { catalog.Flush(); });
  EXPECT_EQ(error.GetCode(), 0x40003u);
  EXPECT_EQ(error.GetSuberror().GetCode(), Testing::FdiskInjectedError().GetCode());
  EXPECT_FALSE(m.driver.ConsistencyBits() & HFSPlusDriver::kCatalogConsistent);
  EXPECT_TRUE(catalog.IsDirty());
  EXPECT_FALSE(catalog.AreasToFlush().empty());
  EXPECT_TRUE(m.driver.GetBuffer(32, 8, false).IsDirty());
  EXPECT_EQ(v.disk.Data()[4 * kBlock], v.original[4 * kBlock]);

}

TEST(HfsEngineSpecialFile, ASecondFlushOntoAHealthyDiskWritesIt) {
  Volume v;
  Testing::FaultyDisk faulty(&v.disk);
  Mounted m(&faulty);
  SpecialFile& catalog = m.Catalog();
  const unsigned char bytes[4] = {1, 2, 3, 4};
  unsigned long done = 0;
  catalog.Write(bytes, kBlock, 4, done);
  faulty.FailAll(true);
  EXPECT_EQ(CodeOf([&] { catalog.Flush(); }), 0x40003u);
  EXPECT_NE(std::memcmp(v.disk.Data().data() + 4 * kBlock, bytes, 4), 0);
  faulty.FailAll(false);
  catalog.Flush();
  EXPECT_EQ(std::memcmp(v.disk.Data().data() + 4 * kBlock, bytes, 4), 0);
  EXPECT_TRUE(m.driver.ConsistencyBits() & HFSPlusDriver::kCatalogConsistent);
  EXPECT_FALSE(m.driver.GetBuffer(32, 8, false).IsDirty());
}

// Journal copies are read through the remap table while the journal is
// replayed only in memory; the disk is untouched. The first write replays
// the journal for real, and reads come from home again.
TEST(HfsEngineOverlay, ReadsSeeTheNewestJournalCopies) {
  Volume v;
  Mounted m(&v.disk);
  HFSPlusMetadata& r = m.driver.Metadata();
  r.SetLog(std::make_unique<TestJournal>(&m.driver, r.RemapTable()));
  auto& journal = static_cast<TestJournal&>(r.LogRef());
  SpecialFile catalog(4, &m.driver, &journal, &r.PrimaryVolumeHeaderRef(), r.RemapTable());
  HFSPlusReplayItemsMap& table = r.RemapTableRef();
  // Home sectors -> sectors in a journal area at block 40 (sector 320).
  table.Add({resizer::hfsplus::SectorRange(24, 31), resizer::hfsplus::SectorRange(320, 327)});  // all of block 3
  table.Add({resizer::hfsplus::SectorRange(26, 27), resizer::hfsplus::SectorRange(330, 331)});  // a later rewrite inside it
  table.Add({resizer::hfsplus::SectorRange(35, 36), resizer::hfsplus::SectorRange(340, 341)});  // inside block 4
  table.Add({resizer::hfsplus::SectorRange(87, 90), resizer::hfsplus::SectorRange(350, 353)});  // across the end of block 10
  std::vector<unsigned long long> homes;
  for (unsigned int b : kCatalogBlocks)
    for (unsigned long long s = b * 8ull; s < b * 8ull + 8; ++s) homes.push_back(s);
  auto source = [&](unsigned long long s) -> unsigned long long {
    if (s >= 26 && s <= 27) return 330 + (s - 26);
    if (s >= 24 && s <= 31) return 320 + (s - 24);
    if (s >= 35 && s <= 36) return 340 + (s - 35);
    if (s >= 87 && s <= 90) return 350 + (s - 87);
    return s;
  };
  std::vector<unsigned char> expected;
  for (unsigned long long s : homes)
    expected.insert(expected.end(), v.disk.Data().begin() + s * 512, v.disk.Data().begin() + (s + 1) * 512);
  for (std::size_t k = 0; k < homes.size(); ++k)
    std::memcpy(expected.data() + k * 512, v.disk.Data().data() + source(homes[k]) * 512, 512);
  EXPECT_EQ(ReadAll(catalog), expected);
  // Reads that begin inside an item, one sector at a time and in odd pieces.
  for (std::size_t k = 0; k < homes.size(); ++k) {
    std::vector<unsigned char> piece(700);
    unsigned long done = 0;
    const unsigned long length = static_cast<unsigned long>(std::min<std::size_t>(700, expected.size() - k * 512));
    catalog.Read(piece.data(), static_cast<long long>(k * 512), length, done);
    ASSERT_EQ(done, length);
    ASSERT_TRUE(std::equal(piece.begin(), piece.begin() + length, expected.begin() + k * 512)) << k;
  }
  EXPECT_EQ(v.disk.Writes(), 0u);
  EXPECT_EQ(v.disk.Data(), v.original);

  const unsigned char one = 0x5A;
  unsigned long done = 0;
  catalog.Write(&one, 3 * kBlock, 1, done);
  EXPECT_EQ(journal.replays, 1);
  catalog.Write(&one, 3 * kBlock + 512, 1, done);
  EXPECT_EQ(journal.replays, 1);
  const std::vector<unsigned char> after = ReadAll(catalog);
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + kBlock, v.Catalog().begin()));
}

// Every cache request is one allocation block at a block boundary, so the
// header, a whole node over the same first sector and journal-sector pieces
// all meet the same buffers; the framework's overlap check stays silent.
TEST(HfsEngineCache, RunsAreWholeBlocks) {
  Volume v;
  Mounted m(&v.disk);
  HFSPlusVolumeHeader& primary = m.driver.Metadata().PrimaryVolumeHeaderRef();
  HFSPlusVolumeHeader& alternate = m.driver.Metadata().AlternateVolumeHeaderRef();
  EXPECT_EQ(primary.Image().blockSize.Get(), kBlock);
  EXPECT_EQ(alternate.Image().totalBlocks.Get(), kBlocks);
  EXPECT_EQ(alternate.AreaByOffset(0), SectorArea(513, 513));
  // A special file whose first node is the partition's last whole block.
  HFSPlusVolumeHeader& h = primary;
  h.Image().attributesFile.logicalSize.Set(2 * kBlock);
  h.Image().attributesFile.totalBlocks.Set(2);
  h.Image().attributesFile.extents.extent[0] = D(63, 1);
  h.Image().attributesFile.extents.extent[1] = D(3, 1);
  SpecialFile attributes(8, &m.driver, nullptr, &h, nullptr);
  std::vector<unsigned char> node(kBlock);
  unsigned long done = 0;
  EXPECT_EQ(CodeOf([&] { attributes.Read(node.data(), 0, kBlock, done); }), 0u);
  for (unsigned int piece = 0; piece < 8; ++piece)
    EXPECT_EQ(CodeOf([&] { m.Catalog().Read(node.data(), piece * 512, 512, done); }), 0u);
  EXPECT_EQ(CodeOf([&] { primary.Load(); }), 0u);
  // The whole block that holds the header, as a node read would take it.
  EXPECT_EQ(CodeOf([&] { m.driver.CopyFromVolume(node.data(), 0, 0, kBlock); }), 0u);
  EXPECT_TRUE(std::equal(node.begin() + 1024, node.begin() + 1536, v.original.begin() + 1024));
  GetBuffer writer(&m.driver);
  const unsigned char bytes[3] = {9, 8, 7};
  EXPECT_EQ(CodeOf([&] { writer.For(SectorArea(26, 26)).ClearBefore(10).WriteFrom(bytes, 3); }), 0u);
  EXPECT_TRUE(m.driver.IsCached(0));
  EXPECT_TRUE(m.driver.IsCached(24));
  EXPECT_TRUE(m.driver.IsCached(504));
  EXPECT_TRUE(m.driver.IsCached(512));
  EXPECT_EQ(m.driver.CachedBufferCount(), 4u);
  const FileSystemDriver::Buffer tail = m.driver.GetBuffer(512, 3, false);
  EXPECT_EQ(tail.Count(), 3u);
  const FileSystemDriver::Buffer three = m.driver.GetBuffer(24, 8, false);
  EXPECT_EQ(three.Data()[2 * 512], 9);
  EXPECT_EQ(three.Data()[2 * 512 + 9], 0);
  EXPECT_EQ(three.Data()[2 * 512 + 10], v.original[26 * 512 + 10]);

  EXPECT_EQ(CodeOf([&] { writer.For(SectorArea()); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { writer.ClearBefore(513); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { writer.WriteFrom(nullptr, 1); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { writer.WriteFrom(bytes, 0); }), 0x4000Eu);
  SectorAreaSet set;
  writer.PrepareForFlush(set);
  EXPECT_EQ(set.size(), 1u);

  // The header's one-sector area flushes the block that holds it.
  primary.Image().writeCount.Set(77);
  primary.Store();
  SectorAreaSet headerArea{SectorArea(2, 2)};
  m.driver.FlushBuffersFor(headerArea);
  EXPECT_TRUE(headerArea.empty());
  tHFSPlusVolumeHeader onDisk{};
  std::memcpy(&onDisk, v.disk.Data().data() + 1024, 512);
  EXPECT_EQ(onDisk.writeCount.Get(), 77u);
}

TEST(HfsEngineCache, MoveReKeysBlocksOverACachedDestination) {
  Volume v;
  Mounted m(&v.disk);
  SpecialFile& catalog = m.Catalog();
  std::vector<unsigned char> scratch(kBlock);
  unsigned long done = 0;
  // Block 21 is cached (and changed) before block 20 moves onto it.
  m.driver.CopyFromVolume(scratch.data(), 168, 0, kBlock);
  const unsigned char junk = 1;
  m.driver.CopyToVolume(&junk, 168, 0, 1);
  catalog.Move(SectorArea(160, 167), SectorArea(168, 175));
  EXPECT_FALSE(m.driver.IsCached(160));
  m.driver.Flush();
  EXPECT_TRUE(std::equal(v.disk.Data().begin() + 168 * 512, v.disk.Data().begin() + 176 * 512,
                         v.original.begin() + 160 * 512));
  EXPECT_EQ(CodeOf([&] { catalog.Move(SectorArea(1, 2), SectorArea(1, 2)); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { catalog.Move(SectorArea(1, 2), SectorArea(5, 7)); }), 0x4000Eu);
  // A run off the block boundaries is copied.
  catalog.Move(SectorArea(401, 402), SectorArea(410, 411));
  m.driver.Flush();
  EXPECT_TRUE(std::equal(v.disk.Data().begin() + 410 * 512, v.disk.Data().begin() + 412 * 512,
                         v.original.begin() + 401 * 512));
  (void)done;
}

}  // namespace
