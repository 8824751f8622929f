#pragma once

// The GRUB menu of a restored Linux made to boot the restored partitions:
// each entry's GRUB root (a device, or the volume a search finds), its
// root= and resume= arguments and its LVM arguments are rewritten, then the menu is saved (nothing is written when
// nothing changed). An entry whose root= names a partition the restore kept
// boots that kept system and is left whole.

#include <utility>
#include <vector>

#include "common/error.h"
#include "products/kiv/cfg_os/grub_supp/grub_loader.h"
#include "restore/aw/bootability/linux_boot.h"
#include "restore/aw/bootability/fstab_fixup.h"
#include "restore/aw/bootability/partition_mapping.h"

namespace RestoreAnywhere {

constexpr unsigned int kGrubFixFailed = Code(811);          // 0x1D032B
constexpr unsigned int kDeviceMappingInvalid = Code(824);   // 0x1D0338
constexpr unsigned int kNoGrubBootPartition = Code(825);    // 0x1D0339
extern const char* const kOldKernelThreshold;               // "2.6.18"

// The answer of Save, or 0x1D032B over what failed; a menu that must change
// and cannot be written (a full volume, say) is 0x1D032B naming the file,
// its volume and the name that no longer holds, the save's error below it
// (a read-only volume answers as ReadOnlyOutcome says). Throws nothing.
Common::Error FixGrubBootability(const kiv::GrubLoader& loader, const PartitionMapping& mapping);

// `need` learns of each change that the system needs to start.
void PatchGrubRoot(BootEntry& entry, const PartitionMapping& mapping, const kiv::partition_info& bootPartition,
                   RewriteNeed* need = nullptr);
// For an entry whose root is found by a search for a UUID or label: makes
// the search find the restored volume when that volume's UUID or label is
// not the one searched for.
void PatchGrubRootSearch(BootEntry& entry, const PartitionMapping& mapping, RewriteNeed* need = nullptr);
// The entry's location names this partition as BIOS disk 0x80 sees it.
bool GrubRootOnBootPartition(const BootEntry& entry, const kiv::partition_info& partition);
// Labels generated for old kernels, to be written once the volume is no
// longer mounted for the menu (a mounted driver would write its own copy of
// the superblock back over a label written beside it).
using PendingLabels = std::vector<std::pair<PartitionMapping::Info, Common::WString>>;

// kind 0: root=, 1: resume=. With `pending`, a generated label is queued
// there instead of being written at once.
void PatchGrubEntry(BootEntry& entry, const PartitionMapping& mapping, unsigned int kind, bool& resumeChanged,
                    bool oldKernel, PendingLabels* pending = nullptr, RewriteNeed* need = nullptr);
// True when the entry's root= names a partition that the restore kept.
bool BootsAKeptSystem(const BootEntry& entry, const PartitionMapping& mapping);

}  // namespace RestoreAnywhere
