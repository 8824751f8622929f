#pragma once

// Which local disk the BIOS calls 0x80, 0x81 and so on, and the CHS geometry
// it uses for it: the engine's own device map, the GRUB and LILO files, the
// partition table of each disk, the kernel's EDD data, and the table of
// drive parameters a boot-time component leaves at physical address 0x700
// (announced by MBRCRCS on the kernel command line). Every path is read
// under the system root.

#include <string>
#include <vector>

#include "linex/dsk_supp/device_maps.h"

namespace dsk_supp {

// One record of the block at 0x700, 53 bytes: flags (0x04 bytes 4-36 valid,
// 0x08 bytes 37-52 valid), the three BIOS geometry bytes, the extended
// parameters, two 64-bit values.
constexpr unsigned int kBiosRecordSize = 53;
constexpr unsigned int kBiosBlockHeaderSize = 9;
constexpr unsigned long kBiosBlockAddress = 0x700;

// Gives the disk that `path` names (by its device number when the path is
// a block node, else by its device path) the BIOS number.
void SetBiosNumber(UnixVolIDMap& map, const std::string& path, unsigned int number);

// Runs the GRUB device-map generator `name` (found in PATH) with an argument
// vector and "--device-map" of a private temporary file, so nothing of the
// machine's own /boot is written; `lines` gets the file's lines, and the
// file is removed. False when the program is missing or fails.
bool GrubMkDeviceMap(const std::string& name, std::vector<std::string>& lines);

// The BIOS numbers of the disk load: the engine's device map alone when it
// exists, else the one fixed disk, GRUB and LILO; then the geometry of
// every fixed disk from its partition table. GRUB's generator runs only
// when boot programs are allowed.
void AssignBiosNumbers(UnixVolIDMap& map);

// Whether the BIOS numbers may be asked of programs that change or probe
// the machine: GRUB's device-map generator and the EDD module loaded by
// modprobe. Only a boot repair of the local machine needs them; every other
// operation reads the files that are there (off by default, process-wide).
void AllowBootPrograms(bool allowed);
bool BootProgramsAllowed();
void GuessGeometryFromMBR(UnixVolIDMap& map);

namespace BiosDiskInfo {
// Heads and sectors per track that the partition entries of `sector` (a
// 512-byte MBR) agree on; false when they disagree, give up, or are out of
// range (heads 1-255, sectors 1-63).
bool GeometryFromTable(const unsigned char* sector, unsigned int& heads, unsigned int& sectors);
// Reads sector 0: its checksum, the geometry, the disk signature and then
// the EDD data. False when no geometry was found.
bool GuessGeometryFromMBR(UnixVolID& v);
}  // namespace BiosDiskInfo

class EddWrapper {
 public:
  // The BIOS number and geometry of the disk whose signature EDD lists.
  static bool UpdateDiskInfo(UnixVolID& v);
  // The next update reads the EDD data again.
  static void Invalidate();

  static bool IsEddLoaded(const char* name);
  static bool LoadEdd();
  static bool LoadInfoMap();
  static void Initialize();
  static bool ParseMapToVolID(UnixVolID& v);
  static bool ReadDigit(unsigned long long& out, const std::string& path);
};

// Reads the block at 0x700 of "/dev/mem" and the MBRCRCS list once, when
// the kernel command line carries MBRCRCS and the block's checksum holds.
void LoadBiosData();
// The records of the kept block (0 without one), their checksum list, and
// the set of records that open disks hold.
unsigned int BiosRecordCount();
const unsigned char* BiosRecord(unsigned int i);
unsigned int BiosMbrChecksum(unsigned int i);
bool IsBiosRecordUsed(unsigned int i);
void SetBiosRecordUsed(unsigned int i, bool used);

// Tests only: forgets the block, the list, the used records and the EDD map.
void ResetBiosDataForTesting();

}  // namespace dsk_supp
