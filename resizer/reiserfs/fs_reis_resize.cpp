// Resizing and moving a ReiserFS volume: not available yet.

#include "resizer/errors.h"
#include "resizer/reiserfs/fs_reis.h"

namespace resizer {

void ReiserFSProcessor::CalculateResize(const FormatParameters&, ReiserFSProcessor&) {
  throw ResizeImpossible(COMMON_LOCATION);
}

void ReiserFSProcessor::Resize(FSProcessor*) { throw ResizeImpossible(COMMON_LOCATION); }

unsigned long long ReiserFSProcessor::RemapBlock(unsigned long long) {
  ThrowInternal(COMMON_LOCATION, "Internal error: no block remapping prepared");
}

}  // namespace resizer
