#include "resizer/hfsplus/fs_hfsplus.h"
#include "resizer/hfsplus/hfsplus_damage.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/endian.h"
#include "resizer/bitmap_views.h"
#include "resizer/errors.h"
#include "resizer/factory.h"

namespace resizer {

namespace fs_hfsplus_cpp { namespace {

constexpr const char* kExtentCorrupted = "Extent is corrupted";
constexpr const char* kAllocationCorrupted = "Allocation file is corrupted";
constexpr const char* kInvalidFileId = "Internal error: Invalid file ID";

void ReverseBitsOfBytes(unsigned char* bytes, unsigned long long count) {
  for (unsigned long long i = 0; i < count; ++i) {
    unsigned char b = bytes[i];
    b = static_cast<unsigned char>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<unsigned char>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<unsigned char>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    bytes[i] = b;
  }
}

} }  // namespace fs_hfsplus_cpp

HFSPlusProcessor::HFSPlusProcessor() = default;

// The node arrays point back at their metas and this processor: they go
// first, attributes, extents overflow, catalog.
HFSPlusProcessor::~HFSPlusProcessor() {
  attributesMeta.nodesArray.reset();
  extentsMeta.nodesArray.reset();
  catalogMeta.nodesArray.reset();
}

unsigned short HFSPlusProcessor::GetSignature() const {
  unsigned short raw;
  std::memcpy(&raw, ::hfsplus::kSignatureHfsPlus, 2);
  return raw;
}

unsigned short HFSPlusProcessor::CheckSignature(unsigned short raw) const {
  if (raw != GetSignature()) throw InvalidFileSystem(COMMON_LOCATION);
  return Common::LoadBE16(reinterpret_cast<const unsigned char*>(&raw));
}

unsigned short HFSPlusProcessor::GetVersion() const {
  unsigned short raw;
  unsigned char bytes[2];
  Common::StoreBE16(bytes, ::hfsplus::kVersionHfsPlus);
  std::memcpy(&raw, bytes, 2);
  return raw;
}

unsigned short HFSPlusProcessor::CheckVersion(unsigned short raw) const {
  const unsigned short version = Common::LoadBE16(reinterpret_cast<const unsigned char*>(&raw));
  if (version != ::hfsplus::kVersionHfsPlus) throw InvalidFileSystem(COMMON_LOCATION);
  return version;
}

::hfsplus::tHFSPlusForkData& HFSPlusProcessor::MetaZoneFileIdToFork(unsigned int) {
  ThrowInternal(COMMON_LOCATION, fs_hfsplus_cpp::kInvalidFileId);
}

unsigned int HFSPlusProcessor::MetaZoneFileIdToNodeSize(unsigned int) { ThrowInternal(COMMON_LOCATION, fs_hfsplus_cpp::kInvalidFileId); }

void HFSPlusProcessor::InitSignatureAndVersion(::hfsplus::tHFSPlusVolumeHeader& header) {
  const unsigned short signature = GetSignature();
  const unsigned short version = GetVersion();
  std::memcpy(header.signature, &signature, 2);
  std::memcpy(header.version.b, &version, 2);
}

void HFSPlusProcessor::FreeBTreeMetaBuffers() {
  catalogMeta.GetNodesArray(*this).FreeBuffers();
  extentsMeta.GetNodesArray(*this).FreeBuffers();
  attributesMeta.GetNodesArray(*this).FreeBuffers();
}

unsigned long long HFSPlusProcessor::BytesToSectors(unsigned long long bytes) const {
  return bytes / sectorSize + (bytes % sectorSize != 0 ? 1 : 0);
}

unsigned long long HFSPlusProcessor::BytesToBlocks(unsigned long long bytes) const {
  const unsigned long long sectors = BytesToSectors(bytes);
  const unsigned long long blocks = sectors / blockSectors + (sectors % blockSectors != 0 ? 1 : 0);
  if (blocks > blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: Block is out of the volume");
  return blocks;
}

bool HFSPlusProcessor::IsForkValid(const ::hfsplus::tHFSPlusForkData& fork, unsigned int fileId) const {
  unsigned long long sum = 0;
  for (const ::hfsplus::tHFSPlusExtentDescriptor& extent : fork.extents.extent) {
    const unsigned long long count = extent.blockCount.Get();
    if (count == 0) return sum == fork.totalBlocks.Get();
    const unsigned long long start = extent.startBlock.Get();
    if (start <= HeaderBlock() || start + count > blockCount) return false;
    sum += count;
  }
  // Only the extents overflow file cannot continue in overflow records.
  return fileId != ::hfsplus::kExtentsFileId || sum == fork.totalBlocks.Get();
}

void HFSPlusProcessor::ReadByMeansOfRealReplay(unsigned long long first, unsigned long long last, void* buffer) {
  if (journalInfoBlock == 0) {
    Read(first, last - first + 1, buffer);
    return;
  }
  Log().ReadByMeansOfRealReplay(hfsplus::SectorRange(first, last), buffer);
}

EditorJournal& HFSPlusProcessor::Log() {
  if (!journal) journal = std::make_unique<EditorJournal>(*this);
  return *journal;
}

namespace fs_hfsplus_cpp { namespace {

// The volume header from the header sector read into `sector`.
::hfsplus::tHFSPlusVolumeHeader DecodeHeader(const AlignedBuffer& sector, unsigned int sectorSize) {
  const unsigned int within = ::hfsplus::kVolumeHeaderOffset % sectorSize;
  if (within + ::hfsplus::kVolumeHeaderBytes > sectorSize) throw InvalidFileSystem(COMMON_LOCATION);
  ::hfsplus::tHFSPlusVolumeHeader header;
  if (!::hfsplus::DecodeFrom(std::span<const unsigned char>(sector.Data() + within, sectorSize - within), header))
    throw InvalidFileSystem(COMMON_LOCATION);
  return header;
}

} }  // namespace fs_hfsplus_cpp

void HFSPlusProcessor::ReadSuperblock() {
  // A partition too small to hold the header holds no HFS+ volume.
  if (sectorSize == 0 || ::hfsplus::kVolumeHeaderOffset / sectorSize >= fsSectors)
    throw InvalidFileSystem(COMMON_LOCATION);
  AlignedBuffer sector;
  sector.Allocate(sectorSize, sectorSize);
  Read(::hfsplus::kVolumeHeaderOffset / sectorSize, 1, sector.Data());
  TakeVolumeHeader(fs_hfsplus_cpp::DecodeHeader(sector, sectorSize), false);
}

void HFSPlusProcessor::ReadSuperblockAfterJournalReplay() {
  if (journalInfoBlock == 0) return;
  AlignedBuffer sector;
  sector.Allocate(sectorSize, sectorSize);
  const unsigned long long at = ::hfsplus::kVolumeHeaderOffset / sectorSize;
  ReadByMeansOfRealReplay(at, at, sector.Data());
  TakeVolumeHeader(fs_hfsplus_cpp::DecodeHeader(sector, sectorSize), true);
}

void HFSPlusProcessor::TakeVolumeHeader(const ::hfsplus::tHFSPlusVolumeHeader& header, bool again) {
  unsigned short raw;
  std::memcpy(&raw, header.signature, 2);
  CheckSignature(raw);
  std::memcpy(&raw, header.version.b, 2);
  CheckVersion(raw);

  const unsigned int blockSize = header.blockSize.Get();
  if (blockSize == 0 || (blockSize & (blockSize - 1)) != 0 || blockSize < sectorSize)
    throw InvalidFileSystem(COMMON_LOCATION);
  // A replayed header keeps the geometry the journal was read with.
  if (!again) {
    createDate = header.createDate.Get();
    blockSectors = blockSize / sectorSize;
    blockCount = header.totalBlocks.Get();
    if (static_cast<unsigned long long>(blockSectors) * blockCount > fsSectors)
      throw InvalidFileSystem(COMMON_LOCATION);
  } else if (blockSize != BlockSize() || header.totalBlocks.Get() != blockCount) {
    throw InvalidFileSystem(COMMON_LOCATION);
  }
  backupDate = header.backupDate.Get();
  checkedDate = header.checkedDate.Get();

  freeBlocks = header.freeBlocks.Get();
  hfsFileCount = header.fileCount.Get();
  folderCount = header.folderCount.Get();
  nextAllocation = header.nextAllocation.Get();
  attributes = header.attributes.Get();
  if (again) {
    if ((attributes & ::hfsplus::kVolumeJournaled) == 0) throw InvalidFileSystem(COMMON_LOCATION);
  } else if ((attributes & ::hfsplus::kVolumeJournaled) != 0) {
    const unsigned long long info = header.journalInfoBlock.Get();
    // The info block is one whole block of the volume.
    if (info >= blockCount) throw InvalidFileSystem(COMMON_LOCATION);
    // Block 0 holds the boot blocks and the header, and an info block of 0
    // is how the processor says "no journal": taken as it stands, the
    // volume would be read as journaled and unjournaled at once.
    if (info == 0)
      ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "journal info block", 0,
                                    ::hfsplus::kVolumeHeaderOffset +
                                        offsetof(::hfsplus::tHFSPlusVolumeHeader, journalInfoBlock),
                                    "Journal info block is corrupted: the journaled volume's header names block 0");
    journalInfoBlock = static_cast<unsigned int>(info);
  }
  lastMountedVersion = Common::LoadBE32(header.lastMountedVersion);
  rsrcClumpSize = header.rsrcClumpSize.Get();
  dataClumpSize = header.dataClumpSize.Get();
  nextCatalogID = header.nextCatalogID.Get();
  writeCount = header.writeCount.Get();
  encodingsBitmap = header.encodingsBitmap.Get();
  std::memcpy(finderInfo, header.finderInfo, sizeof finderInfo);

  const unsigned long long id = static_cast<unsigned long long>(finderInfo[6].Get()) << 32 | finderInfo[7].Get();
  std::memcpy(volumeId, &id, 8);
  std::memset(volumeId + 8, 0, 8);

  allocationFork = header.allocationFile;
  extentsFork = header.extentsFile;
  catalogFork = header.catalogFile;
  attributesFork = header.attributesFile;
  startupFork = header.startupFile;
  if (!IsForkValid(allocationFork, ::hfsplus::kAllocationFileId) ||
      !IsForkValid(extentsFork, ::hfsplus::kExtentsFileId) || !IsForkValid(catalogFork, ::hfsplus::kCatalogFileId) ||
      !IsForkValid(attributesFork, ::hfsplus::kAttributesFileId) ||
      !IsForkValid(startupFork, ::hfsplus::kStartupFileId))
    throw InvalidFileSystem(COMMON_LOCATION);
}

void HFSPlusProcessor::RecoverJournal() {
  if (journalInfoBlock == 0) return;
  const bool replayed = Log().VirtualReplay();
  journalBlocks = static_cast<unsigned int>(
      std::min<unsigned long long>(Log().InfoBlock().size.Get() / blockSectors / sectorSize, 0xFFFFFFFFull));
  if (replayed) ReadSuperblockAfterJournalReplay();
}

void HFSPlusProcessor::ReadControlStructures(unsigned int mode, const PartitionParameters* saved) {
  if ((mode & 1) == 0 && saved == nullptr) {
    DoReadControlStructures();
    return;
  }
  ReadFast();
  if ((mode & 1) == 0) TakeSavedCounts(*saved);
}

unsigned long long HFSPlusProcessor::MinimalCloneSectorsOf(const Bitmap& used) const {
  const unsigned long long packed = CalculateMinimalCloneSize(used) * blockSectors;
  const unsigned long long blockBytes = static_cast<unsigned long long>(sectorSize) * blockSectors;
  if (blockBytes == 0) return packed;
  // Whole blocks: the parameters count the volume's bytes by its blocks.
  const unsigned long long smallest =
      (attributes & ::hfsplus::kVolumeJournaled) != 0 ? kSmallestJournaledVolumeBytes : kSmallestVolumeBytes;
  const unsigned long long floor = (smallest + blockBytes - 1) / blockBytes * blockSectors;
  return std::max(packed, floor);
}

void HFSPlusProcessor::ReadFast() {
  RecoverJournal();
  extentsMeta.Init(::hfsplus::kExtentsFileId, extentsFork.extents.extent[0].startBlock.Get());
  LoadBTreeMetadata(extentsMeta);
  catalogMeta.Init(::hfsplus::kCatalogFileId, catalogFork.extents.extent[0].startBlock.Get());
  LoadBTreeMetadata(catalogMeta);
  if (attributesFork.totalBlocks.Get() != 0) {
    attributesMeta.Init(::hfsplus::kAttributesFileId, attributesFork.extents.extent[0].startBlock.Get());
    LoadBTreeMetadata(attributesMeta);
  }
  usedBlocks.Init(blockCount, 0);
  Bitmap local;
  LoadBitmap(local, false);
  const unsigned long long used = SimpleCount(local, 0, std::min<unsigned long long>(blockCount, local.Count()));
  freeBlocks = blockCount - used;
  const unsigned long long special = static_cast<unsigned long long>(journalBlocks) + extentsFork.totalBlocks.Get() +
                                     attributesFork.totalBlocks.Get() + allocationFork.totalBlocks.Get() +
                                     catalogFork.totalBlocks.Get() + startupFork.totalBlocks.Get();
  if (used < special) throw InvalidFileSystem(COMMON_LOCATION);
  userBlocks = static_cast<unsigned int>(used - special);
  minimalCloneSectors = MinimalCloneSectorsOf(local);
  GetVolumeLabel();
}

void HFSPlusProcessor::GetBitmap(Bitmap& bitmap) {
  if (controlStructuresRead) {
    std::swap(bitmap, usedBlocks);
    return;
  }
  RecoverJournal();
  extentsMeta.Init(::hfsplus::kExtentsFileId, extentsFork.extents.extent[0].startBlock.Get());
  LoadBTreeMetadata(extentsMeta);
  LoadBitmap(bitmap, false);
}

void HFSPlusProcessor::LoadBitmap(Bitmap& out, bool markUsed) {
  RecoverJournal();
  out.Init(blockCount, 0);
  const unsigned int blockSize = BlockSize();
  const unsigned long long bufferBytes = std::max<unsigned long long>(blockSize, (blockCount + 7) / 1024);
  const unsigned long long chunk = bufferBytes / blockSize;
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(chunk * blockSize), sectorSize);

  const unsigned long long totalBytes = (blockCount + 7) / 8;
  unsigned long long filledBits = 0;
  unsigned long long forkBlocks = 0;
  ::hfsplus::tHFSPlusExtentRecord record = allocationFork.extents;
  OverflowSearch search;
  while (true) {
    const unsigned long long recordStart = forkBlocks;
    for (const ::hfsplus::tHFSPlusExtentDescriptor& extent : record.extent) {
      const unsigned long long start = extent.startBlock.Get();
      const unsigned long long count = extent.blockCount.Get();
      if (count == 0) break;
      if (start <= HeaderBlock() || start + count > blockCount)
        hfsplus_damage::ThrowExtent(COMMON_LOCATION, ::hfsplus::kAllocationFileId, start, count, start * blockSize,
                                    fs_hfsplus_cpp::kExtentCorrupted);
      if (markUsed) {
        const unsigned long long end = std::min(start + count, usedBlocks.Count());
        for (unsigned long long b = start; b < end; ++b)
          if (usedBlocks.Get(b))
            hfsplus_damage::ThrowClaimedTwice(COMMON_LOCATION, ::hfsplus::kAllocationFileId, start, count, start * blockSize);
        if (start < end) usedBlocks.SetRange(start, end, true);
      }
      for (unsigned long long done = 0; done < count && filledBits < blockCount;) {
        const unsigned long long run = std::min(chunk, count - done);
        const unsigned long long first = (start + done) * blockSectors;
        ReadByMeansOfRealReplay(first, first + run * blockSectors - 1, buffer.Data());
        const unsigned long long byte = filledBits / 8;
        const unsigned long long bytes = std::min(run * blockSize, totalBytes - byte);
        std::memcpy(out.Bits() + byte, buffer.Data(), static_cast<std::size_t>(bytes));
        filledBits += std::min(8 * bytes, blockCount - filledBits);
        done += run;
      }
      forkBlocks += count;
    }
    // The full read marks every block of the file, also those beyond the
    // bits the volume needs: an allocation file may be larger than that.
    if (filledBits >= blockCount && (!markUsed || forkBlocks >= allocationFork.totalBlocks.Get())) break;
    // A record without blocks would be found again and again.
    if (forkBlocks == recordStart || forkBlocks > 0xFFFFFFFFull)
      ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "allocation file", ::hfsplus::kAllocationFileId, kDamageNoOffset,
                                    "%s: %llu blocks of its extents hold %llu of the volume's %llu bits",
                                    fs_hfsplus_cpp::kAllocationCorrupted, forkBlocks, filledBits,
                                    static_cast<unsigned long long>(blockCount));
    record = FindOverflowRecord(::hfsplus::kAllocationFileId, ::hfsplus::kDataFork,
                                static_cast<unsigned int>(forkBlocks), search, fs_hfsplus_cpp::kAllocationCorrupted);
  }
  fs_hfsplus_cpp::ReverseBitsOfBytes(out.Bits(), totalBytes);
  // Bits past the volume's last block in the last byte are not blocks.
  if (blockCount % 8 != 0) out.Bits()[totalBytes - 1] &= static_cast<unsigned char>((1u << (blockCount % 8)) - 1);
}

void HFSPlusProcessor::GetVolumeLabel() {
  RecoverJournal();
  std::memset(label, 0, sizeof label);
  if (extentsMeta.nodeSize == 0) {
    extentsMeta.Init(::hfsplus::kExtentsFileId, extentsFork.extents.extent[0].startBlock.Get());
    LoadBTreeMetadata(extentsMeta);
  }
  if (catalogMeta.nodeSize == 0) {
    catalogMeta.Init(::hfsplus::kCatalogFileId, catalogFork.extents.extent[0].startBlock.Get());
    LoadBTreeMetadata(catalogMeta);
  }
  if (catalogMeta.treeDepth == 0 || catalogMeta.rootNode == 0) return;
  NodeBuffer& root = catalogMeta.GetNodesArray(*this).GetNodeBuffer(catalogMeta.rootNode,
                                                                     static_cast<unsigned char>(catalogMeta.treeDepth));
  NodeBufferReference pin(root);
  const ::hfsplus::NodeView view({root.GetBuffer(), catalogMeta.nodeSize});
  if (view.Descriptor().height != catalogMeta.treeDepth)
    hfsplus_damage::ThrowNode(COMMON_LOCATION, ::hfsplus::kCatalogFileId, catalogMeta.rootNode,
                              NodeByte(catalogMeta, catalogMeta.rootNode), "Invalid btree level");
  if (!view.OffsetsValid())
    hfsplus_damage::ThrowNode(COMMON_LOCATION, ::hfsplus::kCatalogFileId, catalogMeta.rootNode,
                              NodeByte(catalogMeta, catalogMeta.rootNode), "Invalid record offset");
  if (view.RecordCount() == 0) return;
  const std::span<const unsigned char> key = view.Key(0);
  if (key.size() < ::hfsplus::kCatalogKeyMinLength + 2) return;
  const unsigned int units = std::min<unsigned int>(Common::LoadBE16(key.data() + 6), 255);
  const unsigned int present = static_cast<unsigned int>((key.size() - 8) / 2);
  for (unsigned int i = 0; i < std::min(units, present); ++i) label[i] = Common::LoadBE16(key.data() + 8 + 2 * i);
}

}  // namespace resizer

void EnableHFSPLUS() {
  resizer::RegisterCreator(FsType::kHfsPlus, resizer::Registrator<resizer::HFSPlusProcessor>::Create);
}

void EnableHFSX() {
  resizer::RegisterCreator(FsType::kHfsx, resizer::Registrator<resizer::HFSXProcessor>::Create);
}
