#pragma once

// Start-up and shutdown of the library for the host's backup tool, the
// logging preferences applied at load, and the library state that lives
// between a start-up and its shutdown.

#include <memory>
#include <string>

#include "common/error.h"
#include "common/export.h"
#include "common/sync.h"
#include "archive/temp_path.h"

extern "C" {

// Starts the library (returns 0). A start-up step that fails throws its
// Common::Error to the caller, and leaves nothing started. Start-ups nest:
// while a state exists, a further call only counts, and only the matching
// last Backup_Deinit shuts the library down.
KESTROM_EXPORT int Backup_Init();
// Returns 0; without a matching start-up it does nothing. The last
// shutdown waits for the calls that run on the host's other threads to
// end. Made from inside a running call (its callbacks, its snapshot) it
// refuses with 65 and says why, and the library stays started.
KESTROM_EXPORT int Backup_Deinit();
// The same as Backup_Init and Backup_Deinit.
KESTROM_EXPORT int BackupIo_Init();
KESTROM_EXPORT int BackupIo_Deinit();

}  // extern "C"

namespace Vantorell::Backup {

// Ties a start-up and its shutdown to the object's lifetime.
class KESTROM_EXPORT Initer {
 public:
  Initer();
  ~Initer();
  Initer(const Initer&) = delete;
  Initer& operator=(const Initer&) = delete;

  // The directory (in the local file-name code page; null means none) under
  // which the archive layer's temporary files are created. Without a started
  // library it has no effect.
  static void setSandbox(const char* path);
};

}  // namespace Vantorell::Backup

// Applies VNT_CONSOLE_LOG and VNT_LOG_LEVEL to the host's logging; one
// instance is constructed when the library is loaded.
class KESTROM_EXPORT LoggingPrefs {
 public:
  LoggingPrefs();
};

// The library state between a start-up and its shutdown. Its construction
// starts the engine; its disposal stops it.
class Qbx {
 public:
  Qbx();
  ~Qbx();
  Qbx(const Qbx&) = delete;
  Qbx& operator=(const Qbx&) = delete;

  // The archive layer's temporary-path callback while the library runs: the
  // default path's file name under the sandbox when one is set and usable,
  // else the default path; with no state (after a shutdown), the path of
  // the callback that the last start-up found in force.
  static Common::WString getSandbox(const Common::WString& name);

  // The current state (shared, so a shutdown meanwhile cannot free it), or
  // null.
  static std::shared_ptr<Qbx> Current();

  void SetSandbox(const Common::WString& sandbox);

 private:
  struct ProvidersToken {};

  Mutex m_mutex;  // recursive
  Common::WString m_sandbox;
  // The partition list the engine read before the start-up pointed it at
  // /dev/null (empty: none was set); the shutdown gives it back.
  std::string m_partitionListBefore;
  Archive::GetTempFilePathCallback m_savedTempPath = nullptr;
  std::unique_ptr<ProvidersToken> m_providersToken;
};

// The local machine as the host interface uses it.
class LocalComputer {
 public:
  // Makes `path` the partition list the engine reads in place of
  // /proc/partitions (KESTROM_PROC_PARTITIONS_LOCATION). The value is kept
  // inside the library: the host's own environment is never changed. False
  // (with the failure logged) when it cannot be set.
  static bool prime(const char* path);

  // A file road's reduced partition list at `path` (a temporary file),
  // in use until close(). With `descriptor` the file has no name any more
  // and `path` reaches it through that descriptor, which close() closes:
  // a process killed meanwhile leaves no list behind.
  LocalComputer() = default;
  ~LocalComputer();
  LocalComputer(const LocalComputer&) = delete;
  LocalComputer& operator=(const LocalComputer&) = delete;
  void use(const std::string& path, int descriptor = -1) {
    m_path = path;
    m_descriptor = descriptor;
  }
  // False when no list is in use. Otherwise the engine reads /dev/null
  // again (false when that cannot be set), the file goes and the engine's
  // current computer is closed.
  bool close();

 private:
  std::string m_path;
  int m_descriptor = -1;
};

// The number of start-ups that are not yet shut down (0 when the library is
// not started).
KESTROM_EXPORT unsigned int BackupStartupCount();
