#pragma once

// The engine's key vocabulary: one typed tag per key. The text is what
// identifies a key; keys marked "declared only" belong to the vocabulary but
// nothing reads or writes them, so their value types are nominal.

#include <deque>
#include <string>
#include <vector>

#include "common/error.h"
#include "fdisk/ver2c/disk_uid.h"
#include "fdisk/ver2c/fdisk_guid.h"
#include "fdisk/ver2c/fs_type.h"
#include "fdisk/ver2c/ldm_types.h"
#include "fdisk/ver2c/locus.h"
#include "fdisk/ver2c/named_vars.h"

class stddisk;
class ResizerCallback;

namespace Fdisk {
class PSDriverFactory;

namespace NamedVars {
namespace Key {

// Object ids and request flags.
inline const TagT<unsigned int> StageID{"StageID"};
inline const TagT<unsigned int> ComputerID{"ComputerID"};
inline const TagT<unsigned int> DiskID{"DiskID"};
inline const TagT<unsigned int> VolumeID{"VolumeID"};
inline const TagT<unsigned int> PortionID{"PortionID"};
inline const TagT<bool> RealOperation{"RealOperation"};
inline const TagT<bool> RemoveCleanup{"RemoveCleanup"};
inline const TagT<Fdisk::PSDriverFactory*> PSDriverFactory{"PSDriverFactory"};
inline const TagT<unsigned int> DiskGroupID{"DiskGroupID"};  // declared only
inline const TagT<unsigned int> DriverID{"DriverID"};  // declared only

// Disk properties.
inline const TagT<unsigned int> SectorSize{"SectorSize"};
inline const TagT<int> BIOS_NUMBER{"BIOS_NUMBER"};
inline const TagT<Fdisk::AdvancedLocus> AdvancedLocus{"AdvancedLocus"};
inline const TagT<Fdisk::HDInterfaceType> HDInterfaceType{"HDInterfaceType"};
inline const TagT<unsigned int> HDInterfaceHost{"HDInterfaceHost"};
inline const TagT<unsigned int> HDInterfaceBus{"HDInterfaceBus"};
inline const TagT<unsigned int> HDInterfaceTarget{"HDInterfaceTarget"};
inline const TagT<std::string> Model{"Model"};
inline const TagT<Common::WString> PhysicalName{"PhysicalName"};
inline const TagT<Common::WString> HWSerialNumber{"HWSerialNumber"};
inline const TagT<unsigned int> NtSerial{"NtSerial"};
inline const TagT<unsigned int> Ordinal{"Ordinal"};
inline const TagT<unsigned int> DiskNumber{"DiskNumber"};
inline const TagT<bool> Emulated{"Emulated"};
inline const TagT<bool> Corrupted{"Corrupted"};
inline const TagT<std::vector<stddisk*>> OldDiskList{"OldDiskList"};
inline const TagT<unsigned int> Major{"Major"};  // declared only
inline const TagT<unsigned int> Minor{"Minor"};  // declared only

// Partition requests and portion properties.
inline const TagT<unsigned long long> Start{"Start"};
inline const TagT<unsigned long long> Size{"Size"};
inline const TagT<unsigned int> Type{"Type"};
inline const TagT<Fdisk::Guid> PartitionType{"PartitionType"};
inline const TagT<bool> PrimaryFlag{"PrimaryFlag"};
inline const TagT<bool> HiddenFlag{"HiddenFlag"};
inline const TagT<bool> BeginAligned{"BeginAligned"};
inline const TagT<bool> EndAligned{"EndAligned"};
inline const TagT<bool> ActiveBootStatus{"ActiveBootStatus"};
inline const TagT<bool> FlagPartitionAsHardwarePart{"FlagPartitionAsHardwarePart"};
inline const TagT<Common::WString> FriendlyName{"FriendlyName"};

// Dynamic-disk requests.
inline const TagT<Fdisk::LdmVolType> VolumeType{"VolumeType"};
inline const TagT<unsigned long long> VolumeSize{"VolumeSize"};
inline const TagT<unsigned int> NumberOfMirrors{"NumberOfMirrors"};
inline const TagT<unsigned int> StripeSize{"StripeSize"};
inline const TagT<unsigned int> AutoStrategy{"AutoStrategy"};
inline const TagT<unsigned int> PlexIndex{"PlexIndex"};
inline const TagT<unsigned int> StripeIndex{"StripeIndex"};
inline const TagT<unsigned int> ChunkSize{"ChunkSize"};
inline const TagT<std::deque<Fdisk::LdmOpRequest>> OpRequest{"OpRequest"};
inline const TagT<std::string> DriveHint{"DriveHint"};
inline const TagT<bool> AddMirror{"AddMirror"};
inline const TagT<bool> RemoveMirror{"RemoveMirror"};
inline const TagT<bool> ReplaceColumn{"ReplaceColumn"};
inline const TagT<bool> ModifyVolumeType{"ModifyVolumeType"};
inline const TagT<bool> ReactivateVolume{"ReactivateVolume"};
inline const TagT<bool> WindowsLdm{"WindowsLdm"};
inline const TagT<bool> InitWindowsLdm{"InitWindowsLdm"};
inline const TagT<bool> RetainingVolume{"RetainingVolume"};
inline const TagT<bool> ForceRawMode{"ForceRawMode"};
inline const TagT<bool> AutomaticAlign{"AutomaticAlign"};
inline const TagT<bool> AutomaticLayout{"AutomaticLayout"};
inline const TagT<bool> Composite{"Composite"};
inline const TagT<Fdisk::Guid> GroupGuid{"GroupGuid"};
inline const TagT<Fdisk::Guid> PrimaryGroupGuid{"PrimaryGroupGuid"};
inline const TagT<std::string> PrimaryGroupName{"PrimaryGroupName"};
inline const TagT<Fdisk::DM::PlexType> PlexTypeName{"PlexTypeName"};
inline const TagT<Fdisk::DM::LayoutType> LayoutName{"LayoutName"};
inline const TagT<Fdisk::DM::PlexStatus> PlexStatus{"PlexStatus"};
inline const TagT<Fdisk::DM::VolumeStatus> VolumeStatus{"VolumeStatus"};
inline const TagT<bool> BreakMirror{"BreakMirror"};  // declared only
inline const TagT<bool> ImportForeign{"ImportForeign"};  // declared only
inline const TagT<unsigned int> LdmLuid{"LdmLuid"};  // declared only

// File-system requests.
inline const TagT<fs_type> FS{"FS"};
inline const TagT<unsigned char> BlockSize{"BlockSize"};
inline const TagT<unsigned short> ReservedSectors{"ReservedSectors"};
inline const TagT<unsigned char> FATCount{"FATCount"};
inline const TagT<unsigned short> RootSize{"RootSize"};
inline const TagT<bool> Enable64KClusters{"Enable64KClusters"};
inline const TagT<bool> DisableFitting{"DisableFitting"};
inline const TagT<bool> MinimizeSize{"MinimizeSize"};
inline const TagT<bool> NewSerialNumber{"NewSerialNumber"};
inline const TagT<bool> DoNotFixGeometry{"DoNotFixGeometry"};
inline const TagT<unsigned int> BytesPerInode{"BytesPerInode"};
inline const TagT<unsigned int> FSOptions{"FSOptions"};
inline const TagT<unsigned int> FSOptionsMask{"FSOptionsMask"};
inline const TagT<unsigned int> ExtPartitionStart{"ExtPartitionStart"};
inline const TagT<Common::WString> MergeDirName{"MergeDirName"};
inline const TagT<ResizerCallback*> Callback{"Callback"};
inline const TagT<bool> SetVolumeLabel{"SetVolumeLabel"};  // declared only
inline const TagT<Common::WString> VolumeLabel{"VolumeLabel"};  // declared only
inline const TagT<fs_type> FSType{"FSType"};  // declared only
inline const TagT<unsigned long long> FSSzie{"FSSzie"};  // declared only
inline const TagT<unsigned int> Error{"Error"};  // declared only
inline const TagT<unsigned long long> BlockCount{"BlockCount"};  // declared only
inline const TagT<unsigned long long> FreeBlockCount{"FreeBlockCount"};  // declared only
inline const TagT<unsigned int> FATSize{"FATSize"};  // declared only
inline const TagT<unsigned int> UsedRootEntries{"UsedRootEntries"};  // declared only
inline const TagT<unsigned int> InodeSize{"InodeSize"};  // declared only
inline const TagT<unsigned long long> InodeCount{"InodeCount"};  // declared only
inline const TagT<unsigned long long> SerialNumber{"SerialNumber"};  // declared only
inline const TagT<unsigned int> WriteCounter{"WriteCounter"};  // declared only
inline const TagT<Common::WString> UsefulInformation{"UsefulInformation"};  // declared only
inline const TagT<unsigned long long> BadBlockCount{"BadBlockCount"};  // declared only
inline const TagT<unsigned long long> FreeInodeCount{"FreeInodeCount"};  // declared only
inline const TagT<unsigned long long> FilesCount{"FilesCount"};  // declared only
inline const TagT<unsigned long long> DirectoriesCount{"DirectoriesCount"};  // declared only
inline const TagT<unsigned long long> HardLinkCount{"HardLinkCount"};  // declared only
inline const TagT<unsigned long long> SymLinkCount{"SymLinkCount"};  // declared only
inline const TagT<unsigned long long> BlockDeviceCount{"BlockDeviceCount"};  // declared only
inline const TagT<unsigned long long> CharDeviceCount{"CharDeviceCount"};  // declared only
inline const TagT<unsigned long long> SocketCount{"SocketCount"};  // declared only
inline const TagT<unsigned long long> FifoCount{"FifoCount"};  // declared only
inline const TagT<unsigned long long> JournalSize{"JournalSize"};  // declared only
inline const TagT<unsigned long long> SafeShrinkSize{"SafeShrinkSize"};  // declared only

// Partition-scheme names, used as names only.
inline const TagT<unsigned int> UnsupPS{"UnsupPS"};
inline const TagT<unsigned int> RawPS{"RawPS"};
inline const TagT<unsigned int> SFPS{"SFPS"};
inline const TagT<unsigned int> MbrPS{"MbrPS"};
inline const TagT<unsigned int> LdmPS{"LdmPS"};
inline const TagT<unsigned int> GptPS{"GptPS"};
inline const TagT<unsigned int> ApplePS{"ApplePS"};
inline const TagT<unsigned int> MdPS{"MdPS"};

}  // namespace Key
}  // namespace NamedVars
}  // namespace Fdisk
