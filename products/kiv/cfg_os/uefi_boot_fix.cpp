#include "products/kiv/cfg_os/uefi_boot_fix.h"

#include <memory>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "file/file.h"
#include "file/file_error.h"
#include "grub_parser/uefi/bootvars/boot_entries.h"
#include "grub_parser/uefi/bootvars/fw_vendor_linux.h"
#include "grub_parser/uefi/bootvars/variable.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/os_enum/device_names.h"
#include "products/kiv/os_enum/trace_description.h"

namespace kiv {

namespace uefi_boot_fix_cpp { namespace {

std::string Named(const partition_info& partition) {
  std::string text;
  if (std::unique_ptr<disk_info> disk = partition.GetOwner()) text = GetDiskTraceDescription(disk.get()) + ", ";
  return text + GetPartitionTraceDescription(&partition);
}

Common::Error Failed(unsigned long long location, const partition_info& partition, const Common::Error& cause) {
  Common::Error e = MakeFormattedError(location, kKivUefiBootVariables, TEXT_KIV_UEFI_BOOT_VARIABLES, Named(partition));
  if (cause.Failed()) e.AddSuberror(cause);
  return e;
}

bool IsLocalMachine(const computer_info& computer) {
  return computer.IsLocal() && !computer.IsEmulated() && !computer.IsArchive();
}

bool HoldsTheLocalMachine(const computers_workspace* workspace) {
  if (!workspace) return false;
  std::unique_ptr<computer_iterator> it = workspace->GetIterator();
  for (; it && it->IsValid(); it->Next()) {
    std::unique_ptr<computer_info> computer = it->GetObject();
    if (computer && IsLocalMachine(*computer)) return true;
  }
  return false;
}

// The loader path of a load option as the file system takes it: '/'
// between the parts and no leading separator.
Common::WString RelativePath(const Common::WString& stored) {
  Common::WString path = stored;
  for (unsigned short& unit : path)
    if (unit == '\\') unit = '/';
  std::size_t first = 0;
  while (first < path.size() && path[first] == '/') ++first;
  return path.substr(first);
}

// Whether the loader file is on the mounted root: success with `found`, or
// the failure of a look-up that could not tell.
Common::Error LookForFile(rio_dir& root, const Common::WString& path, bool& found) {
  found = false;
  (void)root.GetError();
  Common::Error failure;
  try {
    std::unique_ptr<i_file> file(root.OpenI(path.c_str(), true));
    if (file) {
      found = true;
      return Common::Error();
    }
    failure = root.GetError();
  } catch (const Common::Error& thrown) {
    failure = thrown;
  }
  // Only a definite "not found" is an answer; anything else keeps the entry.
  if (failure.GetCode() == File::kNotFound) return Common::Error();
  if (failure.IsSuccess()) failure = Common::Error(COMMON_LOCATION, File::kOpenError);
  return failure;
}

} }  // namespace uefi_boot_fix_cpp

bool IsOfTheLocalMachine(const partition_info& partition) {
  std::unique_ptr<disk_info> disk = partition.GetOwner();
  std::unique_ptr<computer_info> computer = disk ? disk->GetOwner() : nullptr;
  return computer && uefi_boot_fix_cpp::IsLocalMachine(*computer);
}

PartitionVisitor::Action FindDeletedPartitionsVisitor::Do(partition_info& before) {
  if (!IsOfTheLocalMachine(before)) return Continue;
  if (m_owner->GetAfterSelfPartition(&before)) return Continue;
  if (Common::Error e = m_owner->DeleteBootVariables(before); e.Failed()) {
    m_error = e;
    return Stop;
  }
  return Continue;
}

PartitionVisitor::Action ModifyBootVariablesOnChangedPartitionsVisitor::Do(partition_info& after) {
  if (!IsOfTheLocalMachine(after)) return Continue;
  if (!m_owner->GetBeforeSelfPartition(&after)) return Continue;
  if (Common::Error e = m_owner->ModifyBootVariables(after); e.Failed()) {
    m_error = e;
    return Stop;
  }
  return Continue;
}

Common::Error boot_restore_impl::FixUefiBootVariables() {
  if (!uefi_boot_fix_cpp::HoldsTheLocalMachine(m_before.get()) && !uefi_boot_fix_cpp::HoldsTheLocalMachine(m_after)) {
    DebugTrace("UEFI boot variables: no partition of this machine was restored; they are left alone");
    return Common::Error();
  }
#ifdef KESTROM_FAULT_HOOKS
  // A build with the tests never reaches the firmware of the machine it
  // runs on: its tests point the store at a stand-in.
  if (Uefi::GetVariablesDirectory() == Uefi::kDefaultVariablesDirectory) {
    DebugTrace("UEFI boot variables: a test build leaves the firmware's own store alone");
    return Common::Error();
  }
#endif
  if (!Uefi::IsUsingBootVariablesAllowed()) {
    DebugTrace("UEFI boot variables: the firmware vendor '%s' is not written to; they are left alone",
               Common::WStringToUtf8(Uefi::GetFirmwareVendor()).c_str());
    return Common::Error();
  }
  if (!Uefi::IsUefiEnabled()) {
    DebugTrace("UEFI boot variables: this machine has none");
    return Common::Error();
  }
  // Both walks run; the first failure of each is reported.
  FindDeletedPartitionsVisitor deleted(this);
  if (Common::Error e = Iterate(m_before.get(), deleted); e.Failed()) return e;
  ModifyBootVariablesOnChangedPartitionsVisitor changed(this);
  const Common::Error walked = Iterate(m_after, changed);
  const Common::Error deleteError = deleted.GetError();
  const Common::Error repairError = walked.Failed() ? walked : changed.GetError();
  if (deleteError.Failed() && repairError.Failed()) {
    NoteStepError("the UEFI boot-variable repair", "the computers", deleteError);
    return repairError;
  }
  return deleteError.Failed() ? deleteError : repairError;
}

Common::Error boot_restore_impl::DeleteBootVariables(const partition_info& before) {
  std::shared_ptr<Uefi::LoadOptions> templ;
  if (Common::Error e = CreateLoadOptionFromPartition(before, templ); e.Failed())
    return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, before, e);
  std::vector<Uefi::BootEntryPtr> entries;
  if (Common::Error e = Uefi::FindBootEntriesByLoadOptionsTemplate(templ, entries); e.Failed())
    return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, before, e);
  for (const Uefi::BootEntryPtr& entry : entries) {
    DebugTrace("UEFI boot variables: removing entry %u, whose partition is gone", entry->GetId());
    if (Common::Error e = Uefi::RemoveEntry(entry); e.Failed()) return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, before, e);
  }
  return Common::Error();
}

Common::Error boot_restore_impl::ModifyBootVariables(const partition_info& after) {
  const std::unique_ptr<partition_info> before = GetBeforeSelfPartition(&after);
  if (!before) return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, after, Common::Error());
  std::shared_ptr<Uefi::LoadOptions> beforeTemplate;
  if (Common::Error e = CreateLoadOptionFromPartition(*before, beforeTemplate); e.Failed())
    return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, after, e);
  std::vector<Uefi::BootEntryPtr> entries;
  if (Common::Error e = Uefi::FindBootEntriesByLoadOptionsTemplate(beforeTemplate, entries); e.Failed())
    return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, after, e);
  if (entries.empty()) return Common::Error();
  std::shared_ptr<Uefi::LoadOptions> afterTemplate;
  if (Common::Error e = CreateLoadOptionFromPartition(after, afterTemplate); e.Failed())
    return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, after, e);
  // The same identity: the entries still name the partition.
  if (Uefi::MatchTemplate(*beforeTemplate, *afterTemplate)) return Common::Error();

  for (const Uefi::BootEntryPtr& entry : entries) {
    std::shared_ptr<Uefi::LoadOptions> options;
    if (Common::Error e = entry->GetLoadOptions(options); e.Failed()) return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, after, e);
    Common::WString stored;
    Common::Error pathError = options->GetPath(stored);
    if (pathError.Failed() && pathError.GetCode() != Uefi::kUefiNoDevicePath)
      return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, after, pathError);
    const Common::WString path = pathError.IsSuccess() ? uefi_boot_fix_cpp::RelativePath(stored) : Common::WString();
    if (!path.empty()) {
      std::unique_ptr<rio_dir> root = after.MountRootFolder();
      if (!root)
        return MakeFormattedError(COMMON_LOCATION, kKivUefiLoaderMount, TEXT_KIV_UEFI_LOADER_MOUNT, uefi_boot_fix_cpp::Named(after));
      bool found = false;
      const Common::Error looked = uefi_boot_fix_cpp::LookForFile(*root, path, found);
      ReleaseRootFolder(root);
      if (looked.Failed()) return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, after, looked);
      if (!found) {
        DebugTrace("UEFI boot variables: removing entry %u, whose loader is not on the restored partition",
                   entry->GetId());
        if (Common::Error e = Uefi::RemoveEntry(entry); e.Failed()) return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, after, e);
        continue;
      }
    }
    DebugTrace("UEFI boot variables: entry %u now names the restored partition", entry->GetId());
    if (Common::Error e = options->FixHardDriveDevicePathFromTemplate(afterTemplate); e.Failed())
      return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, after, e);
    if (Common::Error e = entry->SetLoadOptions(options); e.Failed()) return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, after, e);
    if (Common::Error e = entry->Commit(); e.Failed()) return uefi_boot_fix_cpp::Failed(COMMON_LOCATION, after, e);
  }
  return Common::Error();
}

}  // namespace kiv
