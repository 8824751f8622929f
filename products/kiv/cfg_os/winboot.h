#pragma once

// The boot restore: what the commit asks, before it writes, to remember how
// the computers looked, and after it, to repair what the restore changed.
// The correspondence queries map every disk and partition after the commit
// to its source and to its former self; the repairs use them.
//
// Every repair is best effort and none stops the sequence. A repair that
// fails, by error or by exception, becomes one sub-error of the record
// "boot repair incomplete" that GetRepairWarning answers; the commit
// reports it as engine error 40 and keeps the restored data.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "da_api/boot_restore.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace Fdisk {
class RegKey;
}

namespace kiv {

// Module 0x39: the record of an incomplete boot repair
// (TEXT_KIV_BOOT_REPAIR_INCOMPLETE), and one failed repair step wrapped with
// the computer, disk or partition it concerned.
constexpr unsigned int kKivBootRepairIncomplete = 0x390022;
constexpr unsigned int kKivBootRepairStepFailed = 0x390023;
// The record of a boot repair that did all the restored systems need but
// left something undone they can do without (TEXT_KIV_BOOT_REPAIR_WARNINGS):
// its causes are the warnings, one record each. The commit hands it on with
// success; the host counts and shows them.
constexpr unsigned int kKivBootRepairWarnings = 0x390024;

// A repair step notes a warning of the boot restore now running (on the
// commit's thread); with none running it is only traced.
void NoteBootRepairWarning(const Common::Error& warning);

using computer_identifier_list = std::list<const computer_identifier*>;
using pit_identifier_list = std::list<const pit_identifier*>;
// (identifier after the commit, identifier before it); the identifiers stay
// the caller's.
using partition_identifier_pair = std::pair<const partition_identifier*, const partition_identifier*>;
using partition_identifier_pair_list = std::list<partition_identifier_pair>;

// After disk or partition to its counterpart before the commit.
using disk_correspondence = std::map<std::shared_ptr<disk_info>, std::shared_ptr<disk_info>>;
using partition_correspondence = std::map<std::shared_ptr<partition_info>, std::shared_ptr<partition_info>>;

class boot_restore_impl;

// Repairs built in libraries over this one (bios_boot/: the boot databases
// and the OS detection use this library, so it cannot call them): they
// install themselves here when loaded; a repair whose hook is empty answers
// success.
struct BootRepairHooks {
  std::function<Common::Error(boot_restore_impl&, computer_info*)> restoreWindowsLoader;
  std::function<Common::Error(boot_restore_impl&, partition_info&)> uefiToBiosMigration;
  std::function<Common::Error(boot_restore_impl&, partition_info&)> biosToUefiMigration;
  std::function<Common::Error(boot_restore_impl&, partition_info&)> uefiToUefiBootabilityRestore;
};
BootRepairHooks& GetBootRepairHooks();

// The Linux repair of one computer. The Linux bootability library installs
// its own when it is loaded; until one is installed the step answers
// success. A failure answers a record over one wrapper whose causes are
// the failed steps, one record each saying all of itself.
using linux_bootability_repair = std::function<Common::Error(
    const disk_correspondence& disks, const partition_correspondence& partitions, computer_info* computer)>;
void SetLinuxBootabilityRepair(linux_bootability_repair repair);

class boot_restore_impl : public boot_restore {
 public:
  boot_restore_impl();
  ~boot_restore_impl() override;
  boot_restore_impl(const boot_restore_impl&) = delete;
  boot_restore_impl& operator=(const boot_restore_impl&) = delete;

  // The commit's two slots: the seam's lists of owned identifiers, and its
  // pairs of (partition before, partition after).
  void Before(computers* workspace, const computer_list& inputs, const pit_list& pits,
              const computer_list& outputs) override;
  void After(computers* workspace, const computer_list& outputs, const partition_pair_list& replaced) override;
  Common::Error GetRepairWarning() const override;

  // Every computer of the workspace as input and output.
  void Before(computers_workspace* workspace);
  void Before(computers_workspace* workspace, const pit_identifier_list& pits);
  void Before(computers_workspace* workspace, const computer_identifier_list& inputs,
              const pit_identifier_list& pits, const computer_identifier_list& outputs);
  // Every computer of the workspace as output, with no pairs.
  void After(computers_workspace* workspace);
  void After(computers_workspace* workspace, const computer_identifier_list& outputs,
             const partition_identifier_pair_list& pairs);

  // The failed steps of the last After, each wrapped with its object and
  // keeping its own cause chain.
  const std::vector<Common::Error>& GetStepErrors() const { return m_stepErrors; }
  // The warnings of the last After, in the order they were noted.
  const std::vector<Common::Error>& GetStepWarnings() const { return m_stepWarnings; }
  void NoteWarning(const Common::Error& warning) { m_stepWarnings.push_back(warning); }

  // ---- correspondence ----
  std::unique_ptr<disk_info> GetBeforeSourceDisk(const disk_info* disk) const;
  std::unique_ptr<disk_info> GetBeforeSelfDisk(const disk_info* disk) const;
  std::unique_ptr<partition_info> GetBeforeSourcePartition(const partition_info* partition) const;
  std::unique_ptr<partition_info> GetBeforeSelfPartition(const partition_info* partition) const;
  std::unique_ptr<partition_info> GetAfterSourcePartition(const partition_info* partition) const;
  std::unique_ptr<partition_info> GetAfterSelfPartition(const partition_info* partition) const;
  std::vector<std::unique_ptr<partition_info>> GetAfterTargetPartitions(const partition_info* source) const;
  std::unique_ptr<partition_info> GetAfterTargetPartition(const partition_info* source,
                                                          const partition_info* preferred,
                                                          const disk_info* preferredDisk) const;
  std::unique_ptr<partition_info> GetTargetPartition(const partition_info* source, const partition_info* preferred,
                                                     const disk_info* preferredDisk, bool self) const;
  bool IsCreatedJustNow(const partition_info& partition) const;
  bool CheckPartitionWasCopiedOrCreated(const partition_info* partition) const;
  bool IsComputerUsedAsOutput(const computer_info* computer, const computer_identifier_list& outputs) const;
  bool IsComputerUsedAsInput(const computer_info* computer, const computer_identifier_list& first,
                             const computer_identifier_list& second) const;

  // ---- the firmware boot entries (uefi_boot_fix.cpp) ----
  // Removes the entries that name a partition gone with the restore.
  Common::Error DeleteBootVariables(const partition_info& before);
  // Rewrites the entries of a restored partition whose identity changed to
  // its new identity, or removes them when their loader file is gone.
  Common::Error ModifyBootVariables(const partition_info& after);

  // ---- the offline registries of restored Windows (registry_fix.cpp) ----
  // Each hive is flushed and checked before its keys are released and the
  // root dismounted; a failed write of a hive is the installation's error.
  void FixRegistry(const computer_info* after, const computer_info* before, const pit_identifier* pit,
                   const partition_info* system, const disk_info* systemDisk, bool self, Fdisk::RegKey* systemHive,
                   bool fixLetters);
  void FixMountedDevices(const computer_info* after, const computer_info* before, const pit_identifier* pit,
                         const partition_info* system, const disk_info* systemDisk, bool self,
                         Fdisk::RegKey* mountedDevices);
  void FixLetters(const computer_info* after, Fdisk::RegKey* mountedDevices);
  void FixPrimaryGroup(const computer_info* after, Fdisk::RegKey* controlSet, bool basic);
  void AddExistingVolumeKeys(const computer_info* after, const computer_info* before, const pit_identifier* pit,
                             const partition_info* system, const disk_info* systemDisk, bool self,
                             Fdisk::RegKey* classKey, Fdisk::RegKey* volumeEnum);
  void AddNewVolumeKeys(const computer_info* after, const computer_info* before, Fdisk::RegKey* classKey,
                        Fdisk::RegKey* volumeEnum);
  void MadeBareMetalForWindows(Fdisk::RegKey* softwareRoot);
  bool IsCurrentStartingWindows(rio_dir* root, const wstring& windowsDirectory);
  void PatchBootstat(rio_dir* root, const wstring& windowsDirectory);

  const computers_workspace* GetBeforeWorkspace() const { return m_before.get(); }
  const computers_workspace* GetAfterWorkspace() const { return m_after; }

  // ---- the sequence after the commit ----
  // The partition pass over every computer that is not an archive.
  void RestoreBootability();
  // One copied or restored partition, by the schemes of its source and
  // target disks.
  Common::Error PartitionBootabilityRestore(partition_info& partition);
  // Windows loaders, then the Linux hand-over, of every output computer.
  void RestoreLoaders(const computer_identifier_list& outputs);
  // The Linux hand-over of one computer.
  void RestoreBootability(computer_info* computer);
  // The offline registries of every output computer.
  void FixRegistries(const computer_identifier_list& outputs);

  // ---- the repairs ----
  // Each answers success until the repair that fills it in lands; tests
  // replace them.
  virtual Common::Error BiosToUefiMigraton(partition_info& partition);
  virtual Common::Error UefiToBiosMigration(partition_info& partition);
  virtual Common::Error UefiToUefiBootabilityRestore(partition_info& partition);
  virtual Common::Error FixRetainedBootSector(partition_info& partition);
  // The firmware boot entries of the machine the library runs on, in line
  // with its restored disks (uefi_boot_fix.h). Only the local computer's
  // partitions are looked at, and only when the firmware vendor allows.
  virtual Common::Error FixUefiBootVariables();
  virtual Common::Error RestoreWindowsLoader(computer_info* computer);
  virtual Common::Error FixRegistries(const computer_info* computer);
  // The Linux repair of one computer, handed the maps of its restored disks
  // and partitions.
  virtual Common::Error RestoreAnywhereBootability(const disk_correspondence& disks,
                                                   const partition_correspondence& partitions,
                                                   computer_info* computer);

 protected:
  // Runs one repair step; an error or exception of it becomes a step error
  // wrapped with `object`.
  template <class Step>
  void RunStep(const char* what, const std::string& object, Step&& step);

 private:
  void NoteStepError(const char* what, const std::string& object, const Common::Error& error);
  // `text` names the step and its object; `line` says all of the failure.
  void NoteStep(const std::string& text, const Common::Error& error, const std::string& line);

  std::unique_ptr<computers_workspace> m_before;
  computers_workspace* m_after = nullptr;
  partition_identifier_pair_list m_pairs;
  std::vector<Common::Error> m_stepErrors;
  // What each step error says in one line: the step, its object, its causes.
  std::vector<std::string> m_stepLines;
  std::vector<Common::Error> m_stepWarnings;
};

}  // namespace kiv
