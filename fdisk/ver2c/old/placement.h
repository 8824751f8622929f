#pragma once

// Placement of a dynamic volume before it is created: its layout (members,
// each a list of extents that may name a disk) becomes one request per disk
// of the target computer, checked against the layout type.

#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "fdisk/ver2c/ldm_types.h"
#include "resizer/parameters.h"

class da_computer;
class holder;

namespace Fdisk {
namespace Old {

// Layout types: 1 and 2 one disk, 3 spanned, 4 striped, 5 mirror, 6 and 7
// parity, 8 mirror of stripes.
struct LayoutExtent {
  unsigned long long start = 0;
  unsigned long long size = 0;
  unsigned int diskNumber = 0;  // 0: any disk
};
struct LayoutMember {
  unsigned int plexIndex = 1;
  std::vector<LayoutExtent> extents;
};
struct VolumeLayout {
  int type = 0;
  std::vector<LayoutMember> members;
};

// The placement works on its own form of a layout; holders keep theirs in
// the imaging core's record.
VolumeLayout LayoutFromRaid(const RaidParameters& raid);
// A new block (FreeRaidParameters) holding the layout.
void RaidFromLayout(const VolumeLayout& layout, RaidParameters& raid);

bool IsRealRaid(const VolumeLayout& layout);
// Up to the next multiple of 2048 sectors unless exact.
unsigned long long AlignedSize(unsigned long long size, bool exact);

// Disk id -> free sectors of the disk group's free space on the computer's
// easy-volume disk.
void FillFreeSpaces(const da_computer* computer, std::map<unsigned int, unsigned long long>& free);

// Serves the requests one after the other, each from the candidate with the
// most free space at that moment.
struct SortedCircleDiskAllocator {
  std::vector<std::pair<unsigned long long, unsigned int>>* disks = nullptr;  // (free, disk id)
  std::size_t current = 0;
  std::vector<LdmOpRequest> requests;
  std::map<unsigned int, LdmOpRequest>* result = nullptr;
  bool onePiecePerDisk = false;
  bool exact = false;

  Common::Error Process();
};

// Places `layout` on the target computer's free space (`free`, disk id ->
// sectors). `size` is the wanted volume size and may be lowered (simple and
// spanned layouts). Codes: 0x100157 pieces that do not fit the layout type,
// 0x100159 nothing placed, 0x100160 not enough capacity, 0x100161 no disk
// left (success with `acceptPartial`).
Common::Error CorrectAndFill(VolumeLayout& layout, std::deque<LdmOpRequest>& out, const da_computer* computer,
                             const holder* model, unsigned long long& size, bool real, bool acceptPartial,
                             bool exact, std::map<unsigned int, unsigned long long> free);
// The same over the computer's own free space.
Common::Error CorrectAndFill(VolumeLayout& layout, std::deque<LdmOpRequest>& out, const da_computer* computer,
                             const holder* model, unsigned long long& size, bool real, bool acceptPartial,
                             bool exact);

// Striped, mirror and parity layouts as a simple one; simple as spanned.
void ConvertToSimple(VolumeLayout& layout);
void ConvertSimpleToSpanned(VolumeLayout& layout);

// The same on the layout that a holder's parameters carry (the block is
// replaced; the volume type follows the layout type).
Common::Error CorrectAndFill(ExtraPartitionParameters& params, std::deque<LdmOpRequest>& out,
                             const da_computer* computer, const holder* model, unsigned long long& size, bool real,
                             bool acceptPartial, bool exact);
void ConvertToSimple(ExtraPartitionParameters& params);
void ConvertSimpleToSpanned(ExtraPartitionParameters& params);

// The placement with its fall-backs: the layout as given, then as a simple
// volume, then as a spanned one, then spanned taking what space there is. A
// layout that had to be given up is reported through `downgraded` and the
// layout's type, never silently.
struct Placement {
  Common::Error error;
  std::deque<LdmOpRequest> requests;
  VolumeLayout layout;  // as placed
  bool downgraded = false;
  bool partial = false;
};
Placement PlaceVolume(VolumeLayout layout, const da_computer* computer, const holder* model,
                      unsigned long long& size, bool real, bool exact,
                      const std::map<unsigned int, unsigned long long>& free);

}  // namespace Old
}  // namespace Fdisk
