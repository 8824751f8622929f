#pragma once

// The installed GRUB as the boot code sees it: where it boots from and
// where its configuration lies (GrubLoader), and, for the kinds that can,
// re-installing it onto a restored partition (GrubActivator).

#include <memory>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

class GrubLayout;

class GrubLoader {
 public:
  virtual ~GrubLoader() = default;
  // The disk that holds the boot files or core image; not the caller's.
  virtual disk_info* GetBootDisk() const = 0;
  // The partition the configuration is read from; null when none was found.
  virtual partition_info* GetBootPartition() const = 0;
  // Relative to the boot partition's root: no device, no leading '/'.
  virtual std::string GetBootConfigPath() const = 0;
  virtual bool IsActivated() const = 0;

  // The GRUB EFI image of an EFI system partition, or null. `efiDir` is the
  // partition's "EFI" directory and stays the caller's.
  static std::shared_ptr<GrubLoader> Create(std::shared_ptr<disk_info> disk, std::shared_ptr<partition_info> partition,
                                            rio_dir* efiDir);
  // The loader of the GRUB whose boot code is in sector 0 of the layout's
  // boot device: GRUB legacy, else GRUB 2; null when there is none. A
  // failure gives null too, and is attached to `*err` when `err` is given
  // (as `*err` itself when empty, else as its cause).
  static std::shared_ptr<GrubLoader> Create(std::shared_ptr<GrubLayout> layout, Common::Error* err);
};

class GrubActivator : public GrubLoader {
 public:
  // Re-installs the loader so that it boots from `partition`.
  virtual Common::Error Activate(partition_info& partition) = 0;

  // The activator of the GRUB in sector 0 of the layout's boot device, or
  // null. A failure gives null and goes out as an error event.
  static std::shared_ptr<GrubActivator> Create(std::shared_ptr<GrubLayout> layout);
  // The same, with a failure attached to `*err` as the loader factory
  // attaches it, so that a damaged GRUB is told from no GRUB.
  static std::shared_ptr<GrubActivator> Create(std::shared_ptr<GrubLayout> layout, Common::Error* err);
};

namespace Grub2 {

class Grub2Uefi : public GrubLoader {
 public:
  Grub2Uefi(std::shared_ptr<disk_info> disk, std::shared_ptr<partition_info> partition, Common::WString efiImage);

  disk_info* GetBootDisk() const override { return m_disk.get(); }
  partition_info* GetBootPartition() const override { return m_partition.get(); }
  // "efi/" and the image's path with the extension "conf".
  std::string GetBootConfigPath() const override;
  bool IsActivated() const override { return true; }

 private:
  std::shared_ptr<disk_info> m_disk;
  std::shared_ptr<partition_info> m_partition;
  Common::WString m_efiImage;
};

}  // namespace Grub2
}  // namespace kiv
