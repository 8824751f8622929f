#include "products/kiv/cfg_os/uefi_boot/uefi_bootability.h"

#include <string>

#include "common/text.h"
#include "common/trace.h"
#include "file/file.h"
#include "file/file_error.h"
#include "grub_parser/uefi/bootvars/boot_entries.h"
#include "grub_parser/uefi/bootvars/fw_vendor_linux.h"
#include "grub_parser/uefi/bootvars/load_options.h"
#include "grub_parser/uefi/bootvars/uefi_errors.h"
#include "grub_parser/uefi/bootvars/variable.h"
#include "products/kiv/cfg_os/bios_boot/advanced_copy.h"
#include "products/kiv/cfg_os/bios_boot/bios_bootability.h"
#include "products/kiv/cfg_os/bios_boot/repair_support.h"
#include "products/kiv/cfg_os/pe_info.h"
#include "products/kiv/cfg_os/uefi_boot_fix.h"
#include "products/kiv/cfg_os/vista_bmgr/vista_bmgr.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_enum/common.h"
#include "products/kiv/os_enum/device_names.h"
#include "products/kiv/os_enum/trace_description.h"

namespace kiv {

namespace uefi_bootability_cpp { namespace {

// The firmware-variable codes whose entry failures become warnings.
constexpr unsigned int kUefiWriteFailed = 0x12F000E;
constexpr unsigned int kUefiBadData = 0x12F000B;

wstring W(const char16_t* text) { return Common::ToWString(text); }

using repair_support::MountedRoot;
using repair_support::Named;
using repair_support::Raise;
using repair_support::Trace;

bool IsEsp(const partition_info& partition) {
  return partition.IsPrimary() && partition.GetPartitionType() == kEfiSystemPartitionType;
}

// The sub-directory, made when it is missing.
std::unique_ptr<rio_dir> OpenOrCreateDir(rio_dir* dir, const wstring& name) {
  if (!dir) return nullptr;
  if (std::unique_ptr<rio_dir> found = OpenExistentDir(dir, name)) return found;
  dir->CreateDir(name.c_str(), nullptr);
  dir->ClearError();
  return OpenExistentDir(dir, name);
}

// The folder `name` of `parent`, which this repair made for a file it then
// could not write, goes again: a refused repair leaves the partition's tree
// as it found it (a folder that still holds anything stays).
void RemoveMadeDir(rio_dir* parent, std::unique_ptr<rio_dir>& made, const wstring& name) {
  made.reset();
  parent->RemoveDir(name.c_str());
  parent->ClearError();
}

bool HasFile(rio_dir* dir, const wstring& name) {
  if (!dir) return false;
  std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(name.c_str()));
  const bool found = entry && !entry->IsErrorPending();
  entry.reset();
  dir->ClearError();
  return found;
}

// Copies `name` of `from` into `to` as `as`, whole, before it takes the
// place of any old file.
Common::Error ReplaceFrom(rio_dir* from, const wstring& name, rio_dir* to, const wstring& as) {
  std::unique_ptr<i_file> file(from->OpenI(name.c_str(), false));
  if (!file) {
    Common::Error e = from->GetError();
    return e.Failed() ? e : Common::Error(COMMON_LOCATION, File::kOpenError);
  }
  return ReplaceFileSafely(file.get(), to, as);
}

// An entry failure never undoes the loader copy; the codes of a refused or
// damaged variable also become warnings. The failure is handed back so a
// refused write on this machine reaches the boot-repair warning.
Common::Error EntryFor(const partition_info& esp) {
  Common::Error e = CreateWBMBootEntry(esp);
  if (e.Failed() && e.GetCode() != kKivUefiBootEntry)
    e = Raise(COMMON_LOCATION, kKivUefiBootEntry, "The Windows Boot Manager entry of " + Named(esp) + " was not made", e);
  if (e.Failed() && (e.Contains(kUefiWriteFailed) || e.Contains(kUefiBadData)))
    Common::Event(Common::kEventWarning, e);
  return e;
}

class FindEfiSystemPartitionAndRestoreUefiBootability : public FindEfiSystemPartitionFunctor {
 public:
  FindEfiSystemPartitionAndRestoreUefiBootability(boot_restore_impl& restore, const partition_info& target)
      : m_restore(restore), m_target(target) {}

  Action ProcessEfiPartition(partition_info& esp) override {
    m_found = true;
    m_repair = RestoreUefiBootability(m_restore, esp, m_target);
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

} }  // namespace uefi_bootability_cpp

bool SourceHoldsWindows(const boot_restore_impl& restore, const partition_info& target) {
  std::unique_ptr<partition_info> source = restore.GetAfterSourcePartition(&target);
  if (!source) return false;
  std::shared_ptr<os_info> os;
  return GetFirstWindowsOsOnPartitionBeforeRestore(*source, os) && os;
}

Common::Error BiosToUefiMigraton(boot_restore_impl& restore, partition_info& target) {
  if (!SourceHoldsWindows(restore, target)) {
    uefi_bootability_cpp::Trace("No Windows installation was restored onto " + uefi_bootability_cpp::Named(target) + "; it needs no Windows boot repair");
    return Common::Error();
  }
  std::unique_ptr<disk_info> disk = target.GetOwner();
  if (!disk) return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoPartition, "The restored partition has no disk");
  uefi_bootability_cpp::FindEfiSystemPartitionAndRestoreUefiBootability onDisk(restore, target);
  Common::Error walk = Iterate(disk.get(), onDisk);
  if (onDisk.Found()) return onDisk.Repair();
  std::unique_ptr<computer_info> computer = disk->GetOwner();
  if (computer) {
    uefi_bootability_cpp::FindEfiSystemPartitionAndRestoreUefiBootability onComputer(restore, target);
    Common::Error second = Iterate(computer.get(), onComputer);
    if (onComputer.Found()) return onComputer.Repair();
    if (second.Failed()) walk = second;
  }
  return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoPartition,
               "No EFI system partition was found to start " + uefi_bootability_cpp::Named(target) + " through UEFI", walk);
}

Common::Error UefiToUefiBootabilityRestore(boot_restore_impl& restore, partition_info& target) {
  if (uefi_bootability_cpp::IsEsp(target)) {
    if (Common::Error e = FixESPPartiton(target); e.Failed())
      return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivUefiEspNotFixed, "The restored EFI system partition " + uefi_bootability_cpp::Named(target) +
                                                             " could not be repaired", e);
    return Common::Error();
  }
  // The ESP is repaired for the Windows it starts; a Linux root, a data
  // volume or a swap leaves it as restored.
  if (!SourceHoldsWindows(restore, target)) {
    uefi_bootability_cpp::Trace("No Windows installation was restored onto " + uefi_bootability_cpp::Named(target) + "; its EFI system partition stays");
    return Common::Error();
  }
  std::unique_ptr<disk_info> disk = target.GetOwner();
  if (!disk) return Common::Error();
  uefi_bootability_cpp::FindEfiSystemPartitionAndRestoreUefiBootability onDisk(restore, target);
  (void)Iterate(disk.get(), onDisk);
  if (!onDisk.Found()) {
    // A GPT data disk without an ESP starts nothing through UEFI.
    uefi_bootability_cpp::Trace("No EFI system partition on the disk of " + uefi_bootability_cpp::Named(target) + "; nothing to repair");
    return Common::Error();
  }
  return onDisk.Repair();
}

Common::Error RestoreUefiBootability(boot_restore_impl& restore, partition_info& esp, const partition_info& target) {
  uefi_bootability_cpp::MountedRoot mounted(esp);
  if (!mounted.root)
    return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoPartition, "The EFI system partition " + uefi_bootability_cpp::Named(esp) + " cannot be mounted");
  std::unique_ptr<rio_dir> efi = uefi_bootability_cpp::OpenOrCreateDir(mounted.root.get(), uefi_bootability_cpp::W(u"EFI"));
  if (!efi) return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "No EFI folder can be made on " + uefi_bootability_cpp::Named(esp));
  std::unique_ptr<rio_dir> ms = uefi_bootability_cpp::OpenOrCreateDir(efi.get(), uefi_bootability_cpp::W(u"Microsoft"));
  Common::Error copied = TryCopyEfiLoader(restore, esp, efi.get(), target);
  // Only an entry failure lets the store be repaired still: the files are
  // in place.
  if (copied.Failed() && copied.GetCode() != kKivUefiBootEntry) return copied;
  if (!ms) ms = OpenExistentDir(efi.get(), uefi_bootability_cpp::W(u"Microsoft"));
  std::unique_ptr<nt_boot_parser> parser = ms ? OpenVistaBootmgr(ms.get(), BootTypeUefi, false) : nullptr;
  if (!parser)
    return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoBootStore, "No boot manager store opens on " + uefi_bootability_cpp::Named(esp));
  if (Common::Error e = FixNtBootDatabase(restore, parser, target, esp); e.Failed()) return e;
  return copied;
}

Common::Error TryCopyEfiLoader(boot_restore_impl& restore, partition_info& esp, rio_dir* efi,
                               const partition_info& target) {
  std::unique_ptr<rio_dir> src;
  if (!OpenBootDirectoryOnSystemPartition(restore, target, BootTypeUefi, src) || !src) {
    if (restore.IsCreatedJustNow(esp))
      return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "The source of " + uefi_bootability_cpp::Named(target) + " has no Boot\\EFI folder");
    uefi_bootability_cpp::Trace("The source of " + uefi_bootability_cpp::Named(target) + " has no Boot\\EFI folder; the loader of " + uefi_bootability_cpp::Named(esp) + " stays");
    return Common::Error();
  }
  std::unique_ptr<rio_dir> ms = OpenExistentDir(efi, uefi_bootability_cpp::W(u"Microsoft"));
  if (!ms) return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "No EFI\\Microsoft folder on " + uefi_bootability_cpp::Named(esp));
  std::unique_ptr<rio_dir> msboot = uefi_bootability_cpp::OpenOrCreateDir(ms.get(), uefi_bootability_cpp::W(u"Boot"));
  if (!msboot) return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "No EFI\\Microsoft\\Boot folder on " + uefi_bootability_cpp::Named(esp));

  const wstring bootmgfw = uefi_bootability_cpp::W(u"bootmgfw.efi");
  int order = -1;
  bool fresh = true;
  if (ComparePeVer(msboot.get(), bootmgfw, src.get(), bootmgfw, order)) {
    if (order >= 0) {
      uefi_bootability_cpp::Trace("The boot manager of " + uefi_bootability_cpp::Named(esp) + " is as new as the source's; it stays");
      return Common::Error();
    }
    fresh = false;
  }
  bool stopped = false;
  if (Common::Error e = CopyBootFolder(src.get(), msboot.get(), false, stopped, nullptr); e.Failed() || stopped)
    return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosCopyFailed, "The Boot\\EFI folder could not be copied", e);

  const bool hadFallback = OpenExistentDir(efi, uefi_bootability_cpp::W(u"Boot")) != nullptr;
  std::unique_ptr<rio_dir> fallback = uefi_bootability_cpp::OpenOrCreateDir(efi, uefi_bootability_cpp::W(u"Boot"));
  if (!fallback) return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "No EFI\\Boot folder can be made on " + uefi_bootability_cpp::Named(esp));
  const wstring bootx64 = uefi_bootability_cpp::W(u"bootx64.efi");
  if (uefi_bootability_cpp::HasFile(fallback.get(), bootx64)) {
    uefi_bootability_cpp::Trace("EFI\\Boot\\bootx64.efi of " + uefi_bootability_cpp::Named(esp) + " is there already; it stays");
  } else if (Common::Error e = uefi_bootability_cpp::ReplaceFrom(src.get(), bootmgfw, fallback.get(), bootx64); e.Failed()) {
    if (!hadFallback) uefi_bootability_cpp::RemoveMadeDir(efi, fallback, uefi_bootability_cpp::W(u"Boot"));
    return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosCopyFailed, "bootx64.efi could not be written", e);
  }
  if (!fresh) return Common::Error();

  std::unique_ptr<partition_info> source = restore.GetAfterSourcePartition(&target);
  if (!source) return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoPartition, uefi_bootability_cpp::Named(target) + " has no source partition");
  std::shared_ptr<os_info> os;
  if (!GetFirstWindowsOsOnPartitionBeforeRestore(*source, os) || !os || !os->GetBootPartition())
    return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoPartition, "No Windows installation on the source of " + uefi_bootability_cpp::Named(target));
  std::unique_ptr<rio_dir> bm;
  if (!OpenWindowsBootManagerDirectoryOnBootPartition(*os->GetBootPartition(), BootTypeBios, bm) || !bm)
    return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoBootStore, "The source's Boot folder cannot be opened");
  if (Common::Error e = uefi_bootability_cpp::ReplaceFrom(bm.get(), uefi_bootability_cpp::W(u"BCD"), msboot.get(), uefi_bootability_cpp::W(u"BCD")); e.Failed())
    return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosCopyFailed, "BCD could not be copied", e);
  // A BIOS store's boot manager names the active partition of its MBR
  // disk, which the ESP's disk does not have.
  msboot.reset();
  if (Common::Error e = StartBootManagerFromItsOwnDevice(ms.get(), BootTypeUefi); e.Failed()) return e;
  return uefi_bootability_cpp::EntryFor(esp);
}

Common::Error FixESPPartiton(partition_info& esp) {
  const Common::Error entry = uefi_bootability_cpp::EntryFor(esp);
  uefi_bootability_cpp::MountedRoot mounted(esp);
  if (!mounted.root) {
    // Its loaders could not even be looked at: the disk may not start.
    return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivUefiEspNotFixed,
                 "The restored EFI system partition " + uefi_bootability_cpp::Named(esp) + " cannot be mounted; its loaders were not checked",
                 entry);
  }
  std::unique_ptr<rio_dir> efi = OpenExistentDir(mounted.root.get(), uefi_bootability_cpp::W(u"EFI"));
  std::unique_ptr<rio_dir> fallback = efi ? OpenExistentDir(efi.get(), uefi_bootability_cpp::W(u"Boot")) : nullptr;
  if (uefi_bootability_cpp::HasFile(fallback.get(), uefi_bootability_cpp::W(u"bootx64.efi"))) return entry;
  std::unique_ptr<rio_dir> ms = efi ? OpenExistentDir(efi.get(), uefi_bootability_cpp::W(u"Microsoft")) : nullptr;
  std::unique_ptr<rio_dir> msboot = ms ? OpenExistentDir(ms.get(), uefi_bootability_cpp::W(u"Boot")) : nullptr;
  if (!uefi_bootability_cpp::HasFile(msboot.get(), uefi_bootability_cpp::W(u"bootmgfw.efi"))) return entry;
  if (!efi) return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "No EFI folder on " + uefi_bootability_cpp::Named(esp));
  const bool hadFallback = fallback != nullptr;
  if (!fallback) fallback = uefi_bootability_cpp::OpenOrCreateDir(efi.get(), uefi_bootability_cpp::W(u"Boot"));
  if (!fallback) return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "No EFI\\Boot folder can be made on " + uefi_bootability_cpp::Named(esp));
  if (Common::Error e = uefi_bootability_cpp::ReplaceFrom(msboot.get(), uefi_bootability_cpp::W(u"bootmgfw.efi"), fallback.get(), uefi_bootability_cpp::W(u"bootx64.efi")); e.Failed()) {
    if (!hadFallback) uefi_bootability_cpp::RemoveMadeDir(efi.get(), fallback, uefi_bootability_cpp::W(u"Boot"));
    return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "bootx64.efi could not be written", e);
  }
  return entry;
}

Common::Error CreateWBMBootEntry(const partition_info& esp) {
  if (!IsOfTheLocalMachine(esp)) {
    DebugTrace("Windows Boot Manager entry: %s is not of this machine; its firmware is left alone",
               uefi_bootability_cpp::Named(esp).c_str());
    return Common::Error();
  }
#ifdef KESTROM_FAULT_HOOKS
  // A build with the tests never reaches the firmware of the machine it
  // runs on: its tests point the store at a stand-in.
  if (Uefi::GetVariablesDirectory() == Uefi::kDefaultVariablesDirectory) {
    DebugTrace("Windows Boot Manager entry: a test build leaves the firmware's own store alone");
    return Common::Error();
  }
#endif
  if (!Uefi::IsUsingBootVariablesAllowed()) {
    DebugTrace("Windows Boot Manager entry: the firmware vendor '%s' is not written to",
               Common::WStringToUtf8(Uefi::GetFirmwareVendor()).c_str());
    return Common::Error();
  }
  if (!Uefi::IsUefiEnabled()) {
    DebugTrace("Windows Boot Manager entry: this machine has no UEFI boot variables");
    return Common::Error();
  }
  {
    uefi_bootability_cpp::MountedRoot mounted(esp);
    if (!mounted.root)
      return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "The EFI system partition " + uefi_bootability_cpp::Named(esp) + " cannot be mounted");
    std::unique_ptr<rio_dir> efi = OpenExistentDir(mounted.root.get(), uefi_bootability_cpp::W(u"EFI"));
    std::unique_ptr<rio_dir> ms = efi ? OpenExistentDir(efi.get(), uefi_bootability_cpp::W(u"Microsoft")) : nullptr;
    std::unique_ptr<rio_dir> msboot = ms ? OpenExistentDir(ms.get(), uefi_bootability_cpp::W(u"Boot")) : nullptr;
    std::unique_ptr<i_file> loader(msboot ? msboot->OpenI(uefi_bootability_cpp::W(u"bootmgfw.efi").c_str(), true) : nullptr);
    if (msboot) msboot->ClearError();
    if (!loader)
      return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivBiosNoBootFiles, "No EFI\\Microsoft\\Boot\\bootmgfw.efi on " + uefi_bootability_cpp::Named(esp));
  }
  const auto failed = [&](const char* step, const Common::Error& cause) {
    return uefi_bootability_cpp::Raise(COMMON_LOCATION, kKivUefiBootEntry,
                 std::string("The Windows Boot Manager entry of ") + uefi_bootability_cpp::Named(esp) + " could not be made (" + step + ")",
                 cause);
  };
  Uefi::LoadOptionsPtr option;
  if (Common::Error e = Uefi::LoadOptions::CreateNew(option); e.Failed()) return failed("load option", e);
  if (Common::Error e = CreateLoadOptionFromPartition(esp, option); e.Failed()) return failed("device path", e);
  if (Common::Error e = option->SetPath(uefi_bootability_cpp::W(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi")); e.Failed())
    return failed("path", e);
  if (Common::Error e = option->SetDescription(uefi_bootability_cpp::W(u"Windows Boot Manager")); e.Failed()) return failed("description", e);
  Uefi::BootEntryPtr entry;
  Common::Error found = Uefi::FindBootEntryByLoadOptions(option, entry);
  if (found.Failed() && found.GetCode() != Uefi::kUefiVariableAbsent) return failed("search", found);
  std::shared_ptr<Uefi::BootOrder> order;
  if (Common::Error e = Uefi::BootOrder::Obtain(order); e.Failed()) return failed("BootOrder", e);
  std::shared_ptr<Uefi::BootEntriesEnumerator> entries;
  if (Common::Error e = Uefi::BootEntriesEnumerator::Obtain(entries); e.Failed()) return failed("entries", e);
  if (found.IsSuccess() && entry) {
    if (Common::Error e = order->Erase(entry); e.Failed()) return failed("BootOrder", e);
  } else {
    if (Common::Error e = entries->CreateNew(entry); e.Failed()) return failed("new entry", e);
    if (Common::Error e = entry->SetLoadOptions(option); e.Failed()) return failed("new entry", e);
    if (Common::Error e = entry->Commit(); e.Failed()) return failed("Boot variable", e);
  }
  if (Common::Error e = order->Add(order->Begin(), entry); e.Failed()) return failed("BootOrder", e);
  return Common::Error();
}

namespace uefi_bootability_cpp { namespace {

const bool g_installed = [] {
  BootRepairHooks& hooks = GetBootRepairHooks();
  hooks.biosToUefiMigration = [](boot_restore_impl& restore, partition_info& target) {
    return BiosToUefiMigraton(restore, target);
  };
  hooks.uefiToUefiBootabilityRestore = [](boot_restore_impl& restore, partition_info& target) {
    return UefiToUefiBootabilityRestore(restore, target);
  };
  return true;
}();

} }  // namespace uefi_bootability_cpp

}  // namespace kiv
