#pragma once

// How hard a backup compresses, as the operations name it, and what that
// means for image archives and for file archives.

#include "archive/zlib_strategy.h"

namespace DaProcessor {

enum Compression : unsigned int { None = 0, Normal = 1, High = 2, Maximum = 3 };

// The image compression code: 0, 1, 5, 11; any other value 3.
unsigned int GetCompressionAlgorithm(Compression compression);
// The file-archive and deduplication level: 0, 2, 4, 10; any other value 2.
CompressionLevel ConvertCompressionLevel(Compression compression);

}  // namespace DaProcessor
