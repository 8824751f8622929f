#include "grub_parser/uefi/local/uefi_boot_entries.h"

#include <algorithm>

#include "common/text_table.h"
#include "fdisk/holder.h"
#include "fdisk/plain_computer.h"
#include "fdisk/stddisk.h"

namespace LinuxUefi {

namespace uefi_boot_entries_cpp { namespace {

constexpr unsigned int kSchemeMbr = 2;
constexpr unsigned int kSchemeGpt = 8;

Common::Error BootError(unsigned long long location, const Common::Error& cause = Common::Error()) {
  Common::Error error(location, kBootVariablesError, TEXT_FDISK_EFI_ERROR_BOOT_VARIABLES_ERROR);
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

// The template's matching entries.
Common::Error FindEntries(const holder& h, Uefi::LoadOptionsPtr& templ, std::vector<Uefi::BootEntryPtr>& found) {
  Common::Error error = GetHolderUefiLoadOptions(h, templ);
  // Already the boot-variables error, or the "not found" of a GPT partition
  // without its GUID, which reaches the caller as it stands.
  if (error.Failed()) return error;
  error = Uefi::FindBootEntriesByLoadOptionsTemplate(templ, found);
  if (error.Failed()) return BootError(COMMON_LOCATION, error);
  return Common::Error();
}

} }  // namespace uefi_boot_entries_cpp

Common::Error GetHolderUefiLoadOptions(const holder& h, Uefi::LoadOptionsPtr& options) {
  if (!options) {
    Common::Error error = Uefi::LoadOptions::CreateNew(options);
    if (error.Failed() || !options) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  }
  const stddisk* disk = h.GetDisk();
  if (!disk) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION);
  Common::Error error;
  switch (disk->GetPSType(0)) {
    case uefi_boot_entries_cpp::kSchemeMbr:
      error = options->SetNtSignature(disk->GetNtSerial());
      break;
    case uefi_boot_entries_cpp::kSchemeGpt: {
      const FdiskGuid* guid = h.GetPartVolGuid();
      if (!guid)
        return Common::Error(COMMON_LOCATION, kNoObject, TEXT_FDISK_ERROR_ABSENCE_NO_OBJECT);
      error = options->SetPartitionGUID(*guid);
      break;
    }
    default:
      return uefi_boot_entries_cpp::BootError(COMMON_LOCATION);
  }
  if (error.Failed()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  error = options->SetPartitionNumber(h.GetSlot() + 1);
  if (error.Failed()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  unsigned long long start = h.GetStart();
  error = options->SetPartitionStart(start);
  if (error.Failed()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  unsigned long long size = h.GetSize();
  error = options->SetPartitionSize(size);
  if (error.Failed()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  return Common::Error();
}

Common::Error ObtainBootEntryInformationByBootEntry(const Uefi::BootEntryPtr& entry, BootEntryInformation& info) {
  if (!entry) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION);
  Uefi::LoadOptionsPtr options;
  Common::Error error = entry->GetLoadOptions(options);
  if (error.Failed() || !options) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  BootEntryInformation read;
  error = options->GetDescription(read.description);
  if (error.Failed()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  error = options->GetPath(read.path);
  if (error.Failed()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  error = entry->SetLoadOptions(options);
  if (error.Failed()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  error = entry->GetAdditionalInfo(read.additionalInfo);
  if (error.Failed()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  info = std::move(read);
  return Common::Error();
}

Common::Error FillEntryUsingBootEntryInformation(const BootEntryInformation& info, Uefi::BootEntryPtr& entry) {
  if (!entry) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION);
  Uefi::LoadOptionsPtr options;
  Common::Error error = entry->GetLoadOptions(options);
  if (error.Failed() || !options) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  if (info.description.empty()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION);
  error = options->SetDescription(info.description);
  if (error.Failed()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  if (info.path.empty()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION);
  error = options->SetPath(info.path);
  if (error.Failed()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  if (!info.additionalInfo.empty()) {
    error = entry->SetAdditionalInfo(info.additionalInfo);
    if (error.Failed()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  }
  return Common::Error();
}

Common::Error GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries) {
  if (!Uefi::IsUefiEnabled()) {
    entries.clear();
    return Common::Error();
  }
  Uefi::LoadOptionsPtr templ;
  std::vector<Uefi::BootEntryPtr> found;
  Common::Error error = uefi_boot_entries_cpp::FindEntries(h, templ, found);
  if (error.Failed()) return error;
  for (const auto& entry : found) {
    BootEntryInformation info;
    error = ObtainBootEntryInformationByBootEntry(entry, info);
    if (error.Failed()) return error;
    entries.push_back(std::move(info));
  }
  return Common::Error();
}

Common::Error SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries) {
  if (!Uefi::IsUefiEnabled()) return Common::Error();
  std::vector<BootEntryInformation> pending = entries;
  Uefi::LoadOptionsPtr templ;
  std::vector<Uefi::BootEntryPtr> found;
  Common::Error error = uefi_boot_entries_cpp::FindEntries(h, templ, found);
  if (error.Failed()) return error;
  for (const auto& entry : found) {
    BootEntryInformation present;
    error = ObtainBootEntryInformationByBootEntry(entry, present);
    if (error.Failed()) return error;
    auto same = std::find(pending.begin(), pending.end(), present);
    if (same != pending.end()) pending.erase(same);
  }
  if (pending.empty()) return Common::Error();
  std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
  error = Uefi::BootEntriesEnumerator::Obtain(enumerator);
  if (error.Failed() || !enumerator) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  for (const auto& info : pending) {
    Uefi::BootEntryPtr entry;
    error = enumerator->CreateNew(entry);
    if (error.Failed() || !entry) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
    // A new entry names the partition by the template's hard-drive node;
    // without it the entry would point nowhere and never match again.
    Uefi::LoadOptionsPtr options;
    error = entry->GetLoadOptions(options);
    if (error.Failed() || !options) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
    error = options->FixHardDriveDevicePathFromTemplate(templ);
    if (error.Failed()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
    error = FillEntryUsingBootEntryInformation(info, entry);
    if (error.Failed()) return error;
    error = entry->Commit();
    if (error.Failed()) return uefi_boot_entries_cpp::BootError(COMMON_LOCATION, error);
  }
  return Common::Error();
}

namespace uefi_boot_entries_cpp { namespace {
// Loading the library answers the classic model's boot-entry requests of
// the local computer, and tells it whether the machine boots through UEFI.
const bool g_installed = [] {
  SetUefiBootVariablesCallBacks(&GetUefiBootVariables, &SetUefiBootVariables);
  SetUefiEnabledCallBack(&Uefi::IsUefiEnabled);
  return true;
}();
} }  // namespace uefi_boot_entries_cpp

}  // namespace LinuxUefi

namespace Fdisk {
namespace Platform {
namespace Efi {

Common::Error SetBitmapError(unsigned long long location, unsigned int code, unsigned long long blocks) {
  const Common::ErrorFieldValue field{"blocks", Common::ErrorFieldType::Number, blocks, {}, {}};
  return Common::MakeFieldError(location, code, {}, "blocks,$module", &field, 1);
}

}  // namespace Efi
}  // namespace Platform
}  // namespace Fdisk
