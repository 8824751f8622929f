#include "backup/cdrecord/remote_api.h"

#include <atomic>
#include <mutex>

#include "backup/cdrecord/cdrecord_list.h"
#include "backup/tape_drive.h"

namespace backupmedia {

namespace remote_api_cpp { namespace {

// The probing runs the recording program while this is held, so that two
// threads never probe at once.
std::mutex LocalMutex;
RecorderList g_optical, g_tapes;
bool g_opticalFilled = false, g_tapesFilled = false;
std::atomic<RemoteRecorderListFunction> RemoteRecorderListHook{nullptr};
std::atomic<const TapeDiscovery*> g_tapeDiscovery{nullptr};

} }  // namespace remote_api_cpp

void SetRemoteRecorderListHook(RemoteRecorderListFunction hook) { remote_api_cpp::RemoteRecorderListHook.store(hook); }

void SetTapeDiscoveryForTesting(const TapeDiscovery* where) { remote_api_cpp::g_tapeDiscovery.store(where); }

void GetRemoteRecordersList(const void* computer, unsigned int kind, RecorderList& list) {
  if (computer != nullptr) {
    if (RemoteRecorderListFunction hook = remote_api_cpp::RemoteRecorderListHook.load()) hook(computer, kind, &list);
    return;
  }
  std::lock_guard<std::mutex> hold(remote_api_cpp::LocalMutex);
  const RecorderList* cache = nullptr;
  if (kind == kRecorderOptical) {
    if (!remote_api_cpp::g_opticalFilled) {
      GetCDRecordersList(remote_api_cpp::g_optical);
      remote_api_cpp::g_opticalFilled = true;
    }
    cache = &remote_api_cpp::g_optical;
  } else if (kind == kRecorderTape) {
    if (!remote_api_cpp::g_tapesFilled) {
      const TapeDiscovery* where = remote_api_cpp::g_tapeDiscovery.load();
      GetTapeRecordersList(remote_api_cpp::g_tapes, where ? *where : TapeDiscovery());
      remote_api_cpp::g_tapesFilled = true;
    }
    cache = &remote_api_cpp::g_tapes;
  }
  if (cache != nullptr) list.insert(list.end(), cache->begin(), cache->end());
}

void DiscardRemoteRecordersList(const void* computer) {
  if (computer != nullptr) {
    if (RemoteRecorderListFunction hook = remote_api_cpp::RemoteRecorderListHook.load()) hook(computer, 0, nullptr);
    return;
  }
  std::lock_guard<std::mutex> hold(remote_api_cpp::LocalMutex);
  remote_api_cpp::g_optical.clear();
  remote_api_cpp::g_tapes.clear();
  remote_api_cpp::g_opticalFilled = remote_api_cpp::g_tapesFilled = false;
}

}  // namespace backupmedia
