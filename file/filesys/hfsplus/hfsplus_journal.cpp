#include "file/filesys/hfsplus/hfsplus_journal.h"

#include <algorithm>
#include <cstring>

#include "common/text_table.h"
#include "file/file_error.h"

namespace hfsplus {

namespace {

constexpr unsigned int kBlockListEntryBytes = 16;
constexpr unsigned int kSmallestBlockList = kSmallestBlockListHeader;
constexpr unsigned int kLargestBlockList = kLargestBlockListHeader;

std::uint64_t Le64(const unsigned char* p) { return Common::LoadLE64(p); }
std::uint32_t Le32(const unsigned char* p) { return Common::LoadLE32(p); }
std::uint16_t Le16(const unsigned char* p) { return Common::LoadLE16(p); }

}  // namespace

// --- HFSPlusChecksum ---

// The checksums are the codec's, as on the imaging side.
std::uint32_t HFSPlusChecksum::CalculateChecksum(const unsigned char* bytes, std::size_t length) {
  return JournalChecksum(std::span<const unsigned char>(bytes, bytes == nullptr ? 0 : length));
}

void HFSPlusChecksum::CalculateFor(tJournalHeader& header) { SealJournalHeader(header); }

bool HFSPlusChecksum::IsCorrectFor(const tJournalHeader& header) { return JournalHeaderSealed(header); }

void HFSPlusChecksum::CalculateFor(unsigned char* blockList) {
  SealBlockList(std::span<unsigned char, kBlockListChecksumBytes>(blockList, kBlockListChecksumBytes));
}

bool HFSPlusChecksum::IsCorrectFor(const unsigned char* blockList) {
  return BlockListSealed(std::span<const unsigned char, kBlockListChecksumBytes>(blockList, kBlockListChecksumBytes));
}

// --- HFSPlusJournalCircularBuffer ---

HFSPlusJournalCircularBuffer::HFSPlusJournalCircularBuffer(HFSPlusDriver* driver, unsigned long long start,
                                                           unsigned long long end, unsigned long long position,
                                                           unsigned int granularity)
    : m_driver(driver), m_start(start), m_end(end), m_position(position), m_granularity(granularity) {
  if (driver == nullptr) ThrowUnsupported(COMMON_LOCATION);
  const unsigned long long sector = driver->GetSectorSize();
  if (start >= end || position < start || position >= end || granularity == 0 || granularity % sector != 0 ||
      start % sector != 0 || end % sector != 0 || end > driver->SectorCount() * sector)
    ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a ring that does not fit the volume");
}

HFSPlusJournalCircularBuffer& HFSPlusJournalCircularBuffer::operator>>(unsigned long long n) {
  m_queue.clear();
  // A transaction larger than the whole ring is damage: no journal writer
  // makes one.
  if (n >= RingBytes()) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a ring step of %llu bytes", static_cast<unsigned long long>(n));
  if (n == 0) return *this;
  const unsigned long long before = std::min(n, m_end - m_position);
  Granulate(AreaLimits<unsigned long long>::FromLength(m_position, before));
  ShiftOffsetByLength(before);
  if (before < n) {
    Granulate(AreaLimits<unsigned long long>::FromLength(m_start, n - before));
    ShiftOffsetByLength(n - before);
  }
  return *this;
}

HFSPlusJournalCircularBuffer& HFSPlusJournalCircularBuffer::operator<<(unsigned long long n) {
  m_queue.clear();
  if (n > RingBytes()) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a ring step of %llu bytes", static_cast<unsigned long long>(n));
  const unsigned long long behind = m_position - m_start;
  m_position = n <= behind ? m_position - n : m_end - (n - behind);
  if (m_position == m_end) m_position = m_start;
  return *this;
}

void HFSPlusJournalCircularBuffer::Granulate(const AreaLimits<unsigned long long>& area) {
  if (area.IsEmpty()) return;
  unsigned long long first = area.First();
  unsigned long long left = area.Length();
  while (left != 0) {
    const unsigned long long piece = std::min<unsigned long long>(left, m_granularity);
    m_queue.push_back(AreaLimits<unsigned long long>::FromLength(first, piece));
    first += piece;
    left -= piece;
  }
}

void HFSPlusJournalCircularBuffer::ShiftOffsetByLength(unsigned long long n) {
  if (n >= RingBytes()) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a ring step of %llu bytes", static_cast<unsigned long long>(n));
  // The position wraps at the ring's end; as every position and length is
  // whole sectors this is the same as wrapping at end - 1.
  const unsigned long long ahead = m_end - m_position;
  m_position = n < ahead ? m_position + n : m_start + (n - ahead);
}

const unsigned char* HFSPlusJournalCircularBuffer::Pop(unsigned long long& bytes, unsigned long long& sector,
                                                        bool read) {
  bytes = 0;
  sector = 0;
  if (m_queue.empty()) return nullptr;
  const AreaLimits<unsigned long long> piece = m_queue.front();
  m_queue.pop_front();
  const unsigned long long sectorBytes = m_driver->GetSectorSize();
  const unsigned long long length = piece.Length();
  if (piece.First() % sectorBytes != 0 || length % sectorBytes != 0 || length > m_granularity ||
      piece.First() < m_start || piece.Last() >= m_end)
    ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a ring piece outside the ring");
  bytes = length;
  sector = piece.First() / sectorBytes;
  if (!read) return nullptr;
  m_piece.resize(static_cast<std::size_t>(length));
  m_driver->CopyFromVolume(m_piece.data(), sector, 0, length);
  return m_piece.data();
}

// --- HFSPlusTransaction ---

HFSPlusTransaction::HFSPlusTransaction(HFSPlusDriver* driver, const tJournalHeader& header,
                                       HFSPlusJournalCircularBuffer& ring, std::vector<unsigned char>& blockList,
                                       HFSPlusReplayItemsMap* remap, HFSPlusReplayMode mode,
                                       SectorAreaSet& flushSet, std::vector<unsigned char>& data)
    : m_driver(driver),
      m_header(header),
      m_ring(ring),
      m_blockList(blockList),
      m_remap(remap),
      m_mode(mode),
      m_flushSet(flushSet),
      m_data(data) {
  const unsigned long long listBytes = header.blockListHeaderSize.Get();
  if (listBytes < kSmallestBlockList || listBytes > kLargestBlockList || m_blockList.size() < listBytes)
    ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a block list header of %llu bytes", listBytes);
  std::fill(m_blockList.begin(), m_blockList.begin() + static_cast<std::ptrdiff_t>(listBytes), 0);
  m_ring >> listBytes;
  unsigned long long bytes = 0, sector = 0;
  const unsigned char* piece = m_ring.Pop(bytes, sector, true);
  if (piece == nullptr || bytes < kBlockListChecksumBytes) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a block list cut short");
  if (!HFSPlusChecksum::IsCorrectFor(piece)) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a block list checksum");
  m_entries = Le16(piece + 2);
  m_bytesUsed = Le32(piece + 4);
  m_flags = Le32(piece + 12);
  const unsigned long long needed = sizeof(tBlockListHeader) + static_cast<unsigned long long>(m_entries) * kBlockListEntryBytes;
  // The entries must fit the block list the header announces.
  if (needed > listBytes) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a block list of %llu bytes past its %llu", static_cast<unsigned long long>(needed), listBytes);
  unsigned long long copied = 0;
  while (copied < needed) {
    if (piece == nullptr) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a block list cut short");
    const unsigned long long n = std::min(bytes, needed - copied);
    std::memcpy(m_blockList.data() + copied, piece, static_cast<std::size_t>(n));
    copied += n;
    if (copied < needed) piece = m_ring.Pop(bytes, sector, true);
  }
  m_ring.DropQueue();

  // Every entry is whole sectors, its home inside the partition, and the
  // transaction's size is exactly its block list and its blocks.
  const unsigned long long sectorBytes = m_driver->GetSectorSize();
  const unsigned long long partition = m_driver->SectorCount();
  unsigned long long total = listBytes;
  for (unsigned int i = 1; i < m_entries; ++i) {
    const std::uint32_t size = EntryBytes(i);
    if (size % sectorBytes != 0) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a block of %llu bytes, not whole sectors", static_cast<unsigned long long>(size));
    total += size;
    const std::uint64_t home = Home(i);
    if (home == kNoHome) continue;
    if (home > partition || size / sectorBytes > partition - home) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a block at sector %llu past the volume", static_cast<unsigned long long>(home));
  }
  if (total != m_bytesUsed) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a transaction of %llu bytes that says %llu", static_cast<unsigned long long>(total), static_cast<unsigned long long>(m_bytesUsed));
}

std::uint64_t HFSPlusTransaction::Home(unsigned int i) const {
  return Le64(m_blockList.data() + sizeof(tBlockListHeader) + i * kBlockListEntryBytes);
}

std::uint32_t HFSPlusTransaction::EntryBytes(unsigned int i) const {
  return Le32(m_blockList.data() + sizeof(tBlockListHeader) + i * kBlockListEntryBytes + 8);
}

std::uint32_t HFSPlusTransaction::EntryChecksum(unsigned int i) const {
  return Le32(m_blockList.data() + sizeof(tBlockListHeader) + i * kBlockListEntryBytes + 12);
}

void HFSPlusTransaction::Commit() {
  const unsigned long long sectorBytes = m_driver->GetSectorSize();
  const unsigned long long listBytes = m_header.blockListHeaderSize.Get();
  const bool checked = (m_flags & kBlockListCheckChecksums) != 0;
  m_kept.assign(m_entries, 0);
  if (checked) {
    for (unsigned int i = 1; i < m_entries; ++i) {
      m_ring >> EntryBytes(i);
      if (Home(i) == kNoHome) continue;
      unsigned long long total = 0, bytes = 0, sector = 0;
      while (const unsigned char* piece = m_ring.Pop(bytes, sector, true)) {
        if (bytes > m_data.size() - total) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a block past its transaction's data");
        std::memcpy(m_data.data() + total, piece, static_cast<std::size_t>(bytes));
        total += bytes;
      }
      if (total != EntryBytes(i)) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a block of another length than its entry");
      m_kept[i] = HFSPlusChecksum::CalculateChecksum(m_data.data(), static_cast<std::size_t>(total));
      if (m_kept[i] != EntryChecksum(i)) {
        // A torn transaction ends the journal: it and what follows are not applied.
        m_stop = true;
        return;
      }
    }
    m_ring << (m_bytesUsed - listBytes);
  }
  for (unsigned int i = 1; i < m_entries; ++i) {
    const std::uint32_t size = EntryBytes(i);
    m_ring >> size;
    const std::uint64_t home = Home(i);
    if (home == kNoHome) continue;
    if (checked && m_kept[i] != EntryChecksum(i)) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a block checksum");
    unsigned long long done = 0, bytes = 0, sector = 0;
    const bool real = m_mode == HFSPlusReplayMode::kReal;
    while (true) {
      const unsigned char* piece = m_ring.Pop(bytes, sector, real);
      if (bytes == 0) break;
      const unsigned long long sectors = bytes / sectorBytes;
      if (done + sectors > size / sectorBytes) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a block longer than its entry");
      const SectorArea homeArea = SectorArea::FromLength(home + done, sectors);
      if (real) {
        GetBuffer buffer(m_driver);
        buffer.For(homeArea).WriteFrom(piece, bytes);
        buffer.PrepareForFlush(m_flushSet);
      } else if (m_remap != nullptr) {
        m_remap->Add(HFSPlusReplayItem(homeArea, SectorArea::FromLength(sector, sectors)));
      }
      done += sectors;
    }
    if (done * sectorBytes != size) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a block shorter than its entry");
  }
}

// --- HFSPlusTransactionIterator ---

HFSPlusTransactionIterator::HFSPlusTransactionIterator(HFSPlusJournalBuffer& walk)
    : HFSPlusTransactionLightIterator(walk.m_ring.Position()), m_walk(walk) {
  ReadAt(m_position);
}

void HFSPlusTransactionIterator::ReadAt(unsigned long long position) {
  m_position = position;
  m_current = std::make_unique<HFSPlusTransaction>(m_walk.m_driver, m_walk.m_header, m_walk.m_ring,
                                                   m_walk.m_blockList, m_walk.m_remap, m_walk.m_mode,
                                                   m_walk.m_flushSet, m_walk.m_data);
  // A transaction must end at or before the header's end position.
  if (m_current->BytesUsed() > m_walk.m_remaining) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a transaction past the ring's used bytes");
}

HFSPlusTransaction& HFSPlusTransactionIterator::operator*() const {
  if (!m_current) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "no transaction to read");
  return *m_current;
}

void HFSPlusTransactionIterator::operator++(int) {
  const unsigned long long end = m_walk.m_endIterator.Offset();
  if (m_position == end) return;
  const bool stop = m_current && m_current->IsStopped();
  const unsigned long long used = m_current ? m_current->BytesUsed() : 0;
  m_current.reset();
  if (stop) {
    m_position = end;
    return;
  }
  m_walk.m_remaining -= used;
  if (m_walk.m_remaining == 0) {
    // The walk must land exactly on the end position.
    if (m_walk.m_ring.Position() != end) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "the ring ends inside a transaction");
    m_position = end;
    return;
  }
  if (m_walk.m_ring.Position() == end) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a transaction that does not move the ring");
  ReadAt(m_walk.m_ring.Position());
}

// --- HFSPlusJournalBuffer ---

HFSPlusJournalBuffer::HFSPlusJournalBuffer(HFSPlusDriver* driver, const tJournalInfoBlock& info,
                                           const tJournalHeader& header, HFSPlusReplayItemsMap* remap,
                                           unsigned int blockSize, HFSPlusReplayMode mode, SectorAreaSet& flushSet)
    : m_driver(driver),
      m_info(info),
      m_header(header),
      m_ring(driver, info.offset.Get() + header.journalHeaderSize.Get(), info.offset.Get() + info.size.Get(),
             info.offset.Get() + header.start.Get(), blockSize),
      m_endIterator(info.offset.Get() + header.end.Get()),
      m_blockList(HFSPlusTransaction::kBlockListBufferBytes),
      m_data(HFSPlusTransaction::kDataBufferBytes),
      m_remap(remap),
      m_mode(mode),
      m_flushSet(flushSet) {
  const unsigned long long start = m_ring.Position();
  const unsigned long long end = m_endIterator.Offset();
  if (end < m_ring.Start() || end >= m_ring.End()) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "a ring end outside the ring");
  m_remaining = end >= start ? end - start : m_ring.RingBytes() - (start - end);
}

HFSPlusTransactionIterator& HFSPlusJournalBuffer::First() {
  m_iterator = std::make_unique<HFSPlusTransactionIterator>(*this);
  return *m_iterator;
}

// --- HFSPlusJournal ---

HFSPlusJournal::HFSPlusJournal(HFSPlusDriver* driver, const tHFSPlusVolumeHeader& raw, HFSPlusReplayItemsMap* remap)
    : HFSPlusJournalBase(driver, nullptr, remap),
      m_attributes(raw.attributes.Get()),
      m_infoBlock(raw.journalInfoBlock.Get()),
      m_blockSize(raw.blockSize.Get()),
      m_totalBlocks(raw.totalBlocks.Get()) {
  if (!IsVolumeJournaled()) ThrowUnsupported(COMMON_LOCATION);
  const unsigned long long sectorBytes = driver->GetSectorSize();
  if (m_blockSize < sectorBytes || (m_blockSize & (m_blockSize - 1)) != 0) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "block size %u", static_cast<unsigned int>(m_blockSize));
  const unsigned long long infoSector = BlockToSector(m_infoBlock);
  if (m_infoBlock >= m_totalBlocks || infoSector >= driver->SectorCount()) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "info block %llu", static_cast<unsigned long long>(m_infoBlock));
  driver->CopyFromVolume(&m_info, infoSector, 0, sizeof m_info);

  const std::uint32_t flags = m_info.flags.Get();
  if ((flags & kJournalOnOtherDevice) != 0) ThrowUnsupported(COMMON_LOCATION);
  if ((flags & kJournalInFS) == 0) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "not kept in the file system");
  const unsigned long long offset = m_info.offset.Get();
  const unsigned long long size = m_info.size.Get();
  if (IsJournalHeaderOutOfTheVolume(offset) || IsJournalSizeInvalid(size)) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "header at byte %llu of %llu bytes", static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
  // The header's own size check comes later in the mount; the journal must
  // lie inside the partition already now.
  if (offset + size > driver->SectorCount() * sectorBytes) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "%llu bytes at byte %llu past the volume", static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset));

  if ((flags & kJournalNeedInit) != 0) {
    // A read-only driver (the volume's own read-only decision is taken
    // before the journal exists) leaves the journal as it is.
    if (!driver->IsReadOnly()) {
      Initialize();
      InternalFlush();
      m_replayed = true;
    }
    return;
  }

  const unsigned long long headerSector = driver->BytesToSector(offset);
  driver->CopyFromVolume(&m_header, headerSector, 0, sizeof m_header);
  m_headerRead = true;
  if (!JournalHeaderUsable(m_header, size, static_cast<std::uint32_t>(sectorBytes)))
    ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "header magic, sizes, ring ends or checksum");
  if (m_header.start.Get() == m_header.end.Get()) {
    m_replayed = true;
    return;
  }
  VirtualReplay();
}

long long HFSPlusJournal::Size() { return static_cast<long long>(m_info.size.Get()); }

SectorArea HFSPlusJournal::AreaByOffset(long long offset) {
  const unsigned long long size = m_info.size.Get();
  if (offset < 0 || static_cast<unsigned long long>(offset) >= size) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "offset %lld past its %llu bytes", static_cast<long long>(offset), static_cast<unsigned long long>(size));
  const unsigned long long sectorBytes = m_driver->GetSectorSize();
  const unsigned long long first = m_driver->BytesToSector(m_info.offset.Get());
  return {first + static_cast<unsigned long long>(offset) / sectorBytes, first + (size - 1) / sectorBytes};
}

bool HFSPlusJournal::IsVolumeJournaled() const { return (m_attributes & kVolumeJournaled) != 0 && m_infoBlock != 0; }

bool HFSPlusJournal::IsJournalHeaderOutOfTheVolume(unsigned long long offset) const {
  return offset < m_blockSize || offset >= VolumeBytes();
}

bool HFSPlusJournal::IsJournalSizeInvalid(unsigned long long size) const {
  return size < kSmallestJournal || size > kLargestJournal || size >= VolumeBytes() ||
         size + m_info.offset.Get() >= VolumeBytes();
}

bool HFSPlusJournal::IsJournalHeaderSizeInvalid() const {
  return m_header.journalHeaderSize.Get() != m_driver->GetSectorSize();
}

unsigned long long HFSPlusJournal::BlockToSector(unsigned int block) const {
  if (block == 0) return 0;
  return static_cast<unsigned long long>(block) * (m_blockSize / m_driver->GetSectorSize());
}

unsigned long long HFSPlusJournal::JournalSector() const { return m_driver->BytesToSector(m_info.offset.Get()); }

bool HFSPlusJournal::Replay(bool real) {
  if (!IsVolumeJournaled() || !m_headerRead) return false;
  if (!real && m_remap != nullptr && !m_remap->IsEmpty()) return false;
  if (m_header.start.Get() == m_header.end.Get()) return false;
  if (real && m_driver->IsReadOnly())
    throw Common::Error(COMMON_LOCATION, File::kReadOnly, TEXT_FILE_READONLY);
  HFSPlusJournalBuffer walk(m_driver, m_info, m_header, m_remap, m_blockSize,
                            real ? HFSPlusReplayMode::kReal : HFSPlusReplayMode::kVirtual, m_toFlush);
  HFSPlusTransactionIterator& it = walk.First();
  while (it.Offset() != walk.EndIterator().Offset()) {
    (*it).Commit();
    it++;
  }
  if (real) {
    NowMakeJournalEmpty();
    m_replayed = true;
  }
  return true;
}

void HFSPlusJournal::NowMakeJournalEmpty() {
  m_header.start.Set(m_header.end.Get());
  HFSPlusChecksum::CalculateFor(m_header);
  const unsigned long long sector = JournalSector();
  m_driver->CopyToVolume(&m_header, sector, 0, sizeof m_header);
  PrepareForFlush(SectorArea(sector, sector));
}

void HFSPlusJournal::Initialize() {
  if (m_driver->IsReadOnly()) ThrowUnsupported(COMMON_LOCATION);
  const unsigned int sectorBytes = m_driver->GetSectorSize();
  tJournalHeader header{};
  header.magic.Set(kJournalHeaderMagic);
  header.endian.Set(kJournalEndianMark);
  header.blockListHeaderSize.Set(kLargestBlockList);
  header.start.Set(sectorBytes);
  header.end.Set(sectorBytes);
  header.size.Set(m_info.size.Get());
  header.journalHeaderSize.Set(sectorBytes);
  HFSPlusChecksum::CalculateFor(header);
  const unsigned long long sector = JournalSector();
  GetBuffer buffer(m_driver);
  buffer.For(SectorArea(sector, sector)).ClearBefore(sectorBytes).WriteFrom(&header, sizeof header);
  buffer.PrepareForFlush(m_toFlush);
  m_header = header;
  m_headerRead = true;

  m_info.flags.Set(m_info.flags.Get() & ~kJournalNeedInit);
  const unsigned long long infoSector = BlockToSector(m_infoBlock);
  m_driver->CopyToVolume(&m_info, infoSector, 0, sizeof m_info);
  PrepareForFlush(SectorArea(infoSector, infoSector));
}

}  // namespace hfsplus
