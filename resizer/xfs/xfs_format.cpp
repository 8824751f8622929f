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
  rootInode = Common::LoadBE64(raw.rootInode);
  inodesPerBlock = Common::LoadBE16(raw.inodesPerBlock);
  inodeLog = raw.inodeLog;
  inodesPerBlockLog = raw.inodesPerBlockLog;
  featuresCompat = featuresRoCompat = featuresIncompat = featuresLogIncompat = 0;
  features2 = 0;
  directoryBlockLog = 0;
  std::memcpy(metaUuid, uuid, sizeof metaUuid);
  const unsigned int number = version & kVersionNumberMask;
  if (bytes >= kSuperblockV5Offset + sizeof(RawSuperblockV5)) {
    const auto& v5 = *reinterpret_cast<const RawSuperblockV5*>(data + kSuperblockV5Offset);
    // Version 4 has these two only when its more-bits flag says so. Old
    // kernels wrote features2 one word on, where its padding was meant to
    // be; the kernel reads the two words as one, and so does this.
    if (number == 5 || (number == 4 && (version & kVersionMoreBitsBit) != 0))
      features2 = Common::LoadBE32(v5.features2) | Common::LoadBE32(v5.badFeatures2);
    if (number >= 4) directoryBlockLog = v5.directoryBlockLog;
    if (number == 5) {
      featuresCompat = Common::LoadBE32(v5.featuresCompat);
      featuresRoCompat = Common::LoadBE32(v5.featuresRoCompat);
      featuresIncompat = Common::LoadBE32(v5.featuresIncompat);
      featuresLogIncompat = Common::LoadBE32(v5.featuresLogIncompat);
      if ((featuresIncompat & kIncompatMetaUuid) != 0 && bytes >= kSbMetaUuidOffset + sizeof metaUuid)
        std::memcpy(metaUuid, data + kSbMetaUuidOffset, sizeof metaUuid);
    }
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

InodeTime DecodeInodeTime(const unsigned char* raw, bool bigtime) {
  InodeTime time;
  if (bigtime) {
    // Nanoseconds from the smallest time the old form held, -2^31 s.
    const std::uint64_t value = Common::LoadBE64(raw);
    time.seconds = static_cast<long long>(value / 1000000000ull) - (1ll << 31);
    time.nanoseconds = static_cast<std::uint32_t>(value % 1000000000ull);
  } else {
    time.seconds = static_cast<std::int32_t>(Common::LoadBE32(raw));
    time.nanoseconds = Common::LoadBE32(raw + 4);
    if (time.nanoseconds >= 1000000000u) time.nanoseconds = 0;
  }
  return time;
}

bool InodeCore::DecodeFrom(const unsigned char* data, std::size_t bytes) {
  if (bytes < kInodeCoreBytesV2) return false;
  const auto& raw = *reinterpret_cast<const RawInodeCore*>(data);
  magic = Common::LoadBE16(raw.magic);
  mode = Common::LoadBE16(raw.mode);
  version = raw.version;
  format = raw.format;
  if (version >= 3 && bytes < kInodeCoreBytesV3) return false;
  links = version == 1 ? Common::LoadBE16(raw.oldLinks) : Common::LoadBE32(raw.links);
  uid = Common::LoadBE32(raw.uid);
  gid = Common::LoadBE32(raw.gid);
  flags2 = version >= 3 ? Common::LoadBE64(raw.flags2) : 0;
  const bool bigtime = (flags2 & kInodeFlag2Bigtime) != 0;
  atime = DecodeInodeTime(raw.atime, bigtime);
  mtime = DecodeInodeTime(raw.mtime, bigtime);
  ctime = DecodeInodeTime(raw.ctime, bigtime);
  crtime = version >= 3 ? DecodeInodeTime(raw.crtime, bigtime) : ctime;
  size = Common::LoadBE64(raw.size);
  blocks = Common::LoadBE64(raw.blocks);
  if ((flags2 & kInodeFlag2Nrext64) != 0) {
    dataExtents = Common::LoadBE64(raw.bigExtents);
    attrExtents = Common::LoadBE32(raw.extents);
  } else {
    dataExtents = Common::LoadBE32(raw.extents);
    attrExtents = Common::LoadBE16(raw.attrExtents);
  }
  forkOffset = raw.forkOffset;
  attrFormat = raw.attrFormat;
  flags = Common::LoadBE16(raw.flags);
  generation = Common::LoadBE32(raw.generation);
  number = version >= 3 ? Common::LoadBE64(raw.number) : 0;
  if (version >= 3)
    std::memcpy(uuid, raw.uuid, sizeof uuid);
  else
    std::memset(uuid, 0, sizeof uuid);
  return true;
}

MapExtent DecodeMapExtent(const unsigned char* record) {
  const std::uint64_t l0 = Common::LoadBE64(record);
  const std::uint64_t l1 = Common::LoadBE64(record + 8);
  MapExtent extent;
  extent.unwritten = (l0 >> 63) != 0;
  extent.offset = (l0 & ((1ull << 63) - 1)) >> 9;
  extent.block = ((l0 & 0x1FFull) << 43) | (l1 >> 21);
  extent.count = static_cast<std::uint32_t>(l1 & ((1ull << 21) - 1));
  return extent;
}

bool DecodeDirDataEntry(const unsigned char* data, std::size_t available, bool hasFileType, DirDataEntry& entry) {
  entry = DirDataEntry{};
  if (available < 8) return false;
  if (Common::LoadBE16(data) == kDirFreeTag) {
    const unsigned int length = Common::LoadBE16(data + 2);
    if (length < 8 || length % 8 != 0 || length > available) return false;
    entry.free = true;
    entry.bytes = length;
    return true;
  }
  if (available < 16) return false;
  entry.inode = Common::LoadBE64(data);
  entry.nameLength = data[8];
  if (entry.nameLength == 0) return false;
  const unsigned int used = 8u + 1u + entry.nameLength + (hasFileType ? 1u : 0u) + 2u;
  entry.bytes = (used + 7u) & ~7u;
  if (entry.bytes > available) return false;
  entry.name = data + 9;
  entry.fileType = hasFileType ? data[9 + entry.nameLength] : kDirTypeUnknown;
  return true;
}

bool ShortDirHeader::DecodeFrom(const unsigned char* data, std::size_t available) {
  if (available < 2) return false;
  count = data[0];
  wideCount = data[1];
  bytes = wideCount != 0 ? 10u : 6u;
  if (available < bytes) return false;
  parent = wideCount != 0 ? Common::LoadBE64(data + 2) : Common::LoadBE32(data + 2);
  return true;
}

bool DecodeShortDirEntry(const unsigned char* data, std::size_t available, bool wide, bool hasFileType,
                         ShortDirEntry& entry) {
  entry = ShortDirEntry{};
  if (available < 3) return false;
  entry.nameLength = data[0];
  if (entry.nameLength == 0) return false;
  const unsigned int numberBytes = wide ? 8u : 4u;
  entry.bytes = 3u + entry.nameLength + (hasFileType ? 1u : 0u) + numberBytes;
  if (entry.bytes > available) return false;
  entry.name = data + 3;
  const unsigned char* at = data + 3 + entry.nameLength;
  entry.fileType = hasFileType ? *at++ : kDirTypeUnknown;
  entry.inode = wide ? Common::LoadBE64(at) : Common::LoadBE32(at);
  return true;
}

}  // namespace resizer::xfs
