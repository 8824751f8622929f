#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_catalog.h"
#include "testing/fdisk_disks.h"
#include "testing/thrown_code.h"

namespace hfsplus_attributes_test {

using namespace hfsplus;

using Testing::CodeOf;

unsigned int NextCacheId() {
  static unsigned int id = 0x1587000;
  return ++id;
}

// D(start, count): an extent, short for the tests' tables.
constexpr auto D = ::hfsplus::MakeExtentDescriptor;

constexpr unsigned int kBlock = 512;
constexpr unsigned int kBlocks = 4096;
constexpr unsigned int kExtentsNode = 512;
constexpr unsigned int kAttributesNode = 4096;
constexpr unsigned int kAttributesStart = 8;
constexpr unsigned int kFirstFree = 48;

// An empty tree's header node: the header record, the user record and the
// map with node 0 taken.
void MakeHeaderNode(unsigned char* n, unsigned int nodeSize, unsigned int nodes, unsigned int maxKey,
                    unsigned int clump, std::uint32_t attributes) {
  n[8] = 1;
  Common::StoreBE16(n + 10, 3);
  Common::StoreBE16(n + nodeSize - 2, 14);
  Common::StoreBE16(n + nodeSize - 4, 120);
  Common::StoreBE16(n + nodeSize - 6, 248);
  Common::StoreBE16(n + nodeSize - 8, static_cast<std::uint16_t>(nodeSize - 8));
  auto* rec = reinterpret_cast<tBTHeaderRec*>(n + 14);
  rec->nodeSize.Set(static_cast<std::uint16_t>(nodeSize));
  rec->maxKeyLength.Set(static_cast<std::uint16_t>(maxKey));
  rec->totalNodes.Set(nodes);
  rec->freeNodes.Set(nodes - 1);
  rec->clumpSize.Set(clump);
  rec->attributes.Set(attributes);
  n[248] = 0x80;
}

// A 2 MiB volume of 512-byte blocks: allocation file in block 3, an empty
// extents overflow tree of four 512-byte nodes in blocks 4-7, an empty
// attributes tree of four 4 KiB nodes in blocks 8-39, the catalog's fork
// in 40-47 (never opened here); blocks from 48 on are free.
struct Volume {
  Volume() : disk(kBlocks, 512) {
    tHFSPlusVolumeHeader& h = header;
    h.signature[0] = 0x48;
    h.signature[1] = 0x2B;
    h.version.Set(4);
    h.attributes.Set(kVolumeUnmounted);
    std::memcpy(h.lastMountedVersion, "10.0", 4);
    h.blockSize.Set(kBlock);
    h.totalBlocks.Set(kBlocks);
    h.writeCount.Set(1);
    h.allocationFile.logicalSize.Set(kBlock);
    h.allocationFile.totalBlocks.Set(1);
    h.allocationFile.extents.extent[0] = D(3, 1);
    h.extentsFile.logicalSize.Set(4 * kBlock);
    h.extentsFile.totalBlocks.Set(4);
    h.extentsFile.clumpSize.Set(4 * kExtentsNode);
    h.extentsFile.extents.extent[0] = D(4, 4);
    h.attributesFile.logicalSize.Set(4 * kAttributesNode);
    h.attributesFile.totalBlocks.Set(32);
    h.attributesFile.clumpSize.Set(4 * kAttributesNode);
    h.attributesFile.extents.extent[0] = D(kAttributesStart, 32);
    h.catalogFile.logicalSize.Set(8 * kBlock);
    h.catalogFile.totalBlocks.Set(8);
    h.catalogFile.extents.extent[0] = D(40, 8);
    unsigned char* bits = disk.Data().data() + 3 * kBlock;
    unsigned int free = 0;
    for (unsigned int b = 0; b < kBlocks; ++b) {
      if (b >= kFirstFree && b < kBlocks - 2)
        ++free;
      else
        bits[b / 8] = static_cast<unsigned char>(bits[b / 8] | (0x80u >> (b % 8)));
    }
    h.freeBlocks.Set(free);
    MakeHeaderNode(disk.Data().data() + 4 * kBlock, kExtentsNode, 4, 10, 4 * kExtentsNode, 2);
    MakeHeaderNode(disk.Data().data() + kAttributesStart * kBlock, kAttributesNode, 4, kAttributeKeyMaxBytes - 2,
                   4 * kAttributesNode, 6);
    std::memcpy(disk.Data().data() + kVolumeHeaderOffset, &header, sizeof header);
    std::memcpy(disk.Data().data() + disk.Data().size() - kVolumeHeaderOffset, &header, sizeof header);
  }
  Testing::MemoryDisk disk;
  tHFSPlusVolumeHeader header{};
};

// The mount steps up to the attributes file.
struct Mounted {
  explicit Mounted(Testing::MemoryDisk& disk, bool readOnly = false)
      : driver(&disk, 0, kBlocks, NextCacheId(), readOnly) {
    HFSPlusMetadata& m = driver.Metadata();
    m.SetRemapTable(std::make_unique<HFSPlusReplayItemsMap>());
    driver.SetAllocationBlockSize(kBlock);
    m.SetPrimaryVolumeHeader(
        std::make_unique<HFSPlusVolumeHeader>(&driver, kPrimaryVolumeHeader, kBlocks, nullptr, m.RemapTable()));
    auto file =
        std::make_unique<AllocationFile>(&driver, nullptr, m.RemapTable(), &m.PrimaryVolumeHeaderRef(), nullptr, 0);
    allocation = file.get();
    m.SetAllocationFile(std::move(file));
    SpecialFileWithBTreeFactory factory(&driver, nullptr, m.RemapTable(), &m.PrimaryVolumeHeaderRef());
    extents = factory.CreateExtentsOverflowFile(allocation);
    allocation->LoadBitmap();
    attributes = factory.CreateAttributesFile(allocation, extents.get());
  }
  void FlushAll() {
    attributes->Flush();
    extents->Flush();
    allocation->Flush();
    driver.Metadata().PrimaryVolumeHeaderRef().Flush();
    driver.Flush();
  }
  bool Used(unsigned int block) const {
    return (allocation->BitmapRef().Bytes()[block / 8] & (0x80u >> (block % 8))) != 0;
  }
  HFSPlusDriver driver;
  AllocationFile* allocation = nullptr;
  std::unique_ptr<ExtentsOverflowFile> extents;
  std::unique_ptr<AttributesFile> attributes;
};

HFSPlusString Name(const std::string& ascii) {
  const HostString text(ascii.begin(), ascii.end());
  return HFSPlusString(text, HFSPlusString::Form::kAsGiven);
}

std::string Ascii(const HostString& text) { return std::string(text.begin(), text.end()); }

// A fork of `count` one-block extents that do not touch, taken from the
// allocator; the blocks between them go back.
struct Fork {
  Fork(AllocationFile& allocation, unsigned int id, unsigned int count) {
    for (unsigned int k = 0; k < 2 * count; ++k) {
      DriverExtentList one;
      EXPECT_TRUE(allocation.Allocate(id, 1, one));
      if (k % 2 == 0) {
        blocks.push_back(one[0].startBlock.Get());
      } else {
        allocation.Free(one);
      }
    }
    record.logicalSize.Set(static_cast<unsigned long long>(count) * kBlock);
    record.totalBlocks.Set(count);
    for (unsigned int k = 0; k < 8 && k < count; ++k) record.extents.extent[k] = D(blocks[k], 1);
  }
  tHFSPlusExtentRecord Group(unsigned int g) const {
    tHFSPlusExtentRecord r{};
    for (unsigned int k = 0; k < 8 && 8 * g + k < blocks.size(); ++k) r.extent[k] = D(blocks[8 * g + k], 1);
    return r;
  }
  void Add(AttributesFile& file, unsigned int id, const std::string& name) const {
    file.AddAttributeDataForkForFileId(id, Name(name), record);
    for (unsigned int g = 1; 8 * g < blocks.size(); ++g)
      file.AddAttributeDataOverflowExtentsForFileId(id, 8 * g, Name(name), Group(g));
  }
  std::vector<unsigned int> blocks;
  tHFSPlusForkData record{};
};

std::vector<unsigned char> Bytes(unsigned int n, unsigned char seed) {
  std::vector<unsigned char> v(n);
  for (unsigned int i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed + i * 7);
  return v;
}

TEST(HfsEngineAttributes, NamesInlineValuesForksAndRemoval) {
  Volume v;
  Mounted m(v.disk);
  ASSERT_NE(m.attributes, nullptr);
  AttributesFile& a = *m.attributes;
  const auto color = Bytes(5, 'r');
  const auto neighbour = Bytes(40, 1);
  a.AddInlineAttributeDataForFileId(19, Name("user.left"), neighbour.data(), 40);
  a.AddInlineAttributeDataForFileId(21, Name("user.right"), neighbour.data(), 40);
  a.AddInlineAttributeDataForFileId(20, Name("A"), color.data(), static_cast<std::uint16_t>(color.size()));
  const unsigned int freeBefore = m.allocation->FreeBits();
  const Fork b(*m.allocation, 20, 20);
  const Fork c(*m.allocation, 20, 2);
  EXPECT_EQ(m.allocation->FreeBits(), freeBefore - 22);
  b.Add(a, 20, "B");
  c.Add(a, 20, "C");
  // Enough records of another file for the tree to need index levels.
  for (unsigned int i = 0; i < 60; ++i) {
    const auto value = Bytes(200, static_cast<unsigned char>(i));
    a.AddInlineAttributeDataForFileId(30, Name("user.k" + std::to_string(100 + i)), value.data(), 200);
  }
  EXPECT_GE(a.Depth(), 2u);

  std::vector<AttributeNameAndTypePair> names;
  a.GetAttributeNamesForFileId(20, names);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].Type(), kAttrInlineData);
  EXPECT_EQ(Ascii(names[0].Name()), "A");
  EXPECT_EQ(names[1].Type(), kAttrForkData);
  EXPECT_EQ(Ascii(names[1].Name()), "B");
  EXPECT_EQ(Ascii(names[2].Name()), "C");
  a.GetAttributeNamesForFileId(30, names);
  EXPECT_EQ(names.size(), 60u);
  a.GetAttributeNamesForFileId(25, names);
  EXPECT_TRUE(names.empty());

  const unsigned char* data = nullptr;
  std::uint32_t length = 0;
  a.GetInlineAttributeDataForFileIdByName(20, Name("A"), data, length);
  ASSERT_EQ(length, color.size());
  EXPECT_EQ(std::vector<unsigned char>(data, data + length), color);
  EXPECT_EQ(CodeOf([&] { a.GetInlineAttributeDataForFileIdByName(20, Name("B"), data, length); }), File::kCorrupted);
  EXPECT_EQ(CodeOf([&] { a.GetInlineAttributeDataForFileIdByName(20, Name("Z"), data, length); }), File::kNotFound);
  EXPECT_EQ(CodeOf([&] { a.GetInlineAttributeDataForFileIdByName(20, Name("a"), data, length); }), File::kNotFound);
  EXPECT_EQ(CodeOf([&] { a.GetAttributeDataForkForFileIdByName(20, Name("A")); }), File::kCorrupted);

  // The fork's list: its record's eight, then the records at 8 and 16.
  DriverExtentList list;
  const tHFSPlusForkData* fork = a.GetAttributeDataForkForFileIdByName(20, Name("B"));
  list.Add(fork->extents.extent, 8);
  a.GetAttributeDataOverflowExtentsForFileIdByName(20, Name("B"), list);
  ASSERT_EQ(list.ExtentCount(), 20u);
  for (unsigned int k = 0; k < 20; ++k) EXPECT_EQ(list[k].startBlock.Get(), b.blocks[k]) << k;
  DriverExtentList small;
  small.Add(a.GetAttributeDataForkForFileIdByName(20, Name("C"))->extents.extent, 8);
  a.GetAttributeDataOverflowExtentsForFileIdByName(20, Name("C"), small);
  EXPECT_EQ(small.ExtentCount(), 2u);

  // Removal frees both forks once and leaves the neighbours. (The tree
  // itself grew by whole clumps meanwhile.)
  const unsigned int freeWithForks = m.allocation->FreeBits();
  EXPECT_EQ(freeWithForks % 32, (freeBefore - 22) % 32);
  a.DeleteAllNamedForksForFileId(20);
  EXPECT_EQ(m.allocation->FreeBits(), freeWithForks + 22);
  for (unsigned int block : b.blocks) EXPECT_FALSE(m.Used(block)) << block;
  a.GetAttributeNamesForFileId(20, names);
  EXPECT_TRUE(names.empty());
  a.DeleteAllNamedForksForFileId(20);
  EXPECT_FALSE(m.driver.HasFailedChange());
  m.FlushAll();

  Mounted again(v.disk);
  AttributesFile& r = *again.attributes;
  r.GetInlineAttributeDataForFileIdByName(19, Name("user.left"), data, length);
  EXPECT_EQ(std::vector<unsigned char>(data, data + length), neighbour);
  r.GetInlineAttributeDataForFileIdByName(21, Name("user.right"), data, length);
  EXPECT_EQ(length, 40u);
  r.GetAttributeNamesForFileId(30, names);
  EXPECT_EQ(names.size(), 60u);
  r.GetAttributeNamesForFileId(20, names);
  EXPECT_TRUE(names.empty());
  for (unsigned int block : b.blocks) EXPECT_FALSE(again.Used(block)) << block;
}

// A value is refused before anything is built when its record would not
// fit an empty node; a stored length past its record is damage.
TEST(HfsEngineAttributes, InlineValuesAreBoundedByTheirRecord) {
  Volume v;
  Mounted m(v.disk);
  AttributesFile& a = *m.attributes;
  // Key 16 bytes for a one-unit name, 16 bytes of head, the value, and
  // the node's descriptor and two offsets.
  const unsigned int largest = kAttributesNode - 14 - 16 - 16 - 4 - 2;
  const auto big = Bytes(largest, 3);
  a.AddInlineAttributeDataForFileId(7, Name("k"), big.data(), static_cast<std::uint16_t>(big.size()));
  const unsigned char* data = nullptr;
  std::uint32_t length = 0;
  a.GetInlineAttributeDataForFileIdByName(7, Name("k"), data, length);
  EXPECT_EQ(std::vector<unsigned char>(data, data + length), big);
  const std::uint32_t records = a.HeaderRecord().leafRecords.Get();
  const auto huge = Bytes(32768, 1);
  for (unsigned int n : {largest + 4, 4096u, 32752u, 32768u}) {
    EXPECT_EQ(
        CodeOf([&] { a.AddInlineAttributeDataForFileId(8, Name("k"), huge.data(), static_cast<std::uint16_t>(n)); }),
        File::kUnsupported)
        << n;
  }
  EXPECT_EQ(CodeOf([&] { a.AddInlineAttributeDataForFileId(8, Name("k"), huge.data(), 0); }), File::kUnsupported);
  EXPECT_EQ(CodeOf([&] { a.AddInlineAttributeDataForFileId(8, Name("k"), nullptr, 4); }), File::kUnsupported);
  EXPECT_EQ(a.HeaderRecord().leafRecords.Get(), records);
  EXPECT_FALSE(m.driver.HasFailedChange());

  // Stored lengths past the record, and past the largest value.
  const RecordPosition at = a.FindRecordPosition(7, 0, Name("k"));
  ASSERT_FALSE(at.IsNone());
  unsigned char* record = a.Node(at.Node()).NodeRecord(at.Index());
  unsigned char* size = record + 16 + 12;
  for (std::uint32_t stored : {largest + 1, 32769u, 0xFFFFFFFFu}) {
    Common::StoreBE32(size, stored);
    EXPECT_EQ(CodeOf([&] { a.GetInlineAttributeDataForFileIdByName(7, Name("k"), data, length); }), File::kCorrupted)
        << stored;
  }
  Common::StoreBE32(size, largest);
  a.GetInlineAttributeDataForFileIdByName(7, Name("k"), data, length);
  EXPECT_EQ(length, largest);
}

TEST(HfsEngineAttributes, KeysNamesAndReadOnly) {
  tHFSPlusAttributeKey key{};
  EXPECT_EQ(AttributesFile::MakeKey(5, 0, Name(std::string(127, 'n')), key), 268u);
  EXPECT_EQ(key.keyLength.Get(), 266u);
  EXPECT_EQ(key.fileID.Get(), 5u);
  EXPECT_EQ(CodeOf([&] { AttributesFile::MakeKey(5, 0, Name(std::string(128, 'n')), key); }), File::kUnsupported);

  Volume v;
  {
    Mounted m(v.disk);
    const auto value = Bytes(3, 9);
    m.attributes->AddInlineAttributeDataForFileId(9, Name("user.x"), value.data(), 3);
    m.FlushAll();
  }
  const std::vector<unsigned char> before = v.disk.Data();
  Mounted m(v.disk, true);
  const auto value = Bytes(3, 9);
  EXPECT_EQ(CodeOf([&] { m.attributes->AddInlineAttributeDataForFileId(9, Name("user.y"), value.data(), 3); }),
            File::kReadOnly);
  EXPECT_EQ(CodeOf([&] { m.attributes->DeleteAllNamedForksForFileId(9); }), File::kReadOnly);
  const unsigned char* data = nullptr;
  std::uint32_t length = 0;
  m.attributes->GetInlineAttributeDataForFileIdByName(9, Name("user.x"), data, length);
  EXPECT_EQ(std::vector<unsigned char>(data, data + length), value);
  m.FlushAll();
  EXPECT_EQ(v.disk.Data(), before);
}

// Extent records that do not start where the blocks so far end are damage
// for the reader and for the removal; a removal stopped part-way keeps the
// volume from being stamped clean.
TEST(HfsEngineAttributes, ExtentRecordsMustFollowOn) {
  Volume v;
  Mounted m(v.disk);
  AttributesFile& a = *m.attributes;
  const Fork f(*m.allocation, 12, 12);
  a.AddAttributeDataForkForFileId(12, Name("f"), f.record);
  a.AddAttributeDataOverflowExtentsForFileId(12, 9, Name("f"), f.Group(1));
  DriverExtentList list;
  list.Add(f.record.extents.extent, 8);
  EXPECT_EQ(CodeOf([&] { a.GetAttributeDataOverflowExtentsForFileIdByName(12, Name("f"), list); }), File::kCorrupted);
  DriverExtentList wrong;
  wrong.Add(f.record.extents.extent, 3);
  EXPECT_EQ(CodeOf([&] { a.GetAttributeDataOverflowExtentsForFileIdByName(12, Name("f"), wrong); }), File::kCorrupted);
  EXPECT_FALSE(m.driver.HasFailedChange());
  EXPECT_EQ(CodeOf([&] { a.DeleteAllNamedForksForFileId(12); }), File::kCorrupted);
  EXPECT_TRUE(m.driver.HasFailedChange());
  // An extent record with no fork record before it.
  Volume w;
  Mounted n(w.disk);
  n.attributes->AddAttributeDataOverflowExtentsForFileId(13, 0, Name("g"), f.Group(0));
  EXPECT_EQ(CodeOf([&] { n.attributes->DeleteAllNamedForksForFileId(13); }), File::kCorrupted);
}

// The attributes tree with a way to run several records as one change.
class OneChangeAttributes : public AttributesFile {
 public:
  explicit OneChangeAttributes(Mounted& m)
      : AttributesFile(&m.driver, nullptr, m.driver.Metadata().RemapTable(), &m.driver.Metadata().PrimaryVolumeHeaderRef(),
                       m.allocation, m.extents.get(), kAttributesNode) {}
  template <class F>
  void AsOneChange(F&& change) {
    Changing(change);
  }
};

// A value of 3000 bytes and a small one taken while blocks were free grew
// the attributes tree to a leaf under an index root; then the volume's last
// blocks go, so the tree cannot grow again. Another small value still fits
// the leaf; a large one whose key comes first would split it and may take
// more free nodes than the tree has. Heard inside a
// change that already added the small one, that full disk left the tree
// part-changed, and the volume must not be stamped clean; heard before the
// change touched anything, it is a refusal like any other full disk.
TEST(HfsEngineAttributes, AFullDiskAfterAChangesFirstRecordIsAFailedChange) {
  const auto large = Bytes(3000, 4), small = Bytes(100, 5);
  for (const bool smallFirst : {true, false}) {
    SCOPED_TRACE(smallFirst ? "after the change's first record" : "before any record of the change");
    Volume v;
    Mounted m(v.disk);
    OneChangeAttributes a(m);
    a.AddInlineAttributeDataForFileId(21, Name("user.a"), large.data(), 3000);
    a.AddInlineAttributeDataForFileId(21, Name("user.a2"), small.data(), 100);
    DriverExtentList taken;
    ASSERT_TRUE(m.allocation->Allocate(30, m.allocation->FreeBits(), taken));
    ASSERT_EQ(m.allocation->FreeBits(), 0u);
    const unsigned int code = CodeOf([&] {
      a.AsOneChange([&] {
        if (smallFirst) a.AddInlineAttributeDataForFileId(21, Name("user.b"), small.data(), 100);
        a.AddInlineAttributeDataForFileId(21, Name("user.0"), large.data(), 3000);
      });
    });
    EXPECT_EQ(code, File::kDiskFull);
    EXPECT_EQ(a.HeaderRecord().leafRecords.Get(), smallFirst ? 3u : 2u);
    EXPECT_EQ(m.driver.HasFailedChange(), smallFirst);
  }
}

// Values of more than half a node make the one leaf split that takes two
// new leaves: a leaf of 1800 and 1500 bytes takes a record of 2600 between
// them, which fits neither back into the leaf beside the first nor into
// one new leaf with the last. The change secures both nodes before it
// takes them, takes no more, and leaves the three values readable.
TEST(HfsEngineAttributes, ALeafSplitIntoTwoNewLeavesSecuresBoth) {
  Volume v;
  Mounted m(v.disk);
  AttributesFile& a = *m.attributes;
  const auto first = Bytes(1758, 1), last = Bytes(1458, 2), between = Bytes(2558, 3);
  a.AddInlineAttributeDataForFileId(23, Name("user.a"), first.data(), 1758);
  a.AddInlineAttributeDataForFileId(23, Name("user.c"), last.data(), 1458);
  ASSERT_EQ(a.HeaderRecord().treeDepth.Get(), 2u);
  const std::uint32_t freeBefore = a.HeaderRecord().freeNodes.Get();
  const std::uint32_t totalBefore = a.HeaderRecord().totalNodes.Get();
  ASSERT_GE(freeBefore, 2u);
  const unsigned long long pastSecured = DriverBTree::NodesTakenPastSecured();
  a.AddInlineAttributeDataForFileId(23, Name("user.b"), between.data(), 2558);
  EXPECT_EQ(DriverBTree::NodesTakenPastSecured(), pastSecured) << "a node taken past what the split secured";
  EXPECT_EQ(a.HeaderRecord().totalNodes.Get(), totalBefore);
  EXPECT_EQ(a.HeaderRecord().freeNodes.Get(), freeBefore - 2);
  EXPECT_EQ(a.HeaderRecord().leafRecords.Get(), 3u);
  m.FlushAll();
  Mounted again(v.disk);
  for (const auto& [name, value] : {std::pair{"user.a", &first}, std::pair{"user.b", &between}, std::pair{"user.c", &last}}) {
    SCOPED_TRACE(name);
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;
    again.attributes->GetInlineAttributeDataForFileIdByName(23, Name(name), data, length);
    EXPECT_EQ(std::vector<unsigned char>(data, data + length), *value);
  }
}

TEST(HfsEngineAttributes, AVolumeWithoutAttributesFileHasNone) {
  Volume v;
  v.header.attributesFile = tHFSPlusForkData{};
  std::memcpy(v.disk.Data().data() + kVolumeHeaderOffset, &v.header, sizeof v.header);
  Mounted m(v.disk);
  EXPECT_EQ(m.attributes, nullptr);
  ASSERT_NE(m.extents, nullptr);
}

}  // namespace
