#include "fdisk/ver2c/locus.h"

#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/simple_disk.h"

namespace Fdisk {

AdvancedLocus::AdvancedLocus(unsigned char sectorsPerTrack, unsigned char highestHead,
                             unsigned long long lastSector)
    : m_maxSector(lastSector) {
  m_locus.sector = sectorsPerTrack;
  m_locus.head = highestHead;
  m_locus.cylinder = sectorsPerTrack ? lastSector / (highestHead + 1u) / sectorsPerTrack : 0;
}

unsigned long long AdvancedLocus::GetMaxNtSector() const {
  unsigned long long sector = m_maxSector;
  if (m_locus.sector == 0 || !AbsSectorOp(CdAlignEndToTrack, sector, m_locus)) return m_maxSector;
  return sector;
}

bool CheckLocus(const Locus& position, const Locus& geometry) {
  return position.head <= geometry.head && position.sector >= 1 && position.sector <= geometry.sector &&
         position.cylinder <= geometry.cylinder;
}

void CalcSector(unsigned long long& sector, const Locus& position, const Locus& geometry) {
  sector = ((geometry.head + 1ull) * position.cylinder + position.head) * geometry.sector +
           position.sector - 1;
}

void DecalcSector(Locus& position, unsigned long long sector, const Locus& geometry) {
  const unsigned long long perCylinder = (geometry.head + 1ull) * geometry.sector;
  // A device may report no geometry; that gives no position rather than a
  // division by zero.
  if (perCylinder == 0) {
    position = Locus();
    return;
  }
  position.cylinder = sector / perCylinder;
  const unsigned long long rest = sector % perCylinder;
  position.head = static_cast<unsigned char>(rest / geometry.sector);
  position.sector = static_cast<unsigned char>(rest % geometry.sector + 1);
}

void PackAnyLocus(BiosLocus& out, const Locus& position) {
  out.bytes[1] = static_cast<unsigned char>(position.head | ((position.cylinder >> 4) & 0xC0));
  out.bytes[2] = static_cast<unsigned char>(position.sector | ((position.cylinder >> 2) & 0xC0));
  out.bytes[3] = static_cast<unsigned char>(position.cylinder & 0xFF);
}

bool PackLocus(BiosLocus& out, const Locus& position, const Locus& geometry) {
  if (CheckLocus(position, geometry)) {
    PackAnyLocus(out, position);
    return true;
  }
  Locus clipped = position;
  clipped.cylinder = 1023;
  PackAnyLocus(out, clipped);
  return false;
}

bool PackLocus(BiosLocus& out, const Locus& position, const Disk& disk) {
  const AdvancedLocus locus = NamedVars::Get(disk.GetProperties(), NamedVars::Key::AdvancedLocus);
  return PackLocus(out, position, locus.GetLocus());
}

bool PackLocus(BiosLocus& out, const Locus& position, const SimpleDisk& disk) {
  if (CheckLocus(position, disk.GetMaxLocus())) {
    PackAnyLocus(out, position);
    return true;
  }
  if (position.cylinder <= 1023) {
    Locus clipped = position;
    clipped.cylinder = 1023;
    PackAnyLocus(out, clipped);
    return false;
  }
  PackAnyLocus(out, position);
  return true;
}

namespace locus_cpp { namespace {

template <class D>
bool PackSectorWith(BiosLocus& out, unsigned long long sector, const D& disk, const Locus& geometry) {
  if (geometry.sector == 0) return false;
  Locus position;
  DecalcSector(position, sector, geometry);
  BiosLocus packed;
  packed.bytes[0] = out.bytes[0];
  (void)PackLocus(packed, position, disk);
  if (packed == out) return false;
  out = packed;
  return true;
}

} }  // namespace locus_cpp

bool PackSector(BiosLocus& out, unsigned long long sector, const SimpleDisk& disk) {
  return locus_cpp::PackSectorWith(out, sector, disk, disk.GetMaxLocus());
}

bool PackSector(BiosLocus& out, unsigned long long sector, const Disk& disk) {
  const AdvancedLocus locus = NamedVars::Get(disk.GetProperties(), NamedVars::Key::AdvancedLocus);
  return locus_cpp::PackSectorWith(out, sector, disk, locus.GetLocus());
}

bool UnpackLocus(Locus& position, const BiosLocus& in, bool wholeHead) {
  position.cylinder = in.bytes[3] | ((in.bytes[2] & 0xC0ull) << 2);
  position.head = in.bytes[1];
  position.sector = in.bytes[2] & 0x3F;
  if (!wholeHead) {
    position.head = in.bytes[1] & 0x3F;
    position.cylinder |= (static_cast<unsigned long long>(in.bytes[1]) << 4) & 0xC00;
  }
  return true;
}

bool AlignLocusDown(Locus& position) {
  position.sector = 1;
  position.head = 0;
  return true;
}

bool AlignLocusUp(Locus& position, const Locus& geometry) {
  position.sector = geometry.sector;
  position.head = geometry.head;
  return true;
}

bool LocusCylDown(Locus& position) {
  if (position.cylinder == 0) return false;
  --position.cylinder;
  return true;
}

bool LocusCylUp(Locus& position, const Locus& geometry) {
  if (position.cylinder >= geometry.cylinder) return false;
  ++position.cylinder;
  return true;
}

bool LocusHeadUp(Locus& position, const Locus& geometry) {
  if (position.head < geometry.head) {
    ++position.head;
    return true;
  }
  position.head = 0;
  return LocusCylUp(position, geometry);
}

bool LocusHeadDown(Locus& position, const Locus& geometry) {
  if (position.head > 0) {
    --position.head;
    return true;
  }
  position.head = geometry.head;
  return LocusCylDown(position);
}

bool AlignLocusHeadUp(Locus& position, const Locus& geometry) {
  position.sector = 1;
  return LocusHeadUp(position, geometry);
}

bool AlignLocusCylUp(Locus& position, const Locus& geometry) {
  AlignLocusDown(position);
  return LocusCylUp(position, geometry);
}

bool AbsSectorOp(CdOperation op, unsigned long long& sector, const Locus& geometry) {
  if (geometry.sector == 0) return false;
  Locus p;
  DecalcSector(p, sector, geometry);
  const bool atCylStart = p.sector == 1 && p.head == 0;
  const bool atCylEnd = p.sector == geometry.sector && p.head == geometry.head;
  bool ok = false;
  switch (op) {
    case CdAlignCylUp: ok = AlignLocusCylUp(p, geometry); break;
    case CdAlignCylDown: ok = AlignLocusDown(p); break;
    case CdAlignBeginToCyl: ok = atCylStart ? true : AlignLocusCylUp(p, geometry); break;
    case CdAlignEndToCyl:
      ok = atCylEnd ? true : (LocusCylDown(p) && AlignLocusUp(p, geometry));
      break;
    case CdAlignHeadUp: ok = AlignLocusHeadUp(p, geometry); break;
    case CdAlignBeginToHead: ok = p.sector == 1 ? true : AlignLocusHeadUp(p, geometry); break;
    case CdCylEnd: ok = AlignLocusUp(p, geometry); break;
    case CdAlignEndToTrack:
      if (p.sector == geometry.sector) {
        ok = true;
      } else if (LocusHeadDown(p, geometry)) {
        p.sector = geometry.sector;
        ok = true;
      }
      break;
    case CdCylDown: ok = LocusCylDown(p); break;
    case CdCylUp: ok = LocusCylUp(p, geometry); break;
    case CdHeadUp: ok = LocusHeadUp(p, geometry); break;
    case CdHeadDown: ok = LocusHeadDown(p, geometry); break;
    case CdNextSector:
      if (p.sector < geometry.sector) {
        ++p.sector;
        ok = true;
      } else {
        ok = AlignLocusHeadUp(p, geometry);
      }
      break;
    case CdPrevCylStart:
      ok = atCylStart ? (LocusCylDown(p) && AlignLocusDown(p)) : AlignLocusDown(p);
      break;
  }
  if (!ok) return false;
  CalcSector(sector, p, geometry);
  return true;
}

}  // namespace Fdisk
