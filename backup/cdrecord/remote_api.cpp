#include "backup/cdrecord/remote_api.h"

#include <atomic>
#include <mutex>

#include "backup/cdrecord/cdrecord_list.h"
#include "backup/tape_drive.h"

namespace backupmedia {

namespace {

// The probing runs the recording program while this is held, so that two
// threads never probe at once.
std::mutex LocalMutex;
RecorderList g_optical, g_tapes;
bool g_opticalFilled = false, g_tapesFilled = false;
std::atomic<RemoteRecorderListFunction> RemoteRecorderListHook{nullptr};
std::atomic<const TapeDiscovery*> g_tapeDiscovery{nullptr};

}  // namespace

void SetRemoteRecorderListHook(RemoteRecorderListFunction hook) { RemoteRecorderListHook.store(hook); }

void SetTapeDiscoveryForTesting(const TapeDiscovery* where) { g_tapeDiscovery.store(where); }

void GetRemoteRecordersList(const void* computer, unsigned int kind, RecorderList& list) {
  if (computer != nullptr) {
    if (RemoteRecorderListFunction hook = RemoteRecorderListHook.load()) hook(computer, kind, &list);
    return;
  }
  std::lock_guard<std::mutex> hold(LocalMutex);
  const RecorderList* cache = nullptr;
  if (kind == kRecorderOptical) {
    if (!g_opticalFilled) {
      GetCDRecordersList(g_optical);
      g_opticalFilled = true;
    }
    cache = &g_optical;
  } else if (kind == kRecorderTape) {
    if (!g_tapesFilled) {
      const TapeDiscovery* where = g_tapeDiscovery.load();
      GetTapeRecordersList(g_tapes, where ? *where : TapeDiscovery());
      g_tapesFilled = true;
    }
    cache = &g_tapes;
  }
  if (cache != nullptr) list.insert(list.end(), cache->begin(), cache->end());
}

void DiscardRemoteRecordersList(const void* computer) {
  if (computer != nullptr) {
    if (RemoteRecorderListFunction hook = RemoteRecorderListHook.load()) hook(computer, 0, nullptr);
    return;
  }
  std::lock_guard<std::mutex> hold(LocalMutex);
  g_optical.clear();
  g_tapes.clear();
  g_opticalFilled = g_tapesFilled = false;
}

}  // namespace backupmedia
