#include "file/filesys/mount_handler.h"

#include <mutex>
#include <new>

#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"

ReferenceCount::~ReferenceCount() = default;

FileSystemMountHandler::~FileSystemMountHandler() = default;

void FileSystemMountHandler::Flush() {}

Common::StaticMutex& FileSystemMountHandler::GlobalMountLock() noexcept {
  static Common::StaticMutex lock;
  return lock;
}

FileSystemMountHandler::DriverMapType& FileSystemMountHandler::DriverMap() {
  static DriverMapType map;
  return map;
}

void FileSystemMountHandler::Release() {
  const unsigned int partitionId = m_partitionId;
  if (DecRef() != 0) return;
  if (partitionId == 0) {
    delete this;
    return;
  }
  // Between the decrement and the lock another mount may have taken this
  // handler from the map; then it stays (its count is above 0 again), and
  // that mount's last release deletes it. `this` may be gone already when
  // that release ran first, so only the map's pointer is used from here.
  FileSystemMountHandler* doomed = nullptr;
  {
    Common::ScopedLock<Common::StaticMutex> lock(GlobalMountLock());
    DriverMapType& map = DriverMap();
    FileSystemMountHandler* registered = map.Find(partitionId);
    if (registered != nullptr && registered->RefCount() == 0) {
      map.Erase(partitionId);
      doomed = registered;
    }
    // Deleting under the lock keeps a concurrent mount from meeting a
    // half-destroyed driver; the lock is recursive for the driver's own
    // cache release.
    delete doomed;
  }
}

bool FileSystemMountHandler::Register(FileSystemMountHandler* handler, unsigned int partitionId) {
  if (handler == nullptr || partitionId == 0) return false;
  Common::ScopedLock<Common::StaticMutex> lock(GlobalMountLock());
  if (!DriverMap().Insert(partitionId, handler)) return false;
  handler->m_partitionId = partitionId;
  // Registered with a reference, so the entry never shows a count of 0 that
  // a late Release of an earlier handler of this id could take for its own.
  handler->AddRef();
  return true;
}

FileSystemMountHandler* FileSystemMountHandler::CaptureRegistered(unsigned int partitionId) {
  Common::ScopedLock<Common::StaticMutex> lock(GlobalMountLock());
  FileSystemMountHandler* handler = DriverMap().Find(partitionId);
  if (handler != nullptr) handler->AddRef();
  return handler;
}

// --- partition-id map ---

FileSystemMountHandler::DriverMapType::~DriverMapType() {
  Flush();
  m_map.clear();
}

void FileSystemMountHandler::DriverMapType::Flush() {
  Common::ScopedLock<Common::StaticMutex> lock(GlobalMountLock());
  for (auto& [id, handler] : m_map) {
    try {
      handler->Flush();
    } catch (const Common::Error& error) {
      // At exit nobody is left to report to; the trace keeps the reason.
      Common::Event(Common::kEventError, error);
    }
  }
}

FileSystemMountHandler* FileSystemMountHandler::DriverMapType::Find(unsigned int partitionId) const {
  auto found = m_map.find(partitionId);
  return found == m_map.end() ? nullptr : found->second;
}

bool FileSystemMountHandler::DriverMapType::Insert(unsigned int partitionId, FileSystemMountHandler* handler) {
  return m_map.emplace(partitionId, handler).second;
}

void FileSystemMountHandler::DriverMapType::Erase(unsigned int partitionId) { m_map.erase(partitionId); }

// --- out-of-memory scope ---

namespace mount_handler_cpp { namespace {

thread_local unsigned int t_newHandlerDepth = 0;
std::once_flag g_newHandlerOnce;
std::new_handler g_previousNewHandler = nullptr;

void FileSystemOutOfMemory() {
  if (t_newHandlerDepth > 0) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  if (g_previousNewHandler != nullptr) {
    g_previousNewHandler();
    return;
  }
  throw std::bad_alloc();
}

} }  // namespace mount_handler_cpp

FileSystemMountHandler::NewHandler::NewHandler() {
  std::call_once(mount_handler_cpp::g_newHandlerOnce, [] { mount_handler_cpp::g_previousNewHandler = std::set_new_handler(mount_handler_cpp::FileSystemOutOfMemory); });
  ++mount_handler_cpp::t_newHandlerDepth;
}

FileSystemMountHandler::NewHandler::~NewHandler() { --mount_handler_cpp::t_newHandlerDepth; }

unsigned int FileSystemMountHandler::NewHandler::Depth() noexcept { return mount_handler_cpp::t_newHandlerDepth; }
