#pragma once

// FAT12 and FAT16 volumes: a fixed root area in front of the data, 12-bit
// entries up to 4,084 clusters and 16-bit entries above.

#include "resizer/fat/fat_processor.h"

namespace resizer {

class FAT16Processor : public FATProcessor {
 public:
  FAT16Processor();

  fs_type FSType() const override { return static_cast<fs_type>(12); }
  void SaveInformation(PartitionParameters& params) const override;
  void LoadInformation(const PartitionParameters& params) override;

  void ParseBootSector(const unsigned char (&sector)[kBootSectorBytes]) override;
  unsigned int FATWidth() const override { return blockCount <= kMaxFAT12Clusters ? 12 : 16; }
  unsigned long long RealFATSize() const override { return FATSectorsFor(blockCount, FATWidth(), sectorSize); }
  unsigned long long RealDataStart() const override;
  unsigned int ConvertCluster(const FATDirectoryEntry& entry) const override;
  void ParseRootDirectory() override;
  unsigned int BootCodeOffset() const override { return kFAT16BootCodeOffset; }
  unsigned int FixedRootSectors() const override { return rootDirSectors; }
  unsigned int RequiredBlocks() const override;

  unsigned int GetRootDirSectors() const { return rootDirSectors; }
  unsigned int RootEntries() const { return sectorSize / kDirEntryBytes * rootDirSectors; }

 private:
  unsigned int rootDirSectors = 0;
  AlignedBuffer rootDirBuffer;
};

class FAT32Processor : public FATProcessor {
 public:
  FAT32Processor() = default;

  fs_type FSType() const override { return static_cast<fs_type>(13); }

  void ParseBootSector(const unsigned char (&sector)[kBootSectorBytes]) override;
  unsigned int FATWidth() const override { return 32; }
  unsigned long long RealFATSize() const override { return FATSectorsFor(blockCount, 32, sectorSize); }
  unsigned long long RealDataStart() const override;
  unsigned int ConvertCluster(const FATDirectoryEntry& entry) const override;
  void ParseRootDirectory() override;
  unsigned int BootCodeOffset() const override { return kFAT32BootCodeOffset; }
  unsigned int FixedRootSectors() const override { return 0; }
};

}  // namespace resizer

// Store the creators of FAT12/16 (slot 12) and FAT32 (slot 13).
void EnableFAT16();
void EnableFAT32();
