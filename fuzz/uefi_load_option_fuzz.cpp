// EFI load options (the value of a Boot#### variable) and their device
// paths. Any bytes give a load option or the device-path error, never a
// read past them; a parsed option is checked, written, and the written
// bytes parse back to an option that writes the same bytes again.
//
// Input: the load option's bytes as a variable holds them.

#include <vector>

#include "fuzz/fuzz.h"
#include "grub_parser/uefi/bootvars/load_options.h"
#include "grub_parser/uefi/bootvars/uefi_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  // An exact-size copy, so that a read past the input is a sanitiser find.
  std::vector<unsigned char> bytes(data, data + size);
  Uefi::LoadOptionsImpl lo;
  Uefi::Parser parser(bytes.data(), static_cast<int>(bytes.size()));
  Common::Error e = lo.Fill(parser);
  if (e.Failed()) {
    FUZZ_CHECK(e.GetCode() == Uefi::kUefiNoDevicePath);
    return 0;
  }
  FUZZ_CHECK(parser.Left() >= 0 && static_cast<std::size_t>(parser.Left()) <= size);
  const unsigned int verify = lo.Verify().GetCode();
  FUZZ_CHECK(verify == 0 || verify == Uefi::kUefiBadLoadOption);

  Uefi::Constructor first;
  e = lo.ToArray(first);
  if (e.Failed()) {
    FUZZ_CHECK(e.GetCode() == Uefi::kUefiBadLoadOption && first.Size() == 0);
    return 0;
  }
  Uefi::LoadOptionsImpl back;
  Uefi::Parser again(first.Data().data(), static_cast<int>(first.Size()));
  FUZZ_CHECK(back.Fill(again).IsSuccess());
  FUZZ_CHECK(again.Left() == 0);
  FUZZ_CHECK(back.nodes.size() == lo.nodes.size());
  FUZZ_CHECK(back.Verify().GetCode() == verify);
  Uefi::Constructor second;
  FUZZ_CHECK(back.ToArray(second).IsSuccess());
  FUZZ_CHECK(second.Data() == first.Data());
  return 0;
}
