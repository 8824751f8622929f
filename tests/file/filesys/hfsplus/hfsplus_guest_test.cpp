#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <random>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_bitmap.h"
#include "file/filesys/hfsplus/hfsplus_btree_file.h"
#include "file/filesys/hfsplus/hfsplus_keys.h"
#include "testing/cat.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/partclone_domain.h"
#include "testing/guest_cache.h"
#include "testing/guest_vm.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/file/filesys/hfsplus/hfsplus_btree_owner.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"
#include "tests/file/filesys/hfsplus/hfsplus_raw_volume.h"

namespace hfsplus_guest_test {

using namespace HfsEngineTest;
using hfsplus::HFSPlusString;
using hfsplus::HostString;
using Testing::Quote;

// The upper bytes of the folding table's pages.
constexpr unsigned int kFoldedPages[] = {0x00, 0x01, 0x03, 0x04, 0x05, 0x10, 0x20, 0x21, 0xFE, 0xFF};

// One name per character of the folded pages ("n" and the character),
// each in the folder of its rank among the names that fold equal to it,
// so no folder holds two names that fold equal. Folder "f<k>" -> names;
// names that decompose are alone in a folder "d<character>".
std::map<std::string, std::vector<HostString>> PageNames() {
  std::map<std::vector<unsigned short>, unsigned int> seen;
  std::map<std::string, std::vector<HostString>> out;
  for (unsigned int page : kFoldedPages) {
    for (unsigned int low = 0; low < 256; ++low) {
      const unsigned short c = static_cast<unsigned short>(page << 8 | low);
      if (c == 0 || c == '/' || c == 0xFFFE || c == 0xFFFF) continue;
      const HostString host{'n', c};
      const HFSPlusString stored(host);
      // The kernel decomposes with an older table than Unicode 3.2 (Greek
      // tonos as U+030D, say): a name that decomposes gets a folder of its
      // own, so two of them can never meet as one file.
      // The same for the letters its table maps that Unicode 3.2 does not:
      // U+0310 to U+0306 U+0307, Cyrillic schwa, barred o, dze and a-ie onto
      // their Latin look-alikes.
      static constexpr unsigned short kKernelOnly[] = {0x0310, 0x04D4, 0x04D5, 0x04D8, 0x04D9,
                                                       0x04E0, 0x04E1, 0x04E8, 0x04E9};
      if (stored.Length() != 2 || stored.Record().unicode[1].Get() != c ||
          std::find(std::begin(kKernelOnly), std::end(kKernelOnly), c) != std::end(kKernelOnly)) {
        out[Testing::Cat("d", std::to_string(c))].push_back(host);
        continue;
      }
      std::vector<unsigned short> folded;
      for (unsigned int i = 0; i < stored.Length(); ++i) {
        const unsigned short f = hfsplus::SpecialFileWithBTreeKey::UniCharToLowCase(stored.Record().unicode[i].Get());
        if (f != 0) folded.push_back(f);
      }
      out[Testing::Cat("f", std::to_string(seen[folded]++))].push_back(host);
    }
  }
  return out;
}

// Host names the guest types composed; the kernel stores them decomposed.
// (Not Greek letters with tonos: the kernel decomposes them with U+030D,
// as Unicode did before 3.0; HFSPlusString follows Unicode 3.2, U+0301.)
const std::vector<std::u16string>& ComposedNames() {
  static const std::vector<std::u16string> names = {u"\u00E9", u"\u00C5", u"\uD55C", u"Caf\u00E9", u"\u0419",
                                                    u"\u00D1and\u00FA"};
  return names;
}

// Pairs of characters where a folding table may go either way: a folder
// "pair<c>" holds "n" with each; the kernel keeps one file when it folds
// them equal.
const std::vector<std::pair<unsigned short, unsigned short>> kFoldPairs = {
    {0x0130, 0x0069}, {0x0178, 0x00FF}, {0x0181, 0x0253}, {0x01A6, 0x0280}, {0x2126, 0x03C9},
    {0x212A, 0x006B}, {0x01C5, 0x01C6}, {0x03F4, 0x03B8}, {0x10A0, 0x10D0}, {0x10A0, 0x2D00},
    {0x01F6, 0x0195}, {0x0531, 0x0561}, {0xFF21, 0xFF41}, {0x0049, 0x0131}, {0x01B7, 0x0292}};

// The five names the kernel stores binary-ordered on HFSX.
const std::vector<std::string> kHfsxNames = {"B", "README", "Readme", "a.txt", "b"};

std::string Utf8Host(const HostString& s) { return Utf8(std::vector<unsigned short>(s.begin(), s.end())); }

// An xorriso volume of 2 KiB blocks made from `src`, grown to 8192 blocks.
void MakeGrownXorrisoVolume(const std::string& src, const std::string& made, bool hfsx) {
  Testing::TempDir work;
  const std::string iso = work.Join("g.iso");
  int status = 0;
  std::string out = Testing::Capture("xorriso -as mkisofs -hfsplus -hfsplus-block-size 2048 -R -V LABEL -o " +
                                         Quote(iso) + " " + Quote(src) + " 2>&1",
                                     &status);
  EXPECT_EQ(status, 0) << "xorriso (package xorriso): " << out;
  out = Testing::Capture("xorriso -indev " + Quote(iso) + " -report_system_area plain 2>&1");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(APM start and size :\s+2\s+(\d+)\s+(\d+))"))) << out;
  out = Testing::Capture("python3 " + Quote(Testing::SourcePath("tests/resizer/hfsplus/normalise.py")) + " " +
                             Quote(iso) + " " + (m.empty() ? std::string("0") : m[1].str()) + " " + Quote(made) +
                             " --grow-to 8192" + (hfsx ? " --hfsx" : "") + " 2>&1",
                         &status);
  EXPECT_EQ(status, 0) << out;
}

// A grown xorriso volume of 2 KiB blocks that the guest kernel filled:
// "plus" (HFS+) or "hfsx" (HFSX: HX, version 5, binary keys), made once
// per build directory.
std::string GuestVolume(const std::string& kind) {
  Testing::GuestCacheLock lock("hfsplus-engine-7");
  const std::string dir = lock.Dir();
  const std::string image = dir + "/" + kind + ".img";
  const std::string ready = dir + "/" + kind + ".ready";
  if (!std::filesystem::exists(ready)) {
    Testing::TempDir work;
    const std::string src = work.Join("src");
    std::filesystem::create_directories(src + "/base");
    std::ofstream(src + "/base/one") << "base";
    const std::string made = work.Join("g.img");
    MakeGrownXorrisoVolume(src, made, kind == "hfsx");
    const std::string tree = work.Join("tree");
    for (const auto& [folder, names] : PageNames()) {
      std::filesystem::create_directories(tree + "/" + folder);
      for (const auto& n : names) std::ofstream(tree + "/" + folder + "/" + Utf8Host(n)) << "p";
    }
    for (const auto& [c, t] : kFoldPairs) {
      const std::string folder = tree + "/pair" + std::to_string(c) + "-" + std::to_string(t);
      std::filesystem::create_directories(folder);
      for (unsigned short u : {c, t}) std::ofstream(folder + "/" + Utf8Host(HostString{'n', u})) << "p";
    }
    std::filesystem::create_directories(tree + "/nfd");
    for (const auto& n : ComposedNames())
      std::ofstream(tree + "/nfd/" + Utf8(std::vector<unsigned short>(n.begin(), n.end()))) << "d";
    if (kind == "hfsx") {
      std::filesystem::create_directories(tree + "/x");
      for (const auto& n : kHfsxNames) std::ofstream(tree + "/x/" + n) << n;
    }
    EXPECT_EQ(Testing::RunShell("cd " + Quote(tree) + " && tar -cf ../tree.tar ."), 0);
    if (Testing::GuestVm::Run("hfsplus", made, "fill", work.Join("tree.tar"))) {
      EXPECT_EQ(Testing::RunShell("cp " + Quote(made) + " " + Quote(image) + " && touch " + Quote(ready)), 0);
    }
  }
  lock.Release();
  EXPECT_TRUE(std::filesystem::exists(ready)) << "no guest-filled volume " << kind;
  return image;
}

// Folder name -> its records' names in catalog order (folders of the root only).
std::map<std::string, std::vector<std::vector<unsigned short>>> ByFolder(const std::vector<CatalogRecord>& records) {
  std::map<unsigned int, std::string> ids;
  for (const auto& r : records)
    if (r.type == hfsplus::kFolderRecord && r.key.ParentId() == hfsplus::kRootFolderId) ids[r.id] = Utf8(r.name);
  std::map<std::string, std::vector<std::vector<unsigned short>>> out;
  for (const auto& r : records)
    if (!r.name.empty() && ids.count(r.key.ParentId())) out[ids[r.key.ParentId()]].push_back(r.name);
  return out;
}

// The kernel's catalog of a name for every character of the ten folded
// pages ascends under the engine's folded order, and holds every name.
TEST(HfsEngineGuest, KernelCatalogAscendsInTheFoldedOrder) {
  const RawVolume v = OpenRaw(GuestVolume("plus"));
  EXPECT_EQ(Common::LoadBE16(v.header.signature), 0x482B);
  const auto records = CatalogLeafRecords(v);
  ASSERT_GT(records.size(), 5000u);
  unsigned int misordered = 0;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const hfsplus::CatalogFileCaseInsensitiveKey a(records[i - 1].key), b(records[i].key);
    if (!(a < b) && misordered++ < 40)
      ADD_FAILURE() << "record " << i << " (parent " << records[i].key.ParentId() << "): U+" << std::hex
                    << (records[i - 1].name.size() > 1 ? records[i - 1].name[1] : 0) << " then U+"
                    << (records[i].name.size() > 1 ? records[i].name[1] : 0);
  }
  EXPECT_EQ(misordered, 0u);
  const auto folders = ByFolder(records);
  for (const auto& [folder, names] : PageNames()) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(folders.count(folder));
    // Two names the kernel folds equal would be one file.
    if (folders.at(folder).size() != names.size()) {
      std::ostringstream absent;
      const auto& stored = folders.at(folder);
      for (const auto& n : names) {
        const HFSPlusString name(n);
        std::vector<unsigned short> units;
        for (unsigned int i = 0; i < name.Length(); ++i) units.push_back(name.Record().unicode[i].Get());
        if (std::find(stored.begin(), stored.end(), units) == stored.end()) absent << std::hex << " U+" << n[1];
      }
      ADD_FAILURE() << stored.size() << " of " << names.size() << " names; not as made:" << absent.str();
    }
  }
  // Where the kernel folds two characters equal, so does the engine.
  for (const auto& [c, t] : kFoldPairs) {
    const std::string folder = "pair" + std::to_string(c) + "-" + std::to_string(t);
    ASSERT_TRUE(folders.count(folder)) << folder;
    const bool equal = hfsplus::SpecialFileWithBTreeKey::UniCharToLowCase(c) ==
                       hfsplus::SpecialFileWithBTreeKey::UniCharToLowCase(t);
    EXPECT_EQ(folders.at(folder).size(), equal ? 1u : 2u) << std::hex << "U+" << c << " and U+" << t;
  }
  // grub lists a folder in the catalog's order.
  for (const char* folder : {"f0", "f1", "f2"}) {
    SCOPED_TRACE(folder);
    std::string listed;
    for (const auto& n : folders.at(folder)) listed += Utf8(n) + " ";
    int status = 0;
    const std::string grub = Testing::Capture("grub-fstest " + Quote(v.image) + " ls /" + folder, &status);
    EXPECT_EQ(status, 0) << "grub-fstest (package grub-common)";
    EXPECT_EQ(grub.substr(0, grub.size() - (grub.empty() || grub.back() != '\n' ? 0 : 1)), listed);
  }
}

// Names typed composed are stored decomposed, as HFSPlusString now makes them.
TEST(HfsEngineGuest, KernelStoresNamesAsHFSPlusStringMakesThem) {
  for (const char* kind : {"plus", "hfsx"}) {
    SCOPED_TRACE(kind);
    const auto folders = ByFolder(CatalogLeafRecords(OpenRaw(GuestVolume(kind))));
    ASSERT_TRUE(folders.count("nfd"));
    const auto& stored = folders.at("nfd");
    for (const auto& n : ComposedNames()) {
      const HFSPlusString name{HostString(n.begin(), n.end())};
      std::vector<unsigned short> units;
      for (unsigned int i = 0; i < name.Length(); ++i) units.push_back(name.Record().unicode[i].Get());
      EXPECT_NE(std::find(stored.begin(), stored.end(), units), stored.end())
          << Utf8(std::vector<unsigned short>(n.begin(), n.end()));
    }
  }
}

// HFSX: the kernel orders the catalog by binary units.
TEST(HfsEngineGuest, KernelHfsxCatalogAscendsBinary) {
  const RawVolume v = OpenRaw(GuestVolume("hfsx"));
  EXPECT_EQ(Common::LoadBE16(v.header.signature), 0x4858);
  EXPECT_EQ(v.header.version.Get(), 5u);
  const auto records = CatalogLeafRecords(v);
  ASSERT_GT(records.size(), 5000u);
  unsigned int misordered = 0;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const hfsplus::CatalogFileCaseSensitiveKey a(records[i - 1].key), b(records[i].key);
    if (!(a < b)) ++misordered;
  }
  EXPECT_EQ(misordered, 0u);
  const auto folders = ByFolder(records);
  ASSERT_TRUE(folders.count("x"));
  std::vector<std::string> names;
  for (const auto& n : folders.at("x")) names.push_back(Utf8(n));
  EXPECT_EQ(names, kHfsxNames);
}

// The free areas partclone leaves out of its used ranges (`used`: one flag
// per block).
std::vector<hfsplus::BlockArea> PartcloneFreeAreas(const RawVolume& v, std::vector<bool>& used) {
  const unsigned int blocks = v.header.totalBlocks.Get();
  Testing::TempDir work;
  const std::string domain = work.Join("domain.log");
  int status = 0;
  const std::string out = Testing::Capture(
      "partclone.hfsp -D -s " + Quote(v.image) + " -o " + Quote(domain) + " -L /dev/null 2>&1", &status);
  EXPECT_EQ(status, 0) << "partclone.hfsp (package partclone): " << out;
  used.assign(blocks, false);
  for (const Testing::DomainRange& r : Testing::ReadDomainLog(domain)) {
    if (!r.used) continue;
    const unsigned long long first = r.at / v.blockSize;
    const unsigned long long end = first + r.bytes / v.blockSize;
    EXPECT_LE(end, blocks);
    if (end > blocks) break;
    for (unsigned long long b = first; b < end; ++b) used[b] = true;
  }
  std::vector<hfsplus::BlockArea> free;
  for (unsigned int b = 0; b < blocks;) {
    if (used[b]) {
      ++b;
      continue;
    }
    unsigned int e = b;
    while (e + 1 < blocks && !used[e + 1]) ++e;
    free.emplace_back(b, e);
    b = e + 1;
  }
  return free;
}

// The allocation file of the kernel's volume, as a Bitmap, has exactly the
// free areas partclone leaves out of its used ranges.
TEST(HfsEngineGuest, AllocationBitmapEqualsPartclone) {
  const RawVolume v = OpenRaw(GuestVolume("plus"));
  const unsigned int blocks = v.header.totalBlocks.Get();
  // Grown inside its one-block allocation file.
  EXPECT_EQ(blocks, 8192u);
  EXPECT_EQ(v.header.allocationFile.totalBlocks.Get(), 1u);
  const auto bytes = ForkBytes(v, v.header.allocationFile, hfsplus::kAllocationFileId);
  const hfsplus::Bitmap map(bytes.data(), static_cast<unsigned int>(bytes.size()), blocks);
  EXPECT_EQ(blocks - map.UsedCount(), v.header.freeBlocks.Get());

  std::vector<bool> used;
  const std::vector<hfsplus::BlockArea> free = PartcloneFreeAreas(v, used);
  EXPECT_GT(free.size(), 0u);
  EXPECT_EQ(map.FreeAreas(), free);
  // The searches find room inside what partclone leaves free.
  const hfsplus::BlockArea found = map.FindFreeArea(16, hfsplus::BlockArea(1, blocks - 1));
  ASSERT_FALSE(found.IsEmpty());
  for (unsigned int b = found.First(); b <= found.Last(); ++b) ASSERT_FALSE(used[b]);
}

// The kernel's catalog records, inserted in random order into a B-tree of
// 4 KiB nodes, come out of its leaves in the kernel's order.
TEST(HfsEngineGuest, KernelCatalogRecordsInsertedInRandomOrderKeepTheKernelsOrder) {
  const RawVolume v = OpenRaw(GuestVolume("plus"));
  std::vector<std::vector<unsigned char>> kernel;
  WalkLeaves(ForkBytes(v, v.header.catalogFile, hfsplus::kCatalogFileId),
             [&](std::span<const unsigned char> record, std::size_t) { kernel.emplace_back(record.begin(), record.end()); });
  ASSERT_GT(kernel.size(), 5000u);
  std::vector<std::vector<unsigned char>> shuffled = kernel;
  const unsigned int seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE(seed);
  std::mt19937 random(seed);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  hfsplus::testing::TestTreeOwner tree(4096, 64, hfsplus::testing::TreeKeys::kCatalog, 128);
  for (const auto& record : shuffled) {
    const std::uint16_t keyLength = static_cast<std::uint16_t>(2 + Common::LoadBE16(record.data()));
    const std::uint16_t keyPart = static_cast<std::uint16_t>((keyLength + 1u) & ~1u);
    ASSERT_LE(keyPart, record.size());
    try {
      tree.AddRecord(record.data(), keyLength, record.data() + keyPart, static_cast<std::uint16_t>(record.size() - keyPart), 1);
    } catch (const Common::Error& e) {
      FAIL() << "insertion " << (&record - shuffled.data()) << " failed with " << std::hex << e.GetCode() << " at "
             << e.GetLocation();
    }
  }
  std::vector<std::vector<unsigned char>> ours;
  unsigned int fullLeaves = 0;
  const std::uint32_t total = tree.TotalNodes();
  std::uint32_t node = tree.HeaderRecord().firstLeafNode.Get();
  for (std::uint32_t steps = 0; node != 0 && steps < total; ++steps) {
    hfsplus::DriverNodeBlock& leaf = tree.Node(node);
    for (unsigned int i = 0; i < leaf.NumRecords(); ++i) {
      hfsplus::DriverNodeBlock& again = tree.Node(node);
      static_cast<hfsplus::CatalogFileLeafNode&>(again.AsCatalog()).DataLength(i);
      ours.emplace_back(again.NodeRecord(i), again.NodeRecord(i) + again.NodeRecordLength(i));
    }
    if (static_cast<hfsplus::CatalogFileLeafNode&>(tree.Node(node).AsCatalog()).IsFull()) ++fullLeaves;
    node = tree.Node(node).NextNodeIndex();
  }
  EXPECT_EQ(0u, node);
  EXPECT_EQ(kernel.size(), tree.HeaderRecord().leafRecords.Get());
  EXPECT_TRUE(kernel == ours) << "the leaves do not hold the kernel's records in its order";
  EXPECT_GT(fullLeaves, 0u) << "no leaf reached the catalog's leaf-full rule";
  EXPECT_GE(tree.HeaderRecord().treeDepth.Get(), 2u);
}

using namespace hfsplus;

unsigned int NextCacheId() {
  static unsigned int id = 0x1579000;
  return ++id;
}

// The catalog as a B-tree file with the case-folded key order, enough for
// the search (the catalog's own records come with its file).
class KernelCatalog : public hfsplus::SpecialFileWithBTree {
 public:
  KernelCatalog(HFSPlusDriver* driver, HFSPlusReplayItemsMap* remap, HFSPlusVolumeHeader* header,
                AllocationFile* allocation, std::uint16_t nodeSize, ExtentsOverflowFile& extents)
      : SpecialFileWithBTree(kCatalogFileId, driver, nullptr, remap, header, allocation, nodeSize, kCacheCapacity,
                             518, 248) {
    // The kernel grew the catalog past its eight inline extents.
    extents.ExtentsForFile(*this);
    Open();
    LoadBTreeMap();
  }
  void SaveOverflowExtents() override {}
  int Compare(const unsigned char* a, const unsigned char* b) const { return CompareKeys(a, KeyLengthOf(a), b, KeyLengthOf(b)); }

 protected:
  int CompareKeys(const unsigned char* a, std::uint16_t la, const unsigned char* b, std::uint16_t lb) const override {
    const CatalogFileCaseInsensitiveKey ka(CatalogFileKey(std::span<const unsigned char>(a, la)));
    const CatalogFileCaseInsensitiveKey kb(CatalogFileKey(std::span<const unsigned char>(b, lb)));
    return ka < kb ? -1 : (kb < ka ? 1 : 0);
  }
  std::uint16_t KeyLengthOf(const unsigned char* record) const override {
    return static_cast<std::uint16_t>(2 + Common::LoadBE16(record));
  }
  SpecialFileWithBTreeKey KeyFrom(const unsigned char* record, std::uint16_t length) const override {
    return CatalogFileKey(std::span<const unsigned char>(record, std::min<std::uint16_t>(length, KeyLengthOf(record))));
  }
  bool IsLeafFull(DriverNodeBlock& b) override { return static_cast<CatalogFileLeafNode&>(b.AsCatalog()).IsFull(); }
  bool IsIndexFull(DriverNodeBlock& b) override { return static_cast<CatalogFileIndexNode&>(b.AsCatalog()).IsFull(); }
};

struct KernelVolume {
  explicit KernelVolume(const std::string& image, bool readOnly = true)
      : bytes(std::filesystem::file_size(image)), disk(bytes / 512, 512),
        driver(&disk, 0, bytes / 512, NextCacheId(), readOnly) {
    disk.Data() = Testing::ReadFile(image, 0, bytes);
    HFSPlusMetadata& m = driver.Metadata();
    m.SetRemapTable(std::make_unique<HFSPlusReplayItemsMap>());
    const tHFSPlusVolumeHeader raw = driver.ReadRawVolumeHeader();
    driver.SetAllocationBlockSize(raw.blockSize.Get());
    m.SetPrimaryVolumeHeader(
        std::make_unique<HFSPlusVolumeHeader>(&driver, kPrimaryVolumeHeader, bytes / 512, nullptr, m.RemapTable()));
    auto file =
        std::make_unique<AllocationFile>(&driver, nullptr, m.RemapTable(), &m.PrimaryVolumeHeaderRef(), nullptr, 0);
    file->LoadBitmap();
    allocation = file.get();
    m.SetAllocationFile(std::move(file));
    SpecialFileWithBTreeFactory factory(&driver, nullptr, m.RemapTable(), &m.PrimaryVolumeHeaderRef());
    extents = factory.CreateExtentsOverflowFile(allocation);
    const std::uint16_t nodeSize = factory.ReadNodeSize(m.PrimaryVolumeHeaderRef().Image().catalogFile.extents.extent[0]);
    catalog = std::make_unique<KernelCatalog>(&driver, m.RemapTable(), &m.PrimaryVolumeHeaderRef(), allocation, nodeSize,
                                             *extents);
  }
  unsigned long long bytes;
  Testing::MemoryDisk disk;
  HFSPlusDriver driver;
  AllocationFile* allocation = nullptr;
  std::unique_ptr<ExtentsOverflowFile> extents;
  std::unique_ptr<KernelCatalog> catalog;
};

// The search over the kernel's catalog, as a table: every key read raw
// through the codec is found at its own place in the leaf chain; a key just
// above the last key of a leaf gives the first record not below it (record 0
// of the next leaf where no key lies between); a key above all keys gives the
// place after the last record; a height above the depth gives no position.
TEST(HfsEngineGuest, SearchOverTheKernelsCatalog) {
  const std::string image = GuestVolume("plus");
  const RawVolume raw = OpenRaw(image);
  std::vector<std::vector<unsigned char>> keys;
  WalkLeaves(ForkBytes(raw, raw.header.catalogFile, kCatalogFileId),
             [&](std::span<const unsigned char> record, std::size_t) {
               const std::size_t length = 2u + Common::LoadBE16(record.data());
               keys.emplace_back(record.begin(), record.begin() + static_cast<long>(length));
             });
  ASSERT_GT(keys.size(), 1000u);

  KernelVolume v(image);
  KernelCatalog& c = *v.catalog;
  std::vector<RecordPosition> chain;
  std::vector<std::uint32_t> leaves;
  for (std::uint32_t leaf = c.HeaderRecord().firstLeafNode.Get(), n = 0; leaf != 0 && n < c.TotalNodes(); ++n) {
    leaves.push_back(leaf);
    const unsigned int count = c.Node(leaf).NumRecords();
    for (unsigned int i = 0; i < count; ++i) chain.emplace_back(leaf, static_cast<std::uint16_t>(i));
    leaf = c.Node(leaf).NextNodeIndex();
  }
  ASSERT_EQ(chain.size(), keys.size());
  ASSERT_GE(c.Depth(), 2u);
  for (std::size_t k = 0; k < keys.size(); ++k)
    ASSERT_EQ(c.FindPositionByKey(keys[k].data(), static_cast<std::uint16_t>(keys[k].size()), 1), chain[k]) << k;

  // Keys just above each leaf's last key: a unit appended to its name.
  unsigned int laterLeaves = 0;
  std::size_t k = 0;
  for (std::size_t leaf = 0; leaf + 1 < leaves.size(); ++leaf) {
    while (k + 1 < chain.size() && chain[k + 1].Node() == leaves[leaf]) ++k;
    std::vector<unsigned char> key = keys[k];
    key.push_back(0);
    key.push_back(0x7A);
    Common::StoreBE16(key.data(), static_cast<std::uint16_t>(key.size() - 2));
    Common::StoreBE16(key.data() + 6, static_cast<std::uint16_t>(Common::LoadBE16(key.data() + 6) + 1));
    std::size_t expected = k + 1;
    while (expected < keys.size() && c.Compare(keys[expected].data(), key.data()) < 0) ++expected;
    ASSERT_LT(expected, chain.size());
    EXPECT_EQ(c.FindPositionByKey(key.data(), static_cast<std::uint16_t>(key.size()), 1), chain[expected]) << leaf;
    if (expected == k + 1) ++laterLeaves;
  }
  EXPECT_GT(laterLeaves, 0u) << "no key fell between two leaves";

  unsigned char above[8] = {0, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
  const RecordPosition end = c.FindPositionByKey(above, 8, 1);
  EXPECT_EQ(end, RecordPosition(leaves.back(), c.Node(leaves.back()).NumRecords()));
  EXPECT_TRUE(c.FindPositionByKey(above, 8, static_cast<unsigned char>(c.Depth() + 1)).IsNone());
  EXPECT_EQ(c.LastNodeIndexForHeight(1), leaves.back());

  // The catalog's fork, completed from the kernel's overflow records, maps
  // the same bytes the codec reads.
  EXPECT_GT(c.Extents().ExtentCount(), 8u);
  EXPECT_EQ(c.Extents().TotalBlocks(), raw.header.catalogFile.totalBlocks.Get());
  v.extents->ExtentsForFile(c);
  EXPECT_EQ(c.Extents().TotalBlocks(), raw.header.catalogFile.totalBlocks.Get());
  const std::vector<unsigned char> codec = ForkBytes(raw, raw.header.catalogFile, kCatalogFileId);
  std::vector<unsigned char> engine(codec.size());
  unsigned long done = 0;
  c.Read(engine.data(), 0, static_cast<unsigned long>(engine.size()), done);
  EXPECT_EQ(done, engine.size());
  EXPECT_TRUE(engine == codec);

  // The search over the kernel's extents tree: each record's key at its
  // own place, and a key above all after the last record.
  ExtentsOverflowFile& e = *v.extents;
  ASSERT_GE(e.Depth(), 1u);
  std::uint32_t last = 0;
  unsigned int records = 0;
  for (std::uint32_t leaf = e.HeaderRecord().firstLeafNode.Get(), n = 0; leaf != 0 && n < e.TotalNodes(); ++n) {
    for (unsigned int i = 0; i < e.Node(leaf).NumRecords(); ++i, ++records) {
      unsigned char key[12];
      std::memcpy(key, e.Node(leaf).NodeRecord(i), 12);
      EXPECT_EQ(e.FindPositionByKey(key, 12, 1), RecordPosition(leaf, static_cast<std::uint16_t>(i)));
    }
    last = leaf;
    leaf = e.Node(leaf).NextNodeIndex();
  }
  EXPECT_EQ(records, e.HeaderRecord().leafRecords.Get());
  unsigned char extentKey[12] = {0, 10, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(e.FindPositionByKey(extentKey, 12, 1), RecordPosition(last, e.Node(last).NumRecords()));
  EXPECT_TRUE(e.FindPositionByKey(extentKey, 12, static_cast<unsigned char>(e.Depth() + 1)).IsNone());
}

// On a grown xorriso volume whose extents file is one header node, overflow
// records are added until the file has grown by several clumps and the tree
// has index levels, then all are deleted. After the flush the tree reads
// back through the codec, partclone's used blocks are the bitmap's, and the
// guest kernel fills the volume read-write and lists the old files and the
// new ones.
TEST(HfsEngineGuest, ExtentsFileGrowsAndShrinksOnAGrownXorrisoVolume) {
  Testing::TempDir work;
  std::filesystem::create_directories(work.Join("src/base"));
  std::ofstream(work.Join("src/base/one")) << "base";
  const std::string image = work.Join("x.img");
  MakeGrownXorrisoVolume(work.Join("src"), image, false);
  const RawVolume before = OpenRaw(image);
  const unsigned int blockSize = before.blockSize;
  {
    const auto tree = ForkBytes(before, before.header.extentsFile);
    hfsplus::tBTHeaderRec h{};
    ASSERT_TRUE(hfsplus::DecodeFrom(std::span<const unsigned char>(tree).subspan(14), h));
    EXPECT_EQ(h.treeDepth.Get(), 0u);
    EXPECT_EQ(h.totalNodes.Get() - h.freeNodes.Get(), 1u) << "only the header node in use";
  }
  auto extentAt = [](unsigned int id, unsigned int g, unsigned int k) {
    tHFSPlusExtentDescriptor d{};
    d.startBlock.Set(1 + (id * 997 + g * 8 + k) % 8000);
    d.blockCount.Set(1);
    return d;
  };
  unsigned int rounds = 0;
  unsigned int grownBy = 0;
  {
    KernelVolume v(image, false);
    ExtentsOverflowFile& e = *v.extents;
    const std::uint32_t nodes = e.TotalNodes();
    const unsigned int stepNodes =
        AllocationFile::GrowthStep(e, blockSize) * blockSize / e.NodeSize();
    ASSERT_GE(stepNodes, 1u);
    const std::vector<unsigned int> ids = {100, 102, 101};
    for (rounds = 1; (e.TotalNodes() < nodes + 3 * stepNodes || e.Depth() < 2) && rounds < 5000; ++rounds)
      for (unsigned int id : ids) {
        tHFSPlusExtentRecord r{};
        for (unsigned int k = 0; k < 8; ++k) r.extent[k] = extentAt(id, rounds, k);
        e.AddExtentRecordForFileId(id, rounds * 8, r);
      }
    --rounds;
    grownBy = e.TotalNodes() - nodes;
    EXPECT_GE(grownBy, 3 * stepNodes);
    EXPECT_GE(e.Depth(), 2u);
    for (unsigned int id : ids) {
      DriverExtentList list;
      tHFSPlusExtentRecord r{};
      for (unsigned int k = 0; k < 8; ++k) r.extent[k] = extentAt(id, 0, k);
      list.Add(r.extent, 8);
      e.ExtentsForFile(id, 0, list);
      ASSERT_EQ(list.ExtentCount(), 8u * (rounds + 1)) << id;
      for (unsigned int i = 0; i < list.ExtentCount(); ++i)
        ASSERT_EQ(list[i].startBlock.Get(), extentAt(id, i / 8, i % 8).startBlock.Get()) << id << " " << i;
    }
    for (unsigned int id : ids) e.DeleteAllExtentRecordsForFileId(id, 0);
    EXPECT_EQ(e.Depth(), 0u);
    EXPECT_EQ(e.HeaderRecord().leafRecords.Get(), 0u);
    e.Flush();
    v.allocation->Flush();
    HFSPlusVolumeHeader& primary = v.driver.Metadata().PrimaryVolumeHeaderRef();
    primary.SetThatVolumeUnmounted();
    primary.Flush();
    v.driver.Flush();
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(v.disk.Data().data()), static_cast<std::streamsize>(v.disk.Data().size()));
  }
  const RawVolume after = OpenRaw(image);
  // The processors' strict full read: every fork, tree and bitmap bit.
  EXPECT_EQ(StrictFullRead(image), "");
  EXPECT_EQ(after.header.extentsFile.totalBlocks.Get() * 1ull * blockSize, after.header.extentsFile.logicalSize.Get());
  EXPECT_GT(after.header.extentsFile.totalBlocks.Get(), before.header.extentsFile.totalBlocks.Get());
  const auto tree = ForkBytes(after, after.header.extentsFile);
  hfsplus::tBTHeaderRec h{};
  ASSERT_TRUE(hfsplus::DecodeFrom(std::span<const unsigned char>(tree).subspan(14), h));
  EXPECT_EQ(h.treeDepth.Get(), 0u);
  EXPECT_EQ(h.leafRecords.Get(), 0u);
  EXPECT_EQ(1ull * h.totalNodes.Get() * h.nodeSize.Get(), after.header.extentsFile.logicalSize.Get());
  const hfsplus::NodeView header(std::span<const unsigned char>(tree).subspan(0, h.nodeSize.Get()));
  ASSERT_TRUE(header.OffsetsValid());
  ASSERT_EQ(header.RecordCount(), 3u);
  EXPECT_EQ(header.Descriptor().fLink.Get(), 0u);
  const auto map = header.Record(2);
  unsigned int set = 0;
  for (unsigned int n = 0; n < h.totalNodes.Get() && n / 8 < map.size(); ++n) set += (map[n / 8] >> (7 - n % 8)) & 1u;
  EXPECT_EQ(set, h.totalNodes.Get() - h.freeNodes.Get());
  unsigned int leaves = 0;
  WalkLeaves(tree, [&](std::span<const unsigned char>, std::size_t) { ++leaves; });
  EXPECT_EQ(leaves, 0u);

  const auto bitmapBytes = ForkBytes(after, after.header.allocationFile, hfsplus::kAllocationFileId);
  const hfsplus::Bitmap bitmap(bitmapBytes.data(), static_cast<unsigned int>(bitmapBytes.size()),
                               after.header.totalBlocks.Get());
  EXPECT_EQ(after.header.totalBlocks.Get() - bitmap.UsedCount(), after.header.freeBlocks.Get());
  std::vector<bool> used;
  EXPECT_EQ(bitmap.FreeAreas(), PartcloneFreeAreas(after, used));

  std::filesystem::create_directories(work.Join("tree/added"));
  std::ofstream(work.Join("tree/added/two")) << "two";
  ASSERT_EQ(Testing::RunShell("cd " + Quote(work.Join("tree")) + " && tar -cf ../tree.tar ."), 0);
  const std::vector<Testing::GuestFile> filled = Testing::GuestVm::FillAndList("hfsplus", image, work.Join("tree.tar"));
  ASSERT_FALSE(filled.empty());
  std::set<std::string> paths;
  for (const Testing::GuestFile& f : filled) paths.insert(f.path);
  EXPECT_TRUE(paths.count("base/one")) << "old file";
  EXPECT_TRUE(paths.count("added/two")) << "the tar's file";
}

// Ten files that the guest kernel grew one block at a time in turn, with a
// sync after each of 40 rounds: their data forks' inline extents plus
// ExtentsForFile give exactly the runs grub-fstest's blocklist prints, in
// fork order across the extents file's leaves; resource-fork records added
// through the codec stay apart.
TEST(HfsEngineGuest, FragmentedFilesOfTheKernelAreCompleteAndInOrder) {
  Testing::TempDir work;
  std::filesystem::create_directories(work.Join("src/base"));
  std::ofstream(work.Join("src/base/one")) << "base";
  const std::string image = work.Join("f.img");
  MakeGrownXorrisoVolume(work.Join("src"), image, false);
  std::filesystem::create_directories(work.Join("tree"));
  std::ofstream(work.Join("tree/.guest-run"))
      << "r=0\nwhile [ $r -lt 40 ]; do\n"
         "  for f in 1 2 3 4 5 6 7 8 9 10; do\n"
         "    dd if=/dev/urandom of=frag$f bs=2048 count=1 seek=$r conv=notrunc 2>/dev/null || exit 1\n"
         "  done\n  sync\n  r=$((r+1))\ndone\n";
  ASSERT_EQ(Testing::RunShell("cd " + Quote(work.Join("tree")) + " && tar -cf ../tree.tar ."), 0);
  ASSERT_TRUE(Testing::GuestVm::Run("hfsplus", image, "fill", work.Join("tree.tar")));

  const RawVolume raw = OpenRaw(image);
  std::map<std::string, hfsplus::tHFSPlusCatalogFile> files;
  WalkLeaves(ForkBytes(raw, raw.header.catalogFile, hfsplus::kCatalogFileId),
             [&](std::span<const unsigned char> record, std::size_t keyBytes) {
               const hfsplus::CatalogFileKey key(record);
               const auto data = record.subspan(keyBytes);
               if (key.ParentId() != hfsplus::kRootFolderId || Common::LoadBE16(data.data()) != 2) return;
               std::vector<unsigned short> name;
               for (unsigned int i = 0; i < key.NameLength(); ++i) name.push_back(key.Name()[i].Get());
               hfsplus::tHFSPlusCatalogFile file{};
               ASSERT_TRUE(hfsplus::DecodeFrom(data, file));
               files[Utf8(name)] = file;
             });
  KernelVolume v(image, false);
  ExtentsOverflowFile& e = *v.extents;
  EXPECT_EQ(e.HeaderRecord().leafRecords.Get(), 40u) << "four overflow records for each of ten files";
  unsigned int leaves = 0;
  for (std::uint32_t leaf = e.HeaderRecord().firstLeafNode.Get(), n = 0; leaf != 0 && n < e.TotalNodes(); ++n) {
    ++leaves;
    leaf = e.Node(leaf).NextNodeIndex();
  }
  EXPECT_GT(leaves, 1u) << "the records fill more than one leaf";
  // Resource-fork records for the first file, added through the codec.
  const std::uint32_t firstId = files["frag1"].fileID.Get();
  for (unsigned int g = 1; g <= 2; ++g) {
    hfsplus::tHFSPlusExtentKey key{};
    key.keyLength.Set(10);
    key.forkType = 0xFF;
    key.fileID.Set(firstId);
    key.startBlock.Set(g);
    tHFSPlusExtentRecord r{};
    r.extent[0].startBlock.Set(7000 + g);
    r.extent[0].blockCount.Set(1);
    e.AddRecord(reinterpret_cast<const unsigned char*>(&key), 12, reinterpret_cast<const unsigned char*>(&r), 64, 1);
  }
  for (unsigned int f = 1; f <= 10; ++f) {
    const std::string name = "frag" + std::to_string(f);
    ASSERT_TRUE(files.count(name)) << name;
    const hfsplus::tHFSPlusCatalogFile& file = files[name];
    DriverExtentList list;
    list.Add(file.dataFork.extents.extent, 8);
    e.ExtentsForFile(file.fileID.Get(), 0x00, list);
    ASSERT_EQ(list.TotalBlocks(), file.dataFork.totalBlocks.Get()) << name;
    std::string runs;
    for (unsigned int i = 0; i < list.ExtentCount(); ++i) {
      const unsigned long long sectors = raw.blockSize / 512;
      runs.append(runs.empty() ? "" : ",")
          .append(std::to_string(list[i].startBlock.Get() * sectors))
          .append("+")
          .append(std::to_string(list[i].blockCount.Get() * sectors));
    }
    int status = 0;
    std::string grub = Testing::Capture("grub-fstest " + Quote(image) + " blocklist /" + name + " 2>&1", &status);
    ASSERT_EQ(status, 0) << "grub-fstest (package grub-common): " << grub;
    while (!grub.empty() && (grub.back() == '\n' || grub.back() == ' ')) grub.pop_back();
    EXPECT_EQ(grub, runs) << name;
    // One block per round: 40 one-block runs, four overflow records.
    EXPECT_EQ(list.ExtentCount(), 40u) << name;
    for (unsigned int i = 0; i < list.ExtentCount(); ++i) EXPECT_EQ(list[i].blockCount.Get(), 1u) << name << " " << i;
    if (f == 1) {
      DriverExtentList resource;
      resource.Add(BlockArea(7000, 7000));
      e.ExtentsForFile(firstId, 0xFF, resource);
      EXPECT_EQ(resource.TotalBlocks(), 3u);
    }
  }
}

// The kernel's HFSX volume through the probe: names that differ only in
// case are entries of their own, each found by its exact name only.
TEST(HfsEngineGuest, HfsxNamesOfOtherCaseAreEntriesOfTheirOwn) {
  const std::string image = GuestVolume("hfsx");
  Mounted m(image);
  ASSERT_NE(m.driver, nullptr);
  EXPECT_STREQ(m.driver->FSType(), "HFS+");
  EXPECT_EQ(Label(*m.driver), BlkidLabel(image));
  ExpectSizesOfFile(*m.driver, image);
  hfsplus::CatalogFile& c = m.driver->Catalog();
  ASSERT_TRUE(c.IsCaseSensitive());
  const std::uint32_t x = Common::LoadBE32(c.FindByName(Name("x"), 2) + 8);
  std::set<std::uint32_t> ids;
  for (const std::string& n : kHfsxNames) {
    const unsigned char* record = c.FindByName(Name(n), x);
    hfsplus::CatalogFileKey key;
    const hfsplus::RecordPosition at = c.FindRecordPositionByName(Name(n).Record(), x);
    (void)c.RecordAt(at, &key);
    EXPECT_TRUE(key.NameString() == Name(n)) << n;
    ids.insert(Common::LoadBE32(record + 8));
  }
  EXPECT_EQ(ids.size(), kHfsxNames.size());
  for (const char* other : {"readme", "ReadMe", "A.TXT"}) {
    try {
      c.FindByName(Name(other), x);
      ADD_FAILURE() << other << " was found";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), File::kNotFound) << other;
    }
  }
}

}  // namespace
