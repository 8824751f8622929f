#include "archive/temp_path.h"

#include <atomic>
#include <string>

#include "common/env.h"
#include "common/text.h"

namespace Archive {

namespace {

// The process-wide slot is set once at start-up before other threads use the
// archive layer; atomic all the same, so a late change is no data race.
std::atomic<GetTempFilePathCallback> g_tempPathProcessWide{nullptr};
thread_local GetTempFilePathCallback g_tempPathThread = nullptr;

}  // namespace

Common::WString DefaultGetTempFilePath(const Common::WString& name) {
  std::string dir = Common::GetEnvVariable("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir.push_back('/');
  return Common::Utf8ToWString(dir) + name;
}

Common::WString UseDefaultTempFilePath(const Common::WString& name) { return DefaultGetTempFilePath(name); }

GetTempFilePathCallback GetArchiveGetTempFilePathCallback() {
  if (g_tempPathThread == &UseDefaultTempFilePath) return &DefaultGetTempFilePath;
  if (g_tempPathThread) return g_tempPathThread;
  if (GetTempFilePathCallback callback = g_tempPathProcessWide.load(std::memory_order_acquire))
    return callback;
  return &DefaultGetTempFilePath;
}

GetTempFilePathCallback SetArchiveGetTempFilePathCallback(GetTempFilePathCallback callback,
                                                          bool processWide) {
  if (processWide) return g_tempPathProcessWide.exchange(callback, std::memory_order_acq_rel);
  GetTempFilePathCallback previous = g_tempPathThread;
  g_tempPathThread = callback;
  return previous;
}

Common::WString CallArchiveGetTempFilePathCallback(const Common::WString& name) {
  return GetArchiveGetTempFilePathCallback()(name);
}

}  // namespace Archive
