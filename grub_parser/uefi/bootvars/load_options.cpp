#include "grub_parser/uefi/bootvars/load_options.h"

#include "file/file_error.h"

namespace Uefi {

// The codec of load options has not landed; until it does no load option
// can be made here, and `out` is left as it was.
Common::Error LoadOptions::CreateNew(std::shared_ptr<LoadOptions>&) {
  return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

}  // namespace Uefi
