#include "resizer/backup/chunk_map_cache.h"

#include <algorithm>

#include "resizer/backup/block_storage.h"
#include "resizer/errors.h"

namespace resizer {

namespace chunk_map_cache_cpp { namespace {

constexpr unsigned int kSaveAttempts = 3;

unsigned int CheckedFanout(unsigned int blockBytes) {
  const unsigned int fanout = MapBlock::EntriesPerBlock(blockBytes);
  // With fewer than two entries a block cannot split the entries below it:
  // the level arithmetic would divide by zero or never end.
  // The storage's block size, not an image's: nothing more to name.
  if (fanout < 2)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "block storage", kDamageSingle, kDamageNoOffset,
                              "blocks of %u bytes hold %u map entries", blockBytes, fanout);
  return fanout;
}

} }  // namespace chunk_map_cache_cpp

unsigned int CalculateMapLevels(unsigned int blockBytes, unsigned long long entries) {
  const unsigned int fanout = chunk_map_cache_cpp::CheckedFanout(blockBytes);
  unsigned int levels = 1;
  for (unsigned long long n = entries / fanout; n != 0; n /= fanout) ++levels;
  return levels;
}

unsigned long long CalculateMaxAlignedOffset(unsigned int blockBytes, unsigned long long entries) {
  const unsigned int fanout = chunk_map_cache_cpp::CheckedFanout(blockBytes);
  const unsigned int levels = CalculateMapLevels(blockBytes, entries);
  unsigned long long span = 1;
  for (unsigned int l = 1; l < levels; ++l) span *= fanout;
  return span;
}

// --- One cached block ---

ChunkMapCacheEntry::ChunkMapCacheEntry(unsigned int size, CacheRecency* recency)
    : m_data(size, 0), m_size(size), m_entries(MapBlock::EntriesPerBlock(size)), m_recency(recency) {
  MapBlock::Clear(m_data.data(), m_size);
}

unsigned int ChunkMapCacheEntry::GetBlockOffset(unsigned int k) {
  if (k >= m_entries) ThrowInternal(COMMON_LOCATION, "Internal error: map entry out of range");
  Touch();
  return MapBlock::Entry(m_data.data(), k);
}

void ChunkMapCacheEntry::SetBlockOffset(unsigned int k, unsigned int v) {
  if (k >= m_entries) ThrowInternal(COMMON_LOCATION, "Internal error: map entry out of range");
  Touch();
  MapBlock::SetEntry(m_data.data(), k, v);
  m_dirty = true;
}

void ChunkMapCacheEntry::Reset() {
  MapBlock::Clear(m_data.data(), m_size);
  m_dirty = true;
}

void ChunkMapCacheEntry::Protect(unsigned int k) {
  while (k < m_entries) {
    const unsigned int v = MapBlock::Entry(m_data.data(), k);
    if (v == MapBlock::kOldChunk) {
      // Data words, not block numbers: they are never marked.
      k += MapBlock::kOldChunkWords;
      continue;
    }
    MapBlock::SetEntry(m_data.data(), k, v | MapBlock::kShared);
    ++k;
  }
  m_dirty = true;
}

void ChunkMapCacheEntry::Save(BlockStorage& storage, unsigned int block) {
  MapBlock::Seal(m_data.data(), m_size);
  Common::Error last;
  for (unsigned int attempt = 0; attempt < chunk_map_cache_cpp::kSaveAttempts; ++attempt) {
    try {
      storage.WriteBlock(block, m_data.data());
      m_dirty = false;
      return;
    } catch (const Common::Error& e) {
      last = e;
    }
  }
  throw last;
}

void ChunkMapCacheEntry::Load(BlockStorage& storage, unsigned int block) {
  storage.ReadBlock(block, m_data.data());
  m_dirty = false;
  // A map block by number; the cache does not know whose map it is.
  if (!MapBlock::IsSealed(m_data.data(), m_size))
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "map block", block, kDamageNoOffset, "not sealed");
}

// --- The cache ---

ChunkMapCache::ChunkMapCache(FreeBlocksList* freeList, unsigned int root, unsigned int budget)
    : m_freeList(freeList), m_budget(budget), m_root(root) {}

ChunkMapCache::~ChunkMapCache() = default;

void ChunkMapCache::SetMapParameters(unsigned int blockBytes, unsigned long long entries, unsigned int perChunk) {
  m_fanout = chunk_map_cache_cpp::CheckedFanout(blockBytes);
  m_blockBytes = blockBytes;
  m_entryCount = entries;
  m_perChunk = perChunk;
  m_levels = CalculateMapLevels(blockBytes, entries);
  m_span = CalculateMaxAlignedOffset(blockBytes, entries);
}

unsigned int ChunkMapCache::MaxCachedBlocks() const {
  if (m_blockBytes == 0) return 1;
  return std::max(1u, m_budget / m_blockBytes);
}

bool ChunkMapCache::IsReadOnly() const { return m_storage == nullptr || m_storage->IsReadOnly(); }

bool ChunkMapCache::IsPinned(unsigned int block) const {
  return std::find(m_pinned.begin(), m_pinned.end(), block) != m_pinned.end();
}

ChunkMapCacheEntry* ChunkMapCache::Find(unsigned int block) {
  const auto it = m_cache.find(block);
  return it == m_cache.end() ? nullptr : it->second.get();
}

void ChunkMapCache::Rekey(unsigned int from, unsigned int to) {
  auto node = m_cache.extract(from);
  if (node.empty()) ThrowInternal(COMMON_LOCATION, "Internal error: map block is not cached");
  // A block handed out anew may still be cached from an earlier life; one
  // on the path of a walk is live, and the free list naming it is damaged.
  // The shared free list is damaged, not one image.
  if (IsPinned(to))
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "map block", to, kDamageNoOffset,
                              "handed out by the free list while in use");
  m_cache.erase(to);
  node.key() = to;
  m_cache.insert(std::move(node));
  std::replace(m_pinned.begin(), m_pinned.end(), from, to);
}

ChunkMapCacheEntry* ChunkMapCache::AddMapEntry(unsigned int& block) {
  if (m_storage == nullptr || m_blockBytes == 0) ThrowInternal(COMMON_LOCATION, "Internal error: map parameters are not set");
  const bool created = block == kNone;
  if (created) {
    block = GetFreeBlock(true, kNone);
    if (ChunkMapCacheEntry* cached = Find(block)) {
      if (IsPinned(block))
        ThrowDamage<CorruptImage>(COMMON_LOCATION, "map block", block, kDamageNoOffset,
                                  "handed out by the free list while in use");  // as above: the shared free list
      cached->Reset();
      return cached;
    }
  }
  std::unique_ptr<ChunkMapCacheEntry> entry;
  while (m_cache.size() >= MaxCachedBlocks()) {
    // The least recently used block off the walk's path; the first in block
    // order among equals. With every cached block on the path the cache
    // grows past its budget for this walk, and shrinks back at later ones.
    auto victim = m_cache.end();
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
      if (IsPinned(it->first)) continue;
      if (victim == m_cache.end() || it->second->Stamp() < victim->second->Stamp()) victim = it;
    }
    if (victim == m_cache.end()) break;
    if (victim->second->IsDirty()) victim->second->Save(*m_storage, victim->first);
    entry = std::move(victim->second);
    m_cache.erase(victim);
  }
  if (!entry) entry = std::make_unique<ChunkMapCacheEntry>(m_blockBytes, &m_recency);
  if (created) {
    entry->Reset();
  } else {
    entry->Load(*m_storage, block);
  }
  entry->Touch();
  ChunkMapCacheEntry* raw = entry.get();
  m_cache[block] = std::move(entry);
  if (m_root == kNone) m_root = block;
  return raw;
}

unsigned int ChunkMapCache::GetFreeBlock(bool reserve, unsigned int after) {
  if (m_storage == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no block storage");
  unsigned long long block = 0;
  if (m_freeList != nullptr && m_freeList->HasFreeBlocks()) {
    block = m_freeList->GetNextFreeBlock(after);
  } else {
    // Numbers from the marker up are not block numbers: the map is full.
    const unsigned long long next = m_storage->GetBlocksCount();
    if (next >= MapBlock::kOldChunk) throw DiskFull(COMMON_LOCATION);
    block = reserve ? m_storage->ReserveBlock() : next;
  }
  if (block >= MapBlock::kOldChunk) throw DiskFull(COMMON_LOCATION);
  const auto number = static_cast<unsigned int>(block);
  if (m_safe) m_new.insert(number);
  return number;
}

bool ChunkMapCache::IsNewBlock(unsigned int block) const { return block != kNone && m_new.count(block) != 0; }

void ChunkMapCache::FreeNewBlock(unsigned int block) {
  m_new.erase(block);
  if (m_freeList != nullptr) m_freeList->AddFreeBlock(block);
}

void ChunkMapCache::SaveObsoleteBlock(unsigned int block) { m_obsolete.push_back(block); }

unsigned int ChunkMapCache::CopyOnWrite(unsigned int block, unsigned int k) {
  ChunkMapCacheEntry* entry = Find(block);
  if (entry == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: map block is not cached");
  // Changes made before the block became shared belong to its old place.
  if (entry->IsDirty()) entry->Save(*m_storage, block);
  const unsigned int copy = GetFreeBlock(true, kNone);
  Rekey(block, copy);
  entry->Protect(k);
  return copy;
}

unsigned int ChunkMapCache::MoveToNewBlock(unsigned int block) {
  ChunkMapCacheEntry* entry = Find(block);
  if (entry == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: map block is not cached");
  const unsigned int moved = GetFreeBlock(true, kNone);
  Rekey(block, moved);
  entry->SetDirty();
  SaveObsoleteBlock(block);
  return moved;
}

unsigned int ChunkMapCache::FirstProtected(unsigned long long i) {
  const unsigned long long first = i - i % m_fanout;
  if (first == 0 || m_perChunk < MapBlock::kOldChunkWords) return 0;
  const unsigned long long start = (first - 1) / m_perChunk * m_perChunk;
  const unsigned long long behind = first - start;  // F - h
  if (behind >= MapBlock::kOldChunkWords) return 0;
  if (GetRawBlockOffset(start, false) != MapBlock::kOldChunk) return 0;
  return static_cast<unsigned int>(MapBlock::kOldChunkWords - behind);
}

ChunkMapCacheEntry* ChunkMapCache::GetMapEntry(unsigned long long i, bool forWrite) {
  if (m_levels == 0 || i >= m_entryCount) return nullptr;
  // The path of this walk stays cached until it ends.
  struct Unpin {
    std::vector<unsigned int>& pins;
    std::size_t size;
    ~Unpin() { pins.resize(size); }
  } unpin{m_pinned, m_pinned.size()};
  unsigned int block = m_root;
  unsigned long long span = m_span;
  unsigned long long remaining = i;
  ChunkMapCacheEntry* parent = nullptr;
  unsigned int parentSlot = 0;
  bool sharedLink = false;
  for (unsigned int level = 0; level < m_levels; ++level) {
    const bool leaf = level + 1 == m_levels;
    const bool copy = sharedLink && forWrite;
    // Looked up before anything of this level is cached: it walks the tree
    // itself.
    const unsigned int protectFrom = copy && leaf ? FirstProtected(i) : 0;
    ChunkMapCacheEntry* entry = block == kNone ? nullptr : Find(block);
    bool relink = false;
    if (entry == nullptr || copy) {
      if (block == kNone && (IsReadOnly() || !forWrite || m_noCreate != 0)) return nullptr;
      if (entry == nullptr) {
        relink = block == kNone;
        entry = AddMapEntry(block);
      }
      m_pinned.push_back(block);
      if (copy) {
        block = CopyOnWrite(block, protectFrom);
        relink = true;
      }
    } else {
      m_pinned.push_back(block);
    }
    // The root is among the new blocks in safe editing and changes in place.
    if (m_safe && forWrite && parent != nullptr && !IsNewBlock(block)) {
      block = MoveToNewBlock(block);
      relink = true;
    }
    if (relink && parent != nullptr) parent->SetBlockOffset(parentSlot, block);
    entry->Touch();
    if (leaf) return entry;
    const unsigned long long slot = remaining / span;
    if (slot >= m_fanout) ThrowInternal(COMMON_LOCATION, "Internal error: map slot out of range");
    const unsigned int v = entry->GetBlockOffset(static_cast<unsigned int>(slot));
    const unsigned int number = v & MapBlock::kNumberMask;
    // Inner blocks name blocks or nothing.
    // The walk knows a map entry, not its chunk or whose map it is.
    if (number == MapBlock::kOldChunk)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "map block", block, kDamageNoOffset,
                                "an inner entry in slot %llu names a chunk", slot);
    sharedLink = (v & MapBlock::kShared) != 0 && number != kNone;
    remaining -= slot * span;
    span /= m_fanout;
    parent = entry;
    parentSlot = static_cast<unsigned int>(slot);
    block = number;
  }
  return nullptr;
}

unsigned int ChunkMapCache::GetRawBlockOffset(unsigned long long i, bool forWrite) {
  ChunkMapCacheEntry* leaf = GetMapEntry(i, forWrite);
  if (leaf == nullptr) return kNone;
  return leaf->GetBlockOffset(static_cast<unsigned int>(i % m_fanout));
}

void ChunkMapCache::GetBlockOffset(unsigned long long i, unsigned int& value, bool forWrite, bool* shared) {
  const unsigned int raw = GetRawBlockOffset(i, forWrite);
  const unsigned int number = raw & MapBlock::kNumberMask;
  value = raw == MapBlock::kOldChunk ? raw : number;
  if (shared != nullptr)
    *shared = raw == MapBlock::kOldChunk || ((raw & MapBlock::kShared) != 0 && number != kNone);
}

void ChunkMapCache::SetBlockOffset(unsigned long long i, unsigned int v) {
  ChunkMapCacheEntry* leaf = GetMapEntry(i, true);
  if (leaf == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no map block for the entry");
  leaf->SetBlockOffset(static_cast<unsigned int>(i % m_fanout), v);
}

void ChunkMapCache::SetOldChunkReference(unsigned long long i, const ChunkMapItem& item) {
  if (m_perChunk < MapBlock::kOldChunkWords)
    ThrowInternal(COMMON_LOCATION, "Internal error: an old-chunk reference needs four entries");
  SetBlockOffset(i, MapBlock::kOldChunk);
  SetBlockOffset(i + 1, static_cast<unsigned int>(item.offset >> 32));
  SetBlockOffset(i + 2, static_cast<unsigned int>(item.offset));
  SetBlockOffset(i + 3, item.size);
}

unsigned long long ChunkMapCache::GetOldChunkOffset(unsigned long long i) {
  const unsigned long long high = GetRawBlockOffset(i + 1, false);
  return high << 32 | GetRawBlockOffset(i + 2, false);
}

unsigned int ChunkMapCache::GetOldChunkSize(unsigned long long i) { return GetRawBlockOffset(i + 3, false); }

void ChunkMapCache::EnableCopyOnWrite() {
  if (m_root == kNone) return;
  unsigned int root = m_root;
  if (Find(root) == nullptr) AddMapEntry(root);
  m_root = CopyOnWrite(root, 0);
}

void ChunkMapCache::EnableSafeEditing(unsigned int safeRoot) {
  m_safeRoot = safeRoot;
  m_safe = true;
  if (m_root != kNone) m_new.insert(m_root);
}

bool ChunkMapCache::CheckChunkMap(unsigned int block) {
  if (block >= MapBlock::kOldChunk || m_storage == nullptr || m_blockBytes == 0) return false;
  std::vector<unsigned char> bytes(m_blockBytes);
  try {
    m_storage->ReadBlock(block, bytes.data());
  } catch (const Common::Error&) {
    // A block that cannot be read is no valid root either; the caller
    // falls back or reports the archive as corrupted.
    return false;
  }
  return MapBlock::IsSealed(bytes.data(), m_blockBytes);
}

void ChunkMapCache::Flush(bool commit) {
  for (auto& [block, entry] : m_cache)
    if (entry->IsDirty()) entry->Save(*m_storage, block);
  if (!m_safe || !commit) return;
  m_storage->CommitChanges();
  unsigned int root = m_root;
  ChunkMapCacheEntry* entry = Find(root);
  if (entry == nullptr) entry = AddMapEntry(root);
  std::vector<unsigned char> copy(entry->Data(), entry->Data() + m_blockBytes);
  MapBlock::Seal(copy.data(), m_blockBytes);
  m_storage->WriteBlock(m_safeRoot, copy.data());
  m_storage->CommitChanges();
  m_new.clear();
  while (!m_obsolete.empty()) {
    if (m_freeList != nullptr) m_freeList->AddFreeBlock(m_obsolete.front());
    m_obsolete.pop_front();
  }
  m_new.insert(m_root);
}

}  // namespace resizer
