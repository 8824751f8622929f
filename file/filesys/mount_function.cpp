#include "file/filesys/mount_function.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <memory>
#include <vector>

#include "common/text.h"
#include "common/thread_slots.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "fdisk/computer.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/plain_computer.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"
#include "file/file_error.h"
#include "file/filesys/mount_handler.h"
#include "file/unix/posix_dir.h"
#include "resizer/snapshot_bitmap.h"

namespace mount_function_cpp { namespace {

using ustring = std::basic_string<unsigned short>;

std::atomic<MountImplementation> g_probes[FileSystemProbes::kCount] = {};

// What this thread's last probe and driver mount stopped on. Kept in the
// library's per-thread slots rather than thread_locals, whose destructors
// would keep the library loaded after a host's dlclose.
struct Failures {
  // The error a probe that knew the volume for its own stopped on.
  Common::Error probe;
  // The error the last driver mount stopped on, for TryMount: the mount
  // entry points keep answering null to callers that only ask whether
  // there is a file system.
  Common::Error mount;
};

Common::ThreadSlots<Failures>& ThreadFailures() {
  static Common::ThreadSlots<Failures> slots;
  return slots;
}

// Keeps `error` in the calling thread's `field`; a success only clears
// what the thread has, and makes nothing for it.
void Keep(Common::Error Failures::*field, const Common::Error& error) {
  if (error.Failed()) {
    if (Failures* own = ThreadFailures().Own()) own->*field = error;
  } else if (Failures* own = ThreadFailures().Existing()) {
    own->*field = Common::Error();
  }
}

// The calling thread's `field`, which is cleared.
Common::Error Take(Common::Error Failures::*field) {
  Failures* own = ThreadFailures().Existing();
  if (own == nullptr) return Common::Error();
  Common::Error kept = own->*field;
  own->*field = Common::Error();
  return kept;
}

// The partition's volume and a reason, for the trace.
void TraceRefusal(const unsigned short* text, unsigned int partitionId, const Common::Error& cause) {
  Common::EventField fields[2] = {
      {"partition_id", Common::LongULongVariant(partitionId)},
      {"error", Common::ErrorVariant(cause)},
  };
  Common::Event(Common::kEventWarning, File::kModule, Common::GetErrorCode(File::kUmountError), text, fields, 2);
  Common::CleanEventVariant(fields[1].value);
}

// The handle of a partition's volume when it can be used: open, and not a
// volume the disk model is creating.
vol_handler* UsableVolume(const holder* h) {
  vol_handler* volume = h->GetVolHandler();
  if (volume == nullptr || volume->GetHandle() == 0 || volume->GetCreatedMark()) return nullptr;
  return volume;
}

ustring SystemMountPath(vol_handler* volume) {
  const unsigned short* path = nullptr;
  if (volume->VolGetPath(path).Failed() || path == nullptr) return ustring();
  return ustring(path);
}

// A directory of the operating system at `path`, or null when it is none.
rio_dir* OpenSystemDirectory(const ustring& path) {
  const std::string narrow = Common::WStringToUtf8(Common::WString(path.begin(), path.end()));
  struct stat st {};
  if (narrow.empty() || narrow[0] != '/' || ::stat(narrow.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  std::string trimmed = narrow;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return new posix_dir(trimmed);
}

// The root directory of a handler that holds one reference for the caller:
// the root takes its own, and the caller's goes whether or not the root
// could be made (the last one deletes, or unregisters, the handler).
rio_dir* RootThenRelease(FileSystemMountHandler* handler) {
  rio_dir* root = nullptr;
  try {
    root = handler->GetRootDir();
  } catch (...) {
    handler->Release();
    throw;
  }
  handler->Release();
  return root;
}

// The root directory of a handler: the temporary reference keeps the
// driver from going while the root is made (a handler not registered has
// no other).
rio_dir* RootUnderTemporaryReference(FileSystemMountHandler* handler) {
  handler->AddRef();
  return RootThenRelease(handler);
}

// The partition as it is on the disk. A disk whose original tree was never
// filled has not been edited (an archive computer, for one): its current
// tree is what the disk holds.
holder* OriginalHolder(unsigned int partitionId) {
  if (holder* h = GetOrigHolderById(partitionId)) return h;
  holder* h = GetHolderById(partitionId);
  if (h == nullptr || h->GetDisk() == nullptr) return nullptr;
  DiskPS* original = h->GetDisk()->GetDiskPS(kPSOriginal);
  return original == nullptr || !original->IsFilled() ? h : nullptr;
}

// A driver that throws while mounting met a volume it took for its own; the
// error is kept for TryMount and traced for everyone else.
void NoteMountFailure(const Common::Error& error, unsigned int partitionId) {
  const Common::Error failure = File::WithPartition(error, partitionId);
  Keep(&Failures::mount, failure);
  Common::EventField fields[2] = {
      {"partition_id", Common::LongULongVariant(partitionId)},
      {"error", Common::ErrorVariant(failure)},
  };
  Common::Event(Common::kEventWarning, File::kModule, Common::GetErrorCode(failure.GetCode()),
                TEXT_FILESYS_MOUNT_FAILED, fields, 2);
  Common::CleanEventVariant(fields[1].value);
}

// No driver took the volume: a probe that knew it for its own and stopped
// on it left its error behind.
rio_dir* NoDriverTook(unsigned int partitionId) {
  const Common::Error note = Take(&Failures::probe);
  if (note.Failed()) NoteMountFailure(note, partitionId);
  return nullptr;
}

class NoNativeMount final : public UnixNativeMount {};
NoNativeMount g_noNativeMount;
std::atomic<UnixNativeMount*> g_nativeMount{&g_noNativeMount};

} }  // namespace mount_function_cpp

// --- probing ---

MountImplementation FileSystemProbes::SetProbe(Probe slot, MountImplementation probe) {
  if (slot >= kCount) return nullptr;
  return mount_function_cpp::g_probes[slot].exchange(probe);
}

MountImplementation FileSystemProbes::GetProbe(Probe slot) {
  return slot < kCount ? mount_function_cpp::g_probes[slot].load() : nullptr;
}

void FileSystemProbes::NoteFailure(const Common::Error& error) {
  mount_function_cpp::Keep(&mount_function_cpp::Failures::probe, error);
}

Common::Error FileSystemProbes::TakeFailure() { return mount_function_cpp::Take(&mount_function_cpp::Failures::probe); }

bool FileSystemProbes::ReadVolumeBytes(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                       unsigned long long sectorCount, unsigned long long offset, unsigned int length,
                                       unsigned char* out) {
  if (disk == nullptr || out == nullptr || length == 0) return false;
  const unsigned int size = disk->GetSectorSize();
  if (size == 0 || offset > ~0ull - length) return false;
  const unsigned long long first = offset / size;
  const unsigned long long count = (offset + length - 1) / size - first + 1;
  if (first >= sectorCount || count > sectorCount - first || count > 16) return false;
  // Whole sectors through a buffer aligned to the sector size, as the
  // disks that read directly need.
  const std::size_t bytes = static_cast<std::size_t>(count) * size;
  auto storage = std::make_unique<unsigned char[]>(bytes + size - 1);
  const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
  auto* aligned = reinterpret_cast<unsigned char*>((address + size - 1) / size * size);
  try {
    if (disk->IoOp(Fdisk::DiskOpRead, firstSector + first, aligned, static_cast<unsigned int>(count)).GetCode() != 0)
      return false;
  } catch (const Common::Error&) {
    return false;
  }
  std::memcpy(out, aligned + offset % size, length);
  return true;
}

FileSystemMountHandler* MountAnyFileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                         unsigned long long sectorCount, unsigned int cacheId,
                                                         const void* bootSector, const void* filter,
                                                         unsigned long filterBits) {
  if (disk == nullptr) return nullptr;
  std::unique_ptr<unsigned char[]> storage;
  if (bootSector == nullptr) {
    const unsigned int size = disk->GetSectorSize();
    if (size == 0) return nullptr;
    storage = std::make_unique<unsigned char[]>(2 * static_cast<std::size_t>(size) - 1);
    const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
    auto* aligned = reinterpret_cast<unsigned char*>((address + size - 1) / size * size);
    const Common::Error read = disk->IoOp(Fdisk::DiskOpRead, firstSector, aligned, 1);
    if (read.GetCode() != 0) return nullptr;
    bootSector = aligned;
  }
  for (unsigned int slot = 0; slot < FileSystemProbes::kCount; ++slot) {
    MountImplementation probe = mount_function_cpp::g_probes[slot].load();
    if (probe == nullptr) continue;
    if (FileSystemMountHandler* handler =
            probe(disk, firstSector, sectorCount, cacheId, bootSector, filter, filterBits)) {
      // An earlier probe's signature was a false friend.
      mount_function_cpp::Keep(&mount_function_cpp::Failures::probe, Common::Error());
      return handler;
    }
  }
  return nullptr;
}

namespace mount_function_cpp { namespace {

FileSystemMountHandler* MountFatOnly(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                     unsigned long long sectorCount, unsigned int cacheId, const void* bootSector,
                                     const void* filter, unsigned long filterBits) {
  MountImplementation probe = g_probes[FileSystemProbes::kFat].load();
  if (disk == nullptr || probe == nullptr) return nullptr;
  std::unique_ptr<unsigned char[]> storage;
  if (bootSector == nullptr) {
    const unsigned int size = disk->GetSectorSize();
    if (size == 0) return nullptr;
    storage = std::make_unique<unsigned char[]>(2 * static_cast<std::size_t>(size) - 1);
    const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
    auto* aligned = reinterpret_cast<unsigned char*>((address + size - 1) / size * size);
    if (disk->IoOp(Fdisk::DiskOpRead, firstSector, aligned, 1).GetCode() != 0) return nullptr;
    bootSector = aligned;
  }
  return probe(disk, firstSector, sectorCount, cacheId, bootSector, filter, filterBits);
}

// Whether the probing functions of this file have a driver to ask.
bool HasProbe(MountImplementation function) {
  if (function == &MountFatOnly) return g_probes[FileSystemProbes::kFat].load() != nullptr;
  if (function != &MountAnyFileSystemImplementation) return true;
  for (const auto& probe : g_probes)
    if (probe.load() != nullptr) return true;
  return false;
}

} }  // namespace mount_function_cpp

MountFileSystemFunction MountAnyFileSystem(&MountAnyFileSystemImplementation, 0x35F1);
MountFileSystemFunction MountFATFileSystem(&mount_function_cpp::MountFatOnly, 0x3001);

namespace mount_function_cpp { namespace {

std::atomic<MountFileSystemFunction*> g_defaultMount{&MountAnyFileSystem};

} }  // namespace mount_function_cpp

MountFileSystemFunction::~MountFileSystemFunction() = default;

MountFileSystemFunction& MountFileSystemFunction::Default() { return *mount_function_cpp::g_defaultMount.load(); }

MountFileSystemFunction* MountFileSystemFunction::SetDefault(MountFileSystemFunction* function) {
  return mount_function_cpp::g_defaultMount.exchange(function ? function : &MountAnyFileSystem);
}

// --- mounting ---

rio_dir* MountFileSystemFunction::Mount(unsigned int partitionId, unsigned int mode) {
  const auto driverOnly = static_cast<unsigned int>(MountMode::DriverOnly);
  const auto nativeOnly = static_cast<unsigned int>(MountMode::NativeOnly);
  try {
    FileSystemMountHandler::NewHandler scope;
    holder* h = mount_function_cpp::OriginalHolder(partitionId);
    if (h == nullptr) return nullptr;
    const unsigned int cacheId = GetComputerId(h);
    vol_handler* volume = mount_function_cpp::UsableVolume(h);
    // The system's mounts are ours to use only on the local machine; an
    // emulated, archived or remote computer is always mounted by a driver.
    const da_computer* computer = h->GetDisk() != nullptr ? h->GetDisk()->GetComputer() : nullptr;
    const bool local = computer != nullptr && IsComputerLocal(computer) && !computer->IsEmulated();

    if (volume != nullptr && local && mode != driverOnly && !IsRealLock(volume)) {
      mount_function_cpp::ustring path = mount_function_cpp::SystemMountPath(volume);
      if (mode == nativeOnly && (path.empty() || UnixNativeMount::IsTemporaryMountPoint(path.c_str()))) {
        path.clear();
        const unsigned short* device = nullptr;
        if (volume->GetDevName(device).IsSuccess() && device != nullptr && *device != 0) {
          if (rio_dir* dir = UnixNativeMount::Mount(Common::WStringToUtf8(Common::WString(device))))
            return dir;
        }
      }
      if (!path.empty()) {
        if (rio_dir* dir = mount_function_cpp::OpenSystemDirectory(path)) return dir;
      }
    }
    if (mode == nativeOnly) return nullptr;
    // With no driver to mount it, the volume is left to the system rather
    // than locked and unmounted for nothing.
    if (m_function == nullptr || !mount_function_cpp::HasProbe(m_function)) return nullptr;

    Common::ScopedLock<Common::StaticMutex> lock(FileSystemMountHandler::GlobalMountLock());
    FileSystemMountHandler::DriverMapType& map = FileSystemMountHandler::DriverMap();
    if (FileSystemMountHandler* shared = map.Find(partitionId)) {
      return mount_function_cpp::RootUnderTemporaryReference(shared);
    }

    FileSystemMountHandler* handler = nullptr;
    std::unique_ptr<Fdisk::SimpleDisk> archived;
    mount_function_cpp::Keep(&mount_function_cpp::Failures::probe, Common::Error());
    if (volume != nullptr) {
      const bool lockedBefore = IsRealLock(volume);
      if (!lockedBefore) {
        const Common::Error locked = volume->VolLockFull();
        if (locked.GetCode() != 0) return nullptr;
      }
      // A driver must never write under a live system mount.
      const Common::Error unmounted = volume->VolUmount();
      if (unmounted.GetCode() != 0) {
        if (!lockedBefore) (void)volume->VolUnlock();
        mount_function_cpp::TraceRefusal(TEXT_FILESYS_VOLUME_UMOUNT_FAILED, partitionId, unmounted);
        return nullptr;
      }
      handler = m_function(volume, 0, volume->GetMaxAbsSector() + 1, cacheId, nullptr, nullptr, 0);
      if (handler == nullptr) {
        if (!lockedBefore) (void)volume->VolUnlock();
        return mount_function_cpp::NoDriverTook(partitionId);
      }
      // Only a lock this call took is undone by the driver's destruction.
      handler->SetMountFlags(handler->MountFlags() | FileSystemMountHandler::kMountNotifyChanges |
                             (lockedBefore ? 0u : FileSystemMountHandler::kMountUnlockVolume));
    } else if ((archived = h->GetArchiveRawFS()) != nullptr) {
      auto* image = dynamic_cast<VirtualPartitionImage*>(archived.get());
      handler = m_function(archived.get(), 0, archived->GetMaxAbsSector() + 1, cacheId, nullptr,
                           image != nullptr ? image->Bitmap() : nullptr,
                           image != nullptr ? static_cast<unsigned long>(image->BitmapSize()) : 0ul);
      if (handler == nullptr) return mount_function_cpp::NoDriverTook(partitionId);
      archived.release();
      handler->SetMountFlags(handler->MountFlags() | FileSystemMountHandler::kMountOwnsDisk |
                             FileSystemMountHandler::kMountArchiveImage);
    } else {
      Fdisk::SimpleDisk* io = h->GetIoDisk();
      if (io == nullptr) return nullptr;
      handler = m_function(io, h->GetStart(), h->GetSize(), cacheId, nullptr, nullptr, 0);
      if (handler == nullptr) return mount_function_cpp::NoDriverTook(partitionId);
      handler->SetMountFlags(handler->MountFlags() | FileSystemMountHandler::kMountNotifyChanges);
    }

    if (!FileSystemMountHandler::Register(handler, partitionId)) {
      delete handler;
      return nullptr;
    }
    // Registration added a reference; dropping it after the root took its
    // own leaves the count with the root. A root that cannot be made leaves
    // no handler behind in the map.
    return mount_function_cpp::RootThenRelease(handler);
  } catch (const Common::Error& error) {
    mount_function_cpp::NoteMountFailure(error, partitionId);
    return nullptr;
  }
}

rio_dir* MountFileSystemFunction::Mount(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                        unsigned long long sectorCount) {
  if (disk == nullptr || m_function == nullptr) return nullptr;
  try {
    FileSystemMountHandler::NewHandler scope;
    mount_function_cpp::Keep(&mount_function_cpp::Failures::probe, Common::Error());
    FileSystemMountHandler* handler = m_function(disk, firstSector, sectorCount, 0, nullptr, nullptr, 0);
    if (handler == nullptr) return mount_function_cpp::NoDriverTook(0);
    return mount_function_cpp::RootUnderTemporaryReference(handler);
  } catch (const Common::Error& error) {
    mount_function_cpp::NoteMountFailure(error, 0);
    return nullptr;
  }
}

rio_dir* MountFileSystemFunction::Mount(std::unique_ptr<Fdisk::SimpleDisk>&& disk) {
  if (!disk || m_function == nullptr) return nullptr;
  try {
    FileSystemMountHandler::NewHandler scope;
    mount_function_cpp::Keep(&mount_function_cpp::Failures::probe, Common::Error());
    FileSystemMountHandler* handler = m_function(disk.get(), 0, disk->GetMaxAbsSector() + 1, 0, nullptr, nullptr, 0);
    if (handler == nullptr) return mount_function_cpp::NoDriverTook(0);
    handler->SetMountFlags(handler->MountFlags() | FileSystemMountHandler::kMountOwnsDisk);
    disk.release();
    return mount_function_cpp::RootUnderTemporaryReference(handler);
  } catch (const Common::Error& error) {
    mount_function_cpp::NoteMountFailure(error, 0);
    return nullptr;
  }
}

rio_dir* MountFileSystemFunction::TryMount(unsigned int partitionId, unsigned int mode, Common::Error& failure) {
  mount_function_cpp::Keep(&mount_function_cpp::Failures::mount, Common::Error());
  rio_dir* root = Mount(partitionId, mode);
  const Common::Error kept = mount_function_cpp::Take(&mount_function_cpp::Failures::mount);
  failure = root == nullptr ? kept : Common::Error();
  return root;
}

rio_dir* MountFileSystemFunction::TryMount(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                           unsigned long long sectorCount, Common::Error& failure) {
  mount_function_cpp::Keep(&mount_function_cpp::Failures::mount, Common::Error());
  rio_dir* root = Mount(disk, firstSector, sectorCount);
  const Common::Error kept = mount_function_cpp::Take(&mount_function_cpp::Failures::mount);
  failure = root == nullptr ? kept : Common::Error();
  return root;
}

// --- the system's mounts ---

UnixNativeMount::~UnixNativeMount() = default;

bool UnixNativeMount::IsTemporaryMountPointImpl(const unsigned short*) const { return false; }

rio_dir* UnixNativeMount::MountImpl(const std::string&, bool) { return nullptr; }

bool UnixNativeMount::IsTemporaryMountPoint(const unsigned short* path) {
  return path != nullptr && mount_function_cpp::g_nativeMount.load()->IsTemporaryMountPointImpl(path);
}

rio_dir* UnixNativeMount::Mount(const std::string& device, bool write) {
  return device.empty() ? nullptr : mount_function_cpp::g_nativeMount.load()->MountImpl(device, write);
}

UnixNativeMount* UnixNativeMount::Install(UnixNativeMount* implementation) {
  UnixNativeMount* before = mount_function_cpp::g_nativeMount.exchange(implementation ? implementation : &mount_function_cpp::g_noNativeMount);
  return before == &mount_function_cpp::g_noNativeMount ? nullptr : before;
}

rio_dir* OpenRemoteFiles(const ComputerIdentifier*) { return nullptr; }

void DisconnectRemoteFiles(const ComputerIdentifier*) {}

bool GetRemoteFilesSessionID(const ComputerIdentifier*, unsigned short&, RemoteFilesSessionID&) { return false; }
