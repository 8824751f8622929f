#include "linex/dsk_supp/raid_config.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/crc32.h"
#include "fdisk/ver2c/gpt/gpt_format.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "linex/lockfile.h"
#include "linex/process.h"

namespace dsk_supp {

namespace raid_config_cpp { namespace {

namespace SD = LinuxSoftwareDevices;

// A sector of zeros: a table with no signature and no entries.
constexpr unsigned char kNoTable[Fdisk::Mbr::kMbrImageSize] = {};


UnixVolID IdentityOf(dev_t device, const std::string& path) {
  UnixVolID v(::major(device), ::minor(device));
  v.dev_path = path;
  return v;
}

xml_parser::string16 W16(const std::string& s) { return xml_parser::string16(s.begin(), s.end()); }

} }  // namespace raid_config_cpp

namespace raid_detail {

bool StatDevice(const std::string& path, dev_t& device) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  device = st.st_rdev;
  return true;
}

// Whole lines of a tool's output, each split at blanks.
std::vector<std::vector<std::string>> ReadWords(const std::vector<std::string>& args, bool& started) {
  std::vector<std::vector<std::string>> lines;
  FILE* f = LinuxEx::POpen(args);
  started = f != nullptr;
  if (!f) return lines;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    std::istringstream in(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
    lines.push_back(std::move(words));
  }
  LinuxEx::PClose(f);
  return lines;
}

Fdisk::Mbr::PartitionTableData TableOf(const std::vector<unsigned char>& sector) {
  Fdisk::Mbr::PartitionTableData table;
  if (!table.DecodeFrom(sector)) return Fdisk::Mbr::PartitionTableData::FromSector(raid_config_cpp::kNoTable);
  return table;
}

bool IsExtended(const Fdisk::Mbr::PartitionTableEntry& entry) {
  return entry.GetStoredType() == 0x05 || entry.GetStoredType() == 0x0F;
}

bool IsProtective(const Fdisk::Mbr::PartitionTableData& table) {
  return table.GetEntry(0).GetStoredType() == Fdisk::Mbr::kTypeGptProtective;
}

bool WalkTableChain(UnixVolID& disk, unsigned long long sector, unsigned long long base, unsigned int& records,
                    const std::function<bool(unsigned long long, const std::vector<unsigned char>&)>& save,
                    const std::function<bool()>& gpt) {
  std::vector<unsigned char> bytes;
  if (!ReadStructSectors(disk, sector, 1, bytes)) return false;
  if (sector == 0 && !CheckMbrSector(bytes.data(), disk.size)) return false;
  if (!save(sector, bytes)) return false;
  const Fdisk::Mbr::PartitionTableData table = TableOf(bytes);
  if (sector == 0 && IsProtective(table)) return gpt();
  for (unsigned int i = 0; i < Fdisk::Mbr::kSlots; ++i) {
    const Fdisk::Mbr::PartitionTableEntry e = table.GetEntry(i);
    if (!IsExtended(e)) continue;
    const unsigned long long first = e.GetStart();
    if (++records > kMaxExtendedRecords) return false;
    if (!WalkTableChain(disk, first + base, base ? base : first, records, save, gpt)) return false;
  }
  return true;
}

bool ReadStructSectors(UnixVolID& disk, unsigned long long sector, unsigned long long count,
                 std::vector<unsigned char>& out) {
  const unsigned int size = disk.GetSectorSize();
  if (size == 0 || size > kMaxStructSectorSize || count == 0) return false;
  if (sector >= disk.size || count > disk.size - sector) return false;
  out.assign(static_cast<std::size_t>(count * size), 0);
  return disk.OpInt(Fdisk::DiskOpRead, sector, out.data(), count).IsSuccess();
}

}  // namespace raid_detail

using raid_detail::IsExtended;
using raid_detail::IsProtective;
using raid_detail::ReadStructSectors;
using raid_detail::ReadWords;
using raid_detail::StatDevice;
using raid_detail::TableOf;

bool CheckMbrSector(const unsigned char* sector, unsigned long long diskSectors) {
  const Fdisk::Mbr::PartitionTableData table = Fdisk::Mbr::PartitionTableData::FromSector(sector);
  if (!table.HasSignature()) return false;
  for (unsigned int i = 0; i < Fdisk::Mbr::kSlots; ++i) {
    const Fdisk::Mbr::PartitionTableEntry e = table.GetEntry(i);
    if (e.GetStoredType() == 0) continue;
    const unsigned long long first = e.GetStart();
    const unsigned long long count = e.GetCount();
    if (first >= diskSectors || first + count > diskSectors) return false;
  }
  return true;
}

bool CheckGptHeader(const unsigned char* header, unsigned int sectorSize, unsigned long long diskSectors,
                    GptAreas& out) {
  namespace Gpt = Fdisk::Gpt;
  Gpt::PartitionTableHeader h;
  if (!h.DecodeFrom(std::span<const unsigned char>(header, sectorSize)) || !h.HasSignature()) return false;
  const unsigned long long headerSize = h.GetHeaderSize();
  if (headerSize < Gpt::kHeaderSize || headerSize > sectorSize) return false;
  // The CRC covers the whole header the disk declares, which may run past
  // the fields read here.
  std::vector<unsigned char> copy(header, header + headerSize);
  Gpt::PartitionTableHeader zeroed = h;
  zeroed.SetHeaderCRC32(0);
  std::memcpy(copy.data(), zeroed.Bytes(), Gpt::kHeaderSize);
  if (Common::Crc32(copy.data(), copy.size()) != h.GetHeaderCRC32()) return false;
  if (h.GetMyLBA() != 1) return false;
  const unsigned long long f = h.GetFirstUsableLBA();
  const unsigned long long l = h.GetLastUsableLBA();
  const unsigned long long a = h.GetAlternateLBA();
  if (f < 2 || l + 1 < f || a <= l || a >= diskSectors) return false;
  const unsigned long long entries = h.GetNumberOfPartitionEntries();
  const unsigned long long entrySize = h.GetSizeOfPartitionEntry();
  if (entrySize < Gpt::kEntrySize || entries == 0 || entries * entrySize > Gpt::kMaxArrayBytes) return false;
  const unsigned long long arraySectors = (entries * entrySize + sectorSize - 1) / sectorSize;
  out.firstUsable = f;
  out.lastUsable = l;
  // The areas hold the entry array and, at the back, the header after it;
  // what the header claims beyond that is not read.
  out.primaryCount = std::min(f - 2, arraySectors);
  out.backupCount = std::min(a - l, arraySectors + 1);
  out.backupStart = a + 1 - out.backupCount;
  return true;
}

std::unique_ptr<xml_parser::tag> GetRAIDConfig() {
  RAIDConfigXML config;
  return config.GetRAIDConfig();
}

RAIDConfigXML::RAIDConfigXML() { m_initialised = Init(); }

namespace raid_detail {

bool LoadInventory(const std::string& lvm, Inventory& out) {
  bool started = false;
  for (const auto& w : ReadWords({lvm, "pvs", "-o", "name,uuid,vg_name", "--nohead"}, started)) {
    if (w.size() < 2) break;
    if (w.size() == 2) continue;  // outside any group
    dev_t device = 0;
    if (!StatDevice(w[0], device)) continue;
    auto [it, added] = out.pvByDev.insert_or_assign(device, PhysVolInfo{w[1], w[0], w[2]});
    (void)added;
    out.pvsByGroup.emplace(w[2], &it->second);
  }
  if (!started) return false;
  for (const auto& w : ReadWords({lvm, "lvs", "-o", "name,vg_name,lv_kernel_major,lv_kernel_minor,attr",
                                  "--separator", " ", "--noheadings"},
                                 started)) {
    if (w.size() < 5) break;
    char* end = nullptr;
    const long long major = std::strtoll(w[2].c_str(), &end, 10);
    const long long minor = std::strtoll(w[3].c_str(), &end, 10);
    LVMVolumeInfo& info = out.lvByKey[w[1] + "-" + w[0]];
    info = LVMVolumeInfo{w[0], w[1], w[4].size() > 4 && w[4][4] == 'a'};
    if (info.active && major >= 0 && minor >= 0 && major <= 0xFFFFFFF && minor <= 0xFFFFFFF)
      out.activeLvByDev[makedev(static_cast<unsigned int>(major), static_cast<unsigned int>(minor))] = &info;
  }
  if (!started) return false;
  const raid_config_cpp::SD::Caches& caches = raid_config_cpp::SD::GetCaches();
  for (const auto& [array, member] : caches.mdMembers) {
    dev_t device = 0;
    auto path = caches.mdPaths.find(array);
    if (path != caches.mdPaths.end() && StatDevice(member, device)) out.mdMemberOf[device] = path->second;
  }
  for (const auto& [array, member] : caches.mdpMembers) {
    dev_t device = 0;
    auto path = caches.mdpPaths.find(array);
    if (path != caches.mdpPaths.end() && StatDevice(member, device)) out.mdpMemberOf[device] = path->second;
  }
  return true;
}

std::string StartedLvm() {
  if (!IsStarted()) {
    ecodes code = kInitFailed;
    if (!InitInternals(code) || !IsStarted()) return {};
  }
  return LinuxEx::FindUtil("lvm");
}

}  // namespace raid_detail

bool RAIDConfigXML::Init() {
  m_lvmPath = raid_detail::StartedLvm();
  if (m_lvmPath.empty()) return false;
  m_diskCounter = 0;
  raid_detail::Inventory inventory;
  if (!raid_detail::LoadInventory(m_lvmPath, inventory)) return false;
  m_inventory = std::move(inventory);
  return true;
}

std::unique_ptr<xml_parser::tag> RAIDConfigXML::GetRAIDConfig() {
  const raid_config_cpp::SD::Caches& caches = raid_config_cpp::SD::GetCaches();
  if (!m_initialised || (m_inventory.lvByKey.empty() && caches.mdPaths.empty() && caches.mdpPaths.empty())) return nullptr;
  auto root = std::make_unique<tag>("raidconfig");
  root->setCString("version", "1.0");
  for (const auto& [device, info] : m_inventory.activeLvByDev) SaveLVMVolume(*root, info->vg_name, info->name);
  for (const auto& [key, info] : m_inventory.lvByKey)
    if (!info.active) SaveLVMVolume(*root, info.vg_name, info.name);
  // Copies: the walk does not change the caches, but keep it independent.
  const auto mdPaths = caches.mdPaths;
  const auto mdpPaths = caches.mdpPaths;
  for (const auto& [device, path] : mdPaths) SaveMDDevice(*root, path, caches.mdMembers, false);
  for (const auto& [device, path] : mdpPaths)
    if (tag* e = SaveMDDevice(*root, path, caches.mdpMembers, true)) e->setUInt("sectorsize", 512);
  return root;
}

xml_parser::tag* RAIDConfigXML::SaveLVMVolume(tag& root, const std::string& group, const std::string& volume) {
  const std::string key = group + "-" + volume;
  if (m_savedLvs.count(key)) return root.findTag("vg", "name", raid_config_cpp::W16(group));
  m_savedLvs.insert(key);
  auto info = m_inventory.lvByKey.find(key);
  if (info == m_inventory.lvByKey.end()) return nullptr;
  tag* vg = SaveVolGroup(root, group);
  if (vg) {
    auto lv = std::make_unique<tag>("lv");
    lv->setCString("name", volume.c_str());
    lv->setUInt("active", info->second.active ? 1 : 0);
    vg->insertTag(tag::npos, std::move(lv));
  }
  return vg;
}

xml_parser::tag* RAIDConfigXML::SaveVolGroup(tag& root, const std::string& group) {
  if (tag* found = root.findTag("vg", "name", raid_config_cpp::W16(group))) return found;
  auto made = std::make_unique<tag>("vg");
  made->setCString("name", group.c_str());
  tag* vg = root.insertTag(tag::npos, std::move(made));
  auto range = m_inventory.pvsByGroup.equal_range(group);
  for (auto it = range.first; it != range.second; ++it) SavePhysVol(root, *vg, *it->second);
  std::string name;
  if (!LinuxEx::MakeTempFile("/tmp/vgcfgXXXXXX", name)) return nullptr;
  LinuxEx::Process tool;
  tool.SetArgs({m_lvmPath, "vgcfgbackup", group, "-f", name});
  const int status = tool.Create();
  std::ifstream in(name, std::ios::binary);
  if (status != 0 || !in) {
    ::unlink(name.c_str());
    return nullptr;
  }
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  in.close();
  ::unlink(name.c_str());
  auto backup = std::make_unique<tag>("vgcfgbackup");
  backup->setBase64(bytes.data(), bytes.size());
  vg->insertTag(tag::npos, std::move(backup));
  return vg;
}

void RAIDConfigXML::SetReference(tag& target, const tag* described) {
  if (!described) return;
  target.setCString("ref_device", described->getName().c_str());
  target.setCString("ref_name", described->getCString("name", "").c_str());
}

void RAIDConfigXML::SavePhysVol(tag& root, tag& vg, const PhysVolInfo& info) {
  dev_t device = 0;
  if (!StatDevice(info.name, device)) return;
  auto pv = std::make_unique<tag>("pv");
  pv->setCString("uuid", info.uuid.c_str());
  unsigned int index = 0;
  const bool partition = IndexbyDevName(raid_config_cpp::IdentityOf(device, info.name), kVolumeMap, index);
  pv->setCString("device", (partition ? SubstPart(info.name) : SubstDisk(info.name)).c_str());
  SetReference(*pv, SaveDevice(root, info.name));
  vg.insertTag(tag::npos, std::move(pv));
}

xml_parser::tag* RAIDConfigXML::SaveDevice(tag& root, const std::string& path) {
  dev_t n = 0;
  if (!StatDevice(path, n)) return nullptr;
  if (auto lv = m_inventory.activeLvByDev.find(n); lv != m_inventory.activeLvByDev.end())
    return SaveLVMVolume(root, lv->second->vg_name, lv->second->name);
  const raid_config_cpp::SD::Caches& caches = raid_config_cpp::SD::GetCaches();
  if (caches.mdMembers.count(n)) return SaveMDDevice(root, path, caches.mdMembers, false);
  if (caches.mdpMembers.count(n)) {
    tag* e = SaveMDDevice(root, path, caches.mdpMembers, true);
    if (e) e->setUInt("sectorsize", 512);
    return e;
  }
  const UnixVolID identity = raid_config_cpp::IdentityOf(n, path);
  unsigned int index = 0;
  if (IndexbyDev(identity, kDiskMap, index)) {
    const std::string name = SubstDisk(path);
    if (root.findTag("disk", "name", raid_config_cpp::W16(name))) return nullptr;
    auto made = std::make_unique<tag>("disk");
    made->setCString("name", name.c_str());
    tag* disk = root.insertTag(tag::npos, std::move(made));
    UnixVolID entry;
    if (!VolIDbyIndex(index, kDiskMap, entry)) return nullptr;
    disk->setUInt("sectorsize", entry.GetSectorSize());
    disk->setULongLong("size", entry.size);
    disk->setCString("device", entry.dev_path.c_str());
    // A whole-disk member has no partition table of its own.
    const unsigned int bytes = entry.GetSectorSize() <= kMaxStructSectorSize ? entry.GetSectorSize() : 0;
    SaveSectors(*disk, 0, std::vector<unsigned char>(bytes, 0));
    return disk;
  }
  UnixVolID volume, diskEntry;
  unsigned int diskIndex = 0;
  if (!IndexbyDev(identity, kVolumeMap, index) || !VolIDbyIndex(index, kVolumeMap, volume) ||
      !DiskIndexbyPart(volume, diskIndex) || !VolIDbyIndex(diskIndex, kDiskMap, diskEntry))
    return nullptr;
  const dev_t k = makedev(diskEntry.GetMajor(), diskEntry.GetMinor());
  const char* kind = raid_config_cpp::SD::IsMDPDisk(diskEntry) ? "mdp" : "disk";
  if (m_refusedPartDisks.count(k)) return nullptr;
  if (m_savedPartDisks.count(k)) return root.findTag(kind, "name", raid_config_cpp::W16(SubstDisk(diskEntry.dev_path)));
  m_savedPartDisks.insert(k);
  tag* r = SaveDevice(root, diskEntry.dev_path);
  if (!r) return nullptr;
  tag* t = root.findTag(kind, "name", raid_config_cpp::W16(SubstDisk(diskEntry.dev_path)));
  const bool ok = t && SaveMBRStruct(*t, diskEntry, 0, 0);
  volume.ReleaseResources();
  if (!ok) m_refusedPartDisks.insert(k);
  return ok ? r : nullptr;
}

xml_parser::tag* RAIDConfigXML::SaveMDDevice(tag& root, const std::string& path,
                                             const std::multimap<dev_t, std::string>& members, bool partitionable) {
  const char* kind = partitionable ? "mdp" : "md";
  dev_t n = 0;
  if (!StatDevice(path, n)) return nullptr;
  if (m_savedMd.count(n)) return root.findTag(kind, "name", raid_config_cpp::W16(path));
  m_savedMd.insert(n);
  auto array = std::make_unique<tag>(kind);
  array->setCString("name", path.c_str());
  const auto& levels = raid_config_cpp::SD::GetCaches().mdLevelNames;
  auto level = levels.find(n);
  array->setCString("level", level == levels.end() ? "" : level->second.c_str());
  auto range = members.equal_range(n);
  // Copies: SaveDevice may reach other arrays of the same map.
  const std::vector<std::string> paths = [&] {
    std::vector<std::string> out;
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
  }();
  for (const std::string& member : paths) {
    auto device = std::make_unique<tag>("device");
    dev_t m = 0;
    unsigned int index = 0;
    const bool partition = StatDevice(member, m) && IndexbyDevName(raid_config_cpp::IdentityOf(m, member), kVolumeMap, index);
    device->setCString("device", (partition ? SubstPart(member) : SubstDisk(member)).c_str());
    SetReference(*device, SaveDevice(root, member));
    array->insertTag(tag::npos, std::move(device));
  }
  return root.insertTag(tag::npos, std::move(array));
}

bool RAIDConfigXML::SaveMBRStruct(tag& element, UnixVolID& disk, unsigned long long sector, unsigned long long base) {
  unsigned int records = 0;
  bool start = true;
  return raid_detail::WalkTableChain(
      disk, sector, base, records,
      [&](unsigned long long at, const std::vector<unsigned char>& bytes) {
        // A sector the chain leads to that is saved already: a loop. (The
        // first one may have been saved before, and is saved again.)
        if (!start && element.findTag("data", "sector", raid_config_cpp::W16(std::to_string(at)))) return false;
        start = false;
        SaveSectors(element, at, bytes);
        return true;
      },
      [&] { return SaveGPTStruct(element, disk); });
}

bool RAIDConfigXML::SaveGPTStruct(tag& element, UnixVolID& disk) {
  std::vector<unsigned char> header;
  if (!ReadStructSectors(disk, 1, 1, header)) return false;
  GptAreas areas;
  if (!CheckGptHeader(header.data(), disk.GetSectorSize(), disk.size, areas)) return false;
  std::vector<unsigned char> primary, backup;
  if (areas.primaryCount && !ReadStructSectors(disk, 2, areas.primaryCount, primary)) return false;
  if (!ReadStructSectors(disk, areas.backupStart, areas.backupCount, backup)) return false;
  SaveSectors(element, 1, header);
  if (areas.primaryCount) SaveSectors(element, 2, primary);
  SaveSectors(element, areas.backupStart, backup);
  return true;
}

void RAIDConfigXML::SaveSectors(tag& element, unsigned long long sector, const std::vector<unsigned char>& bytes) {
  const unsigned int s = element.getUInt("sectorsize", 0);
  tag* data = element.findTag("data", "sector", raid_config_cpp::W16(std::to_string(sector)));
  if (!data) {
    auto made = std::make_unique<tag>("data");
    made->setULongLong("sector", sector);
    data = element.insertTag(tag::npos, std::move(made));
  }
  data->setULongLong("size", s ? bytes.size() / s : 0);
  data->setBase64(bytes.data(), bytes.size());
}

std::string RAIDConfigXML::SubstDisk(const std::string& path) {
  if (auto known = m_substitutions.find(path); known != m_substitutions.end()) return known->second;
  dev_t device = 0;
  std::string text;
  if (StatDevice(path, device) && raid_config_cpp::SD::GetCaches().mdpPaths.count(device))
    text = path;
  else
    text = "$disk(" + std::to_string(m_diskCounter++) + ")";
  m_substitutions[path] = text;
  return text;
}

std::string RAIDConfigXML::SubstPart(const std::string& path) {
  if (auto known = m_substitutions.find(path); known != m_substitutions.end()) return known->second;
  std::string text = path;
  dev_t device = 0;
  UnixVolID volume, disk;
  unsigned int index = 0, diskIndex = 0;
  if (StatDevice(path, device) && IndexbyDev(raid_config_cpp::IdentityOf(device, path), kVolumeMap, index) &&
      VolIDbyIndex(index, kVolumeMap, volume) && DiskIndexbyPart(volume, diskIndex) &&
      VolIDbyIndex(diskIndex, kDiskMap, disk) && path.size() > disk.dev_path.size() &&
      path.compare(0, disk.dev_path.size(), disk.dev_path) == 0)
    text = SubstDisk(disk.dev_path) + path.substr(disk.dev_path.size());
  m_substitutions[path] = text;
  return text;
}

}  // namespace dsk_supp
