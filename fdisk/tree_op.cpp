#include "fdisk/tree_op.h"

#include <algorithm>
#include <vector>

#include "fdisk/computer.h"
#include "fdisk/holder_sort.h"
#include "fdisk/letters.h"
#include "fdisk/ps_iterator.h"

namespace tree_op_cpp { namespace {

struct Range {
  unsigned long long first;
  unsigned long long last;
};

// Rebuilds the free-space holders of a disk and the kinds of partition that
// can be created on it.
bool RebuildFreeSpace(stddisk& disk) {
  std::vector<Range> ranges;
  for (holder* h = disk.GetHolderList().GetFirst(); h; h = h->GetNext()) {
    if (h->GetSize() == 0) continue;
    const unsigned long long first = h->GetStart();
    unsigned long long last = first + h->GetSize() - 1;
    if (last < first) last = 0xFFFFFFFFull;
    ranges.push_back({first, last});
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().last) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }

  for (unsigned int kind = 0; kind <= 2; ++kind)
    for (unsigned int mode = 0; mode <= 4; ++mode) disk.SetCreatable(kind, mode, true);
  bool reachable[3][5] = {};

  unsigned long long limit = disk.GetMaxAbsSector();
  holder* mainHolder = disk.GetMainPSHolder(kPSCurrent);
  if (mainHolder && mainHolder->IsPSDwordLimited()) limit = std::min(limit, 0xFFFFFFFFull);

  std::vector<Range> gaps;
  if (merged.empty()) {
    gaps.push_back({0, limit});
  } else {
    if (merged.back().last < limit) gaps.push_back({merged.back().last + 1, limit});
    for (std::size_t i = merged.size() - 1; i > 0; --i) {
      const unsigned long long first = merged[i - 1].last + 1;
      unsigned long long last = merged[i].first - 1;
      if (last > limit) last = limit;
      gaps.push_back({first, last});
    }
    if (merged.front().first > 0) gaps.push_back({0, merged.front().first - 1});
  }

  bool found = false;
  for (const Range& gap : gaps) {
    if (gap.first > gap.last || gap.first > limit) continue;
    auto* space = new holder(&disk, gap.first, gap.last - gap.first + 1, 0, nullptr);
    bool any = false;
    for (unsigned int mode = 1; mode <= 4 && !any; ++mode) any = space->IsCreatable(2, mode);
    if (!any) {
      delete space;
      continue;
    }
    space->UpdateDiskHolderList(kIterListAll);
    for (unsigned int kind = 0; kind <= 2; ++kind)
      for (unsigned int mode = 0; mode <= 4; ++mode)
        if (space->IsCreatable(kind, mode)) reachable[kind][mode] = true;
    found = true;
  }

  for (unsigned int kind = 0; kind <= 2; ++kind)
    for (unsigned int mode = 0; mode <= 4; ++mode) disk.SetCreatable(kind, mode, false);
  disk.SetLogicalPreferred(false);
  bool anywhere = false;
  if (found) {
    if (mainHolder) mainHolder->SetDiskCreatableFlagsAccordingToPartitionTable();
    bool primary = false;
    for (unsigned int mode = 1; mode <= 4; ++mode) primary = primary || disk.IsCreatable(2, mode);
    if (!primary) disk.SetLogicalPreferred(true);
    for (unsigned int kind = 0; kind <= 2; ++kind)
      for (unsigned int mode = 0; mode <= 4; ++mode)
        if (!reachable[kind][mode]) disk.SetCreatable(kind, mode, false);
  }
  for (unsigned int kind = 0; kind <= 2; ++kind)
    for (unsigned int mode = 1; mode <= 4; ++mode) anywhere = anywhere || disk.IsCreatable(kind, mode);
  return anywhere;
}

} }  // namespace tree_op_cpp

bool TreeOperation(da_computer* computer, bool changed, stddisk* disk, unsigned int code) {
  unsigned int flags = changed ? kIterWrite : 0;
  if (code == tree_operation_collapse) flags |= kIterDropEmptyEbrs;
  return TreeOperation(computer, flags, disk);
}

void HolderChangeEpilogue(holder* h, bool mark) {
  stddisk* disk = h->GetDisk();
  da_computer* computer = disk ? disk->GetComputer() : nullptr;
  if (mark) {
    if (h->GetParent()) h->GetParent()->SetWriteFlag(true);
    TreeOperation(computer, true, disk, tree_operation_plain);
  } else {
    TreeOperation(computer, false, nullptr, tree_operation_plain);
  }
}

bool TreeOperation(da_computer* computer, unsigned int flags, stddisk* disk) {
  if (!computer || !computer->IsPlain() || computer->GetCommonError().Failed()) {
    RefreshHolderSorting();
    return false;
  }
  computer->SetCreatableAnywhere(false);
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (!d->IsPresent()) continue;
    d->CompressHolderList();
    unsigned int walkFlags = flags;
    if (disk) {
      if (d != disk) walkFlags &= ~(kIterDropEmptyEbrs | kIterWrite);
    } else {
      walkFlags &= ~kIterWrite;
    }
    {
      AllPSHolderIterator it(d, walkFlags, nullptr);
      do {
        if (!it.Do() && it.GetType() != 0) it.AssignOrderAndNumbers();
      } while (it.While(nullptr, nullptr));
    }
    if (tree_op_cpp::RebuildFreeSpace(*d)) computer->SetCreatableAnywhere(true);
  }
  // Numbers and free spaces decide the letters, and all three the sorting.
  AssignComputerLetters(computer);
  RefreshHolderSorting();
  return true;
}
