#include "resizer/xfs/xfs_format.h"

#include <cstring>

#include "common/crc32.h"
#include "common/endian.h"

namespace resizer::xfs {

bool Superblock::DecodeFrom(const unsigned char* data, std::size_t bytes) {
  if (bytes < sizeof(RawSuperblock)) return false;
  const auto& raw = *reinterpret_cast<const RawSuperblock*>(data);
  magic = Common::LoadBE32(raw.magic);
  blockSize = Common::LoadBE32(raw.blockSize);
  dataBlocks = Common::LoadBE64(raw.dataBlocks);
  realtimeBlocks = Common::LoadBE64(raw.realtimeBlocks);
  std::memcpy(uuid, raw.uuid, sizeof uuid);
  logStart = Common::LoadBE64(raw.logStart);
  realtimeExtentSize = Common::LoadBE32(raw.realtimeExtentSize);
  groupBlocks = Common::LoadBE32(raw.groupBlocks);
  groupCount = Common::LoadBE32(raw.groupCount);
  logBlocks = Common::LoadBE32(raw.logBlocks);
  version = Common::LoadBE16(raw.version);
  sectorSize = Common::LoadBE16(raw.sectorSize);
  inodeSize = Common::LoadBE16(raw.inodeSize);
  std::memcpy(name, raw.name, sizeof name);
  blockLog = raw.blockLog;
  sectorLog = raw.sectorLog;
  groupBlocksLog = raw.groupBlocksLog;
  maxInodePercent = raw.maxInodePercent;
  freeDataBlocks = Common::LoadBE64(raw.freeDataBlocks);
  sharedVersion = raw.sharedVersion;
  featuresCompat = featuresRoCompat = featuresIncompat = featuresLogIncompat = 0;
  if (bytes >= kSuperblockV5Offset + sizeof(RawSuperblockV5) && (version & kVersionNumberMask) == 5) {
    const auto& v5 = *reinterpret_cast<const RawSuperblockV5*>(data + kSuperblockV5Offset);
    featuresCompat = Common::LoadBE32(v5.featuresCompat);
    featuresRoCompat = Common::LoadBE32(v5.featuresRoCompat);
    featuresIncompat = Common::LoadBE32(v5.featuresIncompat);
    featuresLogIncompat = Common::LoadBE32(v5.featuresLogIncompat);
  }
  return true;
}

bool Agf::DecodeFrom(const unsigned char* data, std::size_t bytes) {
  if (bytes < sizeof(RawAgf)) return false;
  const auto& raw = *reinterpret_cast<const RawAgf*>(data);
  magic = Common::LoadBE32(raw.magic);
  version = Common::LoadBE32(raw.version);
  sequence = Common::LoadBE32(raw.sequence);
  length = Common::LoadBE32(raw.length);
  bnoRoot = Common::LoadBE32(raw.roots[0]);
  bnoLevels = Common::LoadBE32(raw.levels[0]);
  freeListFirst = Common::LoadBE32(raw.freeListFirst);
  freeListLast = Common::LoadBE32(raw.freeListLast);
  freeListCount = Common::LoadBE32(raw.freeListCount);
  return true;
}

bool Agf::EncodeTo(unsigned char* data, std::size_t bytes) const {
  if (bytes < sizeof(RawAgf)) return false;
  auto& raw = *reinterpret_cast<RawAgf*>(data);
  Common::StoreBE32(raw.magic, magic);
  Common::StoreBE32(raw.version, version);
  Common::StoreBE32(raw.sequence, sequence);
  Common::StoreBE32(raw.length, length);
  Common::StoreBE32(raw.roots[0], bnoRoot);
  Common::StoreBE32(raw.levels[0], bnoLevels);
  Common::StoreBE32(raw.freeListFirst, freeListFirst);
  Common::StoreBE32(raw.freeListLast, freeListLast);
  Common::StoreBE32(raw.freeListCount, freeListCount);
  return true;
}

bool BtreeHeader::DecodeFrom(const unsigned char* data, std::size_t bytes) {
  if (bytes < sizeof(RawBtreeHeader)) return false;
  const auto& raw = *reinterpret_cast<const RawBtreeHeader*>(data);
  magic = Common::LoadBE32(raw.magic);
  level = Common::LoadBE16(raw.level);
  records = Common::LoadBE16(raw.records);
  return true;
}

bool BtreeHeader::EncodeTo(unsigned char* data, std::size_t bytes) const {
  if (bytes < sizeof(RawBtreeHeader)) return false;
  auto& raw = *reinterpret_cast<RawBtreeHeader*>(data);
  Common::StoreBE32(raw.magic, magic);
  Common::StoreBE16(raw.level, level);
  Common::StoreBE16(raw.records, records);
  // No siblings: the walk never follows them.
  Common::StoreBE32(raw.left, 0xFFFFFFFF);
  Common::StoreBE32(raw.right, 0xFFFFFFFF);
  return true;
}

FreeExtent LeafRecord(const unsigned char* block, unsigned int index, unsigned int header) {
  const unsigned char* at = block + header + 8ull * index;
  return FreeExtent{Common::LoadBE32(at), Common::LoadBE32(at + 4)};
}

void StoreLeafRecord(unsigned char* block, unsigned int index, FreeExtent extent, unsigned int header) {
  unsigned char* at = block + header + 8ull * index;
  Common::StoreBE32(at, extent.start);
  Common::StoreBE32(at + 4, extent.count);
}

std::uint32_t NodeChild(const unsigned char* block, unsigned int blockSize, unsigned int index, unsigned int header) {
  return Common::LoadBE32(block + header + 8ull * NodeCapacity(blockSize, header) + 4ull * index);
}

std::uint32_t ChecksumOf(const unsigned char* data, std::size_t bytes, std::size_t crcOffset) {
  const unsigned char zero[4] = {0, 0, 0, 0};
  std::uint32_t crc = Common::Crc32cRaw(~0u, data, crcOffset);
  crc = Common::Crc32cRaw(crc, zero, sizeof zero);
  crc = Common::Crc32cRaw(crc, data + crcOffset + 4, bytes - crcOffset - 4);
  return ~crc;
}

bool ChecksumHolds(const unsigned char* data, std::size_t bytes, std::size_t crcOffset) {
  if (bytes < crcOffset + 4) return false;
  return Common::LoadLE32(data + crcOffset) == ChecksumOf(data, bytes, crcOffset);
}

bool LogRecordHeader::DecodeFrom(const unsigned char* data, std::size_t bytes) {
  if (bytes < sizeof(RawLogRecordHeader)) return false;
  const auto& raw = *reinterpret_cast<const RawLogRecordHeader*>(data);
  magic = Common::LoadBE32(raw.magic);
  cycle = Common::LoadBE32(raw.cycle);
  version = Common::LoadBE32(raw.version);
  length = Common::LoadBE32(raw.length);
  operations = Common::LoadBE32(raw.operations);
  size = Common::LoadBE32(raw.size);
  return true;
}

std::uint32_t LogBlockCycle(const unsigned char* block) {
  const std::uint32_t first = Common::LoadBE32(block);
  return first == kLogRecordMagic ? Common::LoadBE32(block + 4) : first;
}

}  // namespace resizer::xfs
