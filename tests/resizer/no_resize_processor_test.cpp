#include "resizer/no_resize_processor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "resizer/errors.h"
#include "testing/fdisk_disks.h"

namespace no_resize_processor_test {

// A copy-only file system of `blocks` blocks of `blockSectors` sectors,
// whose used blocks are the set bits of a given bitmap.
class CopyOnlyProcessor : public resizer::NoResizeFSProcessor {
 public:
  fs_type FSType() const override { return FsType::kReiser4; }
  void ReadSuperblock() override {}
  void ReadControlStructures(unsigned int, const PartitionParameters*) override {}
  void GetBitmap(resizer::Bitmap& bitmap) override {
    bitmap = used;
    ++bitmapCalls;
  }
  void Describe(unsigned int sectorsPerBlock, unsigned long long blocks) {
    blockSectors = sectorsPerBlock;
    blockCount = blocks;
    fsSectors = sectorsPerBlock * blocks;
    used.Init(blocks, 0);
  }

  resizer::Bitmap used;
  unsigned int bitmapCalls = 0;
};

class OtherProcessor : public CopyOnlyProcessor {
 public:
  fs_type FSType() const override { return FsType::kXfs; }
};

template <class T = CopyOnlyProcessor>
std::unique_ptr<T> Make(Fdisk::SimpleDisk* disk, unsigned long long first, unsigned long long sectors) {
  auto p = std::make_unique<T>();
  p->SetPlacement(disk, 0, first, sectors, nullptr, nullptr, nullptr, nullptr);
  return p;
}

// Every sector of a range carries its own number.
void Stamp(Testing::MemoryDisk& disk, unsigned long long first, unsigned long long count) {
  for (unsigned long long s = first; s < first + count; ++s)
    for (unsigned int i = 0; i + 8 <= disk.GetSectorSize(); i += 8) std::memcpy(disk.Sector(s) + i, &s, 8);
}
unsigned long long StampOf(Testing::MemoryDisk& disk, unsigned long long sector, unsigned int at = 0) {
  unsigned long long v;
  std::memcpy(&v, disk.Sector(sector) + at, 8);
  return v;
}

TEST(NoResize, TargetSizeAndBlockShape) {
  Testing::MemoryDisk small(4000, 512);
  auto source = Make(&small, 0, 4000);
  source->Describe(8, 400);
  FormatParameters format;
  // Exactly the file system's size is enough; a sector less is not.
  Testing::MemoryDisk room(8000, 512);
  auto exact = Make(&room, 100, 3200);
  EXPECT_NO_THROW(exact->CalculateParameters(format, source.get()));
  EXPECT_EQ(exact->GetFSSectors(), 3200u);
  EXPECT_EQ(exact->GetBlockCount(), 400u);
  EXPECT_THROW(Make(&room, 100, 3199)->CalculateParameters(format, source.get()), resizer::ResizeImpossible);
  // The file system keeps its size on a larger target.
  PartitionParameters saved;
  auto larger = Make(&room, 0, 8000);
  larger->CalculateParameters(format, source.get());
  larger->SaveInformation(saved);
  EXPECT_EQ(saved.FSSize, 3200u);
  EXPECT_EQ(saved.StatedFSSize, 3200u);

  // 4 KiB blocks fill one 4096-byte sector; 1 KiB blocks do not.
  Testing::MemoryDisk wide(500, 4096);
  auto onWide = Make(&wide, 0, 500);
  onWide->CalculateParameters(format, source.get());
  EXPECT_EQ(onWide->GetBlockSectors(), 1u);
  EXPECT_EQ(onWide->GetFSSectors(), 400u);
  auto kib = Make(&small, 0, 4000);
  kib->Describe(2, 400);
  EXPECT_THROW(Make(&wide, 0, 500)->CalculateParameters(format, kib.get()), resizer::ResizeImpossible);

  FormatParameters otherBlock;
  otherBlock.BlockSize = 4;
  EXPECT_THROW(Make(&room, 0, 8000)->CalculateParameters(otherBlock, source.get()), resizer::ResizeImpossible);
  auto other = Make<OtherProcessor>(&small, 0, 4000);
  other->Describe(8, 400);
  EXPECT_THROW(Make(&room, 0, 8000)->CalculateParameters(format, other.get()), resizer::ResizeImpossible);
  EXPECT_THROW(Make(&room, 0, 8000)->CalculateParameters(format, nullptr), resizer::FormatImpossible);
  EXPECT_THROW(Make(&room, 0, 8000)->Format(), resizer::FormatImpossible);
}

// Used blocks land at the same block numbers on another disk; unused ones
// are not written. More blocks than one batch holds.
TEST(NoResize, CopyToAnotherDiskWritesOnlyUsedBlocks) {
  const unsigned long long blocks = 90000;
  Testing::MemoryDisk from(blocks, 512), to(blocks + 10, 512);
  Stamp(from, 0, blocks);
  auto source = Make(&from, 0, blocks);
  source->Describe(1, blocks);
  unsigned long long used = 0;
  for (unsigned long long b = 0; b < blocks; ++b)
    if (b % 3 != 1 || b > 80000) {
      source->used.Set(b, true);
      ++used;
    }
  auto target = Make(&to, 10, blocks);
  FormatParameters format;
  target->CalculateParameters(format, source.get());
  target->Resize(source.get());
  EXPECT_EQ(target->GetSectorsWritten(), used);
  for (unsigned long long b = 0; b < blocks; b += 7) {
    ASSERT_EQ(StampOf(to, 10 + b), source->used.Get(b) ? b : 0u) << b;
  }
}

// Up on one disk, overlapping: the highest blocks go first, over more than
// one batch; a move down runs forward.
TEST(NoResize, MovesOnOneDisk) {
  const unsigned long long blocks = 70000;
  for (const bool up : {true, false}) {
    Testing::MemoryDisk disk(100000, 512);
    const unsigned long long from = up ? 1000 : 20000, to = up ? 20000 : 1000;
    Stamp(disk, from, blocks);
    auto source = Make(&disk, from, blocks);
    source->Describe(1, blocks);
    source->used.SetRange(0, blocks, true);
    source->used.Set(5, false);
    auto target = Make(&disk, to, blocks + 5);
    FormatParameters format;
    target->CalculateParameters(format, source.get());
    target->Resize(source.get());
    for (unsigned long long b = 0; b < blocks; b += 331) {
      if (b == 5) continue;
      ASSERT_EQ(StampOf(disk, to + b, 504), from + b) << up << " " << b;
    }
    EXPECT_EQ(StampOf(disk, to + blocks - 1), from + blocks - 1) << up;
  }
}

TEST(NoResize, NothingToCopy) {
  Testing::MemoryDisk disk(1000, 512);
  auto source = Make(&disk, 0, 400);
  source->Describe(4, 100);
  FormatParameters format;
  // Onto its own place: nothing read, nothing written.
  auto same = Make(&disk, 0, 400);
  same->CalculateParameters(format, source.get());
  same->Resize(source.get());
  EXPECT_EQ(source->bitmapCalls, 0u);
  EXPECT_EQ(same->GetSectorsWritten(), 0u);
  // No used block: nothing written, and the count agrees.
  auto elsewhere = Make(&disk, 500, 400);
  elsewhere->CalculateParameters(format, source.get());
  EXPECT_NO_THROW(elsewhere->Resize(source.get()));
  EXPECT_EQ(elsewhere->GetSectorsWritten(), 0u);
}

}  // namespace
