#include "resizer/fat/fat16_processor.h"

#include <cstring>

#include "resizer/errors.h"
#include "resizer/factory.h"

namespace resizer {

// --- FAT12/16 ---

FAT16Processor::FAT16Processor() { rootIndex = kFixedRoot; }

unsigned long long FAT16Processor::RealDataStart() const {
  return reservedSectors + static_cast<unsigned long long>(fatCount) * fatSectors + rootDirSectors;
}

void FAT16Processor::ParseBootSector(const unsigned char (&sector)[kBootSectorBytes]) {
  const BootSectorFields f = BootSectorFields::DecodeFrom(sector);
  bootTotalSectors = f.totalSectors16 != 0 ? f.totalSectors16 : f.totalSectors32;
  const unsigned int entriesPerSector = sectorSize / kDirEntryBytes;
  if (f.rootEntries == 0 || f.rootEntries % entriesPerSector != 0) ThrowInvalidFormat();
  rootDirSectors = f.rootEntries / entriesPerSector;
  if (f.fatSectors16 == 0) ThrowInvalidFormat();
  fatSectors = f.fatSectors16;
  dataStart = RealDataStart();
  SetClusterCount(bootTotalSectors, kMaxFAT16Clusters);
  std::memset(volumeId, 0, sizeof volumeId);
  Common::StoreLE32(volumeId, f.serial16);
}

unsigned int FAT16Processor::ConvertCluster(const FATDirectoryEntry& entry) const {
  const unsigned int cluster = entry.ClusterLow();
  if (cluster == 0) return entry.IsDirectory() ? kFixedRoot : kNoCluster;
  if (cluster == 1 || cluster >= blockCount + 2) return kInvalidCluster;
  return cluster - 2;
}

void FAT16Processor::ParseRootDirectory() {
  const unsigned long long bytes = static_cast<unsigned long long>(rootDirSectors) * sectorSize;
  rootDirBuffer.Allocate(static_cast<std::size_t>(bytes), sectorSize);
  Read(dataStart - rootDirSectors, rootDirSectors, rootDirBuffer.Data());
  ParseDirectory(reinterpret_cast<FATDirectoryEntry*>(rootDirBuffer.Data()),
                 static_cast<unsigned int>(bytes / kDirEntryBytes), nullptr, rootDirSectors, nullptr);
}

unsigned int FAT16Processor::RequiredBlocks() const {
  const unsigned int perCluster = sectorSize / kDirEntryBytes * blockSectors;
  const unsigned int rootShare = (rootEntriesUsed + perCluster - 1) / perCluster;
  const unsigned int all = FATProcessor::RequiredBlocks();
  return all > rootShare ? all - rootShare : 0;
}

void FAT16Processor::SaveInformation(PartitionParameters& params) const {
  FATProcessor::SaveInformation(params);
  params.RootSize = rootDirSectors;
  if (blockCount <= kMaxFAT12Clusters) params.FSOptions |= 1;
}

void FAT16Processor::LoadInformation(const PartitionParameters& params) {
  rootDirSectors = params.RootSize;
  FATProcessor::LoadInformation(params);
  const unsigned long long entries = static_cast<unsigned long long>(rootDirSectors) * sectorSize / kDirEntryBytes;
  const unsigned int perSector = sectorSize / kDirEntryBytes;
  if (entries > 65535 || rootDirSectors < (rootEntriesUsed + perSector - 1) / perSector)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid FAT16 partition information");
}

// --- FAT32 ---

unsigned long long FAT32Processor::RealDataStart() const {
  return reservedSectors + static_cast<unsigned long long>(fatCount) * fatSectors;
}

void FAT32Processor::ParseBootSector(const unsigned char (&sector)[kBootSectorBytes]) {
  const BootSectorFields f = BootSectorFields::DecodeFrom(sector);
  bootTotalSectors = f.totalSectors32 != 0 ? f.totalSectors32 : f.totalSectors16;
  if (f.fatSectors16 != 0 || f.fatSectors32 == 0) ThrowInvalidFormat();
  fatSectors = f.fatSectors32;
  dataStart = RealDataStart();
  SetClusterCount(bootTotalSectors, kMaxFAT32Clusters);
  rootIndex = f.rootCluster - 2;  // clusters 0 and 1 wrap and fail below
  if (rootIndex >= blockCount) ThrowInvalidFormat();
  activeFat = f.extendedFlags & 0x0F;
  if (activeFat >= static_cast<unsigned int>(fatCount)) ThrowInvalidFormat();
  fatMirroring = (f.extendedFlags & 0x80) == 0;
  if (f.version != 0) {
    throw ErrorInSuperblock(COMMON_LOCATION, UnsupportedFSVersion::kCode, TEXT_RESERR_UnsupportedFSVersion);
  }
  std::memset(volumeId, 0, sizeof volumeId);
  Common::StoreLE32(volumeId, f.serial32);
}

unsigned int FAT32Processor::ConvertCluster(const FATDirectoryEntry& entry) const {
  const unsigned int cluster = (entry.ClusterHigh() << 16) | entry.ClusterLow();
  if (cluster == 0) return entry.IsDirectory() ? rootIndex : kNoCluster;
  if (cluster == 1 || cluster >= blockCount + 2) return kInvalidCluster;
  return cluster - 2;
}

void FAT32Processor::ParseRootDirectory() {
  static const unsigned short kEmptyPath[1] = {0};
  EnqueueDir(rootIndex, nullptr, true, false, kEmptyPath);
}

}  // namespace resizer

void EnableFAT16() {
  resizer::RegisterCreator(static_cast<fs_type>(12), &resizer::Registrator<resizer::FAT16Processor>::Create);
}

void EnableFAT32() {
  resizer::RegisterCreator(static_cast<fs_type>(13), &resizer::Registrator<resizer::FAT32Processor>::Create);
}
