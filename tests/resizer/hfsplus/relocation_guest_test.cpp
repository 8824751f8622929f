// Moves of a fork the guest's kernel wrote and fragmented: the fork is taken
// from its place by grub-fstest's block list, moved by the area-parts
// iterator and the manipulator's copies within the volume, and read back in
// fork order; it must equal grub-fstest's cat of the file taken before. The
// volume is the one the containers' guest test fills (shared cache).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "resizer/hfsplus/area_parts_iterator.h"
#include "resizer/hfsplus/raw_volume_manipulator.h"
#include "testing/guest_cache.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace relocation_guest_test {

using namespace HfsTest;
using resizer::HFSPlusRawVolumeManipulator;
using resizer::VolumeState;
using resizer::hfsplus::BlockRange;
using resizer::hfsplus::ExtentsDescriptorArray;

constexpr unsigned int kRounds = kForkRounds;
constexpr unsigned int kBlockSize = kForkBlockSize;

// Consecutive blocks as runs.
void FillFromBlocks(ExtentsDescriptorArray& list, const std::vector<unsigned long long>& blocks) {
  list.Clear();
  list.SetState(VolumeState::kFuture);
  std::vector<::hfsplus::tHFSPlusExtentDescriptor> runs;
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t j = i + 1;
    while (j < blocks.size() && blocks[j] == blocks[j - 1] + 1) ++j;
    ::hfsplus::tHFSPlusExtentDescriptor d{};
    d.startBlock.Set(static_cast<unsigned int>(blocks[i]));
    d.blockCount.Set(static_cast<unsigned int>(j - i));
    runs.push_back(d);
    i = j;
  }
  list.Add(runs.data(), static_cast<unsigned int>(runs.size()));
}

void Move(HFSPlusRawVolumeManipulator& m, ExtentsDescriptorArray& from, ExtentsDescriptorArray& to) {
  resizer::hfsplus::BuffersPoolForMoveOperation pool;
  for (resizer::AreaPartsIterator it(m, from, to, pool); !it.AtEnd(); it++)
    m.CopyToNewPlace(it.Current(), VolumeState::kFuture);
}

// The fork's bytes, block by block in fork order, read with dd.
std::string DdInForkOrder(const std::string& image, const ExtentsDescriptorArray& list, unsigned long long size) {
  std::string out;
  for (unsigned int i = 0; i < list.Count(); ++i) {
    const BlockRange r = list.Run(i);
    out += Testing::Capture("dd if=" + Quote(image) + " bs=512 skip=" + std::to_string(r.first) +
                            " count=" + std::to_string(r.Length()) + " status=none");
  }
  out.resize(size);
  return out;
}

TEST(HfsGuestMoves, AKernelWrittenForkMovedByTheIteratorEqualsGrubsCat) {
  resizer::NewHandler scope;
  const std::string cached = AppendedForksVolume();
  ASSERT_TRUE(std::filesystem::exists(cached));
  Testing::TempDir dir;
  const std::string image = dir.Join("moves.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(cached) + " " + Quote(image)), 0);
  const unsigned long long size = kRounds * 3072ull;
  const std::string cat = Testing::Capture("grub-fstest " + Quote(image) + " cat /one");
  ASSERT_EQ(cat.size(), size) << "grub-fstest (package grub-common)";
  const std::vector<unsigned long long> grub = GrubBlocks(image, "/one", kBlockSize);
  const unsigned int n = static_cast<unsigned int>(grub.size());
  ASSERT_EQ(n, 240u);

  auto disk = Testing::FileDisk::Open(image);
  auto p = Open(disk.get());
  p->ReadControlStructures(0, nullptr);
  resizer::Bitmap used;
  p->GetBitmap(used);
  // A free run of 2n + 2 blocks.
  unsigned long long free = 0, run = 0;
  for (unsigned long long b = 0; b < used.Count() && run < 2ull * n + 2; ++b) {
    run = used.Get(b) ? 0 : run + 1;
    if (run == 1) free = b;
  }
  ASSERT_EQ(run, 2ull * n + 2) << "no free room for the moves";
  const unsigned int f = static_cast<unsigned int>(free);
  // Source and target are the same partition, numbered alike, sharing no
  // overlap range: a move inside the target.
  auto target = Open(disk.get());
  HFSPlusRawVolumeManipulator m(*p, *target);
  ASSERT_TRUE(m.IsVolumesNotIntersectReally());

  ExtentsDescriptorArray from, to;
  FillFromBlocks(from, grub);
  ASSERT_GT(from.Count(), 16u) << "the kernel fragmented the fork";
  struct Step {
    const char* what;
    unsigned int first;
  };
  // From its fragments into free room, then one block up inside its own
  // place, then to a place that shares exactly one block, then back down
  // over itself. Every move is of 240 blocks, in 64 KiB parts of 128.
  const Step steps[] = {
      {"into free room", f},
      {"one block towards higher blocks", f + 1},
      {"a place sharing exactly one block", f + n},
      {"back down over its old place", f + 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    std::vector<unsigned long long> blocks(n);
    for (unsigned int i = 0; i < n; ++i) blocks[i] = s.first + i;
    FillFromBlocks(to, blocks);
    Move(m, from, to);
    ASSERT_TRUE(DdInForkOrder(image, to, size) == cat);
    FillFromBlocks(from, blocks);
  }
  // Only free blocks were written: the full read still agrees with the
  // allocation file, and every used block is as it was.
  auto again = Open(disk.get());
  EXPECT_NO_THROW(again->ReadControlStructures(0, nullptr));
  const std::string changed = Testing::Capture("cmp -l " + Quote(cached) + " " + Quote(image) + " | awk '{print int(($1 - 1) / 512)}' | sort -un");
  std::istringstream blocksChanged(changed);
  for (unsigned long long b; blocksChanged >> b;) EXPECT_FALSE(used.Get(b)) << "used block " << b << " was written";
}

}  // namespace
