#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "resizer/errors.h"
#include "resizer/factory.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"
#include "testing/cat.h"

namespace hfsplus_volume_test {

using namespace HfsTest;

// One source tree, imaged by xorriso at both block sizes, shared by the
// suite.
class HfsVolumes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir;
    const std::string src = MakeSource(*s_dir);
    for (unsigned int i = 0; i < 2; ++i) {
      const unsigned int bs = kBlockSizes[i];
      s_iso[i] = MakeIso(*s_dir, src, bs, Testing::Cat("v", std::to_string(bs)));
      s_image[i] = Normalise(*s_dir, s_iso[i], Testing::Cat("n", std::to_string(bs), ".img"));
    }
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  static constexpr unsigned int kBlockSizes[2] = {512, 2048};
  static Testing::TempDir* s_dir;
  static std::string s_iso[2];
  static std::string s_image[2];
};
Testing::TempDir* HfsVolumes::s_dir = nullptr;
std::string HfsVolumes::s_iso[2];
std::string HfsVolumes::s_image[2];

std::string Narrow(const unsigned short* units) {
  std::string out;
  for (unsigned int i = 0; i < 256 && units[i] != 0; ++i) out += static_cast<char>(units[i]);
  return out;
}

TEST_F(HfsVolumes, FastReadBitmapEqualsPartcloneAndToolsAgreeOnTheHeader) {
  for (unsigned int i = 0; i < 2; ++i) {
    SCOPED_TRACE(s_image[i]);
    auto disk = Testing::FileDisk::Open(s_image[i]);
    auto p = Open(disk.get());
    EXPECT_EQ(p->BlockSize(), kBlockSizes[i]);
    p->ReadControlStructures(1, nullptr);
    resizer::Bitmap used;
    p->GetBitmap(used);
    ASSERT_EQ(used.Count(), p->GetBlockCount());
    const resizer::Bitmap oracle = PartcloneUsed(s_image[i], p->GetBlockCount(), p->BlockSize());
    EXPECT_EQ(FirstDifference(used, oracle), ~0ull);
    // The first block (header) is bit 0; the alternate header's block is
    // the last.
    EXPECT_TRUE(used.Get(0));
    EXPECT_TRUE(used.Get(used.Count() - 1));

    const std::string file = Testing::Capture("file -s " + Quote(s_image[i]));
    EXPECT_NE(file.find("version 4"), std::string::npos) << file;
    EXPECT_NE(file.find("block size: " + std::to_string(p->BlockSize())), std::string::npos) << file;
    EXPECT_NE(file.find("number of blocks: " + std::to_string(p->GetBlockCount())), std::string::npos) << file;
    EXPECT_NE(file.find("free blocks: " + std::to_string(p->FreeBlocks())), std::string::npos) << file;

    const std::string blkid = Testing::Capture("blkid -p -o export " + Quote(s_image[i]));
    EXPECT_NE(blkid.find("LABEL=" + Narrow(p->Label())), std::string::npos) << blkid;
    EXPECT_EQ(Narrow(p->Label()), "HFSVOL");
    char uuid[40];
    const unsigned char* id = p->VolumeId();
    unsigned long long value = 0;
    std::memcpy(&value, id, 8);
    std::snprintf(uuid, sizeof uuid, "%016llx", value);
    // blkid derives a UUID from the 64-bit identifier; both start from
    // xorriso's serial number.
    EXPECT_EQ(std::string(uuid), "0123456789abcdef");
    EXPECT_NE(blkid.find("UUID="), std::string::npos) << blkid;
    EXPECT_GT(p->MinimalCloneSectors(), 0u);
    EXPECT_GT(p->UserBlocks(), 0u);
  }
}

TEST_F(HfsVolumes, RawPartitionGivesWhatItsAllocationFileSays) {
  const std::string raw = CutRaw(*s_dir, s_iso[1], "raw.img");
  auto disk = Testing::FileDisk::Open(raw);
  auto p = Open(disk.get());
  p->ReadControlStructures(1, nullptr);
  resizer::Bitmap used;
  p->GetBitmap(used);
  ASSERT_EQ(used.Count(), p->GetBlockCount());
  // The allocation file's bits as the image holds them, first block in the
  // most significant bit.
  const std::vector<unsigned char> bits =
      Testing::ReadFile(raw, ForkStart(raw, 112), static_cast<std::size_t>((used.Count() + 7) / 8));
  unsigned long long set = 0;
  for (unsigned long long b = 0; b < used.Count(); ++b) {
    const bool expected = (bits[b / 8] & (0x80 >> (b % 8))) != 0;
    EXPECT_EQ(used.Get(b), expected) << b;
    set += expected ? 1 : 0;
  }
  EXPECT_EQ(p->FreeBlocks(), used.Count() - set);
}

// Walks the catalog's leaves in order; xorriso wrote them in the folded
// order, which ours must agree with, and the search must find each key.
TEST_F(HfsVolumes, CatalogOrderAgreesAndEveryKeyIsFound) {
  for (unsigned int i = 0; i < 2; ++i) {
    SCOPED_TRACE(s_image[i]);
    auto disk = Testing::FileDisk::Open(s_image[i]);
    auto p = Open(disk.get());
    p->ReadControlStructures(1, nullptr);
    resizer::HFSxBTreeMeta& meta = p->catalogMeta;
    ASSERT_GE(meta.treeDepth, 2u) << "the fixture's catalog should need index nodes";
    resizer::AlignedBuffer node;
    node.Allocate(meta.nodeSize, 512);
    std::vector<std::vector<unsigned char>> keys;
    unsigned int leaves = 0;
    // The header copy is in host order.
    unsigned int link = 0;
    std::memcpy(&link, meta.header.firstLeafNode.b, 4);
    while (link != 0) {
      p->ReadBTreeNode(meta, link, node.Data(), true);
      const hfsplus::NodeView view({node.Data(), meta.nodeSize});
      ASSERT_TRUE(view.OffsetsValid());
      for (unsigned int r = 0; r < view.RecordCount(); ++r) {
        const auto key = view.Key(r);
        keys.emplace_back(key.begin(), key.end());
      }
      link = view.Descriptor().fLink.Get();
      ASSERT_LT(++leaves, meta.totalNodes);
    }
    EXPECT_GT(leaves, 1u);
    EXPECT_GT(keys.size(), 400u);
    for (std::size_t k = 1; k < keys.size(); ++k) {
      const auto a = hfsplus::DecodePrefix<hfsplus::tHFSPlusCatalogKey>(keys[k - 1]);
      const auto b = hfsplus::DecodePrefix<hfsplus::tHFSPlusCatalogKey>(keys[k]);
      EXPECT_LT(resizer::HFSPlusProcessor::CatalogKeyCompareCaseInsensitive(a, b), 0) << "record " << k;
    }
    for (const auto& bytes : keys) {
      hfsplus::tBTreeKey key{};
      std::memcpy(&key, bytes.data(), std::min(bytes.size(), sizeof key));
      unsigned int n = 0;
      unsigned short index = 0;
      ASSERT_TRUE(p->FindBTreeRecord(meta, key, n, index));
      // The position is the leaf record with these very key bytes.
      node.Allocate(meta.nodeSize, 512);
      p->ReadBTreeNode(meta, n, node.Data(), true);
      const hfsplus::NodeView view({node.Data(), meta.nodeSize});
      ASSERT_EQ(view.Descriptor().kind, hfsplus::kNodeLeaf);
      ASSERT_LT(index, view.RecordCount());
      const auto at = view.Key(index);
      EXPECT_TRUE(std::equal(at.begin(), at.end(), bytes.begin(), bytes.end()));
    }
    // Names that are not there, among the keys, below the lowest (no
    // index record leads there: the first child is searched) and above the
    // highest: the catalog search says so, without calling it damage.
    for (const std::uint32_t parent : {2u, 0u, 0xFFFFFFF0u}) {
      SCOPED_TRACE(parent);
      hfsplus::tHFSPlusCatalogKey missing{};
      missing.keyLength.Set(6 + 2 + 2);
      missing.parentID.Set(parent);
      missing.nodeName.length.Set(1);
      missing.nodeName.unicode[0].Set('~');
      hfsplus::tBTreeKey key{};
      std::memcpy(&key, &missing, sizeof key);
      unsigned int n = 0;
      unsigned short index = 0;
      EXPECT_FALSE(p->FindBTreeRecord(meta, key, n, index));
    }
  }
}

TEST_F(HfsVolumes, SignaturesSelectTheProcessor) {
  const std::string hfsx = Normalise(*s_dir, s_iso[1], "x.img", "--hfsx");
  const std::string file = Testing::Capture("file -s " + Quote(hfsx));
  EXPECT_NE(file.find("Extended version 5"), std::string::npos) << file;
  {
    auto disk = Testing::FileDisk::Open(s_image[1]);
    EXPECT_EQ(CodeOf([&] { Open<resizer::HFSXProcessor>(disk.get()); }), resizer::InvalidFileSystem::kCode);
    EXPECT_EQ(CodeOf([&] { Open<resizer::HFSPlusProcessor>(disk.get()); }), 0u);
  }
  auto disk = Testing::FileDisk::Open(hfsx);
  EXPECT_EQ(CodeOf([&] { Open<resizer::HFSPlusProcessor>(disk.get()); }), resizer::InvalidFileSystem::kCode);
  auto p = Open<resizer::HFSXProcessor>(disk.get());
  EXPECT_EQ(p->FSType(), 8);
  p->ReadControlStructures(1, nullptr);
  EXPECT_TRUE(p->IsCaseSensitive());
  resizer::Bitmap used;
  p->GetBitmap(used);
  EXPECT_EQ(FirstDifference(used, PartcloneUsed(hfsx, p->GetBlockCount(), p->BlockSize())), ~0ull);
  // No hot-file tree on this volume: nothing is walked.
  p->ProcessMetadataZone();
  EXPECT_EQ(p->hotFilesFileId, 0u);
}

TEST_F(HfsVolumes, AllocationFileReadOnThroughItsOverflowRecord) {
  const std::string split = Normalise(*s_dir, s_iso[0], "split.img", "--split-allocation --free 33000");
  const std::string other =
      Normalise(*s_dir, s_iso[0], "other.img", "--split-allocation --free 33000 --overflow-owner 7");
  {
    auto disk = Testing::FileDisk::Open(split);
    auto p = Open(disk.get());
    p->ReadControlStructures(1, nullptr);
    resizer::Bitmap used;
    p->GetBitmap(used);
    EXPECT_EQ(p->GetBlockCount() - p->FreeBlocks(), HeaderWord(split, 44) - HeaderWord(split, 48));
    EXPECT_TRUE(used.Get(used.Count() - 1));
  }
  // The search lands on a record of another file, which is no part of the
  // allocation file.
  auto disk = Testing::FileDisk::Open(other);
  auto p = Open(disk.get());
  try {
    p->ReadControlStructures(1, nullptr);
    ADD_FAILURE() << "read a record of another file as the allocation file's";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), resizer::InvalidBlockList::kCode);
    const Common::WString text = e.GetText();
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "Invalid block list: allocation file 6: Allocation file is corrupted: no overflow record for block 8 of "
              "the data fork");
    EXPECT_EQ(e.GetNumber("allocation file"), 6u);
  }
}

TEST(HfsRegistration, SlotsSevenAndEight) {
  EnableHFSPLUS();
  EnableHFSX();
  std::unique_ptr<resizer::FSProcessor> plus(resizer::DoCreateFSProcessor(FsType::kHfsPlus));
  std::unique_ptr<resizer::FSProcessor> x(resizer::DoCreateFSProcessor(FsType::kHfsx));
  EXPECT_NE(dynamic_cast<resizer::HFSPlusProcessor*>(plus.get()), nullptr);
  EXPECT_NE(dynamic_cast<resizer::HFSXProcessor*>(x.get()), nullptr);
  EXPECT_EQ(plus->FSType(), 7);
  EXPECT_EQ(x->FSType(), 8);
  FormatParameters format;
  EXPECT_EQ(CodeOf([&] { plus->Format(); }), resizer::FormatImpossible::kCode);
  EXPECT_EQ(CodeOf([&] { plus->CalculateParameters(format, nullptr); }), resizer::ResizeImpossible::kCode);
  EXPECT_EQ(CodeOf([&] { plus->Resize(nullptr); }), resizer::ResizeImpossible::kCode);
}

}  // namespace

namespace hfsplus_volume_test {

// HFSX volumes whose root holds a hot-file tree that hot_tree.py built.
std::string HotVolume(const Testing::TempDir& dir, const std::string& name, const std::string& args) {
  const std::string src = dir.Join(name + "-src");
  const std::string line = "mkdir -p " + Quote(src) + " && echo data > " + Quote(src + "/file") + " && python3 " +
                           Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/hot_tree.py")) + " " +
                           Quote(src + "/.hotfiles.btree") + " " + args;
  EXPECT_EQ(Testing::RunShell(line), 0) << line;
  return Normalise(dir, MakeIso(dir, src, 2048, name), name + ".img", "--hfsx");
}

TEST(HfsHotFiles, TreeIsWalkedAndAMissingLookupRecordFails) {
  Testing::TempDir dir;
  {
    const std::string image = HotVolume(dir, "hot", "100:5 101:7 102:7");
    auto disk = Testing::FileDisk::Open(image);
    auto p = Open<resizer::HFSXProcessor>(disk.get());
    p->ReadControlStructures(1, nullptr);
    p->ProcessMetadataZone();
    EXPECT_NE(p->hotFilesFileId, 0u);
    EXPECT_EQ(p->hotFilesMeta.totalNodes, 2u);
    EXPECT_EQ(p->MetaZoneFileIdToNodeSize(p->hotFilesFileId), 512u);
    EXPECT_TRUE(p->hotTemperatureRecords.empty());
    EXPECT_TRUE(p->hotLookupRecords.empty());
    // The zone's slots of any other file.
    EXPECT_EQ(CodeOf([&] { p->MetaZoneFileIdToFork(p->hotFilesFileId + 1); }), resizer::kInternalError);
  }
  const std::string image = HotVolume(dir, "cold", "100:5 101:7 --drop-lookup 101");
  auto disk = Testing::FileDisk::Open(image);
  auto p = Open<resizer::HFSXProcessor>(disk.get());
  p->ReadControlStructures(1, nullptr);
  try {
    p->ProcessMetadataZone();
    ADD_FAILURE() << "a file without its lookup record was accepted";
  } catch (const Common::Error& e) {
    const Common::WString text = e.GetText();
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "Node corrupted: hot-file tree " + std::to_string(p->hotFilesFileId) +
                  ": Special file of the volume is corrupted: its temperature and lookup records differ");
  }
}

TEST(HfsHotFiles, NextAllocationSkipsTheZone) {
  resizer::HFSXProcessor p;
  p.zoneStart = 3;
  p.zoneEnd = 100;
  EXPECT_EQ(p.GetNextAllocation(2), 2u);
  EXPECT_EQ(p.GetNextAllocation(3), 101u);
  EXPECT_EQ(p.GetNextAllocation(100), 101u);
  EXPECT_EQ(p.GetNextAllocation(101), 101u);
  resizer::HFSPlusProcessor plain;
  EXPECT_EQ(plain.GetNextAllocation(3), 3u);
  hfsplus::tHFSPlusVolumeHeader header{};
  p.InitSignatureAndVersion(header);
  EXPECT_EQ(header.signature[1], 'X');
  EXPECT_EQ(header.version.Get(), 5);
  plain.InitSignatureAndVersion(header);
  EXPECT_EQ(header.signature[1], '+');
  EXPECT_EQ(header.version.Get(), 4);
  hfsplus::tBTHeaderRec record{};
  p.InitCatalogFileCompareType(record);
  EXPECT_EQ(record.keyCompareType, 0xBC);
  plain.InitCatalogFileCompareType(record);
  EXPECT_EQ(record.keyCompareType, 0xCF);
  hfsplus::tHFSPlusCatalogFolder folder{};
  p.InitCatalogFolderFlags(folder);
  EXPECT_EQ(folder.flags.Get(), 0x0010);
}

}  // namespace
