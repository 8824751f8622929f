#pragma once

// How an installed GRUB legacy boots, told from its stage1 boot sector:
// stage2 linked from a partition, or a stage1.5, a whole stage2 or some
// other stage embedded in track 0.

#include <memory>
#include <string>

#include "products/kiv/cfg_os/grub_supp/grub1_stage.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "products/kiv/cfg_os/grub_supp/grub_loader.h"

namespace kiv::Grub1 {

// Where the boot sector's stage lies: in track 0 of its boot disk or not.
class StageLocation {
 public:
  StageLocation(const MBR& mbr, GrubLayout& layout) : m_mbr(mbr), m_layout(layout) {}
  // Looks the boot disk up on first use. Throws.
  bool IsStage1_5() const;
  disk_info& GetBootDisk() const;

 private:
  const MBR& m_mbr;
  GrubLayout& m_layout;
  mutable std::unique_ptr<disk_info> m_bootDisk;
};

// The loader of the installed kind; never null. Throws
// TEXT_KIV_GRUB1_FAILED_PROCESS with the reason as cause.
std::shared_ptr<GrubLoader> CreateLoader(const MBR& mbr, std::shared_ptr<GrubLayout> layout);
// The loader of a stage read from track 0, by its header. Throws.
std::shared_ptr<GrubLoader> CreateStage1_5Loader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image);

class Stage2LinkedLoader : public GrubLoader {
 public:
  Stage2LinkedLoader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image);
  disk_info* GetBootDisk() const override { return &m_image->GetDisk(); }
  partition_info* GetBootPartition() const override { return m_partition.get(); }
  std::string GetBootConfigPath() const override { return m_image->GetConfigPath(); }
  bool IsActivated() const override { return m_partition != nullptr; }

 private:
  std::shared_ptr<GrubLayout> m_layout;
  std::unique_ptr<BootImage> m_image;
  std::unique_ptr<partition_info> m_partition;
};

class EmbeddedStage2Loader : public GrubLoader {
 public:
  EmbeddedStage2Loader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image);
  disk_info* GetBootDisk() const override { return &m_image->GetDisk(); }
  partition_info* GetBootPartition() const override { return m_partition.get(); }
  std::string GetBootConfigPath() const override { return m_image->GetConfigPath(); }
  bool IsActivated() const override { return m_partition != nullptr; }

 private:
  std::shared_ptr<GrubLayout> m_layout;
  std::unique_ptr<BootImage> m_image;
  std::unique_ptr<partition_info> m_partition;
};

class Stage1_5Loader : public GrubLoader {
 public:
  Stage1_5Loader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image);
  disk_info* GetBootDisk() const override { return &m_image->GetDisk(); }
  partition_info* GetBootPartition() const override { return m_partition.get(); }
  // Empty while not activated: there is no stage2 to read it from.
  std::string GetBootConfigPath() const override {
    return m_stage2 ? m_stage2->GetConfigPath() : std::string();
  }
  bool IsActivated() const override { return m_partition != nullptr; }
  const BootImage* GetStage2Image() const { return m_stage2.get(); }

 private:
  std::shared_ptr<GrubLayout> m_layout;
  std::unique_ptr<BootImage> m_image;
  std::unique_ptr<partition_info> m_partition;
  std::unique_ptr<BootImage> m_stage2;
};

class CustomStage1_5Loader : public GrubLoader {
 public:
  explicit CustomStage1_5Loader(std::unique_ptr<disk_info> disk) : m_disk(std::move(disk)) {}
  disk_info* GetBootDisk() const override { return m_disk.get(); }
  partition_info* GetBootPartition() const override { return nullptr; }
  std::string GetBootConfigPath() const override { return std::string(); }
  bool IsActivated() const override { return false; }

 private:
  std::unique_ptr<disk_info> m_disk;
};

class ActivatedGrubLoaderStub : public GrubLoader {
 public:
  ActivatedGrubLoaderStub(std::unique_ptr<BootImage> image, std::unique_ptr<partition_info> partition)
      : m_image(std::move(image)), m_partition(std::move(partition)) {}
  disk_info* GetBootDisk() const override { return &m_image->GetDisk(); }
  partition_info* GetBootPartition() const override { return m_partition.get(); }
  std::string GetBootConfigPath() const override { return m_image->GetConfigPath(); }
  bool IsActivated() const override { return m_partition != nullptr; }

 private:
  std::unique_ptr<BootImage> m_image;
  std::unique_ptr<partition_info> m_partition;
};

}  // namespace kiv::Grub1

namespace kiv {

// An activator that answers the loader questions through its delegate,
// which activation replaces by a loader over the rewritten stages.
class DelegatedGrubActivator : public GrubActivator {
 public:
  explicit DelegatedGrubActivator(std::shared_ptr<GrubLoader> delegate) : m_delegate(std::move(delegate)) {}
  disk_info* GetBootDisk() const override { return m_delegate->GetBootDisk(); }
  partition_info* GetBootPartition() const override { return m_delegate->GetBootPartition(); }
  std::string GetBootConfigPath() const override { return m_delegate->GetBootConfigPath(); }
  bool IsActivated() const override { return m_delegate->IsActivated(); }

 protected:
  std::shared_ptr<GrubLoader> m_delegate;
};

}  // namespace kiv
