#pragma once

// The directory copy of the file-level backup, which the boot repairs use
// to bring a whole boot folder over. That library comes later; until it
// installs its copier here, AdvancedCopyDirs answers the unsupported error
// 0x4000E and the repair that needs it fails. Tests install
// testing/advanced_copy_standin.h.

#include <functional>

#include "common/error.h"

class i_dir;
class rio_dir;
class advanced_copy_callback;

namespace kiv {

// Copies the tree of `source` into `target`, replacing files; `stopped` is
// set when the copy ended early without an error of its own.
using AdvancedCopyDirsFunction =
    std::function<Common::Error(i_dir* source, rio_dir* target, bool, bool& stopped, advanced_copy_callback*)>;

// Installs the copier and answers the one it replaces.
AdvancedCopyDirsFunction SetAdvancedCopyDirs(AdvancedCopyDirsFunction copier);

}  // namespace kiv

[[nodiscard]] Common::Error AdvancedCopyDirs(i_dir* source, rio_dir* target, bool, bool& stopped,
                                             advanced_copy_callback* callback);
