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
// with 0x4000D, and no piece is read or written outside the partition.
//
// All journal records come from the shared codec (common/fs_formats/hfsplus_format.h).

#include <deque>
#include <memory>
#include <vector>

#include "file/filesys/hfsplus/hfsplus_driver.h"

namespace hfsplus {

class HFSPlusChecksum {
 public:
  static std::uint32_t CalculateChecksum(const unsigned char* bytes, std::size_t length);
  // The header's checksum field is computed with the field itself zero.
  static void CalculateFor(tJournalHeader& header);
  static bool IsCorrectFor(const tJournalHeader& header);
  // A block list: the first 32 bytes, checksum field at offset 8.
  static void CalculateFor(unsigned char* blockList);
  static bool IsCorrectFor(const unsigned char* blockList);
};

// The journal's bytes after its header, as a ring: [start, end) partition
// byte positions, handed out in pieces of at most `granularity` bytes.
class HFSPlusJournalCircularBuffer {
 public:
  HFSPlusJournalCircularBuffer(HFSPlusDriver* driver, unsigned long long start, unsigned long long end,
                               unsigned long long position, unsigned int granularity);
  virtual ~HFSPlusJournalCircularBuffer() = default;

  // Queues the next n bytes and moves past them; n must be below the ring's size.
  HFSPlusJournalCircularBuffer& operator>>(unsigned long long n);
  // Empties the queue and moves back by n bytes.
  HFSPlusJournalCircularBuffer& operator<<(unsigned long long n);
  void Granulate(const AreaLimits<unsigned long long>& area);
  void ShiftOffsetByLength(unsigned long long n);
  // The next queued piece: its length in bytes and its first sector; with
  // `read`, its data (valid until the next call). Null when the queue is
  // empty (bytes and sector 0).
  const unsigned char* Pop(unsigned long long& bytes, unsigned long long& sector, bool read);
  void DropQueue() { m_queue.clear(); }
  bool IsQueueEmpty() const { return m_queue.empty(); }

  unsigned long long Position() const { return m_position; }
  unsigned long long Start() const { return m_start; }
  unsigned long long End() const { return m_end; }
  unsigned long long RingBytes() const { return m_end - m_start; }

 private:
  HFSPlusDriver* m_driver;
  unsigned long long m_start;
  unsigned long long m_end;
  unsigned long long m_position;
  unsigned int m_granularity;
  std::deque<AreaLimits<unsigned long long>> m_queue;
  std::vector<unsigned char> m_piece;
};

enum class HFSPlusReplayMode { kVirtual, kReal };

// One transaction: its block list, read at construction, and its blocks,
// applied by Commit.
class HFSPlusTransaction {
 public:
  static constexpr std::size_t kBlockListBufferBytes = 16384;
  static constexpr std::size_t kDataBufferBytes = 32768;
  static constexpr std::uint64_t kNoHome = 0xFFFFFFFFFFFFFFFFull;

  HFSPlusTransaction(HFSPlusDriver* driver, const tJournalHeader& header, HFSPlusJournalCircularBuffer& ring,
                     std::vector<unsigned char>& blockList, HFSPlusReplayItemsMap* remap, HFSPlusReplayMode mode,
                     SectorAreaSet& flushSet, std::vector<unsigned char>& data);
  virtual ~HFSPlusTransaction() = default;

  void Commit();
  bool IsStopped() const { return m_stop; }
  // Bytes the transaction takes in the ring (its block list and blocks).
  unsigned long long BytesUsed() const { return m_bytesUsed; }
  unsigned int EntryCount() const { return m_entries; }

 private:
  std::uint64_t Home(unsigned int i) const;
  std::uint32_t EntryBytes(unsigned int i) const;
  std::uint32_t EntryChecksum(unsigned int i) const;

  HFSPlusDriver* m_driver;
  tJournalHeader m_header;
  HFSPlusJournalCircularBuffer& m_ring;
  std::vector<unsigned char>& m_blockList;
  HFSPlusReplayItemsMap* m_remap;
  HFSPlusReplayMode m_mode;
  SectorAreaSet& m_flushSet;
  std::vector<unsigned char>& m_data;
  bool m_stop = false;
  unsigned int m_entries = 0;
  std::uint32_t m_flags = 0;
  unsigned long long m_bytesUsed = 0;
  std::vector<std::uint32_t> m_kept;
};

class HFSPlusTransactionBaseIterator {
 public:
  virtual ~HFSPlusTransactionBaseIterator() = default;
  virtual unsigned long long Offset() const = 0;
};

class HFSPlusTransactionLightIterator : public HFSPlusTransactionBaseIterator {
 public:
  explicit HFSPlusTransactionLightIterator(unsigned long long position) : m_position(position) {}
  unsigned long long Offset() const override { return m_position; }

 protected:
  unsigned long long m_position;
};

class HFSPlusJournalBuffer;

class HFSPlusTransactionIterator : public HFSPlusTransactionLightIterator {
 public:
  // Reads the transaction at the ring's position.
  explicit HFSPlusTransactionIterator(HFSPlusJournalBuffer& walk);
  unsigned long long Offset() const override { return m_position; }
  HFSPlusTransaction& operator*() const;
  // The next transaction, or the end position when the walk is over.
  void operator++(int);

 private:
  void ReadAt(unsigned long long position);

  HFSPlusJournalBuffer& m_walk;
  std::unique_ptr<HFSPlusTransaction> m_current;
};

// One walk over the journal from the header's start to its end.
class HFSPlusJournalBuffer {
 public:
  HFSPlusJournalBuffer(HFSPlusDriver* driver, const tJournalInfoBlock& info, const tJournalHeader& header,
                       HFSPlusReplayItemsMap* remap, unsigned int blockSize, HFSPlusReplayMode mode,
                       SectorAreaSet& flushSet);
  virtual ~HFSPlusJournalBuffer() = default;

  HFSPlusTransactionIterator& First();
  const HFSPlusTransactionLightIterator& EndIterator() const { return m_endIterator; }
  const tJournalInfoBlock& InfoBlock() const { return m_info; }

 private:
  friend class HFSPlusTransactionIterator;

  HFSPlusDriver* m_driver;
  tJournalInfoBlock m_info;
  tJournalHeader m_header;
  HFSPlusJournalCircularBuffer m_ring;
  HFSPlusTransactionLightIterator m_endIterator;
  std::vector<unsigned char> m_blockList;
  std::vector<unsigned char> m_data;
  HFSPlusReplayItemsMap* m_remap;
  HFSPlusReplayMode m_mode;
  SectorAreaSet& m_flushSet;
  // Bytes of the ring between the start and end positions not yet walked.
  unsigned long long m_remaining = 0;
  std::unique_ptr<HFSPlusTransactionIterator> m_iterator;
};

class HFSPlusJournal : public HFSPlusJournalBase {
 public:
  static constexpr unsigned long long kSmallestJournal = 8388608;   // 8 MiB
  static constexpr unsigned long long kLargestJournal = 536870912;  // 512 MiB

  // Checks the info block and header of the journal the raw primary
  // header names, initialises one that asks for it (only on a writable
  // driver) and replays pending transactions into the remap table.
  HFSPlusJournal(HFSPlusDriver* driver, const tHFSPlusVolumeHeader& rawHeader, HFSPlusReplayItemsMap* remap);
  ~HFSPlusJournal() override = default;

  long long Size() override;
  SectorArea AreaByOffset(long long offset) override;

  bool IsReplayedForReal() const override { return m_replayed; }
  void RealReplay() override { Replay(true); }
  bool VirtualReplay() { return Replay(false); }
  bool Replay(bool real);
  void Initialize();
  void NowMakeJournalEmpty();

  bool IsVolumeJournaled() const;
  bool IsJournalHeaderOutOfTheVolume(unsigned long long offset) const;
  bool IsJournalSizeInvalid(unsigned long long size) const;
  bool IsJournalHeaderSizeInvalid() const;
  unsigned long long BlockToSector(unsigned int block) const;

  const tJournalInfoBlock& InfoBlock() const { return m_info; }
  const tJournalHeader& Header() const { return m_header; }

 private:
  unsigned long long VolumeBytes() const {
    return static_cast<unsigned long long>(m_blockSize) * m_totalBlocks;
  }
  unsigned long long JournalSector() const;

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
