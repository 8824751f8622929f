#pragma once

// The block map of an editable image stream, held as a tree of map blocks
// in the archive (random_access_format.h) and cached in memory within a
// byte budget, least recently used first out. Lookups for reading never
// create blocks; lookups for writing create missing map blocks, copy blocks
// shared with an earlier image before they change (copy-on-write), and in
// safe editing move every block of the committed state that would change to
// a block taken since the last commit, so that the committed tree stays
// whole until the next commit makes the working root the safe one.
//
// The blocks on the path of the walk in progress are never evicted: with a
// budget of one block a walk that creates or copies a block must still
// update its parent's entry.

#include <map>
#include <memory>
#include <set>
#include <deque>
#include <vector>

#include "resizer/backup/image_opener.h"
#include "resizer/backup/random_access_format.h"

namespace resizer {

class BlockStorage;
class FreeBlocksList;

// Levels of the tree over `entries` leaf entries in blocks of `blockBytes`:
// 1, plus 1 for each division by F before 0 is reached. CorruptImage when a
// block holds fewer than two entries.
unsigned int CalculateMapLevels(unsigned int blockBytes, unsigned long long entries);
// The leaf entries under one root entry: F^(levels - 1).
unsigned long long CalculateMaxAlignedOffset(unsigned int blockBytes, unsigned long long entries);

// Hands out the stamps of use of the cached blocks.
class CacheRecency {
 public:
  unsigned long long Next() { return ++m_last; }

 private:
  unsigned long long m_last = 0;
};

class ChunkMapCacheEntry {
 public:
  ChunkMapCacheEntry(unsigned int size, CacheRecency* recency);

  unsigned int GetBlockOffset(unsigned int k);
  void SetBlockOffset(unsigned int k, unsigned int v);
  // Every entry none; the block counts as changed.
  void Reset();
  // Sets the shared bit on entries k and on, passing over old-chunk
  // references (marker and data words stay as they are).
  void Protect(unsigned int k);
  // Seals and writes the block, three attempts in all.
  void Save(BlockStorage& storage, unsigned int block);
  // CorruptImage when the checksum differs.
  void Load(BlockStorage& storage, unsigned int block);

  bool IsDirty() const { return m_dirty; }
  void SetDirty() { m_dirty = true; }
  unsigned long long Stamp() const { return m_stamp; }
  void Touch() { m_stamp = m_recency->Next(); }
  const unsigned char* Data() const { return m_data.data(); }
  unsigned int Entries() const { return m_entries; }

 private:
  std::vector<unsigned char> m_data;
  unsigned int m_size;
  unsigned int m_entries;
  bool m_dirty = false;
  CacheRecency* m_recency;
  unsigned long long m_stamp = 0;
};

class ChunkMapCache {
 public:
  static constexpr unsigned int kNone = MapBlock::kNoBlock;

  ChunkMapCache(FreeBlocksList* freeList, unsigned int root, unsigned int budget);
  ~ChunkMapCache();
  ChunkMapCache(const ChunkMapCache&) = delete;
  ChunkMapCache& operator=(const ChunkMapCache&) = delete;

  void SetBlockStorage(BlockStorage* storage) { m_storage = storage; }
  // S bytes per block, N leaf entries, E of them per chunk.
  void SetMapParameters(unsigned int blockBytes, unsigned long long entries, unsigned int perChunk);
  unsigned int MaxCachedBlocks() const;
  void SetBudget(unsigned int bytes) { m_budget = bytes; }

  unsigned int GetRoot() const { return m_root; }
  void SetRoot(unsigned int root) { m_root = root; }
  unsigned int GetLevels() const { return m_levels; }
  unsigned long long GetEntries() const { return m_entryCount; }

  // Leaf entry i without its shared bit (none when the path has no block);
  // `shared`: the shared bit on a block number, or an old-chunk marker.
  void GetBlockOffset(unsigned long long i, unsigned int& value, bool forWrite, bool* shared);
  void SetBlockOffset(unsigned long long i, unsigned int v);
  void SetOldChunkReference(unsigned long long i, const ChunkMapItem& item);
  unsigned long long GetOldChunkOffset(unsigned long long i);
  unsigned int GetOldChunkSize(unsigned long long i);
  unsigned int GetRawBlockOffset(unsigned long long i, bool forWrite);
  // The leaf block of entry i, or null.
  ChunkMapCacheEntry* GetMapEntry(unsigned long long i, bool forWrite);

  // A block for new data: from the free list when it has one (the lowest at
  // or after `after`), else appended (`reserve`: written as zeros now) or the
  // next number past the end of the file (the caller writes it).
  unsigned int GetFreeBlock(bool reserve, unsigned int after);
  bool IsNewBlock(unsigned int block) const;
  void FreeNewBlock(unsigned int block);
  void SaveObsoleteBlock(unsigned int block);

  // Copies the root: everything below becomes shared with the old one.
  void EnableCopyOnWrite();
  void EnableSafeEditing(unsigned int safeRoot);
  bool IsSafeEditing() const { return m_safe; }
  // The block loads with a valid checksum.
  bool CheckChunkMap(unsigned int block);

  // While forbidden, lookups for writing do not create missing blocks.
  void ForbidCreation() { ++m_noCreate; }
  void AllowCreation() { --m_noCreate; }

  // Saves every changed block; with `commit` in safe editing, makes the
  // working tree the committed one and frees what it replaced.
  void Flush(bool commit);

  std::size_t CachedBlocks() const { return m_cache.size(); }
  const std::deque<unsigned int>& ObsoleteBlocks() const { return m_obsolete; }

 private:
  ChunkMapCacheEntry* Find(unsigned int block);
  // A cache entry for `block` (kNone: a new block; `block` is set to it).
  ChunkMapCacheEntry* AddMapEntry(unsigned int& block);
  // Moves the cached block to a new number and shares its children from
  // entry k on; answers the new number.
  unsigned int CopyOnWrite(unsigned int block, unsigned int k);
  unsigned int MoveToNewBlock(unsigned int block);
  void Rekey(unsigned int from, unsigned int to);
  // The first entry of the leaf block holding entry i that a copy shares:
  // the data words of an old-chunk reference begun in the previous leaf
  // block are not block numbers.
  unsigned int FirstProtected(unsigned long long i);
  bool IsReadOnly() const;
  bool IsPinned(unsigned int block) const;

  BlockStorage* m_storage = nullptr;
  FreeBlocksList* m_freeList;
  unsigned int m_budget;
  unsigned int m_perChunk = 0;
  unsigned int m_blockBytes = 0;
  unsigned int m_fanout = 0;
  unsigned long long m_entryCount = 0;
  unsigned int m_root;
  unsigned int m_levels = 0;
  unsigned long long m_span = 0;
  unsigned int m_noCreate = 0;
  std::set<unsigned int> m_new;
  std::deque<unsigned int> m_obsolete;
  bool m_safe = false;
  unsigned int m_safeRoot = kNone;
  std::map<unsigned int, std::unique_ptr<ChunkMapCacheEntry>> m_cache;
  std::vector<unsigned int> m_pinned;  // the paths of the walks in progress
  CacheRecency m_recency;
};

}  // namespace resizer
