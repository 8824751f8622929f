#include "testing/data_dir.h"

namespace Testing {

std::string SourcePath(const std::string& relative) { return std::string(KESTROM_SOURCE_ROOT) + "/" + relative; }

}  // namespace Testing
