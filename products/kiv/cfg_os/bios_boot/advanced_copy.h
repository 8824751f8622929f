#pragma once

// The folder copy the boot repairs use to bring a whole boot folder over:
// the file-level backup's AdvancedCopyDirs (file/backup/advanced_copy.h),
// reached through CopyBootFolder. A test may put a copier of its own in
// its place with SetAdvancedCopyDirs (testing/advanced_copy_standin.h); the
// installed copier takes every call while it is set.

#include <functional>

#include "common/error.h"
#include "file/backup/advanced_copy.h"

class i_dir;
class rio_dir;

namespace kiv {

// Copies the tree of `source` into `target`, replacing files; `stopped` is
// set when the copy ended early without an error of its own.
using AdvancedCopyDirsFunction =
    std::function<Common::Error(i_dir* source, rio_dir* target, bool, bool& stopped, advanced_copy_callback*)>;

// Installs the copier (an empty one brings the real copy back) and answers
// the one it replaces.
AdvancedCopyDirsFunction SetAdvancedCopyDirs(AdvancedCopyDirsFunction copier);

// The installed copier while one is set, otherwise AdvancedCopyDirs.
[[nodiscard]] Common::Error CopyBootFolder(i_dir* source, rio_dir* target, bool flag, bool& stopped,
                                           advanced_copy_callback* callback);

}  // namespace kiv
