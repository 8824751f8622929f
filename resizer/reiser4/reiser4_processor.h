#pragma once

// The Reiser4 processor (type 1): disk format 40 with 4096-byte blocks,
// imaged by the used blocks of its on-disk bitmap, copied block for block
// and never formatted or resized; only its label can be changed in place.
//
// The wandering log: a transaction that was committed but not yet written
// home keeps the new contents of its blocks in wandered copies. Until it is
// replayed the home blocks are stale, so the image keeps the journal's
// blocks and the copies instead of the homes, and FixAfterRestore replays
// the transactions onto the restored partition.

#include <map>
#include <unordered_map>
#include <vector>

#include "resizer/bitmap.h"
#include "resizer/block_cache.h"
#include "resizer/no_resize_processor.h"
#include "resizer/reiser4/reiser4_format.h"

namespace resizer {

class Reiser4Processor : public NoResizeFSProcessor {
 public:
  // What a journal pass does: replay changes the disk, mark only the
  // in-memory bitmap.
  enum update_op { replay = 1, mark = 2 };

  // One pass over the journal's committed, unflushed transactions.
  class LogProcessor {
   public:
    explicit LogProcessor(Reiser4Processor* processor);
    ~LogProcessor();
    LogProcessor(const LogProcessor&) = delete;
    LogProcessor& operator=(const LogProcessor&) = delete;

    // The transactions from the last flushed one (excluded) to the last
    // committed one, oldest first, that pass the checks; a transaction that
    // fails them is dropped with every newer one.
    void LoadTxList();
    bool LgrCircleValid(unsigned long long head);
    // 1 a transaction head, 2 a wander record, 3 a wandered copy of `other`,
    // 4 the home location of the copy `other`, 0 none of them: the first
    // role the block plays in the list, oldest transaction first.
    int BlockType(unsigned long long block, unsigned long long& other);
    // Marks `block` used or free in the bitmap block that will be home
    // after the replay.
    void DiskBmapSet(unsigned long long block, bool used);
    void UpdateOp(update_op kind);

    // The newest wandered copy of each logged home block.
    const std::map<unsigned long long, unsigned long long>& NewestCopies();
    const std::vector<unsigned long long>& Transactions() const { return m_txList; }

   private:
    struct Role {
      int type;
      unsigned long long other;
      std::size_t transaction;
    };
    struct Transaction {
      unsigned long long head = 0;
      reiser4::Counters counters;
      std::vector<unsigned long long> records;
      std::vector<reiser4::WanderEntry> entries;
    };

    // A read-only view of `block` in the cache, valid until the next load.
    const unsigned char* Peek(unsigned long long block);
    // The records of `head` as far as they form a chain of valid records
    // (none of them in `seen`, when given, which gets them), and their
    // entries up to the first without a wandered location.
    Transaction Walk(unsigned long long head, Bitmap* seen);
    void CheckTransaction(std::size_t index);
    void IndexRoles();
    void MarkCheck(unsigned long long block);
    void DropFrom(std::size_t index);
    // The buffer that will be written to home block `home`: the newest
    // wandered copy of it when one is logged, else the block itself.
    unsigned char* HomeBuffer(unsigned long long home);

    Reiser4Processor* m_fs;
    Bitmap m_accepted;
    Bitmap m_check;
    std::vector<unsigned long long> m_txList;
    unsigned int m_sectorSize;
    BlockCache m_cache;

    bool m_loaded = false;
    std::vector<unsigned long long> m_checkMarks;
    std::vector<unsigned long long> m_acceptedMarks;
    std::unordered_map<unsigned long long, Role> m_roles;
    std::vector<std::vector<unsigned long long>> m_roleKeys;  // per transaction, the roles it added
    bool m_copiesKnown = false;
    std::map<unsigned long long, unsigned long long> m_copies;
    // The checked transactions, oldest first.
    std::vector<Transaction> m_walked;
    // Every head from the last flushed one to the last committed one, and
    // each one's records: what a later pass over a copy of the journal
    // reads to come to the same decisions.
    std::vector<unsigned long long> m_chain;
    std::vector<std::vector<unsigned long long>> m_chainRecords;
    unsigned long long m_visits = 0;
  };

  Reiser4Processor();
  ~Reiser4Processor() override;

  fs_type FSType() const override { return FsType::kReiser4; }
  void ReadSuperblock() override;
  void ReadControlStructures(unsigned int mode, const PartitionParameters* saved) override;
  void FixAfterRestore(const FormatParameters& format) override;
  void SaveInformation(PartitionParameters& params) const override;
  void LoadInformation(const PartitionParameters& params) override;
  void SetVolumeLabel(const FormatParameters& format) override;
  // A copy of the block bitmap (one bit per block, set = used) with the
  // reserved area, the format area and every bitmap block marked; the
  // processor keeps its own, so every later call gets the same bitmap.
  void GetBitmap(Bitmap& bitmap) override;

  bool IsFSDataArea(unsigned long long block) const { return block >= m_dataStart && block < blockCount; }
  bool IsFSFormatArea(unsigned long long block) const { return block >= m_masterBlock && block < blockCount; }
  // Blocks used besides the bitmap blocks; 0 when the free count exceeds
  // what the file system can have free.
  unsigned long long UsedMinusBitmap() const;
  void BlockBmapSet(unsigned long long block, bool used);
  bool IsLogReplayed();
  void DoReadControlStructures();
  void LoadBitmap();

  // The bitmap block that describes `block`.
  unsigned long long BitmapBlockOf(unsigned long long block) const;

  // What the tests read.
  unsigned long long MasterBlock() const { return m_masterBlock; }
  unsigned long long RootBlock() const { return m_rootBlock; }
  unsigned long long FreeBlocks() const { return freeBlocks; }
  unsigned long long LastCommitted() const { return m_lastCommitted; }
  unsigned long long LastFlushed() const { return m_lastFlushed; }
  bool BitmapLoaded() const { return m_bitmapLoaded; }
  const unsigned short* Label() const { return label; }
  const unsigned char* Uuid() const { return volumeId; }

 private:
  // Reads one whole block into `buffer`.
  void ReadBlock(unsigned long long block, unsigned char* buffer);

  unsigned long long m_masterBlock = 0;
  unsigned long long m_dataStart = 0;
  unsigned long long m_rootBlock = 0;
  Bitmap m_bitmap;
  unsigned long long m_journalSize = 0;
  bool m_bitmapLoaded = false;
  unsigned long long m_lastCommitted = 0;
  unsigned long long m_lastFlushed = 0;
};

}  // namespace resizer

// Stores the Reiser4 processor's creator in slot 1.
void EnableREISER4();
