#include "products/kiv/cfg_os/bios_boot/bios_bootability.h"

#include <cstdio>
#include <string>
#include <utility>

#include "common/text.h"
#include "fdisk/ver2c/gpt/gpt_format.h"
#include "file/file.h"
#include "file/file_error.h"
#include "products/kiv/cfg_os/bios_boot/advanced_copy.h"
#include "products/kiv/cfg_os/bios_boot/repair_support.h"
#include "products/kiv/cfg_os/boot_sectors.h"
#include "products/kiv/cfg_os/bootini/bootini.h"
#include "products/kiv/cfg_os/nt_boot_db_fix.h"
#include "products/kiv/cfg_os/pe_info.h"
#include "products/kiv/cfg_os/vista_bmgr/vista_bmgr.h"
#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_detect/os_iterator.h"
#include "products/kiv/os_enum/common.h"
#include "products/kiv/os_enum/trace_description.h"

namespace kiv {

namespace {

constexpr int kFsNtfs = 10;
constexpr int kFsFat16 = 12;
constexpr int kFsFat32 = 13;

constexpr unsigned long long kCopyBuffer = 64 * 1024;

wstring W(const char16_t* text) { return Common::ToWString(text); }

using repair_support::MountedRoot;
using repair_support::Named;
using repair_support::Raise;
using repair_support::Trace;

// The name of a file entry, narrowed for comparison.
std::u16string NameOf(i_dir::iterator& entry) {
  const unsigned short* name = entry.FileName();
  std::u16string out;
  for (; name && *name; ++name) out.push_back(static_cast<char16_t>(*name));
  return out;
}

class FindActiveFatOrNtfsPartitionAndRestoreBiosBootability : public FindActiveFatOrNtfsPartition {
 public:
  FindActiveFatOrNtfsPartitionAndRestoreBiosBootability(bool firstBiosDiskOnly, boot_restore_impl& restore,
                                                        const partition_info& target)
      : FindActiveFatOrNtfsPartition(firstBiosDiskOnly), m_restore(restore), m_target(target) {}

  Action ProcessActiveFatOrNtfsPartition(partition_info& active) override {
    m_found = true;
    m_repair = RestoreBiosBootability(m_restore, active, m_target);
    return Stop;
  }

  bool Found() const { return m_found; }
  const Common::Error& Repair() const { return m_repair; }

 private:
  boot_restore_impl& m_restore;
  const partition_info& m_target;
  bool m_found = false;
  Common::Error m_repair;
};

// The temporary name a replaced file is written under, in the same folder.
wstring TemporaryName(const wstring& name) { return name + W(u".kestrom-new"); }

}  // namespace

Common::Error StartBootManagerFromItsOwnDevice(rio_dir* dir, BootType type) {
  std::unique_ptr<nt_boot_parser> parser = OpenVistaBootmgr(dir, type, false);
  if (!parser) return Raise(COMMON_LOCATION, kKivBiosNoBootStore, "The copied boot manager store cannot be opened");
  const std::shared_ptr<nt_boot_entry> entry = parser->GetBootmanagerEntry();
  auto* manager = dynamic_cast<vista_bmgr_entry_impl*>(entry.get());
  partition_binary_key key;
  if (!manager || !manager->GetPartitionBinaryKey(kBcdApplicationDevice, key) ||
      bcd_device::TypeWord(key) != bcd_device::kTypeOffset)
    return Common::Error();
  // A partition of the other firmware's style is what this disk lacks.
  if (type == BootTypeBios ? !bcd_device::IsGpt(key) : !bcd_device::IsMbr(key)) return Common::Error();
  partition_binary_key boot = bcd_device::NewKey();
  bcd_device::SetTypeWord(boot, bcd_device::kTypeBoot);
  if (!manager->SetPartitionBinaryKey(kBcdApplicationDevice, boot))
    return Raise(COMMON_LOCATION, kKivBiosCopyFailed, "The boot manager's device could not be changed");
  if (Common::Error e = manager->Flush(); e.Failed())
    return Raise(COMMON_LOCATION, kKivBiosCopyFailed, "The boot manager store could not be written", e);
  Trace("The copied store's boot manager now starts from its own device");
  return Common::Error();
}

Common::Error ReplaceFileSafely(i_file* source, rio_dir* dir, const wstring& name) {
  if (!source || !dir) return Common::Error(COMMON_LOCATION, File::kOpenError);
  const wstring temporary = TemporaryName(name);
  // A temporary file left by an earlier, interrupted repair goes first.
  dir->Remove(temporary.c_str());
  dir->ClearError();
  if (Common::Error e = CopyFileToFile(source, dir, temporary, kCopyBuffer); e.Failed()) {
    dir->Remove(temporary.c_str());
    dir->ClearError();
    return e;
  }
  std::unique_ptr<i_dir::iterator> old(dir->GetIterator(name.c_str()));
  const bool exists = old && !old->IsErrorPending();
  old.reset();
  dir->ClearError();
  if (exists) {
    dir->Remove(name.c_str());
    if (dir->IsErrorPending()) {
      Common::Error e = dir->GetError();
      dir->Remove(temporary.c_str());
      dir->ClearError();
      return e;
    }
  }
  dir->Rename(temporary.c_str(), name.c_str());
  if (dir->IsErrorPending()) return dir->GetError();
  return Common::Error();
}

Common::Error RestoreWindowsLoader(boot_restore_impl& restore, computer_info* computer) {
  if (!computer) return Common::Error();
  std::unique_ptr<disk_iterator> disks = computer->GetIterator();
  for (; disks && disks->IsValid(); disks->Next()) {
    std::shared_ptr<disk_info> disk = disks->GetObject();
    if (!disk) continue;
    const unsigned int scheme = disk->GetPSType();
    std::unique_ptr<partition_iterator> parts = disk->GetIterator();
    for (; parts && parts->IsValid(); parts->Next()) {
      std::shared_ptr<partition_info> partition = parts->GetObject();
      if (!partition) continue;
      const int fs = partition->GetFsType();
      if (fs != kFsNtfs && fs != kFsFat16 && fs != kFsFat32) continue;
      MountedRoot mounted(*partition);
      if (!mounted.root) continue;
      std::unique_ptr<nt_boot_parser> ini = OpenBootini(mounted.root.get());
      std::unique_ptr<nt_boot_parser> bcd;
      if (scheme == kPsTypeMbr) {
        bcd = OpenVistaBootmgr(mounted.root.get(), BootTypeBios, false);
      } else if (scheme == kPsTypeGpt && partition->GetType() == Fdisk::Gpt::GuidEfiSystem()) {
        std::unique_ptr<rio_dir> efi = OpenExistentDir(mounted.root.get(), W(u"EFI"));
        std::unique_ptr<rio_dir> microsoft = efi ? OpenExistentDir(efi.get(), W(u"Microsoft")) : nullptr;
        if (microsoft) bcd = OpenVistaBootmgr(microsoft.get(), BootTypeUefi, false);
      }
      // Each fixer owns its parser and is gone before the next one opens
      // the same files.
      for (std::unique_ptr<nt_boot_parser>* parser : {&ini, &bcd}) {
        if (!*parser) continue;
        NtBootDBFix fixer(restore, std::move(*parser), partition);
        if (Common::Error e = fixer.FixEntries(); e.Failed()) {
          char code[16];
          std::snprintf(code, sizeof code, "0x%X", e.GetCode());
          Trace("Boot entries of " + Named(*partition) + " not fixed: " + code);
        }
      }
    }
  }
  return Common::Error();
}

Common::Error UefiToBiosMigration(boot_restore_impl& restore, partition_info& target) {
  {
    std::unique_ptr<partition_info> source = restore.GetAfterSourcePartition(&target);
    std::shared_ptr<os_info> os;
    if (!source || !GetFirstWindowsOsOnPartitionBeforeRestore(*source, os) || !os) {
      Trace("No Windows installation was restored onto " + Named(target) + "; it needs no Windows boot repair");
      return Common::Error();
    }
  }
  std::unique_ptr<disk_info> disk = target.GetOwner();
  if (!disk) return Raise(COMMON_LOCATION, kKivBiosNoPartition, "The restored partition has no disk");
  FindActiveFatOrNtfsPartitionAndRestoreBiosBootability onDisk(false, restore, target);
  Common::Error walk = Iterate(disk.get(), onDisk);
  if (onDisk.Found()) return onDisk.Repair();
  // No active partition on the target's own disk: the first BIOS disk of
  // its computer starts the system.
  std::unique_ptr<computer_info> computer = disk->GetOwner();
  FindActiveFatOrNtfsPartitionAndRestoreBiosBootability onComputer(true, restore, target);
  if (computer) {
    Common::Error second = Iterate(computer.get(), onComputer);
    if (onComputer.Found()) return onComputer.Repair();
    if (second.Failed()) walk = second;
  }
  return Raise(COMMON_LOCATION, kKivBiosNoPartition,
               "No active FAT or NTFS partition was found to start " + Named(target) + " through the BIOS", walk);
}

Common::Error RestoreBiosBootability(boot_restore_impl& restore, partition_info& active,
                                     const partition_info& target) {
  MountedRoot mounted(active);
  if (!mounted.root)
    return Raise(COMMON_LOCATION, kKivBiosNoPartition, "The active partition " + Named(active) + " cannot be mounted");
  if (Common::Error e = TryCopyBiosLoader(restore, mounted.root.get(), target); e.Failed()) return e;
  if (Common::Error e = SetBootManagerBootSector(active); e.Failed()) return e;
  std::unique_ptr<nt_boot_parser> parser = OpenVistaBootmgr(mounted.root.get(), BootTypeBios, false);
  if (!parser)
    return Raise(COMMON_LOCATION, kKivBiosNoBootStore, "No boot manager store opens on " + Named(active));
  return FixNtBootDatabase(restore, parser, target, active);
}

Common::Error TryCopyBiosLoader(boot_restore_impl& restore, rio_dir* root, const partition_info& target) {
  std::unique_ptr<rio_dir> pcat;
  if (!OpenBootDirectoryOnSystemPartition(restore, target, BootTypeBios, pcat) || !pcat)
    return Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "The source of " + Named(target) + " has no Boot\\PCAT folder");
  int order = -1;
  if (ComparePeVer(root, W(u"bootmgr"), pcat.get(), W(u"bootmgr"), order) && order >= 0) {
    Trace("The boot manager of the active partition is as new as the source's; it stays");
    return Common::Error();
  }
  std::unique_ptr<rio_dir> boot = OpenExistentDir(root, W(u"Boot"));
  if (!boot) {
    root->CreateDir(W(u"Boot").c_str(), nullptr);
    root->ClearError();
    boot = OpenExistentDir(root, W(u"Boot"));
    if (!boot) return Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "No Boot folder can be made on the active partition");
  }
  {
    std::unique_ptr<i_dir::iterator> entry(pcat->GetIterator());
    if (!entry) return Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "The Boot\\PCAT folder cannot be listed");
    for (; !entry->IsErrorPending() && entry->FileName(); entry->Next()) {
      if (NameOf(*entry) != u"bootmgr") continue;
      std::unique_ptr<i_file> file(pcat->OpenI(entry.get(), false));
      if (!file) return Raise(COMMON_LOCATION, kKivBiosCopyFailed, "bootmgr cannot be read", pcat->GetError());
      if (Common::Error e = ReplaceFileSafely(file.get(), root, W(u"bootmgr")); e.Failed())
        return Raise(COMMON_LOCATION, kKivBiosCopyFailed, "bootmgr could not be copied", e);
      break;
    }
  }
  std::unique_ptr<partition_info> source = restore.GetAfterSourcePartition(&target);
  if (!source) return Raise(COMMON_LOCATION, kKivBiosNoPartition, Named(target) + " has no source partition");
  std::shared_ptr<os_info> os;
  if (!GetFirstWindowsOsOnPartitionBeforeRestore(*source, os) || !os)
    return Raise(COMMON_LOCATION, kKivBiosNoWindows, "No Windows installation on the source of " + Named(target));
  std::unique_ptr<rio_dir> store;
  if (!os->GetBootPartition() ||
      !OpenWindowsBootManagerDirectoryOnBootPartition(*os->GetBootPartition(), BootTypeUefi, store) || !store)
    return Raise(COMMON_LOCATION, kKivBiosNoBootStore, "The source's EFI\\Microsoft\\Boot folder cannot be opened");
  {
    std::unique_ptr<i_file> bcd(store->OpenI(W(u"BCD").c_str(), false));
    if (!bcd) return Raise(COMMON_LOCATION, kKivBiosCopyFailed, "The source's BCD cannot be read", store->GetError());
    if (Common::Error e = ReplaceFileSafely(bcd.get(), boot.get(), W(u"BCD")); e.Failed())
      return Raise(COMMON_LOCATION, kKivBiosCopyFailed, "BCD could not be copied", e);
  }
  boot.reset();
  if (Common::Error e = StartBootManagerFromItsOwnDevice(root, BootTypeBios); e.Failed()) return e;
  boot = OpenExistentDir(root, W(u"Boot"));
  if (!boot) return Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "The Boot folder of the active partition went");
  bool stopped = false;
  if (Common::Error e = CopyBootFolder(pcat.get(), boot.get(), false, stopped, nullptr); e.Failed() || stopped)
    return Raise(COMMON_LOCATION, kKivBiosCopyFailed, "The Boot\\PCAT folder could not be copied", e);
  return Common::Error();
}

bool OpenBootDirectoryOnSystemPartition(const boot_restore_impl& restore, const partition_info& target,
                                        BootType type, std::unique_ptr<rio_dir>& out) {
  std::unique_ptr<partition_info> source = restore.GetAfterSourcePartition(&target);
  if (!source) return false;
  std::shared_ptr<os_info> os;
  if (!GetFirstWindowsOsOnPartitionBeforeRestore(*source, os) || !os) return false;
  std::unique_ptr<rio_dir> system;
  if (OpenSystemDirectory(*os, system).Failed() || !system) return false;
  std::unique_ptr<rio_dir> boot = OpenExistentDir(system.get(), W(u"Boot"));
  if (!boot) return false;
  const char16_t* sub = type == BootTypeBios ? u"PCAT" : type == BootTypeUefi ? u"EFI" : nullptr;
  if (!sub) return false;
  out = OpenExistentDir(boot.get(), W(sub));
  return out != nullptr;
}

bool GetFirstWindowsOsOnPartitionBeforeRestore(const partition_info& partition, std::shared_ptr<os_info>& out) {
  std::unique_ptr<disk_info> disk = partition.GetOwner();
  std::unique_ptr<computer_info> computer = disk ? disk->GetOwner() : nullptr;
  if (!computer) return false;
  const std::unique_ptr<partition_identifier> id = partition.GetIdentifier();
  if (!id) return false;
  std::unique_ptr<os_iterator> it = GetOsIterator(computer.get());
  for (; it && it->IsValid(); it->Next()) {
    const os_info* os = it->GetOs();
    if (!os) continue;
    const partition_info* system = os->GetSystemPartition();
    const partition_info* boot = os->GetBootPartition();
    if (!system || !boot || system->GetRestoredIdentifier() || boot->GetRestoredIdentifier()) continue;
    if (!kiv_api::IsOsTypeWinnt(os->GetType())) continue;
    const std::unique_ptr<partition_identifier> systemId = system->GetIdentifier();
    if (!systemId || !systemId->IsEqu(id.get())) continue;
    out = std::shared_ptr<os_info>(os->Clone());
    return true;
  }
  return false;
}

Common::Error FixNtBootDatabase(boot_restore_impl& restore, std::unique_ptr<nt_boot_parser>& parser,
                                const partition_info& target, const partition_info& boot) {
  if (!parser) return Raise(COMMON_LOCATION, kKivBiosNoParser, "No boot database to fix");
  NtBootDBFix fixer(restore, std::move(parser), std::shared_ptr<partition_info>(boot.Clone()));
  if (restore.IsCreatedJustNow(boot)) {
    if (std::unique_ptr<partition_info> source = restore.GetBeforeSourcePartition(&target))
      if (std::unique_ptr<disk_info> disk = source->GetOwner()) fixer.SetBeforeDisk(*disk);
    // A store whose entries name their partitions already (a restore that
    // kept the GPT identifiers) needs nothing: that is no failure.
    Common::Error fixed = fixer.FixEntries();
    if (fixed.GetCode() == kKivNtBootNothingChanged) return Common::Error();
    return fixed;
  }
  std::shared_ptr<nt_boot_entry> entry;
  if (Common::Error e = fixer.AddEntry(target, entry); e.Failed())
    return Raise(COMMON_LOCATION, kKivNtBootEntryNotAdded, "No boot entry added for " + Named(target), e);
  // The source as the after workspace holds it: the snapshot taken before
  // the commit cannot be mounted, so its installation is never found there.
  std::unique_ptr<partition_info> source = restore.GetAfterSourcePartition(&target);
  if (!source) source = restore.GetBeforeSourcePartition(&target);
  std::shared_ptr<os_info> os;
  if (!source || !GetFirstWindowsOsOnPartitionBeforeRestore(*source, os) || !os || !os->GetBootPartition())
    return Common::Error();
  const partition_info& sourceBoot = *os->GetBootPartition();
  MountedRoot mounted(sourceBoot);
  if (!mounted.root)
    return Raise(COMMON_LOCATION, kKivBiosNoPartition, "The source's boot partition cannot be mounted");
  // The source's store is where its firmware kind keeps it: below
  // EFI\Microsoft on an EFI system partition, else beside bootmgr in the
  // root.
  std::unique_ptr<nt_boot_parser> sourceParser;
  if (sourceBoot.GetType() == Fdisk::Gpt::GuidEfiSystem()) {
    std::unique_ptr<rio_dir> efi = OpenExistentDir(mounted.root.get(), W(u"EFI"));
    std::unique_ptr<rio_dir> microsoft = efi ? OpenExistentDir(efi.get(), W(u"Microsoft")) : nullptr;
    if (microsoft) sourceParser = OpenVistaBootmgr(microsoft.get(), BootTypeUefi, true);
  } else {
    sourceParser = OpenVistaBootmgr(mounted.root.get(), BootTypeBios, true);
  }
  if (!sourceParser)
    return Raise(COMMON_LOCATION, kKivBiosNoBootStore, "The source's boot manager store cannot be opened");
  std::shared_ptr<nt_boot_entry> found;
  if (Common::Error e = sourceParser->FindEntry(*source, found); e.Failed())
    return Raise(COMMON_LOCATION, kKivNtBootEntryNotAdded, "The source's boot entry was not found", e);
  // A store that names no entry for the source leaves the new entry with
  // the identification AddEntry gave it.
  if (!found) {
    Trace("The source's store holds no entry of " + Named(*source) + "; the new entry keeps its defaults");
    return Common::Error();
  }
  return entry->MergeEntry(found);
}

namespace {

const bool g_installed = [] {
  BootRepairHooks& hooks = GetBootRepairHooks();
  hooks.restoreWindowsLoader = [](boot_restore_impl& restore, computer_info* computer) {
    return RestoreWindowsLoader(restore, computer);
  };
  hooks.uefiToBiosMigration = [](boot_restore_impl& restore, partition_info& target) {
    return UefiToBiosMigration(restore, target);
  };
  return true;
}();

}  // namespace

}  // namespace kiv
