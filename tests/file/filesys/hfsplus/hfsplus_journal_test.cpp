#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "file/filesys/hfsplus/hfsplus_allocation.h"
#include "file/filesys/hfsplus/hfsplus_btree_file.h"
#include "file/filesys/hfsplus/hfsplus_journal.h"
#include "testing/fdisk_disks.h"
#include "testing/thrown_code.h"

namespace hfsplus_journal_test {

using namespace hfsplus;

using Testing::CodeOf;

// D(start, count): an extent, short for the tests' tables.
constexpr auto D = ::hfsplus::MakeExtentDescriptor;

unsigned int NextCacheId() {
  static unsigned int id = 0x1550000;
  return ++id;
}

// A journaled volume in memory: 4 KiB blocks, 3072 blocks (12 MiB), behind
// `lead` sectors that belong to no partition. Allocation file in block 1,
// extents file in block 2, catalog in blocks 3-6, the journal info block in
// block 7 and an 8 MiB journal from block 8.
constexpr unsigned int kBlock = 4096;
constexpr unsigned int kTotal = 3072;
constexpr unsigned int kInfoBlock = 7;
constexpr unsigned long long kJournalOffset = 8ull * kBlock;
constexpr unsigned long long kJournalSize = 8ull << 20;
constexpr unsigned int kUsed = 8 + static_cast<unsigned int>(kJournalSize / kBlock);

struct Entry {
  std::uint64_t home;  // in sectors; all ones: no block
  std::vector<unsigned char> data;
};

std::vector<unsigned char> Pattern(std::size_t bytes, unsigned char seed) {
  std::vector<unsigned char> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(seed + i * 13 + i / 512);
  return out;
}

struct JVolume {
  explicit JVolume(unsigned int sectorSize = 512, unsigned long long leadSectors = 0,
                   unsigned long long journalSize = kJournalSize, unsigned int total = kTotal)
      : sector(sectorSize),
        lead(leadSectors),
        sectors(static_cast<unsigned long long>(total) * kBlock / sectorSize),
        disk(leadSectors + sectors + leadSectors, sectorSize) {
    tHFSPlusVolumeHeader& h = header;
    h.signature[0] = 0x48;
    h.signature[1] = 0x2B;
    h.version.Set(4);
    h.attributes.Set(kVolumeJournaled | kVolumeUnmounted);
    h.journalInfoBlock.Set(kInfoBlock);
    h.blockSize.Set(kBlock);
    h.totalBlocks.Set(total);
    h.freeBlocks.Set(total - kUsed);
    h.writeCount.Set(41);
    h.allocationFile.logicalSize.Set(kBlock);
    h.allocationFile.totalBlocks.Set(1);
    h.allocationFile.extents.extent[0] = D(1, 1);
    h.extentsFile.logicalSize.Set(kBlock);
    h.extentsFile.totalBlocks.Set(1);
    h.extentsFile.extents.extent[0] = D(2, 1);
    h.catalogFile.logicalSize.Set(4ull * kBlock);
    h.catalogFile.totalBlocks.Set(4);
    h.catalogFile.extents.extent[0] = D(3, 4);
    h.catalogFile.clumpSize.Set(kBlock);
    for (unsigned int b = 0; b < kUsed; ++b) At(kBlock + b / 8)[0] |= static_cast<unsigned char>(0x80u >> (b % 8));
    const std::vector<unsigned char> catalog = Pattern(4 * kBlock, 3);
    std::memcpy(At(3ull * kBlock), catalog.data(), catalog.size());
    tJournalInfoBlock& info = *reinterpret_cast<tJournalInfoBlock*>(At(kInfoBlock * kBlock));
    info.flags.Set(kJournalInFS);
    info.offset.Set(kJournalOffset);
    info.size.Set(journalSize);
    journal.magic.Set(kJournalHeaderMagic);
    journal.endian.Set(kJournalEndianMark);
    journal.start.Set(sectorSize);
    journal.end.Set(sectorSize);
    journal.size.Set(journalSize);
    journal.blockListHeaderSize.Set(4096);
    journal.journalHeaderSize.Set(sectorSize);
    StoreHeaders();
  }
  unsigned char* At(unsigned long long byte) { return disk.Data().data() + lead * sector + byte; }
  unsigned long long Bytes() const { return sectors * sector; }
  void StoreHeaders() {
    std::memcpy(At(kVolumeHeaderOffset), &header, sizeof header);
    std::memcpy(At(Bytes() - kVolumeHeaderOffset), &header, sizeof header);
    HFSPlusChecksum::CalculateFor(journal);
    std::memcpy(At(kJournalOffset), &journal, sizeof journal);
  }
  tJournalInfoBlock& Info() { return *reinterpret_cast<tJournalInfoBlock*>(At(kInfoBlock * kBlock)); }
  tJournalHeader DiskJournalHeader() {
    tJournalHeader h{};
    std::memcpy(&h, At(kJournalOffset), sizeof h);
    return h;
  }
  // Puts the next transaction at this journal offset.
  void MoveTo(unsigned long long offset) {
    journal.start.Set(offset);
    journal.end.Set(offset);
    StoreHeaders();
  }
  void WriteRing(unsigned long long& position, const unsigned char* data, std::size_t bytes) {
    const unsigned long long first = kJournalOffset + journal.journalHeaderSize.Get();
    const unsigned long long end = kJournalOffset + journal.size.Get();
    while (bytes != 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(bytes, end - position));
      std::memcpy(At(position), data, n);
      data += n;
      bytes -= n;
      position += n;
      if (position == end) position = first;
    }
  }
  // Appends one transaction at the journal's end. `craft` changes the block
  // list before its checksum is computed, `tear` after.
  void Add(const std::vector<Entry>& entries, bool checksums = false, int badEntry = -1,
           const std::function<void(unsigned char*)>& craft = {},
           const std::function<void(unsigned char*)>& tear = {}) {
    const unsigned int listBytes = journal.blockListHeaderSize.Get();
    std::vector<unsigned char> list(listBytes, 0);
    const unsigned int n = static_cast<unsigned int>(entries.size()) + 1;
    unsigned long long used = listBytes;
    for (const Entry& e : entries) used += e.data.size();
    Common::StoreLE16(list.data(), static_cast<std::uint16_t>(listBytes / 16 - 1));
    Common::StoreLE16(list.data() + 2, static_cast<std::uint16_t>(n));
    Common::StoreLE32(list.data() + 4, static_cast<std::uint32_t>(used));
    Common::StoreLE32(list.data() + 12, checksums ? kBlockListCheckChecksums : 0);
    for (unsigned int i = 1; i < n; ++i) {
      const Entry& e = entries[i - 1];
      unsigned char* p = list.data() + 16 + 16 * i;
      Common::StoreLE64(p, e.home);
      Common::StoreLE32(p + 8, static_cast<std::uint32_t>(e.data.size()));
      std::uint32_t sum = JournalChecksum(e.data);
      if (static_cast<int>(i) == badEntry) sum ^= 1;
      Common::StoreLE32(p + 12, sum);
    }
    if (craft) craft(list.data());
    HFSPlusChecksum::CalculateFor(list.data());
    if (tear) tear(list.data());
    unsigned long long position = kJournalOffset + journal.end.Get();
    WriteRing(position, list.data(), list.size());
    for (const Entry& e : entries) WriteRing(position, e.data.data(), e.data.size());
    journal.end.Set(position - kJournalOffset);
    StoreHeaders();
  }
  unsigned int sector;
  unsigned long long lead;
  unsigned long long sectors;
  Testing::MemoryDisk disk;
  tHFSPlusVolumeHeader header{};
  tJournalHeader journal{};
};

// Mounts as the driver will: raw headers, the read-only decision, the
// journal, both header objects, the catalog and the allocation file.
struct JMounted {
  JMounted(Fdisk::SimpleDisk* disk, unsigned long long lead, unsigned long long sectors, bool readOnly = false,
           const std::vector<unsigned char>* filter = nullptr)
      : driver(disk, lead, sectors, NextCacheId(), readOnly) {
    HFSPlusMetadata& m = driver.Metadata();
    m.SetRemapTable(std::make_unique<HFSPlusReplayItemsMap>());
    const tHFSPlusVolumeHeader raw = driver.ReadRawVolumeHeader();
    driver.SetAllocationBlockSize(raw.blockSize.Get());
    HFSPlusVolumeHeader::DecideReadOnly(driver, raw);
    auto log = std::make_unique<DriverJournal>(&driver, raw, m.RemapTable());
    journal = log.get();
    m.SetLog(std::move(log));
    m.SetPrimaryVolumeHeader(
        std::make_unique<HFSPlusVolumeHeader>(&driver, kPrimaryVolumeHeader, sectors, m.Log(), m.RemapTable()));
    m.SetAlternateVolumeHeader(
        std::make_unique<HFSPlusVolumeHeader>(&driver, kAlternateVolumeHeader, sectors, m.Log(), m.RemapTable()));
    m.SetCatalogFile(std::make_unique<SpecialFile>(SpecialFile::kCatalogFileId, &driver, m.Log(),
                                                   &m.PrimaryVolumeHeaderRef(), m.RemapTable()));
    auto file = std::make_unique<AllocationFile>(
        &driver, m.Log(), m.RemapTable(), &m.PrimaryVolumeHeaderRef(), filter ? filter->data() : nullptr,
        filter ? static_cast<unsigned int>(filter->size()) : 0);
    file->LoadBitmap();
    allocation = file.get();
    m.SetAllocationFile(std::move(file));
  }
  SpecialFile& Catalog() { return driver.Metadata().CatalogFileRef(); }
  HFSPlusVolumeHeader& Primary() { return driver.Metadata().PrimaryVolumeHeaderRef(); }
  std::vector<unsigned char> ReadCatalog() {
    std::vector<unsigned char> out(4 * kBlock);
    unsigned long done = 0;
    Catalog().Read(out.data(), 0, static_cast<unsigned long>(out.size()), done);
    EXPECT_EQ(done, out.size());
    return out;
  }
  HFSPlusDriver driver;
  DriverJournal* journal = nullptr;
  AllocationFile* allocation = nullptr;
};

std::unique_ptr<JMounted> Mount(JVolume& v, bool readOnly = false) {
  return std::make_unique<JMounted>(&v.disk, v.lead, v.sectors, readOnly);
}

// A catalog rewrite and a header rewrite, as one transaction of four
// sector runs: catalog sectors 25-26, all of catalog block 5, sector 0 and
// the header's sector 2 (with a new file count).
struct Rewrite {
  explicit Rewrite(JVolume& v) {
    entries.push_back({25, Pattern(1024, 101)});
    entries.push_back({5ull * kBlock / 512, Pattern(kBlock, 102)});
    entries.push_back({0, Pattern(512, 103)});
    tHFSPlusVolumeHeader h = v.header;
    h.fileCount.Set(1234);
    std::vector<unsigned char> sector2(512);
    std::memcpy(sector2.data(), &h, sizeof h);
    entries.push_back({2, sector2});
  }
  void Check(const unsigned char* volume, bool expectNew) const {
    for (const Entry& e : entries) {
      const bool same = std::memcmp(volume + e.home * 512, e.data.data(), e.data.size()) == 0;
      EXPECT_EQ(same, expectNew) << "home sector " << e.home;
    }
  }
  std::vector<Entry> entries;
};

TEST(HfsEngineJournal, VirtualReplayLeavesTheDiskAndTheFirstWriteReplaysForReal) {
  JVolume v;
  const Rewrite rewrite(v);
  v.Add(rewrite.entries, true);
  const std::vector<unsigned char> before = v.disk.Data();
  {
    auto m = Mount(v);
    EXPECT_FALSE(m->journal->IsReplayedForReal());
    EXPECT_FALSE(m->driver.Metadata().RemapTableRef().IsEmpty());
    // Reads see the journaled state; the disk has the old one.
    std::vector<unsigned char> catalog = m->ReadCatalog();
    std::vector<unsigned char> expected(v.At(3ull * kBlock), v.At(7ull * kBlock));
    std::memcpy(expected.data() + (25 * 512 - 3 * kBlock), rewrite.entries[0].data.data(), 1024);
    std::memcpy(expected.data() + 2 * kBlock, rewrite.entries[1].data.data(), kBlock);
    EXPECT_EQ(catalog, expected);
    EXPECT_EQ(m->Primary().Image().fileCount.Get(), 1234u);
    EXPECT_EQ(v.disk.Writes(), 0u);
    EXPECT_EQ(v.disk.Data(), before);
  }
  // Destroying the driver wrote nothing.
  EXPECT_EQ(v.disk.Writes(), 0u);
  EXPECT_EQ(v.disk.Data(), before);
  rewrite.Check(v.At(0), false);

  {
    auto m = Mount(v);
    // The first change replays the journal onto the disk.
    unsigned char byte = 0x5A;
    unsigned long done = 0;
    m->Catalog().Write(&byte, 0, 1, done);
    m->Catalog().InternalFlush();
    EXPECT_TRUE(m->journal->IsReplayedForReal());
    rewrite.Check(v.At(0), true);
    EXPECT_EQ(*v.At(3ull * kBlock), 0x5A);
    const tJournalHeader h = v.DiskJournalHeader();
    EXPECT_EQ(h.start.Get(), h.end.Get());
    EXPECT_TRUE(HFSPlusChecksum::IsCorrectFor(h));
  }
  // A second mount finds nothing to replay.
  auto m = Mount(v);
  EXPECT_TRUE(m->journal->IsReplayedForReal());
  EXPECT_TRUE(m->driver.Metadata().RemapTableRef().IsEmpty());
  EXPECT_EQ(m->Primary().Image().fileCount.Get(), 1234u);
}

TEST(HfsEngineJournal, AReadOnlyDriverReplaysOnlyIntoTheRemapTable) {
  JVolume v;
  const Rewrite rewrite(v);
  v.Add(rewrite.entries);
  const std::vector<unsigned char> before = v.disk.Data();
  {
    auto m = Mount(v, true);
    EXPECT_EQ(m->Primary().Image().fileCount.Get(), 1234u);
    unsigned char byte = 1;
    unsigned long done = 0;
    EXPECT_EQ(CodeOf([&] { m->Catalog().Write(&byte, 0, 1, done); }), 0x4000Cu);
    m->Primary().SetDirty();
    m->Primary().Flush();
  }
  EXPECT_EQ(v.disk.Writes(), 0u);
  EXPECT_EQ(v.disk.Data(), before);
}

TEST(HfsEngineJournal, TransactionRows) {
  // Wrapping: the block list ends 1024 bytes before the ring's end, so the
  // first block is cut at the end and goes on at the ring's start.
  {
    JVolume v;
    v.MoveTo(kJournalSize - 4096 - 1024);
    const std::vector<unsigned char> block = Pattern(kBlock, 7);
    v.Add({{3ull * kBlock / 512, block}}, true);
    auto m = Mount(v);
    const HFSPlusReplayItemsMap& map = m->driver.Metadata().RemapTableRef();
    ASSERT_EQ(map.Size(), 2u);
    const unsigned long long ringStart = (kJournalOffset + 512) / 512;
    EXPECT_EQ(map.AllItems().begin()->second.Journal().Length(), 2u);
    EXPECT_EQ(std::next(map.AllItems().begin())->second.Journal().First(), ringStart);
    const std::vector<unsigned char> catalog = m->ReadCatalog();
    EXPECT_EQ(std::vector<unsigned char>(catalog.begin(), catalog.begin() + kBlock), block);
  }
  // A 16 KiB block in four pieces of one allocation block: four items,
  // then four cache writes.
  {
    JVolume v;
    const std::vector<unsigned char> block = Pattern(4 * kBlock, 9);
    v.Add({{3ull * kBlock / 512, block}});
    {
      auto m = Mount(v);
      EXPECT_EQ(m->driver.Metadata().RemapTableRef().Size(), 4u);
      EXPECT_EQ(m->ReadCatalog(), block);
      m->journal->RealReplay();
      EXPECT_EQ(m->journal->AreasToFlush().size(), 5u);  // four pieces and the journal header
      m->journal->InternalFlush();
    }
    EXPECT_EQ(std::memcmp(v.At(3ull * kBlock), block.data(), block.size()), 0);
  }
  // A bad block checksum: neither that transaction nor a later one adds an item.
  {
    JVolume v;
    v.Add({{24, Pattern(512, 1)}}, true);
    v.Add({{30, Pattern(512, 2)}, {31, Pattern(512, 3)}}, true, 2);
    v.Add({{40, Pattern(512, 4)}}, true);
    auto m = Mount(v);
    const HFSPlusReplayItemsMap& map = m->driver.Metadata().RemapTableRef();
    ASSERT_EQ(map.Size(), 1u);
    EXPECT_EQ(map.AllItems().begin()->second.Home().First(), 24u);
  }
  // An all-ones entry is skipped; the next entry's data is read from the right place.
  {
    JVolume v;
    const std::vector<unsigned char> wanted = Pattern(1024, 77);
    v.Add({{0xFFFFFFFFFFFFFFFFull, Pattern(2048, 5)}, {26, wanted}}, true);
    auto m = Mount(v);
    EXPECT_EQ(m->driver.Metadata().RemapTableRef().Size(), 1u);
    const std::vector<unsigned char> catalog = m->ReadCatalog();
    EXPECT_EQ(std::vector<unsigned char>(catalog.begin() + 2 * 512, catalog.begin() + 4 * 512), wanted);
  }
  // A bad block-list checksum fails the mount.
  {
    JVolume v;
    v.Add({{24, Pattern(512, 1)}}, false, -1, {}, [](unsigned char* list) { list[8] ^= 0x10; });
    EXPECT_EQ(CodeOf([&] { Mount(v); }), 0x4000Du);
  }
}

TEST(HfsEngineJournal, NeedsInitialisation) {
  // Writable: a fresh, empty journal and the flag cleared, at mount.
  {
    JVolume v;
    v.Info().flags.Set(kJournalInFS | kJournalNeedInit);
    std::memset(v.At(kJournalOffset), 0xEE, 512);
    { auto m = Mount(v); }
    const tJournalHeader h = v.DiskJournalHeader();
    EXPECT_EQ(h.magic.Get(), kJournalHeaderMagic);
    EXPECT_EQ(h.start.Get(), 512u);
    EXPECT_EQ(h.end.Get(), 512u);
    EXPECT_EQ(h.blockListHeaderSize.Get(), 16384u);
    EXPECT_TRUE(HFSPlusChecksum::IsCorrectFor(h));
    EXPECT_EQ(*v.At(kJournalOffset + 100), 0u);
    EXPECT_EQ(v.Info().flags.Get(), kJournalInFS);
  }
  // Read-only (a filter, a lock or an inconsistent volume): untouched.
  for (int why = 0; why < 3; ++why) {
    JVolume v;
    v.Info().flags.Set(kJournalInFS | kJournalNeedInit);
    if (why == 1) v.header.attributes.Set(v.header.attributes.Get() | 0x8000);
    if (why == 2) v.header.attributes.Set((v.header.attributes.Get() | 0x0800) & ~0x0100u);
    v.StoreHeaders();
    const std::vector<unsigned char> before = v.disk.Data();
    {
      auto m = Mount(v, why == 0);
      EXPECT_TRUE(m->driver.IsReadOnly());
    }
    EXPECT_EQ(v.disk.Writes(), 0u) << why;
    EXPECT_EQ(v.disk.Data(), before) << why;
  }
}

TEST(HfsEngineJournal, HeaderAndInfoBlockChecks) {
  struct Row {
    const char* name;
    std::function<void(JVolume&)> change;
    unsigned int code;
  };
  const std::vector<Row> rows = {
      {"block list 2048", [](JVolume& v) { v.journal.blockListHeaderSize.Set(2048); }, 0x4000D},
      {"block list 4096", [](JVolume& v) { v.journal.blockListHeaderSize.Set(4096); }, 0},
      {"block list 16384", [](JVolume& v) { v.journal.blockListHeaderSize.Set(16384); }, 0},
      {"block list 32768", [](JVolume& v) { v.journal.blockListHeaderSize.Set(32768); }, 0x4000D},
      {"info bit 0 clear", [](JVolume& v) { v.Info().flags.Set(0); }, 0x4000D},
      {"info bit 1", [](JVolume& v) { v.Info().flags.Set(kJournalInFS | kJournalOnOtherDevice); }, 0x4000E},
      {"big-endian header",
       [](JVolume& v) {
         Common::StoreBE32(v.journal.magic.b, kJournalHeaderMagic);
         Common::StoreBE32(v.journal.endian.b, kJournalEndianMark);
       },
       0x4000D},
      {"header size", [](JVolume& v) { v.journal.journalHeaderSize.Set(1024); }, 0x4000D},
      {"start past the journal", [](JVolume& v) { v.journal.start.Set(kJournalSize); }, 0x4000D},
      {"end below the header", [](JVolume& v) { v.journal.end.Set(0); }, 0x4000D},
      {"sizes differ", [](JVolume& v) { v.journal.size.Set(kJournalSize + 512); }, 0x4000D},
      {"offset in block 0", [](JVolume& v) { v.Info().offset.Set(512); }, 0x4000D},
      {"offset past the volume", [](JVolume& v) { v.Info().offset.Set(1ull << 40); }, 0x4000D},
      {"size wraps", [](JVolume& v) { v.Info().size.Set(~0ull - 4096); }, 0x4000D},
      {"8 MiB less a sector",
       [](JVolume& v) {
         v.Info().size.Set(kJournalSize - 512);
         v.journal.size.Set(kJournalSize - 512);
       },
       0x4000D},
      {"info block past the volume", [](JVolume& v) { v.header.journalInfoBlock.Set(kTotal); }, 0x4000D},
      {"not journaled", [](JVolume& v) { v.header.attributes.Set(kVolumeUnmounted); }, 0x4000E},
  };
  for (const Row& row : rows) {
    JVolume v;
    row.change(v);
    // Checksums are made after the change, so each row tests one thing.
    std::memcpy(v.At(kVolumeHeaderOffset), &v.header, sizeof v.header);
    HFSPlusChecksum::CalculateFor(v.journal);
    std::memcpy(v.At(kJournalOffset), &v.journal, sizeof v.journal);
    tHFSPlusVolumeHeader raw = v.header;
    HFSPlusDriver driver(&v.disk, 0, v.sectors, NextCacheId(), false);
    driver.SetAllocationBlockSize(kBlock);
    HFSPlusReplayItemsMap remap;
    EXPECT_EQ(CodeOf([&] { DriverJournal journal(&driver, raw, &remap); }), row.code) << row.name;
  }
  // A wrong header checksum.
  JVolume v;
  v.StoreHeaders();
  v.At(kJournalOffset)[36] ^= 1;
  EXPECT_EQ(CodeOf([&] { Mount(v); }), 0x4000Du);
  EXPECT_EQ(HFSPlusChecksum::CalculateChecksum(nullptr, 0), 0xFFFFFFFFu);
}

// Each damaged structure of the journal is named with its object and the
// volume byte where it lies: the info block by its block, the header and
// the ring by the journal's byte. A journal that begins inside a sector or
// reaches into the alternate header's blocks is damage too, as the imaging
// side has always read it.
TEST(HfsEngineJournal, DamageNamesTheJournalsObjectAndByte) {
  constexpr unsigned long long kInfoByte = kInfoBlock * kBlock;
  // A journal of the usual size ending inside the last two blocks, with a
  // sound empty header where its info block puts it.
  constexpr unsigned long long kLateJournal = (kTotal - 1ull) * kBlock - kJournalSize;
  struct Row {
    const char* name;
    std::function<void(JVolume&)> change;
    std::string object;  // "kind number: " as the text shows it
    unsigned long long offset;
  };
  const std::vector<Row> rows = {
      {"not in the file system", [](JVolume& v) { v.Info().flags.Set(0); }, "journal info block 7: not kept",
       kInfoByte},
      {"offset inside a sector", [](JVolume& v) { v.Info().offset.Set(kJournalOffset + 256); },
       "journal info block 7: header at byte", kInfoByte},
      {"into the alternate header's blocks",
       [](JVolume& v) {
         v.Info().offset.Set(kLateJournal);
         HFSPlusChecksum::CalculateFor(v.journal);
         std::memcpy(v.At(kLateJournal), &v.journal, sizeof v.journal);
       },
       "journal info block 7: header at byte", kInfoByte},
      {"header checksum", [](JVolume& v) { v.At(kJournalOffset)[36] ^= 1; }, "journal header: ", kJournalOffset},
      {"a transaction's length",
       [](JVolume& v) {
         v.Add({{24, Pattern(512, 1)}}, false, -1, [](unsigned char* l) { Common::StoreLE32(l + 4, 4096); });
       },
       "journal: a transaction of", kJournalOffset},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JVolume v;
    row.change(v);
    try {
      Mount(v);
      ADD_FAILURE() << "mounted";
    } catch (const Common::Error& e) {
      const std::string text = Common::WStringToUtf8(e.GetText());
      EXPECT_EQ(e.GetCode(), 0x4000Du) << text;
      EXPECT_EQ(text.rfind("The file is corrupted: ", 0), 0u) << text;
      EXPECT_NE(text.find(row.object), std::string::npos) << text;
      EXPECT_EQ(e.GetNumber("offset"), row.offset) << text;
    }
  }
  // The same volume, undamaged, mounts: the rows fail by their change alone.
  JVolume sound;
  EXPECT_EQ(CodeOf([&] { Mount(sound); }), 0u);
}

TEST(HfsEngineJournal, TheJournalSizeBoundsOverSparseImages) {
  // 8 MiB and 512 MiB are accepted, one sector more or less is refused.
  const std::string path = ::testing::TempDir() + "hfsplus_journal_bounds.img";
  constexpr unsigned int kBigTotal = (600u << 20) / kBlock;
  struct Row {
    unsigned long long size;
    unsigned int code;
  };
  for (const Row& row : {Row{8ull << 20, 0}, Row{(8ull << 20) - 512, 0x4000D}, Row{512ull << 20, 0},
                         Row{(512ull << 20) + 512, 0x4000D}}) {
    std::remove(path.c_str());
    Testing::FileDisk disk(path, static_cast<unsigned long long>(kBigTotal) * kBlock / 512);
    tHFSPlusVolumeHeader raw{};
    raw.attributes.Set(kVolumeJournaled);
    raw.journalInfoBlock.Set(kInfoBlock);
    raw.blockSize.Set(kBlock);
    raw.totalBlocks.Set(kBigTotal);
    std::vector<unsigned char> block(kBlock, 0);
    tJournalInfoBlock& info = *reinterpret_cast<tJournalInfoBlock*>(block.data());
    info.flags.Set(kJournalInFS);
    info.offset.Set(kJournalOffset);
    info.size.Set(row.size);
    ASSERT_FALSE(disk.IoOp(Fdisk::DiskOpWrite, kInfoBlock * 8, block.data(), 8).Failed());
    std::fill(block.begin(), block.end(), 0);
    tJournalHeader& h = *reinterpret_cast<tJournalHeader*>(block.data());
    h.magic.Set(kJournalHeaderMagic);
    h.endian.Set(kJournalEndianMark);
    h.start.Set(512);
    h.end.Set(512);
    h.size.Set(row.size);
    h.blockListHeaderSize.Set(4096);
    h.journalHeaderSize.Set(512);
    HFSPlusChecksum::CalculateFor(h);
    ASSERT_FALSE(disk.IoOp(Fdisk::DiskOpWrite, kJournalOffset / 512, block.data(), 8).Failed());
    HFSPlusDriver driver(&disk, 0, static_cast<unsigned long long>(kBigTotal) * kBlock / 512, NextCacheId(), false);
    driver.SetAllocationBlockSize(kBlock);
    HFSPlusReplayItemsMap remap;
    EXPECT_EQ(CodeOf([&] { DriverJournal journal(&driver, raw, &remap); }), row.code) << row.size;
  }
  std::remove(path.c_str());
}

// Crafted counts and sizes: 0x4000D, no read outside the partition (a
// FaultyDisk refuses every sector around it), no hang.
TEST(HfsEngineJournal, CraftedTransactionsAreRefused) {
  struct Row {
    const char* name;
    std::function<void(JVolume&)> make;
  };
  const std::vector<Row> rows = {
      {"entries past the block list",
       [](JVolume& v) {
         v.Add({{24, Pattern(512, 1)}}, false, -1, [](unsigned char* l) { Common::StoreLE16(l + 2, 300); });
       }},
      {"bytes used too small",
       [](JVolume& v) {
         v.Add({{24, Pattern(512, 1)}}, false, -1, [](unsigned char* l) { Common::StoreLE32(l + 4, 4096); });
       }},
      {"bytes used too large",
       [](JVolume& v) {
         v.Add({{24, Pattern(512, 1)}}, false, -1, [](unsigned char* l) { Common::StoreLE32(l + 4, 4096 + 1024); });
       }},
      {"entry of part of a sector",
       [](JVolume& v) {
         v.Add({{24, Pattern(512, 1)}}, false, -1, [](unsigned char* l) {
           Common::StoreLE32(l + 32 + 8, 100);
           Common::StoreLE32(l + 4, 4096 + 100);
         });
       }},
      {"home past the partition", [](JVolume& v) { v.Add({{v.sectors - 1, Pattern(1024, 1)}}); }},
      {"home wraps 64 bits", [](JVolume& v) { v.Add({{0xFFFFFFFFFFFFFFF0ull, Pattern(8192, 1)}}); }},
      {"steps over the end",
       [](JVolume& v) {
         v.Add({{24, Pattern(512, 1)}});
         v.journal.end.Set(v.journal.end.Get() - 512);
         v.StoreHeaders();
       }},
      {"never lands on the end",
       [](JVolume& v) {
         v.Add({{24, Pattern(512, 1)}});
         v.journal.end.Set(v.journal.end.Get() + 512);
         v.StoreHeaders();
       }},
      {"larger than the ring",
       [](JVolume& v) {
         v.Add({{24, Pattern(512, 1)}}, false, -1, [](unsigned char* l) {
           Common::StoreLE32(l + 32 + 8, 0xFFFFFE00u);
           Common::StoreLE32(l + 4, 0);
         });
       }},
      {"checked entry above 32 KiB", [](JVolume& v) { v.Add({{24, Pattern(65536, 1)}}, true); }},
  };
  for (const Row& row : rows) {
    JVolume v(512, 16);
    row.make(v);
    Testing::FaultyDisk faulty(&v.disk);
    for (unsigned long long s = 0; s < 16; ++s) {
      faulty.FailSector(s);
      faulty.FailSector(16 + v.sectors + s);
    }
    EXPECT_EQ(CodeOf([&] { JMounted m(&faulty, 16, v.sectors); }), 0x4000Du) << row.name;
  }
  // The same walk over a sound transaction mounts behind the same guards.
  JVolume v(512, 16);
  v.Add({{24, Pattern(512, 1)}, {0xFFFFFFFFFFFFFFFFull, Pattern(512, 2)}}, true);
  Testing::FaultyDisk faulty(&v.disk);
  for (unsigned long long s = 0; s < 16; ++s) {
    faulty.FailSector(s);
    faulty.FailSector(16 + v.sectors + s);
  }
  JMounted m(&faulty, 16, v.sectors);
  EXPECT_EQ(m.driver.Metadata().RemapTableRef().Size(), 1u);
}

// A catalog header node that only a pending transaction holds (the disk has
// no header node there) is read from the journal, node size included; the
// remap table stays as the journal filled it, and nothing is written.
TEST(HfsEngineJournal, AHeaderNodeOfAPendingTransactionIsReadFromTheJournal) {
  JVolume v;
  std::vector<unsigned char> node(kBlock, 0);
  node[8] = 1;
  Common::StoreBE16(node.data() + 10, 3);
  Common::StoreBE16(node.data() + 14 + 18, 4096);
  v.Add({{3ull * kBlock / 512, node}}, true);
  const std::vector<unsigned char> before = v.disk.Data();
  auto m = Mount(v);
  HFSPlusMetadata& md = m->driver.Metadata();
  const std::size_t items = md.RemapTableRef().Size();
  SpecialFileWithBTreeFactory factory(&m->driver, md.Log(), md.RemapTable(), &md.PrimaryVolumeHeaderRef());
  EXPECT_EQ(factory.ReadNodeSize(m->Primary().Image().catalogFile.extents.extent[0]), 4096u);
  EXPECT_EQ(std::memcmp(factory.Buffer(), node.data(), 512), 0);
  EXPECT_EQ(md.RemapTableRef().Size(), items);
  // The disk's own block there is no header node.
  JVolume plain;
  auto p = Mount(plain);
  HFSPlusMetadata& pm = p->driver.Metadata();
  SpecialFileWithBTreeFactory other(&p->driver, pm.Log(), pm.RemapTable(), &pm.PrimaryVolumeHeaderRef());
  EXPECT_EQ(CodeOf([&] { other.ReadNodeSize(p->Primary().Image().catalogFile.extents.extent[0]); }), 0x4000Du);
  EXPECT_TRUE(pm.RemapTableRef().IsEmpty());
  // A first extent of no blocks, a null destination.
  EXPECT_EQ(CodeOf([&] { factory.ReadNodeSize(D(3, 0)); }), 0x4000Du);
  unsigned char small[16];
  EXPECT_EQ(CodeOf([&] { factory.ReadHeaderNode(nullptr, 16, D(3, 1)); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { factory.ReadHeaderNode(small, 0, D(3, 1)); }), 0x4000Eu);
  EXPECT_EQ(v.disk.Writes(), 0u);
  EXPECT_EQ(v.disk.Data(), before);
}

}  // namespace
