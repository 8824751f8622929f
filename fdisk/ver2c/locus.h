#pragma once

// Cylinder-head-sector arithmetic: conversion between absolute sectors and
// positions, stepping and aligning by track and cylinder, and the 3-byte BIOS
// form of partition-table entries.

#include <array>

namespace Fdisk {

class SimpleDisk;
class Disk;

// A position (sector from 1, head from 0, cylinder from 0) or, as a geometry,
// sectors per track, highest head and highest cylinder.
struct Locus {
  unsigned char sector = 0;
  unsigned char head = 0;
  unsigned long long cylinder = 0;

  friend bool operator==(const Locus& a, const Locus& b) {
    return a.sector == b.sector && a.head == b.head && a.cylinder == b.cylinder;
  }
};

// One quarter of an MBR partition entry: byte 0 belongs to the surrounding
// record (status or type), bytes 1-3 hold the packed position.
struct BiosLocus {
  std::array<unsigned char, 4> bytes{};
  friend bool operator==(const BiosLocus& a, const BiosLocus& b) { return a.bytes == b.bytes; }
};
static_assert(sizeof(BiosLocus) == 4);

// A disk's geometry together with its last sector.
class AdvancedLocus {
 public:
  AdvancedLocus() = default;
  // sectorsPerTrack must not be 0.
  AdvancedLocus(unsigned char sectorsPerTrack, unsigned char highestHead, unsigned long long lastSector);

  const Locus& GetLocus() const { return m_locus; }
  unsigned long long GetMaxSector() const { return m_maxSector; }
  // The last sector rounded down to a track end; the last sector itself when
  // that is not possible.
  unsigned long long GetMaxNtSector() const;

  friend bool operator==(const AdvancedLocus& a, const AdvancedLocus& b) {
    return a.m_locus == b.m_locus && a.m_maxSector == b.m_maxSector;
  }

 private:
  Locus m_locus;
  unsigned long long m_maxSector = 0;
};

// The rules of AbsSectorOp.
enum CdOperation : int {
  CdAlignCylUp = 0,
  CdAlignCylDown = 1,
  CdAlignBeginToCyl = 2,
  CdAlignEndToCyl = 3,
  CdAlignHeadUp = 4,
  CdAlignBeginToHead = 5,
  CdCylEnd = 6,
  CdAlignEndToTrack = 7,
  CdCylDown = 8,
  CdCylUp = 9,
  CdHeadUp = 10,
  CdHeadDown = 11,
  CdNextSector = 12,
  CdPrevCylStart = 13,
};

// A geometry without sectors per track converts every sector to the all-zero
// position, and AbsSectorOp and PackSector refuse it (false, unchanged).
bool CheckLocus(const Locus& position, const Locus& geometry);
void CalcSector(unsigned long long& sector, const Locus& position, const Locus& geometry);
void DecalcSector(Locus& position, unsigned long long sector, const Locus& geometry);

void PackAnyLocus(BiosLocus& out, const Locus& position);
bool PackLocus(BiosLocus& out, const Locus& position, const Locus& geometry);
bool PackLocus(BiosLocus& out, const Locus& position, const Disk& disk);
bool PackLocus(BiosLocus& out, const Locus& position, const SimpleDisk& disk);
bool PackSector(BiosLocus& out, unsigned long long sector, const SimpleDisk& disk);
bool PackSector(BiosLocus& out, unsigned long long sector, const Disk& disk);
bool UnpackLocus(Locus& position, const BiosLocus& in, bool wholeHead);

bool AlignLocusDown(Locus& position);
bool AlignLocusUp(Locus& position, const Locus& geometry);
bool LocusCylDown(Locus& position);
bool LocusCylUp(Locus& position, const Locus& geometry);
bool LocusHeadUp(Locus& position, const Locus& geometry);
bool LocusHeadDown(Locus& position, const Locus& geometry);
bool AlignLocusHeadUp(Locus& position, const Locus& geometry);
bool AlignLocusCylUp(Locus& position, const Locus& geometry);

// Moves `sector` by the rule `op`; on false `sector` is unchanged.
bool AbsSectorOp(CdOperation op, unsigned long long& sector, const Locus& geometry);

}  // namespace Fdisk
