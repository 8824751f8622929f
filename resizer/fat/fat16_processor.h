#pragma once

// FAT12 and FAT16 volumes: a fixed root area in front of the data, 12-bit
// entries up to 4,084 clusters and 16-bit entries above.

#include "resizer/fat/fat_processor.h"

namespace resizer {

class FAT16Processor : public FATProcessor {
 public:
  FAT16Processor();

  fs_type FSType() const override { return FsType::kFat16; }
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

  unsigned long long FATSectorsForCount(unsigned long long clusters) const override {
    return FATSectorsFor(clusters, clusters <= kMaxFAT12Clusters ? 12 : 16, sectorSize);
  }
  void CalculateRootSize(const FormatParameters& format) override;
  void InitDataStructures() override;
  void FillBootSector(unsigned char* sector) const override;
  void SetForceCheckFlag(unsigned char* sector) const override { sector[37] |= 1; }
  void WriteRootArea() override;
  void DoSetVolumeLabel() override;
  void ReadRootDir(FATDirectoryEntry* out, unsigned int count, const BlockArray& blocks,
                   unsigned int blockBase) override;
  void WriteRootDir(const FATDirectoryEntry* entries, unsigned int count) override;
  unsigned int GetMaxAlignment() const override;
  void ApplyAlignment(unsigned int sectors) override { rootDirSectors += sectors; }
  unsigned long long ClusterLimit() const override { return 65518; }

  unsigned int GetRootDirSectors() const { return rootDirSectors; }
  unsigned int RootEntries() const { return sectorSize / kDirEntryBytes * rootDirSectors; }

 protected:
  unsigned int rootDirSectors = 0;
  AlignedBuffer rootDirBuffer;
};

class FAT32Processor : public FATProcessor {
 public:
  FAT32Processor() = default;

  fs_type FSType() const override { return FsType::kFat32; }

  void ParseBootSector(const unsigned char (&sector)[kBootSectorBytes]) override;
  unsigned int FATWidth() const override { return 32; }
  unsigned long long RealFATSize() const override { return FATSectorsFor(blockCount, 32, sectorSize); }
  unsigned long long RealDataStart() const override;
  unsigned int ConvertCluster(const FATDirectoryEntry& entry) const override;
  void ParseRootDirectory() override;
  unsigned int BootCodeOffset() const override { return kFAT32BootCodeOffset; }
  unsigned int FixedRootSectors() const override { return 0; }

  unsigned long long FATSectorsForCount(unsigned long long clusters) const override {
    return FATSectorsFor(clusters, 32, sectorSize);
  }
  void InitDataStructures() override;
  void FillBootSector(unsigned char* sector) const override;
  void SetForceCheckFlag(unsigned char* sector) const override { sector[65] |= 1; }
  void WriteBackupBoot(const unsigned char* sector) override;
  void WriteRootArea() override;
  void DoSetVolumeLabel() override;
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  void UpdateFSInfo() override;
  unsigned int GetMaxAlignment() const override { return 65535 - reservedSectors; }
  void ApplyAlignment(unsigned int sectors) override { reservedSectors += sectors; }
  unsigned long long ClusterLimit() const override { return kMaxFAT32Clusters; }
};

}  // namespace resizer

// Store the creators of FAT12/16 (slot 12) and FAT32 (slot 13).
void EnableFAT16();
void EnableFAT32();
