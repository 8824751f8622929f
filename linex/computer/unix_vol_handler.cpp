#include "linex/computer/unix_vol_handler.h"

#include "linex/computer/unix_snapshot.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>

#include "common/md5.h"
#include "common/text_table.h"
#include "fdisk/computer.h"
#include "fdisk/commit.h"
#include "fdisk/plain_computer.h"
#include "linex/computer/disk_u.h"
#include "linex/computer/unix_errors.h"
#include "linex/computer/vi_map.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/locations.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/system.h"

namespace unix_vol_handler_cpp { namespace {

std::basic_string<unsigned short> Widen(const std::string& text) {
  std::basic_string<unsigned short> out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(c);
  return out;
}

} }  // namespace unix_vol_handler_cpp

bool vol_save_handle(unsigned int index, unix_vol_handler* handler) {
  UnixVolID v;
  if (!dsk_supp::VolIDbyIndex(index, dsk_supp::kVolumeMap, v)) return false;
  VIMap<unix_vol_handler*>::GetMap().Set(v.major, v.minor, handler);
  dsk_supp::UpdateMapItem(v, dsk_supp::kVolumeMap, index);
  return true;
}

unix_vol_handler::unix_vol_handler() : vol_handler(2) {}

unix_vol_handler::unix_vol_handler(unsigned int index) : vol_handler(0), m_handle(index) {
  if (disk_u* disk = VolUGetDisk()) m_sectorSize = disk->GetSectorSize();
  UnixVolID v;
  const bool found = Identity(v);
  if (found) {
    vol_save_handle(index, this);
    m_sysName = unix_vol_handler_cpp::Widen(v.hname);
    m_devName = unix_vol_handler_cpp::Widen(v.dev_path);
  }
  SetDiskBegin(found ? v.start : 0);
}

unix_vol_handler::~unix_vol_handler() {
  UnixVolID v;
  if (Identity(v)) {
    v.ReleaseResources();
    vol_save_handle(m_handle, nullptr);
  } else {
    VIMap<unix_vol_handler*>::GetMap().Forget(this);
  }
  m_handle = 0;
}

bool unix_vol_handler::Identity(UnixVolID& v) const {
  return m_handle != 0 && dsk_supp::VolIDbyIndex(m_handle, dsk_supp::kVolumeMap, v);
}

Common::Error unix_vol_handler::NotFound() const {
  return ErrorImplOpNumber(COMMON_LOCATION, UnixError::kVolNotFound, TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_NOT_FOUND_BY_IDX,
                           m_handle);
}

disk_u* unix_vol_handler::VolUGetDisk() const {
  if (m_handle == 0) return nullptr;
  UnixVolID v;
  unsigned int parent = 0;
  if (!Identity(v) || !dsk_supp::DiskIndexbyPart(v, parent)) return nullptr;
  if (!(v.flags & UnixVolID::kComposite))
    return dynamic_cast<disk_u*>(GetDiskByQuilletNum(GetLocalComputer(), parent));
  UnixVolID disk;
  if (!dsk_supp::VolIDbyIndex(parent, dsk_supp::kDiskMap, disk)) return nullptr;
  return VIMap<disk_u*>::GetMap().Get(disk.major, disk.minor);
}

Common::Error unix_vol_handler::GetDevName(const unsigned short*& text) const {
  UnixVolID v;
  if (!Identity(v)) return NotFound();
  m_devName = unix_vol_handler_cpp::Widen(v.dev_path);
  text = m_devName.c_str();
  return Common::Error();
}

Common::Error unix_vol_handler::GetSysName(const unsigned short*& text) const {
  UnixVolID v;
  if (!Identity(v)) return NotFound();
  m_sysName = unix_vol_handler_cpp::Widen(v.hname);
  text = m_sysName.c_str();
  return Common::Error();
}

Common::Error unix_vol_handler::IsPartOfComposite(bool& part) const {
  part = false;
  UnixVolID v;
  if (!Identity(v)) return NotFound();
  part = (v.flags & UnixVolID::kHiddenMember) != 0;
  return Common::Error();
}

Common::Error unix_vol_handler::OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                      unsigned long long count) {
  if (m_handle == 0)
    return Common::Error(COMMON_LOCATION, UnixError::kTargetUnknown, TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_TARGET_IS_UNKNOWN);
  UnixVolID v;
  if (!Identity(v)) return NotFound();
  return v.OpInt(op, sector, buffer, count);
}

unsigned long long unix_vol_handler::HandlerGetUnixDev() const {
  UnixVolID v;
  if (!Identity(v)) return 0;
  return makedev(v.major, v.minor);
}

unsigned long long unix_vol_handler::VolGetSize() const {
  UnixVolID v;
  return Identity(v) ? v.size : 0;
}

bool unix_vol_handler::CanCreateSnapshot() const { return m_handle != 0; }

Fdisk::SnapshotVolume* unix_vol_handler::CreateSnapshot() {
  UnixVolID v;
  if (!Identity(v)) return nullptr;
  // The classic callers own the snapshot and never see an exception.
  try {
    std::unique_ptr<Fdisk::SnapshotVolume> made = CreateUnixSnapshot(v);
    dsk_supp::UpdateMapItem(v, dsk_supp::kVolumeMap, m_handle);
    return made.release();
  } catch (const Common::Error&) {
    return nullptr;
  }
}

void unix_vol_handler::ReleaseResources() {
  UnixVolID v;
  if (Identity(v)) v.ReleaseResources();
}

void unix_vol_handler::SetMountPointOriginal(const char* path) {
  UnixVolID v;
  if (!Identity(v)) return;
  v.aux_name = path ? path : "";
  dsk_supp::UpdateMapItem(v, dsk_supp::kVolumeMap, m_handle);
}

Common::Error unix_vol_handler::VolLockFull() {
  UnixVolID v;
  if (!Identity(v)) return NotFound();
  if (!v.VolSetLock(2))
    return ErrorImplOpString(COMMON_LOCATION, UnixError::kFullLock, TEXT_FDISK_ERROR_LEGACY_VOL_FULL_LOCK_ERROR,
                             v.dev_path);
  return Common::Error();
}

Common::Error unix_vol_handler::VolLockFast() {
  UnixVolID v;
  if (!Identity(v)) return NotFound();
  if (!v.VolSetLock(1))
    return ErrorImplOpString(COMMON_LOCATION, UnixError::kFastLock, TEXT_FDISK_ERROR_LEGACY_VOL_FAST_LOCK_ERROR,
                             v.dev_path);
  return Common::Error();
}

Common::Error unix_vol_handler::VolUnlock() {
  UnixVolID v;
  if (!Identity(v)) return NotFound();
  v.VolUnlock(0);
  return Common::Error();
}

Common::Error unix_vol_handler::VolGetWriteCounter(unsigned long long& counter) const {
  UnixVolID v;
  if (!Identity(v)) return NotFound();
  const unsigned long long value = v.get_write_counter();
  if (value == ~0ull)
    return ErrorImplOpString(COMMON_LOCATION, UnixError::kVolNotFound, TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_NOT_FOUND_BY_IDX,
                             v.dev_path);
  counter = value;
  return Common::Error();
}

Common::Error unix_vol_handler::VolGetFlags(unsigned int& flags) const {
  UnixVolID v;
  if (!Identity(v))
    return ErrorImplOpString(COMMON_LOCATION, UnixError::kVolGetFlags,
                             TEXT_FDISK_ERROR_LEGACY_INTERNAL_VOL_HANDLER_VOLGETFLAGS, v.dev_path);
  flags = 0;
  struct stat st;
  if (stat(dsk_supp::SystemPath("/dev/root").c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
      st.st_rdev == makedev(v.major, v.minor))
    flags |= 2;
  return Common::Error();
}

Common::Error unix_vol_handler::VolGetPath(const unsigned short*& path) {
  path = nullptr;
  UnixVolID v;
  if (!Identity(v)) return NotFound();
  if (dsk_supp::IsRoot(v.major, v.minor)) {
    m_path = unix_vol_handler_cpp::Widen("/");
    path = m_path.c_str();
    return Common::Error();
  }
  std::string point;
  if (v.GetMountPoint(point) != 0)
    return ErrorImplOpString(COMMON_LOCATION, UnixError::kOpenProcMounts,
                             TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_OPEN_PROC_MOUNTS_TO_GET_MOUNT_POINT, v.dev_path);
  if (!point.empty()) {
    m_path = unix_vol_handler_cpp::Widen(point);
    path = m_path.c_str();
    return Common::Error();
  }
  return ErrorImplOpString(COMMON_LOCATION, UnixError::kNoMountPoint, TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_NO_MOUNT_POINT,
                           v.dev_path);
}

Common::Error unix_vol_handler::VolGetLocations(const vol_location*& locations, unsigned int& count,
                                                Fdisk::PS::Type& type) const {
  locations = nullptr;
  count = 0;
  if (m_handle == 0)
    return Common::Error(COMMON_LOCATION, UnixError::kTargetUnknown, TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_TARGET_IS_UNKNOWN);
  UnixVolID v;
  if (!Identity(v)) return NotFound();
  dsk_supp::DiskLocation* found = nullptr;
  unsigned int n = 0, kind = 0;
  if (!dsk_supp::GetVolumeLocations(v, found, n, kind))
    return ErrorImplOpString(COMMON_LOCATION, UnixError::kNoLocations,
                             TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_VOL_MD_LOCATINS_NOT_FOUND, v.dev_path);
  std::unique_ptr<dsk_supp::DiskLocation[]> owned(found);
  m_locations.assign(n, vol_location());
  for (unsigned int i = 0; i < n; ++i) {
    m_locations[i].diskId = found[i].reserved;
    m_locations[i].platformDiskNumber = found[i].diskIndex;
    m_locations[i].first = found[i].first;
    m_locations[i].count = found[i].count;
  }
  locations = m_locations.data();
  count = n;
  type = static_cast<Fdisk::PS::Type>(kind);
  return Common::Error();
}

Common::Error unix_vol_handler::VolDelete() {
  if (m_handle == 0) return Common::Error();
  UnixVolID v;
  if (!Identity(v)) {
    m_handle = 0;
    return Common::Error();
  }
  v.VolUnlock(0);
  v.ReleaseResources();
  v.flags2 |= UnixVolID::kDeleted;
  if (!dsk_supp::UpdateMapItem(v, dsk_supp::kVolumeMap, m_handle))
    return ErrorImplOpNumber(COMMON_LOCATION, UnixError::kNotUpdated, TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_NOT_UPDATED,
                             m_handle);
  return Common::Error();
}

Common::Error unix_vol_handler::VolGetGuid(const FdiskGuid*& guid) const {
  guid = nullptr;
  UnixVolID v;
  if (!Identity(v)) return NotFound();
  const std::size_t slash = v.dev_path.rfind('/');
  const std::string tail = slash == std::string::npos ? v.dev_path : v.dev_path.substr(slash);
  MD5Context md5;
  md5.Update(tail.data(), static_cast<unsigned int>(tail.size()));
  unsigned char digest[16];
  md5.Final(digest);
  m_guid = std::make_unique<FdiskGuid>(FdiskGuid::FromBytes(digest));
  guid = m_guid.get();
  return Common::Error();
}

Common::Error unix_vol_handler::VolCreateInt(smart_op_disk* disk, unsigned long long begin, unsigned long long size,
                                             char) {
  SetCreatedMark(true);
  const long long h = disk ? disk->GetHandle() : 0;
  if (h == 0)
    return Common::Error(COMMON_LOCATION, UnixError::kNoDiskHandle, TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_NO_DISK_HANDLE);
  // 64-bit places: a volume past 2 TiB lies where the engine put it.
  unsigned int handle = 0;
  if (!dsk_supp::HandleVolCreateInt(static_cast<unsigned int>(h), begin, size, handle)) {
    m_handle = handle;
    return ErrorImplOpNumber(COMMON_LOCATION, UnixError::kVolNotFound, TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_NOT_FOUND_BY_IDX,
                             handle);
  }
  m_handle = handle;
  return Common::Error();
}
