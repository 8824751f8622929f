#include "host/backup_common.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/env.h"
#include "common/text.h"
#include "da_api/da_tokens.h"
#include "enterprise/file_manager/vfs/local_provider.h"
#include "file/file_name.h"
#include "file/unix/posix_dir.h"
#include "host/da_engine.h"
#include "host/last_error.h"
#include "host/log.h"
#include "host/result_codes.h"
#include "processor/gc.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "resizer/reiser4/reiser4_processor.h"
#include "resizer/simple/simple_processors.h"
#include "resizer/xfs/xfs_processor.h"

namespace backup_common_cpp { namespace {

// The engine's start-up flags on the host road: 0x200 keeps it from loading
// the local computer, whose disks are the host's own.
constexpr unsigned int kHostDaStartupFlags = 0x1210;
constexpr char kPartitionListVariable[] = "KESTROM_PROC_PARTITIONS_LOCATION";

// The partition list the engine reads: `value`, or none set when empty.
void SetPartitionList(const std::string& value) {
  const Common::WString name = Common::Utf8ToWString(kPartitionListVariable);
  if (value.empty())
    Common::ClearEnvVariable(name.c_str());
  else
    (void)Common::SetEnvVariable(name.c_str(), Common::Utf8ToWString(value).c_str());
}

Common::StaticMutex g_qbxLock;
// The callback the last start-up found in force: after a shutdown the
// library's own callback stays installed and hands its requests on to it,
// so the archive layer still makes its temporary files where it would
// without the library.
std::atomic<Archive::GetTempFilePathCallback> g_tempPathBeforeStartup{&Archive::DefaultGetTempFilePath};
std::shared_ptr<Qbx> g_qbx;       // guarded by g_qbxLock
unsigned int g_qbxStartups = 0;   // guarded by g_qbxLock

void ApplyLoggingPrefs() {
  const char* console = std::getenv("VNT_CONSOLE_LOG");
  if (!console || console[0] != '1') SetConsoleLogging(0);

  const char* level = std::getenv("VNT_LOG_LEVEL");
  if (!level) {
    SetLogLevel(2);
    return;
  }
  // strtol's reading: leading blanks and a sign, digits up to the first other
  // character, none at all giving 0; the low 32 bits are kept.
  const auto value = static_cast<std::uint32_t>(std::strtol(level, nullptr, 10));
  if (value <= 4) {
    SetLogLevel(static_cast<int>(value));
    return;
  }
  VNT_LOG(1, "Incorrect log level value (%s) in VNT_LOG_LEVEL", level);
  SetLogLevel(2);
}

} }  // namespace backup_common_cpp

LoggingPrefs::LoggingPrefs() { backup_common_cpp::ApplyLoggingPrefs(); }

namespace backup_common_cpp { namespace {
// Constructed when the library is loaded, before any exported call.
const LoggingPrefs g_loggingPrefs;
} }  // namespace backup_common_cpp

// --- the state ----------------------------------------------------------------

Qbx::Qbx() {
  VNT_LOG(3, "Init DaApi");
  Processor::GC::Attach();
  bool engineStarted = false;
  bool primed = false;
  try {
    DaEnableResizer();
    // The processors that the local-machine layer enables at load (XFS,
    // HFS+ and HFSX, GFS2, Reiser4; JFS comes with the resizers above) are
    // enabled right here, until that layer exists.
    EnableXFS();
    EnableHFSPLUS();
    EnableHFSX();
    EnableGFS2();
    EnableREISER4();
    m_partitionListBefore = Common::GetEnvVariable(backup_common_cpp::kPartitionListVariable);
    primed = LocalComputer::prime("/dev/null");
    Host::EngineStartup(backup_common_cpp::kHostDaStartupFlags);
    engineStarted = true;

    {
      std::shared_ptr<FileManagement::VfsProvidersRepo> repo =
          FileManagement::VFSProviderManager::CreateProvidersRepo();
      FileManagement::GetDefaultVfsProviders(repo);
      auto token = std::make_unique<ProvidersToken>();
      FileManagement::RegisterVfsProviders(repo);
      m_providersToken = std::move(token);
    }

    Archive::GetTempFilePathCallback saved = Archive::GetArchiveGetTempFilePathCallback();
    // A start-up after an earlier shutdown finds its own callback still in
    // force; saving it would make every request call itself.
    if (saved == &Qbx::getSandbox) saved = &Archive::DefaultGetTempFilePath;
    m_savedTempPath = saved;
    backup_common_cpp::g_tempPathBeforeStartup.store(saved, std::memory_order_release);
    Archive::SetArchiveGetTempFilePathCallback(&Qbx::getSandbox, true);
  } catch (...) {
    // Undo what this start-up did, so that the next Backup_Init starts from
    // scratch instead of starting the engine a second time.
    VNT_LOG(3, "Deinit DaApi");
    if (engineStarted) Host::EngineCleanup();
    if (primed) backup_common_cpp::SetPartitionList(m_partitionListBefore);
    Processor::GC::Detach();
    throw;
  }
}

Qbx::~Qbx() {
  VNT_LOG(3, "Deinit DaApi");
  m_mutex.Lock();
  m_providersToken.reset();
  Host::EngineCleanup();
  // The engine may be started again in this process without the library (a
  // local computer of its own): it must read the list it read before.
  backup_common_cpp::SetPartitionList(m_partitionListBefore);
  Processor::GC::Detach();
  m_mutex.Unlock();
}

std::shared_ptr<Qbx> Qbx::Current() {
  Common::ScopedLock<Common::StaticMutex> guard(backup_common_cpp::g_qbxLock);
  return backup_common_cpp::g_qbx;
}

void Qbx::SetSandbox(const Common::WString& sandbox) {
  m_mutex.Lock();
  m_sandbox = sandbox;
  m_mutex.Unlock();
}

Common::WString Qbx::getSandbox(const Common::WString& name) {
  const std::shared_ptr<Qbx> state = Current();
  if (!state) return backup_common_cpp::g_tempPathBeforeStartup.load(std::memory_order_acquire)(name);

  Common::WString sandbox;
  Common::WString defaultPath;
  state->m_mutex.Lock();
  try {
    sandbox = state->m_sandbox;
    Archive::GetTempFilePathCallback saved =
        state->m_savedTempPath ? state->m_savedTempPath : &Archive::DefaultGetTempFilePath;
    defaultPath = saved(name);
  } catch (...) {
    state->m_mutex.Unlock();
    throw;
  }
  state->m_mutex.Unlock();
  if (sandbox.empty()) return defaultPath;

  // A directory object on a missing path is valid, so the directory itself
  // is asked whether it is there.
  posix_dir root(OSFiles()->Path());
  std::unique_ptr<rio_dir> dir(root.OpenDir(sandbox.c_str()));
  std::unique_ptr<i_dir::iterator> self;
  if (dir && !dir->IsErrorPending()) self.reset(dir->GetSelfIterator());
  const bool usable = self && !self->IsErrorPending() && self->FileType() >= FILE_TYPE_DIRECTORY &&
                      !dir->IsErrorPending();
  const unsigned short* full = usable ? dir->FullPath() : nullptr;
  if (!full) {
    VNT_LOG(0, "Path '%s' is not accessible. Fallback to the default implementation.",
            ConvertFileNameToAscii(sandbox.c_str()).c_str());
    return defaultPath;
  }
  const Common::WString::size_type slash = defaultPath.rfind(u'/');
  const Common::WString file =
      slash == Common::WString::npos ? defaultPath : defaultPath.substr(slash + 1);
  return Common::WString(full) + file;
}

// --- start-up and shutdown ------------------------------------------------------

extern "C" int Backup_Init() {
  SetConsoleLogging(0);
  VNT_LOG(3, "Init backup api");
  {
    Common::ScopedLock<Common::StaticMutex> guard(backup_common_cpp::g_qbxLock);
    if (backup_common_cpp::g_qbx) {
      ++backup_common_cpp::g_qbxStartups;
      return 0;
    }
  }
  // A shared pointer that cannot take the state disposes of it (engine
  // stopped, collector detached) before the exception goes on.
  std::shared_ptr<Qbx> state(new Qbx);
  Common::ScopedLock<Common::StaticMutex> guard(backup_common_cpp::g_qbxLock);
  backup_common_cpp::g_qbx = std::move(state);
  backup_common_cpp::g_qbxStartups = 1;
  return 0;
}

extern "C" int Backup_Deinit() {
  VNT_LOG(3, "Deinit backup api");
  // From a callback of a running call, or its snapshot, the shutdown would
  // wait for the call that waits for it; the engine stays for that call.
  if (Host::InLibraryCall()) {
    Host::LogOwnFailure("The library cannot be shut down from inside one of its own calls; it stays started.");
    return static_cast<int>(Host::kResultInvalidArgument);
  }
  {
    Common::ScopedLock<Common::StaticMutex> guard(backup_common_cpp::g_qbxLock);
    if (backup_common_cpp::g_qbxStartups == 0) return 0;
    if (backup_common_cpp::g_qbxStartups > 1) {
      --backup_common_cpp::g_qbxStartups;
      return 0;
    }
  }
  // The last shutdown stops the engine, which calls on the host's other
  // threads are using: it waits for them to end, the file calls first
  // (one with a snapshot takes the turn inside its run), then the turn's
  // holder, and stops the engine holding the turn.
  Host::WaitForFileCalls();
  const Host::EngineTurn turn;
  std::shared_ptr<Qbx> state;
  {
    Common::ScopedLock<Common::StaticMutex> guard(backup_common_cpp::g_qbxLock);
    if (backup_common_cpp::g_qbxStartups == 0) return 0;
    if (--backup_common_cpp::g_qbxStartups > 0) return 0;
    state = std::move(backup_common_cpp::g_qbx);
    backup_common_cpp::g_qbx.reset();
  }
  // The last copy, wherever it is released, disposes of the state.
  state.reset();
  return 0;
}

extern "C" int BackupIo_Init() { return Backup_Init(); }
extern "C" int BackupIo_Deinit() { return Backup_Deinit(); }

unsigned int BackupStartupCount() {
  Common::ScopedLock<Common::StaticMutex> guard(backup_common_cpp::g_qbxLock);
  return backup_common_cpp::g_qbxStartups;
}

namespace Vantorell::Backup {

Initer::Initer() { Backup_Init(); }
Initer::~Initer() { Backup_Deinit(); }

void Initer::setSandbox(const char* path) {
  const std::shared_ptr<Qbx> state = Qbx::Current();
  if (!state) return;
  state->SetSandbox(path ? ConvertFileNameFromAscii(path) : Common::WString());
}

}  // namespace Vantorell::Backup

bool LocalComputer::prime(const char* path) {
  static const Common::WString kName = Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION");
  const Common::WString value = Common::Utf8ToWString(path ? path : "");
  if (!Common::SetEnvVariable(kName.c_str(), value.c_str())) {
    VNT_LOG(0, "Cannot set the environment: %d.", EINVAL);
    return false;
  }
  return true;
}
