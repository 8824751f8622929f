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
//
// The checksums, the opening checks, the ring, the block lists, the walk
// and the replay map below are also the driver's
// (file/filesys/hfsplus/hfsplus_journal.h): each side supplies its sector
// I/O and its damage reporter through `JournalSectorIo`, and its words for
// a journal it cannot open through `JournalOpenPolicy`.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "common/fs_formats/hfsplus_format.h"
#include "resizer/aligned_buffer.h"
#include "resizer/hfsplus/area_limits.h"
#include "resizer/hfsplus/hfsplus_replay_map.h"

namespace resizer {

class HFSPlusProcessor;

namespace hfsplus {

// The journal's checksums for the processor and the driver: the codec's
// sums under the names both sides call them by.
class HFSPlusChecksum {
 public:
  static std::uint32_t CalculateChecksum(const unsigned char* bytes, std::size_t length);
  // The header's checksum field is computed with the field itself zero.
  static void CalculateFor(::hfsplus::tJournalHeader& header);
  static bool IsCorrectFor(const ::hfsplus::tJournalHeader& header);
  // A block list: its first 32 bytes (the header and entry 0), the checksum
  // field at offset 8.
  static void CalculateFor(unsigned char* blockList);
  static bool IsCorrectFor(const unsigned char* blockList);
  static void CalculateFor(::hfsplus::tBlockListHeader& list);
  static bool IsCorrectFor(const ::hfsplus::tBlockListHeader& list);
};

// Where a journal info block puts the journal, checked for the processor
// and the driver alike. The journal begins after the volume's first block
// and on a sector boundary (its header is read and written as whole sectors
// there), is of a size journal writers make, and ends before the volume's
// last two blocks (the alternate volume header's) and inside the partition.
// Each side words the fault its own way.
enum class JournalPlaceFault {
  kNone,
  kHeaderOutOfVolume,  // the header's byte offset
  kSizeInvalid,        // the size, or the journal reaching the volume's end
  kPastPartition,      // the journal reaching past the partition
};

struct JournalVolume {
  std::uint64_t blockBytes = 0;
  std::uint64_t blockCount = 0;
  std::uint32_t sectorBytes = 0;
  std::uint64_t partitionSectors = 0;
};

inline constexpr std::uint64_t kSmallestJournalBytes = 8ull << 20;
inline constexpr std::uint64_t kLargestJournalBytes = 512ull << 20;

JournalPlaceFault CheckJournalPlace(const JournalVolume& volume, std::uint64_t offset, std::uint64_t size);

class JournalSectorIo;

// How one side words what opening a journal finds wrong; each call throws.
class JournalOpenPolicy {
 public:
  virtual ~JournalOpenPolicy() = default;
  [[noreturn]] virtual void OnOtherDevice() const = 0;
  [[noreturn]] virtual void NotInFileSystem(std::uint32_t flags) const = 0;
  [[noreturn]] virtual void Misplaced(JournalPlaceFault fault, std::uint64_t offset, std::uint64_t size) const = 0;
  [[noreturn]] virtual void HeaderDamaged(std::uint64_t offset) const = 0;
};

enum class JournalState {
  kNeedsInit,  // the info block asks for a new journal; no header was read
  kEmpty,      // nothing to replay
  kPending,    // transactions from the header's start to its end
};

// Opens a journal for either side, in one order: the info block's flags,
// the journal's place on the volume, then the header, read through `io`
// into `header` unless the journal asks to be initialised.
JournalState OpenJournal(JournalSectorIo& io, const JournalVolume& volume, const ::hfsplus::tJournalInfoBlock& info,
                         ::hfsplus::tJournalHeader& header, const JournalOpenPolicy& policy);

// The ring, the block lists and the walk are one body for the imaging
// processor and the driver. What differs between the two is behind this
// seam: how sectors are read and written (the processor's uncached I/O, the
// driver's buffer cache with the written sectors kept for its flush), which
// sectors a block may go home to, and how damage is reported (the
// processor's internal errors with its journal texts, the driver's 0x4000D
// naming the journal).
enum class JournalFault {
  kRingShape,    // a ring that does not fit the journal or the volume
  kRingStep,     // a step as long as the ring or longer
  kDamaged,      // anything else the journal's bytes get wrong
};

class JournalSectorIo {
 public:
  virtual ~JournalSectorIo() = default;
  virtual void ReadSectors(std::uint64_t first, std::uint64_t count, void* into) = 0;
  virtual void WriteSectors(std::uint64_t first, std::uint64_t count, const void* from) = 0;
  virtual std::uint32_t SectorSize() const = 0;
  // The ring lies below this sector.
  virtual std::uint64_t PartitionSectors() const = 0;
  // A transaction's blocks go home below this sector.
  virtual std::uint64_t HomeSectors() const = 0;
  // `reason` names what is wrong, for a reporter that shows it.
  [[noreturn]] virtual void Damaged(JournalFault fault, const std::string& reason) const = 0;
};

// The ring of the journal: partition byte positions [begin, end), handed
// out in pieces of whole sectors of at most `granularity` bytes each.
class HFSPlusJournalCircularBuffer {
 public:
  HFSPlusJournalCircularBuffer(JournalSectorIo& io, std::uint64_t ringBegin, std::uint64_t ringEnd,
                               std::uint64_t offset, std::uint32_t granularity);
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
  // The next queued piece: its length in bytes and its first sector; with
  // `read`, its data (valid until the next call). Null when the queue is
  // empty (length and sector 0), or without `read`.
  const unsigned char* Pop(std::uint64_t& bytes, std::uint64_t& sector, bool read);
  void ClearQueue() { m_pieces.clear(); }
  bool QueueEmpty() const { return m_pieces.empty(); }

  std::uint64_t Offset() const { return m_offset; }
  std::uint64_t Begin() const { return m_ringBegin; }
  std::uint64_t End() const { return m_ringEnd; }
  std::uint64_t RingLength() const { return m_ringEnd - m_ringBegin; }
  // Ring bytes from `from` up to `to`, in ring order.
  std::uint64_t Distance(std::uint64_t from, std::uint64_t to) const {
    return to >= from ? to - from : RingLength() - (from - to);
  }

 private:
  JournalSectorIo& m_io;
  std::uint64_t m_ringBegin;
  std::uint64_t m_ringEnd;
  std::uint64_t m_offset;
  std::uint32_t m_granularity;
  AlignedBuffer m_buffer;
  std::deque<SectorRange> m_pieces;
};

// One block list of the journal: its header and table read and checked at
// construction, its blocks applied by Commit (written home, or recorded in
// the replay map when `map` is given and the replay is virtual).
class HFSPlusTransaction {
 public:
  // A block whose checksum is checked is read whole into this much.
  static constexpr std::size_t kDataBufferBytes = 32768;
  static constexpr std::uint64_t kCancelledBlock = ~0ull;

  HFSPlusTransaction(JournalSectorIo& io, const ::hfsplus::tJournalHeader& header, HFSPlusJournalCircularBuffer& ring,
                     AlignedBuffer& listBuffer, AlignedBuffer& dataBuffer, std::uint64_t bytesLeft,
                     HFSPlusReplayItemsMap* map, bool real);
  virtual ~HFSPlusTransaction() = default;

  void Commit();
  // The blocks failed their checksums: this transaction and the ones after
  // it are not applied.
  bool BadChecksum() const { return m_badChecksum; }
  // Ring bytes of the list and its blocks.
  std::uint32_t BytesUsed() const { return m_bytesUsed; }
  unsigned int EntryCount() const { return m_blockCount; }

 private:
  const ::hfsplus::tBlockInfo& Entry(unsigned int i) const;

  JournalSectorIo& m_io;
  HFSPlusJournalCircularBuffer& m_ring;
  AlignedBuffer& m_listBuffer;
  AlignedBuffer& m_dataBuffer;
  HFSPlusReplayItemsMap* m_replayMap;
  bool m_real;
  bool m_badChecksum = false;
  std::uint32_t m_listSize = 0;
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

class HFSPlusJournalBuffer;

// Walks the block lists from the ring's offset to the journal's end; it
// ends at the end, after a transaction whose blocks fail their checksums,
// and never steps over the end.
class HFSPlusTransactionIterator : public HFSPlusTransactionLightIterator {
 public:
  explicit HFSPlusTransactionIterator(HFSPlusJournalBuffer& walk);
  std::uint64_t Offset() const override { return m_currentPosition; }
  HFSPlusTransaction& operator*();
  void operator++(int);

 private:
  void ReadTransaction();

  HFSPlusJournalBuffer& m_walk;
  std::unique_ptr<HFSPlusTransaction> m_transaction;
  std::uint64_t m_currentPosition;
  // Ring bytes between the current transaction and the end.
  std::uint64_t m_bytesLeft;
  std::uint64_t m_transactionsLeft;
};

// One walk over the journal from the header's start to its end.
class HFSPlusJournalBuffer {
 public:
  HFSPlusJournalBuffer(JournalSectorIo& io, const ::hfsplus::tJournalInfoBlock& infoBlock,
                       const ::hfsplus::tJournalHeader& header, HFSPlusReplayItemsMap* replayMap, bool real,
                       std::uint32_t granularity);
  virtual ~HFSPlusJournalBuffer() = default;

  HFSPlusTransactionIterator* First();
  const HFSPlusTransactionLightIterator& End() const { return m_endIterator; }
  // Commits every transaction from the start to the end, or to the first
  // whose blocks fail their checksums.
  void CommitAll();

 private:
  friend class HFSPlusTransactionIterator;

  JournalSectorIo& m_io;
  ::hfsplus::tJournalHeader m_header;
  HFSPlusJournalCircularBuffer m_ring;
  AlignedBuffer m_listBuffer;
  AlignedBuffer m_dataBuffer;
  std::unique_ptr<HFSPlusTransactionIterator> m_iterator;
  HFSPlusTransactionLightIterator m_endIterator;
  HFSPlusReplayItemsMap* m_replayMap;
  bool m_real;
};

}  // namespace hfsplus

class EditorJournal {
 public:
  // The processor reads the ring in pieces of this many bytes.
  static constexpr std::uint32_t kRingPieceBytes = 32768;

  explicit EditorJournal(HFSPlusProcessor& processor);
  virtual ~EditorJournal() = default;

  bool IsVolumeJournaled() const;
  void ReadJournalInfoBlock();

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
  // The volume a journal is placed on.
  hfsplus::JournalVolume Volume() const;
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
