// JFS resize end to end on kernel-filled sources: copied to another disk,
// grown and shrunk in place, moved to a later and an earlier start on the
// same disk. jfs_fsck, jfs_tune, jfs_debugfs and the guest's own listing
// judge every result.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/resizer/jfs/jfs_resize_fixture.h"

namespace jfs_resize_test {

using JfsResizeTest::Shell;
using JfsTest::Quote;

constexpr unsigned long long kMiB = 1ull << 20;

struct Geometry {
  const char* name;
  bool otherDisk;
  unsigned long long sourceAt, targetAt, targetBytes, diskBytes;
};

const Geometry kGeometries[] = {
    {"another disk", true, 0, 0, 80 * kMiB, 80 * kMiB},
    {"grow in place", false, 0, 0, 96 * kMiB, 96 * kMiB},
    {"shrink in place", false, 0, 0, 24 * kMiB, 64 * kMiB},
    {"later start", false, kMiB, kMiB + 5 * 4096 * 8, 64 * kMiB, 72 * kMiB},
    {"earlier start", false, kMiB + 40 * 4096 * 8, kMiB, 64 * kMiB, 72 * kMiB},
};

std::string Fsck(const std::string& image, int* status) {
  return Testing::Capture("jfs_fsck -n -v " + Quote(image) + " 2>&1", status);
}

class JfsResizeGuestMatrix : public ::testing::TestWithParam<Geometry> {};

TEST_P(JfsResizeGuestMatrix, ResultPassesFsckAndKeepsEveryFile) {
  const Geometry& g = GetParam();
  auto& sources = JfsResizeTest::Sources::Get();
  const std::string filled = sources.Filled();
  ASSERT_FALSE(filled.empty());
  Testing::TempDir dir;
  const std::string sourcePath =
      JfsResizeTest::Place(dir, "disk.img", filled, g.sourceAt, g.otherDisk ? 64 * kMiB : g.diskBytes);
  auto disk = JfsTest::OpenDisk(sourcePath);
  std::unique_ptr<Testing::FileDisk> other;
  std::string targetPath = sourcePath;
  if (g.otherDisk) {
    targetPath = dir.Join("target.img");
    Shell("truncate -s " + std::to_string(g.targetBytes) + " " + Quote(targetPath));
    other = JfsTest::OpenDisk(targetPath);
  }
  // A boot record in the reserved area travels with the volume.
  std::vector<unsigned char> marker(32768);
  for (std::size_t i = 0; i < marker.size(); ++i)
    marker[i] = static_cast<unsigned char>("BOOT-RECORD-"[i % 12] + i / 4096);
  Testing::WriteFile(sourcePath, g.sourceAt, marker);
  const std::string before = Shell("b2sum < " + Quote(sourcePath));

  auto source = JfsResizeTest::Place(disk.get(), g.sourceAt / 512, 64 * kMiB / 512);
  ASSERT_EQ(JfsTest::InternalTextOf([&] {
              source->ReadSuperblock();
              source->ReadControlStructures(0, nullptr);
            }),
            "");
  auto target = JfsResizeTest::Place(g.otherDisk ? other.get() : disk.get(), g.targetAt / 512, g.targetBytes / 512);
  ASSERT_EQ(JfsTest::InternalTextOf([&] { target->CalculateParameters(JfsResizeTest::Keep(), source.get()); }), "");
  // The directory pages, as they were, to find those that keep their place.
  std::map<unsigned long long, std::vector<unsigned char>> dirPages;
  for (unsigned long long b = 0; b < source->BlockCount(); ++b)
    if (source->TreePages().Get(b) && source->UsedBlocks().Get(b))
      dirPages[b] = Testing::ReadFile(sourcePath, g.sourceAt + b * 4096, 4096);
  ASSERT_EQ(JfsTest::InternalTextOf([&] { target->Resize(source.get()); }), "");
  EXPECT_EQ(target->GetSectorsWritten(), target->ExpectedSectors());

  // The target volume alone, as the tools see it.
  std::string image = targetPath;
  if (!g.otherDisk || g.targetAt != 0) {
    image = dir.Join("alone.img");
    Shell("dd if=" + Quote(targetPath) + " of=" + Quote(image) +
          " bs=4096 skip=" + std::to_string(target->GetFirstSector() / 8) +
          " count=" + std::to_string(target->GetFSSectors() / 8) + " status=none");
  }
  int status = 0;
  const std::string fsck = Fsck(image, &status);
  EXPECT_EQ(status, 0) << fsck;
  EXPECT_EQ(JfsTest::Tune(image)["Aggregate size"], std::to_string(target->BlockCount() * 8) + " blocks");

  auto alone = JfsTest::OpenDisk(image);
  auto back = JfsTest::Open(alone.get());
  ASSERT_EQ(JfsTest::InternalTextOf([&] { back->ReadControlStructures(0, nullptr); }), "");
  resizer::Bitmap used;
  back->GetBitmap(used);
  const resizer::Bitmap theirs = JfsTest::DisplayedDmaps(image, back->BlockCount());
  for (unsigned long long b = 0; b < back->BlockCount(); ++b) ASSERT_EQ(used.Get(b), theirs.Get(b)) << "block " << b;

  EXPECT_EQ(Testing::ReadFile(targetPath, target->GetFirstSector() * 512, 32768), marker) << "the reserved area";

  // Directory pages that kept their disk place were rewritten there: their
  // entries name the renumbered inodes.
  if (!g.otherDisk) {
    unsigned long long kept = 0, rewritten = 0;
    for (const auto& [b, bytes] : dirPages) {
      const unsigned long long pos = b * 8 + g.sourceAt / 512;
      if (pos < target->GetFirstSector() || (pos - target->GetFirstSector()) % 8 != 0) continue;
      const unsigned long long t = (pos - target->GetFirstSector()) / 8;
      if (t >= back->BlockCount() || !back->TreePages().Get(t) || !back->UsedBlocks().Get(t)) continue;
      ++kept;
      if (Testing::ReadFile(image, t * 4096, 4096) != bytes) ++rewritten;
    }
    if (g.sourceAt == g.targetAt) {
      // Pages naming only inodes below the first freed one read the same.
      EXPECT_GT(kept, 0u) << "some directory pages keep their place";
      EXPECT_GT(rewritten, 0u) << "and are rewritten there";
    }
  }

  // Extended attributes in extents, on an empty file and a device too.
  const auto listing = Testing::GuestVm::List("jfs", image);
  for (const char* path : {"data/empty-ea", "dev/char", "data/ea-block"}) {
    SCOPED_TRACE(path);
    unsigned long long n = 0;
    for (const auto& f : listing)
      if (f.path == path) n = f.inode;
    const auto it = back->ExtentsByInode().find(n & ~31ull);
    ASSERT_NE(it, back->ExtentsByInode().end());
    const std::vector<unsigned char> inode = Testing::ReadFile(image, it->second * 4096 + (n % 32) * 512, 512);
    ASSERT_EQ(inode[104] & 0x20, 0x20);
    const resizer::jfs::Pxd ea = resizer::jfs::DecodePxd(inode.data() + 112);
    ASSERT_TRUE(used.Get(ea.address)) << "the attribute block is in use";
    const std::vector<unsigned char> block = Testing::ReadFile(image, ea.address * 4096, 4096);
    EXPECT_NE(std::search_n(block.begin(), block.end(), 3000, 'e'), block.end()) << "the attribute's value";
  }

  if (back->BlockCount() <= back->GroupSize()) {
    // One allocation group holds every inode extent: more than 128 need a
    // second IAG, whose first extent is the 4097th inode's.
    ASSERT_GT(back->ExtentsByInode().size(), 128u);
    EXPECT_EQ(back->MapPages().size(), 3u);
    EXPECT_EQ(back->ExtentsByInode().count(4096), 1u);
  }
  EXPECT_EQ(Testing::ComparableListing(listing, true), Testing::ComparableListing(sources.Listing(), true));
  if (g.otherDisk) {
    EXPECT_EQ(Shell("b2sum < " + Quote(sourcePath)), before) << "the source is untouched";
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, JfsResizeGuestMatrix, ::testing::ValuesIn(kGeometries),
                         [](const ::testing::TestParamInfo<Geometry>& row) {
                           std::string n = row.param.name;
                           for (char& c : n)
                             if (c == ' ') c = '_';
                           return n;
                         });

}  // namespace
