// The grow of a copied XFS onto a larger partition, judged against the
// kernel's own: the same source grown by xfs_growfs on a loop mount must
// have the same size, groups, headers (but for their LSNs and CRCs) and
// free space; xfs_repair passes, and a file larger than the source's free
// space can be written into the grown volume.

#include <gtest/gtest.h>

#include <string>

#include "resizer/parameters.h"
#include "tests/resizer/xfs/xfs_fixture.h"

namespace xfs_grow_test {

using namespace XfsTest;

struct GrowCase {
  const char* name;
  const char* args;
  unsigned int sourceMegabytes;
  unsigned long long targetKilobytes;
  // Version 4 is not mounted by current kernels: no xfs_growfs to compare
  // with; its geometry and free space are checked as xfs_growfs makes them.
  bool kernelGrows;
  // Run on the source mounted at $M before it is copied.
  const char* fill = nullptr;
  // The last group's free-space trees are deeper than one leaf.
  bool deepTrees = false;
};

class XfsGrowTest : public ::testing::TestWithParam<GrowCase> {};

// A shell script in a private mount namespace (its loop mount ends with it).
int Private(const std::string& script) {
  int status = 0;
  const std::string out = Testing::Capture("unshare -m --propagation private sh -ec " + Quote(script) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << script << "\n" << out;
  return status;
}

// xfs_db's print of `object` without the fields a write stamps anew.
std::string Header(const std::string& path, const std::string& object) {
  return Testing::Capture("xfs_db -r -c " + Quote(object) + " -c p " + Quote(path) +
                          " 2>&1 | grep -v '^lsn =\\|^crc ='");
}

TEST_P(XfsGrowTest, GrowsAsXfsGrowfsDoes) {
  const GrowCase& c = GetParam();
  Testing::TempDir dir;
  const std::string proto = MakePrototype(dir);
  const std::string source = MakeImage(dir, "source.img", c.sourceMegabytes, std::string(c.args) + " -p " + Quote(proto));
  const std::string target = dir.Join("target.img");
  const std::string mnt = dir.Join("mnt");
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(c.targetKilobytes) + "K " + Quote(target) +
                              " && mkdir -p " + Quote(mnt)),
            0);
  if (c.fill != nullptr) {
    ASSERT_EQ(Private("M=" + mnt + "; mount -o loop " + source + " $M; " + c.fill + "; umount $M"), 0);
  }
  const auto before = SuperblockFields(source);
  if (c.deepTrees) {
    const std::string last = "agf " + std::to_string(std::stoull(before.at("agcount")) - 1);
    EXPECT_NE(Header(source, last).find("bnolevel = 2"), std::string::npos) << Header(source, last);
    EXPECT_NE(Header(source, last).find("cntlevel = 2"), std::string::npos) << Header(source, last);
  }
  const unsigned long long oldBlocks = std::stoull(before.at("dblocks"));
  const unsigned long long groupBlocks = std::stoull(before.at("agblocks"));
  const unsigned long long blockSize = std::stoull(before.at("blocksize"));

  PartitionParameters saved;
  {
    auto from = Testing::FileDisk::Open(source);
    auto to = Testing::FileDisk::Open(target);
    auto src = Open(from.get());
    src->ReadControlStructures(0, nullptr);
    auto dst = Place(to.get());
    FormatParameters format;
    dst->CalculateParameters(format, src.get());
    // Planned to fill the partition; the grow leaves no group below 64 blocks.
    EXPECT_EQ(dst->GetFSSectors(), c.targetKilobytes * 1024 / blockSize * (blockSize / 512));
    dst->Resize(src.get());
    dst->SaveInformation(saved);
  }
  unsigned long long wanted = c.targetKilobytes * 1024 / blockSize;
  if (wanted % groupBlocks < 64) wanted -= wanted % groupBlocks;
  EXPECT_EQ(saved.BlockCount, wanted);
  EXPECT_EQ(saved.FSSize, wanted * (blockSize / 512));
  EXPECT_EQ(saved.FreeBlockCount, std::stoull(SuperblockFields(target).at("fdblocks")));
  std::string repair;
  EXPECT_EQ(Repair(target, &repair), 0) << repair;
  const auto after = SuperblockFields(target);
  const unsigned long long newBlocks = std::stoull(after.at("dblocks"));
  EXPECT_GT(newBlocks, oldBlocks);
  EXPECT_EQ(std::stoull(after.at("agcount")), (newBlocks + groupBlocks - 1) / groupBlocks);

  if (!c.kernelGrows) {
    // Each new group holds one free extent after its headers and roots
    // (four blocks of version 4's 512-byte sectors in 4 KiB blocks).
    unsigned long long added = 0;
    for (const Extent& e : FreeExtents(target))
      if (e.group >= std::stoull(before.at("agcount"))) {
        EXPECT_EQ(e.start, 4u);
        EXPECT_EQ(e.count, std::min(groupBlocks, newBlocks - e.group * groupBlocks) - 4);
        ++added;
      }
    EXPECT_EQ(added, std::stoull(after.at("agcount")) - std::stoull(before.at("agcount")));
    return;
  }

  // The kernel's grow of the same source to the same partition.
  const std::string real = dir.Join("real.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Quote(source) + " " + Quote(real) + " && truncate -s " +
                              std::to_string(c.targetKilobytes) + "K " + Quote(real)),
            0);
  ASSERT_EQ(Private("mount -o loop " + real + " " + mnt + "; xfs_growfs " + mnt + " >/dev/null; umount " + mnt), 0);
  const auto kernel = SuperblockFields(real);
  for (const char* field : {"dblocks", "agcount", "agblocks", "fdblocks", "icount", "ifree"})
    EXPECT_EQ(after.at(field), kernel.at(field)) << field;
  for (unsigned long long group = 0; group < std::stoull(kernel.at("agcount")); ++group)
    for (const char* object : {"agf ", "agi ", "agfl "}) {
      const std::string name = object + std::to_string(group);
      EXPECT_EQ(Header(target, name), Header(real, name)) << name;
    }
  EXPECT_EQ(Db(target, "-c 'freesp -d'"), Db(real, "-c 'freesp -d'"));

  // The grown space takes a file larger than all the source had free.
  const unsigned long long bigger = (std::stoull(before.at("fdblocks")) * blockSize >> 20) + 16;
  ASSERT_EQ(Private("mount -o loop " + target + " " + mnt + "; head -c " + std::to_string(bigger) + "M /dev/zero > " +
                    mnt + "/big; cmp " + mnt + "/sub/hello " + dir.Join("src") + "/sub/hello; umount " + mnt),
            0);
  EXPECT_EQ(Repair(target, &repair), 0) << repair;
}

INSTANTIATE_TEST_SUITE_P(
    Mkfs, XfsGrowTest,
    ::testing::Values(
        // mkfs.xfs's defaults: full groups, new ones added.
        GrowCase{"defaults", "", 320, 480 * 1024, true},
        // A short last group extended (with reverse mapping, 1 KiB blocks,
        // 4 KiB sectors), then new groups.
        GrowCase{"short_last_rmapbt", "-m rmapbt=1 -d agsize=18000b", 320, 480 * 1024, true},
        GrowCase{"blocks_1k", "-b size=1024 -d agsize=70000b", 320, 400 * 1024, true},
        // A partition whose tail past the last whole group is below 64
        // blocks: the tail stays outside.
        GrowCase{"tail_below_64", "", 320, 400 * 1024 + 200, true},
        GrowCase{"sectors_4k", "-s size=4096 -d agsize=18000b", 320, 480 * 1024, true},
        GrowCase{"version4", "-m crc=0", 320, 560 * 1024, false},
        // Every other block of 1 KiB files freed: the last group's trees
        // have two levels, the grown extent goes into their last leaves.
        GrowCase{"fragmented_last", "-b size=1024 -d agsize=70000b", 320, 400 * 1024, true,
                 "for d in $(seq 1 12); do mkdir $M/d$d; for i in $(seq 1 400); do printf %1024s x > "
                 "$M/d$d/f$i; done; done; sync; for d in $(seq 1 12); do rm -f $M/d$d/f*[02468]; done",
                 true}),
    [](const auto& param) { return std::string(param.param.name); });

// A restore that rebuilds the stored volume, and the least size a planner
// asks for, keep the volume's size.
TEST(XfsGrow, KeepsItsSizeWhenAskedTo) {
  Testing::TempDir dir;
  const std::string source = MakeImage(dir, "source.img", 320, "");
  const std::string target = dir.Join("target.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 480M " + Quote(target)), 0);
  auto from = Testing::FileDisk::Open(source);
  auto to = Testing::FileDisk::Open(target);
  auto src = Open(from.get());
  src->ReadControlStructures(0, nullptr);
  for (const bool minimize : {false, true}) {
    FormatParameters format;
    format.DisableFitting = !minimize;
    format.MinimizeSize = minimize;
    auto dst = Place(to.get());
    dst->CalculateParameters(format, src.get());
    EXPECT_EQ(dst->GetFSSectors(), src->GetFSSectors());
    if (!minimize) dst->Resize(src.get());
  }
  to.reset();
  EXPECT_EQ(SuperblockFields(target).at("dblocks"), SuperblockFields(source).at("dblocks"));
  EXPECT_EQ(Repair(target), 0);
}

}  // namespace xfs_grow_test
