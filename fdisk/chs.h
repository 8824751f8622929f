#pragma once

// Cylinder-head-sector addresses of the classic model: conversions for a
// disk geometry, packing into the three CHS bytes of an MBR entry, and the
// one operation through which sectors are aligned to and tested against
// cylinder, track and grid boundaries.

#include "fdisk/ver2c/locus.h"
#include "fdisk/ver2c/simple_disk.h"

class stddisk;

// Four bytes over an MBR entry: byte 0 is the entry's boot indicator or type
// byte and is never changed here; bytes 1 to 3 hold the packed address.
using bios_locus = Fdisk::BiosLocus;

// The conversions that the partition engine shares with the classic model.
using Fdisk::CalcSector;
using Fdisk::CheckLocus;
using Fdisk::DecalcSector;
using Fdisk::PackAnyLocus;
using Fdisk::UnpackLocus;

// Packs l when it lies inside the disk's geometry and below the cylinder
// limit (1023 when strict, else the PTS-DOS limit); otherwise packs it with
// cylinder 1023 and returns false.
bool PackLocus(bios_locus& b, const Fdisk::Locus& l, const Fdisk::SimpleDisk& disk, bool strict);
// Packs a sector as a start or end address; true when the bytes changed. A
// disk without sectors per track changes nothing.
bool PackSector(bios_locus& b, unsigned long long sector, const Fdisk::SimpleDisk& disk, bool end);

enum cd_op : unsigned int {
  cd_cyl_start = 0,
  cd_cyl_start_1 = 1,
  cd_raise_to_cyl_start = 2,
  cd_raise_to_cyl_start_3 = 3,
  cd_lower_to_cyl_end = 4,
  cd_lower_to_cyl_end_5 = 5,
  cd_next_track = 6,
  cd_raise_to_track_start = 7,
  cd_raise_to_cyl_start_8 = 8,
  cd_cyl_end = 9,
  cd_cyl_end_10 = 10,
  cd_lower_to_track_end = 11,
  cd_prev_cyl_start = 12,
  cd_prev_cyl_start_13 = 13,
  cd_is_cyl_start = 14,
  cd_is_cyl_start_15 = 15,
  cd_is_track_start = 16,
  cd_is_track_start_head01 = 17,
  cd_is_track_start_head01_18 = 18,
  cd_is_cyl_end = 19,
  cd_is_cyl_end_20 = 20,
};

struct PartitionAlignmentEx {
  unsigned long long unit = 0;  // alignment unit in sectors; 0 = none
  unsigned int mode = 0;        // 0 none, 1 cylinders, 2 mixed, 3 grid, 4 whole disk
};

// Moves or tests `sector` by the rule `op`; on false `sector` is unchanged.
// A geometry without sectors per track answers false.
bool AbsSectorOp(cd_op op, unsigned long long& sector, const Fdisk::Locus& max);
bool AbsSectorOp(cd_op op, unsigned long long& sector, const stddisk& disk,
                 const PartitionAlignmentEx& alignment);
bool AbsSectorOp(cd_op op, unsigned long long& sector, const stddisk& disk, unsigned int mode);

bool IsLbaGeometry(const Fdisk::SimpleDisk* disk);
unsigned long long GetMaxPtsdosCylinder(const Fdisk::SimpleDisk* disk);
unsigned long long GetMaxNtBootAbsSector(const Fdisk::SimpleDisk* disk);
// The last sector below cylinder 1024 (the disk's last sector when smaller).
unsigned long long GetMaxCyl1024AbsSector(const Fdisk::SimpleDisk* disk);
