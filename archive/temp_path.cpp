#include "archive/temp_path.h"

#include <atomic>
#include <string>

#include "common/env.h"
#include "common/text.h"

namespace Archive {

namespace temp_path_cpp { namespace {

// The process-wide slot is set once at start-up before other threads use the
// archive layer; atomic all the same, so a late change is no data race.
std::atomic<GetTempFilePathCallback> g_tempPathProcessWide{nullptr};
thread_local GetTempFilePathCallback g_tempPathThread = nullptr;

} }  // namespace temp_path_cpp

Common::WString DefaultGetTempFilePath(const Common::WString& name) {
  std::string dir = Common::GetEnvVariable("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir.push_back('/');
  return Common::Utf8ToWString(dir) + name;
}

Common::WString UseDefaultTempFilePath(const Common::WString& name) { return DefaultGetTempFilePath(name); }

GetTempFilePathCallback GetArchiveGetTempFilePathCallback() {
  if (temp_path_cpp::g_tempPathThread == &UseDefaultTempFilePath) return &DefaultGetTempFilePath;
  if (temp_path_cpp::g_tempPathThread) return temp_path_cpp::g_tempPathThread;
  if (GetTempFilePathCallback callback = temp_path_cpp::g_tempPathProcessWide.load(std::memory_order_acquire))
    return callback;
  return &DefaultGetTempFilePath;
}

GetTempFilePathCallback SetArchiveGetTempFilePathCallback(GetTempFilePathCallback callback,
                                                          bool processWide) {
  if (processWide) return temp_path_cpp::g_tempPathProcessWide.exchange(callback, std::memory_order_acq_rel);
  GetTempFilePathCallback previous = temp_path_cpp::g_tempPathThread;
  temp_path_cpp::g_tempPathThread = callback;
  return previous;
}

Common::WString CallArchiveGetTempFilePathCallback(const Common::WString& name) {
  return GetArchiveGetTempFilePathCallback()(name);
}

}  // namespace Archive
