#include "processor/backup/compression.h"

namespace DaProcessor {

unsigned int GetCompressionAlgorithm(Compression compression) {
  switch (compression) {
    case None: return 0;
    case Normal: return 1;
    case High: return 5;
    case Maximum: return 11;
  }
  return 3;
}

CompressionLevel ConvertCompressionLevel(Compression compression) {
  switch (compression) {
    case None: return 0;
    case Normal: return 2;
    case High: return 4;
    case Maximum: return 10;
  }
  return 2;
}

}  // namespace DaProcessor
