#include "resizer/reiser4/reiser4_processor.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/endian.h"
#include "resizer/aligned_buffer.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/text_helpers.h"

namespace resizer {

namespace reiser4_processor_cpp { namespace {

using reiser4::kBitmapBlockBits;
using reiser4::kBlockSize;

constexpr const char* kInvalidLog = "Internal error: Log replay: invalid log format";
// The blocks of the log's pass the cache keeps.
constexpr unsigned int kLogCacheBlocks = 128;

[[noreturn]] void ThrowUnsupportedVersion(unsigned long long location) {
  throw ErrorInSuperblock(location, UnsupportedFSVersion::kCode, TEXT_RESERR_UnsupportedFSVersion);
}

// Sector sizes a 4096-byte block is made of.
bool BlockFitsSectors(unsigned long long sectorBytes) {
  return sectorBytes >= 512 && sectorBytes <= kBlockSize && kBlockSize % sectorBytes == 0;
}

} }  // namespace reiser4_processor_cpp

Reiser4Processor::Reiser4Processor() = default;
Reiser4Processor::~Reiser4Processor() = default;

// --- Superblocks ---

void Reiser4Processor::ReadSuperblock() {
  // Larger sectors would make a block no whole number of them, and every
  // block number below is turned into sectors.
  if (!reiser4_processor_cpp::BlockFitsSectors(sectorSize)) throw InvalidFileSystem(COMMON_LOCATION);
  const unsigned int perBlock = reiser4_processor_cpp::kBlockSize / sectorSize;
  // The probe reads the master block and the five after it; a partition
  // without them holds no Reiser4, and reading past its end would end the
  // detection with an error instead of the answer.
  if (fsSectors / perBlock < reiser4::kMasterBlock + reiser4::kDataAreaOffset) throw InvalidFileSystem(COMMON_LOCATION);

  AlignedBuffer sector;
  sector.Allocate(sectorSize, sectorSize);
  const unsigned long long masterSector = reiser4::kMasterOffset / sectorSize;
  Read(masterSector, 1, sector.Data());
  reiser4::Master master;
  if (!master.DecodeFrom(sector.Data(), sector.Size()) || !master.magicValid || master.blockSize != reiser4_processor_cpp::kBlockSize)
    throw InvalidFileSystem(COMMON_LOCATION);
  blockSectors = perBlock;
  ConvertFromUtf8(label, reinterpret_cast<const char*>(master.label), reiser4::kLabelBytes);
  std::memcpy(volumeId, master.uuid, sizeof volumeId);

  const unsigned long long masterBlock = masterSector / blockSectors;
  Read((masterBlock + reiser4::kFormatBlockOffset) * blockSectors, 1, sector.Data());
  reiser4::Format40 format;
  if (!format.DecodeFrom(sector.Data(), sector.Size()) || !format.magicValid) reiser4_processor_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
  blockCount = format.blockCount;
  unsigned long long sectors = 0;
  if (__builtin_mul_overflow(blockCount, static_cast<unsigned long long>(blockSectors), &sectors)) sectors = ~0ull;
  if (sectors > fsSectors) ThrowLargerThanPartition(COMMON_LOCATION, sectors, fsSectors);

  m_masterBlock = masterBlock;
  m_dataStart = masterBlock + reiser4::kDataAreaOffset;
  m_rootBlock = format.rootBlock;
  freeBlocks = format.freeBlocks;
  // The root must be a block of the file system: the bitmap is asked for it.
  if (m_rootBlock <= m_masterBlock || m_rootBlock >= blockCount) throw InvalidFileSystem(COMMON_LOCATION);
  if (UsedMinusBitmap() < reiser4::kMinUsedBlocks) throw InvalidFileSystem(COMMON_LOCATION);

  Read((masterBlock + reiser4::kStatusBlockOffset) * blockSectors, 1, sector.Data());
  if (!reiser4::StatusBlockValid(sector.Data(), sector.Size())) reiser4_processor_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);

  // The file system ends where its blocks end, whatever follows on the
  // partition.
  fsSectors = sectors;
}

unsigned long long Reiser4Processor::UsedMinusBitmap() const {
  const unsigned long long bitmaps = (blockCount + reiser4_processor_cpp::kBitmapBlockBits - 1) / reiser4_processor_cpp::kBitmapBlockBits;
  if (freeBlocks > blockCount - bitmaps) return 0;
  return blockCount - bitmaps - freeBlocks;
}

bool Reiser4Processor::IsLogReplayed() {
  AlignedBuffer sector;
  sector.Allocate(sectorSize, std::max(sectorSize, 8u));
  Read((m_masterBlock + reiser4::kJournalHeaderOffset) * blockSectors, 1, sector.Data());
  std::uint64_t head = 0;
  if (!reiser4::DecodeJournalHead(sector.Data(), sector.Size(), head))
    ThrowInternal(COMMON_LOCATION, "Internal error: short journal header");
  m_lastCommitted = head;
  Read((m_masterBlock + reiser4::kJournalFooterOffset) * blockSectors, 1, sector.Data());
  if (!reiser4::DecodeJournalHead(sector.Data(), sector.Size(), head))
    ThrowInternal(COMMON_LOCATION, "Internal error: short journal footer");
  m_lastFlushed = head;
  return m_lastCommitted == m_lastFlushed;
}

void Reiser4Processor::ReadBlock(unsigned long long block, unsigned char* buffer) {
  Read(block * blockSectors, blockSectors, buffer);
}

unsigned long long Reiser4Processor::BitmapBlockOf(unsigned long long block) const {
  return block < reiser4_processor_cpp::kBitmapBlockBits ? m_masterBlock + reiser4::kFirstBitmapOffset
                                  : reiser4_processor_cpp::kBitmapBlockBits * (block / reiser4_processor_cpp::kBitmapBlockBits);
}

// --- Control structures ---

void Reiser4Processor::ReadControlStructures(unsigned int mode, const PartitionParameters* saved) {
  if ((mode & 1) != 0) return;
  if (saved == nullptr) {
    DoReadControlStructures();
    return;
  }
  RestoreCounts(*saved);
}

void Reiser4Processor::DoReadControlStructures() {
  LoadBitmap();
  ClearCounts();
  m_bitmapLoaded = true;
}

void Reiser4Processor::LoadBitmap() {
  if (m_masterBlock == 0 || static_cast<unsigned long long>(blockSectors) * sectorSize != reiser4_processor_cpp::kBlockSize)
    ThrowInternal(COMMON_LOCATION, "Internal error: superblock not read");
  freeBlocks = blockCount;
  m_bitmap.Init(blockCount, 0);

  // Transactions not yet written home may log bitmap blocks; their home
  // copies lack what those transactions allocated, so the newest wandered
  // copy is the one read.
  std::unique_ptr<LogProcessor> log;
  const std::map<unsigned long long, unsigned long long>* copies = nullptr;
  if (!IsLogReplayed()) {
    log = std::make_unique<LogProcessor>(this);
    log->LoadTxList();
    copies = &log->NewestCopies();
  }

  AlignedBuffer buffer;
  buffer.Allocate(reiser4_processor_cpp::kBlockSize, std::max(sectorSize, 8u));
  unsigned char* const block = buffer.Data();
  unsigned char* const bits = m_bitmap.Bits();
  unsigned long long used = 0;
  for (unsigned long long first = 0; first < blockCount; first += reiser4_processor_cpp::kBitmapBlockBits) {
    const unsigned long long home = BitmapBlockOf(first);
    unsigned long long source = home;
    if (copies != nullptr) {
      const auto copy = copies->find(home);
      if (copy != copies->end()) source = copy->second;
    }
    ReadBlock(source, block);
    if (!reiser4::BitmapChecksumValid(block))
      ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "bitmap block", source, source * blockSectors * sectorSize,
                                      "its checksum does not match");

    const unsigned long long end = std::min(first + reiser4_processor_cpp::kBitmapBlockBits, blockCount);
    // The reserved and format area, or a range's own bitmap block: always
    // used, and marked by GetBitmap.
    const unsigned long long reservedEnd = std::min(std::max(first + 1, m_dataStart), end);
    for (unsigned long long b = first; b < reservedEnd; ++b) {
      if (!reiser4::BitmapBit(block, b - first))
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", b, b * blockSectors * sectorSize,
                                        "a reserved block marked free in bitmap block %llu", source);
      ++used;
    }
    // A range starts on a byte boundary of the in-memory bitmap, so its bits
    // are copied a byte at a time; what lies past the block count is dropped.
    const unsigned long long count = end - first;
    const unsigned long long bytes = (count + 7) / 8;
    unsigned char* const at = bits + first / 8;
    std::memcpy(at, block + reiser4::kBitmapDataOffset, static_cast<std::size_t>(bytes));
    if (count % 8 != 0) at[bytes - 1] &= static_cast<unsigned char>((1u << (count % 8)) - 1);
    m_bitmap.SetRange(first, reservedEnd, false);
    for (unsigned long long i = 0; i < bytes; ++i) used += kByteBitCount[at[i]];
  }
  freeBlocks = blockCount - used;
  if (!m_bitmap.Get(m_rootBlock))
    ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", m_rootBlock, m_rootBlock * blockSectors * sectorSize,
                                    "the tree's root marked free");
  if (log != nullptr) log->UpdateOp(mark);
}

void Reiser4Processor::BlockBmapSet(unsigned long long block, bool used) {
  if (block >= m_bitmap.Count()) Bitmap::InvalidBitmapIndex();
  if (m_bitmap.Get(block) == used) return;
  m_bitmap.Set(block, used);
  if (used) {
    if (freeBlocks != 0) --freeBlocks;
  } else {
    ++freeBlocks;
  }
}

void Reiser4Processor::GetBitmap(Bitmap& bitmap) {
  if (!m_bitmapLoaded) LoadBitmap();
  bitmap = m_bitmap;
  bitmap.SetRange(0, std::min(m_dataStart, blockCount), true);
  for (unsigned long long b = reiser4_processor_cpp::kBitmapBlockBits; b < blockCount; b += reiser4_processor_cpp::kBitmapBlockBits) bitmap.Set(b, true);
}

// --- Restore ---

void Reiser4Processor::FixAfterRestore(const FormatParameters&) {
  ReadSuperblock();
  if (IsLogReplayed()) return;
  LogProcessor log(this);
  log.UpdateOp(replay);
}

// --- Saved information and label ---

void Reiser4Processor::SaveInformation(PartitionParameters& params) const {
  NoResizeFSProcessor::SaveInformation(params);
  SaveNodeCounts(params);
  params.JournalSize = m_journalSize;
  params.FreeBlockCount = freeBlocks;
}

void Reiser4Processor::LoadInformation(const PartitionParameters& params) {
  // Every block number becomes sectors through the block size, and the
  // master block is found by dividing by it: a description whose block is
  // not 4096 bytes of whole sectors, or whose size does not fit in 64 bits,
  // is refused before it sizes anything.
  unsigned long long blockBytes = 0, sectors = 0;
  if (!reiser4_processor_cpp::BlockFitsSectors(params.SectorSize) ||
      __builtin_mul_overflow(static_cast<unsigned long long>(params.SectorSize), params.BlockSize, &blockBytes) ||
      blockBytes != reiser4_processor_cpp::kBlockSize || __builtin_mul_overflow(params.BlockCount, params.BlockSize, &sectors))
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid generic partition information");
  FSProcessor::LoadInformation(params);
  LoadNodeCounts(params);
  m_journalSize = params.JournalSize;
  freeBlocks = params.FreeBlockCount;
  m_masterBlock = reiser4::kMasterOffset / blockSectors / sectorSize;
  m_dataStart = m_masterBlock + reiser4::kDataAreaOffset;
}

void Reiser4Processor::SetVolumeLabel(const FormatParameters& format) {
  if (!format.SetVolumeLabel) return;
  DisableCancel();
  std::memcpy(label, format.VolumeLabel, sizeof label);
  label[255] = 0;
  if (m_masterBlock == 0 || static_cast<unsigned long long>(blockSectors) * sectorSize != reiser4_processor_cpp::kBlockSize)
    ThrowInternal(COMMON_LOCATION, "Internal error: superblock not read");
  AlignedBuffer block;
  block.Allocate(reiser4_processor_cpp::kBlockSize, std::max(sectorSize, 8u));
  ReadBlock(m_masterBlock, block.Data());
  char name[reiser4::kLabelBytes];
  ConvertToUtf8(name, label, sizeof name);
  std::memcpy(block.Data() + reiser4::kLabelOffset, name, sizeof name);
  Write(m_masterBlock * blockSectors, blockSectors, block.Data());

  // The backups of the superblock carry the label too; left old, the
  // checker reports the file system as damaged. Only blocks that are a
  // backup of this very file system are touched.
  const unsigned long long backupLabel = reiser4::kBackupMasterOffset + reiser4::kLabelOffset;
  for (unsigned long long backup = m_dataStart; backup < blockCount;
       backup = (backup / reiser4_processor_cpp::kBitmapBlockBits + 1) * reiser4_processor_cpp::kBitmapBlockBits + 1) {
    ReadBlock(backup, block.Data());
    if (!reiser4::IsBackupOf(block.Data(), block.Size(), volumeId)) continue;
    std::memcpy(block.Data() + backupLabel, name, sizeof name);
    Write(backup * blockSectors, blockSectors, block.Data());
  }
}

// --- The journal ---

Reiser4Processor::LogProcessor::LogProcessor(Reiser4Processor* processor)
    : m_fs(processor),
      m_sectorSize(processor->sectorSize),
      m_cache(processor, reiser4_processor_cpp::kLogCacheBlocks) {
  m_accepted.Init(processor->blockCount, 0);
  m_check.Init(processor->blockCount, 0);
}

Reiser4Processor::LogProcessor::~LogProcessor() = default;

const unsigned char* Reiser4Processor::LogProcessor::Peek(unsigned long long block) {
  // In a sound journal every head and record is a block of its own, and the
  // walks read each of them a few times; more reads than the file system
  // has blocks, several times over, mean records shared between
  // transactions in a way the checks only find one transaction at a time.
  if (++m_visits > 8 * m_fs->blockCount + 64) ThrowInternal(COMMON_LOCATION, reiser4_processor_cpp::kInvalidLog);
  return m_cache.GetBlock(block, BlockCache::kReadOnly);
}

void Reiser4Processor::LogProcessor::MarkCheck(unsigned long long block) {
  if (m_check.Get(block)) return;
  m_check.Set(block, true);
  m_checkMarks.push_back(block);
}

Reiser4Processor::LogProcessor::Transaction Reiser4Processor::LogProcessor::Walk(unsigned long long head,
                                                                                  Bitmap* seen) {
  Transaction t;
  t.head = head;
  reiser4::TxHead header;
  header.DecodeFrom(Peek(head), reiser4_processor_cpp::kBlockSize);
  t.counters = header.counters;
  unsigned long long record = header.firstRecord;
  for (std::uint32_t k = 0; k < header.records && record != head; ++k) {
    if (!m_fs->IsFSDataArea(record)) break;
    if (seen != nullptr) {
      if (seen->Get(record)) break;
      seen->Set(record, true);
    }
    const unsigned char* data = Peek(record);
    reiser4::WanderRecord decoded;
    decoded.DecodeFrom(data, reiser4_processor_cpp::kBlockSize);
    if (!decoded.magicValid) break;
    t.records.push_back(record);
    for (unsigned int i = 0; i < reiser4::kEntriesPerRecord; ++i) {
      const reiser4::WanderEntry entry = reiser4::WanderRecord::Entry(data, i);
      if (entry.wandered == 0) break;
      t.entries.push_back(entry);
    }
    record = decoded.next;
  }
  return t;
}

void Reiser4Processor::LogProcessor::IndexRoles() {
  m_roles.clear();
  m_roleKeys.assign(m_txList.size(), {});
  // A record claimed by an older transaction is not walked again for a
  // newer one, so the index reads each block once.
  Bitmap seen;
  seen.Init(m_fs->blockCount, 0);
  auto add = [&](std::size_t tx, unsigned long long block, int type, unsigned long long other) {
    if (m_roles.emplace(block, Role{type, other, tx}).second) m_roleKeys[tx].push_back(block);
  };
  for (std::size_t tx = 0; tx < m_txList.size(); ++tx) {
    const Transaction t = Walk(m_txList[tx], &seen);
    m_chainRecords.push_back(t.records);
    add(tx, t.head, 1, 0);
    for (unsigned long long record : t.records) add(tx, record, 2, 0);
    for (const reiser4::WanderEntry& e : t.entries) {
      if (!m_fs->IsFSDataArea(e.wandered) || !m_fs->IsFSFormatArea(e.home)) continue;
      add(tx, e.wandered, 3, e.home);
      add(tx, e.home, 4, e.wandered);
    }
  }
}

int Reiser4Processor::LogProcessor::BlockType(unsigned long long block, unsigned long long& other) {
  const auto role = m_roles.find(block);
  if (role == m_roles.end()) return 0;
  other = role->second.other;
  return role->second.type;
}

bool Reiser4Processor::LogProcessor::LgrCircleValid(unsigned long long head) {
  reiser4::TxHead header;
  header.DecodeFrom(Peek(head), reiser4_processor_cpp::kBlockSize);
  unsigned long long record = header.firstRecord;
  for (std::uint32_t k = 0; k < header.records; ++k) {
    if (record == head) return true;
    if (!m_fs->IsFSDataArea(record) || m_check.Get(record) || m_accepted.Get(record)) return false;
    reiser4::WanderRecord decoded;
    decoded.DecodeFrom(Peek(record), reiser4_processor_cpp::kBlockSize);
    if (!decoded.magicValid) return false;
    MarkCheck(record);
    record = decoded.next;
  }
  return true;
}

void Reiser4Processor::LogProcessor::CheckTransaction(std::size_t index) {
  const unsigned long long head = m_txList[index];
  // The head is the transaction's too: no entry may name it.
  MarkCheck(head);
  if (!LgrCircleValid(head)) throw UnfinishedTransactions(COMMON_LOCATION);
  const Transaction t = Walk(head, nullptr);
  for (const reiser4::WanderEntry& e : t.entries) {
    unsigned long long other = 0;
    if (!m_fs->IsFSDataArea(e.wandered)) throw UnfinishedTransactions(COMMON_LOCATION);
    if ((m_check.Get(e.wandered) || m_accepted.Get(e.wandered)) &&
        (BlockType(e.wandered, other) != 3 || other != e.home))
      throw UnfinishedTransactions(COMMON_LOCATION);
    if (!m_fs->IsFSFormatArea(e.home)) throw UnfinishedTransactions(COMMON_LOCATION);
    if ((m_check.Get(e.home) || m_accepted.Get(e.home)) && (BlockType(e.home, other) != 4 || other != e.wandered))
      throw UnfinishedTransactions(COMMON_LOCATION);
    MarkCheck(e.home);
    MarkCheck(e.wandered);
  }
  for (unsigned long long block : m_checkMarks) {
    m_check.Set(block, false);
    if (!m_accepted.Get(block)) {
      m_accepted.Set(block, true);
      m_acceptedMarks.push_back(block);
    }
  }
  m_checkMarks.clear();
}

void Reiser4Processor::LogProcessor::DropFrom(std::size_t index) {
  for (std::size_t tx = index; tx < m_roleKeys.size(); ++tx)
    for (unsigned long long block : m_roleKeys[tx]) m_roles.erase(block);
  m_roleKeys.resize(index);
  m_txList.resize(index);
  // The older transactions are checked on their own, as if the dropped
  // ones had never been committed.
  for (unsigned long long block : m_acceptedMarks) m_accepted.Set(block, false);
  m_acceptedMarks.clear();
  for (unsigned long long block : m_checkMarks) m_check.Set(block, false);
  m_checkMarks.clear();
}

void Reiser4Processor::LogProcessor::LoadTxList() {
  if (m_loaded) return;
  m_loaded = true;
  m_fs->IsLogReplayed();
  const unsigned long long flushed = m_fs->m_lastFlushed;
  // From the newest transaction back to the last one written home; a head
  // met twice means the links run in a circle that never reaches it.
  for (unsigned long long head = m_fs->m_lastCommitted; head != flushed;) {
    if (!m_fs->IsFSDataArea(head) || m_check.Get(head)) ThrowInternal(COMMON_LOCATION, reiser4_processor_cpp::kInvalidLog);
    reiser4::TxHead header;
    header.DecodeFrom(Peek(head), reiser4_processor_cpp::kBlockSize);
    if (!header.magicValid) ThrowInternal(COMMON_LOCATION, reiser4_processor_cpp::kInvalidLog);
    MarkCheck(head);
    m_txList.push_back(head);
    head = header.previous;
  }
  for (unsigned long long block : m_checkMarks) m_check.Set(block, false);
  m_checkMarks.clear();
  std::reverse(m_txList.begin(), m_txList.end());
  m_chain = m_txList;

  // Newest first. A transaction that fails its check was not committed
  // whole: it and everything committed after it are dropped, and only the
  // older ones are replayed.
  IndexRoles();
  for (std::size_t i = m_txList.size(); i-- > 0;) {
    try {
      CheckTransaction(i);
    } catch (const UnfinishedTransactions&) {
      DropFrom(i);
    }
  }
  for (unsigned long long head : m_txList) m_walked.push_back(Walk(head, nullptr));
}

const std::map<unsigned long long, unsigned long long>& Reiser4Processor::LogProcessor::NewestCopies() {
  LoadTxList();
  if (!m_copiesKnown) {
    m_copies.clear();
    for (const Transaction& t : m_walked)
      for (const reiser4::WanderEntry& e : t.entries) m_copies[e.home] = e.wandered;
    m_copiesKnown = true;
  }
  return m_copies;
}

unsigned char* Reiser4Processor::LogProcessor::HomeBuffer(unsigned long long home) {
  const auto copy = m_copies.find(home);
  const unsigned long long source = copy != m_copies.end() ? copy->second : home;
  // A load that wraps the cache's hand flushes, and the flush writes the
  // block just loaded and takes back its mark; the edit the caller makes
  // next would then never be written. Asking again, a hit, marks it anew.
  m_cache.GetBlock(source, home);
  return m_cache.GetBlock(source, home);
}

void Reiser4Processor::LogProcessor::DiskBmapSet(unsigned long long block, bool used) {
  unsigned char* data = HomeBuffer(m_fs->BitmapBlockOf(block));
  reiser4::SetBitmapBit(data, block % reiser4_processor_cpp::kBitmapBlockBits, used);
  reiser4::SealBitmap(data);
}

void Reiser4Processor::LogProcessor::UpdateOp(update_op kind) {
  LoadTxList();
  if (kind == mark) {
    // The homes are stale until the replay and need not be kept, unless
    // some transaction needs the block itself: those marks come second.
    for (const Transaction& t : m_walked)
      for (const reiser4::WanderEntry& e : t.entries) m_fs->BlockBmapSet(e.home, false);
    for (const Transaction& t : m_walked) {
      m_fs->BlockBmapSet(t.head, true);
      for (unsigned long long record : t.records) m_fs->BlockBmapSet(record, true);
      for (const reiser4::WanderEntry& e : t.entries) m_fs->BlockBmapSet(e.wandered, true);
    }
    // The transactions that failed their checks stay in the journal the
    // restored copy replays: its pass must read the same heads and records
    // to drop the same ones, instead of finding zeros where the chain was.
    for (unsigned long long head : m_chain) m_fs->BlockBmapSet(head, true);
    for (const std::vector<unsigned long long>& records : m_chainRecords)
      for (unsigned long long record : records) m_fs->BlockBmapSet(record, true);
    m_txList.clear();
    m_walked.clear();
    return;
  }

  NewestCopies();
  // One cache entry per home block, holding its newest copy: the copies of
  // older transactions are overwritten by newer ones anyway, and two
  // entries for one destination would leave it to the flush order which
  // one lands.
  for (const auto& [home, wandered] : m_copies) m_cache.GetBlock(wandered, home);

  // The bitmap edits, oldest transaction first, gathered per bitmap block
  // so that each block's edits are made on one buffer one after another.
  std::map<unsigned long long, std::vector<std::pair<unsigned long long, bool>>> edits;
  auto edit = [&](unsigned long long block, bool used) {
    edits[m_fs->BitmapBlockOf(block)].emplace_back(block, used);
  };
  for (const Transaction& t : m_walked) {
    for (const reiser4::WanderEntry& e : t.entries) {
      edit(e.home, true);
      edit(e.wandered, false);
    }
    for (unsigned long long record : t.records) edit(record, false);
    edit(t.head, false);
  }
  for (const auto& [bitmap, list] : edits)
    for (const auto& [block, used] : list) DiskBmapSet(block, used);

  // The journal is closed at the last committed transaction, with the
  // counters of the newest one replayed. A newer one that was dropped can
  // never be replayed, so it is not left for a later pass either.
  const unsigned long long committed = m_fs->m_lastCommitted;
  unsigned char* footer = HomeBuffer(m_fs->m_masterBlock + reiser4::kJournalFooterOffset);
  if (!m_walked.empty()) {
    const reiser4::Counters& counters = m_walked.back().counters;
    reiser4::EncodeFooterTo(committed, counters, footer, reiser4_processor_cpp::kBlockSize);
    const unsigned long long saved = m_fs->freeBlocks;
    m_fs->freeBlocks = counters.freeBlocks;
    if (m_fs->UsedMinusBitmap() >= reiser4::kMinUsedBlocks) {
      unsigned char* format = HomeBuffer(m_fs->m_masterBlock + reiser4::kFormatBlockOffset);
      reiser4::Format40::EncodeCountersTo(counters, format, reiser4_processor_cpp::kBlockSize);
    } else {
      m_fs->freeBlocks = saved;
    }
  } else {
    // Nothing passed its check: the journal is closed with the counters the
    // file system has, which a mount takes over from the footer.
    AlignedBuffer block;
    block.Allocate(reiser4_processor_cpp::kBlockSize, std::max(m_sectorSize, 8u));
    m_fs->ReadBlock(m_fs->m_masterBlock + reiser4::kFormatBlockOffset, block.Data());
    reiser4::Format40 format;
    format.DecodeFrom(block.Data(), block.Size());
    reiser4::EncodeFooterTo(committed, format.counters, footer, reiser4_processor_cpp::kBlockSize);
  }
  m_cache.Flush();
  m_fs->m_lastFlushed = committed;
  m_txList.clear();
  m_walked.clear();
}

}  // namespace resizer

void EnableREISER4() {
  resizer::RegisterCreator(FsType::kReiser4, resizer::Registrator<resizer::Reiser4Processor>::Create);
}
