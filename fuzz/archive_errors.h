#pragma once

// The failures the file archive's readers may answer for any input: a file
// error, a broken deflate stream and, where the reader takes item data
// from elsewhere, data that is not at hand.

#include "archive/errors.h"
#include "common/error.h"
#include "file/file_error.h"

namespace Fuzz {

// Success or one of those; `unavailable`: the item data's too.
inline bool ArchiveErrorAllowed(const Common::Error& error, bool unavailable) {
  const unsigned int code = error.GetCode();
  return code == 0 || File::IsFileErrorCode(code) || code == Archive::kZlibFailed ||
         (unavailable && code == Archive::kItemDataUnavailable);
}

// The same for `error` and its causes, 8 deep.
inline bool ArchiveChainAllowed(Common::Error error, bool unavailable) {
  for (int depth = 0; error.Failed() && depth < 8; ++depth) {
    if (!ArchiveErrorAllowed(error, unavailable)) return false;
    error = error.GetSuberror();
  }
  return true;
}

}  // namespace Fuzz
