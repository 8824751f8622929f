#include "restore/aw/bootability/partition_mapping.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "resizer/ext2fs/ext_format.h"
#include "restore/aw/bootability/linux_boot.h"

namespace RestoreAnywhere {
namespace {

constexpr int kSwapFsType = 15;
constexpr unsigned int kSectorSize = 512;
constexpr std::uint32_t kRoCompatMetadataCsum = 0x400;

// The Linux swap header of the first page: the signature ends the page,
// the UUID and label follow the 1024 bytes of boot area.
struct SwapHeader {
  unsigned char bootbits[1024];
  extfs::le32 version;
  extfs::le32 last_page;
  extfs::le32 nr_badpages;
  unsigned char uuid[16];
  unsigned char volume_name[16];
};
static_assert(sizeof(SwapHeader) == 1024 + 44);
static_assert(offsetof(SwapHeader, uuid) == 0x40C);
static_assert(offsetof(SwapHeader, volume_name) == 0x41C);
constexpr unsigned int kSwapLabelSize = 16;
constexpr unsigned int kSwapHeaderSectors = 3;  // enough for the header
constexpr unsigned int kPageSizes[] = {4096, 8192, 16384, 65536};

std::string UuidText(const std::string& bytes) {
  char digit[3];
  std::string out;
  if (bytes.size() == 16) {
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
      std::snprintf(digit, sizeof digit, "%02x", static_cast<unsigned char>(bytes[i]));
      out += digit;
    }
    return out;
  }
  for (char c : bytes) {
    std::snprintf(digit, sizeof digit, "%02X", static_cast<unsigned char>(c));
    out += digit;
  }
  return out;
}

Common::WString LabelOf(const unsigned char* bytes, std::size_t size) {
  std::size_t length = 0;
  while (length < size && bytes[length] != 0) ++length;
  Common::WString label;
  if (!Common::ConvertFromUtf8(label, reinterpret_cast<const char*>(bytes), static_cast<unsigned long>(length)))
    for (std::size_t i = 0; i < length; ++i) label.push_back(bytes[i]);
  return label;
}

bool ReadSectors(kiv::partition_info& partition, unsigned long long sector, std::vector<unsigned char>& buffer) {
  if (partition.GetSectorSize() != kSectorSize && partition.GetSectorSize() != 0) return false;
  return partition.IoOp(Fdisk::DiskOpRead, sector, buffer.data(), buffer.size() / kSectorSize).IsSuccess();
}

// Where the swap signature of the partition lies (its page size), 0: none.
unsigned int SwapPageSize(kiv::partition_info& partition) {
  std::vector<unsigned char> sector(kSectorSize);
  for (unsigned int page : kPageSizes) {
    if (page / kSectorSize > partition.GetSize()) break;
    if (!ReadSectors(partition, page / kSectorSize - 1, sector)) continue;
    if (std::memcmp(sector.data() + kSectorSize - 10, "SWAPSPACE2", 10) == 0) return page;
  }
  return 0;
}

}  // namespace

std::unique_ptr<LinuxPartitionHelper> LinuxPartitionHelper::Create(const kiv::partition_info& partition) {
  return std::unique_ptr<LinuxPartitionHelper>(new LinuxPartitionHelper(partition.Clone()));
}

rio_dir& LinuxPartitionHelper::GetRootDirectory() {
  if (!m_root) {
    m_root = m_partition->MountRootFolder();
    if (!m_root) throw Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  }
  return *m_root;
}

void LinuxPartitionHelper::ReadIdentity() {
  if (m_read) return;
  m_read = true;
  std::vector<unsigned char> block(extfs::kSuperblockSize);
  if (m_partition->GetSize() >= 4 &&
      ReadSectors(*m_partition, extfs::kSuperblockOffset / kSectorSize, block)) {
    extfs::ext2_superblock sb;
    std::memcpy(&sb, block.data(), sizeof sb);
    if (sb.s_magic.get() == extfs::kMagic) {
      m_kind = 1;
      m_uuidBytes.assign(reinterpret_cast<const char*>(sb.s_uuid), sizeof sb.s_uuid);
      m_label = LabelOf(sb.s_volume_name, sizeof sb.s_volume_name);
      return;
    }
  }
  if (SwapPageSize(*m_partition) != 0) {
    std::vector<unsigned char> header(kSwapHeaderSectors * kSectorSize);
    if (ReadSectors(*m_partition, 0, header)) {
      SwapHeader swap;
      std::memcpy(&swap, header.data(), sizeof swap);
      m_kind = 2;
      m_uuidBytes.assign(reinterpret_cast<const char*>(swap.uuid), sizeof swap.uuid);
      m_label = LabelOf(swap.volume_name, sizeof swap.volume_name);
      return;
    }
  }
  m_uuidBytes = m_partition->GetSerialNumber();
  m_label = m_partition->GetLabel();
}

Common::WString LinuxPartitionHelper::GetFSLabel() {
  ReadIdentity();
  return m_label;
}

std::string LinuxPartitionHelper::GetFSUuid() {
  ReadIdentity();
  return m_uuidBytes.empty() ? std::string() : UuidText(m_uuidBytes);
}

int LinuxPartitionHelper::GetFSType() const { return static_cast<int>(m_partition->GetFsType()); }

std::string LinuxPartitionHelper::GetLinuxDeviceName() const {
  std::string name = Common::WStringToUtf8(m_partition->GetDeviceName());
  if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
  return name;
}

Common::Error LinuxPartitionHelper::SetFSLabel(const Common::WString& label) {
  ReadIdentity();
  const std::string bytes = Common::WStringToUtf8(label);
  if (m_kind == 0) return m_partition->SetLabel(label);
  if (bytes.size() > kSwapLabelSize) return Common::Error(COMMON_LOCATION, File::kInvalidUsage);
  const unsigned long long first = m_kind == 1 ? extfs::kSuperblockOffset / kSectorSize : 0;
  std::vector<unsigned char> area(m_kind == 1 ? extfs::kSuperblockSize : kSwapHeaderSectors * kSectorSize);
  Common::Error error = m_partition->IoOp(Fdisk::DiskOpRead, first, area.data(), area.size() / kSectorSize);
  if (error.Failed()) return error;
  unsigned char* field = nullptr;
  if (m_kind == 1) {
    extfs::ext2_superblock sb;
    std::memcpy(&sb, area.data(), sizeof sb);
    // The superblock checksum would go stale; such volumes keep their label.
    if (sb.s_feature_ro_compat.get() & kRoCompatMetadataCsum)
      return Common::Error(COMMON_LOCATION, File::kInvalidUsage);
    field = area.data() + offsetof(extfs::ext2_superblock, s_volume_name);
  } else {
    field = area.data() + offsetof(SwapHeader, volume_name);
  }
  std::memset(field, 0, kSwapLabelSize);
  std::memcpy(field, bytes.data(), bytes.size());
  error = m_partition->IoOp(Fdisk::DiskOpWrite, first, area.data(), area.size() / kSectorSize);
  if (error.Failed()) return error;
  m_label = label;
  return error;
}

namespace {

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
      std::unique_ptr<LinuxPartitionHelper> probe = LinuxPartitionHelper::Create(*pair.restored);
      type = probe->GetFSType() == kSwapFsType ? PartitionInfo::Swap : GetLinuxPartitionType(*probe);
    }
    auto fresh = std::make_shared<PartitionInfoImpl>(CreateLocation(*pair.restored),
                                                      LinuxPartitionHelper::Create(*pair.restored), type, pair.kept);
    auto old = std::make_shared<PartitionInfoImpl>(CreateLocation(*pair.source),
                                                   LinuxPartitionHelper::Create(*pair.source), type, pair.kept);
    list.push_back({fresh, old});
    if (type == PartitionInfo::Swap && IsZeroUUID(fresh->GetUuid()) && fresh->GetLabel().empty()) {
      const Common::WString label = GenerateLabelForPartition();
      if (!label.empty()) {
        (void)fresh->SetLabel(label);
        Common::Event(Common::kEventInformation, kModule, 0,
                      DoFormat(TEXT_PARTITION_LABEL_SET, label, fresh->GetLocation().ToString()).c_str());
      }
    }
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

}  // namespace

PartitionInfo::part_type GetLinuxPartitionType(LinuxPartitionHelper& helper) {
  try {
    rio_dir& root = helper.GetRootDirectory();
    if (ItemExists(root, "bin/sh") && ItemExists(root, "etc/issue")) return PartitionInfo::Root;
    if (ItemExists(root, "grub") || ItemExists(root, "grub2")) return PartitionInfo::Boot;
    if (ItemExists(root, "share/man")) return PartitionInfo::Usr;
    if (ItemExists(root, "log") && ItemExists(root, "lock") && ItemExists(root, "run")) return PartitionInfo::Var;
  } catch (const Common::Error&) {
  }
  return PartitionInfo::None;
}

std::shared_ptr<PartitionMapping> PartitionMapping::Create(const PartitionMap& partitions) {
  auto mapping = std::make_shared<PartitionMappingImpl>();
  mapping->Init(partitions);
  return mapping;
}

std::string GetPartitionFSIdentifier(const PartitionInfo* info, const Common::WString& label) {
  const std::string uuid = info->GetUuid();
  std::string result = "UUID=" + uuid;
  if (info->GetPartitionType() == PartitionInfo::Swap && IsZeroUUID(uuid)) {
    const Common::WString own = info->GetLabel();
    if (!own.empty()) result = "LABEL=" + Common::WStringToUtf8(own);
  }
  if (!label.empty()) result = "LABEL=" + Common::WStringToUtf8(label);
  return result;
}

}  // namespace RestoreAnywhere
