#include "resizer/fat/fat16_processor.h"

#include <algorithm>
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
  ReadEx(1, dataStart - rootDirSectors, 0, 0, rootDirSectors, rootDirBuffer.Data());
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
  // Earlier builds counted an end mark after the last entry even where the
  // root had no slot left for one: such a record of a full root holds one
  // entry more than the root, and the root it stored is whole.
  if (rootEntriesUsed == entries + 1) rootEntriesUsed = static_cast<unsigned int>(entries);
  if (entries > 65535 || rootDirSectors < (rootEntriesUsed + perSector - 1) / perSector)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid FAT16 partition information");
}

namespace fat16_processor_cpp { namespace {

// The boot-sector fields both widths write in the common part.
void FillCommonFields(unsigned char* s, unsigned int sectorSize, unsigned int clusterSectors, unsigned int reserved,
                      int fats, unsigned int rootEntries, unsigned long long total, unsigned int fatSectors16,
                      unsigned int geometry, unsigned int hidden) {
  Common::StoreLE16(s + 11, static_cast<std::uint16_t>(sectorSize));
  s[13] = static_cast<unsigned char>(clusterSectors);
  Common::StoreLE16(s + 14, static_cast<std::uint16_t>(reserved));
  s[16] = static_cast<unsigned char>(fats);
  Common::StoreLE16(s + 17, static_cast<std::uint16_t>(rootEntries));
  Common::StoreLE16(s + 19, static_cast<std::uint16_t>(total < 65536 && rootEntries != 0 ? total : 0));
  s[21] = 0xF8;
  Common::StoreLE16(s + 22, static_cast<std::uint16_t>(fatSectors16));
  Common::StoreLE32(s + 24, geometry);
  Common::StoreLE32(s + 28, hidden);
  Common::StoreLE32(s + 32, static_cast<std::uint32_t>(total));
  Common::StoreLE16(s + 510, 0xAA55);
}

// The extended part: drive, flags, signature, serial, label and type text.
void FillExtendedFields(unsigned char* s, unsigned int at, bool forceCheck, const unsigned char* volumeId,
                        bool labelSet, const char* label, const char* typeText) {
  s[at] = 0x80;
  s[at + 1] = forceCheck ? 1 : 0;
  s[at + 2] = 0x29;
  std::memcpy(s + at + 3, volumeId, 4);
  // A volume without a label carries the name every FAT driver shows for
  // none.
  std::memcpy(s + at + 7, labelSet ? label : "NO NAME    ", 11);
  std::memcpy(s + at + 18, typeText, 8);
}

} }  // namespace fat16_processor_cpp

void FAT16Processor::CalculateRootSize(const FormatParameters& format) {
  const unsigned int limit = 2097120 / sectorSize;
  if (format.RootSize > limit) throw FormatImpossible(COMMON_LOCATION);
  const unsigned int perSector = sectorSize / kDirEntryBytes;
  const unsigned int needed = (rootEntriesUsed + perSector - 1) / perSector;
  if (needed > limit) throw ResizeImpossible(COMMON_LOCATION);
  if (format.RootSize == 0) {
    rootDirSectors = std::max(needed, 16384 / sectorSize);
  } else if (format.RootSize < needed) {
    if (format.DisableFitting) throw ResizeImpossible(COMMON_LOCATION);
    rootDirSectors = needed;
  } else {
    rootDirSectors = format.RootSize;
  }
}

unsigned int FAT16Processor::GetMaxAlignment() const {
  const unsigned int limit = 2097120 / sectorSize;
  return limit > rootDirSectors ? limit - rootDirSectors : 0;
}

void FAT16Processor::InitDataStructures() {
  FATProcessor::InitDataStructures();
  rootDirBuffer.Allocate(static_cast<std::size_t>(rootDirSectors) * sectorSize, sectorSize);
  std::memset(rootDirBuffer.Data(), 0, rootDirBuffer.Size());
  if (WritesLabel() && rootDirSectors != 0) {
    FATDirectoryEntry entry;
    InitDirEntry(entry);
    std::memcpy(entry.name, volumeLabel, 11);
    entry.attributes = FATDirectoryEntry::kVolumeLabel;
    std::memcpy(rootDirBuffer.Data(), &entry, sizeof entry);
  }
}

void FAT16Processor::FillBootSector(unsigned char* s) const {
  fat16_processor_cpp::FillCommonFields(s, sectorSize, blockSectors, reservedSectors, fatCount, RootEntries(), fsSectors, fatSectors,
                   GetGeometry(), hiddenSectors);
  fat16_processor_cpp::FillExtendedFields(s, 36, forceCheck, volumeId, WritesLabel(), volumeLabel,
                     blockCount <= kMaxFAT12Clusters ? "FAT12   " : "FAT16   ");
}

void FAT16Processor::WriteRootArea() { Write(dataStart - rootDirSectors, rootDirSectors, rootDirBuffer.Data()); }

void FAT16Processor::DoSetVolumeLabel() {
  const unsigned int perSector = sectorSize / kDirEntryBytes;
  if (rootDirSectors < (rootEntriesUsed + perSector - 1) / perSector || rootDirBuffer.Data() == nullptr)
    throw ResizeRequired(COMMON_LOCATION);
  // Edit a copy, so that a full root leaves the volume as it was.
  AlignedBuffer root;
  root.Allocate(rootDirBuffer.Size(), sectorSize);
  std::memcpy(root.Data(), rootDirBuffer.Data(), root.Size());
  if (!PlaceLabelEntry(reinterpret_cast<FATDirectoryEntry*>(root.Data()), RootEntries()))
    throw ResizeRequired(COMMON_LOCATION);
  Write(dataStart - rootDirSectors, rootDirSectors, root.Data());
  std::memcpy(rootDirBuffer.Data(), root.Data(), root.Size());
  WriteLabelToBootSector(43);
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

void FAT32Processor::InitDataStructures() {
  FATProcessor::InitDataStructures();
  if (peerFsType != 0) return;
  // The root comes first, in a cluster of its own.
  if (rootIndex >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: root directory outside the volume");
  usedClusters.Set(rootIndex, true);
  usedCount = 1;
  compactFat.Init(1, 3);
  compactFat.Set(0, kEndOfChain);
  usedRank = IndexRanks(usedClusters);
  rootRank = 0;
  freeBlocks = blockCount - 1;
}

void FAT32Processor::FillBootSector(unsigned char* s) const {
  fat16_processor_cpp::FillCommonFields(s, sectorSize, blockSectors, reservedSectors, fatCount, 0, fsSectors, 0, GetGeometry(),
                   hiddenSectors);
  Common::StoreLE32(s + 36, fatSectors);
  Common::StoreLE16(s + 40, 0);
  Common::StoreLE16(s + 42, 0);
  Common::StoreLE32(s + 44, rootIndex + 2);
  Common::StoreLE16(s + 48, 1);
  Common::StoreLE16(s + 50, reservedSectors >= 9 ? 6 : 0);
  fat16_processor_cpp::FillExtendedFields(s, 64, forceCheck, volumeId, WritesLabel(), volumeLabel, "FAT32   ");
  unsigned char* base = s;
  const unsigned int bytes = sectorSize;
  if (reservedSectors > 1) {
    unsigned char* info = base + bytes;
    std::memset(info, 0, bytes);
    Common::StoreLE32(info + kFSInfoLeadOffset, kFSInfoLeadSignature);
    Common::StoreLE32(info + kFSInfoStructOffset, kFSInfoStructSignature);
    Common::StoreLE32(info + kFSInfoFreeOffset, static_cast<std::uint32_t>(freeBlocks));
    Common::StoreLE16(info + 510, 0xAA55);
  }
  if (reservedSectors > 6) std::memcpy(base + 6 * bytes, base, bytes);
  if (reservedSectors > 7) std::memcpy(base + 7 * bytes, base + bytes, bytes);
}

void FAT32Processor::WriteBackupBoot(const unsigned char* sector) {
  if (reservedSectors <= 6) return;
  AlignedBuffer buffer;
  buffer.Allocate(sectorSize, sectorSize);
  std::memcpy(buffer.Data(), sector, sectorSize);
  Write(6, 1, buffer.Data());
}

void FAT32Processor::WriteRootArea() {
  if (peerFsType != 0) return;
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(ClusterBytes()), sectorSize);
  std::memset(buffer.Data(), 0, buffer.Size());
  if (WritesLabel()) {
    FATDirectoryEntry entry;
    InitDirEntry(entry);
    std::memcpy(entry.name, volumeLabel, 11);
    entry.attributes = FATDirectoryEntry::kVolumeLabel;
    std::memcpy(buffer.Data(), &entry, sizeof entry);
  }
  Write(dataStart + static_cast<unsigned long long>(rootIndex) * blockSectors, blockSectors, buffer.Data());
}

void FAT32Processor::DoSetVolumeLabel() {
  std::vector<unsigned int> blocks;
  if (rootRank != kInvalidCluster) {
    unsigned int rank = rootRank;
    for (;;) {
      blocks.push_back(BlockOfRank(rank));
      if (static_cast<unsigned long long>(blocks.size()) * ClusterBytes() > 0xFFFFFFFFull)
        throw NotEnoughMemory(COMMON_LOCATION);
      const unsigned long long v = compactFat.Get(rank);
      if (v < kFirstRank || blocks.size() > usedCount) break;
      rank = static_cast<unsigned int>(v - kFirstRank);
    }
  }
  const unsigned long long perCluster = ClusterBytes() / kDirEntryBytes;
  if (blocks.size() * perCluster < rootEntriesUsed || blocks.empty()) throw ResizeRequired(COMMON_LOCATION);
  AlignedBuffer root;
  root.Allocate(blocks.size() * ClusterBytes(), sectorSize);
  for (std::size_t i = 0; i < blocks.size(); ++i)
    Read(dataStart + static_cast<unsigned long long>(blocks[i]) * blockSectors, blockSectors,
         root.Data() + i * ClusterBytes());
  if (!PlaceLabelEntry(reinterpret_cast<FATDirectoryEntry*>(root.Data()),
                       static_cast<unsigned int>(blocks.size() * perCluster)))
    throw ResizeRequired(COMMON_LOCATION);
  for (std::size_t i = 0; i < blocks.size(); ++i)
    Write(dataStart + static_cast<unsigned long long>(blocks[i]) * blockSectors, blockSectors,
          root.Data() + i * ClusterBytes());
  WriteLabelToBootSector(71);
}

void FAT32Processor::ParseRootDirectory() {
  static const unsigned short kEmptyPath[1] = {0};
  EnqueueDir(rootIndex, nullptr, true, false, kEmptyPath);
}

}  // namespace resizer

void EnableFAT16() {
  resizer::RegisterCreator(FsType::kFat16, &resizer::Registrator<resizer::FAT16Processor>::Create);
}

void EnableFAT32() {
  resizer::RegisterCreator(FsType::kFat32, &resizer::Registrator<resizer::FAT32Processor>::Create);
}
