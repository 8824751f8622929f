// Name masks from outside (file-set masks, exclusion lists): any mask
// against any name, with any flags, with and without a directory whose
// separator is the slash, ends without a fault and within bounded work,
// and a mask without special characters matches itself.

#include <string>

#include "common/endian.h"
#include "file/unix/posix_dir.h"
#include "fuzz/fuzz.h"
#include "processor/file/file_match.h"

namespace {

bool IsPlain(const std::u16string& text) {
  for (char16_t c : text)
    if (c == u'*' || c == u'?' || c == u'[' || c == u']' || c == u'\\' || c == u'(' || c == u')' || c == u',' ||
        c == u'|' || c == u'/')
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static posix_dir slash("/");
  const unsigned flags = (data[0] & 0x1E);
  const i_dir* dir = (data[0] & 1) != 0 ? &slash : nullptr;
  // The rest: mask, a zero byte, name; two bytes a UTF-16 unit.
  std::u16string mask, name;
  std::u16string* into = &mask;
  for (std::size_t i = 1; i + 1 < size; i += 2) {
    const char16_t unit = static_cast<char16_t>(Common::LoadLE16(data + i));
    if (unit == 0 && into == &mask) {
      into = &name;
      continue;
    }
    if (unit != 0) into->push_back(unit);
  }
  const Processor::String m(reinterpret_cast<const UChar*>(mask.data()), static_cast<int32_t>(mask.size()));
  const Processor::String n(reinterpret_cast<const UChar*>(name.data()), static_cast<int32_t>(name.size()));
  (void)Processor::FileMatch(m, n, flags, dir);
  (void)Processor::FileMatch(n, m, flags, dir);
  if (IsPlain(mask) && mask.size() < 200) {
    FUZZ_CHECK(Processor::FileMatch(m, m, flags, dir));
  }
  return 0;
}
