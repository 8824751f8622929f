#pragma once

// An installed BIOS GRUB 2: which partition holds its files and
// configuration (EmbeddedGrubLoader), and re-installing its core image into
// track 0 after a restore (EmbeddedGrubActivator).

#include <array>
#include <memory>
#include <string>

#include "products/kiv/cfg_os/grub_supp/grub1_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub2_image.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "products/kiv/cfg_os/grub_supp/grub_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"

namespace kiv::Grub2 {

// The loader of the installed GRUB 2; never null. Throws
// TEXT_KIV_GRUB2_FAILED_PROCESS with the reason as cause.
std::shared_ptr<GrubLoader> CreateLoader(const MBR& boot, std::shared_ptr<GrubLayout> layout);
// The same as an activator. Throws as CreateLoader.
std::shared_ptr<GrubActivator> CreateActivator(const MBR& boot, std::shared_ptr<GrubLayout> layout);

// The partition's "core.img" as a new core image in track 0 of `disk`, from
// sector 1 on; nothing is written yet. Throws.
std::unique_ptr<DiskBoot> CreateDiskBootInTrack0(disk_info& disk, const GrubPartitionHelper& helper);
// The directory of the partition's grub.cfg as GRUB's prefix ("/boot/grub";
// empty at the root). Throws TEXT_KIV_GRUB2_INVALID_PARTITION.
std::string CalculateBootPrefix(const GrubPartitionHelper& helper);

class EmbeddedGrubLoader : public GrubLoader {
 public:
  // Finds the partition with GRUB's configuration: the one the core image
  // names, else each partition of its disk in turn. Throws when none has it.
  EmbeddedGrubLoader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<DiskBoot> diskBoot);

  disk_info* GetBootDisk() const override { return &m_diskBoot->GetDisk(); }
  partition_info* GetBootPartition() const override { return m_bootPartition.get(); }
  std::string GetBootConfigPath() const override;
  bool IsActivated() const override { return m_bootPartition != nullptr; }
  const DiskBoot& GetDiskBoot() const { return *m_diskBoot; }

 private:
  std::shared_ptr<GrubLayout> m_layout;
  std::unique_ptr<DiskBoot> m_diskBoot;
  std::unique_ptr<partition_info> m_bootPartition;
  std::string m_configPath;
};

// The boot image being activated: as read or last written, and the working
// copy.
struct Boot {
  std::shared_ptr<GrubLayout> layout;
  MBR content;
  MBR cache;
  // Writes the working copy when it differs. Sector 0 is read again first,
  // and only the boot image's bytes (0x000 to 0x1B7) come from it: the disk
  // signature, the partition table and 0xAA55 stay as on disk. Throws.
  void Commit();
};

class EmbeddedGrubActivator : public DelegatedGrubActivator {
 public:
  static std::shared_ptr<EmbeddedGrubActivator> Create(std::shared_ptr<GrubLayout> layout, std::unique_ptr<Boot> boot,
                                                       std::unique_ptr<DiskBoot> diskBoot);
  EmbeddedGrubActivator(std::shared_ptr<GrubLoader> delegate, std::shared_ptr<GrubLayout> layout,
                        std::unique_ptr<Boot> boot);

  // Embeds the partition's core.img into track 0 and points the boot image
  // at it; writes only what differs, the core image first. Errors are
  // returned: TEXT_KIV_GRUB2_ACTIVATE_ERROR with the reason as cause.
  Common::Error Activate(partition_info& partition) override;
  const Boot& GetBoot() const { return *m_boot; }

 private:
  std::shared_ptr<GrubLayout> m_layout;
  std::unique_ptr<Boot> m_boot;
};

}  // namespace kiv::Grub2

namespace kiv {

// GRUB legacy's stage1 or GRUB 2's boot image in the 512 bytes.
bool IsExistGrub(const unsigned char* sector);

}  // namespace kiv
