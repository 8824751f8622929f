// The virtual replay of a ReiserFS journal: the committed transactions that
// have not reached their home blocks are found, and every block they log is
// read from its newest copy in the journal. Nothing is written.

#include <cstring>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/reiserfs/fs_reis.h"
#include "resizer/reiserfs/reiserfs_format.h"
#include "resizer/text_helpers.h"

namespace resizer {

namespace fs_reis_journal_cpp { namespace {

constexpr unsigned int kDefaultMaxTransaction = 1024;
// Transactions of the first mounts are never replayed.
constexpr unsigned int kFirstReplayedMount = 9;

} }  // namespace fs_reis_journal_cpp

bool ReiserFSProcessor::ReadTransaction(unsigned char* buffer, unsigned int offset, unsigned int& limit,
                                        unsigned int minimumMount) {
  Read(JournalBlock(offset) * blockSectors, blockSectors, buffer);
  reiserfs::TransactionHead desc;
  if (!desc.DecodeDescriptor(buffer, m_blockSize)) return false;
  if (limit != 0 && limit < desc.id) return false;
  if (desc.mountId < minimumMount || desc.length > m_maxTransaction) return false;
  // The home numbers fill at most the descriptor and the commit block, and
  // the logged blocks with both must fit in the journal without lapping it:
  // a longer transaction is damage, whatever the stated maximum allows.
  if (desc.length > 2ull * reiserfs::HomesInDescriptor(m_blockSize) || desc.length + 2ull > m_journalSize)
    return false;

  unsigned char* commitBlock = buffer + m_blockSize;
  Read(JournalBlock(offset + desc.length + 1ull) * blockSectors, blockSectors, commitBlock);
  reiserfs::TransactionHead commit;
  if (!commit.DecodeCommit(commitBlock, m_blockSize) || commit.id != desc.id || commit.length != desc.length) {
    limit = desc.id;
    return false;
  }
  return true;
}

bool ReiserFSProcessor::ReplayTransaction(unsigned char* buffer, unsigned int offset, unsigned int minimumId,
                                          unsigned int mount) {
  unsigned int limit = 0;
  if (!ReadTransaction(buffer, offset, limit, mount)) return false;
  reiserfs::TransactionHead desc;
  if (!desc.DecodeDescriptor(buffer, m_blockSize)) return false;
  if (desc.id < minimumId || desc.mountId != mount) return false;

  const unsigned int inDescriptor = reiserfs::HomesInDescriptor(m_blockSize);
  const unsigned char* commitBlock = buffer + m_blockSize;
  const unsigned long long journalFirst = m_superblockBlock + 2;
  for (unsigned int i = 0; i < desc.length; ++i) {
    const unsigned long long home =
        i < inDescriptor ? Common::LoadLE32(buffer + reiserfs::kDescriptorHomes + 4ull * i)
                         : Common::LoadLE32(commitBlock + reiserfs::kCommitHomes + 4ull * (i - inDescriptor));
    // A complete transaction that would overwrite the journal itself, or a
    // block beyond the volume, cannot be replayed by anyone.
    if (home >= blockCount || (home >= journalFirst && home <= journalFirst + m_journalSize))
      throw UnfinishedTransactions(COMMON_LOCATION);
    m_journal.Add(home, JournalBlock(offset + 1ull + i), false);
  }
  m_nextTransactionOffset = static_cast<unsigned int>((offset + desc.length + 2ull) % m_journalSize);
  m_lastReplayedId = desc.id;
  return true;
}

void ReiserFSProcessor::ReplayRun(unsigned char* buffer, unsigned int start, unsigned int minimumId,
                                  unsigned int mount) {
  // Each transaction must be newer than the one before it and the run ends
  // once it has walked the whole journal: a ring whose offsets skip the
  // start would otherwise replay for ever.
  unsigned int offset = start;
  unsigned long long walked = 0;
  while (ReplayTransaction(buffer, offset, minimumId, mount)) {
    const unsigned int next = m_nextTransactionOffset;
    walked += (next + m_journalSize - offset) % m_journalSize;
    if (next == offset) walked += m_journalSize;
    if (m_lastReplayedId == 0xFFFFFFFFu) break;
    minimumId = m_lastReplayedId + 1;
    offset = next;
    if (offset == start || walked >= m_journalSize) break;
  }
}

void ReiserFSProcessor::RecoverJournal() {
  if (m_stage != kNothingLoaded) return;
  if (m_blockSize == 0) ThrowInternal(COMMON_LOCATION, "Internal error: superblock not read");
  unsigned char* buffer = Scratch(2);
  Read((m_superblockBlock + 2 + m_journalSize) * blockSectors, blockSectors, buffer);
  reiserfs::JournalHeader header;
  if (!header.DecodeFrom(buffer, m_blockSize)) ThrowInternal(COMMON_LOCATION, "Internal error: short block");
  m_maxTransaction = header.maxTransaction != 0 ? header.maxTransaction : fs_reis_journal_cpp::kDefaultMaxTransaction;
  m_journal.Clear();
  m_nextTransactionOffset = 0;
  m_lastReplayedId = 0;

  unsigned int mount = 0;
  if (m_journalSize < 2) {
    // Too short for a descriptor and its commit block: nothing to replay.
    mount = header.mountId;
  } else if (header.firstUnflushedOffset == 0 || header.firstUnflushedOffset >= m_journalSize ||
      header.lastFlushedId == 0) {
    // No usable header: the oldest complete transaction of the newest
    // mount starts the replay.
    unsigned int limit = 0, minimumMount = fs_reis_journal_cpp::kFirstReplayedMount, start = 0, oldest = 0;
    bool found = false;
    for (unsigned long long o = 0; o < m_journalSize;) {
      const unsigned int offset = static_cast<unsigned int>(o);
      if (!ReadTransaction(buffer, offset, limit, minimumMount)) {
        ++o;
        continue;
      }
      reiserfs::TransactionHead desc;
      if (!desc.DecodeDescriptor(buffer, m_blockSize)) ThrowInternal(COMMON_LOCATION, "Internal error: descriptor");
      if (!found || desc.id < oldest) {
        start = offset;
        oldest = desc.id;
      }
      if (!found || desc.mountId > minimumMount) minimumMount = desc.mountId;
      found = true;
      o += desc.length + 2ull;
    }
    mount = minimumMount;
    if (found && oldest != 0) ReplayRun(buffer, start, oldest, mount);
  } else {
    m_nextTransactionOffset = header.firstUnflushedOffset;
    m_lastReplayedId = header.lastFlushedId;
    mount = header.mountId;
    const unsigned int start = header.firstUnflushedOffset;
    unsigned int limit = 0;
    if (ReadTransaction(buffer, start, limit, 0)) {
      const unsigned int minimumId = header.lastFlushedId == 0xFFFFFFFFu ? header.lastFlushedId : header.lastFlushedId + 1;
      ReplayRun(buffer, start, minimumId, mount);
    }
  }
  m_nextMountId = mount + 1;
  m_journal.Commit();

  unsigned long long where = 0;
  bool escaped = false;
  if (m_journal.Find(m_superblockBlock, where, escaped) == m_superblockBlock) TakeSuperblockCopy();
  m_stage = kJournalRecovered;
}

void ReiserFSProcessor::TakeSuperblockCopy() {
  using namespace reiserfs;
  unsigned char* block = Scratch(1);
  ReadBlocks(m_superblockBlock, 1, block);
  Superblock sb;
  if (!sb.DecodeFrom(block, m_blockSize)) ThrowInternal(COMMON_LOCATION, "Internal error: short superblock");
  const unsigned long long bpb = BlocksPerBitmap();
  // Either magic of the volume's format, as the superblock itself is read;
  // the journal stays on this volume, under either magic.
  const bool journalMagic = sb.magic == SuperblockMagic::kNonStandardJournal;
  bool same = m_format35 ? (sb.magic == SuperblockMagic::kFormat35 || journalMagic) && sb.version == kVersion35
                         : (sb.magic == SuperblockMagic::kFormat36 && (sb.version == 0 || sb.version == kVersion36)) ||
                               (journalMagic && sb.version == kVersion36);
  same = same && sb.journalDevice == 0;
  const unsigned int mapHead = m_format35 ? kSuperblockBytes35 : kSuperblockBytes36;
  same = same && sb.blockSize == m_blockSize && sb.journalFirst == m_superblockBlock + 2 &&
         sb.objectIdMax <= (m_blockSize - mapHead) / 4 && sb.objectIdUsed <= sb.objectIdMax &&
         sb.blockCount == blockCount && sb.journalSize == m_journalSize && sb.bitmapCount == BitmapCount() &&
         sb.rootBlock >= m_firstDataBlock && sb.rootBlock < blockCount && sb.rootBlock % bpb != 0 &&
         sb.freeBlocks < blockCount - BitmapCount();
  if (!same) throw UnfinishedTransactions(COMMON_LOCATION);
  m_rootBlock = sb.rootBlock;
  freeBlocks = sb.freeBlocks;
  if (!m_format35) {
    std::memcpy(volumeId, sb.uuid, sizeof volumeId);
    ConvertFromUtf8(label, reinterpret_cast<const char*>(sb.label), kLabelBytes);
  }
}

JournalReplayDisk* ReiserFSProcessor::VirtualJournalReplay() {
  RecoverJournal();
  if (m_journal.CommittedCount() == 0) return nullptr;
  // The disk takes over the table it is given; the processor keeps its own
  // for the reads that follow.
  BlockRemapTable copy;
  for (unsigned int i = 0; i < m_journal.CommittedCount(); ++i)
    copy.Add(m_journal.Get(i), m_journal.GetWhere(i), m_journal.GetEscaped(i));
  copy.Commit();
  return new BlockRemapDisk(disk, firstSector, blockSectors, copy);
}

void ReiserFSProcessor::GetJournaledBlocks(NumberArray& blocks) {
  RecoverJournal();
  m_journal.Export(blocks);
}

}  // namespace resizer
