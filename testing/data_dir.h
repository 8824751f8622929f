#pragma once

#include <string>

namespace Testing {

// The absolute path of a folder of the source tree, given relative to its
// root (tests pass KESTROM_TEST_DATA_DIR, their own folder under tests/).
// Only this file's object knows where the tree lies, so every other test
// object compiles the same in any checkout and is shared by the build cache.
std::string SourcePath(const std::string& relative);

}  // namespace Testing
