#pragma once

// The journal of an HFS+ volume: its info block and header checked, its
// committed transactions replayed onto the volume (real) or only recorded
// in the replay map (virtual), the volume read as a replay would leave it,
// and an empty journal written for journal files a resize has placed.
//
// Every offset, size and count of the info block, the journal header and
// the block lists is outside input. Each is checked against the journal's
// own ring and the volume before it is used: the reader stops exactly at
// the header's end, a block list must account for every byte it claims,
// and every home range of a transaction lies inside the volume before the
// transaction's first write.

#include <cstdint>
#include <memory>

#include "resizer/aligned_buffer.h"
#include "resizer/hfsplus/area_limits.h"
#include "resizer/hfsplus/containers/pool.h"
#include "common/fs_formats/hfsplus_format.h"
#include "resizer/hfsplus/hfsplus_replay_map.h"

namespace resizer {

class HFSPlusProcessor;

namespace hfsplus {

struct HFSPlusFSParams {
  std::uint32_t sectorSize = 0;
  std::uint32_t sectorsPerBlock = 0;
};

struct HFSPlusChecksum {
  static std::uint32_t CalculateChecksum(const unsigned char* bytes, int length);
  static void CalculateFor(::hfsplus::tJournalHeader& header);
  static void CalculateFor(::hfsplus::tBlockListHeader& list);
  static bool IsCorrectFor(::hfsplus::tJournalHeader& header);
  static bool IsCorrectFor(::hfsplus::tBlockListHeader& list);
};

// The ring of the journal, read in pieces of whole sectors of at most one
// buffer each. Positions are partition byte offsets.
class HFSPlusJournalCircularBuffer {
 public:
  static constexpr std::uint32_t kBufferLength = 32768;

  HFSPlusJournalCircularBuffer(HFSPlusProcessor& processor, const HFSPlusFSParams& params, std::uint64_t ringBegin,
                               std::uint64_t ringEnd, std::uint64_t offset);
  virtual ~HFSPlusJournalCircularBuffer() = default;

  // Queues the next `length` ring bytes and moves past them.
  HFSPlusJournalCircularBuffer& operator>>(std::uint64_t length);
  // Clears the queue and moves back by `length` bytes.
  HFSPlusJournalCircularBuffer& operator<<(std::uint64_t length);
  void ShiftOffsetByLength(std::uint64_t length);
  // The ring position `length` bytes after `from`.
  std::uint64_t Advance(std::uint64_t from, std::uint64_t length) const;
  // Clears the queue and continues at `offset`.
  void Seek(std::uint64_t offset);
  void Granulate(SectorRange bytes);
  // The next queued data: with `read`, as many queued bytes as fit the
  // buffer, in ring order; without, only where the first piece lies.
  const unsigned char* Pop(std::uint32_t& size, std::uint64_t& sector, bool read);
  void ClearQueue() { m_pieces.Clear(); }
  bool QueueEmpty() const { return m_pieces.Size() == 0; }

  std::uint64_t Offset() const { return m_offset; }
  std::uint64_t RingLength() const { return m_ringEnd - m_ringBegin; }
  // Ring bytes from `from` up to `to`, in ring order.
  std::uint64_t Distance(std::uint64_t from, std::uint64_t to) const {
    return to >= from ? to - from : RingLength() - (from - to);
  }

 private:
  HFSPlusProcessor& m_processor;
  const HFSPlusFSParams& m_params;
  std::uint64_t m_ringBegin;
  std::uint64_t m_ringEnd;
  std::uint64_t m_offset;
  AlignedBuffer m_buffer;
  DataPool<SectorRange, unsigned int> m_pieces{8};
};

// One block list of the journal: its header and table read and checked at
// construction, applied by Commit.
class HFSPlusTransaction {
 public:
  HFSPlusTransaction(HFSPlusProcessor& processor, const HFSPlusFSParams& params,
                     const ::hfsplus::tJournalHeader& header, HFSPlusJournalCircularBuffer& ring,
                     AlignedBuffer& listBuffer, std::uint64_t bytesLeft, HFSPlusReplayItemsMap& replayMap, bool real);
  virtual ~HFSPlusTransaction() = default;

  void Commit();
  bool BadChecksum() const { return m_badChecksum; }
  std::uint32_t BytesUsed() const { return m_bytesUsed; }

 private:
  const ::hfsplus::tBlockInfo& Entry(unsigned int i) const;

  HFSPlusProcessor& m_processor;
  const HFSPlusFSParams& m_params;
  HFSPlusJournalCircularBuffer& m_ring;
  AlignedBuffer& m_listBuffer;
  HFSPlusReplayItemsMap& m_replayMap;
  bool m_real;
  bool m_badChecksum = false;
  std::uint32_t m_blockCount = 0;
  std::uint32_t m_bytesUsed = 0;
  std::uint32_t m_flags = 0;
};

class HFSPlusTransactionBaseIterator {
 public:
  virtual ~HFSPlusTransactionBaseIterator() = default;
  virtual std::uint64_t Offset() const = 0;
};

class HFSPlusTransactionLightIterator : public HFSPlusTransactionBaseIterator {
 public:
  explicit HFSPlusTransactionLightIterator(std::uint64_t p = 0) : position(p) {}
  std::uint64_t Offset() const override { return position; }
  std::uint64_t position;
};

// Walks the block lists from the ring's offset to the journal's end; it
// ends at the end, after a transaction whose blocks fail their checksums,
// and never steps over the end.
class HFSPlusTransactionIterator : public HFSPlusTransactionLightIterator {
 public:
  HFSPlusTransactionIterator(HFSPlusProcessor& processor, const HFSPlusFSParams& params,
                             const ::hfsplus::tJournalHeader& header, HFSPlusJournalCircularBuffer& ring,
                             AlignedBuffer& listBuffer, std::uint64_t end, HFSPlusReplayItemsMap& replayMap,
                             bool real);
  std::uint64_t Offset() const override { return m_currentPosition; }
  HFSPlusTransaction& operator*();
  void operator++(int);

 private:
  void ReadTransaction();

  HFSPlusProcessor& m_processor;
  const HFSPlusFSParams& m_params;
  const ::hfsplus::tJournalHeader& m_header;
  HFSPlusJournalCircularBuffer& m_ring;
  AlignedBuffer& m_listBuffer;
  HFSPlusReplayItemsMap& m_replayMap;
  bool m_real;
  std::unique_ptr<HFSPlusTransaction> m_transaction;
  std::uint64_t m_currentPosition;
  // Ring bytes between the current transaction and the end.
  std::uint64_t m_bytesLeft;
  std::uint64_t m_transactionsLeft;
};

class HFSPlusJournalBuffer {
 public:
  HFSPlusJournalBuffer(HFSPlusProcessor& processor, const HFSPlusFSParams& params,
                       const ::hfsplus::tJournalInfoBlock& infoBlock, const ::hfsplus::tJournalHeader& header,
                       HFSPlusReplayItemsMap& replayMap, bool real);
  virtual ~HFSPlusJournalBuffer() = default;

  HFSPlusTransactionIterator* First();
  const HFSPlusTransactionLightIterator& End() const { return m_endIterator; }

 private:
  HFSPlusProcessor& m_processor;
  const HFSPlusFSParams& m_params;
  const ::hfsplus::tJournalHeader& m_header;
  HFSPlusJournalCircularBuffer m_ring;
  AlignedBuffer m_listBuffer;
  std::unique_ptr<HFSPlusTransactionIterator> m_iterator;
  HFSPlusTransactionLightIterator m_endIterator;
  HFSPlusReplayItemsMap& m_replayMap;
  bool m_real;
};

}  // namespace hfsplus

class HFSPlusJournal {
 public:
  static constexpr std::uint64_t kMinJournalSize = 8ull << 20;
  static constexpr std::uint64_t kMaxJournalSize = 512ull << 20;

  explicit HFSPlusJournal(HFSPlusProcessor& processor);
  virtual ~HFSPlusJournal() = default;

  bool IsVolumeJournaled() const;
  void ReadJournalInfoBlock();
  void ReadJournalHeader();
  bool IsJournalHeaderOutOfTheVolume(std::uint64_t offset) const;
  bool IsJournalSizeInvalid(std::uint64_t size, std::uint64_t offset) const;
  bool IsJournalHeaderSizeInvalid() const;

  bool Replay(bool real);
  bool RealReplay() { return Replay(true); }
  bool VirtualReplay() { return Replay(false); }
  void ReadByMeansOfRealReplay(const hfsplus::SectorRange& sectors, void* buffer);
  void NowMakeJournalEmpty();
  void Initialize(const ::hfsplus::tHFSPlusForkData& infoBlockFork, const ::hfsplus::tHFSPlusForkData& journalFork);

  const ::hfsplus::tJournalInfoBlock& InfoBlock() const { return m_infoBlock; }
  const ::hfsplus::tJournalHeader& Header() const { return m_header; }
  const hfsplus::HFSPlusReplayItemsMap& ReplayMap() const { return m_replayMap; }
  // Sectors rewritten since the replay: reads take them from the disk.
  void ForgetSectors(const hfsplus::SectorRange& sectors) { m_replayMap.Remove(sectors); }

 private:
  // Every transaction from the header's start to its end, or to the first
  // whose blocks fail their checksums.
  void ApplyTransactions(hfsplus::HFSPlusReplayItemsMap& map, bool real);
  // Writes without counting the sectors as copied.
  void WriteUncounted(std::uint64_t sector, std::uint64_t count, const void* buffer);

  HFSPlusProcessor& m_processor;
  std::uint32_t m_blockBytes;
  AlignedBuffer m_blockBuffer;
  ::hfsplus::tJournalInfoBlock m_infoBlock{};
  ::hfsplus::tJournalHeader m_header{};
  hfsplus::HFSPlusReplayItemsMap m_replayMap;
};

}  // namespace resizer
