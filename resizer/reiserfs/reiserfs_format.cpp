#include "resizer/reiserfs/reiserfs_format.h"

#include <cstring>

#include "common/endian.h"

namespace resizer::reiserfs {

SuperblockMagic ClassifyMagic(const unsigned char* field) {
  if (std::memcmp(field, kMagic35, 8) == 0) return SuperblockMagic::kFormat35;
  if (std::memcmp(field, kMagicJournal, 9) == 0) return SuperblockMagic::kNonStandardJournal;
  if (std::memcmp(field, kMagic36, 9) == 0) return SuperblockMagic::kFormat36;
  return SuperblockMagic::kNone;
}

bool Superblock::DecodeFrom(const unsigned char* data, std::size_t bytes) {
  if (bytes < kSuperblockBytes36) return false;
  const auto& raw = *reinterpret_cast<const RawSuperblock*>(data);
  blockCount = Common::LoadLE32(raw.blockCount);
  freeBlocks = Common::LoadLE32(raw.freeBlocks);
  rootBlock = Common::LoadLE32(raw.rootBlock);
  journalFirst = Common::LoadLE32(raw.journalFirst);
  journalDevice = Common::LoadLE32(raw.journalDevice);
  journalSize = Common::LoadLE32(raw.journalSize);
  journalMaxTransaction = Common::LoadLE32(raw.journalMaxTransaction);
  blockSize = Common::LoadLE16(raw.blockSize);
  objectIdMax = Common::LoadLE16(raw.objectIdMax);
  objectIdUsed = Common::LoadLE16(raw.objectIdUsed);
  magic = ClassifyMagic(raw.magic);
  treeHeight = Common::LoadLE16(raw.treeHeight);
  bitmapCount = Common::LoadLE16(raw.bitmapCount);
  version = Common::LoadLE16(raw.version);
  journalReserved = Common::LoadLE16(raw.journalReserved);
  std::memcpy(uuid, raw.uuid, sizeof uuid);
  std::memcpy(label, raw.label, sizeof label);
  return true;
}

bool Superblock::EncodeFiguresTo(unsigned char* data, std::size_t bytes, bool format35) const {
  if (bytes < kSuperblockBytes36) return false;
  auto& raw = *reinterpret_cast<RawSuperblock*>(data);
  Common::StoreLE32(raw.blockCount, blockCount);
  Common::StoreLE32(raw.freeBlocks, freeBlocks);
  Common::StoreLE32(raw.rootBlock, rootBlock);
  Common::StoreLE16(raw.bitmapCount, bitmapCount);
  if (!format35) {
    std::memcpy(raw.uuid, uuid, sizeof uuid);
    std::memcpy(raw.label, label, sizeof label);
  }
  return true;
}

bool EncodeJournalKindTo(unsigned char* data, std::size_t bytes, bool format35, unsigned long long journalSize,
                         unsigned long long blockSize) {
  // The reservation counts the header too and is 16 bits wide; a journal
  // ends inside the first bitmap group, so it always fits.
  if (bytes < kSuperblockBytes36 || journalSize + 1 > 0xFFFF) return false;
  auto& raw = *reinterpret_cast<RawSuperblock*>(data);
  const bool standard = journalSize == StandardJournalSize(blockSize);
  std::memset(raw.magic, 0, sizeof raw.magic);
  if (standard) {
    std::memcpy(raw.magic, format35 ? kMagic35 : kMagic36, format35 ? 8 : 9);
    Common::StoreLE16(raw.journalReserved, 0);
    if (format35) Common::StoreLE16(raw.version, kVersion35);
  } else {
    std::memcpy(raw.magic, kMagicJournal, 9);
    Common::StoreLE16(raw.journalReserved, static_cast<std::uint16_t>(journalSize + 1));
    Common::StoreLE16(raw.version, format35 ? kVersion35 : kVersion36);
  }
  return true;
}

bool JournalHeader::DecodeFrom(const unsigned char* data, std::size_t bytes) {
  if (bytes < sizeof(RawJournalHeader)) return false;
  const auto& raw = *reinterpret_cast<const RawJournalHeader*>(data);
  lastFlushedId = Common::LoadLE32(raw.lastFlushedId);
  firstUnflushedOffset = Common::LoadLE32(raw.firstUnflushedOffset);
  mountId = Common::LoadLE32(raw.mountId);
  maxTransaction = Common::LoadLE32(raw.parameters + (0x18 - 0x0C));
  return true;
}

bool JournalHeader::EncodeIdsTo(unsigned char* data, std::size_t bytes) const {
  if (bytes < sizeof(RawJournalHeader)) return false;
  auto& raw = *reinterpret_cast<RawJournalHeader*>(data);
  Common::StoreLE32(raw.lastFlushedId, lastFlushedId);
  Common::StoreLE32(raw.firstUnflushedOffset, firstUnflushedOffset);
  Common::StoreLE32(raw.mountId, mountId);
  return true;
}

bool JournalParameters::EncodeTo(unsigned char* block, std::size_t bytes) const {
  if (bytes < kJournalParametersOffset + sizeof(RawJournalParameters)) return false;
  auto& raw = *reinterpret_cast<RawJournalParameters*>(block + kJournalParametersOffset);
  Common::StoreLE32(raw.first, first);
  Common::StoreLE32(raw.device, device);
  Common::StoreLE32(raw.size, size);
  Common::StoreLE32(raw.maxTransaction, maxTransaction);
  Common::StoreLE32(raw.magic, magic);
  Common::StoreLE32(raw.maxBatch, maxBatch);
  Common::StoreLE32(raw.maxCommitAge, maxCommitAge);
  Common::StoreLE32(raw.maxTransactionAge, maxTransactionAge);
  return true;
}

bool NewSuperblock::EncodeTo(unsigned char* block, std::size_t bytes) const {
  if (bytes < kSuperblockBytes36) return false;
  auto& raw = *reinterpret_cast<RawSuperblock*>(block);
  Common::StoreLE16(raw.blockSize, blockSize);
  Common::StoreLE16(raw.objectIdMax, objectIdMax);
  Common::StoreLE16(raw.objectIdUsed, objectIdUsed);
  Common::StoreLE16(raw.umountState, umountState);
  Common::StoreLE32(raw.hashCode, hashCode);
  Common::StoreLE16(raw.treeHeight, treeHeight);
  Common::StoreLE16(raw.version, version);
  return true;
}

bool NewItemHead::EncodeTo(unsigned char* data, std::size_t bytes) const {
  if (bytes < kItemHeadBytes) return false;
  auto& raw = *reinterpret_cast<RawItemHead*>(data);
  Common::StoreLE32(raw.directoryId, key.directoryId);
  Common::StoreLE32(raw.objectId, key.objectId);
  Common::StoreLE64(raw.offsetType, (key.offset & ((1ull << 60) - 1)) | (static_cast<std::uint64_t>(key.type) << 60));
  Common::StoreLE16(raw.freeOrEntries, freeOrEntries);
  Common::StoreLE16(raw.length, length);
  Common::StoreLE16(raw.location, location);
  Common::StoreLE16(raw.version, 1);
  return true;
}

bool TransactionHead::DecodeDescriptor(const unsigned char* data, std::size_t bytes) {
  if (bytes < 64) return false;
  id = Common::LoadLE32(data);
  length = Common::LoadLE32(data + 4);
  mountId = Common::LoadLE32(data + 8);
  return length != 0 && std::memcmp(data + bytes - kDescriptorMagicFromEnd, kJournalDescMagic, 8) == 0;
}

bool TransactionHead::DecodeCommit(const unsigned char* data, std::size_t bytes) {
  if (bytes < 64) return false;
  id = Common::LoadLE32(data);
  length = Common::LoadLE32(data + 4);
  mountId = 0;
  return true;
}

bool BlockHead::DecodeFrom(const unsigned char* data, std::size_t bytes) {
  if (bytes < kBlockHeadBytes) return false;
  const auto& raw = *reinterpret_cast<const RawBlockHead*>(data);
  level = Common::LoadLE16(raw.level);
  itemCount = Common::LoadLE16(raw.itemCount);
  return true;
}

bool ItemHead::DecodeFrom(const unsigned char* data, std::size_t bytes) {
  if (bytes < kItemHeadBytes) return false;
  const auto& raw = *reinterpret_cast<const RawItemHead*>(data);
  length = Common::LoadLE16(raw.length);
  location = Common::LoadLE16(raw.location);
  keyFormat36 = (Common::LoadLE16(raw.version) & 0x0FFF) != 0;
  if (keyFormat36) {
    switch (Common::LoadLE64(raw.offsetType) >> 60) {
      case 0: type = ItemType::kStatData; break;
      case 1: type = ItemType::kIndirect; break;
      case 2: type = ItemType::kDirect; break;
      case 3: type = ItemType::kDirectory; break;
      default: type = ItemType::kOther; break;
    }
  } else {
    switch (Common::LoadLE32(raw.offsetType + 4)) {
      case 0: type = ItemType::kStatData; break;
      case 0xFFFFFFFEu: type = ItemType::kIndirect; break;
      case 0xFFFFFFFFu: type = ItemType::kDirect; break;
      case 500: type = ItemType::kDirectory; break;
      default: type = ItemType::kOther; break;
    }
  }
  return true;
}

bool StatData::DecodeFrom(const unsigned char* data, std::size_t bytes, bool format36) {
  if (format36) {
    if (bytes < kStatData36Bytes) return false;
    mode = Common::LoadLE16(data);
    links = Common::LoadLE32(data + 4);
    size = Common::LoadLE64(data + 8);
  } else {
    if (bytes < kStatData35Bytes) return false;
    mode = Common::LoadLE16(data);
    links = Common::LoadLE16(data + 2);
    size = Common::LoadLE32(data + 8);
  }
  return true;
}

}  // namespace resizer::reiserfs
