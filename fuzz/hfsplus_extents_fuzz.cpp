// The HFS+ volume engine's extent lists and replay overlay under
// input-chosen changes. An extent list is checked against a plain model of
// its fork blocks after every change (totals, positions, sorting, cutting,
// uniting); the overlay against a per-sector model of the newest journal
// copy. Refusals are file errors (0x4000D, 0x4000E), never a crash.

#include <algorithm>
#include <map>
#include <vector>

#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_driver.h"
#include "file/filesys/hfsplus/hfsplus_extents.h"
#include "fuzz/fuzz.h"

namespace {

using hfsplus::BlockArea;
using hfsplus::DriverExtentList;
// The overlay is the imaging side's replay map, over its sector ranges.
using SectorArea = resizer::hfsplus::SectorRange;

bool IsDamage(const Common::Error& e) { return e.GetCode() == 0x4000D || e.GetCode() == 0x4000E; }

hfsplus::tHFSPlusExtentDescriptor D(unsigned int start, unsigned int count) {
  hfsplus::tHFSPlusExtentDescriptor e{};
  e.startBlock.Set(start);
  e.blockCount.Set(count);
  return e;
}

// The volume blocks of the fork, in fork order.
std::vector<unsigned long long> Blocks(const DriverExtentList& list) {
  std::vector<unsigned long long> out;
  for (unsigned int i = 0; i < list.ExtentCount(); ++i)
    for (unsigned int k = 0; k < list[i].blockCount.Get(); ++k)
      out.push_back(static_cast<unsigned long long>(list[i].startBlock.Get()) + k);
  return out;
}

void Check(const DriverExtentList& list) {
  const std::vector<unsigned long long> blocks = Blocks(list);
  FUZZ_CHECK(blocks.size() == list.TotalBlocks());
  for (unsigned int b = 0; b < blocks.size(); ++b) {
    const BlockArea part = list.ExtractExtentPartByBlockIndex(b);
    FUZZ_CHECK(part.First() == blocks[b]);
  }
}

void Extents(Fuzz::Input& in) {
  DriverExtentList list;
  DriverExtentList cut;
  for (int step = 0; step < 48 && in.Left() != 0; ++step) {
    const unsigned op = in.Byte() % 8;
    const unsigned int start = in.Byte() % 64;
    const unsigned int count = in.Byte() % 8;
    try {
      switch (op) {
        case 0:
        case 1: {
          const auto e = D(start, count);
          list.Add(&e, 1);
          break;
        }
        case 2:
          if (list.ExtentCount() != 0) list.Split(start % list.ExtentCount(), D(start + 1, count + 1));
          break;
        case 3:
          if (list.ExtentCount() != 0) list.DeleteExtent(start % list.ExtentCount());
          break;
        case 4: {
          const std::vector<unsigned long long> before = Blocks(list);
          list.Sort();
          std::vector<unsigned long long> after = Blocks(list);
          std::vector<unsigned long long> sorted = before;
          std::stable_sort(sorted.begin(), sorted.end());
          std::sort(after.begin(), after.end());
          FUZZ_CHECK(after == sorted);
          for (unsigned int i = 1; i < list.ExtentCount(); ++i)
            FUZZ_CHECK(list[i - 1].startBlock.Get() <= list[i].startBlock.Get());
          break;
        }
        case 5: {
          const std::vector<unsigned long long> before = Blocks(list);
          list.AndUniteNeighbouringExtents();
          FUZZ_CHECK(Blocks(list) == before);
          break;
        }
        case 6: {
          const std::vector<unsigned long long> before = Blocks(list);
          const unsigned int keep = list.TotalBlocks() == 0 ? 0 : start % (list.TotalBlocks() + 1);
          cut.Clear();
          list.Shrink(keep, cut);
          const std::vector<unsigned long long> kept = Blocks(list);
          FUZZ_CHECK(kept.size() == keep);
          FUZZ_CHECK(std::equal(kept.begin(), kept.end(), before.begin()));
          if (keep != before.size()) {
            std::vector<unsigned long long> rest(before.begin() + keep, before.end());
            std::sort(rest.begin(), rest.end());
            std::vector<unsigned long long> got = Blocks(cut);
            std::sort(got.begin(), got.end());
            FUZZ_CHECK(got == rest);
          }
          break;
        }
        default: {
          BlockArea area = count == 0 ? BlockArea() : BlockArea(start + 1, start + 1 + count * 4);
          const BlockArea whole = area;
          const std::vector<unsigned long long> blocks = Blocks(list);
          for (int k = 0; k < 64 && !area.IsEmpty(); ++k) {
            const hfsplus::AreaWithOffset found = list.IntersectionAreaFor(area);
            const BlockArea piece(found.limits);
            if (piece.IsEmpty()) break;
            FUZZ_CHECK(whole.IntersectionWith(piece, hfsplus::AreaTouch::kShared) == piece);
            FUZZ_CHECK(found.offset < blocks.size() && blocks[found.offset] == piece.First());
          }
          break;
        }
      }
    } catch (const Common::Error& e) {
      FUZZ_CHECK(IsDamage(e));
    }
    Check(list);
  }
}

void Overlay(Fuzz::Input& in) {
  hfsplus::HFSPlusReplayItemsMap map;
  std::map<unsigned long long, unsigned long long> newest;
  unsigned long long journal = 100000;
  for (int step = 0; step < 64 && in.Left() != 0; ++step) {
    const unsigned long long home = in.Byte();
    const unsigned long long length = in.Byte() % 32;
    map.Add({SectorArea::FromLength(home, length), SectorArea::FromLength(journal, length)});
    for (unsigned long long k = 0; k < length; ++k) newest[home + k] = journal + k;
    journal += length;
  }
  std::size_t covered = 0;
  unsigned long long end = 0;
  for (const auto& [key, item] : map.AllItems()) {
    FUZZ_CHECK(key == item.Home().First() && key >= end);
    end = item.Home().Last() + 1;
    covered += item.Home().Length();
    for (unsigned long long s = item.Home().First(); s <= item.Home().Last(); ++s)
      FUZZ_CHECK(newest.count(s) && newest[s] == item.Journal().First() + (s - item.Home().First()));
  }
  FUZZ_CHECK(covered == newest.size());
  for (unsigned long long first = 0; first < 300; ++first) {
    const hfsplus::HFSPlusReplaySequence found = map.Find(SectorArea(first, first + 3));
    auto next = newest.lower_bound(first);
    const bool any = next != newest.end() && next->first <= first + 3;
    FUZZ_CHECK(found.IsEmpty() == !any);
    if (any) FUZZ_CHECK(found.Current().Home().Contains(next->first));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input extents(data, size);
  Extents(extents);
  Fuzz::Input overlay(data, size);
  Overlay(overlay);
  return 0;
}
