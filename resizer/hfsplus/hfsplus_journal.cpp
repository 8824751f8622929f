#include "resizer/hfsplus/hfsplus_journal.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "resizer/hfsplus/fs_hfsplus.h"

namespace resizer {

namespace {

constexpr const char kOtherDevice[] = "Internal error: Journal on other device is not supported";
constexpr const char kInfoBlockCorrupted[] = "Internal error: Journal info block is corrupted";
constexpr const char kHeaderOutOfVolume[] = "Internal error: Journal header is out of the volume";
constexpr const char kSizeInvalid[] = "Internal error: Journal size has invalid value";
constexpr const char kHeaderCorrupted[] = "Internal error: Journal header is corrupted";
constexpr const char kBufferCorrupted[] = "Internal error: Journal buffer is corrupted";
constexpr const char kBufferTooSmall[] = "Internal error: Journal buffer is more small as requested";
constexpr const char kCannotInitialize[] = "Internal error: Cannot initialize journal";

constexpr std::uint64_t kCancelledBlock = ~0ull;

// The sectors of the volume itself: replay writes nowhere else.
std::uint64_t VolumeSectors(const HFSPlusProcessor& p) {
  return std::min<std::uint64_t>(p.GetBlockCount() * p.GetBlockSectors(), p.GetFSSectors());
}

}  // namespace

namespace hfsplus {

// The checksums are the codec's; this face keeps the imaging side's shapes,
// where a check also leaves the computed value in the structure.
std::uint32_t HFSPlusChecksum::CalculateChecksum(const unsigned char* bytes, int length) {
  if (bytes == nullptr || length <= 0) return ::hfsplus::JournalChecksum({});
  return ::hfsplus::JournalChecksum(std::span<const unsigned char>(bytes, static_cast<std::size_t>(length)));
}

void HFSPlusChecksum::CalculateFor(::hfsplus::tJournalHeader& header) { ::hfsplus::SealJournalHeader(header); }

// The list's header is followed by its entry 0 in the caller's buffer: the
// checksum covers both.
void HFSPlusChecksum::CalculateFor(::hfsplus::tBlockListHeader& list) {
  ::hfsplus::SealBlockList(std::span<unsigned char, ::hfsplus::kBlockListChecksumBytes>(
      reinterpret_cast<unsigned char*>(&list), ::hfsplus::kBlockListChecksumBytes));
}

bool HFSPlusChecksum::IsCorrectFor(::hfsplus::tJournalHeader& header) {
  const bool sealed = ::hfsplus::JournalHeaderSealed(header);
  CalculateFor(header);
  return sealed;
}

bool HFSPlusChecksum::IsCorrectFor(::hfsplus::tBlockListHeader& list) {
  const bool sealed = ::hfsplus::BlockListSealed(std::span<const unsigned char, ::hfsplus::kBlockListChecksumBytes>(
      reinterpret_cast<const unsigned char*>(&list), ::hfsplus::kBlockListChecksumBytes));
  CalculateFor(list);
  return sealed;
}

// The ring.

HFSPlusJournalCircularBuffer::HFSPlusJournalCircularBuffer(HFSPlusProcessor& processor, const HFSPlusFSParams& params,
                                                           std::uint64_t ringBegin, std::uint64_t ringEnd,
                                                           std::uint64_t offset)
    : m_processor(processor), m_params(params), m_ringBegin(ringBegin), m_ringEnd(ringEnd), m_offset(offset) {
  if (ringEnd <= ringBegin || offset < ringBegin || offset >= ringEnd) ThrowInternal(COMMON_LOCATION, kHeaderCorrupted);
  m_buffer.Allocate(kBufferLength, std::max<std::uint32_t>(params.sectorSize, 8));
  std::memset(m_buffer.Data(), 0, kBufferLength);
}

void HFSPlusJournalCircularBuffer::ShiftOffsetByLength(std::uint64_t length) {
  m_offset = Advance(m_offset, length);
}

std::uint64_t HFSPlusJournalCircularBuffer::Advance(std::uint64_t from, std::uint64_t length) const {
  if (length >= RingLength()) ThrowInternal(COMMON_LOCATION, kBufferTooSmall);
  const std::uint64_t room = m_ringEnd - from;
  return length < room ? from + length : m_ringBegin + (length - room);
}

void HFSPlusJournalCircularBuffer::Seek(std::uint64_t offset) {
  if (offset < m_ringBegin || offset >= m_ringEnd) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
  ClearQueue();
  m_offset = offset;
}

void HFSPlusJournalCircularBuffer::Granulate(SectorRange bytes) {
  while (bytes.Length() != 0) m_pieces.Add(bytes.ChopInTwoPartsByLength(kBufferLength));
}

HFSPlusJournalCircularBuffer& HFSPlusJournalCircularBuffer::operator>>(std::uint64_t length) {
  ClearQueue();
  if (length >= RingLength()) ThrowInternal(COMMON_LOCATION, kBufferTooSmall);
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
  if (length > RingLength()) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
  const std::uint64_t into = m_offset - m_ringBegin;
  m_offset = into < length ? m_ringEnd - (length - into) : m_offset - length;
  return *this;
}

const unsigned char* HFSPlusJournalCircularBuffer::Pop(std::uint32_t& size, std::uint64_t& sector, bool read) {
  size = 0;
  sector = 0;
  if (QueueEmpty()) return nullptr;
  const std::uint32_t ss = m_params.sectorSize;
  const auto check = [&](const SectorRange& piece) {
    if (piece.first % ss != 0 || piece.Length() % ss != 0 || piece.Length() > kBufferLength)
      ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
  };
  SectorRange& front = m_pieces.At(0);
  check(front);
  sector = front.first / ss;
  if (!read) {
    size = static_cast<std::uint32_t>(front.Length());
    m_pieces.Delete(0);
    return m_buffer.Data();
  }
  while (size < kBufferLength && !QueueEmpty()) {
    SectorRange& piece = m_pieces.At(0);
    check(piece);
    const std::uint64_t g = std::min<std::uint64_t>(piece.Length(), kBufferLength - size);
    m_processor.Read(piece.first / ss, g / ss, m_buffer.Data() + size);
    size += static_cast<std::uint32_t>(g);
    piece.ChopInTwoPartsByLength(g);
    if (piece.Length() == 0) m_pieces.Delete(0);
  }
  return m_buffer.Data();
}

// Transactions.

HFSPlusTransaction::HFSPlusTransaction(HFSPlusProcessor& processor, const HFSPlusFSParams& params,
                                       const ::hfsplus::tJournalHeader& header, HFSPlusJournalCircularBuffer& ring,
                                       AlignedBuffer& listBuffer, std::uint64_t bytesLeft,
                                       HFSPlusReplayItemsMap& replayMap, bool real)
    : m_processor(processor),
      m_params(params),
      m_ring(ring),
      m_listBuffer(listBuffer),
      m_replayMap(replayMap),
      m_real(real) {
  const std::uint32_t listSize = header.blockListHeaderSize.Get();
  // A block list header never reaches past the journal's end.
  if (listSize > bytesLeft) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
  unsigned char* list = m_listBuffer.Data();
  std::memset(list, 0, listSize);
  m_ring >> listSize;
  std::uint32_t size = 0;
  std::uint64_t sector = 0;
  const unsigned char* data = m_ring.Pop(size, sector, true);
  if (data == nullptr || size < ::hfsplus::kBlockListChecksumBytes) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
  ::hfsplus::tBlockListHeader head;
  std::memcpy(&head, data, sizeof head);
  unsigned char first32[::hfsplus::kBlockListChecksumBytes];
  std::memcpy(first32, data, sizeof first32);
  ::hfsplus::tBlockListHeader& probe = *reinterpret_cast<::hfsplus::tBlockListHeader*>(first32);
  if (!HFSPlusChecksum::IsCorrectFor(probe)) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);

  m_blockCount = head.numBlocks.Get();
  m_bytesUsed = head.bytesUsed.Get();
  m_flags = head.flags.Get();
  // The table must fit in the header it belongs to.
  const std::uint64_t tableBytes = 16ull * (m_blockCount + 1ull);
  if (tableBytes > listSize) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
  std::uint64_t copied = 0;
  while (copied < tableBytes) {
    const std::uint64_t take = std::min<std::uint64_t>(size, tableBytes - copied);
    std::memcpy(list + copied, data, take);
    copied += take;
    if (copied < tableBytes) {
      data = m_ring.Pop(size, sector, true);
      if (data == nullptr) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
    }
  }
  m_ring.ClearQueue();

  // Every byte the list claims is its header and its blocks, and all lie
  // before the journal's end; every block goes home inside the volume.
  const std::uint32_t ss = m_params.sectorSize;
  const std::uint64_t volumeSectors = VolumeSectors(m_processor);
  std::uint64_t sum = listSize;
  for (unsigned int i = 1; i < m_blockCount; ++i) {
    const ::hfsplus::tBlockInfo& e = Entry(i);
    const std::uint64_t bytes = e.bsize.Get();
    sum += bytes;
    if (e.bnum.Get() == kCancelledBlock) continue;
    if (bytes % ss != 0) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
    const std::uint64_t home = e.bnum.Get();
    if (home > volumeSectors || bytes / ss > volumeSectors - home) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
  }
  if (sum != m_bytesUsed || m_bytesUsed > bytesLeft) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
}

const ::hfsplus::tBlockInfo& HFSPlusTransaction::Entry(unsigned int i) const {
  return *reinterpret_cast<const ::hfsplus::tBlockInfo*>(m_listBuffer.Data() + 16ull * (i + 1ull));
}

void HFSPlusTransaction::Commit() {
  const std::uint32_t ss = m_params.sectorSize;
  const std::uint32_t listSize = m_bytesUsed - [&] {
    std::uint64_t blocks = 0;
    for (unsigned int i = 1; i < m_blockCount; ++i) blocks += Entry(i).bsize.Get();
    return static_cast<std::uint32_t>(blocks);
  }();
  std::uint32_t size = 0;
  std::uint64_t sector = 0;
  if ((m_flags & ::hfsplus::kBlockListCheckChecksums) != 0) {
    for (unsigned int i = 1; i < m_blockCount; ++i) {
      const ::hfsplus::tBlockInfo& e = Entry(i);
      m_ring >> e.bsize.Get();
      if (e.bnum.Get() == kCancelledBlock) continue;
      const unsigned char* data = m_ring.Pop(size, sector, true);
      if (data == nullptr || size != e.bsize.Get()) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
      if (!m_ring.QueueEmpty()) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
      if (HFSPlusChecksum::CalculateChecksum(data, static_cast<int>(size)) != e.checksum.Get()) {
        m_badChecksum = true;
        return;
      }
    }
    m_ring << (m_bytesUsed - listSize);
  }
  for (unsigned int i = 1; i < m_blockCount; ++i) {
    const ::hfsplus::tBlockInfo& e = Entry(i);
    m_ring >> e.bsize.Get();
    if (e.bnum.Get() == kCancelledBlock) continue;
    std::uint64_t done = 0;
    while (!m_ring.QueueEmpty()) {
      if (done * ss == e.bsize.Get()) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
      const unsigned char* data = m_ring.Pop(size, sector, m_real);
      const std::uint64_t n = size / ss;
      if (m_real) {
        m_processor.Write(e.bnum.Get() + done, n, data);
      } else {
        m_replayMap.Add(HFSPlusReplayItem(SectorRange::FromLength(e.bnum.Get() + done, n),
                                          SectorRange::FromLength(sector, n)));
      }
      done += n;
    }
  }
  m_ring.ClearQueue();
}

// Iteration.

HFSPlusTransactionIterator::HFSPlusTransactionIterator(HFSPlusProcessor& processor, const HFSPlusFSParams& params,
                                                       const ::hfsplus::tJournalHeader& header,
                                                       HFSPlusJournalCircularBuffer& ring, AlignedBuffer& listBuffer,
                                                       std::uint64_t end, HFSPlusReplayItemsMap& replayMap, bool real)
    : HFSPlusTransactionLightIterator(end),
      m_processor(processor),
      m_params(params),
      m_header(header),
      m_ring(ring),
      m_listBuffer(listBuffer),
      m_replayMap(replayMap),
      m_real(real),
      m_currentPosition(ring.Offset()),
      m_bytesLeft(ring.Distance(ring.Offset(), end)),
      // Every list takes at least its header, so no more lists fit.
      m_transactionsLeft(ring.RingLength() / header.blockListHeaderSize.Get()) {
  ReadTransaction();
}

void HFSPlusTransactionIterator::ReadTransaction() {
  m_transaction.reset();
  if (m_currentPosition == position) return;
  if (m_transactionsLeft-- == 0) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
  m_transaction = std::make_unique<HFSPlusTransaction>(m_processor, m_params, m_header, m_ring, m_listBuffer,
                                                       m_bytesLeft, m_replayMap, m_real);
}

HFSPlusTransaction& HFSPlusTransactionIterator::operator*() {
  if (m_transaction == nullptr) ThrowInternal(COMMON_LOCATION, kBufferCorrupted);
  return *m_transaction;
}

void HFSPlusTransactionIterator::operator++(int) {
  if (m_transaction == nullptr || m_currentPosition == position || m_transaction->BadChecksum()) {
    m_currentPosition = position;
    m_transaction.reset();
    return;
  }
  // The list was checked to end at or before the journal's end: the next
  // one starts right after its bytes.
  const std::uint64_t used = m_transaction->BytesUsed();
  m_bytesLeft -= used;
  m_transaction.reset();
  if (m_bytesLeft == 0) {
    m_currentPosition = position;
    return;
  }
  m_currentPosition = m_ring.Advance(m_currentPosition, used);
  m_ring.Seek(m_currentPosition);
  ReadTransaction();
}

HFSPlusJournalBuffer::HFSPlusJournalBuffer(HFSPlusProcessor& processor, const HFSPlusFSParams& params,
                                           const ::hfsplus::tJournalInfoBlock& infoBlock,
                                           const ::hfsplus::tJournalHeader& header, HFSPlusReplayItemsMap& replayMap,
                                           bool real)
    : m_processor(processor),
      m_params(params),
      m_header(header),
      m_ring(processor, params, infoBlock.offset.Get() + header.journalHeaderSize.Get(),
             infoBlock.offset.Get() + header.size.Get(), infoBlock.offset.Get() + header.start.Get()),
      m_endIterator(infoBlock.offset.Get() + header.end.Get()),
      m_replayMap(replayMap),
      m_real(real) {
  m_listBuffer.Allocate(header.blockListHeaderSize.Get(), std::max<std::uint32_t>(params.sectorSize, 8));
  std::memset(m_listBuffer.Data(), 0, header.blockListHeaderSize.Get());
}

HFSPlusTransactionIterator* HFSPlusJournalBuffer::First() {
  m_iterator.reset();
  m_iterator = std::make_unique<HFSPlusTransactionIterator>(m_processor, m_params, m_header, m_ring, m_listBuffer,
                                                            m_endIterator.Offset(), m_replayMap, m_real);
  return m_iterator.get();
}

}  // namespace hfsplus

// The journal.

HFSPlusJournal::HFSPlusJournal(HFSPlusProcessor& processor)
    : m_processor(processor), m_blockBytes(processor.GetBlockSectors() * processor.GetSectorSize()) {
  m_blockBuffer.Allocate(m_blockBytes, std::max<std::uint32_t>(processor.GetSectorSize(), 8));
  std::memset(m_blockBuffer.Data(), 0, m_blockBytes);
}

bool HFSPlusJournal::IsVolumeJournaled() const {
  return (m_processor.attributes & ::hfsplus::kVolumeJournaled) != 0 && m_processor.journalInfoBlock != 0;
}

void HFSPlusJournal::ReadJournalInfoBlock() {
  const std::uint64_t block = m_processor.journalInfoBlock;
  if (block >= m_processor.GetBlockCount()) ThrowInternal(COMMON_LOCATION, kInfoBlockCorrupted);
  m_processor.Read(block * m_processor.GetBlockSectors(), m_processor.GetBlockSectors(), m_blockBuffer.Data());
  std::memcpy(&m_infoBlock, m_blockBuffer.Data(), sizeof m_infoBlock);
}

void HFSPlusJournal::ReadJournalHeader() {
  m_processor.Read(m_infoBlock.offset.Get() / m_processor.GetSectorSize(), m_processor.GetBlockSectors(),
                   m_blockBuffer.Data());
  std::memcpy(&m_header, m_blockBuffer.Data(), sizeof m_header);
}

bool HFSPlusJournal::IsJournalHeaderOutOfTheVolume(std::uint64_t offset) const {
  const std::uint64_t n = m_processor.GetBlockCount();
  if (n <= 2) return true;
  // The header is read and written as whole sectors at the offset: one
  // inside a sector would put them over the bytes before the journal.
  return offset < m_blockBytes || offset >= m_blockBytes * (n - 2) || offset % m_processor.GetSectorSize() != 0;
}

bool HFSPlusJournal::IsJournalSizeInvalid(std::uint64_t size, std::uint64_t offset) const {
  const std::uint64_t n = m_processor.GetBlockCount();
  if (size < kMinJournalSize || size > kMaxJournalSize) return true;
  if (n <= 2 || size >= n * m_blockBytes) return true;
  return size + offset >= m_blockBytes * (n - 2);
}

bool HFSPlusJournal::IsJournalHeaderSizeInvalid() const {
  return m_header.journalHeaderSize.Get() != m_processor.GetSectorSize();
}

bool HFSPlusJournal::Replay(bool real) {
  if (!IsVolumeJournaled()) return false;
  if (m_replayMap.Size() != 0 && !real) return false;
  ReadJournalInfoBlock();
  const std::uint32_t flags = m_infoBlock.flags.Get();
  if ((flags & ::hfsplus::kJournalOnOtherDevice) != 0) ThrowInternal(COMMON_LOCATION, kOtherDevice);
  if ((flags & ::hfsplus::kJournalNeedInit) != 0) return false;
  if ((flags & ::hfsplus::kJournalInFS) == 0) ThrowInternal(COMMON_LOCATION, kInfoBlockCorrupted);
  const std::uint64_t offset = m_infoBlock.offset.Get();
  if (IsJournalHeaderOutOfTheVolume(offset)) ThrowInternal(COMMON_LOCATION, kHeaderOutOfVolume);
  if (IsJournalSizeInvalid(m_infoBlock.size.Get(), offset)) ThrowInternal(COMMON_LOCATION, kSizeInvalid);

  ReadJournalHeader();
  if (!::hfsplus::JournalHeaderUsable(m_header, m_infoBlock.size.Get(), m_processor.GetSectorSize()))
    ThrowInternal(COMMON_LOCATION, kHeaderCorrupted);
  if (m_header.start.Get() == m_header.end.Get()) return false;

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

void HFSPlusJournal::ApplyTransactions(hfsplus::HFSPlusReplayItemsMap& map, bool real) {
  const hfsplus::HFSPlusFSParams params{m_processor.GetSectorSize(), m_processor.GetBlockSectors()};
  hfsplus::HFSPlusJournalBuffer buffer(m_processor, params, m_infoBlock, m_header, map, real);
  hfsplus::HFSPlusTransactionIterator* it = buffer.First();
  while (it->Offset() != buffer.End().Offset()) {
    (**it).Commit();
    (*it)++;
  }
}

void HFSPlusJournal::ReadByMeansOfRealReplay(const hfsplus::SectorRange& sectors, void* buffer) {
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

void HFSPlusJournal::WriteUncounted(std::uint64_t sector, std::uint64_t count, const void* buffer) {
  const unsigned long long written = m_processor.sectorsWritten;
  m_processor.WriteKept(sector, count, buffer);
  m_processor.sectorsWritten = written;
}

void HFSPlusJournal::NowMakeJournalEmpty() {
  std::memset(m_blockBuffer.Data(), 0, m_blockBytes);
  m_header.start.Set(m_header.end.Get());
  hfsplus::HFSPlusChecksum::CalculateFor(m_header);
  std::memcpy(m_blockBuffer.Data(), &m_header, sizeof m_header);
  m_processor.WriteKept(m_infoBlock.offset.Get() / m_processor.GetSectorSize(), m_processor.GetBlockSectors(),
                    m_blockBuffer.Data());
}

void HFSPlusJournal::Initialize(const ::hfsplus::tHFSPlusForkData& infoBlockFork,
                                const ::hfsplus::tHFSPlusForkData& journalFork) {
  const std::uint32_t ss = m_processor.GetSectorSize();
  const std::uint64_t blockSectors = m_processor.GetBlockSectors();
  const std::uint64_t journalBlock = journalFork.extents.extent[0].startBlock.Get();
  const std::uint64_t infoBlock = infoBlockFork.extents.extent[0].startBlock.Get();
  const std::uint64_t j = journalBlock * blockSectors;
  const std::uint64_t o = j * ss;
  const std::uint64_t s = journalFork.logicalSize.Get();
  // Both places are checked before anything is read or written.
  if (IsJournalHeaderOutOfTheVolume(o) || IsJournalSizeInvalid(s, o) || infoBlock == 0 ||
      infoBlock >= m_processor.GetBlockCount())
    ThrowInternal(COMMON_LOCATION, kCannotInitialize);

  std::memset(m_blockBuffer.Data(), 0, m_blockBytes);
  m_processor.Read(j, blockSectors, m_blockBuffer.Data());
  ::hfsplus::tJournalHeader old;
  std::memcpy(&old, m_blockBuffer.Data(), sizeof old);
  const std::uint64_t headerSize = old.journalHeaderSize.Get();
  ::hfsplus::tJournalHeader probe = old;
  const bool valid = old.magic.Get() == ::hfsplus::kJournalHeaderMagic &&
                     old.endian.Get() == ::hfsplus::kJournalEndianMark && hfsplus::HFSPlusChecksum::IsCorrectFor(probe) &&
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
