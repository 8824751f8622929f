#include "resizer/hfsplus/hfsplus_journal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "resizer/hfsplus/fs_hfsplus.h"

namespace resizer {

namespace hfsplus_journal_cpp { namespace {

constexpr const char kOtherDevice[] = "Internal error: Journal on other device is not supported";
// The journal's bytes are the volume's data: what they get wrong is damage
// of the journal info block or the journal, named with its byte, and the
// volume is stored sector by sector like one with any other damaged
// metadata.
constexpr const char kInfoBlockCorrupted[] = "Journal info block is corrupted";
constexpr const char kHeaderOutOfVolume[] = "Journal header is out of the volume";
constexpr const char kSizeInvalid[] = "Journal size has invalid value";
constexpr const char kHeaderCorrupted[] = "Journal header is corrupted";
constexpr const char kBufferCorrupted[] = "Journal buffer is corrupted";
constexpr const char kBufferTooSmall[] = "Journal buffer is more small as requested";
constexpr const char kCannotInitialize[] = "Internal error: Cannot initialize journal";

// The sectors of the volume itself: replay writes nowhere else.
std::uint64_t VolumeSectors(const HFSPlusProcessor& p) {
  return std::min<std::uint64_t>(p.GetBlockCount() * p.GetBlockSectors(), p.GetFSSectors());
}

} }  // namespace hfsplus_journal_cpp

namespace hfsplus {

std::uint32_t HFSPlusChecksum::CalculateChecksum(const unsigned char* bytes, std::size_t length) {
  return ::hfsplus::JournalChecksum(std::span<const unsigned char>(bytes, bytes == nullptr ? 0 : length));
}

void HFSPlusChecksum::CalculateFor(::hfsplus::tJournalHeader& header) { ::hfsplus::SealJournalHeader(header); }

bool HFSPlusChecksum::IsCorrectFor(const ::hfsplus::tJournalHeader& header) {
  return ::hfsplus::JournalHeaderSealed(header);
}

void HFSPlusChecksum::CalculateFor(unsigned char* blockList) {
  ::hfsplus::SealBlockList(std::span<unsigned char, ::hfsplus::kBlockListChecksumBytes>(
      blockList, ::hfsplus::kBlockListChecksumBytes));
}

bool HFSPlusChecksum::IsCorrectFor(const unsigned char* blockList) {
  return ::hfsplus::BlockListSealed(std::span<const unsigned char, ::hfsplus::kBlockListChecksumBytes>(
      blockList, ::hfsplus::kBlockListChecksumBytes));
}

// The list's header is followed by its entry 0 in the caller's buffer: the
// checksum covers both.
void HFSPlusChecksum::CalculateFor(::hfsplus::tBlockListHeader& list) {
  CalculateFor(reinterpret_cast<unsigned char*>(&list));
}

bool HFSPlusChecksum::IsCorrectFor(const ::hfsplus::tBlockListHeader& list) {
  return IsCorrectFor(reinterpret_cast<const unsigned char*>(&list));
}

JournalPlaceFault CheckJournalPlace(const JournalVolume& v, std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t n = v.blockCount;
  // Below three blocks there is no room between the first block and the
  // alternate header's; the products stay far inside 64 bits (32-bit
  // counts of blocks of at most 2^31 bytes).
  if (n <= 2 || v.blockBytes == 0 || v.sectorBytes == 0) return JournalPlaceFault::kHeaderOutOfVolume;
  const std::uint64_t usable = v.blockBytes * (n - 2);
  if (offset < v.blockBytes || offset >= usable || offset % v.sectorBytes != 0)
    return JournalPlaceFault::kHeaderOutOfVolume;
  if (size < kSmallestJournalBytes || size > kLargestJournalBytes || size >= v.blockBytes * n ||
      size + offset >= usable)
    return JournalPlaceFault::kSizeInvalid;
  if (offset + size > v.partitionSectors * v.sectorBytes) return JournalPlaceFault::kPastPartition;
  return JournalPlaceFault::kNone;
}

JournalState OpenJournal(JournalSectorIo& io, const JournalVolume& volume, const ::hfsplus::tJournalInfoBlock& info,
                         ::hfsplus::tJournalHeader& header, const JournalOpenPolicy& policy) {
  const std::uint32_t flags = info.flags.Get();
  if ((flags & ::hfsplus::kJournalOnOtherDevice) != 0) policy.OnOtherDevice();
  if ((flags & ::hfsplus::kJournalInFS) == 0) policy.NotInFileSystem(flags);
  const std::uint64_t offset = info.offset.Get();
  const std::uint64_t size = info.size.Get();
  const JournalPlaceFault place = CheckJournalPlace(volume, offset, size);
  if (place != JournalPlaceFault::kNone) policy.Misplaced(place, offset, size);
  if ((flags & ::hfsplus::kJournalNeedInit) != 0) return JournalState::kNeedsInit;

  // The header is the first sector of the journal, which the place check
  // put on a sector boundary inside the partition.
  AlignedBuffer sector;
  sector.Allocate(volume.sectorBytes, std::max<std::uint32_t>(volume.sectorBytes, 8));
  io.ReadSectors(offset / volume.sectorBytes, 1, sector.Data());
  std::memcpy(&header, sector.Data(), sizeof header);
  if (!::hfsplus::JournalHeaderUsable(header, size, volume.sectorBytes)) policy.HeaderDamaged(offset);
  return header.start.Get() == header.end.Get() ? JournalState::kEmpty : JournalState::kPending;
}

// The ring.

namespace hfsplus_journal_cpp { namespace {

std::string Said(const char* format, unsigned long long a, unsigned long long b = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

} }  // namespace hfsplus_journal_cpp

HFSPlusJournalCircularBuffer::HFSPlusJournalCircularBuffer(JournalSectorIo& io, std::uint64_t ringBegin,
                                                           std::uint64_t ringEnd, std::uint64_t offset,
                                                           std::uint32_t granularity)
    : m_io(io), m_ringBegin(ringBegin), m_ringEnd(ringEnd), m_offset(offset), m_granularity(granularity) {
  const std::uint64_t ss = io.SectorSize();
  if (ss == 0 || ringEnd <= ringBegin || offset < ringBegin || offset >= ringEnd || granularity == 0 ||
      granularity % ss != 0 || ringBegin % ss != 0 || ringEnd % ss != 0 || ringEnd / ss > io.PartitionSectors())
    io.Damaged(JournalFault::kRingShape, "a ring that does not fit the volume");
  m_buffer.Allocate(granularity, std::max<std::uint64_t>(ss, 8));
  std::memset(m_buffer.Data(), 0, granularity);
}

void HFSPlusJournalCircularBuffer::ShiftOffsetByLength(std::uint64_t length) {
  m_offset = Advance(m_offset, length);
}

std::uint64_t HFSPlusJournalCircularBuffer::Advance(std::uint64_t from, std::uint64_t length) const {
  // A step as long as the whole ring is damage: no journal writer makes one.
  if (length >= RingLength()) m_io.Damaged(JournalFault::kRingStep, hfsplus_journal_cpp::Said("a ring step of %llu bytes", length));
  const std::uint64_t room = m_ringEnd - from;
  return length < room ? from + length : m_ringBegin + (length - room);
}

void HFSPlusJournalCircularBuffer::Seek(std::uint64_t offset) {
  if (offset < m_ringBegin || offset >= m_ringEnd) m_io.Damaged(JournalFault::kDamaged, "a ring position outside the ring");
  ClearQueue();
  m_offset = offset;
}

void HFSPlusJournalCircularBuffer::Granulate(SectorRange bytes) {
  while (bytes.Length() != 0) m_pieces.push_back(bytes.ChopInTwoPartsByLength(m_granularity));
}

HFSPlusJournalCircularBuffer& HFSPlusJournalCircularBuffer::operator>>(std::uint64_t length) {
  ClearQueue();
  if (length >= RingLength()) m_io.Damaged(JournalFault::kRingStep, hfsplus_journal_cpp::Said("a ring step of %llu bytes", length));
  if (length == 0) return *this;
  const std::uint64_t here = std::min(length, m_ringEnd - m_offset);
  Granulate(SectorRange::FromLength(m_offset, here));
  ShiftOffsetByLength(here);
  if (length > here) {
    Granulate(SectorRange::FromLength(m_offset, length - here));
    ShiftOffsetByLength(length - here);
  }
  return *this;
}

HFSPlusJournalCircularBuffer& HFSPlusJournalCircularBuffer::operator<<(std::uint64_t length) {
  ClearQueue();
  if (length > RingLength()) m_io.Damaged(JournalFault::kDamaged, hfsplus_journal_cpp::Said("a ring step of %llu bytes", length));
  const std::uint64_t into = m_offset - m_ringBegin;
  m_offset = into < length ? m_ringEnd - (length - into) : m_offset - length;
  return *this;
}

const unsigned char* HFSPlusJournalCircularBuffer::Pop(std::uint64_t& bytes, std::uint64_t& sector, bool read) {
  bytes = 0;
  sector = 0;
  if (QueueEmpty()) return nullptr;
  const SectorRange piece = m_pieces.front();
  m_pieces.pop_front();
  const std::uint64_t ss = m_io.SectorSize();
  if (piece.first % ss != 0 || piece.Length() % ss != 0 || piece.Length() > m_granularity ||
      piece.first < m_ringBegin || piece.last >= m_ringEnd)
    m_io.Damaged(JournalFault::kDamaged, "a ring piece outside the ring");
  bytes = piece.Length();
  sector = piece.first / ss;
  if (!read) return nullptr;
  m_io.ReadSectors(sector, bytes / ss, m_buffer.Data());
  return m_buffer.Data();
}

// Transactions.

HFSPlusTransaction::HFSPlusTransaction(JournalSectorIo& io, const ::hfsplus::tJournalHeader& header,
                                       HFSPlusJournalCircularBuffer& ring, AlignedBuffer& listBuffer,
                                       AlignedBuffer& dataBuffer, std::uint64_t bytesLeft, HFSPlusReplayItemsMap* map,
                                       bool real)
    : m_io(io),
      m_ring(ring),
      m_listBuffer(listBuffer),
      m_dataBuffer(dataBuffer),
      m_replayMap(map),
      m_real(real),
      m_listSize(header.blockListHeaderSize.Get()) {
  const std::uint32_t listSize = m_listSize;
  if (listSize < ::hfsplus::kSmallestBlockListHeader || listSize > ::hfsplus::kLargestBlockListHeader ||
      m_listBuffer.Size() < listSize)
    io.Damaged(JournalFault::kDamaged, hfsplus_journal_cpp::Said("a block list header of %llu bytes", listSize));
  // A block list header never reaches past the journal's end.
  if (listSize > bytesLeft) io.Damaged(JournalFault::kDamaged, "a transaction past the ring's used bytes");
  unsigned char* list = m_listBuffer.Data();
  std::memset(list, 0, listSize);
  m_ring >> listSize;
  std::uint64_t size = 0;
  std::uint64_t sector = 0;
  const unsigned char* data = m_ring.Pop(size, sector, true);
  if (data == nullptr || size < ::hfsplus::kBlockListChecksumBytes) io.Damaged(JournalFault::kDamaged, "a block list cut short");
  if (!::hfsplus::BlockListSealed(
          std::span<const unsigned char, ::hfsplus::kBlockListChecksumBytes>(data, ::hfsplus::kBlockListChecksumBytes)))
    io.Damaged(JournalFault::kDamaged, "a block list checksum");
  ::hfsplus::tBlockListHeader head;
  std::memcpy(&head, data, sizeof head);
  m_blockCount = head.numBlocks.Get();
  m_bytesUsed = head.bytesUsed.Get();
  m_flags = head.flags.Get();
  // The table must fit in the header it belongs to.
  const std::uint64_t tableBytes = 16ull * (m_blockCount + 1ull);
  if (tableBytes > listSize)
    io.Damaged(JournalFault::kDamaged, hfsplus_journal_cpp::Said("a block list of %llu bytes past its %llu", tableBytes, listSize));
  std::uint64_t copied = 0;
  while (copied < tableBytes) {
    if (data == nullptr) io.Damaged(JournalFault::kDamaged, "a block list cut short");
    const std::uint64_t take = std::min<std::uint64_t>(size, tableBytes - copied);
    std::memcpy(list + copied, data, take);
    copied += take;
    if (copied < tableBytes) data = m_ring.Pop(size, sector, true);
  }
  m_ring.ClearQueue();

  // Every block is whole sectors and goes home inside the volume, and the
  // list accounts for exactly its header and its blocks, all before the
  // journal's end.
  const std::uint64_t ss = io.SectorSize();
  const std::uint64_t homeSectors = io.HomeSectors();
  std::uint64_t sum = listSize;
  for (unsigned int i = 1; i < m_blockCount; ++i) {
    const ::hfsplus::tBlockInfo& e = Entry(i);
    const std::uint64_t bytes = e.bsize.Get();
    if (bytes % ss != 0) io.Damaged(JournalFault::kDamaged, hfsplus_journal_cpp::Said("a block of %llu bytes, not whole sectors", bytes));
    sum += bytes;
    const std::uint64_t home = e.bnum.Get();
    if (home == kCancelledBlock) continue;
    if (home > homeSectors || bytes / ss > homeSectors - home)
      io.Damaged(JournalFault::kDamaged, hfsplus_journal_cpp::Said("a block at sector %llu past the volume", home));
  }
  if (sum != m_bytesUsed)
    io.Damaged(JournalFault::kDamaged, hfsplus_journal_cpp::Said("a transaction of %llu bytes that says %llu", sum, m_bytesUsed));
  if (m_bytesUsed > bytesLeft) io.Damaged(JournalFault::kDamaged, "a transaction past the ring's used bytes");
}

const ::hfsplus::tBlockInfo& HFSPlusTransaction::Entry(unsigned int i) const {
  return *reinterpret_cast<const ::hfsplus::tBlockInfo*>(m_listBuffer.Data() + 16ull * (i + 1ull));
}

void HFSPlusTransaction::Commit() {
  const std::uint64_t ss = m_io.SectorSize();
  std::uint64_t size = 0;
  std::uint64_t sector = 0;
  if ((m_flags & ::hfsplus::kBlockListCheckChecksums) != 0) {
    // Every block is read whole and checked before any is applied: a torn
    // transaction ends the journal.
    for (unsigned int i = 1; i < m_blockCount; ++i) {
      const ::hfsplus::tBlockInfo& e = Entry(i);
      m_ring >> e.bsize.Get();
      if (e.bnum.Get() == kCancelledBlock) continue;
      std::uint64_t total = 0;
      while (const unsigned char* piece = m_ring.Pop(size, sector, true)) {
        if (size > m_dataBuffer.Size() - total)
          m_io.Damaged(JournalFault::kDamaged, "a block past its transaction's data");
        std::memcpy(m_dataBuffer.Data() + total, piece, size);
        total += size;
      }
      if (total != e.bsize.Get()) m_io.Damaged(JournalFault::kDamaged, "a block of another length than its entry");
      if (::hfsplus::JournalChecksum(std::span<const unsigned char>(m_dataBuffer.Data(), total)) != e.checksum.Get()) {
        m_badChecksum = true;
        return;
      }
    }
    m_ring << (m_bytesUsed - m_listSize);
  }
  for (unsigned int i = 1; i < m_blockCount; ++i) {
    const ::hfsplus::tBlockInfo& e = Entry(i);
    const std::uint64_t bytes = e.bsize.Get();
    m_ring >> bytes;
    const std::uint64_t home = e.bnum.Get();
    if (home == kCancelledBlock) continue;
    std::uint64_t done = 0;
    while (true) {
      const unsigned char* data = m_ring.Pop(size, sector, m_real);
      if (size == 0) break;
      const std::uint64_t n = size / ss;
      if (done + n > bytes / ss) m_io.Damaged(JournalFault::kDamaged, "a block longer than its entry");
      if (m_real) {
        m_io.WriteSectors(home + done, n, data);
      } else if (m_replayMap != nullptr) {
        m_replayMap->Add(HFSPlusReplayItem(SectorRange::FromLength(home + done, n), SectorRange::FromLength(sector, n)));
      }
      done += n;
    }
    if (done * ss != bytes) m_io.Damaged(JournalFault::kDamaged, "a block shorter than its entry");
  }
  m_ring.ClearQueue();
}

// Iteration.

HFSPlusTransactionIterator::HFSPlusTransactionIterator(HFSPlusJournalBuffer& walk)
    : HFSPlusTransactionLightIterator(walk.m_endIterator.Offset()),
      m_walk(walk),
      m_currentPosition(walk.m_ring.Offset()),
      m_bytesLeft(walk.m_ring.Distance(walk.m_ring.Offset(), walk.m_endIterator.Offset())),
      // Every list takes at least its header, so no more lists fit.
      m_transactionsLeft(walk.m_ring.RingLength() / walk.m_header.blockListHeaderSize.Get()) {
  ReadTransaction();
}

void HFSPlusTransactionIterator::ReadTransaction() {
  m_transaction.reset();
  if (m_currentPosition == position) return;
  if (m_transactionsLeft-- == 0) m_walk.m_io.Damaged(JournalFault::kDamaged, "more transactions than the ring holds");
  m_transaction = std::make_unique<HFSPlusTransaction>(m_walk.m_io, m_walk.m_header, m_walk.m_ring,
                                                       m_walk.m_listBuffer, m_walk.m_dataBuffer, m_bytesLeft,
                                                       m_walk.m_replayMap, m_walk.m_real);
}

HFSPlusTransaction& HFSPlusTransactionIterator::operator*() {
  if (m_transaction == nullptr) m_walk.m_io.Damaged(JournalFault::kDamaged, "no transaction to read");
  return *m_transaction;
}

void HFSPlusTransactionIterator::operator++(int) {
  if (m_transaction == nullptr || m_currentPosition == position || m_transaction->BadChecksum()) {
    m_currentPosition = position;
    m_transaction.reset();
    return;
  }
  // The list was checked to end at or before the journal's end: the next
  // one starts right after its bytes, and the last lands on the end.
  const std::uint64_t used = m_transaction->BytesUsed();
  m_bytesLeft -= used;
  m_transaction.reset();
  if (m_bytesLeft == 0) {
    m_currentPosition = position;
    return;
  }
  m_currentPosition = m_walk.m_ring.Advance(m_currentPosition, used);
  m_walk.m_ring.Seek(m_currentPosition);
  ReadTransaction();
}

HFSPlusJournalBuffer::HFSPlusJournalBuffer(JournalSectorIo& io, const ::hfsplus::tJournalInfoBlock& infoBlock,
                                           const ::hfsplus::tJournalHeader& header, HFSPlusReplayItemsMap* replayMap,
                                           bool real, std::uint32_t granularity)
    : m_io(io),
      m_header(header),
      m_ring(io, infoBlock.offset.Get() + header.journalHeaderSize.Get(), infoBlock.offset.Get() + header.size.Get(),
             infoBlock.offset.Get() + header.start.Get(), granularity),
      m_endIterator(infoBlock.offset.Get() + header.end.Get()),
      m_replayMap(replayMap),
      m_real(real) {
  const std::uint64_t end = m_endIterator.Offset();
  if (end < m_ring.Begin() || end >= m_ring.End()) io.Damaged(JournalFault::kDamaged, "a ring end outside the ring");
  const std::uint32_t listSize = header.blockListHeaderSize.Get();
  if (listSize < ::hfsplus::kSmallestBlockListHeader || listSize > ::hfsplus::kLargestBlockListHeader)
    io.Damaged(JournalFault::kDamaged, hfsplus_journal_cpp::Said("a block list header of %llu bytes", listSize));
  const std::size_t alignment = std::max<std::size_t>(io.SectorSize(), 8);
  m_listBuffer.Allocate(listSize, alignment);
  std::memset(m_listBuffer.Data(), 0, listSize);
  m_dataBuffer.Allocate(HFSPlusTransaction::kDataBufferBytes, alignment);
}

HFSPlusTransactionIterator* HFSPlusJournalBuffer::First() {
  m_iterator.reset();
  m_iterator = std::make_unique<HFSPlusTransactionIterator>(*this);
  return m_iterator.get();
}

void HFSPlusJournalBuffer::CommitAll() {
  HFSPlusTransactionIterator* it = First();
  while (it->Offset() != End().Offset()) {
    (**it).Commit();
    (*it)++;
  }
}

}  // namespace hfsplus

// The journal.

EditorJournal::EditorJournal(HFSPlusProcessor& processor)
    : m_processor(processor), m_blockBytes(processor.GetBlockSectors() * processor.GetSectorSize()) {
  m_blockBuffer.Allocate(m_blockBytes, std::max<std::uint32_t>(processor.GetSectorSize(), 8));
  std::memset(m_blockBuffer.Data(), 0, m_blockBytes);
}

bool EditorJournal::IsVolumeJournaled() const {
  return (m_processor.attributes & ::hfsplus::kVolumeJournaled) != 0 && m_processor.journalInfoBlock != 0;
}

void EditorJournal::ReadJournalInfoBlock() {
  const std::uint64_t block = m_processor.journalInfoBlock;
  if (block >= m_processor.GetBlockCount() || block * m_processor.GetBlockSectors() >= m_processor.GetFSSectors())
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "journal info block", block, kDamageNoOffset,
                                  "%s: block %llu of a volume of %llu blocks", hfsplus_journal_cpp::kInfoBlockCorrupted,
                                  static_cast<unsigned long long>(block),
                                  static_cast<unsigned long long>(m_processor.GetBlockCount()));
  m_processor.Read(block * m_processor.GetBlockSectors(), m_processor.GetBlockSectors(), m_blockBuffer.Data());
  std::memcpy(&m_infoBlock, m_blockBuffer.Data(), sizeof m_infoBlock);
}

hfsplus::JournalVolume EditorJournal::Volume() const {
  return {m_blockBytes, m_processor.GetBlockCount(), m_processor.GetSectorSize(), m_processor.GetFSSectors()};
}

namespace hfsplus_journal_cpp { namespace {

// The processor's side of the seam: its own reads and writes, homes inside
// the volume, damage of the journal named by the journal's byte (the walk
// says where in the ring it went wrong).
class ProcessorSectorIo final : public hfsplus::JournalSectorIo {
 public:
  ProcessorSectorIo(HFSPlusProcessor& processor, std::uint64_t journalByte)
      : m_processor(processor), m_journalByte(journalByte) {}
  void ReadSectors(std::uint64_t first, std::uint64_t count, void* into) override {
    m_processor.Read(first, count, into);
  }
  void WriteSectors(std::uint64_t first, std::uint64_t count, const void* from) override {
    m_processor.Write(first, count, from);
  }
  std::uint32_t SectorSize() const override { return m_processor.GetSectorSize(); }
  std::uint64_t PartitionSectors() const override { return m_processor.GetFSSectors(); }
  std::uint64_t HomeSectors() const override { return VolumeSectors(m_processor); }
  [[noreturn]] void Damaged(hfsplus::JournalFault fault, const std::string& reason) const override {
    const char* what = kBufferCorrupted;
    switch (fault) {
      case hfsplus::JournalFault::kRingShape: what = kHeaderCorrupted; break;
      case hfsplus::JournalFault::kRingStep: what = kBufferTooSmall; break;
      case hfsplus::JournalFault::kDamaged: break;
    }
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "journal", kDamageSingle, m_journalByte, "%s: %s", what,
                                  reason.c_str());
  }

 private:
  HFSPlusProcessor& m_processor;
  std::uint64_t m_journalByte;
};

} }  // namespace hfsplus_journal_cpp

namespace hfsplus_journal_cpp { namespace {

// The processor's words for a journal it cannot open: damage of the info
// block or the header, named with its byte; a journal kept elsewhere is an
// internal error, as the processor has no way to read it.
class ProcessorOpenPolicy final : public hfsplus::JournalOpenPolicy {
 public:
  ProcessorOpenPolicy(unsigned long long infoBlock, unsigned long long infoByte)
      : m_infoBlock(infoBlock), m_infoByte(infoByte) {}
  [[noreturn]] void OnOtherDevice() const override { ThrowInternal(COMMON_LOCATION, kOtherDevice); }
  [[noreturn]] void NotInFileSystem(std::uint32_t flags) const override {
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "journal info block", m_infoBlock, m_infoByte, "%s: flags 0x%x",
                                  kInfoBlockCorrupted, flags);
  }
  [[noreturn]] void Misplaced(hfsplus::JournalPlaceFault fault, std::uint64_t offset,
                              std::uint64_t size) const override {
    if (fault == hfsplus::JournalPlaceFault::kHeaderOutOfVolume)
      ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "journal info block", m_infoBlock, m_infoByte, "%s: offset %llu",
                                    kHeaderOutOfVolume, static_cast<unsigned long long>(offset));
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "journal info block", m_infoBlock, m_infoByte, "%s: %llu bytes",
                                  kSizeInvalid, static_cast<unsigned long long>(size));
  }
  [[noreturn]] void HeaderDamaged(std::uint64_t offset) const override {
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "journal header", kDamageSingle, offset, "%s", kHeaderCorrupted);
  }

 private:
  unsigned long long m_infoBlock;
  unsigned long long m_infoByte;
};

} }  // namespace hfsplus_journal_cpp

bool EditorJournal::Replay(bool real) {
  if (!IsVolumeJournaled()) return false;
  if (m_replayMap.Size() != 0 && !real) return false;
  ReadJournalInfoBlock();
  const unsigned long long infoBlock = m_processor.journalInfoBlock;
  const hfsplus_journal_cpp::ProcessorOpenPolicy policy(infoBlock, infoBlock * m_blockBytes);
  hfsplus_journal_cpp::ProcessorSectorIo io(m_processor, m_infoBlock.offset.Get());
  if (hfsplus::OpenJournal(io, Volume(), m_infoBlock, m_header, policy) != hfsplus::JournalState::kPending)
    return false;

  // A real replay first reads every transaction it will apply without
  // writing: damage found anywhere in the journal leaves the volume as it
  // was, not half replayed.
  if (real) {
    hfsplus::HFSPlusReplayItemsMap scratch;
    ApplyTransactions(scratch, false);
  }
  ApplyTransactions(m_replayMap, real);
  if (real) NowMakeJournalEmpty();
  return true;
}

void EditorJournal::ApplyTransactions(hfsplus::HFSPlusReplayItemsMap& map, bool real) {
  hfsplus_journal_cpp::ProcessorSectorIo io(m_processor, m_infoBlock.offset.Get());
  hfsplus::HFSPlusJournalBuffer buffer(io, m_infoBlock, m_header, &map, real, kRingPieceBytes);
  buffer.CommitAll();
}

void EditorJournal::ReadByMeansOfRealReplay(const hfsplus::SectorRange& sectors, void* buffer) {
  if (sectors.IsNull()) return;
  m_processor.Read(sectors.first, sectors.Length(), buffer);
  if (m_replayMap.Size() == 0) return;
  const std::uint32_t ss = m_processor.GetSectorSize();
  hfsplus::HFSPlusReplaySequence seq = m_replayMap.Find(sectors);
  for (; !seq.Current().target.IsEmpty(); seq++) {
    const hfsplus::HFSPlusReplayItem& item = seq.Current();
    const hfsplus::SectorRange common = item.target.IntersectionWith(sectors);
    if (common.IsNull()) continue;
    m_processor.Read(item.source.first + (common.first - item.target.first), common.Length(),
                     static_cast<unsigned char*>(buffer) + static_cast<std::uint64_t>(ss) * (common.first - sectors.first));
  }
}

void EditorJournal::WriteUncounted(std::uint64_t sector, std::uint64_t count, const void* buffer) {
  const unsigned long long written = m_processor.sectorsWritten;
  m_processor.WriteKept(sector, count, buffer);
  m_processor.sectorsWritten = written;
}

void EditorJournal::NowMakeJournalEmpty() {
  std::memset(m_blockBuffer.Data(), 0, m_blockBytes);
  m_header.start.Set(m_header.end.Get());
  hfsplus::HFSPlusChecksum::CalculateFor(m_header);
  std::memcpy(m_blockBuffer.Data(), &m_header, sizeof m_header);
  m_processor.WriteKept(m_infoBlock.offset.Get() / m_processor.GetSectorSize(), m_processor.GetBlockSectors(),
                    m_blockBuffer.Data());
}

void EditorJournal::Initialize(const ::hfsplus::tHFSPlusForkData& infoBlockFork,
                                const ::hfsplus::tHFSPlusForkData& journalFork) {
  const std::uint32_t ss = m_processor.GetSectorSize();
  const std::uint64_t blockSectors = m_processor.GetBlockSectors();
  const std::uint64_t journalBlock = journalFork.extents.extent[0].startBlock.Get();
  const std::uint64_t infoBlock = infoBlockFork.extents.extent[0].startBlock.Get();
  const std::uint64_t j = journalBlock * blockSectors;
  const std::uint64_t o = j * ss;
  const std::uint64_t s = journalFork.logicalSize.Get();
  // Both places are checked before anything is read or written.
  if (hfsplus::CheckJournalPlace(Volume(), o, s) != hfsplus::JournalPlaceFault::kNone || infoBlock == 0 ||
      infoBlock >= m_processor.GetBlockCount())
    ThrowInternal(COMMON_LOCATION, hfsplus_journal_cpp::kCannotInitialize);

  std::memset(m_blockBuffer.Data(), 0, m_blockBytes);
  m_processor.Read(j, blockSectors, m_blockBuffer.Data());
  ::hfsplus::tJournalHeader old;
  std::memcpy(&old, m_blockBuffer.Data(), sizeof old);
  const std::uint64_t headerSize = old.journalHeaderSize.Get();
  const bool valid = old.magic.Get() == ::hfsplus::kJournalHeaderMagic &&
                     old.endian.Get() == ::hfsplus::kJournalEndianMark && hfsplus::HFSPlusChecksum::IsCorrectFor(old) &&
                     headerSize <= old.start.Get() && old.start.Get() < old.size.Get() && headerSize <= old.end.Get() &&
                     old.end.Get() < old.size.Get();
  std::uint32_t flags = ::hfsplus::kJournalInFS | ::hfsplus::kJournalNeedInit;
  if (valid) {
    old.start.Set(headerSize);
    old.end.Set(headerSize);
    old.size.Set(s);
    hfsplus::HFSPlusChecksum::CalculateFor(old);
    std::memcpy(m_blockBuffer.Data(), &old, sizeof old);
    WriteUncounted(j, 1, m_blockBuffer.Data());
    m_header = old;
    flags = ::hfsplus::kJournalInFS;
  }
  std::memset(m_blockBuffer.Data(), 0xDB, m_blockBytes);
  std::memset(m_blockBuffer.Data(), 0, sizeof(::hfsplus::tJournalInfoBlock));
  ::hfsplus::tJournalInfoBlock info{};
  info.flags.Set(flags);
  info.offset.Set(o);
  info.size.Set(s);
  std::memcpy(m_blockBuffer.Data(), &info, sizeof info);
  WriteUncounted(infoBlock * blockSectors, blockSectors, m_blockBuffer.Data());
  m_infoBlock = info;
}

}  // namespace resizer
