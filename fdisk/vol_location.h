#pragma once

// Where a volume lies: one record per disk piece.
struct vol_location {
  unsigned int diskId = 0;          // classic disk id; 0 when the disk is not identified
  unsigned int platformDiskNumber = 0;
  unsigned long long first = 0;     // first sector
  unsigned long long count = 0;     // sector count
};
