#pragma once

// The archive file as an array of equal storage blocks, the view of the
// editable image streams: block n occupies bytes n x S to (n + 1) x S - 1.
// Reads and writes go through the archive's block-access encryption once a
// key is given. FreeBlocksList keeps the numbers of blocks that may be
// reused: some in memory, the rest in a chain of free-space descriptor
// blocks inside the same file, each of which is itself free space.
//
// Free-space descriptor block (S bytes, integers little-endian):
//   0       (S / 4 - 2) x u32  free block numbers, ascending; 0x7FFFFFFF unused
//   S - 8   u32                the next descriptor of the chain, 0x7FFFFFFF end
//   S - 4   u32                Adler-32 of bytes 0 to S - 5

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "file/file.h"

namespace resizer {

class BlockStorage {
 public:
  // Read only: writes are refused as unsupported.
  explicit BlockStorage(ri_file* file);
  explicit BlockStorage(rio_file* file);
  virtual ~BlockStorage();
  BlockStorage(const BlockStorage&) = delete;
  BlockStorage& operator=(const BlockStorage&) = delete;

  void SetBlockSize(unsigned int size);
  unsigned int GetBlockSize() const { return m_blockSize; }
  // Partial last blocks count.
  unsigned long long GetBlocksCount();
  void ReadBlock(unsigned long long n, void* buffer);
  void WriteBlock(unsigned long long n, const void* data);
  // Appends a zero block; answers its number.
  unsigned long long ReserveBlock();
  // "PRSV" and "COMT"; a refusal (unsupported included) is the write error.
  void SetPreservingFiles();
  void CommitChanges();
  // Every block from now on is read (and written) through the block-access
  // cipher of `key`; the key is not kept.
  void Encrypt(const std::vector<unsigned char>& key);
  bool IsEncrypted() const { return m_wrapper != nullptr; }
  bool IsReadOnly() const { return m_writable == nullptr; }

 private:
  void SendRequest(unsigned long long code);
  void CheckBlockSize() const;
  unsigned long long Offset(unsigned long long n) const;

  unsigned int m_blockSize = 0;
  ri_file* m_base;
  rio_file* m_writable;  // m_base's write side, null when read only
  ri_file* m_current;    // m_base, or the wrapper
  std::unique_ptr<ri_file> m_wrapper;
  std::vector<unsigned char> m_zero;
};

class FreeBlocksList {
 public:
  static constexpr unsigned int kNone = 0x7FFFFFFF;
  // The descriptor blocks still to be read: never more (the oldest is
  // dropped; it stays reachable through the chain).
  static constexpr unsigned int kMaxPending = 8;

  explicit FreeBlocksList(BlockStorage* storage) : m_storage(storage) {}

  // Called once, before the first change after Initialize or Flush (a
  // number handed out or a descriptor written): from then on the chain
  // written at the last Flush no longer describes free blocks only.
  void SetOnFirstChange(std::function<void()> hook) { m_onFirstChange = std::move(hook); }

  // The storage's block size must be set; reads the descriptor at `head`
  // unless it is kNone.
  void Initialize(unsigned int head);
  void AddFreeBlock(unsigned int block);
  // The lowest free number at or after `after`, wrapping to the lowest of
  // all; a descriptor still to be read is read first when none is held.
  // Callers ask only while HasFreeBlocks().
  unsigned int GetNextFreeBlock(unsigned int after);
  unsigned int PeekNextFreeBlock(unsigned int after);
  bool HasFreeBlocks() const { return !m_free.empty() || !m_pending.empty(); }
  // Writes descriptors until nothing is held in memory.
  void Flush();
  void Reset();
  void ResetBuffer();

  unsigned int GetHead() const { return m_head; }
  std::size_t HeldCount() const { return m_free.size(); }
  const std::vector<unsigned int>& Pending() const { return m_pending; }

 private:
  unsigned int FindFreeBlock(unsigned int after);
  void UpdateFSD();
  void ExpandFSD(unsigned int block);
  void PushPending(unsigned int block);
  unsigned int SlotCount() const { return m_blockSize / 4 - 2; }
  void Changing();

  BlockStorage* m_storage;
  std::vector<unsigned char> m_buffer;
  unsigned int m_blockSize = 0;
  unsigned int m_head = kNone;
  std::size_t m_threshold = 0;
  std::set<unsigned int> m_free;
  std::vector<unsigned int> m_pending;  // a stack: the last is the most recent
  std::set<unsigned int> m_expanded;    // descriptors read since Initialize
  std::function<void()> m_onFirstChange;
  bool m_changed = false;  // since Initialize or Flush
};

}  // namespace resizer
