#include "file/filesys/driver.h"

#include <cstring>
#include <memory>
#include <vector>

#include "common/text_table.h"
#include "common/trace.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/driver_wrappers.h"
#include "resizer/snapshot_bitmap.h"

namespace driver_cpp { namespace {

[[noreturn]] void ThrowDriverUnsupported(unsigned long long location) {
  throw Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

} }  // namespace driver_cpp

// --- construction and destruction ---

FileSystemDriver::FileSystemDriver(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                   unsigned long long sectorCount, unsigned int cacheId)
    : m_sectorCount(sectorCount),
      m_sectorSize(disk != nullptr ? disk->GetSectorSize() : 0),
      m_currentDisk(disk),
      m_baseDisk(disk),
      m_firstSector(firstSector) {
  // The buffer layout puts a 64-byte header before a data area aligned to
  // the sector size, which needs a power of two of at least 64.
  if (m_sectorSize < DataBuffer::kHeaderSize || (m_sectorSize & (m_sectorSize - 1)) != 0)
    driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
  m_cache = FileSystemCache::Join(cacheId);
}

FileSystemDriver::~FileSystemDriver() {
  LeaveCacheAndFreeBuffers();
  if (m_currentDisk != m_baseDisk) {
    // An overlay that was never committed: the volume stays as it was.
    delete m_currentDisk;
    m_currentDisk = m_baseDisk;
  }
  ApplyMountFlags();
}

void FileSystemDriver::ApplyMountFlags() {
  const unsigned int flags = MountFlags();
  if (Written() && (flags & kMountNotifyChanges) != 0) {
    if (auto* disk = dynamic_cast<smart_op_disk*>(m_baseDisk)) disk->NotifyFsChanges(m_firstSector, m_sectorCount);
  }
  if ((flags & kMountUnlockVolume) != 0) {
    if (auto* volume = dynamic_cast<vol_handler*>(m_baseDisk)) {
      // Nothing can be undone any more; the trace says which volume stayed
      // locked.
      const Common::Error unlocked = volume->VolUnlock();
      if (unlocked.Failed()) {
        Common::EventField fields[2] = {
            {"partition_id", Common::LongULongVariant(PartitionId())},
            {"error", Common::ErrorVariant(unlocked)},
        };
        Common::Event(Common::kEventWarning, File::kModule, Common::GetErrorCode(File::kUmountError),
                      TEXT_FILESYS_VOLUME_UNLOCK_FAILED, fields, 2);
        Common::CleanEventVariant(fields[1].value);
      }
    }
  }
  if ((flags & kMountOwnsDisk) != 0) {
    delete m_baseDisk;
    m_baseDisk = m_currentDisk = nullptr;
  }
}

// --- defaults of the driver ---

void FileSystemDriver::FoldCase(ustring&) const {}

bool FileSystemDriver::BackupSupported() const { return false; }

bool FileSystemDriver::RestoreSupported() const { return false; }

void FileSystemDriver::Flush() {
  for (LRUList<FileObject>* link = m_writeOpenFiles.PrevLink(); link != &m_writeOpenFiles;) {
    LRUList<FileObject>* older = link->PrevLink();
    link->Object()->Flush();
    link = older;
  }
  const Common::Error failed = SafeFlushBuffers();
  if (failed.Failed()) {
    Common::Error error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
    error.AddSuberror(failed);
    throw error;
  }
}

void FileSystemDriver::IOCTL(ioctl_argument& request) {
  switch (request.code) {
    case kIoctlGetSystemPartition:
      static_cast<ioctl_get_system_partition&>(request).partition_id = PartitionId();
      return;
    case kIoctlEntryLocation: {
      auto& location = static_cast<ioctl_entry_location&>(request);
      auto* entry = dynamic_cast<IteratorReference*>(location.entry);
      // Only a cursor of this volume stands on one of its entries.
      if (entry == nullptr || entry->Driver() != this)
        throw Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
      const unsigned long long start = entry->GetObject()->StartSector();
      location.location = start;
      if (start != 0 && (MountFlags() & kMountArchiveImage) != 0) {
        if (auto* image = dynamic_cast<VirtualPartitionImage*>(m_baseDisk))
          location.location = image->GetPhysicalLocation(start);
      }
      return;
    }
    case kIoctlDriverDismount:
      Flush();
      return;
    case kIoctlFileSystemType: {
      auto& type = static_cast<ioctl_file_system_type&>(request);
      const char* name = FSType();
      const std::size_t length = std::strlen(name);
      constexpr std::size_t kRoom = sizeof(type.name) / sizeof(type.name[0]);
      // The record has a fixed room; a longer name must not run past it.
      if (length >= kRoom) driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
      for (std::size_t i = 0; i <= length; ++i) type.name[i] = static_cast<unsigned char>(name[i]);
      return;
    }
    default:
      driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
  }
}

// --- directory-object cache ---

FileSystemDriver::DirectoryObject* FileSystemDriver::GetDirectoryObject(unsigned int id) {
  auto found = m_directories.find(id);
  if (found != m_directories.end()) {
    DirectoryObject* object = found->second;
    if (m_directoryList.PrevLink() != object) {
      object->Unlink();
      object->LinkBefore(&m_directoryList);
    }
    return object;
  }
  DirectoryObject* object = OpenDir(id);
  try {
    m_directories.emplace(id, object);
  } catch (...) {
    delete object;
    throw;
  }
  return object;
}

void FileSystemDriver::TrimDirectoryCache(DirectoryObject* keep) {
  if (m_directoryCount <= kDirectoryCacheSize) return;
  if (keep != nullptr) keep->AddRef();
  for (LRUList<DirectoryObject>* link = m_directoryList.NextLink();
       link != &m_directoryList && m_directoryCount > kDirectoryCacheSize;) {
    LRUList<DirectoryObject>* newer = link->NextLink();
    DirectoryObject* object = link->Object();
    if (object->RefCount() == 0) {
      m_directories.erase(object->Id());
      delete object;
    }
    link = newer;
  }
  if (keep != nullptr) keep->DecRef();
}

void FileSystemDriver::FlushDirectoryCache() {
  std::map<unsigned int, DirectoryObject*> doomed;
  doomed.swap(m_directories);
  for (auto& [id, object] : doomed) delete object;
}

// --- directory objects ---

FileSystemDriver::DirectoryObject::DirectoryObject(FileSystemDriver* driver, unsigned int id)
    : m_driver(driver), m_id(id) {
  LinkBefore(&driver->m_directoryList);
  ++driver->m_directoryCount;
}

FileSystemDriver::DirectoryObject::~DirectoryObject() {
  Unlink();
  --m_driver->m_directoryCount;
}

void FileSystemDriver::DirectoryObject::SetRawSecurity(const ustring&, const void*, unsigned int) {
  driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
}
void FileSystemDriver::DirectoryObject::SetUnixPermissions(const ustring&, unsigned int) {
  driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
}
void FileSystemDriver::DirectoryObject::SetUnixOwner(const ustring&, unsigned int, unsigned int) {
  driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
}
void FileSystemDriver::DirectoryObject::SetTime(const ustring&, long long, long long, long long) {
  driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
}
void FileSystemDriver::DirectoryObject::CreateDeviceNode(const ustring&, file_type, unsigned int, unsigned int,
                                                         unsigned int) {
  driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
}
void FileSystemDriver::DirectoryObject::SetShortName(const ustring&, const unsigned short*) {
  driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
}
FileSystemDriver::BackupObject* FileSystemDriver::DirectoryObject::Backup(IteratorObject*, unsigned int) {
  driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
}
FileSystemDriver::RestoreObject* FileSystemDriver::DirectoryObject::Restore(unsigned int) {
  driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
}

// --- file objects ---

FileSystemDriver::FileObject::FileObject(DirectoryObject* parent) : m_parent(parent) {
  if (m_parent != nullptr) m_parent->AddRef();
}

FileSystemDriver::FileObject::~FileObject() {
  if (Linked()) Unlink();
  if (m_parent != nullptr) m_parent->DecRef();
}

void FileSystemDriver::FileObject::IOCTL(ioctl_argument& request) {
  switch (request.code) {
    case kIoctlAllocationMap: {
      auto& map = static_cast<ioctl_allocation_map&>(request);
      if (map.result == nullptr) throw Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
      std::unique_ptr<unsigned char[]> block(GetAllocationMap(map.start, map.length));
      ioctl_allocation_runs runs;
      if (block) {
        unsigned long long count = 0;
        std::memcpy(&count, block.get(), sizeof(count));
        runs.count = static_cast<unsigned int>(count > 0xFFFFFFFFull ? 0xFFFFFFFFull : count);
        if (count != 0) {
          alloc_range first;
          std::memcpy(&first, block.get() + sizeof(count), sizeof(first));
          runs.firstOffset = first.offset;
          runs.firstLength = first.length;
        }
      }
      *map.result = runs;
      return;
    }
    case kIoctlSetFileTimes: {
      auto& times = static_cast<ioctl_set_file_times&>(request);
      SetTime(times.modification, times.creation, times.access);
      return;
    }
    default:
      driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
  }
}

unsigned char* FileSystemDriver::FileObject::GetAllocationMap(long long, long long) {
  driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
}
FileSystemDriver::BackupObject* FileSystemDriver::FileObject::Backup(unsigned int) {
  driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
}
FileSystemDriver::RestoreObject* FileSystemDriver::FileObject::Restore(unsigned int) {
  driver_cpp::ThrowDriverUnsupported(COMMON_LOCATION);
}

// --- cursors and streams ---

FileSystemDriver::IteratorObject::~IteratorObject() = default;
long long FileSystemDriver::IteratorObject::StatusChangeTime() { return 0; }
const unsigned short* FileSystemDriver::IteratorObject::ShortName() { return nullptr; }
unsigned int FileSystemDriver::IteratorObject::DOSAttributes() { return 0xFFFFFFFFu; }
unsigned int FileSystemDriver::IteratorObject::UnixPermissions() { return 0xFFFFFFFFu; }
unsigned int FileSystemDriver::IteratorObject::GetRawSecurity(void*& data) {
  data = nullptr;
  return 0;
}
unsigned int FileSystemDriver::IteratorObject::HardLinkCount() { return 1; }
unsigned int FileSystemDriver::IteratorObject::OwnerID() { return 0xFFFFFFFFu; }
unsigned int FileSystemDriver::IteratorObject::GroupID() { return 0xFFFFFFFFu; }
unsigned int FileSystemDriver::IteratorObject::DeviceMajor() { return 0; }
unsigned int FileSystemDriver::IteratorObject::DeviceMinor() { return 0; }
const unsigned short* FileSystemDriver::IteratorObject::SymbolicLinkTarget() { return nullptr; }

FileSystemDriver::BackupObject::~BackupObject() = default;
FileSystemDriver::RestoreObject::~RestoreObject() = default;
