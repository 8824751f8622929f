#include "linex/computer/disk_u.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "fdisk/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/locus.h"
#include "linex/computer/unix_errors.h"
#include "linex/computer/vi_map.h"
#include "linex/dsk_supp/bios_data.h"
#include "fdisk/local_device_events.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/notifications.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/vol_id_resources.h"
#include "linex/fd_io.h"

namespace disk_u_cpp { namespace {

constexpr unsigned int kReReadFailed = 0x590009;

// Up to `limit` bytes of the file; a read error ends it like the end does,
// as the lock file's readers take what came.
std::vector<unsigned char> ReadFile(const std::string& path, std::size_t limit, bool& opened) {
  std::vector<unsigned char> data;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  opened = fd >= 0;
  if (fd < 0) return data;
  std::string text;
  (void)LinuxEx::ReadToEnd(fd, text, limit);
  close(fd);
  data.assign(text.begin(), text.end());
  return data;
}

// The holder's process id at the start of a lock file: -1 when the file
// cannot be read, 0 when it holds no number.
long HolderPid(const std::string& path) {
  bool opened = false;
  std::vector<unsigned char> data = ReadFile(path, 512, opened);
  if (!opened) return -1;
  data.push_back(0);
  return std::strtol(reinterpret_cast<const char*>(data.data()), nullptr, 10);
}

std::size_t WideLength(const unsigned short* text) {
  std::size_t n = 0;
  while (text && text[n]) ++n;
  return n;
}

} }  // namespace disk_u_cpp

disk_u::disk_u(const std::string& path, bool& ok, unsigned long long size) {
  UnixVolID probe;
  probe.dev_path = path;
  unsigned int index = 0;
  UnixVolID v;
  if (!dsk_supp::IndexbyDevName(probe, dsk_supp::kDiskMap, index) ||
      !dsk_supp::VolIDbyIndex(index, dsk_supp::kDiskMap, v))
    return;
  m_index = index;
  const unsigned long long sectors = v.size ? v.size : size;
  const unsigned int s = v.GetSectorSize();
  if (s == 0)
    throw Fdisk::Error(
        UnixError::Formatted(COMMON_LOCATION, UnixError::kNoSize, TEXT_FDISK_ERROR_LEGACY_DISK_UNIX_NO_SIZE, path));
  const Common::Error set = SetSectorSize(s >= 513 && s <= 32768 ? s : 512);
  if (set.GetCode() != 0) {
    SetReportedPhysicalSectorParams(v.align_offset, v.phys_sector_size);
    return;
  }
  SetMaxAbsSector(sectors ? sectors - 1 : 0);
  MaxLocus() = v.GetMaxLocus();
  if (!v.model.empty()) SetModel(v.model.c_str(), static_cast<unsigned int>(v.model.size()));
  SetPresent(true);
  ok = true;
  Fdisk::Locus& locus = MaxLocus();
  if (locus.sector != 0) locus.cylinder = GetMaxAbsSector() / (locus.head + 1ull) / locus.sector;
  SetReportedPhysicalSectorParams(v.align_offset, v.phys_sector_size);
}

disk_u::~disk_u() { (void)disk_u::Close(); }

disk_u* disk_u::Load(const std::string& path, unsigned long long size) {
  bool ok = false;
  auto* disk = new disk_u(path, ok, size);
  if (!ok) {
    delete disk;
    return nullptr;
  }
  return disk;
}

bool disk_u::Identity(UnixVolID& v) const { return dsk_supp::VolIDbyIndex(m_index, dsk_supp::kDiskMap, v); }

bool IsNeedToRemoveInRaidDisk(const UnixVolID& v) { return (v.flags & UnixVolID::kHiddenMember) != 0; }

bool disk_u::IsRemoved() const {
  UnixVolID v;
  return !Identity(v) || IsNeedToRemoveInRaidDisk(v);
}

Common::Error disk_u::IsPartOfComposite(bool& part) const {
  UnixVolID v;
  if (!Identity(v)) {
    part = false;
    return UnixError::Formatted(COMMON_LOCATION, UnixError::kVolNotFound, TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_NOT_FOUND_BY_IDX,
                                static_cast<unsigned long long>(m_index));
  }
  part = (v.flags & UnixVolID::kHiddenMember) != 0;
  return Common::Error();
}

Common::Error disk_u::OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) {
  UnixVolID v;
  if (!Identity(v))
    return UnixError::Formatted(COMMON_LOCATION, UnixError::kDiskNotFound,
                                TEXT_FDISK_ERROR_LEGACY_DISK_UNIX_NOT_FOUND_BY_IDX,
                                static_cast<unsigned long long>(m_index));
  Common::Error error = v.OpInt(op, sector, buffer, count);
  if (error.GetCode() == disk_u_cpp::kReReadFailed) {
    // The kernel keeps the old table until a restart: the change itself is
    // on the disk, so the computer is told to ask for that restart.
    Common::Event(Common::kEventWarning, error);
    if (da_computer* computer = GetLocalComputer()) {
      computer->SetNeedRebootObligatoryAfter(true);
      return Common::Error();
    }
  }
  return error;
}

void disk_u::ReleaseResources() {
  UnixVolID v;
  if (Identity(v)) v.ReleaseResources();
}

Common::Error disk_u::Close() {
  UnixVolID v;
  if (Identity(v)) {
    dsk_supp::EraseUnixVolIDResources(v.major, v.minor);
    dsk_supp::UpdateMapItem(v, dsk_supp::kDiskMap, m_index);
  }
  VIMap<disk_u*>::GetMap().Forget(this);
  // Only the record this disk took goes back; a BIOS number from another
  // source holds none.
  if (m_biosRecord >= 0) {
    dsk_supp::SetBiosRecordUsed(static_cast<unsigned int>(m_biosRecord), false);
    m_biosRecord = -1;
  }
  return Common::Error();
}

std::string disk_u::LockPath(unsigned int major, unsigned int minor) {
  char name[512];
  std::snprintf(name, sizeof name, "/var/lock/subsys/quillet_%u_%u.lock", major, minor);
  return dsk_supp::SystemPath(name);
}

Common::Error disk_u::Lock(const unsigned short*& owner, bool& allocated) {
  const unsigned short* reason = owner;
  const bool freeReason = allocated;
  std::vector<unsigned short> holder;
  bool haveHolder = false;
  Common::Error result(COMMON_LOCATION, UnixError::kCannotLock, TEXT_FDISK_ERROR_LEGACY_DISK_UNIX_CANNOT_LOCK);
  UnixVolID v;
  if (!Identity(v)) {
    result = UnixError::Formatted(COMMON_LOCATION, UnixError::kDiskNotFound,
                                  TEXT_FDISK_ERROR_LEGACY_DISK_UNIX_NOT_FOUND_BY_IDX,
                                  static_cast<unsigned long long>(m_index));
  } else {
    const std::string path = LockPath(v.major, v.minor);
    const long self = static_cast<long>(getpid());
    for (int round = 0; round < 64; ++round) {
      std::vector<char> temporary(path.begin(), path.end());
      for (char c : std::string("XXXXXX")) temporary.push_back(c);
      temporary.push_back('\0');
      const int fd = mkstemp(temporary.data());
      const bool created = fd >= 0;
      bool taken = false, alive = false;
      if (created) {
        char line[32];
        const int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(self));
        bool written = LinuxEx::WriteAll(fd, line, static_cast<std::size_t>(n));
        if (written && reason) {
          const std::size_t bytes = (disk_u_cpp::WideLength(reason) + 1) * sizeof(unsigned short);
          written = LinuxEx::WriteAll(fd, reason, bytes);
        }
        close(fd);
        for (int attempt = 0; attempt < 3 && written; ++attempt) {
          if (link(temporary.data(), path.c_str()) == 0) {
            taken = true;
            break;
          }
          const long pid = disk_u_cpp::HolderPid(path);
          if (pid < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          } else if (pid == 0) {
            unlink(path.c_str());
          } else if (pid == self) {
            taken = true;
            break;
          } else {
            struct stat st;
            if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) {
              alive = true;
              break;
            }
            unlink(path.c_str());
          }
        }
        unlink(temporary.data());
      }
      if (taken) {
        result = Common::Error();
        break;
      }
      (void)alive;
      struct stat st;
      if (stat(path.c_str(), &st) != 0) {
        if (created) continue;
        break;
      }
      bool opened = false;
      std::vector<unsigned char> data = disk_u_cpp::ReadFile(path, 1 << 20, opened);
      if (data.size() % 2) data.push_back(0);
      if (data.size() < 4) {
        unlink(path.c_str());
        continue;
      }
      data[data.size() - 1] = 0;
      data[data.size() - 2] = 0;
      const auto newline = std::find(data.begin(), data.end(), '\n');
      if (newline == data.end()) {
        unlink(path.c_str());
        continue;
      }
      const std::size_t from = static_cast<std::size_t>(newline - data.begin()) + 1;
      const std::size_t units = (data.size() - from) / 2;
      holder.assign(units + 1, 0);
      if (units) std::memcpy(holder.data(), data.data() + from, units * 2);
      haveHolder = units > 0 && holder[0] != 0;
      break;
    }
  }
  if (freeReason) delete[] reason;
  owner = nullptr;
  allocated = false;
  if (haveHolder) {
    auto* text = new unsigned short[holder.size()];
    std::memcpy(text, holder.data(), holder.size() * sizeof(unsigned short));
    owner = text;
    allocated = true;
  }
  return result;
}

Common::Error disk_u::Unlock() {
  UnixVolID v;
  if (!Identity(v))
    return UnixError::Formatted(COMMON_LOCATION, UnixError::kVolNotFound, TEXT_FDISK_ERROR_LEGACY_VOL_UNIX_NOT_FOUND_BY_IDX,
                                static_cast<unsigned long long>(m_index));
  v.ReleaseResources();
  // Another process's lock stays: after a refused Lock the caller must not
  // free the disk for a second writer.
  const std::string path = LockPath(v.major, v.minor);
  if (disk_u_cpp::HolderPid(path) == static_cast<long>(getpid())) unlink(path.c_str());
  return Common::Error();
}

const void* disk_u::GetLinuxIdeParams() const {
  UnixVolID v;
  if (!Identity(v)) return nullptr;
  // The device's resources are made on first use, and a closed disk drops
  // them: asking before any read must still find the drive's answer.
  const dsk_supp::UnixVolIDResources* resources = v.GetResources();
  if (!resources || !resources->GetIdentity()) return nullptr;
  return resources->GetIdentity()->data();
}

namespace disk_u_cpp { namespace {
void HandleLocalNotify(const snap_message* records, void* data) { Fdisk::HandleQuilletNotify(records, data); }
} }  // namespace disk_u_cpp

int disk_u::InitNotifications() { return LinuxEx::RegisterQuilletCallBack(&disk_u_cpp::HandleLocalNotify, nullptr) ? 0 : 1; }

void disk_u::StopNotifications() {
  dsk_supp::UnInitInternals();
  LinuxEx::UnregisterQuilletCallBack(&disk_u_cpp::HandleLocalNotify);
}

void disk_u::SetParameters(unsigned int index, UnixVolID& v) {
  m_index = index;
  auto wide = [](const std::string& text) { return dsk_supp::ConvertToWideChar(text.c_str(), text.size()); };
  SetSysName(wide(v.hname).get());
  SetDevName(wide(v.dev_path).get());
  if (v.flags & UnixVolID::kComposite) {
    m_composite = 1;
    return;
  }
  SetIface(v.iface, v.host, v.bus, v.target);
  const unsigned int records = dsk_supp::BiosRecordCount();
  if (records) {
    v.bios_settled = GetSectorSize() != 512 ? 1 : 0;
    std::map<unsigned long long, unsigned int> noted;
    for (unsigned int i = 0; i < records; ++i) {
      if (v.bios_settled == 0 && dsk_supp::BiosMbrChecksum(i) == v.sector0_adler && !dsk_supp::IsBiosRecordUsed(i))
        noted.emplace(GetSizeDifference(v, i), i);
    }
    if (!noted.empty()) {
      const unsigned int record = noted.begin()->second;
      AssignBiosData(record);
      dsk_supp::SetBiosRecordUsed(record, true);
      m_biosRecord = static_cast<int>(record);
      v.SetMaxLocus(MaxLocus());
      v.bios_settled = 1;
    }
  }
  MaxLocus() = v.GetMaxLocus();
  if (HasBiosNumber()) {
    v.bios_drive = GetBiosNumber();
  } else if (v.bios_drive != 0) {
    const unsigned char number = static_cast<unsigned char>(v.bios_drive & 0xFF);
    SetBiosNumber(number, (number & 0x80) != 0);
    m_biosDisk = (number & 0x80) ? 1 : 0;
  }
}

void disk_u::AssignBiosData(unsigned int record) {
  const unsigned char* r = dsk_supp::BiosRecord(record);
  if (!r) return;
  const Fdisk::Locus saved = MaxLocus();
  const unsigned long long savedSize = GetMaxAbsSector();
  Fdisk::BiosLocus bios;
  std::memcpy(bios.bytes.data(), r, 4);
  Fdisk::UnpackLocus(MaxLocus(), bios, true);
  if (r[0] & 0x04) SetBiosExtParams(r + 4);
  if (r[0] & 0x08) SetBiosEddParams(r + 37);
  if (ProcessBiosInfo()) {
    SetBiosNumber(static_cast<unsigned char>(0x80 + record), record < 128);
    m_biosDisk = record < 128 ? 1 : 0;
  } else {
    MaxLocus() = saved;
  }
  SetMaxAbsSector(savedSize);
  Fdisk::Locus& locus = MaxLocus();
  if (locus.sector != 0) locus.cylinder = savedSize / (locus.head + 1ull) / locus.sector;
}

unsigned long long GetSizeDifference(const UnixVolID& v, unsigned int record) {
  const unsigned char* r = dsk_supp::BiosRecord(record);
  if (!r) return ~0ull;
  unsigned long long total = 0;
  if (r[0] & 0x04) {
    total = Common::LoadLE64(r + 23);
  } else {
    Fdisk::BiosLocus bios;
    std::memcpy(bios.bytes.data(), r, 4);
    Fdisk::Locus locus;
    Fdisk::UnpackLocus(locus, bios, true);
    Fdisk::CalcSector(total, locus, locus);
    if (locus.sector != 0) ++total;
  }
  return total > v.size ? total - v.size : v.size - total;
}
