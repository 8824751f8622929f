// The plan of a JFS resize on a kernel-filled source: where blocks, inodes
// and tree pages go for another disk, a later and an earlier start on one
// disk, a grown and a shrunk volume; the destination's inode map written
// from hand-built layouts and read back; extent trees rebuilt with their
// logical offsets; the inode-map file's tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "resizer/aligned_buffer.h"
#include "resizer/jfs/jfs_resize_plan.h"
#include "tests/resizer/jfs/jfs_resize_fixture.h"

namespace resizer {

// Sets the destination state a resize would have built.
class JFSProcessorTestAccess {
 public:
  static void SetFileset(JFSProcessor& p, const std::map<unsigned long long, unsigned long long>& byInode,
                         const std::vector<unsigned long long>& pages, unsigned long long used) {
    p.m_extentByInode = byInode;
    p.m_extentByBlock.clear();
    for (const auto& [n, b] : byInode) p.m_extentByBlock[b] = n;
    p.m_mapPages = pages;
    p.m_inodeCount = 32 * byInode.size();
    p.m_freeInodes = p.m_inodeCount - used;
  }
  // The read side's inode map, from the pages named by `pages`.
  static void ReadFileset(JFSProcessor& p, const std::vector<unsigned long long>& pages) {
    const unsigned long long total = p.blockCount + p.m_fsckLength + p.m_logLength;
    p.m_used.Init(total, 0);
    p.m_union.Init(total, 0);
    p.m_treePages.Init(p.blockCount, 0);
    p.m_mapPages = pages;
    p.LoadFilesetMetadata();
  }
  static void SetPool(JFSProcessor& p, unsigned int pages, unsigned long long start) {
    p.m_pagesToAllocate = pages;
    p.m_pagePoolStart = start;
  }
  static void ClearStack(JFSProcessor& p) { p.m_treeStack.clear(); }
  static void SetMapPages(JFSProcessor& p, const std::vector<unsigned long long>& pages) { p.m_mapPages = pages; }
  static void WriteHeld(JFSProcessor& p, unsigned char** pages, unsigned int top) { p.WriteHeldPages(pages, top); }
  static unsigned long long Written(const JFSProcessor& p) { return p.sectorsWritten; }
  // A source block an overlapping move keeps in memory before it writes
  // over it.
  static void Save(JFSProcessor& p, unsigned long long block, const std::vector<unsigned char>& bytes) {
    p.m_savedPages[block] = bytes;
  }
};

}  // namespace resizer

namespace jfs_remap_test {

using JfsResizeTest::Shell;
using JfsTest::Quote;
using resizer::JFSProcessorTestAccess;

constexpr unsigned long long kMiB = 1ull << 20;
constexpr unsigned long long kNone = ~0ull;

struct Geometry {
  const char* name;
  bool otherDisk;
  unsigned long long sourceAt, targetAt, targetBytes, diskBytes;
};

const Geometry kGeometries[] = {
    {"another disk", true, 0, 0, 80 * kMiB, 80 * kMiB},
    {"later start", false, kMiB, kMiB + 5 * 4096 * 8, 64 * kMiB, 72 * kMiB},
    {"earlier start", false, kMiB + 40 * 4096 * 8, kMiB, 64 * kMiB, 72 * kMiB},
    {"grow", false, 0, 0, 96 * kMiB, 96 * kMiB},
    {"shrink", false, 0, 0, 24 * kMiB, 64 * kMiB},
};

// A source read and a destination calculated, the plan made.
struct Plan {
  Testing::TempDir dir;
  std::unique_ptr<Testing::FileDisk> disk, other;
  std::unique_ptr<resizer::JFSProcessor> source, target;

  explicit Plan(const Geometry& g) {
    const std::string filled = JfsResizeTest::Sources::Get().Filled();
    if (filled.empty()) return;
    const std::string path =
        JfsResizeTest::Place(dir, "disk.img", filled, g.sourceAt, g.otherDisk ? 64 * kMiB : g.diskBytes);
    disk = JfsTest::OpenDisk(path);
    if (g.otherDisk) {
      const std::string t = dir.Join("target.img");
      Shell("truncate -s " + std::to_string(g.targetBytes) + " " + Quote(t));
      other = JfsTest::OpenDisk(t);
    }
    source = JfsResizeTest::Place(disk.get(), g.sourceAt / 512, 64 * kMiB / 512);
    source->ReadSuperblock();
    source->ReadControlStructures(0, nullptr);
    target = JfsResizeTest::Place(g.otherDisk ? other.get() : disk.get(), g.targetAt / 512, g.targetBytes / 512);
    target->CalculateParameters(JfsResizeTest::Keep(), source.get());
  }
};

class JfsRemapPlan : public ::testing::TestWithParam<Geometry> {};

TEST_P(JfsRemapPlan, BlocksStayOrPackAndInodesRenumberDensely) {
  const Geometry& g = GetParam();
  Plan plan(g);
  ASSERT_NE(plan.source, nullptr);
  resizer::JFSProcessor& s = *plan.source;
  resizer::JFSProcessor& t = *plan.target;
  ASSERT_EQ(JfsTest::InternalTextOf([&] { s.PrepareResize(t); }), "");
  const auto& v = *s.Views();
  const unsigned long long so = s.AxisOffset(), to = t.AxisOffset();

  std::set<unsigned long long> images;
  unsigned long long stayed = 0, moved = 0, previous = 0;
  bool first = true;
  for (unsigned long long b = 1; b < s.BlockCount(); ++b) {
    if (!s.UsedBlocks().Get(b) && !s.TreePages().Get(b)) continue;
    const unsigned long long q = s.RemapBlock(b);
    ASSERT_TRUE(images.insert(q).second) << "two blocks at " << q;
    ASSERT_TRUE(v.destData.Test(q)) << "block " << b << " lands on metadata at " << q;
    if (resizer::ViewTest(v.destDataView, b + so)) {
      // A block on a destination data place keeps its disk place.
      EXPECT_EQ(q + to, b + so) << "block " << b;
      ++stayed;
    } else {
      // The k-th moving block takes the k-th free slot.
      ASSERT_EQ(q + to, v.freeSlots->FindNth(moved)) << "block " << b;
      ++moved;
    }
    if (g.otherDisk) {
      EXPECT_TRUE(first || q > previous) << "a pure packing keeps the order";
      previous = q;
      first = false;
    }
  }
  EXPECT_EQ(moved, s.MovedBlockCount());
  if (g.otherDisk)
    EXPECT_EQ(stayed, 0u);
  else
    EXPECT_GT(stayed, 0u);

  // Inodes 0 to 3 keep their numbers; the 33rd in use opens the second
  // extent.
  for (unsigned long long i = 0; i < 4; ++i) EXPECT_EQ(s.RemapInode(i), i);
  unsigned long long rank = 0, the33rd = kNone;
  for (const auto& [firstInode, block] : s.ExtentsByInode()) {
    (void)block;
    for (unsigned long long n = firstInode; n < firstInode + 32 && the33rd == kNone; ++n) {
      const long long k = s.InoSrc2Used(n);
      if (k >= 0 && s.InUseInodes().Get(static_cast<unsigned long long>(k)) && rank++ == 32) the33rd = n;
    }
  }
  ASSERT_NE(the33rd, kNone);
  ASSERT_GE(t.ExtentsByInode().size(), 2u);
  EXPECT_EQ(s.RemapInode(the33rd), std::next(t.ExtentsByInode().begin())->first);

  // A search from 0 that finds nothing does not wrap.
  EXPECT_EQ(s.SimpleFindFreeDestExtent(0, t.BlockCount() + 1, 0), kNone);
}

INSTANTIATE_TEST_SUITE_P(Geometries, JfsRemapPlan, ::testing::ValuesIn(kGeometries),
                         [](const ::testing::TestParamInfo<Geometry>& row) {
                           std::string n = row.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

TEST(JfsRemap, ARunOfFreeSlotsYieldsExtentsInTurnThenTheNextRun) {
  Plan plan(kGeometries[0]);
  ASSERT_NE(plan.source, nullptr);
  resizer::JFSProcessor& s = *plan.source;
  ASSERT_EQ(JfsTest::InternalTextOf([&] { s.PrepareResize(*plan.target); }), "");
  const auto& slots = *s.Views()->freeSlots;
  const unsigned long long to = plan.target->AxisOffset();
  const unsigned long long f = slots.Find(s.FirstPageSlot() + to, 0, kNone);
  ASSERT_NE(f, kNone);
  const unsigned long long e = slots.FindZero(f, 0);
  const unsigned long long n = (e - f) / 3;
  ASSERT_GE(n, 3u) << "3n <= run < 4n";
  for (unsigned long long k = 0; k < 3; ++k) EXPECT_EQ(s.FindFreeDestExtent(f - to, n, k), f - to + k * n);
  const unsigned long long next = s.FindFreeDestExtent(f - to, n, 3);
  ASSERT_NE(next, kNone);
  EXPECT_GT(next + to, e) << "the next run";
  EXPECT_GE(slots.FindZero(next + to, 0) - (next + to), n);
  EXPECT_EQ(s.FindFreeDestExtent(0, plan.target->BlockCount(), 0), kNone);
}

// A blank destination formatted by us, its inode map written from a
// hand-built layout and read back through the read side.
struct Blank {
  Testing::TempDir dir;
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<resizer::JFSProcessor> p;
  std::string path;
  Blank() {
    path = dir.Join("blank.img");
    Shell("truncate -s 64M " + Quote(path));
    disk = JfsTest::OpenDisk(path);
    p = JfsResizeTest::Place(disk.get(), 0, 64 * kMiB / 512);
    p->CalculateParameters(JfsResizeTest::Keep(), nullptr);
    p->Format();
    p->ReadSuperblock();
  }
  std::vector<unsigned char> Page(unsigned long long block) const {
    return Testing::ReadFile(path, block * 4096, 4096);
  }
};

TEST(JfsResizeInodeMap, PartlyUsedAndFullLastExtents) {
  struct Row {
    unsigned long long used;
    std::uint32_t word;
    unsigned int iagFree;
  } rows[] = {{33, 0x80000000u, 31}, {64, 0xFFFFFFFFu, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.used);
    Blank blank;
    resizer::JFSProcessor& p = *blank.p;
    const unsigned long long f = p.FirstAfterMetadata(), second = p.DataStart() + 100;
    const std::vector<unsigned long long> pages = {p.DataStart() - 2, p.DataStart() - 1};
    JFSProcessorTestAccess::SetFileset(p, {{0, f}, {32, second}}, pages, row.used);
    ASSERT_EQ(JfsTest::InternalTextOf([&] { p.CreateInodeMap(); }), "");
    const std::vector<unsigned char> control = blank.Page(pages[0]), iag = blank.Page(pages[1]);
    EXPECT_EQ(Common::LoadLE32(control.data() + 4), 1u) << "one IAG";
    EXPECT_EQ(Common::LoadLE32(control.data() + 8), 64u);
    EXPECT_EQ(Common::LoadLE32(control.data() + 12), row.iagFree) << "the control page's free total";
    EXPECT_EQ(Common::LoadLE32(iag.data() + 64), row.iagFree);
    EXPECT_EQ(Common::LoadLE32(iag.data() + 2048), 0xFFFFFFFFu);
    EXPECT_EQ(Common::LoadLE32(iag.data() + 2048 + 4), row.word);
    EXPECT_EQ(Common::LoadLE32(iag.data() + 2560 + 4), row.word);
    // Inode summary: set where no inode is free.
    EXPECT_EQ(Common::LoadLE32(iag.data() + 32), row.iagFree != 0 ? 0xBFFFFFFFu : 0xFFFFFFFFu);
    EXPECT_EQ(Common::LoadLE32(iag.data() + 48), 0xC0000000u) << "two extents";
    // Group 0's lists: free inodes only when some are free.
    EXPECT_EQ(Common::LoadLE32(control.data() + 2048), row.iagFree != 0 ? 0u : 0xFFFFFFFFu);
    EXPECT_EQ(Common::LoadLE32(control.data() + 2048 + 4), 0u);

    auto back = JfsTest::Open(blank.disk.get());
    JFSProcessorTestAccess::ReadFileset(*back, pages);
    EXPECT_EQ(back->InodeCount(), 64u);
    EXPECT_EQ(back->FreeInodeCount(), 64 - row.used);
    const std::map<unsigned long long, unsigned long long> expected = {{0, f}, {32, second}};
    EXPECT_EQ(back->ExtentsByInode(), expected);
  }
}

TEST(JfsResizeInodeMap, ABitmapBecomesDmapsThatReadBackTheSame) {
  Blank blank;
  resizer::JFSProcessor& p = *blank.p;
  resizer::Bitmap used;
  used.Init(p.BlockCount(), 0);
  std::mt19937 random(7);
  for (unsigned long long b = 0; b < p.BlockCount(); ++b)
    if (random() % 3 == 0) used.Set(b, true);
  const unsigned long long nd = (p.BlockCount() + 8191) / 8192;
  std::vector<unsigned char> map((p.BlockMapPages()) * 4096 + 4096, 0xAA);
  p.InitBitmapPages(used, map.data());
  resizer::Bitmap back;
  back.Init(p.BlockCount(), 0);
  for (unsigned long long k = 0; k < nd; ++k) {
    unsigned char* d = map.data() + resizer::jfs::DmapPage(k) * 4096;
    Common::StoreLE64(d + 8, k * 8192);
    p.DMapToBitmap(back, p.BlockCount(), d);
    const unsigned long long end = std::min((k + 1) * 8192, p.BlockCount());
    EXPECT_EQ(Common::LoadLE32(d + 4), 8192 - resizer::SimpleCount(used, k * 8192, end)) << "dmap " << k;
  }
  for (unsigned long long b = 0; b < p.BlockCount(); ++b) ASSERT_EQ(back.Get(b), used.Get(b)) << b;
  // The page after the last dmap: a full, free header and empty maps.
  const unsigned char* after = map.data() + resizer::jfs::DmapPage(nd) * 4096;
  EXPECT_EQ(Common::LoadLE32(after), 8192u);
  EXPECT_EQ(Common::LoadLE32(after + 4), 8192u);
  EXPECT_TRUE(std::all_of(after + 2048, after + 4096, [](unsigned char c) { return c == 0; }));
}

// Every (logical block, disk block) pair of an extent tree.
using Pairs = std::vector<std::pair<unsigned long long, unsigned long long>>;

void Collect(const unsigned char* page, const std::string& image, Pairs& out, unsigned int depth = 0) {
  ASSERT_LT(depth, 5u);
  resizer::jfs::XtreeHeader head;
  head.DecodeFrom(page);
  for (unsigned int s = 2; s < head.nextIndex; ++s) {
    resizer::jfs::XtreeEntry e;
    e.DecodeFrom(page + 16 * s);
    if ((head.flags & resizer::jfs::kTreeLeaf) != 0) {
      for (unsigned long long i = 0; i < e.extent.length; ++i) out.emplace_back(e.offset + i, e.extent.address + i);
    } else {
      const std::vector<unsigned char> child = Testing::ReadFile(image, e.extent.address * 4096, 4096);
      Collect(child.data(), image, out, depth + 1);
    }
  }
}

TEST(JfsXtreeCopy, RebuiltTreesKeepOffsetsAndHolesAndTheDryRunCountsTheirPages) {
  Plan plan(kGeometries[0]);
  ASSERT_NE(plan.source, nullptr);
  resizer::JFSProcessor& s = *plan.source;
  resizer::JFSProcessor& t = *plan.target;
  const std::string sourceImage = plan.dir.Join("disk.img"), targetImage = plan.dir.Join("target.img");
  ASSERT_EQ(JfsTest::InternalTextOf([&] { s.PrepareResize(t); }), "");

  // The files' roots, read by inode.
  struct File {
    std::string path;
    std::vector<unsigned char> inode;
  };
  std::vector<File> files;
  std::set<unsigned long long> seen;
  for (const auto& f : JfsResizeTest::Sources::Get().Listing()) {
    if (f.kind != "regular file" && !(f.kind == "symbolic link" && f.size >= 256)) continue;
    // Hard links name one tree.
    if (f.size == 0 || !seen.insert(f.inode).second) continue;
    const auto it = s.ExtentsByInode().find(f.inode & ~31ull);
    ASSERT_NE(it, s.ExtentsByInode().end());
    files.push_back({f.path, Testing::ReadFile(sourceImage, it->second * 4096 + (f.inode % 32) * 512, 512)});
  }
  ASSERT_GT(files.size(), 5u);

  resizer::AlignedBuffer levels;
  levels.Allocate(5 * 8192, 4096);
  unsigned char* pages[5];
  for (int l = 0; l < 5; ++l) pages[l] = levels.Data() + l * 8192;
  auto runOne = [&](const File& f, bool dry, unsigned int& top) {
    short counts[5] = {};
    resizer::JFSProcessor::PrepareLevelBuffers(pages, counts, 5);
    top = s.GetXtreeLevel(f.inode.data() + 224, pages[0]);
    resizer::JFSProcessor::PrepareLevelBuffers(pages, counts, 5);
    std::vector<unsigned char> root(f.inode.begin() + 224, f.inode.end());
    unsigned long long blocks = 0;
    s.CopyXtree(root.data(), pages, counts, top, top, blocks, dry);
    if (!dry) JFSProcessorTestAccess::WriteHeld(s, pages, top);
    return blocks;
  };
  auto run = [&](const File& f, bool dry, unsigned int& top) -> unsigned long long {
    unsigned long long blocks = 0;
    const std::string failure = JfsTest::InternalTextOf([&] { blocks = runOne(f, dry, top); });
    EXPECT_EQ(failure, "") << f.path;
    return blocks;
  };
  unsigned int top = 0;
  for (const File& f : files) run(f, true, top);
  const unsigned int dryPages = s.NewPages();
  JFSProcessorTestAccess::ClearStack(s);
  JFSProcessorTestAccess::SetPool(s, s.PagesToAllocate(),
                                  s.FindFreeDestExtent(s.FirstPageSlot(), 1, s.CountUnmappedPages(kNone)));
  const unsigned long long before = JFSProcessorTestAccess::Written(t);
  bool sparse = false, twoLeaves = false, leafPage = false;
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    const unsigned long long sizeBefore = JFSProcessorTestAccess::Written(t);
    const unsigned long long blocks = run(f, false, top);
    Pairs theirs, ours;
    Collect(f.inode.data() + 224, sourceImage, theirs);
    for (auto& [offset, block] : theirs) block = s.RemapBlock(block);
    Collect(pages[top], targetImage, ours);
    EXPECT_EQ(ours, theirs);
    const unsigned long long written = (JFSProcessorTestAccess::Written(t) - sizeBefore) / 8;
    EXPECT_EQ(blocks, theirs.size() + written) << "data blocks and tree pages";
    if (!theirs.empty() && (theirs.front().first != 0 || theirs.back().first + 1 != theirs.size())) sparse = true;
    if (f.path == "data/frag300") {
      twoLeaves = written == 2;
      EXPECT_EQ(top, 1u);
    }
    if (f.path == "data/frag20") leafPage = written == 1;
  }
  EXPECT_EQ((JFSProcessorTestAccess::Written(t) - before) / 8, dryPages) << "the dry run counts the pages written";
  EXPECT_TRUE(sparse) << "files with holes were rebuilt";
  EXPECT_TRUE(twoLeaves) << "300 extents take two leaves";
  EXPECT_TRUE(leafPage) << "20 extents take a leaf page";
}

TEST(JfsXtreeCopy, AnInodeMapOfEighteenPagesTakesALeafPagePerCopy) {
  Plan plan(kGeometries[0]);
  ASSERT_NE(plan.source, nullptr);
  resizer::JFSProcessor& s = *plan.source;
  resizer::JFSProcessor& t = *plan.target;
  t.Format();
  ASSERT_EQ(JfsTest::InternalTextOf([&] { s.PrepareResize(t); }), "");
  std::vector<unsigned long long> pages = t.MapPages();
  pages.resize(2);
  for (unsigned long long i = 0; i < 16; ++i) pages.push_back(s.FindFreeDestExtent(s.FirstPageSlot(), 1, 2 * i));
  JFSProcessorTestAccess::SetMapPages(t, pages);
  JFSProcessorTestAccess::SetPool(s, 2, s.FindFreeDestExtent(s.FirstPageSlot(), 1, 40));
  ASSERT_EQ(JfsTest::InternalTextOf([&] { s.WriteInodeMapTree(); }), "");
  const std::string image = plan.dir.Join("target.img");
  std::set<unsigned long long> leaves;
  for (const unsigned long long at : {0xD000ull, t.FirstAfterMetadata() * 4096 - 0x2000}) {
    const std::vector<unsigned char> inode = Testing::ReadFile(image, at, 512);
    EXPECT_EQ(Common::LoadLE64(inode.data() + 24), 18u * 4096);
    EXPECT_NE(Common::LoadLE32(inode.data() + 52) & 0x20000u, 0u);
    EXPECT_EQ(Common::LoadLE64(inode.data() + 32), 19u) << "18 pages and the leaf";
    resizer::jfs::XtreeHeader root;
    root.DecodeFrom(inode.data() + 224);
    EXPECT_EQ(root.nextIndex, 3u) << "a root of one entry";
    EXPECT_NE(root.flags & resizer::jfs::kTreeInternal, 0);
    resizer::jfs::XtreeEntry e;
    e.DecodeFrom(inode.data() + 224 + 32);
    leaves.insert(e.extent.address);
    Pairs out;
    Collect(inode.data() + 224, image, out);
    ASSERT_EQ(out.size(), 18u);
    EXPECT_EQ(out[0], std::make_pair(0ull, pages[0]));
    EXPECT_EQ(out[1], std::make_pair(1ull, pages[0] + 1));
    for (unsigned long long i = 2; i < 18; ++i) EXPECT_EQ(out[i], std::make_pair(i, pages[i]));
  }
  EXPECT_EQ(leaves.size(), 2u) << "each copy has its own leaf page";
}

}  // namespace

namespace jfs_remap_test {

// Level 0 of a rebuild holds entries at their files' own offsets: gaps are
// kept, an entry that starts before the previous one ends is refused.
TEST(JfsXtreeCopy, EntriesMayLeaveHolesButNeverGoBack) {
  struct Row {
    unsigned long long second;
    const char* error;
  } rows[] = {{10, ""}, {5, ""}, {4, "Internal error: corrupt xad sequence in FlushXtreePageCache"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.second);
    resizer::AlignedBuffer levels;
    levels.Allocate(5 * 8192, 4096);
    unsigned char* pages[5];
    for (int l = 0; l < 5; ++l) pages[l] = levels.Data() + l * 8192;
    short counts[5] = {};
    resizer::JFSProcessor::PrepareLevelBuffers(pages, counts, 5);
    // Blocks 100 to 104 at offset 0, then block 200 at `second`.
    unsigned char* e = pages[0] + 32;
    e[3] = 0;
    Common::StoreLE32(e + 4, 0);
    ASSERT_TRUE(resizer::jfs::EncodePxd(e + 8, resizer::jfs::Pxd{100, 5}));
    e += 16;
    Common::StoreLE32(e + 4, static_cast<std::uint32_t>(row.second));
    ASSERT_TRUE(resizer::jfs::EncodePxd(e + 8, resizer::jfs::Pxd{200, 1}));
    counts[0] = 2;
    Blank blank;
    resizer::JFSProcessor& p = *blank.p;
    unsigned int top = 0;
    unsigned long long blocks = 0;
    EXPECT_EQ(JfsTest::InternalTextOf([&] { p.FlushXtreePageCache(pages, counts, 18, 0, top, blocks, true, true); }),
              row.error);
    if (*row.error == 0) {
      EXPECT_EQ(blocks, 6u) << "the entries' lengths, holes not counted";
      EXPECT_EQ(pages[0][16] & resizer::jfs::kTreeRoot, resizer::jfs::kTreeRoot) << "a root that holds them";
    }
  }
}

}  // namespace

namespace jfs_remap_test {

// An overlapping move keeps the source blocks it is about to write over in
// memory; the depth of a file's tree is then read from those copies, not
// from the blocks the move already overwrote.
TEST(JfsXtreeCopy, ATreesDepthIsReadFromTheBlocksAMoveKeptNotFromTheDisk) {
  for (const unsigned int sectors : {8u, 2u}) {
    SCOPED_TRACE(std::to_string(sectors * 512) + "-byte blocks");
    Testing::TempDir dir;
    const std::string path = dir.Join("v.img");
    Shell("truncate -s 32M " + Quote(path));
    auto disk = JfsTest::OpenDisk(path);
    auto p = std::make_unique<resizer::JFSProcessor>();
    p->SetPlacement(disk.get(), 0, 0, 32 * kMiB / 512, nullptr, nullptr, nullptr, nullptr);
    FormatParameters format;
    format.BlockSize = sectors;
    p->CalculateParameters(format, nullptr);
    p->Format();
    p = JfsTest::Open(disk.get());
    const unsigned int bs = p->BlockSize(), bpp = 4096 / bs;
    const unsigned long long child = p->DataStart() + 64;
    // The root names one internal page whose first entry names a leaf.
    std::vector<unsigned char> root(288, 0), internal(4096, 0), leaf(4096, 0);
    root[16] = resizer::jfs::kTreeRoot | resizer::jfs::kTreeInternal;
    JfsTest::Put16(root, 18, 3);
    ASSERT_TRUE(resizer::jfs::EncodePxd(root.data() + 32 + 8, resizer::jfs::Pxd{child, bpp}));
    internal[16] = resizer::jfs::kTreeInternal;
    JfsTest::Put16(internal, 18, 3);
    ASSERT_TRUE(resizer::jfs::EncodePxd(internal.data() + 32 + 8, resizer::jfs::Pxd{child + bpp, bpp}));
    leaf[16] = resizer::jfs::kTreeLeaf;
    JfsTest::Put16(leaf, 18, 2);
    const JfsTest::Image image{path};
    image.Put((child + bpp) * bs, leaf);
    // The move kept the internal page's blocks and wrote a leaf over them.
    for (unsigned int k = 0; k < bpp; ++k)
      resizer::JFSProcessorTestAccess::Save(
          *p, child + k, std::vector<unsigned char>(internal.begin() + k * bs, internal.begin() + (k + 1) * bs));
    std::vector<unsigned char> overwritten(4096, 0);
    overwritten[16] = resizer::jfs::kTreeLeaf;
    image.Put(child * bs, overwritten);
    resizer::AlignedBuffer buffer;
    buffer.Allocate(4096, 4096);
    unsigned int depth = 0;
    EXPECT_EQ(JfsTest::InternalTextOf([&] { depth = p->GetXtreeLevel(root.data(), buffer.Data()); }), "");
    EXPECT_EQ(depth, 2u) << "the root, the kept internal page, the leaf";
  }
}

}  // namespace
