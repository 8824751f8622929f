// Sector I/O on local devices: direct transfers, the bounce buffer for
// callers' buffers that are not sector-aligned, page-wise read-modify-write
// for software-RAID devices that want whole pages, and the kernel's
// last-sector requests for the sectors older kernels cannot reach.

#include "linex/dsk_supp/unix_vol_id.h"

#include "common/error.h"
#include "common/sync.h"
#include "common/text_table.h"
#include "common/time.h"
#include "linex/dsk_supp/device_requests.h"
#include "linex/dsk_supp/notifications.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/vol_id_resources.h"
#include "linex/md.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <unistd.h>

namespace sector_io_cpp { namespace {

constexpr unsigned int kSectorIoFailedCode = (LinuxEx::kLinuxDeviceModule << 16) | 1;
constexpr unsigned int kVolumeOpenCode = (LinuxEx::kLinuxDeviceModule << 16) | 6;
constexpr unsigned int kReReadFailedCode = (LinuxEx::kLinuxDeviceModule << 16) | 9;

Common::Error SectorIoError(unsigned long long location, const unsigned short* text) {
  return Common::Error(location, kSectorIoFailedCode, text);
}

// The record of the kernel's last-sector requests.
struct LastSectorRequest {
  std::uint32_t block;
  std::uint32_t padding;
  std::uint64_t length;
  void* buffer;
};
static_assert(sizeof(LastSectorRequest) == 24);
static_assert(offsetof(LastSectorRequest, length) == 8);

// The re-reads waiting for the kernel's report that a disk's volumes
// changed. One callback serves them all, registered while any waits: a
// wait that ends removes only itself, and a delivery still under way on
// another thread finds it gone rather than reaching a finished wait.
struct ReReadWait {
  unsigned int major;
  ::Event* event;
};

std::mutex& WaitsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<ReReadWait*>& Waits() {
  static std::set<ReReadWait*> waits;
  return waits;
}

void NotificationCallback(const snap_message* message, void*) {
  if (!message || message->type != SnapMessage::kVolumesChanged) return;
  std::lock_guard<std::mutex> lock(WaitsMutex());
  for (ReReadWait* wait : Waits()) {
    if (wait->major == message->major) wait->event->Set();
  }
}

void BeginWait(ReReadWait& wait) {
  std::lock_guard<std::mutex> lock(WaitsMutex());
  if (Waits().empty()) LinuxEx::RegisterQuilletCallBack(&NotificationCallback, nullptr);
  Waits().insert(&wait);
}

void EndWait(ReReadWait& wait) {
  std::lock_guard<std::mutex> lock(WaitsMutex());
  Waits().erase(&wait);
  if (Waits().empty()) LinuxEx::UnregisterQuilletCallBack(&NotificationCallback);
}

} }  // namespace sector_io_cpp

unsigned long long UnixVolID::NodeEnd() const {
  // A placeholder's node is its whole disk, whose end this identity does
  // not know; the last-sector requests would reach the disk's last sector,
  // not the placeholder's.
  return IsPlaceholder() ? 0 : size;
}

Common::Error UnixVolID::OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                               unsigned long long count) {
  if (op != Fdisk::DiskOpRead && op != Fdisk::DiskOpWrite && op != kDiskOpReReadPartitionTable)
    return {};

  if (flags & kComposite) {
    if (op == Fdisk::DiskOpWrite && !write_run) {
      dsk_supp::FullUnlockForWrites(*this);
      write_run = true;
    } else if (op != Fdisk::DiskOpWrite && write_run) {
      write_run = false;
    }
  }

  dsk_supp::UnixVolIDResources* resources = GetResources();
  auto canOpen = [&] { return resources->GetDevice() != nullptr; };
  if (!canOpen()) {
    sync();
    if (resources->MainHolder().GetLastOpenError() == ENOENT) Common::Sleep(1000);
    if (!canOpen()) {
      if (resources->MainHolder().GetLastOpenError() == ENOENT) Common::Sleep(4000);
      if (!canOpen()) {
        const Common::ErrorFieldValue fields[] = {
            {"token1", Common::ErrorFieldType::Number, major, {}, {}},
            {"token2", Common::ErrorFieldType::Number, minor, {}, {}},
        };
        Common::Error error = Common::MakeFieldError(COMMON_LOCATION, sector_io_cpp::kVolumeOpenCode,
                                                     TEXT_LINEX_VOLUME_OPEN_ERROR, "token1,token2",
                                                     fields, 2);
        const int cause = resources->MainHolder().GetLastOpenError();
        if (cause != 0) error.AddPosixError(cause);
        return error;
      }
    }
  }

  if (op == Fdisk::DiskOpWrite && dmraid_clean) dsk_supp::CleanBadDMRaidMetainfo(*this);

  if (op == kDiskOpReReadPartitionTable) {
    unsigned int index = 0;
    dsk_supp::DiskIndexbyPart(major, minor, index);
    ::Event changed(true, false);
    sector_io_cpp::ReReadWait wait = {major, &changed};
    sector_io_cpp::BeginWait(wait);
    LinuxEx::SuspendCallbacks();
    bool done = false;
    for (int attempt = 0; attempt < 3 && !done; ++attempt) {
      {
        auto device = resources->GetDevice();
        done = device && device->IOCtl(dsk_supp::kBlkRrPart) == 0;
      }
      if (done) break;
      Common::Sleep(1000);
      dsk_supp::CallMPointsCallBack(index);
    }
    Common::Sleep(1000);
    LinuxEx::ResumeCallbacks();
    // Only a running reader brings the kernel's report back; without one
    // (the virtual partition list) nothing would ever come.
    if (LinuxEx::NotificationReaderRunning()) changed.Wait(10000);
    sector_io_cpp::EndWait(wait);
    if (done) return {};
    return Common::Error(COMMON_LOCATION, sector_io_cpp::kReReadFailedCode, TEXT_LINEX_ERROR_COMMON_LEGACY_IO_SYNC_ERROR);
  }

  if (count == 0) return {};
  if (sector_size == 0 || sector_size == kUnknownSectorSize) DetectSectorSize();
  // Checked before any byte moves: a write that reached past the end would
  // otherwise land its first part and only then report the failure.
  if (count > std::numeric_limits<unsigned long long>::max() / sector_size ||
      (size != 0 && (sector >= size || count > size - sector)))
    return sector_io_cpp::SectorIoError(COMMON_LOCATION, TEXT_LINEX_ERROR_COMMON_OUT_OF_RANGE);
  // A placeholder's sectors lie `start` sectors into its disk, whichever
  // routine moves them.
  unsigned long long nodeSector = sector;
  if (IsPlaceholder()) {
    if (start > std::numeric_limits<unsigned long long>::max() - sector - count)
      return sector_io_cpp::SectorIoError(COMMON_LOCATION, TEXT_LINEX_ERROR_COMMON_OUT_OF_RANGE);
    nodeSector += start;
  }
  switch (rw_routine) {
    case RWRoutine::Direct: return DirectRW(op, nodeSector, buffer, count);
    case RWRoutine::Common: return CommonReadWriteOp(op, nodeSector, buffer, count);
    case RWRoutine::PageAligned: return PageAlignedRW(op, nodeSector, buffer, count);
  }
  return DirectRW(op, nodeSector, buffer, count);
}

Common::Error UnixVolID::PartTableReRead() {
  if (media_level != 0) return {};
  if (!GetResources()->GetDevice()) return {};
  return OpInt(kDiskOpReReadPartitionTable, 0, nullptr, 0);
}

Common::Error UnixVolID::DirectRW(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                  unsigned long long count) {
  if (reinterpret_cast<std::uintptr_t>(buffer) % sector_size != 0)
    return AlignedRW(op, sector, buffer, count);
  const unsigned long long length = count * sector_size;
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  long long moved = 0;
  if (auto device = GetResources()->GetDevice()) {
    const unsigned long long offset = sector * sector_size;
    long long done = op == Fdisk::DiskOpWrite ? device->PWrite(bytes, length, offset)
                                              : device->PRead(bytes, length, offset);
    const bool reachesEnd = NodeEnd() != 0 && sector + count == NodeEnd();
    if (done >= 0 && static_cast<unsigned long long>(done) + sector_size == length && reachesEnd) {
      // Only the node's last sector is missing: the kernel's request for it
      // moves exactly that one.
      moved = done + static_cast<long long>(LastSectorRW(op, bytes + done, 0, 0));
    } else if (done < 0 && count == 1 && reachesEnd) {
      moved = static_cast<long long>(LastSectorRW(op, bytes, 0, 0));
    } else {
      moved = done;
    }
  }
  if (moved < 0 || static_cast<unsigned long long>(moved) != length)
    return sector_io_cpp::SectorIoError(COMMON_LOCATION, TEXT_LINEX_ERROR_COMMON_DIRECT_RW_FAILED);
  return {};
}

Common::Error UnixVolID::AlignedRW(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                   unsigned long long count) {
  const unsigned long long chunk =
      static_cast<unsigned long long>(dsk_supp::GetPageSize()) * dsk_supp::kAlignedBufferPages / sector_size;
  if (chunk == 0) return sector_io_cpp::SectorIoError(COMMON_LOCATION, TEXT_LINEX_ERROR_COMMON_LEGACY_IO);
  dsk_supp::UnixVolIDResources* resources = GetResources();
  unsigned char* bounce = resources->GetAlignedBuffer();
  if (!bounce) return sector_io_cpp::SectorIoError(COMMON_LOCATION, TEXT_LINEX_ERROR_COMMON_CANNOT_GET_ALIGNED_BUFFER);
  auto device = resources->GetDevice();
  // Without a device nothing can move; answer at once.
  if (!device) return sector_io_cpp::SectorIoError(COMMON_LOCATION, TEXT_LINEX_ERROR_COMMON_ALIGNED_RW_FAILED);
  std::lock_guard<std::recursive_mutex> lock(resources->AlignedBufferMutex());

  unsigned char* caller = static_cast<unsigned char*>(buffer);
  unsigned long long remaining = count;
  while (remaining > 0) {
    const unsigned long long n = std::min(chunk, remaining);
    const unsigned long long length = n * sector_size;
    const unsigned long long offset = sector * sector_size;
    const bool reachesEnd = NodeEnd() != 0 && sector + n == NodeEnd();
    long long done;
    if (op == Fdisk::DiskOpWrite) {
      std::memcpy(bounce, caller, length);
      done = device->PWrite(bounce, length, offset);
    } else {
      done = device->PRead(bounce, length, offset);
      if (done > 0) std::memcpy(caller, bounce, static_cast<std::size_t>(done));
    }
    long long moved = done;
    if (done >= 0 && static_cast<unsigned long long>(done) + sector_size == length && reachesEnd) {
      const unsigned long long last = LastSectorRW(op, bounce + done, 0, 0);
      if (op != Fdisk::DiskOpWrite && last) std::memcpy(caller + done, bounce + done, last);
      moved = done + static_cast<long long>(last);
    } else if (done < 0 && n == 1 && reachesEnd) {
      const unsigned long long last = LastSectorRW(op, bounce, 0, 0);
      if (op != Fdisk::DiskOpWrite && last) std::memcpy(caller, bounce, last);
      moved = static_cast<long long>(last);
    }
    if (moved < 0 || static_cast<unsigned long long>(moved) != length)
      return sector_io_cpp::SectorIoError(COMMON_LOCATION, TEXT_LINEX_ERROR_COMMON_ALIGNED_RW_FAILED);
    sector += n;
    caller += length;
    remaining -= n;
  }
  return {};
}

Common::Error UnixVolID::CommonReadWriteOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                           unsigned long long count) {
  Common::Error direct = DirectRW(op, sector, buffer, count);
  if (direct.IsSuccess()) return direct;
  Common::Error paged = PageAlignedRW(op, sector, buffer, count);
  // The device wants whole pages: later transfers (and copies made from
  // now on) go page-aligned from the start.
  if (paged.IsSuccess()) rw_routine = RWRoutine::PageAligned;
  return paged;
}

Common::Error UnixVolID::PageAlignedRW(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                       unsigned long long count) {
  dsk_supp::UnixVolIDResources* resources = GetResources();
  unsigned char* bounce = resources->GetAlignedBuffer();
  if (!bounce) return sector_io_cpp::SectorIoError(COMMON_LOCATION, TEXT_LINEX_ERROR_COMMON_CANNOT_GET_ALIGNED_BUFFER);
  auto device = resources->GetDevice();
  if (!device) return sector_io_cpp::SectorIoError(COMMON_LOCATION, TEXT_LINEX_ERROR_COMMON_MD_DEVICE_OPERATION_FAILED);
  std::lock_guard<std::recursive_mutex> lock(resources->AlignedBufferMutex());

  const unsigned long long pageBytes = std::max<unsigned long long>(dsk_supp::GetPageSize(), sector_size);
  const unsigned long long spp = pageBytes / sector_size;
  unsigned char* caller = static_cast<unsigned char*>(buffer);
  unsigned long long remaining = count;
  auto advance = [&](unsigned long long n) {
    sector += n;
    caller += n * sector_size;
    remaining -= n;
  };

  if (sector % spp != 0) {
    const unsigned long long n = std::min(spp - sector % spp, remaining);
    if (!PageAlignedCarefully(*device, op, sector, caller, n))
      return sector_io_cpp::SectorIoError(COMMON_LOCATION, TEXT_LINEX_ERROR_COMMON_MD_DEVICE_OPERATION_FAILED);
    advance(n);
  }
  unsigned long long chunk = pageBytes * dsk_supp::kAlignedBufferPages / sector_size / spp * spp;
  while (remaining >= spp) {
    if (remaining < chunk) chunk = remaining / spp * spp;
    const unsigned long long length = chunk * sector_size;
    const unsigned long long offset = sector * sector_size;
    long long done;
    if (op == Fdisk::DiskOpWrite) {
      std::memcpy(bounce, caller, length);
      done = device->PWrite(bounce, length, offset);
    } else {
      done = device->PRead(bounce, length, offset);
      if (done == static_cast<long long>(length)) std::memcpy(caller, bounce, length);
    }
    if (done != static_cast<long long>(length))
      return sector_io_cpp::SectorIoError(COMMON_LOCATION, TEXT_LINEX_ERROR_COMMON_MD_DEVICE_OPERATION_FAILED);
    advance(chunk);
  }
  if (remaining > 0 && !PageAlignedCarefully(*device, op, sector, caller, remaining))
    return sector_io_cpp::SectorIoError(COMMON_LOCATION, TEXT_LINEX_ERROR_COMMON_MD_DEVICE_OPERATION_FAILED);
  return {};
}

bool UnixVolID::PageAlignedCarefully(dsk_supp::DeviceObject& device, Fdisk::DiskOp op,
                                     unsigned long long sector, unsigned char* buffer,
                                     unsigned long long count) {
  const unsigned long long pageBytes = std::max<unsigned long long>(dsk_supp::GetPageSize(), sector_size);
  const unsigned long long spp = pageBytes / sector_size;
  const unsigned long long length = count * sector_size;
  const unsigned long long end = NodeEnd();
  if (end != 0 && sector / spp == (end - 1) / spp && end % spp != 0) {
    // The node's last page is not whole: only the kernel's last-sector
    // requests reach it.
    const unsigned long long block = end - 1 - sector;
    if (block > std::numeric_limits<unsigned int>::max()) return false;
    return LastSectorRW(op, buffer, static_cast<unsigned int>(block), length) == length;
  }
  unsigned char* page = GetResources()->GetAlignedBuffer();
  const unsigned long long pageStart = sector - sector % spp;
  const unsigned long long within = (sector % spp) * sector_size;
  if (device.PRead(page, pageBytes, pageStart * sector_size) != static_cast<long long>(pageBytes))
    return false;
  if (op == Fdisk::DiskOpWrite) {
    std::memcpy(page + within, buffer, length);
    return device.PWrite(page, pageBytes, pageStart * sector_size) == static_cast<long long>(pageBytes);
  }
  std::memcpy(buffer, page + within, length);
  return true;
}

unsigned long long UnixVolID::LastSectorRW(Fdisk::DiskOp op, void* buffer, unsigned int block,
                                           unsigned long long length) {
  if (length == 0) length = sector_size;
  auto device = GetResources()->GetDevice();
  if (!device) return 0;
  sector_io_cpp::LastSectorRequest request{block, 0, length, buffer};
  const unsigned long code = op == Fdisk::DiskOpWrite ? dsk_supp::kBlkSetLastSect : dsk_supp::kBlkGetLastSect;
  return device->IOCtl(code, &request) == 0 ? length : 0;
}
