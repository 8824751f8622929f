// The pieces of the JFS scan that a mkfs.jfs volume does not reach by
// itself: the replay overlay and the log words under it, the dtree
// free-list rebuild, and the bounds on what the fileset inode map's own
// tree may make the scan do.

#include <gtest/gtest.h>

#include <tuple>

#include "resizer/errors.h"
#include "tests/resizer/jfs/jfs_fixture.h"

namespace jfs_scan_test {

using JfsTest::CodeOf;
using JfsTest::Put16;
using JfsTest::Put32;
using JfsTest::Put64;
namespace jfs = resizer::jfs;

std::vector<unsigned char> Pattern(std::size_t n, unsigned char seed) {
  std::vector<unsigned char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed + i * 7);
  return v;
}

// After-images come from the log, read backwards; an entry is applied
// only when its bytes lie wholly within what was read.
TEST(JfsOverlay, AfterImagesAreReadFromTheLogAndLaidOverTheBlocks) {
  Testing::TempDir dir;
  const std::string path = JfsTest::MakeImage(dir, "v.img", 16ull << 20);
  auto disk = JfsTest::OpenDisk(path);
  auto p = JfsTest::Open(disk.get());
  const JfsTest::Image image{path};
  const unsigned long long log = p->LogAddress();

  // 16 bytes ending at offset 600 of log page 5, and 24 bytes that start
  // in page 6's data and continue from the end of page 5's (the record's
  // end is in page 6 at offset 8 + 8).
  std::vector<unsigned char> page5 = image.Block(log + 5), page6 = image.Block(log + 6);
  const std::vector<unsigned char> small = Pattern(16, 1), split = Pattern(24, 50);
  std::memcpy(page5.data() + 600 - 16, small.data(), 16);
  std::memcpy(page5.data() + 4088 - 16, split.data(), 16);
  std::memcpy(page6.data() + 8, split.data() + 16, 8);
  image.PutBlock(log + 5, page5);
  image.PutBlock(log + 6, page6);

  // The fileset's first inode extent: its third page gets both images.
  const unsigned long long extent = p->FirstAfterMetadata();
  auto& overlay = p->Overlay();
  overlay.insert({extent + 2, 0x0001, 5 * 4096 + 600, 100, 16});
  overlay.insert({extent + 2, 0x0001, 6 * 4096 + 16, 2000, 24});
  std::vector<unsigned char> whole(16384);
  resizer::AlignedBuffer buffer;
  buffer.Allocate(16384, 512);
  p->ReadExtent(extent, 4, buffer.Data());
  std::memcpy(whole.data(), buffer.Data(), whole.size());
  EXPECT_EQ(std::vector<unsigned char>(whole.begin() + 8192 + 100, whole.begin() + 8192 + 116), small);
  EXPECT_EQ(std::vector<unsigned char>(whole.begin() + 8192 + 2000, whole.begin() + 8192 + 2024), split);
  // The other pages are the disk's.
  EXPECT_EQ(std::vector<unsigned char>(whole.begin(), whole.begin() + 8192), image.Get(extent * 4096, 8192));

  // Read alone, the page still gets them; the pages before it do not.
  p->ReadExtent(extent + 2, 1, buffer.Data());
  EXPECT_EQ(std::vector<unsigned char>(buffer.Data() + 100, buffer.Data() + 116), small);
  p->ReadExtent(extent, 2, buffer.Data());
  EXPECT_EQ(std::vector<unsigned char>(buffer.Data(), buffer.Data() + 8192), image.Get(extent * 4096, 8192));

  // An image that would reach past the blocks read is left out.
  overlay.clear();
  overlay.insert({extent + 2, 0x0001, 5 * 4096 + 600, 4090, 16});
  p->ReadExtent(extent + 2, 1, buffer.Data());
  EXPECT_EQ(std::vector<unsigned char>(buffer.Data(), buffer.Data() + 4096), image.Block(extent + 2));
}

TEST(JfsOverlay, LogWordsAreReadBackwardsAcrossPages) {
  Testing::TempDir dir;
  const std::string path = JfsTest::MakeImage(dir, "v.img", 16ull << 20);
  auto disk = JfsTest::OpenDisk(path);
  auto p = JfsTest::Open(disk.get());
  const JfsTest::Image image{path};
  const unsigned long long log = p->LogAddress();
  std::vector<unsigned char> page2 = image.Block(log + 2), page3 = image.Block(log + 3);
  const unsigned int pages = Common::LoadLE32(image.Block(log + 1).data() + 12);
  std::vector<unsigned char> last = image.Block(log + pages - 1);
  for (int i = 8; i < 4088; ++i) {
    page2[i] = static_cast<unsigned char>(i);
    page3[i] = static_cast<unsigned char>(i + 1);
    last[i] = static_cast<unsigned char>(i + 2);
  }
  image.PutBlock(log + 2, page2);
  image.PutBlock(log + 3, page3);
  image.PutBlock(log + pages - 1, last);

  unsigned char words[4 * 1100];
  // Within one page: the position moves back by the words read.
  int offset = 108;
  unsigned int page = 3;
  p->ReadLogWords(4, words, offset, page, sizeof words);
  EXPECT_EQ(std::memcmp(words, page3.data() + 92, 16), 0);
  EXPECT_EQ(offset, 92);
  EXPECT_EQ(page, 3u);
  // Exactly a page's data: the position goes to the end of the page before.
  offset = 48;
  p->ReadLogWords(10, words, offset, page, sizeof words);
  EXPECT_EQ(std::memcmp(words, page3.data() + 8, 40), 0);
  EXPECT_EQ(offset, 4088);
  EXPECT_EQ(page, 2u);
  // Across a page: the older part comes from the end of the page before,
  // and page 2's predecessor is the log's last page.
  offset = 16;
  p->ReadLogWords(5, words, offset, page, sizeof words);
  EXPECT_EQ(std::memcmp(words, last.data() + 4088 - 12, 12), 0);
  EXPECT_EQ(std::memcmp(words + 12, page2.data() + 8, 8), 0);
  EXPECT_EQ(page, pages - 1);
  EXPECT_EQ(offset, 4088 - 12);

  // No word before the offset, more than two pages hold, or more than the
  // destination holds (a record of two pages into 4 KiB).
  for (auto [count, at, room] : {std::tuple{1u, 8, sizeof words}, std::tuple{1100u, 100, sizeof words},
                                 std::tuple{1030u, 4088, std::size_t{4096}}}) {
    int o = at;
    unsigned int pg = 3;
    try {
      p->ReadLogWords(count, words, o, pg, room);
      ADD_FAILURE() << count << " words at " << at;
    } catch (const Common::Error& e) {
      EXPECT_EQ(ResizerTest::TextOf(e), "Internal error: Log replay: invalid log record");
    }
  }
}

TEST(JfsFormat, DtreeFreeListsAreRebuiltFromTheSlotTable) {
  // A leaf root with entries in slots 1 and 3, slot 3's name continuing in
  // slot 5.
  unsigned char root[288] = {};
  root[16] = 0x83;
  root[17] = 2;
  root[24] = 3;
  root[25] = 1;
  root[32 * 1 + 4] = 0xFF;
  root[32 * 3 + 4] = 5;
  root[32 * 5] = 0xFF;
  ASSERT_TRUE(jfs::InitDtreeFreeList(root, true, 4096));
  EXPECT_EQ(root[19], 2);
  EXPECT_EQ(root[18], 5);
  const int chain[] = {2, 4, 6, 7, 8};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(root[32 * chain[i]], i < 4 ? chain[i + 1] : 0xFF) << chain[i];

  // An entry count of -1: an empty free list.
  unsigned char none[288] = {};
  none[17] = 0xFF;
  none[18] = 3;
  ASSERT_TRUE(jfs::InitDtreeFreeList(none, true, 4096));
  EXPECT_EQ(none[18], 0);
  EXPECT_EQ(none[19], 0xFF);

  // A slot used twice is no page at all.
  unsigned char twice[288] = {};
  twice[16] = 0x83;
  twice[17] = 2;
  twice[24] = 1;
  twice[25] = 2;
  twice[32 * 1 + 4] = 2;
  twice[32 * 2 + 4] = 0xFF;
  EXPECT_FALSE(jfs::InitDtreeFreeList(twice, true, 4096));

  // A 4 KiB disk page: the header and the four slots of its table are used.
  std::vector<unsigned char> page(4096, 0);
  page[16] = 0x02;
  page[17] = 1;
  page[21] = 1;  // the table in slots 1 to 4
  page[0] = 0;
  unsigned char pxd[8];
  ASSERT_TRUE(jfs::EncodePxd(pxd, jfs::Pxd{1234, 1}));
  std::memcpy(page.data() + 24, pxd, 8);
  page[32] = 5;  // table entry 0: slot 5
  page[32 * 5 + 4] = 0xFF;
  ASSERT_TRUE(jfs::InitDtreeFreeList(page.data(), false, 4096));
  EXPECT_EQ(page[19], 6);
  EXPECT_EQ(page[18], 128 - 6);
}

// The fileset inode map's own tree, damaged: a page that points to itself
// is refused by the depth bound when nothing is claimed (the fast reading)
// and as a block claimed twice in the full reading; a size that no volume
// can hold never sizes the page list.
TEST(JfsInodeMap, ItsTreeIsBoundedBeforeItIsWalked) {
  Testing::TempDir dir;
  const std::string clean = JfsTest::MakeImage(dir, "clean.img", 16ull << 20);
  auto disk = JfsTest::OpenDisk(clean);
  const unsigned long long loop = JfsTest::Open(disk.get())->DataStart() + 100;
  const std::vector<unsigned char> table = Testing::ReadFile(clean, 0xD000, 512);

  struct Row {
    const char* what;
    bool loopPage;
    unsigned long long size;
    unsigned int fast, full;
    std::string fastNames, fullNames;
  } rows[] = {
      {"a page of its tree naming itself", true, 0, 0x70012, 0x70016, "inode map tree: deeper than 4 levels",
       "block " + std::to_string(loop) + ": 1 blocks of which some are already in use"},
      {"2^40 bytes of map", false, 1ull << 40, 0x70017, 0x70017, "inode map: 268435456 pages, not 2 to",
       "inode map: 268435456 pages, not 2 to"},
      {"one page", false, 4096, 0x70017, 0x70017, "inode map: 1 pages, not 2 to", "inode map: 1 pages, not 2 to"},
  };
  for (const Row& row : rows) {
    const std::string path = dir.Join("patched.img");
    Testing::Capture("cp --sparse=always " + JfsTest::Quote(clean) + " " + JfsTest::Quote(path));
    std::vector<unsigned char> inode = table;
    if (row.loopPage) {
      // The root becomes an internal page over one child, which names
      // itself as its own child.
      inode[224 + 16] = 0x05;
      Put16(inode, 224 + 18, 3);
      unsigned char* entry = inode.data() + 224 + 32;
      std::memset(entry, 0, 16);
      jfs::EncodePxd(entry + 8, jfs::Pxd{loop, 1});
      std::vector<unsigned char> page(4096, 0);
      page[16] = 0x04;
      Put16(page, 18, 3);
      Put16(page, 20, 256);
      jfs::EncodePxd(page.data() + 32 + 8, jfs::Pxd{loop, 1});
      Testing::WriteFile(path, loop * 4096, page);
    } else {
      Put64(inode, 24, row.size);
    }
    Testing::WriteFile(path, 0xD000, inode);
    auto d = JfsTest::OpenDisk(path);
    // The error names the object and what was found in it.
    for (const bool full : {false, true}) {
      try {
        JfsTest::Open(d.get())->ReadControlStructures(full ? 0 : 1, nullptr);
        ADD_FAILURE() << row.what << ": no error";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), full ? row.full : row.fast) << row.what;
        const std::string text = ResizerTest::TextOf(e);
        EXPECT_NE(text.find(full ? row.fullNames : row.fastNames), std::string::npos) << row.what << ": " << text;
      }
    }
  }
}

}  // namespace
