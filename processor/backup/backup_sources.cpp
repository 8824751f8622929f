#include "processor/backup/backup_sources.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/uri/uri.h"
#include "fdisk/vol_location.h"
#include "file/file_name.h"
#include "linex/system.h"
#include "processor/compare.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/disk.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/factories.h"
#include "processor/diskadm/partition.h"
#include "processor/message.h"

namespace DaProcessor {

namespace backup_sources_cpp { namespace {

// Filtered out of backups; the property has no name.
constexpr da_property kPropFilteredOut = static_cast<da_property>(338);

// An engine text property of the current object; empty when it has none.
Processor::String EngineText(da_property property) {
  const auto* text = reinterpret_cast<const unsigned short*>(DaGet(property));
  return text ? Processor::String(text) : Processor::String();
}

Processor::String Upper(const Processor::String& text) {
  Processor::String copy(text);
  copy.toUpper();
  return copy;
}

bool AnyEqual(const std::list<Processor::String>& entries, const std::vector<Processor::String>& names) {
  for (const Processor::String& entry : entries)
    for (const Processor::String& name : names)
      if (!name.isEmpty() && entry == name) return true;
  return false;
}

std::vector<Processor::String> NamesOf(const BackupRules::NameMap& map, unsigned long long key) {
  std::vector<Processor::String> names;
  const auto range = map.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) names.push_back(Upper(it->second));
  return names;
}

// A drive letter from "C" to "Z"; 0 for anything else.
unsigned short DriveLetter(unsigned long long value) {
  return value >= 'C' && value <= 'Z' ? static_cast<unsigned short>(value) : 0;
}

bool AnyLetter(const std::list<Processor::String>& letters, const std::vector<unsigned short>& own) {
  for (const Processor::String& entry : letters)
    for (const unsigned short letter : own)
      if (entry.length() == 1 && entry.charAt(0) == letter) return true;
  return false;
}

// Walks every disk of the current computer; `visit` sees each one current.
template <class Visit>
void ForEachDisk(Visit visit) {
  DaSet(prop_cur_disk, 0);
  for (DaSet(prop_disk_next, 0); DaGet(prop_cur_disk) != 0; DaSet(prop_disk_next, 0)) visit(DaGet(prop_cur_disk));
}

// Walks the holders of the current disk; `visit` sees each one current.
template <class Visit>
void ForEachHolder(Visit visit) {
  DaSet(prop_holder, 0);
  for (DaSet(prop_next_disk, 0); DaGet(prop_holder) != 0; DaSet(prop_next_disk, 0)) visit();
}

void MakeDiskCurrent(unsigned long long disk) {
  DaSet(prop_cur_disk, disk);
}


} }  // namespace backup_sources_cpp

int GetNumberByDiskID(const Processor::String& diskId) {
  std::map<Common::WString, Common::WString> query;
  try {
    const Common::Uri uri(diskId.ToWString());
    Common::ParseUriQuery(uri.Query(), query, 0);
  } catch (const Common::Error&) {
    return -1;
  }
  static const Common::WString kNumber = Common::ToWString(u"number");
  const auto it = query.find(kNumber);
  if (it == query.end() || it->second.empty() || it->second.size() > 10) return -1;
  long long number = 0;
  for (const unsigned short c : it->second) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  return number > INT_MAX ? -1 : static_cast<int>(number);
}

namespace BackupRules {

unsigned int GetCurrentDiskType() {
  const unsigned long long type = DaGet(prop_disk_iface_type);
  if (type == 4 || type == 7) return 2;
  if (type == 0 || type > 12) return 0;
  return 1;
}

unsigned int GetCurrentVolumeType() {
  const CurrentSection section;
  const unsigned long long count = DaGet(prop_vol_location_cnt);
  const auto* locations = reinterpret_cast<const vol_location*>(DaGet(prop_vol_locations));
  if (count == 0 || !locations) return 0;
  // The engine's array lives with the volume; read it before the disk
  // changes.
  std::vector<unsigned int> disks;
  for (unsigned long long i = 0; i < count; ++i) disks.push_back(locations[i].diskId);
  unsigned int candidate = 0;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    backup_sources_cpp::MakeDiskCurrent(disks[i]);
    const unsigned int type = GetCurrentDiskType();
    if (i == 0)
      candidate = type;
    else if (type != candidate)
      return 0;
  }
  return candidate;
}

void ProcessVolumeRule(unsigned int rule, std::set<unsigned long long>& volumes) {
  if ((rule & 3) == 0) return;
  if (const auto find = InstalledOsDetection().volumeRule) find(rule, volumes);
}

void ResolveLinuxRules(Backup::SourceRules& rules) {
  std::set<std::string> mountPoints;
  std::list<FileSystemInfo> mounted;
  if (MountedFSList(mounted))
    for (const FileSystemInfo& fs : mounted) mountPoints.insert(ConvertFileNameToAscii(fs.mountPoint.c_str()));

  std::map<dev_t, Processor::String> devices;
  auto mapDevice = [&](da_property path, da_property name) {
    const Processor::String device = backup_sources_cpp::EngineText(path);
    if (device.isEmpty()) return;
    struct stat st {};
    const std::string local = ConvertFileNameToAscii(device.ToWString().c_str());
    if (stat(local.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return;
    devices[st.st_rdev] = backup_sources_cpp::EngineText(name);
  };
  {
    const CurrentSection section;
    backup_sources_cpp::ForEachDisk([&](unsigned long long) {
      mapDevice(prop_disk_devname, prop_disk_sysname);
      backup_sources_cpp::ForEachHolder([&] { mapDevice(prop_vol_devname, prop_vol_sysname); });
    });
  }

  for (Processor::String& entry : rules.devices) {
    const std::string local = ConvertFileNameToAscii(entry.ToWString().c_str());
    struct stat st {};
    if (local.empty() || stat(local.c_str(), &st) != 0) continue;
    dev_t number = 0;
    if (S_ISBLK(st.st_mode)) {
      number = st.st_rdev;
    } else if (S_ISDIR(st.st_mode)) {
      char* resolved = realpath(local.c_str(), nullptr);
      if (!resolved) continue;
      std::string real(resolved);
      std::free(resolved);
      if (real.size() > 1 && real.back() == '/') real.pop_back();
      if (mountPoints.count(real) != 0) number = st.st_dev;
    }
    if (number == 0) continue;
    const auto it = devices.find(number);
    if (it != devices.end() && !it->second.isEmpty()) entry = it->second;
  }
}

void DetectOSMountPointsAndDeviceNames(unsigned long long computer, NameMap& mountPoints, NameMap& diskNames,
                                       NameMap& volumeNames) {
  if (const auto find = InstalledOsDetection().names) find(computer, mountPoints, diskNames, volumeNames);
}

void OptimizeSources(std::set<unsigned long long>& disks, std::set<unsigned long long>& volumes) {
  const CurrentSection section;
  const Processor::String text(TEXT_ERROR_SOURCE_FILTERED_OUT);
  for (auto it = disks.begin(); it != disks.end();) {
    DaSet(prop_cur_disk, *it);
    if (DaGet(backup_sources_cpp::kPropFilteredOut) != 0) {
      Processor::Message(Common::kEventWarning, 1, 1022, nullptr, text, backup_sources_cpp::EngineText(prop_vol_devname));
      it = disks.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = volumes.begin(); it != volumes.end();) {
    DaSet(prop_id, *it);
    if (DaGet(backup_sources_cpp::kPropFilteredOut) != 0) {
      Processor::Message(Common::kEventWarning, 1, 1022, nullptr, text, backup_sources_cpp::EngineText(prop_vol_devname));
      it = volumes.erase(it);
    } else {
      ++it;
    }
  }
  for (const unsigned long long disk : disks) {
    DaSet(prop_cur_disk, disk);
    backup_sources_cpp::ForEachHolder([&] { volumes.erase(DaGet(prop_id)); });
  }
}

}  // namespace BackupRules

// ---- the selectors ----

bool Backup::IsSelected(Holder* holder) const {
  if (!holder || m_holders.empty()) return false;
  const Processor::AutoRef<Processor::Compare> compare = Processor::InterfaceCast<Processor::Compare>(holder);
  if (!compare) return false;
  for (const Processor::AutoRef<Holder>& selected : m_holders)
    if (compare->Equal(selected.get())) return true;
  return false;
}

bool Backup::SelectSource(Holder* holder) {
  m_appSource = false;
  _SetBackupIsFileArchive(false);
  if (holder && !IsSelected(holder)) m_holders.emplace_back(holder);
  return true;
}

bool Backup::SelectSource(const std::vector<Processor::AutoRef<Holder>>& holders) {
  _SetBackupIsFileArchive(false);
  m_appSource = false;
  for (const Processor::AutoRef<Holder>& holder : holders)
    if (holder && !IsSelected(holder.get())) m_holders.push_back(holder);
  return true;
}

bool Backup::SelectSource(unsigned short letter) {
  m_appSource = false;
  Processor::AutoRef<Holder> holder = CreateHolder(letter);
  if (!holder) {
    const char16_t unit[2] = {static_cast<char16_t>(letter), 0};
    Processor::Message(Common::kEventError, 1, 1003, nullptr, Processor::String(TEXT_ERROR_SOURCE_LETTER),
                       Processor::String(unit));
    return false;
  }
  _SetBackupIsFileArchive(false);
  m_holders.push_back(holder);
  return true;
}

bool Backup::SelectSourceBySTRID(const Processor::String& strid) {
  m_appSource = false;
  Processor::AutoRef<Holder> holder = CreateHolderBySTRID(strid);
  if (!holder) {
    Processor::Message(Common::kEventError, 1, 1004, nullptr, Processor::String(TEXT_ERROR_SOURCE_PATH), strid);
    return false;
  }
  _SetBackupIsFileArchive(false);
  m_holders.push_back(holder);
  return true;
}

bool Backup::AddSourceByStrid(const Processor::String& strid) {
  m_appSource = false;
  _SetBackupIsFileArchive(false);
  for (const Processor::String& listed : m_strids)
    if (listed == strid) return true;
  m_strids.push_back(strid);
  return true;
}

bool Backup::SetSourceRules(const SourceRules& rules) {
  m_appSource = false;
  m_rules = rules;
  _SetBackupIsFileArchive(false);
  return true;
}

bool Backup::GetSourceRules(SourceRules& rules) const {
  rules = m_rules;
  return m_rules.diskTypes != 0 || m_rules.volumeRule != 0 || !m_rules.letters.empty() || !m_rules.devices.empty();
}

bool Backup::SelectSource(BackupPlace*) {
  m_appSource = false;
  return false;
}

bool Backup::GetSource(std::list<Processor::String>& strids) const {
  strids.assign(m_strids.begin(), m_strids.end());
  return !strids.empty();
}

bool Backup::GetSource(std::list<Processor::AutoRef<Processor::Interface>>& sources) const {
  if (m_appSource) GetAppSource(sources);
  if (GetArchiveType() != kFileArchive) {
    for (const Processor::AutoRef<Holder>& holder : m_holders)
      sources.emplace_back(static_cast<Processor::Interface*>(holder.get()));
  } else if (m_fileSelection) {
    sources.emplace_back(static_cast<Processor::Interface*>(m_fileSelection.get()));
  }
  return !sources.empty();
}

void Backup::PrepareSources() {
  if (m_strids.empty()) return;
  StartComputer();
  const std::vector<Processor::String> strids = m_strids;
  for (const Processor::String& strid : strids) SelectSourceBySTRID(strid);
  m_strids.clear();
}

void Backup::ResolveRules() {
  if (m_rules.diskTypes == 0 && m_rules.volumeRule == 0 && m_rules.letters.empty() && m_rules.devices.empty())
    return;
  StartComputer();
  if (DaGet(prop_computer_local) != 0) BackupRules::ResolveLinuxRules(m_rules);
  // Disk ids are read before the names are upper-cased: their "number"
  // query parameter is matched by its exact name.
  std::set<unsigned long long> wanted;
  for (const Processor::String& device : m_rules.devices)
    if (const int number = GetNumberByDiskID(device); number >= 0) wanted.insert(static_cast<unsigned long long>(number));
  for (Processor::String& letter : m_rules.letters) letter.toUpper();
  for (Processor::String& device : m_rules.devices) device.toUpper();

  std::set<unsigned long long> volumes;
  std::set<unsigned long long> disks;
  BackupRules::ProcessVolumeRule(m_rules.volumeRule, volumes);

  if (m_rules.diskTypes != 0 || !m_rules.letters.empty() || !m_rules.devices.empty()) {
    const bool emulated = DaGet(prop_computer_emulated) != 0;
    BackupRules::NameMap mountPoints, diskNames, volumeNames;
    if (emulated && (!m_rules.letters.empty() || !m_rules.devices.empty()))
      BackupRules::DetectOSMountPointsAndDeviceNames(DaGet(prop_computer), mountPoints, diskNames, volumeNames);
    std::set<unsigned long long> found;

    const CurrentSection section;
    std::vector<unsigned long long> all;
    backup_sources_cpp::ForEachDisk([&](unsigned long long disk) { all.push_back(disk); });
    for (const unsigned long long disk : all) {
      DaSet(prop_cur_disk, disk);
      const bool easyVolumes = DaGet(prop_easy_vol_disk) != 0;
      if (!easyVolumes && DaGet(prop_disk_unsup) == 0 && (BackupRules::GetCurrentDiskType() & m_rules.diskTypes) != 0) {
        disks.insert(disk);
        continue;
      }
      // A disk is wanted by its number, which the engine reads from the
      // current disk.
      const unsigned long long number = DaGet(prop_disk_num);
      if (wanted.count(number) != 0) {
        disks.insert(disk);
        found.insert(number);
        continue;
      }
      if (!m_rules.devices.empty()) {
        std::vector<Processor::String> names =
            emulated ? backup_sources_cpp::NamesOf(diskNames, disk) : std::vector<Processor::String>{backup_sources_cpp::Upper(backup_sources_cpp::EngineText(prop_disk_sysname))};
        if (backup_sources_cpp::AnyEqual(m_rules.devices, names)) {
          disks.insert(disk);
          continue;
        }
      }
      backup_sources_cpp::ForEachHolder([&] {
        const unsigned long long id = DaGet(prop_id);
        if (id == 0) return;
        if (easyVolumes && (BackupRules::GetCurrentVolumeType() & m_rules.diskTypes) != 0) {
          volumes.insert(id);
          return;
        }
        if (!m_rules.devices.empty()) {
          const std::vector<Processor::String> names =
              emulated ? backup_sources_cpp::NamesOf(volumeNames, id) : std::vector<Processor::String>{backup_sources_cpp::Upper(backup_sources_cpp::EngineText(prop_vol_sysname))};
          if (backup_sources_cpp::AnyEqual(m_rules.devices, names)) {
            volumes.insert(id);
            return;
          }
        }
        if (m_rules.letters.empty()) return;
        std::vector<unsigned short> letters;
        if (emulated) {
          const auto range = mountPoints.equal_range(id);
          for (auto it = range.first; it != range.second; ++it) {
            const Processor::String& point = it->second;
            if (point.length() < 2 || point.charAt(1) != u':') continue;
            const char16_t first = point.charAt(0);
            const bool ascii = (first >= u'A' && first <= u'Z') || (first >= u'a' && first <= u'z');
            if (!ascii) continue;
            const char16_t upper = first >= u'a' ? static_cast<char16_t>(first - u'a' + u'A') : first;
            if (const unsigned short letter = backup_sources_cpp::DriveLetter(upper)) letters.push_back(letter);
          }
        } else if (const unsigned short letter = backup_sources_cpp::DriveLetter(DaGet(prop_letter))) {
          letters.push_back(letter);
        }
        if (backup_sources_cpp::AnyLetter(m_rules.letters, letters)) volumes.insert(id);
      });
    }
    std::vector<unsigned long long> missing;
    for (const unsigned long long number : wanted)
      if (found.count(number) == 0) missing.push_back(number);
    if (!missing.empty()) {
      Processor::String list;
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i != 0) list += Processor::String(u", ");
        list += Processor::String::FromUtf8(std::to_string(missing[i]));
      }
      Processor::Message(Common::kEventWarning, 1, 1004, nullptr, Processor::String(TEXT_ERROR_SOURCE_DISK_BY_NUMBER),
                         list);
    }
  }

  BackupRules::OptimizeSources(disks, volumes);
  m_holders.clear();
  for (const unsigned long long disk : disks) m_holders.push_back(CreateDisk(static_cast<unsigned int>(disk)));
  for (const unsigned long long volume : volumes)
    {
    const Processor::AutoRef<Partition> partition = CreatePartition(static_cast<unsigned int>(volume));
    m_holders.emplace_back(static_cast<Holder*>(partition.get()));
  }
  m_rules = SourceRules();
}

}  // namespace DaProcessor
