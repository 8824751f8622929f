#include "host/temp_path.h"

#include <atomic>
#include <string>

#include "common/env.h"
#include "common/text.h"

namespace Archive {

namespace {

std::atomic<GetTempFilePathCallback> g_tempPathProcessWide{nullptr};
thread_local GetTempFilePathCallback g_tempPathThread = nullptr;

}  // namespace

Common::WString DefaultGetTempFilePath(const Common::WString& name) {
  std::string dir = Common::GetEnvVariable("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir.push_back('/');
  return Common::Utf8ToWString(dir) + name;
}

GetTempFilePathCallback GetArchiveGetTempFilePathCallback() {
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

}  // namespace Archive
