#pragma once

// The boot sector of a GRUB legacy installation being re-activated: the copy
// read when activation began, and the working copy it patches.

#include <memory>

#include "products/kiv/cfg_os/grub_supp/grub1_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub1_stage.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"

namespace kiv::Grub1 {

class StartImage {
 public:
  StartImage(std::shared_ptr<GrubLayout> layout, const MBR& mbr)
      : m_layout(std::move(layout)), m_diskCopy(mbr), m_workingCopy(mbr) {}

  const MBR& GetDiskCopy() const { return m_diskCopy; }
  const MBR& GetWorkingCopy() const { return m_workingCopy; }

  // Points stage1 at the disk `owner` (BIOS numbers; `root` is the disk of
  // the boot sector, which 0xFF stands for). True when the byte changed.
  bool SetBootDrive(unsigned int root, unsigned int owner);
  // Points stage1 at the first sector of the stage it loads.
  void SetStageLocation(const grub_stage_extent& first);
  // Writes the working copy to sector 0 of the layout's boot device when it
  // differs from the disk copy. Sector 0 is read again first, and only
  // stage1's part (bytes 0x000 to 0x1B7) comes from the working copy: the
  // disk signature, the partition table and 0xAA55 stay as on disk. Throws.
  void Commit();

 private:
  std::shared_ptr<GrubLayout> m_layout;
  MBR m_diskCopy;
  MBR m_workingCopy;
};

// The stage1.5 file for a file system (`fs_type` numbering); "invalid
// filesystem" for one GRUB legacy has none.
std::string Stage1_5FileFor(unsigned int fsType);

// Re-installs GRUB legacy the way it was installed: stage2 linked from a
// partition, a stage2 in track 0, or a stage1.5 in track 0.
class GrubLegacyActivator : public DelegatedGrubActivator {
 public:
  enum class Kind { kLinkedStage2, kEmbeddedStage2, kStage1_5 };
  GrubLegacyActivator(Kind kind, std::shared_ptr<GrubLoader> delegate, std::shared_ptr<GrubLayout> layout,
                      std::unique_ptr<StartImage> start);
  // Errors are returned: TEXT_KIV_GRUB1_ACTIVATE_ERROR with the reason as
  // cause. Every stage is written before the boot sector.
  Common::Error Activate(partition_info& partition) override;
  Kind GetKind() const { return m_kind; }

 private:
  Kind m_kind;
  std::shared_ptr<GrubLayout> m_layout;
  std::unique_ptr<StartImage> m_start;
};

// The activator of the installed kind; never null. Throws
// TEXT_KIV_GRUB1_FAILED_PROCESS with the reason as cause.
std::shared_ptr<GrubActivator> CreateActivator(const MBR& mbr, std::shared_ptr<GrubLayout> layout);

}  // namespace kiv::Grub1
