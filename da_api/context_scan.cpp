// The disk scan: every partition of every loaded computer gets a view of
// its file system, quick detection runs where it is needed, and the disks
// that ask for it have their read speed measured, with progress through the
// check callback.

#include <new>

#include "common/aligned_buffer.h"
#include "common/random.h"
#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "fdisk/adv_boot_ops.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/holder_sort.h"
#include "fdisk/stddisk.h"
#include "fdisk/tree_op.h"
#include "fdisk/vol_handler.h"

namespace context_scan_cpp { namespace {

constexpr unsigned int kScanOnlySelectedChecks = 0x400;
constexpr unsigned int kScanOnlySelected = 0x800;
// Bytes read per measuring read.
constexpr unsigned long long kMeasureBlock = 0x40000;

unsigned int EffectiveBackupLevel(const holder* h) {
  const unsigned int own = h->GetBackupLevel();
  if (own > 2) return 0;
  const stddisk* disk = h->GetDisk();
  const unsigned int diskLevel = disk ? disk->GetBackupMark() : 0;
  return own > diskLevel ? own : diskLevel;
}

// Reads the disk in 256 KiB blocks at random places until it reports its
// speed measured. A disk smaller than one block is read whole from sector 0.
void MeasureDisk(stddisk* disk) {
  const unsigned int sectorSize = disk->GetSectorSize();
  if (sectorSize == 0) return;
  Common::AlignedBuffer buffer;
  if (buffer.Allocate(static_cast<std::size_t>(kMeasureBlock), sectorSize) != Common::AlignedBuffer::Result::kDone) {
    disk->SetSpeed(kSpeedNoBuffer);
    return;
  }
  const unsigned long long last = disk->GetMaxAbsSector();
  const unsigned long long perRead = kMeasureBlock / sectorSize;
  const bool whole = last < perRead;
  const unsigned long long count = (whole ? last : perRead - 1) + 1;
  disk->MeasureBegin();
  do {
    unsigned long long start = 0;
    if (!whole) {
      unsigned long long draw = 0;
      (void)Randomize(&draw, sizeof draw, false);  // unrandom bytes still give a start
      start = draw % (last - count + 2);
    }
    (void)disk->IoOp(Fdisk::DiskOpRead, start, buffer.Data(), count);  // only the time is measured
  } while (!disk->MeasureEnd(false));
  (void)disk->MeasureEnd(true);  // stops the clock; the answer is the loop's
}

} }  // namespace context_scan_cpp

stddisk* GetMeasureDisk(const holder* h, bool second) {
  if (!h) return nullptr;
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  h->GetVolLocations(count, locations);
  if (count == 0 || !locations) return nullptr;
  stddisk* disk = GetDiskById(locations[0].diskId);
  if (!disk || !disk->IsMeasureWanted()) return nullptr;
  if (disk->GetSpeed() > (second ? kSpeedChosen : kSpeedToMeasure)) return nullptr;
  disk->SetSpeed(kSpeedChosen);
  return disk;
}

void context::AddDisks(bool byLevel, unsigned int id) {
  real_fs::ClearLinkFlags();
  const bool quick = (startup_flags & context_scan_cpp::kScanOnlySelectedChecks) == 0;
  const bool onlySelected = (startup_flags & context_scan_cpp::kScanOnlySelected) != 0;
  auto selected = [byLevel, id](const holder* h) {
    return (byLevel && context_scan_cpp::EffectiveBackupLevel(h) != 0) || (id != 0 && id == h->GetId());
  };

  unsigned int total = 0;
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr)) {
    (void)TreeOperation(c, false, nullptr, tree_operation_collapse);  // only the collapse is wanted
    for (stddisk* d = c->GetDisks().GetFirst(); d; d = d->GetNext()) {
      for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) {
        if (!h->GetIoDisk()) continue;
        const bool chosen = selected(h);
        if ((!onlySelected || chosen) && GetMeasureDisk(h, false)) ++total;
        if (!h->IsPartition()) continue;
        real_fs* found = nullptr;
        if (real_fs::NeedFastCheck(h, chosen || quick, found)) ++total;
        const std::shared_ptr<virt_fs> fs = GetVirtFs(h);
        if (!fs) continue;
        real_fs* pending = fs->GetRealFs();
        if (pending && real_fs::Find(pending) == pending) continue;
        // The view's record went with an earlier refresh: the view is made
        // again below. (A record no longer listed is gone already; nothing is
        // freed twice.)
        fs->SetRealFs(nullptr);
        SetVirtFs(h, nullptr);
      }
    }
  }

  unsigned int done = 0;
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr)) {
    for (stddisk* d = c->GetDisks().GetFirst(); d; d = d->GetNext()) {
      for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) {
        if (!h->GetIoDisk()) continue;
        const bool chosen = selected(h);
        if (!onlySelected || chosen) {
          if (stddisk* measured = GetMeasureDisk(h, true)) {
            DaCallCheckCallBack(0, true, done, total);
            context_scan_cpp::MeasureDisk(measured);
            ++done;
            measured->ReleaseResources();
          }
        }
        if (!h->IsPartition()) continue;
        real_fs* found = nullptr;
        const bool check = real_fs::NeedFastCheck(h, quick || chosen, found);
        if (check) {
          DaCallCheckCallBack(h->GetId(), true, done, total);
          ++done;
        }
        std::shared_ptr<virt_fs> fs = GetVirtFs(h);
        const bool fresh = !fs;
        if (fresh) fs = std::make_shared<virt_fs>();
        fs->SetRealFs(real_fs::Detect(h, &cancel_flag, quick || chosen, nullptr, 0, 0));
        if (check || fresh) fs->LoadFromReal();
        if (fresh) {
          fs->format.FS = fs->FSType;
          fs->advBoot = AdvBootIs(*h) ? 1 : 0;
          const char l = h->GetVolLetter();
          const bool hasLetter = l >= 'C' && l <= 'Z';
          fs->wantedLetter = hasLetter ? l : 0;
          fs->letterFixed = hasLetter != (h->IsHidden() == hidden_none && IsTypeLetter(h->GetPartitionType())) ? 1 : 0;
          GetFullBeginSize(h, fs->fullBegin, fs->fullSize);
          SetVirtFs(h, fs);
          fs->InitDesiredTypes(h);
        }
        if (vol_handler* volume = h->GetVolHandler()) volume->ReleaseResources();
      }
    }
  }
  while (done != 0 && done <= total) {
    DaCallCheckCallBack(0, true, done, total);
    ++done;
  }
  RefreshHolderSorting();
}
