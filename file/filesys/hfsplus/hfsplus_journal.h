#pragma once

// The journal of a journaled HFS+ volume: its info block and header are
// checked at mount, pending transactions are replayed into the remap table
// (virtual replay) so that metadata reads see the journaled state while the
// disk stays as it is, and before the first change of any metadata they are
// written to their home sectors (real replay) and the journal is emptied.
//
// The journal is outside input. Every offset, size and count read from it
// is checked against the journal's area and the partition before it is
// used: a walk either lands exactly on the header's end position or stops
// with 0x4000D naming the journal's info block, header or ring and its
// byte, and no piece is read or written outside the partition.
//
// All journal records come from the shared codec (common/fs_formats/hfsplus_format.h);
// the opening checks, the walk and the replay map are the imaging side's
// (resizer/hfsplus/hfsplus_journal.h), with the driver's I/O and words.

#include <memory>

#include "file/filesys/hfsplus/hfsplus_driver.h"
#include "resizer/hfsplus/hfsplus_journal.h"

namespace hfsplus {

// The checksums, the ring, the block lists and the walk are the imaging
// side's (resizer/hfsplus/hfsplus_journal.h), under the same names here. The
// driver cuts the ring into pieces of one allocation block.
using HFSPlusChecksum = resizer::hfsplus::HFSPlusChecksum;
using HFSPlusJournalCircularBuffer = resizer::hfsplus::HFSPlusJournalCircularBuffer;
using HFSPlusTransaction = resizer::hfsplus::HFSPlusTransaction;
using HFSPlusTransactionBaseIterator = resizer::hfsplus::HFSPlusTransactionBaseIterator;
using HFSPlusTransactionLightIterator = resizer::hfsplus::HFSPlusTransactionLightIterator;
using HFSPlusTransactionIterator = resizer::hfsplus::HFSPlusTransactionIterator;
using HFSPlusJournalBuffer = resizer::hfsplus::HFSPlusJournalBuffer;

class DriverJournal : public HFSPlusJournalBase {
 public:
  // Checks the info block and header of the journal the raw primary
  // header names, initialises one that asks for it (only on a writable
  // driver) and replays pending transactions into the remap table.
  DriverJournal(HFSPlusDriver* driver, const tHFSPlusVolumeHeader& rawHeader, HFSPlusReplayItemsMap* remap);
  ~DriverJournal() override = default;

  long long Size() override;
  SectorArea AreaByOffset(long long offset) override;

  bool IsReplayedForReal() const override { return m_replayed; }
  void RealReplay() override { Replay(true); }
  bool VirtualReplay() { return Replay(false); }
  bool Replay(bool real);
  void Initialize();
  void NowMakeJournalEmpty();

  bool IsVolumeJournaled() const;
  unsigned long long BlockToSector(unsigned int block) const;

  const tJournalInfoBlock& InfoBlock() const { return m_info; }
  const tJournalHeader& Header() const { return m_header; }

 private:
  unsigned long long JournalSector() const;
  unsigned long long InfoBlockByte() const { return static_cast<unsigned long long>(m_infoBlock) * m_blockSize; }

  std::uint32_t m_attributes;
  std::uint32_t m_infoBlock;
  std::uint32_t m_blockSize;
  std::uint32_t m_totalBlocks;
  tJournalInfoBlock m_info{};
  tJournalHeader m_header{};
  bool m_headerRead = false;
  bool m_replayed = false;
};

}  // namespace hfsplus
