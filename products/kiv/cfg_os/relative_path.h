#pragma once

// Windows-style relative paths ("system32\ntoskrnl.exe", "WINDOWS") opened
// one component at a time, so they resolve on every tree whatever its
// separator.

#include <memory>

#include "common/text.h"
#include "file/file.h"

namespace kiv {
namespace cfg_os_detail {

// The directory the path names below `dir` (a new object; null when a
// component cannot be opened; "" and "." give a new handle on `dir`). A
// failure's error is taken out of the directory it was stored in.
std::unique_ptr<i_dir> OpenRelativeDir(i_dir* dir, const Common::WString& path);

// Splits off the last component: `folder` gets the rest, `name` the last.
void SplitLastComponent(const Common::WString& path, Common::WString& folder, Common::WString& name);

}  // namespace cfg_os_detail
}  // namespace kiv
