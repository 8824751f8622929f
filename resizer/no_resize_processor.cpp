#include "resizer/no_resize_processor.h"

#include <algorithm>
#include <memory>

#include "resizer/aligned_buffer.h"
#include "resizer/block_copy.h"
#include "resizer/errors.h"

namespace resizer {

namespace no_resize_processor_cpp { namespace {

// About this much data per batch of blocks.
constexpr unsigned long long kBatchBytes = 16777216;

} }  // namespace no_resize_processor_cpp

unsigned long long NoResizeFSProcessor::FileSystemSectors() const {
  unsigned long long sectors = 0;
  if (__builtin_mul_overflow(static_cast<unsigned long long>(blockSectors), blockCount, &sectors))
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid generic partition information");
  return sectors;
}

void NoResizeFSProcessor::ClearCounts() {
  fileCount = 0;
  directoryCount = 0;
  fileBytes = 0;
  m_hardLinks = m_symlinks = m_blockDevices = m_charDevices = m_sockets = m_fifos = 0;
}

void NoResizeFSProcessor::RestoreCounts(const PartitionParameters& saved) {
  freeBlocks = saved.FreeBlockCount;
  fileCount = saved.FilesCount;
  directoryCount = saved.DirectoriesCount;
  fileBytes = saved.FileBytes;
  LoadNodeCounts(saved);
}

void NoResizeFSProcessor::SaveNodeCounts(PartitionParameters& params) const {
  params.HardLinkCount = m_hardLinks;
  params.SymLinkCount = m_symlinks;
  params.BlockDeviceCount = m_blockDevices;
  params.CharDeviceCount = m_charDevices;
  params.SocketCount = m_sockets;
  params.FifoCount = m_fifos;
}

void NoResizeFSProcessor::LoadNodeCounts(const PartitionParameters& params) {
  m_hardLinks = params.HardLinkCount;
  m_symlinks = params.SymLinkCount;
  m_blockDevices = params.BlockDeviceCount;
  m_charDevices = params.CharDeviceCount;
  m_sockets = params.SocketCount;
  m_fifos = params.FifoCount;
}

void NoResizeFSProcessor::CalculateParameters(const FormatParameters& format, FSProcessor* source) {
  if (source == nullptr) throw FormatImpossible(COMMON_LOCATION);
  if (source->FSType() != FSType()) throw ResizeImpossible(COMMON_LOCATION);
  PartitionParameters description;
  source->SaveInformation(description);
  if (description.SectorSize != sectorSize) {
    // A block must fill whole target sectors; the products are taken in 64
    // bits, since a description from an archive may carry any numbers.
    const unsigned long long bytes =
        static_cast<unsigned long long>(description.SectorSize) * description.BlockSize;
    if (sectorSize == 0 || bytes == 0 || bytes % sectorSize != 0 || bytes / sectorSize > 0xFFFFFFFFull)
      throw ResizeImpossible(COMMON_LOCATION);
    description.BlockSize = static_cast<unsigned int>(bytes / sectorSize);
    description.SectorSize = sectorSize;
    description.Disk = nullptr;
    description.FirstSector = 0;
    description.MinimalCloneSize = 0;
    unsigned long long sectors = 0;
    if (__builtin_mul_overflow(description.BlockCount, static_cast<unsigned long long>(description.BlockSize),
                               &sectors))
      throw ResizeImpossible(COMMON_LOCATION);
    description.Size = sectors;
    description.FSSize = sectors;
    description.StatedFSSize = sectors;
  }
  if ((format.BlockSize != 0 && format.BlockSize != description.BlockSize) || fsSectors < description.FSSize)
    throw ResizeImpossible(COMMON_LOCATION);
  LoadInformation(description);
}

void NoResizeFSProcessor::Resize(FSProcessor* source) {
  if (source == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: source file system not specified");
  if (source->GetDisk() == disk && source->GetFirstSector() == firstSector) return;

  Bitmap used;
  source->GetBitmap(used);
  const unsigned long long bits = used.Count();
  const unsigned char* map = used.Bits();
  unsigned long long extent = 0, count = 0;
  for (unsigned long long byte = 0; byte < Bitmap::WordBytes(bits) && byte * 8 < bits; ++byte) {
    if (map[byte] == 0) continue;
    const unsigned int last = 31 - static_cast<unsigned int>(__builtin_clz(map[byte]));
    extent = std::min(bits, byte * 8 + last + 1);
  }
  for (unsigned long long byte = 0; byte * 8 < extent; ++byte) {
    unsigned int value = map[byte];
    if ((byte + 1) * 8 > extent) value &= (1u << (extent - byte * 8)) - 1;
    count += kByteBitCount[value];
  }

  sectorsToCopy = count * blockSectors;
  progress.Init(sectorsToCopy, sectorSize);

  const unsigned long long blockBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  const unsigned long long perBlock = blockBytes + sizeof(unsigned long long);
  const unsigned long long capacity = std::max<unsigned long long>(no_resize_processor_cpp::kBatchBytes / perBlock, 4);
  AlignedBuffer area;
  area.Allocate(capacity * perBlock, std::max({sectorSize, source->GetSectorSize(), 8u}));
  unsigned char* data = area.Data();
  auto* list = reinterpret_cast<unsigned long long*>(data + capacity * blockBytes);

  const unsigned long long sourceFirst = source->GetFirstSector();
  const bool sameDisk = source->GetDisk() == disk;
  unsigned long long sourceEnd = 0;
  const bool endKnown = !__builtin_mul_overflow(extent, static_cast<unsigned long long>(source->GetBlockSectors()),
                                                &sourceEnd) &&
                        !__builtin_add_overflow(sourceEnd, sourceFirst, &sourceEnd);
  if (sameDisk && sourceFirst < firstSector && (!endKnown || firstSector < sourceEnd)) {
    // The target overlaps the source from above: the highest blocks go
    // first, so that no block is overwritten before it is read. Each batch
    // is gathered from the end of the list, so it is in ascending order.
    unsigned long long j = 0;
    for (unsigned long long block = extent; block-- > 0;) {
      if (((map[block >> 3] >> (block & 7)) & 1) == 0) continue;
      list[capacity - 1 - j] = block;
      if (++j == capacity) {
        source->ReadBlocks(list, capacity, data);
        WriteBlocks(list, capacity, data);
        j = 0;
      }
    }
    if (j != 0) {
      source->ReadBlocks(list + capacity - j, j, data);
      WriteBlocks(list + capacity - j, j, data);
    }
  } else {
    std::unique_ptr<BlockCopyQueue> queue(new BlockCopyQueue(list, capacity, data, this, source->GetDisk(), 1));
    unsigned long long j = 0;
    for (unsigned long long block = 0; block < bits;) {
      if ((block & 7) == 0 && map[block >> 3] == 0) {
        block += 8;
        continue;
      }
      if (((map[block >> 3] >> (block & 7)) & 1) != 0) {
        queue->List()[j] = block;
        if (++j == queue->Capacity()) {
          source->ReadBlocks(queue->List(), j, queue->Buffer());
          queue->WriteBlocks(j);
          j = 0;
        }
      }
      ++block;
    }
    if (j != 0) {
      source->ReadBlocks(queue->List(), j, queue->Buffer());
      queue->WriteBlocks(j);
    }
    queue->Finish();
  }
  CheckSectorsCopied();
}

void NoResizeFSProcessor::Format() { throw FormatImpossible(COMMON_LOCATION); }

void NoResizeFSProcessor::SaveInformation(PartitionParameters& params) const {
  FSProcessor::SaveInformation(params);
  params.FSSize = FileSystemSectors();
  params.StatedFSSize = params.FSSize;
}

}  // namespace resizer
