#pragma once

// Replaces a text file of a restored system without ever writing over it:
// the new text goes into a file of its own in the same directory, which then
// takes the old one's place, its mode and owner kept. A failure before the
// old file is removed leaves it as it was; a refused rename leaves the whole
// new text under the temporary name (`<name>.kestrom-new`). A volume whose
// free room is less than the new text is refused before anything is
// written.

#include <string>

#include "common/error.h"
#include "common/text.h"
#include "file/file.h"

namespace RestoreAnywhere {

// The suffix of the temporary file.
extern const char kTemporarySuffix[];

// Empty on success; otherwise the failing step's error (0x40004 for a short
// write).
Common::Error ReplaceFile(rio_dir& directory, const Common::WString& name, const std::string& text);

}  // namespace RestoreAnywhere
