#include "fdisk/chs.h"

#include "fdisk/stddisk.h"

namespace chs_cpp { namespace {

// A geometry whose sectors per track may exceed a byte: alignment grids use
// the track as the grid unit.
struct Geometry {
  unsigned long long sectors = 0;  // per track
  unsigned long long lastHead = 0;
  unsigned long long lastCylinder = 0;
};

Geometry FromLocus(const Fdisk::Locus& max) { return {max.sector, max.head, max.cylinder}; }

bool SectorZeroRule(cd_op op, unsigned long long& sector, const Geometry& g) {
  switch (op) {
    case cd_raise_to_cyl_start:
    case cd_raise_to_cyl_start_3:
    case cd_next_track:
    case cd_raise_to_track_start:
    case cd_raise_to_cyl_start_8:
      sector = (g.lastHead == 0 && g.lastCylinder == 0) ? 0 : (g.lastHead + 1) * g.sectors;
      return true;
    default:
      return false;
  }
}

bool ApplyTable(cd_op op, unsigned long long& sector, const Geometry& g) {
  if (g.sectors == 0) return false;
  const unsigned long long perCylinder = (g.lastHead + 1) * g.sectors;
  const unsigned long long c = sector / perCylinder;
  const unsigned long long h = (sector % perCylinder) / g.sectors;
  const unsigned long long s = (sector % perCylinder) % g.sectors + 1;
  const unsigned long long cylStart = c * perCylinder;
  const bool atCylStart = s == 1 && h == 0;
  const bool atCylEnd = s == g.sectors && h == g.lastHead;
  switch (op) {
    case cd_cyl_start:
    case cd_cyl_start_1:
      sector = cylStart;
      return true;
    case cd_raise_to_cyl_start:
    case cd_raise_to_cyl_start_3:
    case cd_raise_to_cyl_start_8:
      if (atCylStart) return true;
      if (c >= g.lastCylinder) return false;
      sector = cylStart + perCylinder;
      return true;
    case cd_lower_to_cyl_end:
    case cd_lower_to_cyl_end_5:
      if (atCylEnd) return true;
      if (c == 0) return false;
      sector = cylStart - 1;
      return true;
    case cd_raise_to_track_start:
      if (s == 1) return true;
      [[fallthrough]];
    case cd_next_track:
      if (h < g.lastHead) {
        sector = cylStart + (h + 1) * g.sectors;
        return true;
      }
      if (c >= g.lastCylinder) return false;
      sector = cylStart + perCylinder;
      return true;
    case cd_cyl_end:
    case cd_cyl_end_10:
      sector = cylStart + perCylinder - 1;
      return true;
    case cd_lower_to_track_end:
      if (s == g.sectors) return true;
      if (h > 0) {
        sector = cylStart + h * g.sectors - 1;
        return true;
      }
      if (c == 0) return false;
      sector = cylStart - 1;
      return true;
    case cd_prev_cyl_start:
    case cd_prev_cyl_start_13:
      if (atCylStart) {
        if (c == 0) return false;
        sector = cylStart - perCylinder;
      } else {
        sector = cylStart;
      }
      return true;
    case cd_is_cyl_start:
    case cd_is_cyl_start_15:
      return atCylStart;
    case cd_is_track_start:
      return s == 1;
    case cd_is_track_start_head01:
    case cd_is_track_start_head01_18:
      return s == 1 && h <= 1;
    case cd_is_cyl_end:
    case cd_is_cyl_end_20:
      return atCylEnd;
  }
  return false;
}

bool Apply(cd_op op, unsigned long long& sector, const Geometry& g) {
  if (static_cast<unsigned int>(op) > 20 || g.sectors == 0) return false;
  unsigned long long s = sector;
  const bool ok = s == 0 ? SectorZeroRule(op, s, g) : ApplyTable(op, s, g);
  if (ok) sector = s;
  return ok;
}

bool IsOffsetCode(cd_op op) {
  switch (op) {
    case 0: case 2: case 5: case 6: case 7: case 8: case 10: case 12: case 14: case 16: case 17: case 20:
      return true;
    default:
      return false;
  }
}

} }  // namespace chs_cpp

bool PackLocus(bios_locus& b, const Fdisk::Locus& l, const Fdisk::SimpleDisk& disk, bool strict) {
  const unsigned long long limit = strict ? 1023 : GetMaxPtsdosCylinder(&disk);
  if (CheckLocus(l, disk.GetMaxLocus()) && l.cylinder <= limit) {
    PackAnyLocus(b, l);
    return true;
  }
  Fdisk::Locus clipped = l;
  clipped.cylinder = 1023;
  PackAnyLocus(b, clipped);
  return false;
}

bool PackSector(bios_locus& b, unsigned long long sector, const Fdisk::SimpleDisk& disk, bool end) {
  const Fdisk::Locus& max = disk.GetMaxLocus();
  if (max.sector == 0) return false;
  Fdisk::Locus l;
  DecalcSector(l, sector, max);
  if (end && !(l.sector == max.sector && l.head == max.head)) {
    l.sector = max.sector;
    l.head = max.head;
    l.cylinder = 1023;
  }
  bios_locus packed;
  packed.bytes[0] = b.bytes[0];
  (void)PackLocus(packed, l, disk, true);
  if (packed == b) return false;
  b = packed;
  return true;
}

bool AbsSectorOp(cd_op op, unsigned long long& sector, const Fdisk::Locus& max) {
  return chs_cpp::Apply(op, sector, chs_cpp::FromLocus(max));
}

bool AbsSectorOp(cd_op op, unsigned long long& sector, const stddisk& disk,
                 const PartitionAlignmentEx& alignment) {
  if (static_cast<unsigned int>(op) > 20) return false;
  const unsigned long long last = disk.GetMaxAbsSector();
  const unsigned int sectorSize = disk.GetSectorSize();
  chs_cpp::Geometry g = chs_cpp::FromLocus(disk.GetMaxLocus());
  bool grid = false;
  const unsigned long long u = alignment.unit;
  if (u != 0) {
    g = {u, 0, last / u};
    grid = true;
  } else {
    const bool endCode = op == cd_lower_to_cyl_end || op == cd_cyl_end || op == cd_is_cyl_end;
    switch (alignment.mode) {
      case 0:
        g = {1, 0, last};
        break;
      case 2:
      case 3:
        if (alignment.mode == 2 && endCode) break;
        if (sectorSize == 0) return false;
        {
          const unsigned long long bytes = last < (1ull << 32) / sectorSize ? 65536 : 1048576;
          const unsigned long long unit = bytes / sectorSize;
          if (unit == 0) return false;
          g = {unit, 0, last / unit};
        }
        grid = true;
        break;
      case 4:
        g = {last + 1, 0, 0};
        break;
      default:
        break;
    }
  }
  if (g.sectors == 0) return false;

  unsigned long long f = 0;
  if (grid && chs_cpp::IsOffsetCode(op) && sectorSize != 0) {
    const unsigned int d = disk.GetLogicalSectorOffset();
    const unsigned int e = disk.GetPhysicalSectorSize();
    if (d != 0 && e > sectorSize && e % sectorSize == 0) {
      const unsigned long long k = e / sectorSize;
      if (u % k == 0) f = k - (d % k);
    }
  }

  if (sector < f) {
    unsigned long long s = 0;
    const bool ok = chs_cpp::SectorZeroRule(op, s, g);
    sector = (ok ? s : 0) + f;
    return ok;
  }
  unsigned long long s = sector - f;
  const bool ok = chs_cpp::Apply(op, s, g);
  sector = s + f;
  return ok;
}

bool AbsSectorOp(cd_op op, unsigned long long& sector, const stddisk& disk, unsigned int mode) {
  PartitionAlignmentEx alignment;
  alignment.mode = mode;
  return AbsSectorOp(op, sector, disk, alignment);
}

bool IsLbaGeometry(const Fdisk::SimpleDisk* disk) { return disk && disk->GetMaxLocus().head > 63; }

unsigned long long GetMaxPtsdosCylinder(const Fdisk::SimpleDisk* disk) {
  if (!disk) return 0;
  const unsigned long long limit = IsLbaGeometry(disk) ? 1023 : 4095;
  const unsigned long long last = disk->GetMaxLocus().cylinder;
  return last < limit ? last : limit;
}

unsigned long long GetMaxNtBootAbsSector(const Fdisk::SimpleDisk* disk) {
  if (!disk || disk->GetMaxLocus().sector == 0) return 0;
  return disk->GetMaxLocus().sector * 65536ull - 1;
}

unsigned long long GetMaxCyl1024AbsSector(const Fdisk::SimpleDisk* disk) {
  if (!disk) return 0;
  const Fdisk::Locus& max = disk->GetMaxLocus();
  const unsigned long long last = disk->GetMaxAbsSector();
  if (max.sector == 0) return last;
  const unsigned long long limit = 1024ull * (max.head + 1u) * max.sector - 1;
  return last < limit ? last : limit;
}
