#pragma once

// The two walks over the restored computer that look for GRUB in the MBR of
// each MBR-partitioned disk, in the boot record of each partition and, on
// an EFI system partition, in its GRUB EFI images (uefi_grub.h):
// GrubActivator re-installs each GRUB it finds (recognised through the
// mapped layout, so GRUB's stored references mean what the earlier layout
// meant) and fixes its menu; OSActivator collects every GRUB loader and every
// partition it passes, and afterwards the Linux systems a loader's menu boots
// get their fstab fixed.
//
// Every step runs in its own catch: a step that fails, or throws, is noted
// in the walk's Failures with the partition it concerned, and the walk goes
// on with the next disk, partition or system.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "fdisk/ver2c/simple_disk.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "products/kiv/cfg_os/grub_supp/grub_loader.h"
#include "products/kiv/kiv_da/kiv_da.h"
#include "products/kiv/os_enum/os_info.h"
#include "products/kiv/os_enum/partition_set.h"
#include "restore/aw/bootability/mapped_objects_finder.h"
#include "restore/aw/bootability/partition_mapping.h"

namespace RestoreAnywhere {

constexpr unsigned int kLinuxPatcherFailed = Code(811);  // 0x1D032B

// The failures of one run, in the order they happened.
class Failures {
 public:
  struct Failure {
    std::string step;        // "the fstab fix-up", ...
    Common::WString object;  // the partition's (or disk's) GetStrid
    Common::Error error;
  };

  void Add(const std::string& step, const Common::WString& object, const Common::Error& error);
  // The step's std::exception, as an error of this module.
  void Add(const std::string& step, const Common::WString& object, const std::exception& error);
  bool Empty() const { return m_items.empty(); }
  const std::vector<Failure>& Items() const { return m_items; }
  // 0x1D032B whose causes are the failures in order, each one record
  // 0x1D032B "<step> of <object> failed: <its own chain>", and below the
  // last of them `tail` (an error that left the walks) with its own
  // causes; empty when there is neither.
  Common::Error ToError(const Common::Error& tail = Common::Error()) const;

 private:
  std::vector<Failure> m_items;
};

// "0x1D032B text; 0x1D0323 text" for an error and its causes.
std::string DescribeChain(const Common::Error& error);
// True when the error or one of its causes has the code.
bool ChainHasCode(const Common::Error& error, unsigned int code);

// How the walks recognise an installed GRUB: by default the GRUB layer's
// own factories; tests put recording stand-ins here.
struct GrubFactories {
  std::function<std::shared_ptr<kiv::GrubActivator>(std::shared_ptr<kiv::GrubLayout>, Common::Error*)> activator;
  std::function<std::shared_ptr<kiv::GrubLoader>(std::shared_ptr<kiv::GrubLayout>, Common::Error*)> loader;
  // The GRUB loaders an EFI system partition's images lead to; none are
  // looked for when empty.
  std::function<std::vector<std::shared_ptr<kiv::GrubLoader>>(kiv::disk_info&, kiv::partition_info&)> uefi;

  static GrubFactories Installed();
};

class DiskSubsystemVisitor {
 public:
  virtual ~DiskSubsystemVisitor() = default;
  virtual bool OnComputer(kiv::computer_info& computer) = 0;
  // True to visit the disk's partitions.
  virtual bool OnDisk(kiv::computer_info& computer, kiv::disk_info& disk) = 0;
  virtual void OnPartition(kiv::computer_info& computer, kiv::disk_info& disk, kiv::partition_info& partition) = 0;
};

// Every disk of the computer's iterator and, where OnDisk says so, every
// partition of the disk's. Errors of the model travel out.
void ProcessComputer(kiv::computer_info& computer, DiskSubsystemVisitor& visitor);

class LoaderWalker : public DiskSubsystemVisitor {
 public:
  LoaderWalker(const MappedObjectsFinder& finder, Failures& failures,
               GrubFactories factories = GrubFactories::Installed())
      : m_finder(&finder), m_failures(&failures), m_factories(std::move(factories)) {}

  bool OnComputer(kiv::computer_info&) override { return true; }
  // The MBR of a GPT disk and that of an earlier disk whose content went
  // elsewhere are not inspected; a GPT disk's partitions are.
  bool OnDisk(kiv::computer_info& computer, kiv::disk_info& disk) override;
  // A partition that only served as a restore source is not inspected.
  void OnPartition(kiv::computer_info& computer, kiv::disk_info& disk, kiv::partition_info& partition) override;

  virtual void CheckForLoaderInMBR(kiv::disk_info& disk);
  virtual void CheckForLoaderInPBR(kiv::disk_info& disk, kiv::partition_info& partition);
  // The device is the MBR's or the partition's sector device.
  virtual void CheckForLoader(kiv::disk_info& disk, std::unique_ptr<Fdisk::SimpleDisk> device) = 0;
  // Each GRUB loader found on an EFI system partition.
  virtual void CheckForUefiLoader(kiv::disk_info& disk, const std::shared_ptr<kiv::GrubLoader>& loader) = 0;

 protected:
  const MappedObjectsFinder& Finder() const { return *m_finder; }
  Failures& Failed() const { return *m_failures; }
  // The disk or partition whose boot code is inspected now.
  const Common::WString& Inspected() const { return m_inspected; }
  const GrubFactories& Factories() const { return m_factories; }

 private:
  const MappedObjectsFinder* m_finder;
  Failures* m_failures;
  GrubFactories m_factories;
  Common::WString m_inspected;
};

class GrubActivator : public LoaderWalker {
 public:
  GrubActivator(const MappedObjectsFinder& finder, const PartitionMapping& mapping, Failures& failures,
                GrubFactories factories = GrubFactories::Installed())
      : LoaderWalker(finder, failures, std::move(factories)), m_mapping(&mapping) {}

  void CheckForLoader(kiv::disk_info& disk, std::unique_ptr<Fdisk::SimpleDisk> device) override;
  // A UEFI GRUB needs no re-install: only its menu is fixed.
  void CheckForUefiLoader(kiv::disk_info& disk, const std::shared_ptr<kiv::GrubLoader>& loader) override;
  // Activates and fixes the menu. A refused re-install of GRUB 2.00 or later
  // only informs while its boot partition keeps its BIOS disk and number
  // (the core still finds it); otherwise it fails.
  void ReactivateGrub(kiv::GrubActivator& activator, const std::shared_ptr<kiv::GrubLayout>& layout) const;

 private:
  bool KeepsDiskAndNumber(const kiv::partition_info& bootPartition) const;

  const PartitionMapping* m_mapping;
};

class LinuxOSFixer {
 public:
  LinuxOSFixer(const PartitionMapping& mapping, Failures& failures) : m_mapping(&mapping), m_failures(&failures) {}
  // Fixes the system's fstab. A missing etc/fstab only informs; any other
  // failure, also a root that cannot be mounted, is noted.
  void FixOSImpl(const kiv::os_info& os) const;

 private:
  const PartitionMapping* m_mapping;
  Failures* m_failures;
};

class OSActivator : public LoaderWalker {
 public:
  OSActivator(const MappedObjectsFinder& finder, const PartitionMapping& mapping, Failures& failures,
              GrubFactories factories = GrubFactories::Installed());

  void CheckForLoaderInPBR(kiv::disk_info& disk, kiv::partition_info& partition) override;
  void CheckForLoader(kiv::disk_info& disk, std::unique_ptr<Fdisk::SimpleDisk> device) override;
  void CheckForUefiLoader(kiv::disk_info& disk, const std::shared_ptr<kiv::GrubLoader>& loader) override;
  // Fixes, once each, the Linux systems the loader's menu boots whose system
  // partition the restore placed; a kept system is left alone.
  void FixGrubOSes(const std::shared_ptr<kiv::GrubLoader>& loader) const;

  const std::vector<std::shared_ptr<kiv::GrubLoader>>& Loaders() const { return loaders; }
  const std::shared_ptr<kiv::PartitionSet>& VisitedPartitions() const { return visitedPartitions; }

 private:
  const PartitionMapping* m_mapping;
  std::vector<std::shared_ptr<kiv::GrubLoader>> loaders;
  std::shared_ptr<kiv::PartitionSet> visitedPartitions;
};

}  // namespace RestoreAnywhere
