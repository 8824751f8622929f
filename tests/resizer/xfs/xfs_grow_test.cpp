// The grow of a copied XFS onto a larger partition, judged against the
// kernel's own: the same source grown by xfs_growfs on a loop mount must
// have the same size, groups, headers (but for their LSNs and CRCs) and
// free space; xfs_repair passes, and a file larger than the source's free
// space can be written into the grown volume.

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "common/text.h"
#include "resizer/errors.h"
#include "resizer/parameters.h"
#include "resizer/xfs/xfs_format.h"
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
  // Run on the unmounted source $I with $M to mount it on, before the copy.
  const char* prepare = nullptr;
  // The last leaf of the last group's tree by block is full: the grown
  // extent splits it, where the kernel's split picks blocks of its own, so
  // that group's AGF, free list and free extents are not compared.
  bool fullLeaf = false;
};

class XfsGrowTest : public ::testing::TestWithParam<GrowCase> {};

// A script for GrowCase::prepare: group `group`, the last, filled to its
// end and every other block of a file in it freed until the last leaf of
// its tree by block holds `capacity` records. The file system's reserve set
// to nothing lets it fill; the group's own reserve keeps its tail free, so
// `holes` blocks are freed first (more than that reserve), the tail is
// then filled by one extent of its size, and holes are added after the
// last until the leaf is full (a hole the free list takes back is made
// again in the next round).
const char* FullLeafScript(unsigned int group, unsigned int holes, unsigned int capacity) {
  static std::list<std::string> scripts;
  const std::string g = std::to_string(group), h = std::to_string(holes), c = std::to_string(capacity);
  scripts.push_back(
      "G=" + g + "; C=" + c + "; mnt() { mount -o loop $I $M; xfs_io -x -c 'resblks 0' $M >/dev/null; }; mnt; "
      "i=0; s=$((64 << 20)); while [ $s -ge 1024 ]; do "
      "if fallocate -l $s $M/f$i 2>/dev/null; then i=$((i+1)); else rm -f $M/f$i; s=$((s/2)); fi; done; "
      // A file extent in the group long enough for every hole.
      "set -- $(for f in $M/f*; do xfs_bmap -v $f | awk -v f=$f -v g=$G -v n=" + std::to_string(4 * (holes + capacity)) +
      " '$4==g { split($2,o,/[][.:]+/); if (o[3]-o[2]+1 >= n*2) { print f, o[2]/2; exit } }'; done | head -1); "
      "F=$1; O=$2; test -n \"$O\"; B=$(xfs_db -r -c 'sb 0' -c 'p blocksize' $I | awk '{print $3}'); "
      "punch() { p=; for k in $(seq $1 $2); do p=\"$p -c 'fpunch $(( (O + 2*k) * B )) $B'\"; done; "
      "eval xfs_io $p $F; }; "
      "punch 0 $((" + h + " - 1)); umount $M; "
      "tail=$(xfs_db -r -c \"freesp -a $G -d\" $I | awk -v g=$G '$1==g {l=$3} END {print l}'); "
      "mnt; fallocate -l $((tail * B)) $M/tail; umount $M; k=" + h + "; "
      "last() { a=\"-c 'agf $G' -c 'addr bnoroot'\"; "
      "if [ $(xfs_db -r -c \"agf $G\" -c 'p bnolevel' $I | awk '{print $3}') -gt 1 ]; then "
      "n=$(eval xfs_db -r $a -c \"'p numrecs'\" $I | awk '{print $3}'); a=\"$a -c 'addr ptrs[$n]'\"; fi; "
      "eval xfs_db -r $a -c \"'p numrecs'\" $I | awk '{print $3}'; }; "
      "for round in 1 2 3 4 5; do r=$(last); [ $r -lt $C ] || break; "
      "mnt; punch $k $((k + C - r - 1)); k=$((k + C - r)); umount $M; done");
  return scripts.back().c_str();
}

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

// xfs_info's geometry of an unmounted image, without the image's name.
// xfs_db's own report, not the xfs_info script: the script looks for a loop
// device over the file first, and one whose automatic detach is still
// pending after an unmount (or one over an earlier, deleted file with the
// same inode number) is reported in its place, by its own name.
std::string Info(const std::string& path) {
  return Testing::Capture("xfs_db -r -p xfs_info -c info " + Quote(path) +
                          " 2>&1 | sed 's|^meta-data=.* isize=|meta-data= isize=|'");
}

// "name = value" of xfs_db's print.
std::string Field(const std::string& print, const std::string& name) {
  const auto at = print.find("\n" + name + " = ");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 4;
  return print.substr(from, print.find('\n', from) - from);
}

// The records of the last leaf of group `group`'s free-space tree `tree`
// ("bno" or "cnt") of one or two levels.
unsigned long long RightmostLeafRecords(const std::string& path, unsigned int group, const std::string& tree) {
  std::string at = "-c 'agf " + std::to_string(group) + "' -c 'addr " + tree + "root' ";
  const std::string root = Db(path, at + "-c p");
  if (Field("\n" + root, "level") == "1") at += "-c 'addr ptrs[" + Field("\n" + root, "numrecs") + "]' ";
  const std::string leaf = Db(path, at + "-c p");
  EXPECT_EQ(Field("\n" + leaf, "level"), "0") << leaf;
  return std::stoull("0" + Field("\n" + leaf, "numrecs"));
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
  if (c.prepare != nullptr) {
    ASSERT_EQ(Private("I=" + source + "; M=" + mnt + "; " + c.prepare), 0);
  }
  const auto before = SuperblockFields(source);
  if (c.deepTrees) {
    const std::string last = "agf " + std::to_string(std::stoull(before.at("agcount")) - 1);
    EXPECT_NE(Header(source, last).find("bnolevel = 2"), std::string::npos) << Header(source, last);
    EXPECT_NE(Header(source, last).find("cntlevel = 2"), std::string::npos) << Header(source, last);
  }
  const unsigned int lastGroup = std::stoul(before.at("agcount")) - 1;
  if (c.fullLeaf) {
    const unsigned long long capacity = (std::stoull(before.at("blocksize")) - 56) / 8;
    for (const char* tree : {"bno", "cnt"}) EXPECT_EQ(RightmostLeafRecords(source, lastGroup, tree), capacity) << tree;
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
  EXPECT_EQ(Info(target), Info(real));
  for (unsigned long long group = 0; group < std::stoull(kernel.at("agcount")); ++group)
    for (const char* object : {"agf ", "agi ", "agfl "}) {
      if (c.fullLeaf && group == lastGroup && std::string(object) != "agi ") continue;
      const std::string name = object + std::to_string(group);
      EXPECT_EQ(Header(target, name), Header(real, name)) << name;
    }
  if (c.fullLeaf) {
    // The last leaves have room again; a root leaf split under a new root.
    for (const char* tree : {"bno", "cnt"})
      EXPECT_LT(RightmostLeafRecords(target, lastGroup, tree), RightmostLeafRecords(source, lastGroup, tree)) << tree;
    const std::string group = "agf " + std::to_string(lastGroup);
    EXPECT_EQ(Field(Header(target, group), "bnolevel"), "2");
    EXPECT_EQ(Field(Header(target, group), "cntlevel"), "2");
    const std::string agf = Header(target, group);
    EXPECT_NE(agf.find("freeblks = " + std::to_string(std::stoull(Field(Header(source, group), "freeblks")) +
                                                      (std::min(newBlocks, (lastGroup + 1) * groupBlocks) - oldBlocks))),
              std::string::npos)
        << agf;
  } else {
    EXPECT_EQ(Db(target, "-c 'freesp -d'"), Db(real, "-c 'freesp -d'"));
  }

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
        // The second block of every other 2 KiB file freed: the last
        // group's trees have two levels, the grown extent goes into their
        // last leaves. The blocks are allocated and freed by the calling
        // process, each free committed before the next: files removed
        // instead are freed by the kernel's background workers in an order
        // of their own, which gives the trees another shape now and then
        // (one where the kernel's grow frees a by-size leaf that ours
        // keeps half full).
        GrowCase{"fragmented_last", "-b size=1024 -d agsize=70000b", 320, 400 * 1024, true,
                 "for d in $(seq 1 12); do mkdir $M/d$d; for i in $(seq 1 400); do "
                 "echo \"open -f $M/d$d/f$i\"; echo 'falloc 0 2k'; done | xfs_io >/dev/null; done; "
                 "for d in $(seq 1 12); do for i in $(seq 1 2 400); do "
                 "echo \"open $M/d$d/f$i\"; echo 'fpunch 1k 1k'; echo syncfs; done | xfs_io >/dev/null; done",
                 true},
        // The last group filled to its end, then every other block of a
        // file in it freed until the last leaf of both free-space trees is
        // full: the grown extent, one of its own after every other, needs a
        // leaf split off in both. With 1 KiB blocks the trees have many
        // leaves; with 4 KiB blocks one, the root, which splits.
        GrowCase{"full_last_leaf", "-b size=1024 -d agsize=70000b", 320, 400 * 1024, true, nullptr, true,
                 FullLeafScript(4, 1500, 121), true},
        GrowCase{"full_root_leaf", "-d agsize=18000b", 320, 400 * 1024, true, nullptr, false,
                 FullLeafScript(4, 200, 505), true},
        // With reverse mapping, whose records of the group's own blocks
        // the rebuild leaves as they were.
        GrowCase{"full_root_leaf_rmapbt", "-m rmapbt=1 -d agsize=18000b", 320, 400 * 1024, true, nullptr, false,
                 FullLeafScript(4, 400, 505), true}),
    [](const auto& param) { return std::string(param.param.name); });

// A split the free list cannot lend blocks to is refused in words, before
// anything of the grow is written.
TEST(XfsGrow, RefusesASplitTheFreeListCannotLendBlocksTo) {
  Testing::TempDir dir;
  const std::string source = MakeImage(dir, "source.img", 320, "-d agsize=18000b");
  const std::string target = dir.Join("target.img");
  const std::string mnt = dir.Join("mnt");
  ASSERT_EQ(Testing::RunShell("truncate -s 400M " + Quote(target) + " && mkdir -p " + Quote(mnt)), 0);
  ASSERT_EQ(Private("I=" + source + "; M=" + mnt + "; " + FullLeafScript(4, 200, 505)), 0);
  ASSERT_EQ(RightmostLeafRecords(source, 4, "bno"), 505u);
  // The list emptied (its blocks leak, which the copy does not mind): the
  // two new leaves and roots have nowhere to come from.
  const auto fields = SuperblockFields(source);
  const unsigned long long agf =
      4 * std::stoull(fields.at("agblocks")) * std::stoull(fields.at("blocksize")) + std::stoull(fields.at("sectsize"));
  const auto head = Testing::ReadFile(source, agf, 52);
  const unsigned int ring = (std::stoul(fields.at("sectsize")) - 36) / 4;
  const unsigned int first = Common::LoadBE32(head.data() + 40);
  PatchBE32(source, agf + 44, first == 0 ? ring - 1 : first - 1);
  PatchBE32(source, agf + 48, 0);
  auto sector = Testing::ReadFile(source, agf, std::stoul(fields.at("sectsize")));
  Common::StoreLE32(sector.data() + resizer::xfs::kAgfCrcOffset,
                    resizer::xfs::ChecksumOf(sector.data(), sector.size(), resizer::xfs::kAgfCrcOffset));
  Testing::WriteFile(source, agf, sector);

  std::string text;
  unsigned int code = 0;
  {
    auto from = Testing::FileDisk::Open(source);
    auto to = Testing::FileDisk::Open(target);
    auto src = Open(from.get());
    src->ReadControlStructures(0, nullptr);
    auto dst = Place(to.get());
    FormatParameters format;
    dst->CalculateParameters(format, src.get());
    try {
      dst->Resize(src.get());
    } catch (const Common::Error& e) {
      code = e.GetCode();
      text = Common::WStringToUtf8(e.GetText());
    }
  }
  EXPECT_EQ(code, resizer::ResizeImpossible::kCode) << text;
  EXPECT_NE(text.find("The XFS cannot be grown: the free-space trees of its last allocation group (4) would need more "
                      "blocks than the free list holds"),
            std::string::npos)
      << text;
  EXPECT_EQ(SuperblockFields(target).at("dblocks"), fields.at("dblocks"));
  EXPECT_EQ(Db(target, "-c 'agf 4' -c 'p length'"), Db(source, "-c 'agf 4' -c 'p length'"));
}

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
