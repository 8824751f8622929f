#pragma once

// The plain records of the imaging core: where a partition lies and what a
// check of its file system found, what a new or resized file system shall
// look like, one volume group, and the partition-table facts beside the file
// system. Copied by value; owned arrays are released by the Free functions.

#include <cstddef>

#include "common/error.h"
#include "fdisk/ver2c/fs_type.h"

class ResizerCallback;

namespace Fdisk {
class SimpleDisk;
class SnapshotVolume;
}

struct FormatParameters;

struct PartitionParameters {
  PartitionParameters() = default;

  Fdisk::SimpleDisk* Disk = nullptr;
  unsigned int SectorSize = 0;
  unsigned long long FirstSector = 0;
  unsigned long long Size = 0;
  unsigned long long RecordedSectors[4] = {};
  bool volatile* CancelFlag = nullptr;
  fs_type FSType = FsType::kNone;
  unsigned int CandidateTypes = 0;
  Common::Error Error;
  unsigned int Flags = 0;
  unsigned long long FSSize = 0;
  unsigned long long StatedFSSize = 0;
  unsigned int BlockSize = 0;
  unsigned long long BlockCount = 0;
  unsigned long long FreeBlockCount = 0;
  unsigned int ReservedSectors = 0;
  unsigned int FSOptions = 0;
  unsigned int FATSize = 0;
  unsigned char FATCount = 0;
  unsigned int RootSize = 0;
  unsigned int UsedRootEntries = 0;
  unsigned int InodeSize = 0;
  unsigned long long InodeCount = 0;
  unsigned int BytesPerInode = 0;
  unsigned short VolumeLabel[256] = {};
  unsigned char SerialNumber[16] = {};
  unsigned long long WriteCounter = 0;
  unsigned long long MinimalCloneSize = 0;
  unsigned char UsefulInformation = 0;
  unsigned long long FileBytes = 0;
  unsigned long long BadBlockCount = 0;
  unsigned long long FreeInodeCount = 0;
  unsigned long long FilesCount = 0;
  unsigned long long DirectoriesCount = 0;
  unsigned long long HardLinkCount = 0;
  unsigned long long SymLinkCount = 0;
  unsigned long long BlockDeviceCount = 0;
  unsigned long long CharDeviceCount = 0;
  unsigned long long SocketCount = 0;
  unsigned long long FifoCount = 0;
  unsigned long long JournalSize = 0;
  unsigned long long SafeShrinkSize = 0;
  unsigned char FSSpecific[128] = {};

  // The operations by operation word (bodies in resizer/partition_operations.cpp).
  [[nodiscard]] Common::Error Check();
  [[nodiscard]] Common::Error FastCheck();
  [[nodiscard]] Common::Error DetectFileSystem();
  [[nodiscard]] Common::Error Check(Fdisk::SnapshotVolume* volume);
  [[nodiscard]] Common::Error SetLabel(const FormatParameters& format, bool& changed);
  [[nodiscard]] Common::Error Format(const FormatParameters& format);
  [[nodiscard]] Common::Error GetFormatParameters(const FormatParameters& format);
  [[nodiscard]] Common::Error Resize(const PartitionParameters& source, const FormatParameters& format,
                                     bool& changed);
  [[nodiscard]] Common::Error GetResizeParameters(const PartitionParameters& source,
                                                  const FormatParameters& format);
  [[nodiscard]] Common::Error Merge(const PartitionParameters& first, const PartitionParameters& second,
                                    const FormatParameters& format, bool& changed);
  [[nodiscard]] Common::Error GetMergeParameters(const PartitionParameters& first,
                                                 const PartitionParameters& second,
                                                 const FormatParameters& format);
};

struct FormatParameters {
  FormatParameters() = default;

  fs_type FS = FsType::kNone;
  unsigned int BlockSize = 0;
  unsigned int ReservedSectors = 0;
  unsigned char FATCount = 0;
  unsigned short RootSize = 0;
  bool Enable64KClusters = false;
  bool StoredOption = false;
  unsigned int BytesPerInode = 0;
  unsigned int FSOptions = 0;
  unsigned int FSOptionsMask = 0;
  bool DisableFitting = false;
  bool MinimizeSize = false;
  bool NewSerialNumber = false;
  bool SetVolumeLabel = false;
  unsigned short VolumeLabel[256] = {};
  unsigned int ExtPartitionStart = 0;
  bool DoNotFixGeometry = false;
  unsigned short* MergeDirName = nullptr;  // owned, array allocation
  ResizerCallback* Callback = nullptr;
  unsigned long long* ProgressCounter = nullptr;
  unsigned int Reserved1 = 0;
  unsigned int Reserved2 = 0;
  // Ask for a file-system check at the next start (written with the label).
  bool ForceCheck = false;
  // A resize or move may not shift the volume's start to its destination's
  // cluster grid (NTFS).
  bool KeepStart = false;
  // NTFS FILE records in sectors; 0 or an invalid count: the processor's
  // choice.
  unsigned int FileRecordSize = 0;
  // Logical sectors per physical sector when the area starts on a physical
  // sector, else 0.
  unsigned int PhysicalSectorSize = 0;
};

struct GroupParameters {
  GroupParameters() = default;

  unsigned int OSType = 0;
  unsigned int MemberCount = 0;
  unsigned int* Members = nullptr;  // owned, array allocation
  unsigned int PSType = 0;
  unsigned char GroupGuid[16] = {};
  unsigned short Name[32] = {};
};

// One piece of a volume made of disk extents, in sectors.
struct RaidExtent {
  unsigned long long Start = 0;
  unsigned long long Size = 0;
  unsigned int DiskNumber = 0;
};

// One member (plex) of a volume made of extents.
struct RaidMember {
  unsigned int Value = 0;  // plex index, or 1
  unsigned int ExtentCount = 0;
  RaidExtent* Extents = nullptr;  // points into the block that Members heads
};

// The layout of a software RAID or dynamic volume. Members and every
// member's extents live in one block, so one release frees them all.
struct RaidParameters {
  int Type = 0;  // 1, 2 one disk; 3 spanned; 4 striped; 5 mirror; 6, 7 parity; 8 mirror of stripes
  unsigned int MemberCount = 0;
  RaidMember* Members = nullptr;  // owned block, see CopyRaidParameters
};

struct ExtraPartitionParameters {
  ExtraPartitionParameters() = default;

  bool HighBackupLevel = false;  // imaged sector by sector
  bool FilterBitmap = false;     // a filter bitmap of the partition is stored
  bool Primary = false;
  bool Active = false;
  unsigned int HideMode = 0;
  unsigned char MbrType = 0;
  unsigned char Letters[9] = {};
  unsigned int Numbers[3] = {};
  unsigned char PartitionGuid[16] = {};
  unsigned short PartitionName[256] = {};
  unsigned int ParentIndex = 0;  // image-list index of the base partition; 0 none
  unsigned int PSType = 0;
  union SchemeSpecific {
    struct Gpt {
      unsigned short Name[37];
      unsigned char Guid[16];
      unsigned long long Attributes;
    } gpt;
    struct Ldm {
      unsigned int VolumeType;
      unsigned int VolumeState;
      unsigned int Flags;
      // The chunk of a striped or RAID-5 volume, in sectors; 0 unknown (an
      // archive written before it was kept).
      unsigned int StripeSize;
    } ldm;
    struct Kind4 {
      char First[33];
      char Second[33];
    } kind4;
    unsigned char bytes[104];
  } Scheme = {};
  RaidParameters Raid;
};
static_assert(sizeof(ExtraPartitionParameters::SchemeSpecific) == 104);

// A backed-up hard disk as the sector image describes it. The host reads it
// inside its parameter record (CBackupInfo::diskParameters), so the layout
// is fixed: the offsets below are asserted.
struct HardDiskParameters {
  HardDiskParameters() = default;

  unsigned int Number = 0;
  unsigned long long LastSector = 0;
  // The disk's maximal locus, laid out as an Fdisk::Locus: the sectors per
  // track, the highest head number (heads - 1) and the last cylinder.
  unsigned char SectorsPerTrack = 0;
  unsigned char Heads = 0;
  unsigned long long Cylinders = 0;
  unsigned int SectorSize = 0;
  bool HasBiosNumber = false;
  unsigned char BiosNumber = 0;
  unsigned int InterfaceType = 0;  // 1 to 11; 0 unknown
  unsigned int Host = 0;
  unsigned int Bus = 0;
  unsigned int Target = 0;
  char Model[64] = {};  // zero-terminated
  unsigned int OSType = 0;
  unsigned short SystemName[256] = {};
  unsigned int NtSerial = 0;
  unsigned char GptGuid[16] = {};
  unsigned long long Value = 0;
  bool StructuresOnly = false;  // saved for its partition structures only
  bool Uefi = false;            // the computer boots through UEFI
};
static_assert(sizeof(HardDiskParameters) == 672);
static_assert(offsetof(HardDiskParameters, Number) == 0);
static_assert(offsetof(HardDiskParameters, LastSector) == 8);
static_assert(offsetof(HardDiskParameters, SectorsPerTrack) == 16);  // the geometry's Locus::sector
static_assert(offsetof(HardDiskParameters, Heads) == 17);            // Locus::head
static_assert(offsetof(HardDiskParameters, Cylinders) == 24);        // Locus::cylinder
static_assert(offsetof(HardDiskParameters, SectorSize) == 32);
static_assert(offsetof(HardDiskParameters, HasBiosNumber) == 36);
static_assert(offsetof(HardDiskParameters, BiosNumber) == 37);
static_assert(offsetof(HardDiskParameters, InterfaceType) == 40);
static_assert(offsetof(HardDiskParameters, Host) == 44);
static_assert(offsetof(HardDiskParameters, Bus) == 48);
static_assert(offsetof(HardDiskParameters, Target) == 52);
static_assert(offsetof(HardDiskParameters, Model) == 56);
static_assert(offsetof(HardDiskParameters, OSType) == 120);
static_assert(offsetof(HardDiskParameters, SystemName) == 124);
static_assert(offsetof(HardDiskParameters, NtSerial) == 636);
static_assert(offsetof(HardDiskParameters, GptGuid) == 640);
static_assert(offsetof(HardDiskParameters, Value) == 656);
static_assert(offsetof(HardDiskParameters, StructuresOnly) == 664);
static_assert(offsetof(HardDiskParameters, Uefi) == 665);

void FreeFormatParameters(const FormatParameters& params);
void FreeGroupParameters(const GroupParameters& params);
void FreeExtraPartitionParameters(const ExtraPartitionParameters& params);
void CopyGroupParameters(GroupParameters& to, const GroupParameters& from);
// Deep copy of a layout into one new block; `from` may point anywhere.
// Throws std::bad_alloc.
void CopyRaidParameters(RaidParameters& to, const RaidParameters& from);
void FreeRaidParameters(RaidParameters& params);
// The whole record; the layout is copied deeply when the scheme type has bit
// 0x10 or 0x20, else the copy carries none.
void CopyExtraPartitionParameters(ExtraPartitionParameters& to, const ExtraPartitionParameters& from);

namespace resizer {

// Sectors in front of a FAT file system's data area; 0 for other types.
unsigned int MetadataSize(const PartitionParameters& params);

}  // namespace resizer
