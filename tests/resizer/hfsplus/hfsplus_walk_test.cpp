#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "resizer/bitmap_views.h"
#include "resizer/errors.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace hfsplus_walk_test {

using namespace HfsTest;

std::pair<unsigned int, std::string> ErrorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& e) {
    const Common::WString text = e.GetText();
    return {e.GetCode(), std::string(text.begin(), text.end())};
  }
  return {0, ""};
}

// The full read of an image and its bitmap.
template <class P = resizer::HFSPlusProcessor>
std::pair<unsigned int, std::string> FullReadOutcome(const std::string& path, bool excludeSwap = false) {
  auto disk = Testing::FileDisk::Open(path);
  return ErrorOf([&] {
    auto p = Open<P>(disk.get());
    p->SetExcludePagefiles(excludeSwap);
    p->ReadControlStructures(0, nullptr);
    resizer::Bitmap used;
    p->GetBitmap(used);
  });
}

class HfsWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir;
    const std::string src = MakeSource(*s_dir);
    s_iso = MakeIso(*s_dir, src, 2048, "w2048");
    s_images.push_back(Normalise(*s_dir, MakeIso(*s_dir, src, 512, "w512"), "w512.img"));
    s_images.push_back(Normalise(*s_dir, s_iso, "w2048.img"));
    s_images.push_back(Normalise(*s_dir, s_iso, "split.img", "--free 40000 --split-allocation"));
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
    s_images.clear();
  }

  static Testing::TempDir* s_dir;
  static std::string s_iso;
  static std::vector<std::string> s_images;
};
Testing::TempDir* HfsWalk::s_dir = nullptr;
std::string HfsWalk::s_iso;
std::vector<std::string> HfsWalk::s_images;

// The walk finds exactly the blocks that partclone and the allocation file
// hold, counts what 7-Zip lists and what the header says, and agrees with
// the fast read on the user blocks.
TEST_F(HfsWalk, FullReadEqualsPartcloneAndTheFastRead) {
  for (const std::string& image : s_images) {
    SCOPED_TRACE(image);
    auto disk = Testing::FileDisk::Open(image);
    auto fast = Open(disk.get());
    fast->ReadControlStructures(1, nullptr);
    resizer::Bitmap fastUsed;
    fast->GetBitmap(fastUsed);

    auto full = Open(disk.get());
    const auto failure = ErrorOf([&] { full->ReadControlStructures(0, nullptr); });
    ASSERT_EQ(failure.first, 0u) << failure.second;
    EXPECT_TRUE(full->controlStructuresRead);
    resizer::Bitmap used;
    full->GetBitmap(used);
    EXPECT_EQ(full->usedBlocks.Count(), 0u) << "the bitmap is handed over, not copied";
    ASSERT_EQ(used.Count(), full->GetBlockCount());
    EXPECT_EQ(FirstDifference(used, fastUsed), ~0ull);
    EXPECT_EQ(FirstDifference(used, PartcloneUsed(image, full->GetBlockCount(), full->BlockSize())), ~0ull);

    EXPECT_EQ(full->hfsFileCount, HeaderWord(image, 32));
    EXPECT_EQ(full->folderCount, HeaderWord(image, 36));
    EXPECT_EQ(full->FileTotal(), full->hfsFileCount);
    // The fast read counts the header blocks with the user data.
    const unsigned int headers = full->BlockSize() == 512 ? 3 + 2 : 1 + 1;
    EXPECT_EQ(full->UserBlocks() + headers, fast->UserBlocks());
    EXPECT_EQ(full->FreeBlocks(), fast->FreeBlocks());
    EXPECT_EQ(full->MinimalCloneSectors(), fast->MinimalCloneSectors());
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(full->Label())), u"HFSVOL");
    // The header's node counts stay as they are.
    EXPECT_EQ(full->catalogMeta.totalNodes, fast->catalogMeta.totalNodes);
    // 7-Zip lists the root folder too; nothing here has a hard link.
    const auto [files, folders] = SevenZipTotals(image);
    EXPECT_EQ(full->hfsFileCount, files);
    EXPECT_EQ(full->folderCount + 1ull, folders);
    EXPECT_EQ(full->hardLinkCount + full->symlinkCount + full->fifoCount, 0u);
    // 403 files of the tree hold at least their bytes.
    EXPECT_GE(full->FileBytes(), 300000u);
  }
}

// xorriso's own partition shares its file data with the ISO tree: its
// allocation file marks blocks that no fork of the volume names.
TEST_F(HfsWalk, RawVolumeDiffersFromItsAllocationFile) {
  const std::string raw = CutRaw(*s_dir, s_iso, "raw.img");
  const auto [code, text] = FullReadOutcome(raw);
  EXPECT_EQ(code, resizer::CorruptBlockBitmap::kCode) << text;
  EXPECT_EQ(text.rfind("Block bitmap corrupted: allocation block ", 0), 0u) << text;
  EXPECT_NE(text.find(": Bitmap formed by check differs from original: the allocation file marks it used"),
            std::string::npos)
      << text;
}

}  // namespace

namespace hfsplus_walk_test {

// Swap files on xorriso volumes: /private/var/vm holds one file and a
// folder with another; /private/var/keep and the rest stay. On HFSX the path
// is spelt in other case (and the names still sort alike in both orders).
TEST(HfsSwapFiles, FilesBelowVmAreLeftOutAndTheRestStays) {
  Testing::TempDir dir;
  struct Variant {
    const char* name;
    const char* top;
    const char* var;
    const char* other;
    bool hfsx;
  } variants[] = {{"plus", "private", "var", "top.txt", false}, {"hfsx", "Private", "VAR", "Zeta.bin", true}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const std::string src = dir.Join(std::string("src-") + v.name);
    const std::string var = src + "/" + v.top + "/" + v.var;
    const std::string script = "set -e; mkdir -p " + Quote(var + "/vm/sub") + " && head -c 50000 /dev/urandom > " +
                               Quote(var + "/vm/swapfile0") + " && head -c 30000 /dev/urandom > " +
                               Quote(var + "/vm/sub/sleepimage") + " && head -c 9000 /dev/urandom > " +
                               Quote(var + "/keep") + " && head -c 7000 /dev/urandom > " +
                               Quote(src + "/" + v.other);
    ASSERT_EQ(Testing::RunShell(script), 0) << script;
    const std::string iso = MakeIso(dir, src, 2048, std::string("s-") + v.name);
    const std::string image =
        Normalise(dir, iso, std::string("s-") + v.name + ".img", v.hfsx ? "--free 100 --hfsx" : "--free 100");
    auto disk = Testing::FileDisk::Open(image);

    std::unique_ptr<resizer::HFSPlusProcessor> p;
    std::unique_ptr<resizer::HFSPlusProcessor> all;
    if (v.hfsx) {
      p = Open<resizer::HFSXProcessor>(disk.get());
      all = Open<resizer::HFSXProcessor>(disk.get());
    } else {
      p = Open(disk.get());
      all = Open(disk.get());
    }
    p->SetExcludePagefiles(true);
    const auto failure = ErrorOf([&] { p->ReadControlStructures(0, nullptr); });
    ASSERT_EQ(failure.first, 0u) << failure.second;
    all->ReadControlStructures(0, nullptr);
    resizer::Bitmap used;
    p->GetBitmap(used);
    resizer::Bitmap every;
    all->GetBitmap(every);
    ASSERT_NE(p->swapFileExcluder, nullptr);
    EXPECT_EQ(p->swapFileExcluder->FileIds().size(), 2u);
    EXPECT_EQ(p->swapFileExcluder->ExpectedFileCount(), 2u);
    EXPECT_TRUE(p->swapFileExcluder->Finished());
    EXPECT_EQ(all->swapFileExcluder, nullptr);

    const std::string vm = std::string("/") + v.top + "/" + v.var + "/vm";
    unsigned long long excluded = 0;
    for (const std::string& f : {vm + "/swapfile0", vm + "/sub/sleepimage"})
      for (const unsigned long long b : GrubBlocks(image, f, p->BlockSize())) {
        EXPECT_FALSE(used.Get(b)) << f << " block " << b;
        EXPECT_TRUE(every.Get(b)) << f << " block " << b;
        ++excluded;
      }
    for (const std::string& f : {std::string("/") + v.top + "/" + v.var + "/keep", std::string("/") + v.other})
      for (const unsigned long long b : GrubBlocks(image, f, p->BlockSize())) EXPECT_TRUE(used.Get(b)) << f << " " << b;
    // Nothing else changes; the catalog still holds the records.
    EXPECT_EQ(resizer::SimpleCount(every, 0, every.Count()) - resizer::SimpleCount(used, 0, used.Count()), excluded);
    EXPECT_EQ(p->hfsFileCount, 4u);
    EXPECT_EQ(p->UserBlocks(), all->UserBlocks());
  }
}

}  // namespace

namespace hfsplus_walk_test {

// Spared bad blocks: the bad-block file's overflow records are walked only
// when the volume says so, and a target whose alternate header would lie on
// a bad block of the source is refused.
TEST(HfsBadBlocks, RecordsAreWalkedAndTheTargetAvoidsThem) {
  Testing::TempDir dir;
  const std::string src = MakeSource(dir);
  const std::string image = Normalise(dir, MakeIso(dir, src, 2048, "bad"), "bad.img", "--free 4000 --split-allocation");
  auto disk = Testing::FileDisk::Open(image);
  auto p = Open(disk.get());
  p->ReadControlStructures(1, nullptr);
  // The one overflow record (the allocation file's) becomes the bad-block
  // file's first.
  unsigned int node = 0;
  unsigned short index = 0;
  hfsplus::tHFSPlusExtentKey key{};
  key.keyLength.Set(10);
  key.fileID.Set(6);
  key.startBlock.Set(8);
  hfsplus::tBTreeKey search{};
  std::memcpy(&search, &key, sizeof key);
  ASSERT_TRUE(Find(*p, p->extentsMeta, search, &node, &index));
  const unsigned long long leaf = ForkStart(image, 192) + static_cast<unsigned long long>(node) * p->extentsMeta.nodeSize;
  const unsigned int offset = Common::LoadBE16(Testing::ReadFile(image, leaf + p->extentsMeta.nodeSize - 2 * (index + 1u), 2).data());
  const unsigned long long at = leaf + offset;
  const unsigned int bad = Common::LoadBE32(Testing::ReadFile(image, at + 12, 4).data());
  const unsigned int count = Common::LoadBE32(Testing::ReadFile(image, at + 16, 4).data());
  ASSERT_GT(count, 0u);
  Patcher w(image);
  w.BE32(at + 4, 5);
  w.BE32(at + 8, 0);
  auto run = [&](bool spared) {
    p->extentsMeta.GetNodesArray(*p).FreeBuffers();
    p->usedBlocks.Init(p->GetBlockCount(), 0);
    p->badBlocksMap.Init(0, 0);
    p->attributes = spared ? p->attributes | 0x0200 : p->attributes & ~0x0200u;
    p->ProcessExtentsFile();
  };
  run(false);
  EXPECT_EQ(p->badBlocksMap.Count(), 0u);
  run(true);
  ASSERT_EQ(p->badBlocksMap.Count(), p->GetBlockCount());
  EXPECT_EQ(resizer::SimpleCount(p->badBlocksMap, 0, p->GetBlockCount()), count);
  EXPECT_TRUE(p->badBlocksMap.Get(bad));
  EXPECT_TRUE(p->usedBlocks.Get(bad + count - 1));
  EXPECT_TRUE(resizer::HFSPlusProcessor::IsContainBadBlock(p->badBlocksMap, bad, bad + 1));
  EXPECT_FALSE(resizer::HFSPlusProcessor::IsContainBadBlock(p->badBlocksMap, 0, bad));

  // A target whose last block is the first bad one, and one a block smaller.
  p->controlStructuresRead = true;
  p->userBlocks = 10;
  for (const unsigned int blocks : {bad + 1, bad}) {
    SCOPED_TRACE(blocks);
    resizer::HFSPlusProcessor target;
    target.SetPlacement(nullptr, 512, 0, blocks * 4ull + 3, nullptr, nullptr, nullptr, nullptr);
    FormatParameters format;
    unsigned int code = 0;
    try {
      target.CalculateParameters(format, p.get());
    } catch (const Common::Error& e) {
      code = e.GetCode();
    }
    EXPECT_EQ(target.GetBlockCount(), blocks);
    EXPECT_EQ(code, blocks == bad + 1 ? resizer::ResizeImpossible::kCode : 0u);
  }

  // One of a descriptor's two fields zero is damage.
  w.BE32(at + 16, 0);
  EXPECT_THROW(run(true), Common::Error);
}

}  // namespace
