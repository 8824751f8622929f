#include "processor/backup/snap_restore_handler.h"

#include <atomic>

namespace DaProcessor {

namespace {

std::atomic<SnapRestoreHandler>& SnapRestoreHandlerSlot() {
  static std::atomic<SnapRestoreHandler> slot{nullptr};
  return slot;
}

}  // namespace

SnapRestoreHandler SetSnapRestoreHandler(SnapRestoreHandler handler) { return SnapRestoreHandlerSlot().exchange(handler); }

SnapRestoreHandler GetSnapRestoreHandler() { return SnapRestoreHandlerSlot().load(); }

}  // namespace DaProcessor
