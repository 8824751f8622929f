#include "products/kiv/cfg_os/nt_boot.h"

#include "common/text_table.h"

namespace kiv {

namespace nt_boot_cpp { namespace {

const NtBootErrorEntry kNtBootErrorTable[] = {
    {kKivNtBootUnsupported, TEXT_KIV_NT_BOOT_UNSUPPORTED},
    {kKivNtBootPartitionNotFound, TEXT_KIV_NT_BOOT_PARTITION_NOT_FOUND},
    {kKivNtBootFixFailed, TEXT_KIV_NT_BOOT_FIX_FAILED},
    {kKivNtBootNotFixable, TEXT_KIV_NT_BOOT_NOT_FIXABLE},
    {kKivNtBootNothingChanged, TEXT_KIV_NT_BOOT_NOTHING_CHANGED},
    {kKivNtBootEntryNotAdded, TEXT_KIV_NT_BOOT_ENTRY_NOT_ADDED},
};

} }  // namespace nt_boot_cpp

const NtBootErrorEntry* NtBootErrorTable(std::size_t& count) noexcept {
  count = sizeof(nt_boot_cpp::kNtBootErrorTable) / sizeof(nt_boot_cpp::kNtBootErrorTable[0]);
  return nt_boot_cpp::kNtBootErrorTable;
}

const unsigned short* NtBootErrorText(unsigned int code) noexcept {
  for (const NtBootErrorEntry& e : nt_boot_cpp::kNtBootErrorTable)
    if (e.code == code) return e.text;
  return nullptr;
}

Common::Error MakeNtBootError(unsigned long long location, unsigned int code, const Common::Error& cause) {
  Common::Error error(location, code, NtBootErrorText(code));
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

}  // namespace kiv
