#include "fdisk/vol_location.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <new>
#include <string>

#include "common/text.h"
#include "common/text_table.h"
#include "fdisk/bridge.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/plain_computer.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"
#include "file/dir_ioctl.h"
#include "linex/md.h"

namespace vol_location_cpp { namespace {

constexpr unsigned int kSchemeSoftRaid = 32;
constexpr unsigned int kSchemeLvm = 64;
constexpr unsigned char kTypeSoftRaid = 0xFD;
constexpr unsigned char kTypeLvm = 0x8E;

Common::Error Wrap(unsigned long long location, unsigned int code, const unsigned short* text,
                   const Common::Error& cause) {
  Common::Error e(location, code, text);
  e.AddSuberror(cause);
  return e;
}

std::string Narrow(const unsigned short* text) {
  std::string out;
  if (text) (void)Common::ConvertToUtf8(out, text, Common::kToTerminator);
  return out;
}

// Holds one reference of an opened volume handler.
class HandlerRef {
 public:
  HandlerRef() = default;
  ~HandlerRef() {
    if (m_handler) m_handler->Release();
  }
  HandlerRef(const HandlerRef&) = delete;
  HandlerRef& operator=(const HandlerRef&) = delete;
  vol_handler*& Out() { return m_handler; }
  vol_handler* operator->() const { return m_handler; }
  explicit operator bool() const { return m_handler != nullptr; }

 private:
  vol_handler* m_handler = nullptr;
};

// The computer that a "GSYP" reply names (the local one when it names none).
da_computer* ReplyComputer(const ioctl_get_system_partition& request) {
  return GetComputerByNetId(static_cast<const ComputerIdentifier*>(request.computer), GetLocalComputer());
}

} }  // namespace vol_location_cpp

Common::Error SendGetSystemPartition(file_object& dir, ioctl_get_system_partition& request) {
  request.code = kIoctlGetSystemPartition;
  dir.IOCTL(request);
  return dir.GetError();
}

stddisk* GetDiskByVolLoc(const da_computer* computer, const vol_location& location) {
  if (location.diskId != 0) return GetDiskById(location.diskId);
  if (location.platformDiskNumber != 0)
    return GetDiskByQuilletNum(const_cast<da_computer*>(computer), location.platformDiskNumber);
  return nullptr;
}

Common::Error GetVolPhysLocationByVolLocs(const da_computer* computer, const holder* h,
                                          const vol_location* locations, unsigned int count,
                                          const unsigned short* path, vol_phys_location& out) {
  if (!locations || count == 0)
    return Common::Error(COMMON_LOCATION, ClassicError::kVolLocReal, TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_REAL);
  const vol_location* chosen = &locations[0];
  if (count > 1) {
    // A volume over several disks can be booted only as a mirror, and only
    // this machine's own devices can tell whether it is one.
    if (!IsComputerLocal(computer))
      return Common::Error(COMMON_LOCATION, ClassicError::kVolLocUnknownKind,
                           TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_UNKNOWN_LDM_TYPE);
    bool mirror = false;
    const std::string narrow = vol_location_cpp::Narrow(path);
    if (Common::Error e = LinuxEx::IsMDMirror(narrow.c_str(), mirror); e.Failed())
      return vol_location_cpp::Wrap(COMMON_LOCATION, ClassicError::kVolLocUnknownKind,
                  TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_UNKNOWN_LDM_TYPE, e);
    if (!mirror) {
      if (Common::Error e = Bridge::IsLdmMirror(h, mirror); e.Failed()) return e;
      if (!mirror)
        return Common::Error(COMMON_LOCATION, ClassicError::kVolLocNotActivatable,
                             TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_NOT_ACTIVATABLE);
    }
    // The member on the disk that the BIOS numbers first.
    chosen = nullptr;
    unsigned int lowest = 255;
    for (unsigned int i = 0; i < count; ++i) {
      const stddisk* disk = GetDiskByVolLoc(computer, locations[i]);
      if (!disk || disk->GetBiosNumber() >= lowest) continue;
      lowest = disk->GetBiosNumber();
      chosen = &locations[i];
    }
    if (!chosen)
      return Common::Error(COMMON_LOCATION, ClassicError::kVolLocComputer,
                           TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_COMP);
  }
  stddisk* disk = GetDiskByVolLoc(computer, *chosen);
  if (!disk)
    return Common::Error(COMMON_LOCATION, ClassicError::kVolLocComputer, TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_COMP);
  out.disk = disk;
  out.first = chosen->first;
  out.count = chosen->count;
  return Common::Error();
}

Common::Error GetVolPhysLocationByHolder(holder* h, const unsigned short* path, vol_phys_location& out) {
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  if (h) h->GetVolLocations(count, locations);
  const da_computer* computer = h && h->GetDisk() ? h->GetDisk()->GetComputer() : nullptr;
  return GetVolPhysLocationByVolLocs(computer, h, locations, count, path, out);
}

Common::Error GetVolActivatablePhysLocation(i_dir* dir, vol_phys_location& out) {
  out = vol_phys_location();
  if (!dir)
    return Common::Error(COMMON_LOCATION, ClassicError::kVolLocNoDir,
                         TEXT_FDISK_ERROR_LEGACY_INTERNAL_GETVOLLOCATIONSBYDIR);
  if (holder* h = GetHolderByDir(dir)) return GetVolPhysLocationByHolder(h, dir->FullPath(), out);

  ioctl_get_system_partition request{};
  if (Common::Error e = SendGetSystemPartition(*dir, request); e.Failed())
    return vol_location_cpp::Wrap(COMMON_LOCATION, ClassicError::kVolLocSysPath, TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_GET_SYS_PATH,
                e);
  da_computer* computer = vol_location_cpp::ReplyComputer(request);
  if (!computer)
    return Common::Error(COMMON_LOCATION, ClassicError::kVolLocComputer, TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_COMP);
  unsigned int index = 0;
  if (Common::Error e = computer->SbGetVolIndexByDir(request.device_major, request.device_minor, request.path, index);
      e.Failed())
    return e;
  vol_location_cpp::HandlerRef handler;
  if (Common::Error e = computer->SbOpenVolume(index, handler.Out()); e.Failed()) return e;
  if (!handler)
    return Common::Error(COMMON_LOCATION, ClassicError::kVolLocOpenVol,
                         TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_OPEN_VOL);
  const vol_location* locations = nullptr;
  unsigned int count = 0;
  Fdisk::PS::Type scheme{};
  if (Common::Error e = handler->VolGetLocations(locations, count, scheme); e.Failed()) return e;
  return GetVolPhysLocationByVolLocs(computer, nullptr, locations, count, request.path, out);
}

Common::Error GetVolLocationsByDir(file_object* dir, vol_location*& locations, unsigned int& count,
                                   unsigned char& type) {
  // Callers free what they get: nothing stale is left in the outputs.
  locations = nullptr;
  count = 0;
  type = 0;
  if (!dir)
    return Common::Error(COMMON_LOCATION, ClassicError::kVolLocNoDir,
                         TEXT_FDISK_ERROR_LEGACY_INTERNAL_GETVOLLOCATIONSBYDIR);
  ioctl_get_system_partition request{};
  if (Common::Error e = SendGetSystemPartition(*dir, request); e.Failed())
    return vol_location_cpp::Wrap(COMMON_LOCATION, ClassicError::kVolLocSysPath, TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_GET_SYS_PATH,
                e);

  const vol_location* source = nullptr;
  unsigned int found = 0;
  unsigned char foundType = 0;
  const da_computer* computer = nullptr;
  vol_location_cpp::HandlerRef handler;
  if (request.partition_id != 0) {
    const holder* h = GetHolderById(request.partition_id);
    // A partition the model does not know has no locations to give.
    if (!h)
      return Common::Error(COMMON_LOCATION, ClassicError::kVolLocReal, TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_REAL);
    h->GetVolLocations(found, source);
    computer = h->GetDisk() ? h->GetDisk()->GetComputer() : nullptr;
  } else {
    da_computer* c = vol_location_cpp::ReplyComputer(request);
    if (!c)
      return Common::Error(COMMON_LOCATION, ClassicError::kVolLocComputer,
                           TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_COMP);
    computer = c;
    unsigned int index = 0;
    if (Common::Error e = c->SbGetVolIndexByDir(request.device_major, request.device_minor, request.path, index);
        e.Failed())
      return vol_location_cpp::Wrap(COMMON_LOCATION, ClassicError::kVolLocVolIndex,
                  TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_GET_VOL_INDEX, e);
    if (index == 0)
      return Common::Error(COMMON_LOCATION, ClassicError::kVolLocVolIndex,
                           TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_GET_VOL_INDEX);
    if (Common::Error e = c->SbOpenVolume(index, handler.Out()); e.Failed())
      return vol_location_cpp::Wrap(COMMON_LOCATION, ClassicError::kVolLocOpenVol, TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_OPEN_VOL,
                  e);
    if (!handler)
      return Common::Error(COMMON_LOCATION, ClassicError::kVolLocOpenVol,
                           TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_OPEN_VOL);
    Fdisk::PS::Type scheme{};
    if (Common::Error e = handler->VolGetLocations(source, found, scheme); e.Failed())
      return vol_location_cpp::Wrap(COMMON_LOCATION, ClassicError::kVolLocReal, TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_REAL, e);
    if (static_cast<unsigned int>(scheme) == vol_location_cpp::kSchemeSoftRaid) foundType = vol_location_cpp::kTypeSoftRaid;
    if (static_cast<unsigned int>(scheme) == vol_location_cpp::kSchemeLvm) foundType = vol_location_cpp::kTypeLvm;
  }
  if (!source || found == 0)
    return Common::Error(COMMON_LOCATION, ClassicError::kVolLocReal, TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_REAL);

  vol_location* copy = new (std::nothrow) vol_location[found];
  if (!copy)
    return Common::Error(COMMON_LOCATION, ClassicError::kVolLocMemory, TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_BY_DIR_MEM);
  for (unsigned int i = 0; i < found; ++i) {
    copy[i] = source[i];
    if (copy[i].diskId == 0 && request.partition_id == 0) {
      const stddisk* disk = GetDiskByQuilletNum(const_cast<da_computer*>(computer), copy[i].platformDiskNumber);
      if (disk) copy[i].diskId = disk->GetDiskId();
    }
  }
  if (foundType == 0) {
    if (const stddisk* disk = GetDiskByVolLoc(computer, copy[0])) foundType = static_cast<unsigned char>(disk->GetUnsupPartStruc());
  }
  locations = copy;
  count = found;
  type = foundType;
  return Common::Error();
}

Common::Error GetSimpleVolPhysLocation(const unsigned short* path, vol_phys_location& out) {
  const std::string narrow = vol_location_cpp::Narrow(path);
  struct stat st;
  if (narrow.empty() || stat(narrow.c_str(), &st) != 0)
    return Common::Error(COMMON_LOCATION, ClassicError::kVolPhysLocStat, TEXT_FDISK_ERROR_LEGACY_VOLPHLOC_UNIX_1);
  da_computer* local = GetLocalComputer();
  unsigned int index = 0;
  if (local) (void)local->SbGetVolIndexByDir(major(st.st_dev), minor(st.st_dev), path, index);
  if (index == 0)
    return Common::Error(COMMON_LOCATION, ClassicError::kVolPhysLocNoIndex, TEXT_FDISK_ERROR_LEGACY_VOLPHLOC_UNIX_2);
  vol_location_cpp::HandlerRef handler;
  (void)local->SbOpenVolume(index, handler.Out());
  if (!handler)
    return Common::Error(COMMON_LOCATION, ClassicError::kVolPhysLocNoVolume, TEXT_FDISK_ERROR_LEGACY_VOLPHLOC_UNIX_3);
  const unsigned int diskId = handler->GetDiskId();
  if (diskId == 0)
    return Common::Error(COMMON_LOCATION, ClassicError::kVolPhysLocNoDisk, TEXT_FDISK_ERROR_LEGACY_VOLPHLOC_UNIX_4);
  stddisk* disk = nullptr;
  if (local->SbOpenDisk(diskId, disk).Failed()) disk = nullptr;
  out.disk = disk;
  out.first = handler->GetDiskBegin();
  out.count = handler->VolGetSize();
  return Common::Error();
}

void CopyWordStrN(unsigned short* dst, const unsigned short* src, unsigned long n) {
  if (!dst) return;
  unsigned long i = 0;
  if (src)
    for (; i < n && src[i] != 0; ++i) dst[i] = src[i];
  dst[i] = 0;
}

unsigned long long GetWordStrLen(const unsigned short* text) {
  if (!text) return 0;
  unsigned long long n = 0;
  while (text[n] != 0) ++n;
  return n;
}
