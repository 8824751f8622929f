#include "resizer/block_cache.h"

#include <algorithm>
#include <cstdlib>

#include "resizer/errors.h"
#include "resizer/fs_processor.h"

namespace resizer {

BlockCache::BlockCache(FSProcessor* processor, unsigned int count) : m_processor(processor) {
  const std::size_t bytes = static_cast<std::size_t>(processor->GetBlockSectors()) * processor->GetSectorSize();
  const std::size_t alignment = std::max<std::size_t>(processor->GetSectorSize(), 8);
  try {
    m_entries.reserve(count);
    for (unsigned int i = 0; i < count; ++i) {
      auto* entry = new CacheEntryPnt();
      m_entries.push_back(entry);
      void* p = nullptr;
      if (bytes == 0 || posix_memalign(&p, alignment, bytes) != 0) throw NotEnoughMemory(COMMON_LOCATION);
      entry->buffer = static_cast<unsigned char*>(p);
    }
  } catch (const std::bad_alloc&) {
    Release();
    throw NotEnoughMemory(COMMON_LOCATION);
  } catch (...) {
    Release();
    throw;
  }
  m_count = count;
}

BlockCache::~BlockCache() { Release(); }

void BlockCache::Release() {
  for (CacheEntryPnt* entry : m_entries) {
    std::free(entry->buffer);
    delete entry;
  }
  m_entries.clear();
}

void BlockCache::WriteBack(CacheEntryPnt& entry) {
  const unsigned long long sectors = m_processor->GetBlockSectors();
  m_processor->Write(entry.destination * sectors, sectors, entry.buffer);
  // Written once: a later flush does not repeat it unless it is marked again.
  entry.destination = kReadOnly;
}

unsigned char* BlockCache::GetBlock(unsigned long long block, unsigned long long destination) {
  for (CacheEntryPnt* entry : m_entries) {
    if (entry->loaded && entry->block == block) {
      entry->destination = destination;
      return entry->buffer;
    }
  }
  return LoadBlock(block, destination);
}

unsigned char* BlockCache::LoadBlock(unsigned long long block, unsigned long long destination) {
  if (m_count == 0) ThrowInternal(COMMON_LOCATION, "Internal error: empty block cache");
  // The hand may point at an entry pinned since it moved there.
  for (unsigned int tries = 0; m_entries[m_hand]->pinned && tries < m_count; ++tries) m_hand = (m_hand + 1) % m_count;
  CacheEntryPnt& entry = *m_entries[m_hand];
  // A marked entry is written before its buffer is reused.
  if (entry.destination != kReadOnly) WriteBack(entry);
  const unsigned long long sectors = m_processor->GetBlockSectors();
  entry.loaded = false;
  m_processor->Read(block * sectors, sectors, entry.buffer);
  entry.block = block;
  entry.destination = destination;
  entry.loaded = true;
  unsigned char* result = entry.buffer;
  for (unsigned int step = 0; step < m_count; ++step) {
    if (++m_hand >= m_count) {
      Flush();
      m_hand = 0;
    }
    if (!m_entries[m_hand]->pinned) break;
  }
  return result;
}

void BlockCache::PinBlock(unsigned long long block, bool pin) {
  if (pin && m_pinned > m_count / 2) ThrowInternal(COMMON_LOCATION, "Internal error: Cache block lock failure");
  for (CacheEntryPnt* entry : m_entries) {
    if (entry->loaded && entry->block == block) {
      if (entry->pinned != pin) {
        entry->pinned = pin;
        if (pin)
          ++m_pinned;
        else
          --m_pinned;
      }
      return;
    }
  }
}

void BlockCache::UnpinAll() {
  for (CacheEntryPnt* entry : m_entries) {
    if (m_pinned == 0) break;
    if (entry->pinned) {
      entry->pinned = false;
      --m_pinned;
    }
  }
}

void BlockCache::Flush() {
  std::stable_sort(m_entries.begin(), m_entries.end(),
                   [](const CacheEntryPnt* a, const CacheEntryPnt* b) { return a->destination < b->destination; });
  for (CacheEntryPnt* entry : m_entries) {
    if (entry->destination == kReadOnly) break;
    WriteBack(*entry);
  }
}

}  // namespace resizer
