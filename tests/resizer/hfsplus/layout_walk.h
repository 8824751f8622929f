#pragma once

// The catalog walk and the user data move over planned copies laid out with
// sgdisk on a disk image, the target's geometry from CalculateParameters:
// shared by the tests of built volumes and of the guest's kernel volume.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/resizer/hfsplus/hfsplus_fixture.h"
#include "tests/resizer/hfsplus/resize_stack.h"

namespace HfsStack {

using Testing::Quote;

// A partition's first and last sector as sgdisk reports them.
inline std::pair<unsigned long long, unsigned long long> PartitionOf(const std::string& disk, int n) {
  const std::string out = Testing::Capture("sgdisk -i " + std::to_string(n) + " " + Quote(disk) + " 2>&1");
  std::smatch a, b;
  const std::regex first(R"(First sector: (\d+))"), last(R"(Last sector: (\d+))");
  EXPECT_TRUE(std::regex_search(out, a, first) && std::regex_search(out, b, last)) << "sgdisk (gdisk):\n" << out;
  if (a.empty() || b.empty()) return {0, 0};
  return {std::stoull(a[1]), std::stoull(b[1]) - std::stoull(a[1]) + 1};
}

struct Layout {
  const char* what;
  long long shift;   // target start minus source start, sectors
  long long growth;  // target size minus source size, sectors
  bool disjoint;     // in a partition of its own after the source
};

// The shell line that makes `image` a new GPT disk of `diskSectors` whose
// partition 1 holds `volume` (`volumeSectors` long) from sector `start`;
// `partitionOptions` ("-t 1:AF00 ", say) go to sgdisk before the image.
inline std::string SourceDiskLine(const std::string& image, const std::string& volume, unsigned long long start,
                                  unsigned long long volumeSectors, unsigned long long diskSectors,
                                  const std::string& partitionOptions = "") {
  return "rm -f " + Quote(image) + " && truncate -s " + std::to_string(diskSectors * 512) + " " + Quote(image) +
         " && sgdisk -o -a 1 -n 1:" + std::to_string(start) + ":" + std::to_string(start + volumeSectors - 1) + " " +
         partitionOptions + Quote(image) + " >/dev/null && dd if=" + Quote(volume) + " of=" + Quote(image) +
         " bs=1M oflag=seek_bytes seek=" + std::to_string(start * 512) + " conv=notrunc status=none";
}

// The sgdisk line that lays out `l`'s target partition (number 2 when
// disjoint, else 1 again, `targetSectors` long from the shifted start) on
// `image` beside the source volume at `start`.
inline std::string TargetPartitionLine(const Layout& l, const std::string& image, unsigned long long start,
                                       unsigned long long volumeSectors, unsigned long long targetSectors) {
  if (l.disjoint)
    return "sgdisk -a 1 -n 2:" + std::to_string(start + volumeSectors + 4096) + ":+" +
           std::to_string(volumeSectors - 1) + " " + Quote(image);
  const unsigned long long first = static_cast<unsigned long long>(static_cast<long long>(start) + l.shift);
  return "sgdisk -a 1 -d 1 -n 1:" + std::to_string(first) + ":" + std::to_string(first + targetSectors - 1) + " " +
         Quote(image);
}

// The catalog walk over planned copies: each fork names as many blocks as
// before, every block is the target's and marked there, none twice, and the
// journal files get one extent each, of the size computed for the target.
// After the user data move every fork's bytes on the target are the
// source's, and the move left the intersection area's bytes as they were.
// `volume` is the source partition's image; `journaled` says whether it
// has journal files, and `minForks` how many forks it holds at least.
inline void WalkOverLayouts(const std::string& volume, bool journaled, std::size_t minForks,
                            const std::vector<Layout>& layouts) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const unsigned long long volumeSectors = std::filesystem::file_size(volume) / 512;
  const unsigned long long start = 8192;
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.what);
    const std::string image = dir.Join("disk.img");
    const unsigned long long diskSectors = start + 2 * volumeSectors + 16384;
    ASSERT_EQ(Testing::RunShell(SourceDiskLine(image, volume, start, volumeSectors, diskSectors)), 0);
    const auto [sFirst, sCount] = PartitionOf(image, 1);
    ASSERT_EQ(sFirst, start);
    // The target partition as a restore lays it out.
    const int n = l.disjoint ? 2 : 1;
    const std::string line = TargetPartitionLine(
        l, image, start, volumeSectors, static_cast<unsigned long long>(static_cast<long long>(volumeSectors) + l.growth));
    ASSERT_EQ(Testing::RunShell(line + " >/dev/null"), 0) << line;
    const auto [tFirst, tCount] = PartitionOf(image, n);

    auto disk = Testing::FileDisk::Open(image);
    auto source = HfsTest::Open(disk.get(), sFirst, sCount);
    source->ReadControlStructures(0, nullptr);
    ASSERT_EQ(source->journalInfoFileId != 0, journaled);
    auto target = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(disk.get(), tFirst, tCount);
    target->CalculateParameters(FormatParameters(), source.get());
    // The volume starts on the source's sector grid, a few sectors into its
    // partition when the move is no whole number of blocks.
    const unsigned long long tStart = target->GetFirstSector();
    EXPECT_LT(tStart - tFirst, static_cast<unsigned long long>(source->GetBlockSectors()));
    if (!l.disjoint) {
      EXPECT_EQ((tStart - sFirst) % source->GetBlockSectors(), 0u);
    }

    Stack s(*source, *target);
    s.PlaceWorkingCopies();
    if (journaled) s.journal->journalBufferFile.CorrectSize();
    const unsigned int spb = source->GetBlockSectors();
    auto read = [&](unsigned long long sector, unsigned long long count) {
      std::string out(count * 512, '\0');
      EXPECT_FALSE(disk->IoOp(Fdisk::DiskOpRead, sector, out.data(), count).Failed());
      return out;
    };
    // Each fork's bytes, read in fork order where it lies now.
    auto bytesOf = [&](const Fork& f, unsigned long long first) {
      std::string out;
      for (const auto& [at, count] : f.extents) out += read(first + static_cast<unsigned long long>(at) * spb, count * spb);
      out.resize(std::min<unsigned long long>(out.size(), f.logicalSize));
      return out;
    };
    std::map<std::pair<unsigned int, unsigned char>, unsigned long long> before;
    std::map<std::pair<unsigned int, unsigned char>, std::string> data;
    const unsigned int journalId = source->journalBufferFileId, infoId = source->journalInfoFileId;
    for (const Fork& f : ForksOf(s)) {
      before[{f.fileId, f.forkType}] = BlocksOf(f);
      if (!journaled || (f.fileId != journalId && f.fileId != infoId)) data[{f.fileId, f.forkType}] = bytesOf(f, sFirst);
    }
    ASSERT_GE(before.size(), minForks);

    s.Walk();
    const std::vector<Fork> after = ForksOf(s);
    // The user data move leaves the shared blocks as they are.
    const BlockRange shared = s.m->Scheme().Limits(resizer::VolumeAreaType::kIntersection, VolumeState::kPast);
    const std::string sharedBefore =
        shared.IsEmpty() ? "" : read(sFirst + static_cast<unsigned long long>(shared.first) * spb, shared.Length() * spb);
    s.allocation->MoveUserDataOnDestinationVolume();
    if (!shared.IsEmpty()) {
      EXPECT_TRUE(read(sFirst + static_cast<unsigned long long>(shared.first) * spb, shared.Length() * spb) == sharedBefore)
          << "the intersection area changed";
    }
    unsigned int same = 0;
    for (const Fork& f : after) {
      if (journaled && (f.fileId == journalId || f.fileId == infoId)) continue;
      if (bytesOf(f, tStart) == data[{f.fileId, f.forkType}]) ++same;
    }
    EXPECT_EQ(same, data.size()) << "forks whose bytes on the target are the source's";

    const resizer::Bitmap& marked = s.allocation->targetBitmap;
    std::vector<unsigned char> seen(s.m->DestBlockCount(), 0);
    unsigned int forks = 0;
    for (const Fork& f : after) {
      SCOPED_TRACE("file " + std::to_string(f.fileId));
      ++forks;
      if (journaled && (f.fileId == journalId || f.fileId == infoId)) {
        ASSERT_EQ(f.extents.size(), 1u);
        const unsigned int blocks = f.fileId == infoId ? 1u : s.m->JournalBufferBlockCountForFutureVolume();
        EXPECT_EQ(BlocksOf(f), blocks);
        EXPECT_EQ(f.totalBlocks, blocks);
        EXPECT_EQ(f.logicalSize, static_cast<unsigned long long>(blocks) * source->BlockSize());
      } else {
        EXPECT_EQ(BlocksOf(f), (before[{f.fileId, f.forkType}]));
        EXPECT_EQ(BlocksOf(f), f.totalBlocks);
      }
      for (const auto& [first, count] : f.extents) {
        ASSERT_LE(static_cast<unsigned long long>(first) + count, s.m->DestBlockCount());
        for (unsigned int b = first; b < first + count; ++b) {
          EXPECT_TRUE(marked.Count() > b && (marked.Bits()[b / 8] >> (b % 8) & 1) != 0) << "block " << b;
          EXPECT_EQ(seen[b]++, 0) << "block " << b << " named twice";
        }
      }
    }
    EXPECT_EQ(forks, before.size());
  }
}

}  // namespace HfsStack
