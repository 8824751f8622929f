#pragma once

// Where a volume lies on physical disks: its pieces as holders and volume
// handlers report them, and the look-ups that answer, for a directory or a
// path, which disk and which sectors hold the volume behind it.

#include "common/error.h"

class da_computer;
class file_object;
class holder;
class i_dir;
class stddisk;
struct ioctl_get_system_partition;

// Where a volume lies: one record per disk piece.
struct vol_location {
  unsigned int diskId = 0;          // classic disk id; 0 when the disk is not identified
  unsigned int platformDiskNumber = 0;
  unsigned long long first = 0;     // first sector
  unsigned long long count = 0;     // sector count
};

// One place of a volume on one disk.
struct vol_phys_location {
  stddisk* disk = nullptr;
  unsigned long long first = 0;
  unsigned long long count = 0;
};

namespace ClassicError {
constexpr unsigned int kVolLocNoDir = 0x100085;
constexpr unsigned int kVolLocSysPath = 0x100086;
constexpr unsigned int kVolLocReal = 0x100087;
constexpr unsigned int kVolLocMemory = 0x100088;
constexpr unsigned int kVolLocComputer = 0x100089;
constexpr unsigned int kVolLocVolIndex = 0x10008A;
constexpr unsigned int kVolLocOpenVol = 0x10008B;
constexpr unsigned int kVolPhysLocStat = 0x10011C;
constexpr unsigned int kVolPhysLocNoIndex = 0x10011D;
constexpr unsigned int kVolPhysLocNoVolume = 0x10011E;
constexpr unsigned int kVolPhysLocNoDisk = 0x10011F;
constexpr unsigned int kVolLocNotActivatable = 0x100158;
constexpr unsigned int kVolLocUnknownKind = 0x100159;
}  // namespace ClassicError

// Sends the "GSYP" request (everything but the code as the caller set it,
// normally zero) and takes the directory's error over, leaving it cleared.
Common::Error SendGetSystemPartition(file_object& dir, ioctl_get_system_partition& request);

// All locations of the volume behind the directory: on success a new array
// of count records (array delete) and the volume's type byte (0xFD software
// RAID, 0x8E LVM, else the unsupported-structure code of the first
// location's disk). On failure the array is null and count and type are 0.
Common::Error GetVolLocationsByDir(file_object* dir, vol_location*& locations, unsigned int& count,
                                   unsigned char& type);
// One location of the directory's volume that a machine can boot from: the
// only one, or for a mirror the member on the disk with the lowest BIOS
// number. Out is cleared first.
Common::Error GetVolActivatablePhysLocation(i_dir* dir, vol_phys_location& out);
// The place of a path of the local machine. Out's disk is the one the local
// computer opens for it, a new object the caller owns (null when it cannot
// be opened).
Common::Error GetSimpleVolPhysLocation(const unsigned short* path, vol_phys_location& out);

Common::Error GetVolPhysLocationByHolder(holder* h, const unsigned short* path, vol_phys_location& out);
Common::Error GetVolPhysLocationByVolLocs(const da_computer* computer, const holder* h,
                                          const vol_location* locations, unsigned int count,
                                          const unsigned short* path, vol_phys_location& out);
// By the classic disk id, else by the platform disk number; null for neither.
stddisk* GetDiskByVolLoc(const da_computer* computer, const vol_location& location);

// Copies at most n units of src (up to its terminating zero) and ends dst
// with a zero unit (dst holds n + 1 units); a null src gives an empty text.
void CopyWordStrN(unsigned short* dst, const unsigned short* src, unsigned long n);
// Units before the terminating zero; 0 for null.
unsigned long long GetWordStrLen(const unsigned short* text);
