#include <mutex>

#include "common/text_table.h"
#include "file/file_error.h"
#include "file/per_file_backup.h"

namespace {

std::mutex g_perFileBackupMutex;
PerFileBackupLayer::Call g_perFileBackupCall;
// Until the local routines exist, the local directory leaves both jobs to
// the common writer and chunk processor.
Common::Error Unsupported() { return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED); }
Common::Error g_perFileBackupResult = Unsupported();

}  // namespace

Common::Error PosixBackupFile(rio_dir* dir, const file_identifier* id,
                              const backup_file_params& params) {
  std::lock_guard<std::mutex> lock(g_perFileBackupMutex);
  const unsigned int count = g_perFileBackupCall.count + 1;
  g_perFileBackupCall = {1, static_cast<const void*>(dir), id, nullptr, static_cast<void*>(params.writer), count};
  return g_perFileBackupResult;
}

Common::Error PosixRestoreFile(ro_dir* dir, const unsigned short* name,
                               const restore_file_params& params) {
  std::lock_guard<std::mutex> lock(g_perFileBackupMutex);
  const unsigned int count = g_perFileBackupCall.count + 1;
  g_perFileBackupCall = {2, static_cast<const void*>(dir), nullptr, name, static_cast<void*>(params.reader), count};
  return g_perFileBackupResult;
}

namespace PerFileBackupLayer {

void Reset(const Common::Error& result) {
  std::lock_guard<std::mutex> lock(g_perFileBackupMutex);
  g_perFileBackupCall = Call();
  g_perFileBackupResult = result;
}

void Reset() { Reset(Unsupported()); }

Call LastCall() {
  std::lock_guard<std::mutex> lock(g_perFileBackupMutex);
  return g_perFileBackupCall;
}

}  // namespace PerFileBackupLayer
