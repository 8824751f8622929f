#include "restore/aw/bootability/partition_mapping.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "common/text_table.h"
#include "file/file_error.h"
#include "restore/aw/bootability/fstab_config.h"
#include "restore/aw/bootability/linux_boot.h"

namespace RestoreAnywhere {
namespace partition_mapping_cpp { namespace {

constexpr int kSwapFsType = 15;

bool ItemExists(rio_dir& root, const std::string& path) {
  // Links are followed inside the volume, so /bin -> usr/bin still counts.
  std::string resolved = PickForSymlink(root, path);
  if (resolved.empty()) return false;
  if (resolved[0] == '/') resolved.erase(0, 1);
  if (resolved.empty()) return false;
  Common::WString name = Common::Utf8ToWString(resolved);
  const unsigned short* last = name.c_str();
  std::unique_ptr<i_dir> dir(root.OpenDirOfFile(last));
  if (!dir) return false;
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator(last));
  return it && !it->IsErrorPending();
}

std::vector<Common::WString> EnumRootDirs(rio_dir& root) {
  std::vector<Common::WString> names;
  std::unique_ptr<i_dir::iterator> it(root.GetIterator());
  for (; it && !it->IsErrorPending(); it->Next()) names.emplace_back(it->FileName());
  return names;
}

std::vector<Common::WString> EnumHomeDirsInPasswd(rio_dir& root) {
  std::vector<Common::WString> users;
  Common::WString path = Common::Utf8ToWString("etc/passwd");
  const unsigned short* last = path.c_str();
  std::unique_ptr<i_dir> etc(root.OpenDirOfFile(last));
  if (!etc) return users;
  std::unique_ptr<i_file> opened(etc->OpenI(last, false));
  auto* file = dynamic_cast<ri_file*>(opened.get());
  if (!file) return users;
  const long long size = file->Size();
  if (file->IsErrorPending() || size <= 0) return users;
  if (size > kMaxPasswdSize) {
    Common::Event(Common::kEventWarning,
                  MakeFormattedError(COMMON_LOCATION, kPasswdTooLarge, TEXT_PASSWD_TOO_LARGE, "etc/passwd"));
    return users;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  unsigned long done = 0;
  file->Read(text.data(), static_cast<unsigned long>(size), done);
  std::vector<std::string> lines;
  Common::Split(text, '\n', lines);
  for (const std::string& line : lines) {
    const std::size_t home = line.find(":/home/");
    if (home == std::string::npos) continue;
    const std::size_t start = home + 7;
    const std::size_t end = line.find(':', start);
    if (end == std::string::npos) continue;
    Common::WString user;
    for (std::size_t i = start; i < end; ++i) user.push_back(static_cast<unsigned char>(line[i]));
    users.push_back(user);
  }
  return users;
}

struct WorkPair {
  std::shared_ptr<PartitionInfoImpl> restored, source;
};

class PartitionMappingImpl : public PartitionMapping {
 public:
  void Init(const PartitionMap& partitions);

  Info FindNewPartitionByDevicePath(const std::string& path) const override { return Find(m_devicePathMap, path); }
  Info FindNewPartitionByLocation(const PartitionLocation& location) const override {
    return Find(m_locationMap, Key(location));
  }
  Info FindNewPartitionByLabel(const std::string& label) const override { return Find(m_labelMap, label); }
  Info FindNewPartitionByUuid(const std::string& uuid) const override { return Find(m_uuidMap, uuid); }
  Info GetDefaultRootPartition() const override { return m_defaultRoot; }
  Info GetDefaultBootPartition() const override { return m_defaultBoot; }
  Info GetDefaultHomePartition() const override { return m_defaultHome; }
  Info GetDefaultVarPartition() const override { return m_defaultVar; }
  Info GetDefaultUsrPartition() const override { return m_defaultUsr; }
  std::list<Info> GetDefaultSwapPartitions() const override { return m_defaultSwaps; }

 private:
  using LocationKey = std::pair<unsigned int, unsigned int>;
  static LocationKey Key(const PartitionLocation& l) { return {l.disk, l.partition}; }
  template <class Map, class K>
  static Info Find(const Map& map, const K& key) {
    auto it = map.find(key);
    return it == map.end() ? Info() : it->second;
  }

  PartitionLocation CreateLocation(const kiv::partition_info& partition) const;
  void AddMapPair(const PartitionInfoImpl& old, const Info& fresh);
  void AssignDefaultPartition(const PartitionInfoImpl& old, const Info& fresh);

  std::map<std::string, Info> m_devicePathMap;
  std::map<LocationKey, Info> m_locationMap;
  std::map<std::string, Info> m_labelMap;
  std::map<std::string, Info> m_uuidMap;
  Info m_defaultRoot, m_defaultBoot, m_defaultUsr, m_defaultVar, m_defaultHome;
  std::list<Info> m_defaultSwaps;
  std::shared_ptr<BiosNumbersMapper> m_biosNumbers;
};

PartitionLocation EmptyLocation() {
  PartitionLocation location;
  location.disk = 0xFFFFFFFFu;
  location.partition = 0xFFFFFFFFu;
  location.flag = false;
  return location;
}

PartitionLocation PartitionMappingImpl::CreateLocation(const kiv::partition_info& partition) const {
  std::unique_ptr<kiv::disk_info> disk = partition.GetOwner();
  std::unique_ptr<kiv::computer_info> computer = disk ? disk->GetOwner() : nullptr;
  if (!computer || computer->GetBootType() != kiv::BootTypeBios) return EmptyLocation();
  bool reassigned = false;
  const unsigned int number = m_biosNumbers->GetBiosNumber(*disk, reassigned);
  if (number < 0x80) {
    Common::Event(Common::kEventWarning, MakeFormattedError(COMMON_LOCATION, kFailedAssignBiosNumber,
                                                            TEXT_BOOTABILITY_FAILED_ASSIGN_BIOS_NUMBER,
                                                            disk->GetStrid()));
    return EmptyLocation();
  }
  PartitionLocation location;
  location.disk = number - 0x80;
  location.partition = partition.GetNumber(static_cast<number_order>(0)) - 1;
  location.flag = reassigned;
  return location;
}

bool SameIdentity(const kiv::partition_info& a, const kiv::partition_info& b) {
  if (&a == &b) return true;
  std::unique_ptr<kiv::partition_identifier> ia = a.GetIdentifier();
  std::unique_ptr<kiv::partition_identifier> ib = b.GetIdentifier();
  return ia && ib && ia->IsEqu(ib.get());
}

// The place of the partition's disk in its computer's own walk, then the
// partition's number: the order in which a person reads the computer.
std::pair<unsigned int, unsigned int> DiskAndPartitionOrder(const kiv::partition_info& partition) {
  constexpr unsigned int kUnknown = 0xFFFFFFFFu;
  const unsigned int number = partition.GetNumber(static_cast<number_order>(0));
  std::unique_ptr<kiv::disk_info> disk = partition.GetOwner();
  if (!disk) return {kUnknown, number};
  std::unique_ptr<kiv::computer_info> computer = disk->GetOwner();
  std::unique_ptr<kiv::disk_identifier> id = disk->GetIdentifier();
  if (!computer || !id) return {kUnknown, number};
  std::unique_ptr<kiv::disk_iterator> it = computer->GetIterator();
  unsigned int position = 0;
  for (; it && it->IsValid(); it->Next(), ++position) {
    std::unique_ptr<kiv::disk_info> other = it->GetObject();
    if (!other) continue;
    std::unique_ptr<kiv::disk_identifier> otherId = other->GetIdentifier();
    if (otherId && otherId->IsEqu(id.get())) return {position, number};
  }
  return {kUnknown, number};
}

const char* RoleName(PartitionInfo::part_type type) {
  switch (type) {
    case PartitionInfo::Root: return "ROOT";
    case PartitionInfo::Boot: return "BOOT";
    case PartitionInfo::Home: return "HOME";
    case PartitionInfo::Var: return "VAR";
    case PartitionInfo::Usr: return "USR";
    default: return "";
  }
}

void PartitionMappingImpl::Init(const PartitionMap& partitions) {
  m_biosNumbers = BiosNumbersMapper::Create(partitions);

  struct Ordered {
    std::shared_ptr<kiv::partition_info> restored, source;
    bool kept;
    std::pair<unsigned int, unsigned int> order;
  };
  std::vector<Ordered> ordered;
  for (const auto& [restored, source] : partitions) {
    if (!restored || !source) continue;
    ordered.push_back({restored, source, SameIdentity(*restored, *source), DiskAndPartitionOrder(*restored)});
  }
  // Placed before kept, then disk and partition order; pointer order,
  // which means nothing, only breaks ties.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Ordered& a, const Ordered& b) {
    if (a.kept != b.kept) return !a.kept;
    return a.order < b.order;
  });

  std::vector<WorkPair> list;
  for (const Ordered& pair : ordered) {
    PartitionInfo::part_type type = PartitionInfo::None;
    {
      std::unique_ptr<kiv::PartitionHelper> probe = kiv::PartitionHelper::Create(*pair.restored);
      type = probe->GetFSType() == kSwapFsType ? PartitionInfo::Swap : GetLinuxPartitionType(*probe);
    }
    auto fresh = std::make_shared<PartitionInfoImpl>(CreateLocation(*pair.restored),
                                                      kiv::PartitionHelper::Create(*pair.restored), type, pair.kept);
    auto old = std::make_shared<PartitionInfoImpl>(CreateLocation(*pair.source),
                                                   kiv::PartitionHelper::Create(*pair.source), type, pair.kept);
    // A swap without UUID and label comes back as it was stored: a label
    // would mean writing a new header, and the files name it by its
    // device instead (GetPartitionFSIdentifier).
    list.push_back({fresh, old});
  }

  // The user list comes from the root that becomes the default root: the
  // first one met, a placed one before any kept one.
  std::shared_ptr<PartitionInfoImpl> root;
  for (const WorkPair& pair : list)
    if (pair.restored->GetPartitionType() == PartitionInfo::Root) {
      root = pair.restored;
      break;
    }
  if (root) {
    const std::vector<Common::WString> users = EnumHomeDirsInPasswd(root->GetRootDirectory());
    const std::set<Common::WString> distinct(users.begin(), users.end());
    std::shared_ptr<PartitionInfoImpl> winner;
    std::size_t best = 0;
    for (const WorkPair& pair : list) {
      if (pair.restored->GetPartitionType() != PartitionInfo::None) continue;
      // A kept partition is only a home when no placed one is.
      if (pair.restored->IsKept() && winner && !winner->IsKept()) continue;
      std::vector<Common::WString> entries;
      try {
        entries = EnumRootDirs(pair.restored->GetRootDirectory());
      } catch (const Common::Error&) {
        continue;
      }
      const std::set<Common::WString> present(entries.begin(), entries.end());
      std::size_t score = 0;
      for (const Common::WString& user : distinct) score += present.count(user);
      if (score > best) {
        best = score;
        winner = pair.restored;
      }
    }
    if (winner) winner->SetType(PartitionInfo::Home);
  } else {
    Common::Event(Common::kEventDebug, kModule, 0,
                  Common::Utf8ToWString("Partition Mapping: no Linux Root in set").c_str());
  }

  for (const WorkPair& pair : list) {
    AddMapPair(*pair.source, pair.restored);
    AssignDefaultPartition(*pair.source, pair.restored);
  }
}

void PartitionMappingImpl::AddMapPair(const PartitionInfoImpl& old, const Info& fresh) {
  const std::string oldLocation = old.GetLocation().ToString();
  const std::string newLocation = fresh->GetLocation().ToString();
  const std::string key = "/dev/" + old.GetDevice();
  m_devicePathMap.emplace(key, fresh);
  DebugMessage::Log("Added BR mapping by dev ( {0} {1} ) => ( {2} {3} {4} )", oldLocation, key, newLocation,
                    "/dev/" + fresh->GetDevice(), "UUID=" + fresh->GetUuid());
  m_locationMap.emplace(Key(old.GetLocation()), fresh);

  const Common::WString label = old.GetLabel();
  if (label.empty()) {
    DebugMessage::Log("Skipped BR mapping by label ( {0} {1} ) => ( {2} {3} )", oldLocation, "empty", newLocation,
                      fresh->GetLabel());
  } else {
    m_labelMap.emplace(Common::WStringToUtf8(label), fresh);
    DebugMessage::Log("Added BR mapping by label ( {0} {1} ) => ( {2} {3} )", oldLocation, label, newLocation,
                      fresh->GetLabel());
  }
  const std::string uuid = old.GetUuid();
  if (uuid.empty()) {
    DebugMessage::Log("Skipped BR mapping by UUID ( {0} {1} ) => ( {2} {3} )", oldLocation, "empty", newLocation,
                      fresh->GetUuid());
  } else {
    m_uuidMap.emplace(uuid, fresh);
    DebugMessage::Log("Added BR mapping by UUID ( {0} {1} ) => ( {2} {3} )", oldLocation, "/dev/" + old.GetDevice(),
                      newLocation, fresh->GetUuid());
  }
}

void PartitionMappingImpl::AssignDefaultPartition(const PartitionInfoImpl& old, const Info& fresh) {
  Info* slot = nullptr;
  switch (fresh->GetPartitionType()) {
    case PartitionInfo::Root: slot = &m_defaultRoot; break;
    case PartitionInfo::Boot: slot = &m_defaultBoot; break;
    case PartitionInfo::Home: slot = &m_defaultHome; break;
    case PartitionInfo::Var: slot = &m_defaultVar; break;
    case PartitionInfo::Usr: slot = &m_defaultUsr; break;
    case PartitionInfo::Swap: m_defaultSwaps.push_back(fresh); return;
    default: return;
  }
  if (!*slot) {
    *slot = fresh;
    return;
  }
  const std::string text = std::string("Duplicated Linux ") + RoleName(fresh->GetPartitionType()) +
                           " - skipped ( {0} {1} -> {2} {3} )";
  DebugMessage::Log(text.c_str(), fresh->GetLocation().ToString(), old.GetDevice(), fresh->GetDevice(),
                    fresh->GetUuid());
}

} }  // namespace partition_mapping_cpp

PartitionInfo::part_type GetLinuxPartitionType(kiv::PartitionHelper& helper) {
  try {
    rio_dir& root = *helper.GetRootDirectory();
    if (partition_mapping_cpp::ItemExists(root, "bin/sh") && partition_mapping_cpp::ItemExists(root, "etc/issue")) return PartitionInfo::Root;
    if (partition_mapping_cpp::ItemExists(root, "grub") || partition_mapping_cpp::ItemExists(root, "grub2")) return PartitionInfo::Boot;
    if (partition_mapping_cpp::ItemExists(root, "share/man")) return PartitionInfo::Usr;
    if (partition_mapping_cpp::ItemExists(root, "log") && partition_mapping_cpp::ItemExists(root, "lock") && partition_mapping_cpp::ItemExists(root, "run")) return PartitionInfo::Var;
  } catch (const Common::Error&) {
  }
  return PartitionInfo::None;
}

std::shared_ptr<PartitionMapping> PartitionMapping::Create(const PartitionMap& partitions) {
  auto mapping = std::make_shared<partition_mapping_cpp::PartitionMappingImpl>();
  mapping->Init(partitions);
  return mapping;
}

std::string GetPartitionFSIdentifier(const PartitionInfo* info, const Common::WString& label) {
  if (!label.empty()) return "LABEL=" + Common::WStringToUtf8(label);
  const std::string uuid = info->GetUuid();
  if (info->GetPartitionType() == PartitionInfo::Swap && IsZeroUUID(uuid)) {
    const Common::WString own = info->GetLabel();
    if (!own.empty()) return "LABEL=" + Common::WStringToUtf8(own);
    const std::string device = info->GetDevice();
    if (!device.empty()) return "/dev/" + device;
  }
  return "UUID=" + uuid;
}

bool NamesTheSameVolume(const std::string& spec, const PartitionInfo& volume) {
  // The kernel's own PARTUUID= (no fstab form of FSSpecHelper's): the
  // partition's GUID or its disk signature and number, in any case.
  static constexpr char kPartUuid[] = "PARTUUID=";
  if (spec.rfind(kPartUuid, 0) == 0) {
    const std::string own = volume.GetPartUuid();
    const std::string wanted = spec.substr(sizeof kPartUuid - 1);
    return !own.empty() && own.size() == wanted.size() &&
           std::equal(own.begin(), own.end(), wanted.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  }
  const FSSpecHelper form(spec);
  switch (form.GetType()) {
    case FSSpecHelper::SpecDevicePath: {
      const std::string device = volume.GetDevice();
      return !device.empty() && spec == "/dev/" + device;
    }
    case FSSpecHelper::SpecDiskByLabel:
    case FSSpecHelper::SpecLabel: {
      const std::string label = Common::WStringToUtf8(volume.GetLabel());
      return !label.empty() && form.GetLabel() == label;
    }
    case FSSpecHelper::SpecDiskByUuid:
    case FSSpecHelper::SpecUuid: {
      const std::string uuid = volume.GetUuid();
      if (uuid.empty() || IsZeroUUID(uuid)) return false;
      std::string wanted = form.GetUuid();
      if (wanted.size() != uuid.size()) return false;
      for (std::size_t i = 0; i < uuid.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(wanted[i])) != std::tolower(static_cast<unsigned char>(uuid[i])))
          return false;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace RestoreAnywhere
