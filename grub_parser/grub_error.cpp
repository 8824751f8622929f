#include "grub_parser/grub_error.h"

namespace Grub {

namespace grub_error_cpp { namespace {

const ErrorEntry kGrubErrorTable[] = {
    {kNotFound, TEXT_GRUB_NOT_FOUND},
    {kWrongKind, TEXT_GRUB_WRONG_KIND},
    {kNoGrammar, TEXT_GRUB_NO_GRAMMAR},
    {kUnknownKeyword, TEXT_GRUB_UNKNOWN_KEYWORD},
    {kNotACommand, TEXT_GRUB_NOT_A_COMMAND},
    {kInvalidMenu, TEXT_GRUB_INVALID_MENU},
    {kReadError, TEXT_GRUB_READ_ERROR},
    {kTooLarge, TEXT_GRUB_TOO_LARGE},
};

} }  // namespace grub_error_cpp

const ErrorEntry* ErrorTable(std::size_t& count) noexcept {
  count = sizeof(grub_error_cpp::kGrubErrorTable) / sizeof(grub_error_cpp::kGrubErrorTable[0]);
  return grub_error_cpp::kGrubErrorTable;
}

const unsigned short* ErrorText(unsigned int code) noexcept {
  for (const ErrorEntry& e : grub_error_cpp::kGrubErrorTable)
    if (e.code == code) return e.text;
  return nullptr;
}

Common::Error MakeError(unsigned long long location, unsigned int code) {
  return Common::Error(location, code, ErrorText(code));
}

Common::Error MakeError(unsigned long long location, unsigned int code, const Common::Error& cause) {
  Common::Error e(location, code, ErrorText(code));
  e.AddSuberror(cause);
  return e;
}

}  // namespace Grub
