#pragma once

// A virtual journal replay: the table maps file-system blocks to the journal
// blocks holding their newer contents; the disk reads the partition through
// it and replays for real only on Commit.

#include <vector>

#include "resizer/errors.h"
#include "resizer/journal_replay_disk.h"

namespace resizer {

class NumberArray;

class BlockRemapTable {
 public:
  static constexpr unsigned long long kNone = ~0ull;

  struct Item {
    unsigned long long block;
    unsigned long long where;
    bool escaped;
  };
  struct ItemEx {
    unsigned long long block;
    unsigned long long where;
    bool escaped;
    unsigned int sequence;  // 0xFFFFFFFF for a removal
  };

  BlockRemapTable() = default;
  BlockRemapTable(const BlockRemapTable&) = delete;
  BlockRemapTable& operator=(const BlockRemapTable&) = delete;

  // `where` kNone asks for the removal of the mapping of `block`.
  void Add(unsigned long long block, unsigned long long where, bool escaped);
  // Merges the uncommitted items into the committed ones; for each block the
  // latest Add wins, except that a removal always wins.
  void Commit();
  // The first committed item at or above `block`: its block, or kNone.
  unsigned long long Find(unsigned long long block, unsigned long long& where, bool& escaped) const;

  unsigned long long Get(unsigned int i) const;
  unsigned long long GetWhere(unsigned int i) const;
  bool GetEscaped(unsigned int i) const;
  unsigned long long GetUncommited(unsigned int i) const;
  // The committed blocks in ascending order (empty storage for none).
  void Export(NumberArray& out) const;

  unsigned int CommittedCount() const { return static_cast<unsigned int>(m_committed.size()); }
  unsigned int UncommittedCount() const { return static_cast<unsigned int>(m_uncommitted.size()); }
  // Moves the contents into `to`, leaving this table empty.
  void MoveTo(BlockRemapTable& to);
  void Clear();

 private:
  std::vector<Item> m_committed;  // sorted by block, unique
  std::vector<ItemEx> m_uncommitted;
};

// Reads `count` blocks of a volume from `first` into `out`, each block that
// `table` maps coming from its journal copy instead. `read(block, n, out)`
// reads n blocks in place; `unescape(slot)` restores a copy the journal
// stored escaped. Blocks past `blockCount` are an internal error.
template <class Read, class Unescape>
void ReadRemappedBlocks(const BlockRemapTable& table, unsigned long long blockCount, unsigned int blockSize,
                        unsigned long long first, unsigned long long count, unsigned char* out, Read read,
                        Unescape unescape) {
  if (first > blockCount || count > blockCount - first)
    ThrowInternal(COMMON_LOCATION, "Internal error: attempt to read outside partition");
  while (count > 0) {
    unsigned long long where = 0;
    bool escaped = false;
    const unsigned long long mapped = table.Find(first, where, escaped);
    if (mapped == BlockRemapTable::kNone || mapped >= first + count) {
      read(first, count, out);
      return;
    }
    const unsigned long long direct = mapped - first;
    if (direct > 0) read(first, direct, out);
    unsigned char* slot = out + direct * blockSize;
    if (where >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to read outside partition");
    read(where, 1, slot);
    if (escaped) unescape(slot);
    out = slot + blockSize;
    count -= direct + 1;
    first = mapped + 1;
  }
}

// Reads the listed blocks into consecutive slots of `out`, one request per
// run of consecutive numbers; `readRun(first, n, out)` reads one run.
template <class ReadRun>
void ReadBlockList(const unsigned long long* blocks, unsigned long long count, unsigned int blockSize,
                   unsigned char* out, ReadRun readRun) {
  unsigned long long i = 0;
  while (i < count) {
    unsigned long long run = 1;
    while (i + run < count && blocks[i + run - 1] != ~0ull && blocks[i + run] == blocks[i + run - 1] + 1) ++run;
    readRun(blocks[i], run, out + i * blockSize);
    i += run;
  }
}

class BlockRemapDisk : public JournalReplayDisk {
 public:
  // Takes over the contents of `table` (left empty). `origin` is the file
  // system's first sector on `disk`.
  BlockRemapDisk(Fdisk::SimpleDisk* disk, unsigned long long origin, unsigned int blockSectors,
                 BlockRemapTable& table);

  // Reads only; `sector` is absolute on the underlying disk.
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                   unsigned long long count) override;
  // Writes every remapped block home; the table is emptied on success.
  [[nodiscard]] Common::Error Commit() override;
  // Puts back what the journal replaced in an escaped block. This base knows
  // no escaping format.
  virtual void Unescape(void* block);

  void PerformIoOp(Fdisk::DiskOp op, unsigned long long relativeSector, unsigned long long count, void* buffer);
  void ReadWriteBlocks(Fdisk::DiskOp op, unsigned int first, unsigned int count, void* buffer);

  const BlockRemapTable& Table() const { return m_table; }

 private:
  void Read(unsigned long long sector, unsigned long long count, unsigned char* buffer);

  unsigned int m_blockSectors;
  unsigned long long m_origin;
  Fdisk::SimpleDisk* m_disk;
  BlockRemapTable m_table;
};

}  // namespace resizer
