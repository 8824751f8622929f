#include "resizer/reiser4/reiser4_format.h"

#include <cstring>

#include "common/adler32.h"
#include "common/endian.h"

namespace resizer::reiser4 {

bool Master::DecodeFrom(const unsigned char* data, std::size_t bytes) {
  if (bytes < sizeof(RawMaster)) return false;
  const auto& raw = *reinterpret_cast<const RawMaster*>(data);
  magicValid = std::memcmp(raw.magic, kMasterMagic, 7) == 0;
  blockSize = Common::LoadLE16(raw.blockSize);
  std::memcpy(uuid, raw.uuid, sizeof uuid);
  std::memcpy(label, raw.label, sizeof label);
  return true;
}

bool Format40::DecodeFrom(const unsigned char* data, std::size_t bytes) {
  if (bytes < sizeof(RawFormat40)) return false;
  const auto& raw = *reinterpret_cast<const RawFormat40*>(data);
  magicValid = std::memcmp(raw.magic, kFormatMagic, 14) == 0;
  blockCount = Common::LoadLE64(raw.blockCount);
  freeBlocks = Common::LoadLE64(raw.freeBlocks);
  rootBlock = Common::LoadLE64(raw.rootBlock);
  counters.freeBlocks = freeBlocks;
  counters.fileCount = Common::LoadLE64(raw.fileCount);
  counters.nextObjectId = Common::LoadLE64(raw.nextObjectId);
  return true;
}

bool Format40::EncodeCountersTo(const Counters& counters, unsigned char* data, std::size_t bytes) {
  if (bytes < sizeof(RawFormat40)) return false;
  auto& raw = *reinterpret_cast<RawFormat40*>(data);
  Common::StoreLE64(raw.freeBlocks, counters.freeBlocks);
  Common::StoreLE64(raw.nextObjectId, counters.nextObjectId);
  Common::StoreLE64(raw.fileCount, counters.fileCount);
  return true;
}

bool IsBackupOf(const unsigned char* block, std::size_t bytes, const unsigned char* uuid) {
  if (bytes < kBackupFormatMagicOffset + 14) return false;
  const auto& master = *reinterpret_cast<const RawMaster*>(block + kBackupMasterOffset);
  return std::memcmp(master.magic, kMasterMagic, 7) == 0 && std::memcmp(master.uuid, uuid, sizeof master.uuid) == 0 &&
         std::memcmp(block + kBackupFormatMagicOffset, kFormatMagic, 14) == 0;
}

bool StatusBlockValid(const unsigned char* data, std::size_t bytes) {
  return bytes >= 15 && std::memcmp(data, kStatusMagic, 15) == 0;
}

std::uint32_t BitmapChecksum(const unsigned char* block) {
  return Common::Adler32(block + kBitmapDataOffset, kBlockSize - kBitmapDataOffset);
}

bool BitmapChecksumValid(const unsigned char* block) { return Common::LoadLE32(block) == BitmapChecksum(block); }

void SealBitmap(unsigned char* block) { Common::StoreLE32(block, BitmapChecksum(block)); }

bool BitmapBit(const unsigned char* block, unsigned long long index) {
  return ((block[kBitmapDataOffset + index / 8] >> (index % 8)) & 1) != 0;
}

void SetBitmapBit(unsigned char* block, unsigned long long index, bool used) {
  unsigned char& byte = block[kBitmapDataOffset + index / 8];
  const auto bit = static_cast<unsigned char>(1u << (index % 8));
  byte = used ? static_cast<unsigned char>(byte | bit) : static_cast<unsigned char>(byte & ~bit);
}

bool DecodeJournalHead(const unsigned char* data, std::size_t bytes, std::uint64_t& head) {
  if (bytes < sizeof(RawJournalHeader)) return false;
  head = Common::LoadLE64(data);
  return true;
}

bool EncodeFooterTo(std::uint64_t lastFlushed, const Counters& counters, unsigned char* data, std::size_t bytes) {
  if (bytes < sizeof(RawJournalFooter)) return false;
  auto& raw = *reinterpret_cast<RawJournalFooter*>(data);
  Common::StoreLE64(raw.lastFlushed, lastFlushed);
  Common::StoreLE64(raw.freeBlocks, counters.freeBlocks);
  Common::StoreLE64(raw.fileCount, counters.fileCount);
  Common::StoreLE64(raw.nextObjectId, counters.nextObjectId);
  return true;
}

bool TxHead::DecodeFrom(const unsigned char* data, std::size_t bytes) {
  if (bytes < sizeof(RawTxHead)) return false;
  const auto& raw = *reinterpret_cast<const RawTxHead*>(data);
  magicValid = std::memcmp(raw.magic, kTxMagic, 8) == 0;
  records = Common::LoadLE32(raw.total);
  previous = Common::LoadLE64(raw.previous);
  firstRecord = Common::LoadLE64(raw.firstRecord);
  counters.freeBlocks = Common::LoadLE64(raw.freeBlocks);
  counters.fileCount = Common::LoadLE64(raw.fileCount);
  counters.nextObjectId = Common::LoadLE64(raw.nextObjectId);
  return true;
}

bool WanderRecord::DecodeFrom(const unsigned char* data, std::size_t bytes) {
  if (bytes < sizeof(RawWanderRecord)) return false;
  const auto& raw = *reinterpret_cast<const RawWanderRecord*>(data);
  magicValid = std::memcmp(raw.magic, kRecordMagic, 8) == 0;
  next = Common::LoadLE64(raw.next);
  return true;
}

WanderEntry WanderRecord::Entry(const unsigned char* block, unsigned int index) {
  const unsigned char* at = block + sizeof(RawWanderRecord) + sizeof(RawWanderEntry) * index;
  return WanderEntry{Common::LoadLE64(at), Common::LoadLE64(at + 8)};
}

}  // namespace resizer::reiser4
