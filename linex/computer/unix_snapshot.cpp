#include "linex/computer/unix_snapshot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/registry/linux/reg_linux.h"
#include "common/text.h"
#include "common/text_table.h"
#include "fdisk/callbacks.h"
#include "file/unix/posix_dir.h"
#include "linex/computer/unix_errors.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/fs_probe.h"
#include "linex/dsk_supp/module_channel.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/fd_io.h"
#include "linex/process.h"
#include "linex/system.h"

namespace LinuxEx {

namespace unix_snapshot_cpp { namespace {

Common::Error Fail(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}

bool KernelAtLeast26() {
  utsname name{};
  if (uname(&name) != 0) return true;
  unsigned int major = 0, minor = 0;
  if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return true;
  return major > 2 || (major == 2 && minor >= 6);
}

int Request(int fd, unsigned long number, void* argument) {
  return dsk_supp::GetModuleChannel().Ioctl(fd, number, argument);
}

void* AlignedAlloc(std::size_t length) {
  const long page = sysconf(_SC_PAGESIZE);
  void* memory = nullptr;
  if (length == 0 || posix_memalign(&memory, static_cast<std::size_t>(page), length) != 0) return nullptr;
  return memory;
}

} }  // namespace unix_snapshot_cpp

// ---------------------------------------------------------------- both kinds

UnixSnapshot::UnixSnapshot(const UnixVolID& v, const UnixVolID& d) : volume(v), disk(d) {
  m_sectorSize = volume.GetSectorSize();
  m_maxAbsSector = volume.GetMaxAbsSector();
  m_maxLocus = volume.GetMaxLocus();
  vol_start = volume.start;
  callback_id = volume.lun;
  callback_id2 = volume.lun;
}

UnixSnapshot::~UnixSnapshot() { SnapDone(); }

void UnixSnapshot::SnapStart() {
  if (started) return;
  CallSnapshotCallBack(callback_id2, this, true);
  started = true;
}

void UnixSnapshot::SnapDone() {
  if (!started) return;
  CallSnapshotCallBack(callback_id2, this, false);
  started = false;
}

Common::Error UnixSnapshot::GetWriteCounter(unsigned long long& counter) const {
  counter = volume.get_write_counter();
  if (counter == ~0ull)
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
  return Common::Error();
}

Common::Error UnixSnapshot::GetOpenFiles(unsigned long long*& ids, unsigned int& count) {
  ids = nullptr;
  count = 0;
  return Common::Error();
}

Common::Error UnixSnapshot::GetOpenFileNames(unsigned short*& names) {
  names = nullptr;
  return Common::Error();
}

// ---------------------------------------------------------------- locked

UnixSnapshotLocked::UnixSnapshotLocked(const UnixVolID& v, const UnixVolID& d, bool unlockAtEnd)
    : UnixSnapshot(v, d), unlock_at_end(unlockAtEnd) {}

UnixSnapshotLocked::~UnixSnapshotLocked() {
  if (shared_mem) munmap(shared_mem, mapped_len);
  if (unlock_at_end) volume.VolUnlock(2);
  SnapDone();
}

Common::Error UnixSnapshotLocked::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                       unsigned long long count) {
  if (op != Fdisk::DiskOpRead)
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kNotImplemented, TEXT_LINEX_ERROR_COMMON_SNAPSHOT_NOT_IMPLEMENTED);
  if (!buffer || count == 0) return Common::Error();
  return volume.OpInt(Fdisk::DiskOpRead, sector, buffer, count);
}

Common::Error UnixSnapshotLocked::Control(unsigned int flags) {
  if (flags & kSnapControlStarted) SnapStart();
  return Common::Error();
}

Common::Error UnixSnapshotLocked::SetBitmap(unsigned int, unsigned int, unsigned long long, const void*) {
  return Common::Error();
}

Common::Error UnixSnapshotLocked::GetNextSector(Fdisk::SnapshotVolume*& snapshot, unsigned long long& sector) {
  snapshot = nullptr;
  sector = ~0ull;
  return Common::Error();
}

Common::Error UnixSnapshotLocked::AllocateSharedMemory(void*& memory, unsigned long length) {
  if (!shared_mem) {
    void* mapped = length ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)
                          : MAP_FAILED;
    if (mapped == MAP_FAILED)
      return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
    shared_mem = mapped;
    mapped_len = length;
  } else if (length > mapped_len) {
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
  }
  memory = shared_mem;
  return Common::Error();
}

// ---------------------------------------------------------------- module

UnixSnapshotUnlocked::UnixSnapshotUnlocked(const UnixVolID& v, const UnixVolID& d) : UnixSnapshot(v, d) {
  const bool modern = unix_snapshot_cpp::KernelAtLeast26();
  cache_probe = modern ? 0 : 1;
  last_notify = std::time(nullptr);
  if (const char* text = std::getenv("KESTROM_VEID")) veid = std::atoi(text);
  if (modern && (volume.flags & UnixVolID::kLvmVolume)) CheckLVMSnapshotAvailability();
}

UnixSnapshotUnlocked::~UnixSnapshotUnlocked() {
  if ((volume.flags & UnixVolID::kLvmVolume) && !lvm_snap_path.empty()) {
    RemoveLVMSnapshot();
  } else {
    if (!(state & kInForce) && ctl_fd >= 0) unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kRelease, nullptr);
  }
  if (cache_thread) {
    state |= kStopThread;
    while (!(state & kThreadEnded)) {
      cache_event->Set();
      for (int i = 0; i < 100 && !(state & kThreadEnded); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cache_thread->Wait();
  }
  if (shared_mem) munmap(shared_mem, mapped_len);
  if (ctl_fd >= 0) dsk_supp::GetModuleChannel().Close(ctl_fd);
  if (cache_fd >= 0) close(cache_fd);
  if (lvm_snap_fd >= 0) close(lvm_snap_fd);
  SnapDone();
}

int UnixSnapshotUnlocked::GetControlFD() {
  if (ctl_fd < 0) {
    dsk_supp::ModuleChannel& channel = dsk_supp::GetModuleChannel();
    const std::string node = dsk_supp::SystemPath("/dev/snapctl");
    ctl_fd = channel.Open(node);
    // The module is loaded here, by the first snapshot, and by nothing
    // else: an operation without one leaves the host's kernel as it is.
    if (ctl_fd < 0 && !channel.ModuleLoaded()) {
      (void)channel.LoadModule(LinuxEx::GetKernelVer() ? "quillet26" : "quillet");
      if (channel.ModuleLoaded()) ctl_fd = channel.Open(node);
    }
    if (ctl_fd < 0) return -1;
    fcntl(ctl_fd, F_SETFD, FD_CLOEXEC);
    if (cache_probe == 2) cache_probe = 1;
  }
  return ctl_fd;
}

Common::Error UnixSnapshotUnlocked::Control(unsigned int flags) {
  if ((flags & kSnapControlLvmStorage) && snap_extents != 0) CreateLVMSnapshotStorage();
  if ((flags & kSnapControlCreate) && lvm_snap_path.empty()) {
    if (GetControlFD() < 0) {
      Common::Error error = unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_CANNOT_CREATE_SNAPSHOT);
      if (!dsk_supp::GetModuleChannel().ModuleLoaded())
        error.AddSuberror(Common::Error(COMMON_LOCATION, UnixError::kNoModule, TEXT_FDISK_ERROR_LEGACY_DISK_UNIX_NOMODULE));
      return error;
    }
    dsk_supp::SnapSessionOpen open{volume.major, volume.minor, 1};
    if (unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kSessionOpen, &open) != 0)
      return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kCannotCreate, TEXT_LINEX_ERROR_QUILLET_CANNOT_CREATE_SNAPSHOT);
    unsigned char info[dsk_supp::kSessionInfoLength] = {};
    dsk_supp::SnapBuffer request{info, sizeof(info)};
    if (unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kSessionInfo, &request) == 0) {
      int self = ctl_fd;
      unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kRegisterFd, &self);
      unsigned int blockBytes = 0, shared = 0;
      std::memcpy(&blockBytes, info + dsk_supp::kSessionInfoBlockSizeAt, 4);
      std::memcpy(&shared, info + dsk_supp::kSessionInfoSharedSizeAt, 4);
      const unsigned int sectorSize = GetSectorSize();
      const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
      if (blockBytes == 0 || sectorSize == 0 || blockBytes % sectorSize != 0 || shared == 0 || shared % page != 0)
        return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kCannotCreate, TEXT_LINEX_ERROR_QUILLET_CANNOT_CREATE_SNAPSHOT);
      if (veid != 0) {
        dsk_supp::SnapSetVeid container{1, static_cast<unsigned int>(veid)};
        if (unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kSetVeid, &container) != 0)
          return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kCannotCreate, TEXT_LINEX_ERROR_QUILLET_CANNOT_CREATE_SNAPSHOT);
      }
      shared_size = shared;
      block_sectors = blockBytes / sectorSize;
      shared_mem = nullptr;
      void* memory = nullptr;
      (void)AllocateSharedMemory(memory, static_cast<unsigned long>(shared_size));
      if (!cache_thread) {
        cache_event = std::make_unique<::Event>(false, false);
        cache_thread = std::make_unique<Common::Thread>(&UnixSnapshotUnlocked::CacheThreadFunc, this);
      }
    }
    if (unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kStart, nullptr) != 0)
      return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kCannotCreate, TEXT_LINEX_ERROR_QUILLET_CANNOT_CREATE_SNAPSHOT);
  }
  if (flags & kSnapControlReadOption) state |= kReadOption;
  if (flags & kSnapControlStarted) SnapStart();
  return Common::Error();
}

Common::Error UnixSnapshotUnlocked::SetBitmap(unsigned int first, unsigned int perBit, unsigned long long bits,
                                              const void* bitmap) {
  // A second bitmap would replace the selection of a snapshot already in
  // force, in every mode.
  if (state & kInForce) return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
  if (!lvm_snap_path.empty()) {
    ActivateLVMSnapshot();
    if (lvm_snap_fd < 0) return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
    SnapDone();
    state |= kInForce;
    return Common::Error();
  }
  // The module counts in its own blocks, the caller in the file system's
  // (1 KiB ext blocks against 4 KiB module blocks): a module block is kept
  // when any sector in it is, so nothing the caller selected goes unkept.
  const unsigned long long unit = block_sectors;
  std::vector<unsigned char> converted;
  const unsigned char* map = static_cast<const unsigned char*>(bitmap);
  if (first != 0 || perBit != unit) {
    const unsigned long long n = perBit;
    if (n == 0 || unit == 0 || bits > (~0ull - first) / n)
      return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
    const unsigned long long total = first + bits * n;
    const unsigned long long blocks = total / unit + (total % unit != 0);
    if (map) {
      if (blocks / 8 >= std::numeric_limits<std::size_t>::max())
        return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
      converted.assign(static_cast<std::size_t>((blocks + 7) / 8), 0);
      auto keep = [&](unsigned long long from, unsigned long long to) {  // sectors [from, to)
        for (unsigned long long b = from / unit; b <= (to - 1) / unit; ++b)
          converted[b / 8] |= static_cast<unsigned char>(1u << (b % 8));
      };
      if (first != 0) keep(0, first);
      for (unsigned long long i = 0; i < bits; ++i)
        if (map[i / 8] & (1u << (i % 8))) keep(first + i * n, first + (i + 1) * n);
      map = converted.data();
    }
    bits = blocks;
  }
  dsk_supp::SnapSetBitmap request{bits, map};
  if (GetControlFD() < 0 || unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kSetBitmap, &request) != 0)
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
  SnapDone();
  state |= kInForce;
  return Common::Error();
}

Common::Error UnixSnapshotUnlocked::GetNextSector(Fdisk::SnapshotVolume*& snapshot, unsigned long long& sector) {
  snapshot = nullptr;
  sector = ~0ull;
  if ((state & kInForce) && lvm_snap_fd < 0) {
    unsigned long long next = ~0ull;
    dsk_supp::SnapNextChanged request{&next};
    if (ctl_fd < 0 || unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kNextChanged, &request) != 0)
      return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
    if (next != ~0ull) {
      snapshot = this;
      sector = next * block_sectors;
    }
  }
  return Common::Error();
}

Common::Error UnixSnapshotUnlocked::AllocateSharedMemory(void*& memory, unsigned long length) {
  if (!shared_mem) {
    if (ctl_fd < 0 || shared_size == 0)
      return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
    void* mapped = mmap(nullptr, static_cast<std::size_t>(shared_size), PROT_READ | PROT_WRITE, MAP_SHARED, ctl_fd, 0);
    if (mapped == MAP_FAILED)
      return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
    shared_mem = mapped;
    mapped_len = shared_size;
  } else if (length > mapped_len) {
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
  }
  memory = shared_mem;
  return Common::Error();
}

Common::Error UnixSnapshotUnlocked::InForce() {
  if (state & kCacheLost) return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_CACHE_LOST);
  return Common::Error();
}

Common::Error UnixSnapshotUnlocked::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                         unsigned long long count) {
  if (op != Fdisk::DiskOpRead)
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kNotImplemented, TEXT_LINEX_ERROR_COMMON_SNAPSHOT_NOT_IMPLEMENTED);
  if (count == 0) return Common::Error();
  if (!(state & kInForce)) return DirectRead(sector, buffer, count);
  if (Common::Error failed = InForce(); failed.Failed()) return failed;
  if (lvm_snap_fd < 0) {
    Common::Error result = ModuleRead(sector, buffer, count);
    if (result.Failed() || !buffer) return result;
    result = ReadFromCache(sector, buffer, count);
    if (result.Failed()) return result;
    // The thread may have lost a run while this read was under way.
    return InForce();
  }
  if (!buffer) return Common::Error();
  const unsigned int sectorSize = GetSectorSize();
  const std::size_t length = static_cast<std::size_t>(count * sectorSize);
  const ssize_t done = pread(lvm_snap_fd, buffer, length, static_cast<off_t>(sector * sectorSize));
  if (done < 0 || static_cast<std::size_t>(done) != length)
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
  return Common::Error();
}

Common::Error UnixSnapshotUnlocked::DirectRead(unsigned long long sector, void* buffer, unsigned long long count) {
  if (!buffer)
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_COMMON_SNAPSHOT_NOT_IMPLEMENTED);
  Common::Error result = disk.OpInt(Fdisk::DiskOpRead, sector + vol_start, buffer, count);
  NotifyKernelModule();
  return result;
}

void UnixSnapshotUnlocked::NotifyKernelModule() {
  const std::time_t now = std::time(nullptr);
  if (now - last_notify < 2) return;
  if (ctl_fd >= 0) {
    unsigned char info[dsk_supp::kSessionInfoLength] = {};
    dsk_supp::SnapBuffer request{info, sizeof(info)};
    unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kSessionInfo, &request);
  }
  last_notify = now;
}

Common::Error UnixSnapshotUnlocked::ModuleFreeRange(unsigned long long sector, unsigned long long count) {
  if (block_sectors == 0 || GetControlFD() < 0)
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kReadVolume, TEXT_LINEX_ERROR_QUILLET_READ_VOLUME);
  const unsigned long long first = sector / block_sectors;
  const unsigned long long end = (sector + count + block_sectors - 1) / block_sectors;
  dsk_supp::SnapFreeRange request{first, end - first};
  if (unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kFreeRange, &request) != 0)
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kReadVolume, TEXT_LINEX_ERROR_QUILLET_READ_VOLUME);
  return Common::Error();
}

Common::Error UnixSnapshotUnlocked::ModuleRead(unsigned long long sector, void* buffer, unsigned long long count) {
  if (!buffer) return ModuleFreeRange(sector, count);
  if (!shared_mem) return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kOutOfMemory, TEXT_LINEX_ERROR_OUT_OF_MEMORY);
  if (buffer == shared_mem) return ModuleReadToShared(sector, count);
  const unsigned long long sectorSize = GetSectorSize();
  const unsigned long long perMapping = mapped_len / sectorSize;
  auto* out = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    // The data of `sector` lies (sector mod block) sectors into the mapping:
    // a chunk must end inside the mapping from there.
    const unsigned long long offset = block_sectors ? sector % block_sectors : 0;
    if (offset >= perMapping) return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kOutOfMemory, TEXT_LINEX_ERROR_OUT_OF_MEMORY);
    const unsigned long long chunk = std::min(count, perMapping - offset);
    if (Common::Error failed = ModuleReadToShared(sector, chunk); failed.Failed()) return failed;
    std::memcpy(out, static_cast<unsigned char*>(shared_mem) + offset * sectorSize,
                static_cast<std::size_t>(chunk * sectorSize));
    out += chunk * sectorSize;
    sector += chunk;
    count -= chunk;
  }
  return Common::Error();
}

Common::Error UnixSnapshotUnlocked::ModuleReadToShared(unsigned long long sector, unsigned long long count) {
  if (GetControlFD() < 0 || !shared_mem)
    throw Common::Error(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_CANNOT_READ_SNAPSHOT);
  const unsigned long long sectorSize = GetSectorSize();
  if (block_sectors == 0) return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kReadVolume, TEXT_LINEX_ERROR_QUILLET_READ_VOLUME);
  const unsigned long long first = sector / block_sectors;
  const unsigned long long end = (sector + count + block_sectors - 1) / block_sectors;
  // Whole blocks land in the mapping from its start.
  if (mapped_len < (end - first) * block_sectors * sectorSize)
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kOutOfMemory, TEXT_LINEX_ERROR_OUT_OF_MEMORY);
  dsk_supp::SnapRead request{first, static_cast<unsigned int>(end - first), (state & kReadOption) ? 1u : 0u,
                             shared_mem, 0};
  if (unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kRead, &request) != 0)
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kReadVolume, TEXT_LINEX_ERROR_QUILLET_READ_VOLUME);
  if (request.backlog > kCacheBacklogLimit && cache_event) cache_event->Set();
  return Common::Error();
}

// ---------------------------------------------------------------- cache file

std::size_t UnixSnapshotUnlocked::CacheItems() const {
  std::lock_guard<std::mutex> lock(cache_mutex);
  return cache_map.size();
}

bool UnixSnapshotUnlocked::OpenCacheFD() {
  if (cache_fd >= 0) return true;
  const char* dir = std::getenv("KESTROM_SNAPSHOT_TMP_DIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/ktrm_cache_XXXXXX";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return false;
  unlink(path.data());
  cache_fd = fd;
  cache_end = 0;
  return true;
}

bool UnixSnapshotUnlocked::WriteToCache(unsigned long long sector, const void* data, unsigned long long count) {
  if (!OpenCacheFD()) return false;
  if (cache_probe == 1) cache_probe = unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kCacheProbe, nullptr) == 0 ? 2 : 0;
  const unsigned long long sectorSize = GetSectorSize();
  const std::size_t length = static_cast<std::size_t>(count * sectorSize);
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (LinuxEx::PwriteAll(cache_fd, bytes, length, static_cast<off_t>(cache_end)) != length) return false;
  const unsigned long long position = cache_end / sectorSize;
  cache_end += length;
  // Enter every part of the run that no stored run covers yet: the copy
  // stored first is the older one, taken when the block was first changed.
  unsigned long long at = sector;
  const unsigned long long end = sector + count;
  while (at < end) {
    auto next = cache_map.upper_bound(CacheItem{at, 0, 0});
    if (next != cache_map.begin()) {
      auto prev = std::prev(next);
      if (prev->sector + prev->count > at) {
        at = prev->sector + prev->count;
        continue;
      }
    }
    const unsigned long long stop = next == cache_map.end() ? end : std::min(end, next->sector);
    cache_map.insert(CacheItem{at, stop - at, position + (at - sector)});
    at = stop;
  }
  return true;
}

Common::Error UnixSnapshotUnlocked::ReadFromCache(unsigned long long sector, void* buffer, unsigned long long count) {
  std::lock_guard<std::mutex> lock(cache_mutex);
  if (!buffer || cache_map.empty()) return Common::Error();
  const unsigned long long sectorSize = GetSectorSize();
  const unsigned long long end = sector + count;
  auto it = cache_map.upper_bound(CacheItem{sector, 0, 0});
  if (it != cache_map.begin()) --it;
  for (; it != cache_map.end() && it->sector < end; ++it) {
    const unsigned long long from = std::max(sector, it->sector);
    const unsigned long long to = std::min(end, it->sector + it->count);
    if (from >= to) continue;
    const std::size_t length = static_cast<std::size_t>((to - from) * sectorSize);
    const ssize_t n = pread(cache_fd, static_cast<unsigned char*>(buffer) + (from - sector) * sectorSize, length,
                            static_cast<off_t>((from - it->sector + it->position) * sectorSize));
    if (n < 0 || static_cast<std::size_t>(n) != length)
      return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_CACHE_READ);
  }
  return Common::Error();
}

bool UnixSnapshotUnlocked::KernelReadCache(unsigned long long& sector, unsigned long long& count, unsigned int size,
                                           void* buffer) {
  sector = ~0ull;
  count = 0;
  if (!(state & kInForce)) return true;
  dsk_supp::SnapCacheRun run{~0ull, 0, size, static_cast<unsigned char*>(buffer)};
  dsk_supp::SnapBuffer request{reinterpret_cast<unsigned char*>(&run), sizeof(run)};
  if (unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kReadCache, &request) != 0) return false;
  if (run.firstBlock != ~0ull) {
    // A run the buffer cannot hold would be read past its end.
    if (static_cast<unsigned long long>(run.blocks) * block_sectors * GetSectorSize() > size) return false;
    sector = run.firstBlock * block_sectors;
    count = static_cast<unsigned long long>(run.blocks) * block_sectors;
  }
  return true;
}

unsigned int UnixSnapshotUnlocked::CacheThreadFunc(void* argument) {
  auto* self = static_cast<UnixSnapshotUnlocked*>(argument);
  void* buffer = unix_snapshot_cpp::AlignedAlloc(static_cast<std::size_t>(self->mapped_len));
  for (;;) {
    self->cache_event->Wait();
    const unsigned int state = self->state.load();
    if (state & kStopThread) break;
    if (state & kReadOption) continue;
    if (!buffer) buffer = unix_snapshot_cpp::AlignedAlloc(static_cast<std::size_t>(self->mapped_len));
    if (!buffer) continue;
    bool lost = false;
    {
      std::lock_guard<std::mutex> lock(self->cache_mutex);
      for (;;) {
        unsigned long long sector = 0, count = 0;
        if (!self->KernelReadCache(sector, count, static_cast<unsigned int>(self->mapped_len), buffer)) break;
        if (sector == ~0ull) break;
        if (!self->WriteToCache(sector, buffer, count)) {
          // The module has given the run up: the snapshot can no longer
          // answer for these sectors.
          self->state |= kCacheLost;
          lost = true;
          break;
        }
      }
    }
    if (lost) break;
  }
  std::free(buffer);
  self->state |= kThreadEnded;
  return 0;
}

Common::Error UnixSnapshotUnlocked::CreateBlockDevice(int& major, int& minor) {
  if (blk_major == 0) {
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (!OpenCacheFD() || GetControlFD() < 0)
      return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
    dsk_supp::SnapMakeBlockDevice request{0, 0, cache_fd};
    if (unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kMakeBlockDevice, &request) == 0) {
      blk_major = request.major;
      blk_minor = request.minor;
    }
    if (blk_major == 0) return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
  }
  major = static_cast<int>(blk_major);
  minor = static_cast<int>(blk_minor);
  return Common::Error();
}

// ---------------------------------------------------------------- ext bitmaps

namespace unix_snapshot_cpp { namespace {

std::string VolumeFileSystem(const UnixVolID& volume) {
  UnixVolID copy(volume);
  if (dsk_supp::DetectFS(copy) && !copy.fs_type.empty()) return copy.fs_type;
  const char* type = dsk_supp::GuessFSFromSuperBlock(volume.dev_path.c_str());
  return type ? type : "";
}

bool ExtKind(const std::string& type) { return type == "ext2" || type == "ext3" || type == "ext4"; }

} }  // namespace unix_snapshot_cpp

bool UnixSnapshotUnlocked::CollectExt2BitmapSupported() const {
  if (!lvm_snap_path.empty() || ctl_fd < 0) return false;
  const std::string type = unix_snapshot_cpp::VolumeFileSystem(volume);
  if (veid == 0) {
    dsk_supp::SnapExt4Bitmap probe{};
    if (unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kExt4Bitmap, &probe) == -1 && errno == EINVAL) return true;
    if (type == "ext4") return false;
  }
  dsk_supp::SnapExt2Bitmap probe{};
  return unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kExt2Bitmap, &probe) == -1 && errno == EINVAL;
}

Common::Error UnixSnapshotUnlocked::CollectExt2Bitmap(const Ext2Parameters& params) {
  const std::string type = unix_snapshot_cpp::VolumeFileSystem(volume);
  // Only ext volumes have bitmaps the module can read; answering success for
  // anything else would hand back an empty bitmap as the volume's.
  if (!unix_snapshot_cpp::ExtKind(type))
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kNotImplemented, TEXT_LINEX_ERROR_COMMON_NOT_IMPLEMENTED);
  if (!params.bitmap || (params.groupCount && !params.groups) || GetControlFD() < 0)
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
  const std::size_t bytes = static_cast<std::size_t>((params.blockCount + 7) / 8);
  dsk_supp::SnapExt2Bitmap common{params.blockCount, params.bitmap, params.blockSize, params.firstDataBlock,
                                  params.blocksPerGroup, params.groupCount};
  int result = 0;
  int error = 0;
  bool ext4Request = type == "ext4" && veid == 0;
  if (!ext4Request) {
    std::memset(params.bitmap, 0, bytes);
    for (unsigned int i = 0; i < params.groupCount; ++i) {
      const unsigned long long block = params.groups[i].blockBitmap;
      if (block < params.blockCount) params.bitmap[block / 8] |= static_cast<unsigned char>(1u << (block % 8));
    }
    result = unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kExt2Bitmap, &common);
    error = errno;
    if (result != 0 && error == ENOTTY) ext4Request = true;
  }
  if (ext4Request) {
    std::vector<dsk_supp::SnapExt4Group> groups(params.groupCount);
    for (unsigned int i = 0; i < params.groupCount; ++i) {
      groups[i] = dsk_supp::SnapExt4Group{params.groups[i].blockBitmap, i,
                                           static_cast<unsigned char>(params.groups[i].blockUninit == 0 ? 1 : 0), 0, {}};
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const dsk_supp::SnapExt4Group& a, const dsk_supp::SnapExt4Group& b) { return a.block < b.block; });
    dsk_supp::SnapExt4Bitmap request{common, groups.data()};
    result = unix_snapshot_cpp::Request(ctl_fd, dsk_supp::SnapRequest::kExt4Bitmap, &request);
    error = errno;
  }
  if (result != 0) {
    if (error == ENOTTY)
      return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kNotImplemented, TEXT_LINEX_ERROR_COMMON_NOT_IMPLEMENTED);
    if (error == ENOMEM) return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kOutOfMemory, TEXT_LINEX_ERROR_OUT_OF_MEMORY);
    return unix_snapshot_cpp::Fail(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_FAILED);
  }
  for (unsigned long long b = 0; b < params.firstDataBlock && b < params.blockCount; ++b)
    params.bitmap[b / 8] |= static_cast<unsigned char>(1u << (b % 8));
  return Common::Error();
}

// ---------------------------------------------------------------- LVM

namespace unix_snapshot_cpp { namespace {

// Searched on every snapshot, so that a tool installed after start-up is
// found.
std::string FindLvm() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = (end > at ? dirs.substr(at, end - at) : std::string(".")) + "/lvm";
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    at = end + 1;
  }
  return std::string();
}

int RunLvm(const std::vector<std::string>& args) {
  Process process;
  process.SetArgs(args);
  return process.Create();
}

// The least free space in percent; throws when the value has another type.
unsigned int MinimalVGFreeRelative() {
  unsigned int setting = kDefaultMinimalVGFreeRelative;
  std::unique_ptr<Common::RegKey> root;
  // A machine stood up under a system root keeps its registry there too.
  const std::string& system = dsk_supp::GetSystemRoot();
  Common::Error opened;
  if (system.empty() || system == "/") {
    opened = Common::CreateRegistryLinux(root, Common::kRegistryLocalMachine);
  } else {
    posix_dir directory(system);
    opened = Common::CreateRegistryLinux(root, Common::kRegistryLocalMachine, &directory);
  }
  if (opened.Failed() || !root) return setting;
  const Common::WString path = Common::ToWString(u"SOFTWARE\\") + Common::WString(TEXT_BRAND_NAME) +
                               Common::ToWString(u"\\") + Common::WString(TEXT_PRODUCT_SHORT_NAME) +
                               Common::ToWString(u"\\Settings\\LVMSnapshots");
  std::unique_ptr<Common::RegKey> key;
  if (root->OpenSubkey(path.c_str(), key).Failed() || !key) return setting;
  std::unique_ptr<Common::RegValue> value;
  if (key->OpenValue(Common::ToWString(u"MinimalVGFReeRelative").c_str(), value).Failed() || !value) return setting;
  Common::RegistryVariable variable;
  if (value->GetValue(variable, false).Failed()) return setting;
  std::uint32_t number = 0;
  if (!Common::RegistryGetVariable(variable, number))
    throw Common::Error(COMMON_LOCATION, SnapshotError::kFailed, TEXT_LINEX_ERROR_SNAPSHOT_LVM_SETTING);
  return number;
}

} }  // namespace unix_snapshot_cpp

void UnixSnapshotUnlocked::CheckLVMSnapshotAvailability() {
  lvm_tool = unix_snapshot_cpp::FindLvm();
  if (lvm_tool.empty()) return;
  FILE* out = POpen({lvm_tool, "lvdisplay", volume.dev_path, "-C", "-o", "vg_name,lv_name,vg_free,vg_extent_size",
                     "--units", "s", "--nosuffix", "--noheadings"});
  if (!out) return;
  char vg[64] = {}, lv[64] = {};
  unsigned long long freeSectors = 0, extent = 0;
  const int fields = std::fscanf(out, "%63s %63s %llu %llu", vg, lv, &freeSectors, &extent);
  PClose(out);
  if (fields != 4 || extent == 0) return;
  const unsigned long long setting = unix_snapshot_cpp::MinimalVGFreeRelative();
  const unsigned __int128 have = static_cast<unsigned __int128>(freeSectors) * 100;
  const unsigned __int128 need = static_cast<unsigned __int128>(setting) * volume.size;
  if (have < need) return;
  vg_name = vg;
  lv_name = lv;
  snap_extents = std::min(freeSectors, volume.size) / extent;
}

void UnixSnapshotUnlocked::CreateLVMSnapshotStorage() {
  const std::string name = lv_name + "_kestrom_snapshot";
  const std::string path = "/dev/" + vg_name + "/" + name;
  struct stat st {};
  if (lstat(dsk_supp::SystemPath(path).c_str(), &st) == 0) {
    // Remove a left-over volume only when LVM itself names it a snapshot of
    // this one: a volume that merely carries the name is someone's data.
    FILE* out = POpen({lvm_tool, "lvs", "--noheadings", "-o", "origin", path});
    char origin[128] = {};
    const bool read = out && std::fscanf(out, "%127s", origin) == 1;
    if (out) PClose(out);
    if (!read || lv_name != origin) return;
    if (unix_snapshot_cpp::RunLvm({lvm_tool, "lvremove", "-f", path}) != 0) return;
  }
  if (unix_snapshot_cpp::RunLvm({lvm_tool, "lvcreate", vg_name, "-l" + std::to_string(snap_extents), "-n", name, "-p", "r"}) == 0)
    lvm_snap_path = path;
}

void UnixSnapshotUnlocked::ActivateLVMSnapshot() {
  if (unix_snapshot_cpp::RunLvm({lvm_tool, "lvconvert", "-s", "/dev/" + vg_name + "/" + lv_name, lvm_snap_path}) != 0) return;
  lvm_snap_fd = open(dsk_supp::SystemPath(lvm_snap_path).c_str(), O_RDONLY | O_CLOEXEC);
}

void UnixSnapshotUnlocked::RemoveLVMSnapshot() {
  if (lvm_snap_fd >= 0) close(lvm_snap_fd);
  lvm_snap_fd = -1;
  unix_snapshot_cpp::RunLvm({lvm_tool, "lvremove", "-f", lvm_snap_path});
  lvm_snap_path.clear();
}

}  // namespace LinuxEx

std::unique_ptr<Fdisk::SnapshotVolume> CreateUnixSnapshot(UnixVolID& volume) {
  UnixVolID disk(volume);
  unsigned int index = 0;
  UnixVolID parent;
  if (dsk_supp::DiskIndexbyPart(volume, index) && dsk_supp::VolIDbyIndex(index, dsk_supp::kDiskMap, parent))
    disk = parent;
  const bool hidden = (volume.flags & UnixVolID::kHiddenMember) != 0;
  const bool swap = dsk_supp::is_swap(volume.major, volume.minor);
  std::unique_ptr<Fdisk::SnapshotVolume> made;
  if (hidden || volume.GetCurrLock() == 2 || volume.VolLockFull() || swap) {
    made = std::make_unique<LinuxEx::UnixSnapshotLocked>(volume, disk, !(swap && hidden));
    volume.SetCurrLock(0);
  } else {
    made = std::make_unique<LinuxEx::UnixSnapshotUnlocked>(volume, disk);
  }
  if (!made)
    throw Common::Error(COMMON_LOCATION, LinuxEx::SnapshotError::kFailed, TEXT_LINEX_ERROR_CANNOT_CREATE_SNAPSHOT);
  return made;
}
