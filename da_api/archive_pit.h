#pragma once

// Points in time of archive computers as the rest of the interface asks
// for them: an archive computer (and each of its disks) answers which point
// in time an object belongs to and the unique id stored for a point in
// time. The archive computer and its disks implement these faces; code that
// only needs the points in time (stored identifiers, disk filters) asks
// through them.

#include "fdisk/commit.h"

class da_computer;
class stddisk;

class ArchivePitComputer {
 public:
  virtual ~ArchivePitComputer() = default;
  // The image-list index of the last point in time; -1 before it is built.
  virtual int GetLastPitIndex() const = 0;
  // The 16-byte unique id of the point in time whose item stands at `pit`;
  // false when there is none.
  virtual bool GetImageUniqueID(int pit, unsigned char id[16]) const = 0;
};

class ArchivePitDisk {
 public:
  virtual ~ArchivePitDisk() = default;
  // The image-list index of the point in time the disk belongs to.
  virtual unsigned int GetPitIndex() const = 0;
};

const ArchivePitComputer* AsArchivePitComputer(const da_computer* computer);
// -1 for null and any computer that is not an archive computer.
int GetArchiveLastPitIndex(const da_computer* computer);
// 0 for null and any disk that is not an archive disk.
unsigned int GetArchivePitIndex(const stddisk* disk);

// Accepts every disk for index -1, otherwise the disks of that point in time.
class ArchPitIndexDiskFilter : public FdiskDiskFilter {
 public:
  explicit ArchPitIndexDiskFilter(int pit) : m_pit(pit) {}
  bool Accept(const stddisk* disk) const override;
  int GetPitIndex() const { return m_pit; }

 private:
  int m_pit;
};
