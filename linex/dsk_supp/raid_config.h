#pragma once

// The software RAID and LVM configuration of the local machine as a
// "raidconfig" element tree: the volume groups with their physical volumes,
// the group's LVM metadata backup (Base64) and logical volumes; the md
// arrays with their members; and for every disk holding a member its size
// and the sectors of its partition structure. Disks are named by
// placeholders "$disk(n)" in the order the walk first meets them, and
// partitions by their disk's placeholder and suffix, so that a restore
// environment can map them onto other disks. Nothing calls it in the
// engine; the caller owns the tree.
//
// Partition structures are read from the disk and are hostile: an extended
// chain is followed for at most kMaxExtendedRecords records, a GPT header
// is stored only when its signature, CRC and bounds hold (2 <= first usable
// <= last usable + 1 < alternate < disk size), with its areas capped by the
// entry array it declares, and disks of sectors above 4096 bytes are left
// alone before anything is read. Tool names and outputs reach the tools as
// argument vectors only.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fdisk/ver2c/mbr/mbr_format.h"
#include "xml/xml_parser.h"

class UnixVolID;

namespace dsk_supp {

// The largest sector the partition-structure readers take.
constexpr unsigned int kMaxStructSectorSize = 4096;
// The most extended boot records followed on one disk.
constexpr unsigned int kMaxExtendedRecords = 128;

// The "raidconfig" tree, or none when nothing can be described.
std::unique_ptr<xml_parser::tag> GetRAIDConfig();

// The checks of a sector 0 as a partition table: signature 55 AA and every
// used entry inside the disk.
bool CheckMbrSector(const unsigned char* sector, unsigned long long diskSectors);

// The sectors of a disk's GPT areas worth saving, from its header (sector
// 1): false when the header is not one this disk can have.
struct GptAreas {
  unsigned long long primaryCount = 0;  // sectors from 2
  unsigned long long backupStart = 0;   // first sector of the backup area
  unsigned long long backupCount = 0;   // through the alternate header
  unsigned long long firstUsable = 0;
  unsigned long long lastUsable = 0;
};
bool CheckGptHeader(const unsigned char* header, unsigned int sectorSize, unsigned long long diskSectors,
                    GptAreas& out);

// Shared with the restore script's writer.
namespace raid_detail {
bool StatDevice(const std::string& path, dev_t& device);
// A tool's output lines (up to 1023 characters) split at blanks; `started`
// tells whether it ran.
std::vector<std::vector<std::string>> ReadWords(const std::vector<std::string>& args, bool& started);
// `count` sectors inside the disk, of at most kMaxStructSectorSize bytes.
bool ReadStructSectors(UnixVolID& disk, unsigned long long sector, unsigned long long count,
                       std::vector<unsigned char>& out);
// The partition table of a table sector ReadStructSectors gave: empty (no
// signature, no entries) for a sector shorter than a table sector.
Fdisk::Mbr::PartitionTableData TableOf(const std::vector<unsigned char>& sector);
// An extended partition's entry (types 05 and 0F): its table sectors follow.
bool IsExtended(const Fdisk::Mbr::PartitionTableEntry& entry);
// The first entry is the protective one of a GPT disk.
bool IsProtective(const Fdisk::Mbr::PartitionTableData& table);
// Follows the table sectors of an MBR disk from `sector` (`base`: the
// extended partition's first sector, 0 from the MBR): each is read and
// handed to `save`, and a protective table at sector 0 hands over to `gpt`
// in place of the chain. False when a sector cannot be read, sector 0 holds
// no sound table, the chain passes kMaxExtendedRecords records (counted in
// `records`) or `save` or `gpt` refuses (as a sector met twice must: a loop).
bool WalkTableChain(UnixVolID& disk, unsigned long long sector, unsigned long long base, unsigned int& records,
                    const std::function<bool(unsigned long long, const std::vector<unsigned char>&)>& save,
                    const std::function<bool()>& gpt);

struct PhysVolInfo {
  std::string uuid;
  std::string name;  // device path
  std::string vg_name;
};
struct LVMVolumeInfo {
  std::string name;
  std::string vg_name;
  bool active = false;
};
// What both the description and the script start from: the physical
// volumes in a group (by device, and by group), the logical volumes (by
// "group-name", the active ones by device) and the md arrays' members.
// The pointers lead into the maps' own nodes, which a move keeps.
struct Inventory {
  std::map<dev_t, PhysVolInfo> pvByDev;
  std::multimap<std::string, const PhysVolInfo*> pvsByGroup;
  std::map<std::string, LVMVolumeInfo> lvByKey;
  std::map<dev_t, const LVMVolumeInfo*> activeLvByDev;
  std::map<dev_t, std::string> mdMemberOf;
  std::map<dev_t, std::string> mdpMemberOf;
};
// Asks `lvm` (pvs, lvs) and the md caches; false when lvm did not run.
bool LoadInventory(const std::string& lvm, Inventory& out);
// The lvm tool's path once the device maps are started (they are started
// here when they are not yet); empty when they cannot start or no lvm is
// installed.
std::string StartedLvm();
}  // namespace raid_detail

class RAIDConfigXML {
 public:
  using tag = xml_parser::tag;
  using PhysVolInfo = raid_detail::PhysVolInfo;
  using LVMVolumeInfo = raid_detail::LVMVolumeInfo;

  RAIDConfigXML();
  std::unique_ptr<tag> GetRAIDConfig();

  tag* SaveLVMVolume(tag& root, const std::string& group, const std::string& volume);
  tag* SaveVolGroup(tag& root, const std::string& group);
  void SavePhysVol(tag& root, tag& vg, const PhysVolInfo& info);
  tag* SaveDevice(tag& root, const std::string& path);
  tag* SaveMDDevice(tag& root, const std::string& path, const std::multimap<dev_t, std::string>& members,
                    bool partitionable);
  bool SaveMBRStruct(tag& element, UnixVolID& disk, unsigned long long sector, unsigned long long base);
  bool SaveGPTStruct(tag& element, UnixVolID& disk);
  void SaveSectors(tag& element, unsigned long long sector, const std::vector<unsigned char>& bytes);
  std::string SubstDisk(const std::string& path);
  std::string SubstPart(const std::string& path);

  bool Initialised() const { return m_initialised; }

 private:
  bool Init();
  void SetReference(tag& target, const tag* described);

  std::string m_lvmPath;
  unsigned int m_diskCounter = 0;
  raid_detail::Inventory m_inventory;
  std::map<std::string, std::string> m_substitutions;
  std::set<dev_t> m_savedMd;
  std::set<dev_t> m_savedPartDisks;
  // Disks whose partition structure was refused: no element refers to them.
  std::set<dev_t> m_refusedPartDisks;
  std::set<std::string> m_savedLvs;
  bool m_initialised = false;
};

}  // namespace dsk_supp
