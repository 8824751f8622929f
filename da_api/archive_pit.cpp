#include "da_api/archive_pit.h"

#include "fdisk/computer.h"
#include "fdisk/stddisk.h"

const ArchivePitComputer* AsArchivePitComputer(const da_computer* computer) {
  return dynamic_cast<const ArchivePitComputer*>(computer);
}

int GetArchiveLastPitIndex(const da_computer* computer) {
  const ArchivePitComputer* archive = AsArchivePitComputer(computer);
  return archive ? archive->GetLastPitIndex() : -1;
}

unsigned int GetArchivePitIndex(const stddisk* disk) {
  const auto* archive = dynamic_cast<const ArchivePitDisk*>(disk);
  return archive ? archive->GetPitIndex() : 0;
}

bool ArchPitIndexDiskFilter::Accept(const stddisk* disk) const {
  return m_pit == -1 || static_cast<int>(GetArchivePitIndex(disk)) == m_pit;
}
