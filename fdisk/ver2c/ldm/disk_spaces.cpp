// The partition and free spaces of a dynamic disk, the choice of a free
// stretch for a new sub-disk, and the sectors a backup keeps for the disk.

#include <algorithm>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/ldm_disk.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace disk_spaces_cpp { namespace {

constexpr unsigned int kMbrDynamicType = 0x42;
constexpr unsigned long long kMbrHeaderSector = 6;

} }  // namespace disk_spaces_cpp

void LdmDisk::GetLdmPartSpaces() {
  partSpaces.RemoveAll();
  if (computer == nullptr) return;
  const unsigned long long publicEnd = publicStart + publicLength;
  const unsigned int luid = GetLuid();
  for (const auto& [portionId, portion] : computer->portions) {
    LdmLowerLayerVisitor kind(portion);
    unsigned long long s = 0, n = 0;
    if (kind.isMbr && kind.mbr->GetDiskId() == luid &&
        (kind.portion.IsEmpty() || kind.mbr->GetType() == disk_spaces_cpp::kMbrDynamicType)) {
      s = kind.mbr->GetStart();
      n = kind.mbr->GetSize();
    } else if (kind.isGpt && kind.gptLocation->GetDiskId() == luid &&
               (kind.portion.IsEmpty() || kind.gptLocation->GetPartitionType() == LdmGptDataType())) {
      s = kind.gptLocation->GetStart();
      n = kind.gptLocation->GetSize();
    } else {
      continue;
    }
    if (n == 0 || s + n <= publicStart || s >= publicEnd) continue;
    const unsigned long long first = std::max(s, publicStart);
    partSpaces.AddSpace(first, std::min(s + n, publicEnd) - first);
  }
}

void LdmDisk::GetLdmFreeSpaces() {
  LdmLogFast("LdmDisk::GetLdmFreeSpaces() checkpoint 1");
  if (state != LdmDiskDynamic && state != LdmDiskStalled) return;
  freeSpaces.TakeFrom(*partSpaces.Dup());
  LdmLogFast("LdmDisk::GetLdmFreeSpaces() checkpoint 2");
  if (group == nullptr) return;
  for (const LdmRecord* r = group->records; r != nullptr; r = r->next) {
    if (r->kind != LdmRecordSubdisk || r->diskRid != rid) continue;
    LdmLogFast("CutRegion: %08x size=%08x", static_cast<unsigned int>(publicStart + r->start),
               static_cast<unsigned int>(r->size));
    freeSpaces.CutRegion(publicStart + r->start, r->size);
  }
}

LdmFreeSpace* LdmDisk::FindBestFreeSpace(unsigned long long minimum, unsigned long long windowStart,
                                         unsigned long long windowLength) {
  const bool window = windowStart != 0 || windowLength != 0;
  const unsigned long long windowEnd = windowLength != 0 ? windowStart + windowLength : 0;
  // Skips what lies outside the window and clips the rest to it.
  auto usable = [&](LdmFreeSpace* s) {
    const unsigned long long end = s->start + s->size;
    if (end <= windowStart) return false;
    if (windowLength != 0 && s->start >= windowEnd) return false;
    if (window) {
      const unsigned long long first = std::max(s->start, windowStart);
      const unsigned long long last = windowLength != 0 ? std::min(end, windowEnd) : end;
      s->start = first;
      s->size = last - first;
    }
    return true;
  };
  LdmFreeSpace* best = nullptr;
  for (LdmFreeSpace* s = freeSpaces.First(); s != nullptr; s = s->next) {
    if (!usable(s) || s->size < minimum) continue;
    if (best == nullptr || s->size < best->size) best = s;
  }
  if (best != nullptr) return best;
  for (LdmFreeSpace* s = freeSpaces.First(); s != nullptr; s = s->next) {
    if (!usable(s)) continue;
    if (best == nullptr || s->size > best->size) best = s;
  }
  return best;
}

LdmFreeSpace* LdmDisk::FindFreeSpaceAtLocation(unsigned long long sector) const {
  for (LdmFreeSpace* s = freeSpaces.First(); s != nullptr; s = s->next)
    if (s->start == sector) return s;
  return nullptr;
}

std::list<unsigned long long> LdmDisk::GetBackupSectors() const {
  std::list<unsigned long long> sectors;
  if (!gpt) sectors.push_back(disk_spaces_cpp::kMbrHeaderSector);
  for (unsigned long long s = 0; s < privateLength; ++s) sectors.push_back(privateStart + s);
  return sectors;
}

Common::Error LdmDisk::BuildXSpaceList() { return MakeError(COMMON_LOCATION, ErrorCode::kLdmNotImplemented); }

void LdmDisk::LogFreeSpace() const {
  LdmLogFast("        - - - - Free Spaces Area");
  for (const LdmFreeSpace* s = freeSpaces.First(); s != nullptr; s = s->next)
    LdmLogFast("        start=%08x, size=%08x", static_cast<unsigned int>(s->start), static_cast<unsigned int>(s->size));
}

void LdmDisk::LogPartSpace() const {
  LdmLogFast("        - - - - Partitional Area");
  for (const LdmFreeSpace* s = partSpaces.First(); s != nullptr; s = s->next)
    LdmLogFast("        start=%08x, size=%08x", static_cast<unsigned int>(s->start), static_cast<unsigned int>(s->size));
}

}  // namespace Fdisk
