#pragma once

// The software RAID and LVM configuration of the local machine saved as a
// directory of restore scripts and data files, "etc/Kestrom/
// SoftRaidConfigBackup" under the system root: the disks holding md members
// or physical volumes get their partition-structure sectors copied
// ("PartStruct" + device path + "/" + sector) and restored by dd, the
// arrays are recreated with mdadm and the groups with lvm from their
// metadata backups ("lvm_<group>.conf"). Disks are shell variables DISK0,
// DISK1 ... whose defaults ("defaultnames") a restore environment may
// override in "newnames". Nothing calls it in the engine.
//
// Every name that reaches a script (groups, uuids, array paths, levels,
// device paths) is one single-quoted shell word, tools run with argument
// vectors and directories are made with mkdir(2). The silent script stops
// and removes only the saved groups, their physical volumes and the saved
// arrays, never the rest of the machine it runs on. Partition structures
// are read with the checks of raid_config.h.

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "linex/dsk_supp/raid_config.h"

class UnixVolID;

namespace dsk_supp {

// The directory, under the system root.
std::string SoftRaidConfigDirectory();
// The interactive entry script, byte for byte (no final newline).
extern const char kRestoreRaidsScript[];

// Prepares the directory and writes everything; false when the directory
// could not be prepared.
bool SaveSoftRAIDConfig();

// One single-quoted shell word.
std::string ShellWord(const std::string& text);

class RAIDConfigScript {
 public:
  using PhysVolInfo = raid_detail::PhysVolInfo;
  using LVMVolumeInfo = raid_detail::LVMVolumeInfo;

  RAIDConfigScript();
  bool SaveSoftRAIDConfig();
  bool Initialised() const { return m_initialised; }

  void SaveVolGroup(const std::string& group);
  void SavePhysVol(const std::string& path);
  void SaveDevice(const std::string& path);
  void SaveMDDevice(const std::string& path, const std::multimap<dev_t, std::string>& members, bool partitionable);
  bool SaveMBRStruct(UnixVolID& disk, unsigned long long sector, unsigned long long base);
  bool SaveGPTStruct(UnixVolID& disk);
  std::string FormatOfDevice(const std::string& path);
  void ConfirmDisk(UnixVolID& disk, std::string& listing);
  std::string SubstDisk(const std::string& path);
  std::string SubstPart(const std::string& path);

 private:
  bool Init();
  void SavePartStruct(UnixVolID& disk, std::string& listing);
  // The GPT disks of the disk map that nothing above saved.
  void SaveOtherGptDisks();
  bool SaveMBRChain(UnixVolID& disk, unsigned long long sector, unsigned long long base, unsigned int& records);
  bool WriteCopy(const UnixVolID& disk, unsigned long long sector, const std::vector<unsigned char>& bytes);
  std::string CopyPath(const UnixVolID& disk, unsigned long long sector) const;
  void Activation(const std::string& group, const std::string& volume);

  std::string m_dir;
  std::string m_layout;
  std::string m_disksListing, m_lvmListing, m_mdListing, m_mdpListing;
  std::string m_silent, m_defaultNames, m_requiredNames;
  raid_detail::Inventory m_inventory;
  std::map<std::string, std::string> m_substitutions;
  unsigned int m_diskCounter = 0;
  std::set<std::string> m_savedGroups;
  std::string m_lvmPath;
  std::set<dev_t> m_savedMd, m_savedPartDisks;
  std::set<std::string> m_savedLvs;
  // What the silent script's header removes: the saved groups' physical
  // volumes (placeholders) and the saved arrays.
  std::vector<std::string> m_removedPvs, m_stoppedArrays;
  bool m_initialised = false;
};

}  // namespace dsk_supp
