#include "products/kiv/cfg_os/mounted_devices.h"

#include <vector>

#include "common/text.h"
#include "fdisk/ver2c/ps_driver.h"
#include "file/file.h"
#include "products/kiv/cfg_os/os_loader.h"
#include "products/kiv/cfg_os/registry_fix.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/os_enum/common.h"
#include "products/kiv/os_enum/reg_utils.h"

namespace kiv {

namespace mounted_devices_cpp { namespace {

constexpr unsigned char kSchemeDynamic = 0x42;
constexpr unsigned char kSchemeGpt = 0xEE;

enum class Scheme { kMbr, kGuid, kOther };

// The engine's model answers 0 for every scheme it handles itself, so the
// table kind tells MBR from GPT there; the codes of other schemes are taken
// as they stand.
Scheme SchemeOf(const disk_info& disk) {
  const unsigned char code = disk.GetPartitionSchemeType();
  if (code == kSchemeDynamic || code == kSchemeGpt) return Scheme::kGuid;
  if (code != 0) return Scheme::kOther;
  const unsigned int table = static_cast<unsigned int>(disk.GetPSType());
  if (table & (Fdisk::PS::Gpt | Fdisk::PS::Ldm)) return Scheme::kGuid;
  if (table & Fdisk::PS::Mbr) return Scheme::kMbr;
  return Scheme::kOther;
}

bool IsDriveLetterName(const wstring& name) {
  char letter = 0;
  return IsDosDeviceName(name, letter);
}

bool IsVolumeName(const wstring& name) {
  GUID guid;
  return IsVolumeGuidDeviceName(name, guid);
}

} }  // namespace mounted_devices_cpp

bool MountedDevices::Read(Fdisk::RegKey* systemRoot) {
  RegKeyPtr key;
  if (!systemRoot || OpenSubkey(systemRoot, Common::Utf8ToWString("MountedDevices"), key).Failed() || !key) {
    DebugTrace("MountedDevices key not opened");
    return false;
  }
  std::unique_ptr<Fdisk::RegKey::ValueIterator> values = key->GetValues();
  if (!values) {
    DebugTrace("MountedDevices key corrupted");
    return false;
  }
  for (; values->Valid(); values->Next()) {
    const std::unique_ptr<Fdisk::RegValue> value = values->GetValue();
    if (!value) continue;
    const Fdisk::NamedVars::Var var = value->GetValue(false);
    if (var.Get().Name() != "BNR") continue;
    std::vector<char> bytes;
    try {
      ReadBinaryKey(value.get(), bytes);
    } catch (const Fdisk::NamedVars::Error&) {
      // One damaged value must not hide the others from detection.
      DebugTrace("The MountedDevices value %s holds no bytes; passed over",
                 Common::WStringToUtf8(value->GetName()).c_str());
      continue;
    }
    m_entries.emplace_back(value->GetName(), std::string(bytes.begin(), bytes.end()));
  }
  if (m_entries.empty()) {
    DebugTrace("MountedDevices key is empty");
    return false;
  }
  return true;
}

MountedDevices::List::const_iterator MountedDevices::FindVolumeByName(const wstring& name,
                                                                      List::const_iterator from) const {
  if (name.empty()) return m_entries.end();
  const IsEqualIgnoreCase equal(name);
  for (auto it = from; it != m_entries.end(); ++it)
    if (equal(it->first)) return it;
  return m_entries.end();
}

MountedDevices::List::const_iterator MountedDevices::FindVolumeByValue(const std::string& value,
                                                                       List::const_iterator from,
                                                                       unsigned mode) const {
  auto candidate = m_entries.end();
  for (auto it = from; it != m_entries.end(); ++it) {
    if (it->second != value) continue;
    if (mounted_devices_cpp::IsDriveLetterName(it->first)) {
      candidate = it;
      if (mode == 0 || mode == 1) return it;
    } else if (mounted_devices_cpp::IsVolumeName(it->first)) {
      candidate = it;
      if (mode == 0 || mode == 2) return it;
    }
  }
  return candidate;
}

wstring MountedDevices::GetRootDirName(const Entry& entry, unsigned mode) {
  wstring answer;
  char letter = 0;
  if (IsDosDeviceName(entry.first, letter)) {
    answer = GetDosPath(letter);
    if (mode == 0 || mode == 1) return answer;
  }
  GUID guid;
  if (IsVolumeGuidDeviceName(entry.first, guid) || IsDmIoGuidDeviceValue(entry.second, guid))
    answer = GetVolumeGuidPath(guid);
  return answer;
}

MountedDevices::List::const_iterator MountedDevicesEx::FindMbrVolume(unsigned signature,
                                                                     unsigned long long byteOffset,
                                                                     unsigned mode) const {
  return FindVolumeByValue(GetMbrDeviceValue(signature, byteOffset), m_entries.begin(), mode);
}

MountedDevices::List::const_iterator MountedDevicesEx::FindVolumeByGuid(const GUID& guid, unsigned mode) const {
  const auto named = FindVolumeByName(GetVolumeGuidDeviceName(guid), m_entries.begin());
  const std::string value = named != m_entries.end() ? named->second : GetDmIoGuidDeviceValue(guid);
  return FindVolumeByValue(value, m_entries.begin(), mode);
}

wstring MountedDevicesEx::GetVolumeDirName(const partition_info* partition, unsigned mode, bool* found) const {
  if (found) *found = false;
  if (!partition) return wstring();
  const std::unique_ptr<disk_info> disk = partition->GetOwner();
  if (!disk) return wstring();
  auto entry = m_entries.end();
  switch (mounted_devices_cpp::SchemeOf(*disk)) {
    case mounted_devices_cpp::Scheme::kMbr: {
      const unsigned int sectorSize = disk->GetSectorSize() ? disk->GetSectorSize() : 512;
      entry = FindMbrVolume(disk->GetNtSerial(), partition->GetBegin() * sectorSize, mode);
      if (entry == m_entries.end()) {
        DebugTrace("Not found mounted device by nt signature and offset");
        return wstring();
      }
      break;
    }
    case mounted_devices_cpp::Scheme::kGuid:
      entry = FindVolumeByGuid(partition->GetGuid(), mode);
      if (entry == m_entries.end()) {
        DebugTrace("Not found mounted device by LDM(GPT) volume guid");
        return GetVolumeGuidPath(partition->GetGuid());
      }
      break;
    case mounted_devices_cpp::Scheme::kOther:
      DebugTrace("Not supported partition scheme type detected");
      return wstring();
  }
  if (found) *found = true;
  return GetRootDirName(*entry, mode);
}

std::unique_ptr<partition_info> MountedDevicesEx::GetPartitionByDir(const computer_info* computer,
                                                                    i_dir* directory) const {
  if (!computer || !directory || computer->IsArchive()) return nullptr;
  const unsigned short* full = directory->FullPath();
  wstring path = full ? wstring(full) : wstring();
  unsigned int signature = 0;
  unsigned long long offset = 0;
  GUID guid;
  bool mbr = false;
  char letter = 0;
  if (IsDosPath(path, letter)) {
    const auto entry = FindVolumeByName(GetDosDeviceName(letter), m_entries.begin());
    if (entry == m_entries.end()) return nullptr;
    GUID dataGuid;
    if (IsMbrDeviceValue(entry->second, signature, offset))
      mbr = true;
    else if (IsDmIoGuidDeviceValue(entry->second, dataGuid))
      path = GetVolumeGuidPath(dataGuid);
  }
  GUID pathGuid;
  if (!mbr && IsVolumeGuidPath(path, pathGuid)) {
    const auto entry = FindVolumeByName(GetVolumeGuidDeviceName(pathGuid), m_entries.begin());
    GUID dataGuid;
    if (entry == m_entries.end())
      guid = pathGuid;
    else if (IsMbrDeviceValue(entry->second, signature, offset))
      mbr = true;
    else if (IsDmIoGuidDeviceValue(entry->second, dataGuid))
      // Looked up as the drive-path branch does with such data.
      guid = dataGuid;
  }
  if (mbr && signature != 0 && offset != 0) {
    const std::unique_ptr<disk_info> disk = computer->GetDiskByNtSerial(signature, nullptr);
    if (!disk) return nullptr;
    const unsigned int sectorSize = disk->GetSectorSize() ? disk->GetSectorSize() : 512;
    // A byte offset that is no whole sector of this disk names none of it.
    if (offset % sectorSize != 0) return nullptr;
    return disk->GetPartitionBySector(offset / sectorSize);
  }
  if (!guid.IsNull()) return computer->GetPartitionByGuid(guid, nullptr);
  return nullptr;
}

wstring MountedDevicesEx::GetFullFileName(const computer_info* computer, i_dir* directory, const wstring& path,
                                          bool /*flag*/, unsigned mode) const {
  if (!computer || !directory) return wstring();
  std::unique_ptr<i_dir> parent;
  wstring rootPath;
  wstring relative;
  wstring fileName;
  if (SplitPath(directory, path, parent, rootPath, relative, fileName).Failed() || !parent) return wstring();
  const std::unique_ptr<partition_info> partition = computer->GetPartitionByDir(parent.get());
  if (!partition) return wstring();
  const wstring volume = GetVolumeDirName(partition.get(), mode);
  if (volume.empty()) return wstring();
  return AssemblePath(volume, relative, fileName, u'\\');
}

}  // namespace kiv
