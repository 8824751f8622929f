#include "products/kiv/os_detect/live_uefi.h"

#include "common/text.h"
#include "common/text_table.h"
#include "file/file.h"
#include "file/file_error.h"
#include "grub_parser/uefi/bootvars/boot_entries.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_enum/common.h"
#include "products/kiv/os_enum/device_names.h"

namespace kiv {

namespace live_uefi_cpp { namespace {

class FindSingleLockedBCDOnESP : public FindEfiSystemPartitionFunctor {
 public:
  explicit FindSingleLockedBCDOnESP(std::unique_ptr<partition_info>& result) : m_result(result) {}

  Action ProcessEfiPartition(partition_info& partition) override {
    std::unique_ptr<rio_dir> dir;
    if (!OpenWindowsBootManagerDirectoryOnBootPartition(partition, BootTypeUefi, dir) || !dir) return Continue;
    const Common::WString name = Common::Utf8ToWString("BCD");
    std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(name.c_str()));
    if (!entry) return Continue;
    std::unique_ptr<ri_file> file(dir->OpenI(entry.get(), false));
    if (file) return Continue;  // opens: not held by a running system
    const Common::Error error = dir->GetError();
    if (error.GetCode() == File::kAccessDenied && ++m_locked == 1) m_result = partition.Clone();
    return Continue;
  }

  Common::Error GetError() const override {
    if (m_error.Failed()) return m_error;
    if (m_locked == 1) return Common::Error();
    return Common::Error(COMMON_LOCATION, kKivNoSingleLockedBcd, TEXT_KIV_ENUM_BCD_NOT_FOUND);
  }

 private:
  std::unique_ptr<partition_info>& m_result;
  int m_locked = 0;
};

} }  // namespace live_uefi_cpp

Common::Error DetectUefiBootPartitionByLockedBCD(const computer_info& computer,
                                                 std::unique_ptr<partition_info>& result) {
  live_uefi_cpp::FindSingleLockedBCDOnESP finder(result);
  if (Common::Error error = Iterate(const_cast<computer_info*>(&computer), finder); error.Failed()) return error;
  return finder.GetError();
}

Common::Error DetectUefiBootPartition(const computer_info& computer, std::unique_ptr<partition_info>& result) {
  // Another computer's disks say nothing about this machine's firmware.
  if (!computer.IsLocal()) return DetectUefiBootPartitionByLockedBCD(computer, result);
  std::shared_ptr<Uefi::BootCurrent> current;
  if (Common::Error error = Uefi::BootCurrent::Obtain(current); error.Failed()) return error;
  Uefi::BootEntryPtr entry;
  if (Common::Error error = current->Get(entry); error.Failed()) {
    DebugTrace("BootCurrent gives no boot entry; looking for the locked BCD store");
    return DetectUefiBootPartitionByLockedBCD(computer, result);
  }
  if (!entry || !entry->IsExist()) return DetectUefiBootPartitionByLockedBCD(computer, result);
  Uefi::LoadOptionsPtr options;
  if (Common::Error error = entry->GetLoadOptions(options); error.Failed()) return error;
  if (Common::Error error = GetPartitionByLoadOptions(computer, options, result); error.Failed()) {
    DebugTrace("The BootCurrent entry names no partition of this computer; looking for the locked BCD store");
    return DetectUefiBootPartitionByLockedBCD(computer, result);
  }
  return Common::Error();
}

}  // namespace kiv
