#pragma once

// What the HFS+ processor targets share: which of the processor's errors
// tell of a damaged volume.

#include <string>

#include "common/error.h"
#include "fuzz/file_system.h"
#include "resizer/errors.h"

namespace Fuzz {

// The internal errors by which the HFS+ processor's reads, its editing
// stack and a resize report a damaged volume; any other internal error is
// a fault of the engine.
inline bool IsHfsVolumeError(const Common::Error& e) {
  if (Fuzz::IsVolumeError(e)) return true;
  if (e.GetCode() != resizer::kInternalError) return false;
  static const char* const kTexts[] = {
      "Internal error: Invalid node number",
      "Internal error: Invalid btree level",
      "Internal error: Invalid record offset",
      "Internal error: Invalid record key",
      "Internal error: Bitmap formed by check differs from original",
      "Internal error: Invalid fork type",
      "Internal error: Invalid record",
      "Internal error: Block is out of the volume",
      "Internal error: UTF-8 string is corrupted",
      "Internal error: Cannot exclude swap file",
      "Internal error: Pointer has NULL value",
      "Internal error: Journal on other device is not supported",
      // What a resize's tree edits and special files find damaged beyond
      // what the check reads.
      "Internal error: Invalid node kind",
  };
  const Common::WString text = e.GetText();
  const std::string narrow(text.begin(), text.end());
  for (const char* known : kTexts)
    if (narrow == known) return true;
  return false;
}

}  // namespace Fuzz
