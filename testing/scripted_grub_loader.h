#pragma once

// A GRUB loader whose answers the test sets: its boot disk and boot
// partition (clones the loader owns, either may be null), the configuration
// path on that partition and whether it counts as activated. For the tests
// of the GRUB OS enumerator and of the Linux fix-ups, which only ask a
// loader where the menu lies. Header-only over grub_supp's interface.

#include <memory>
#include <string>

#include "products/kiv/cfg_os/grub_supp/grub_loader.h"

namespace Testing {

class ScriptedGrubLoader : public kiv::GrubLoader {
 public:
  ScriptedGrubLoader(const kiv::disk_info* disk, const kiv::partition_info* bootPartition, std::string configPath,
                     bool activated = true)
      : m_disk(disk ? disk->Clone() : nullptr),
        m_partition(bootPartition ? bootPartition->Clone() : nullptr),
        m_path(std::move(configPath)),
        m_activated(activated) {}

  kiv::disk_info* GetBootDisk() const override { return m_disk.get(); }
  kiv::partition_info* GetBootPartition() const override { return m_partition.get(); }
  std::string GetBootConfigPath() const override {
    ++m_questions;
    return m_path;
  }
  bool IsActivated() const override { return m_activated; }

  // How often the configuration path was asked (once per menu read).
  int PathQuestions() const { return m_questions; }

 private:
  std::unique_ptr<kiv::disk_info> m_disk;
  std::unique_ptr<kiv::partition_info> m_partition;
  std::string m_path;
  bool m_activated;
  mutable int m_questions = 0;
};

}  // namespace Testing
