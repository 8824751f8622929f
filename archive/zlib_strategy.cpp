#include "archive/zlib_strategy.h"

namespace Archive {

namespace ZlibStrategy {

StreamType GetStreamTypeByChunkId(char id) noexcept {
  switch (id) {
    case 'l':
    case 'n':
      return kZlibWrapped;
    case 'm':
      return kZlibBlockData;
    default:
      return kRawDeflate;
  }
}

int GetWindowBitsByType(StreamType type) noexcept {
  switch (type) {
    case kRawDeflate:
      return -15;
    case kZlibWrapped:
    case kZlibBlockData:
      return 15;
  }
  return 0;
}

}  // namespace ZlibStrategy

int ZlibLevel(CompressionLevel level) noexcept {
  if (level == 0 || level == 1) return 0;
  if (level >= 2 && level <= 10) return level - 1;
  return 1;
}

bool UsesFastZip(ZlibStrategy::StreamType type, CompressionLevel level) noexcept {
  return type == ZlibStrategy::kZlibBlockData && (level == 2 || level == 12);
}

}  // namespace Archive
