#pragma once

// The offline registry of a restored Windows installation: the values and
// keys of its SYSTEM hive that name disks and volumes (MountedDevices, the
// storage volume instances with their driver keys in the volume class, the
// primary disk group of dynamic disks), the bare-metal mark of the SOFTWARE
// hive and the boot status file. The members that run the repair belong to
// boot_restore_impl (winboot.h); these are the free helpers they use.
//
// Offsets and lengths in the registry are bytes: sectors times the sector
// size of the disk that holds the volume, both ways, so a disk of 4096-byte
// sectors is named as Windows names it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/ver2c/registry_raw.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

// The volume device class under Control\Class of a control set.
extern const char kVolumeClassGuidText[];

// The values of a key (and, when recursive, its subkeys) copied into another.
void CopyRegKey(Fdisk::RegKey* source, Fdisk::RegKey* target, bool recursive);
// The subkey `sourceName` of `parent` copied into `targetName` (created);
// nothing when the source is missing. False when nothing was made.
bool CopyRegKey(Fdisk::RegKey* parent, const std::string& sourceName, const std::string& targetName, bool recursive);
bool FindSubkey(Fdisk::RegKey* key, const std::string& name);
// The name of the first volume instance; empty when there is none.
std::string GetVolumeSubkeysFish(Fdisk::RegKey* volumeEnum);
// A new subkey of the volume class ("%04d" after the highest number), a copy
// of the values of "0000"; the driver name that names it, or empty when no
// subkey was made (no "0000" to copy, or the numbers are used up).
Common::WString CreateNextSubkeyInClassKey(Fdisk::RegKey* classKey);
// A copy of the instance `sourceName` as `newName` whose "Driver" names a
// new class subkey; nothing when no class subkey could be made.
void AddVolumeSubkey(Fdisk::RegKey* classKey, Fdisk::RegKey* volumeEnum, const std::string& sourceName,
                     const std::string& newName);

// The parameters of a basic volume instance name: "Signature", "Offset"
// and "Length", each followed by upper-case hex digits.
void GetVolumeParameterLimit(const std::string& text, const char* keyword, const char* next, std::size_t& start,
                             std::size_t& length);
std::string GetVolumeParameter(const std::string& text, const char* keyword, const char* next);
void SetVolumeParameter(std::string& text, const char* keyword, const char* next, const std::string& value);
// Sectors of `sectorSize` bytes.
unsigned long long GetVolumeSize(const std::string& text, unsigned int sectorSize = 512);
unsigned long long GetVolumeBegin(const std::string& text, unsigned int sectorSize = 512);
unsigned int GetVolumeSignature(const std::string& text);
void SetVolumeSize(std::string& text, unsigned long long sectors, unsigned int sectorSize = 512);
void SetVolumeBegin(std::string& text, unsigned long long sectors, unsigned int sectorSize = 512);
void SetVolumeSignature(std::string& text, unsigned int signature);
// Dynamic volume instance names: "1&3735c57b&0&LDM#{guid}".
bool GetVolumeGuid(const std::string& name, GUID& guid);
std::string GenerateNewVolume(const GUID& guid);

// Reads a "BNR" value's bytes into `out`; another kind leaves it as it was.
// A "BNR" value whose data is not bytes throws the named-value cast error.
void ReadBinaryKey(Fdisk::RegValue* value, std::vector<char>& out);

// The NT-family installations of a computer, as the detection of the
// operating systems finds them: the system partition and the system root.
struct WindowsInstallation {
  std::unique_ptr<partition_info> system;
  wstring systemRoot;
};
using WindowsInstallationLister = std::function<std::vector<WindowsInstallation>(const computer_info& computer)>;
// Installs the lister the registry repair uses (the detection library does
// at load time); answers the previous one.
WindowsInstallationLister SetWindowsInstallationLister(WindowsInstallationLister lister);

}  // namespace kiv
