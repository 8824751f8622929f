#include "file/filesys/hfsplus/hfsplus_journal.h"

#include <algorithm>
#include <cstring>

#include "common/text_table.h"
#include "file/file_error.h"

namespace hfsplus {

namespace hfsplus_journal_cpp { namespace {

// The driver's side of the walk: reads and writes through the buffer cache
// (a real replay collects the sectors it wrote for the journal's flush),
// homes and ring inside the partition, damage naming the journal and its
// byte on the volume.
class DriverJournalIo final : public resizer::hfsplus::JournalSectorIo {
 public:
  DriverJournalIo(HFSPlusDriver* driver, SectorAreaSet& flushSet, unsigned long long journalByte)
      : m_driver(driver), m_flushSet(flushSet), m_journalByte(journalByte) {}
  void ReadSectors(std::uint64_t first, std::uint64_t count, void* into) override {
    m_driver->CopyFromVolume(into, first, 0, count * m_driver->GetSectorSize());
  }
  void WriteSectors(std::uint64_t first, std::uint64_t count, const void* from) override {
    GetBuffer buffer(m_driver);
    buffer.For(SectorArea::FromLength(first, count)).WriteFrom(from, count * m_driver->GetSectorSize());
    buffer.PrepareForFlush(m_flushSet);
  }
  std::uint32_t SectorSize() const override { return m_driver->GetSectorSize(); }
  std::uint64_t PartitionSectors() const override { return m_driver->SectorCount(); }
  std::uint64_t HomeSectors() const override { return m_driver->SectorCount(); }
  [[noreturn]] void Damaged(resizer::hfsplus::JournalFault, const std::string& reason) const override {
    throw File::Damage(COMMON_LOCATION, "journal", File::kSingle, reason, m_journalByte);
  }

 private:
  HFSPlusDriver* m_driver;
  SectorAreaSet& m_flushSet;
  unsigned long long m_journalByte;
};

// The driver's words for a journal it cannot open: 0x4000D naming the info
// block or the header and its byte; a journal on another device is one the
// driver does not support.
class DriverOpenPolicy final : public resizer::hfsplus::JournalOpenPolicy {
 public:
  DriverOpenPolicy(unsigned long long infoBlock, unsigned long long infoByte)
      : m_infoBlock(infoBlock), m_infoByte(infoByte) {}
  [[noreturn]] void OnOtherDevice() const override { ThrowUnsupported(COMMON_LOCATION); }
  [[noreturn]] void NotInFileSystem(std::uint32_t) const override {
    File::ThrowCorruptedAt(COMMON_LOCATION, "journal info block", m_infoBlock, m_infoByte,
                           "not kept in the file system");
  }
  [[noreturn]] void Misplaced(resizer::hfsplus::JournalPlaceFault fault, std::uint64_t offset,
                              std::uint64_t size) const override {
    if (fault == resizer::hfsplus::JournalPlaceFault::kPastPartition)
      File::ThrowCorruptedAt(COMMON_LOCATION, "journal info block", m_infoBlock, m_infoByte,
                             "%llu bytes at byte %llu past the volume", static_cast<unsigned long long>(size),
                             static_cast<unsigned long long>(offset));
    File::ThrowCorruptedAt(COMMON_LOCATION, "journal info block", m_infoBlock, m_infoByte,
                           "header at byte %llu of %llu bytes", static_cast<unsigned long long>(offset),
                           static_cast<unsigned long long>(size));
  }
  [[noreturn]] void HeaderDamaged(std::uint64_t offset) const override {
    File::ThrowCorruptedAt(COMMON_LOCATION, "journal header", File::kSingle, offset,
                           "header magic, sizes, ring ends or checksum");
  }

 private:
  unsigned long long m_infoBlock;
  unsigned long long m_infoByte;
};

} }  // namespace hfsplus_journal_cpp

// --- DriverJournal ---

DriverJournal::DriverJournal(HFSPlusDriver* driver, const tHFSPlusVolumeHeader& raw, HFSPlusReplayItemsMap* remap)
    : HFSPlusJournalBase(driver, nullptr, remap),
      m_attributes(raw.attributes.Get()),
      m_infoBlock(raw.journalInfoBlock.Get()),
      m_blockSize(raw.blockSize.Get()),
      m_totalBlocks(raw.totalBlocks.Get()) {
  if (!IsVolumeJournaled()) ThrowUnsupported(COMMON_LOCATION);
  const unsigned long long sectorBytes = driver->GetSectorSize();
  // The journal's objects are named as the imaging side names them: the
  // info block by its block, the header and the ring by the journal's byte.
  if (m_blockSize < sectorBytes || (m_blockSize & (m_blockSize - 1)) != 0) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "block size %u", static_cast<unsigned int>(m_blockSize));
  const unsigned long long infoSector = BlockToSector(m_infoBlock);
  if (m_infoBlock >= m_totalBlocks || infoSector >= driver->SectorCount()) ThrowCorrupted(COMMON_LOCATION, "journal info block", m_infoBlock, "info block %llu", static_cast<unsigned long long>(m_infoBlock));
  driver->CopyFromVolume(&m_info, infoSector, 0, sizeof m_info);

  const hfsplus_journal_cpp::DriverOpenPolicy policy(m_infoBlock, InfoBlockByte());
  hfsplus_journal_cpp::DriverJournalIo io(driver, m_toFlush, m_info.offset.Get());
  const resizer::hfsplus::JournalState state = resizer::hfsplus::OpenJournal(
      io, {m_blockSize, m_totalBlocks, static_cast<std::uint32_t>(sectorBytes), driver->SectorCount()}, m_info,
      m_header, policy);
  if (state == resizer::hfsplus::JournalState::kNeedsInit) {
    // A read-only driver (the volume's own read-only decision is taken
    // before the journal exists) leaves the journal as it is.
    if (!driver->IsReadOnly()) {
      Initialize();
      InternalFlush();
      m_replayed = true;
    }
    return;
  }
  m_headerRead = true;
  if (state == resizer::hfsplus::JournalState::kEmpty) {
    m_replayed = true;
    return;
  }
  VirtualReplay();
}

long long DriverJournal::Size() { return static_cast<long long>(m_info.size.Get()); }

SectorArea DriverJournal::AreaByOffset(long long offset) {
  const unsigned long long size = m_info.size.Get();
  if (offset < 0 || static_cast<unsigned long long>(offset) >= size) ThrowCorrupted(COMMON_LOCATION, "journal", File::kSingle, "offset %lld past its %llu bytes", static_cast<long long>(offset), static_cast<unsigned long long>(size));
  const unsigned long long sectorBytes = m_driver->GetSectorSize();
  const unsigned long long first = m_driver->BytesToSector(m_info.offset.Get());
  return {first + static_cast<unsigned long long>(offset) / sectorBytes, first + (size - 1) / sectorBytes};
}

bool DriverJournal::IsVolumeJournaled() const { return (m_attributes & kVolumeJournaled) != 0 && m_infoBlock != 0; }

unsigned long long DriverJournal::BlockToSector(unsigned int block) const {
  if (block == 0) return 0;
  return static_cast<unsigned long long>(block) * (m_blockSize / m_driver->GetSectorSize());
}

unsigned long long DriverJournal::JournalSector() const { return m_driver->BytesToSector(m_info.offset.Get()); }

bool DriverJournal::Replay(bool real) {
  if (!IsVolumeJournaled() || !m_headerRead) return false;
  if (!real && m_remap != nullptr && !m_remap->IsEmpty()) return false;
  if (m_header.start.Get() == m_header.end.Get()) return false;
  if (real && m_driver->IsReadOnly())
    throw Common::Error(COMMON_LOCATION, File::kReadOnly, TEXT_FILE_READONLY);
  hfsplus_journal_cpp::DriverJournalIo io(m_driver, m_toFlush, m_info.offset.Get());
  HFSPlusJournalBuffer walk(io, m_info, m_header, m_remap, real, m_blockSize);
  walk.CommitAll();
  if (real) {
    NowMakeJournalEmpty();
    m_replayed = true;
  }
  return true;
}

void DriverJournal::NowMakeJournalEmpty() {
  m_header.start.Set(m_header.end.Get());
  HFSPlusChecksum::CalculateFor(m_header);
  const unsigned long long sector = JournalSector();
  m_driver->CopyToVolume(&m_header, sector, 0, sizeof m_header);
  PrepareForFlush(SectorArea(sector, sector));
}

void DriverJournal::Initialize() {
  if (m_driver->IsReadOnly()) ThrowUnsupported(COMMON_LOCATION);
  const unsigned int sectorBytes = m_driver->GetSectorSize();
  tJournalHeader header{};
  header.magic.Set(kJournalHeaderMagic);
  header.endian.Set(kJournalEndianMark);
  header.blockListHeaderSize.Set(kLargestBlockListHeader);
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
