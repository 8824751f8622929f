#include "processor/backup/archive_location.h"

namespace DaProcessor {

std::unique_ptr<ImageStream> CreateArchiveLocation(ImageArchive*, const Processor::String&) { return nullptr; }

bool IsServerBusyError(const Common::Error& error) {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetCode() == kServerBusyCode) return true;
  return false;
}

}  // namespace DaProcessor
